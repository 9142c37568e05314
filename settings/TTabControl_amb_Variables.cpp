/*
 * Stores the three texts handed to SetVariables, replacing the earlier ones, for the getters to
 * return by reference.
 */
#include "TTabControl_amb_Variables.h"

TTabControl_amb_Variables::TTabControl_amb_Variables(QWidget* parent) : QTabWidget(parent) {}

void TTabControl_amb_Variables::SetVariables(const QString& url, const QString& urlHeader,
                                             const QString& apiKeyHeader) {
  url_ = url;
  urlHeader_ = urlHeader;
  apiKeyHeader_ = apiKeyHeader;
}
