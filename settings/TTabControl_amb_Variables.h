// A tab control that carries three texts for the section built on it: the API address and the
// names of the two request headers (the address header and the API-key header).
#pragma once

#include <QString>
#include <QTabWidget>

class TTabControl_amb_Variables : public QTabWidget {
  Q_OBJECT
 public:
  explicit TTabControl_amb_Variables(QWidget* parent = nullptr);

  void SetVariables(const QString& url, const QString& urlHeader, const QString& apiKeyHeader);
  const QString& Url() const { return url_; }
  const QString& UrlHeader() const { return urlHeader_; }
  const QString& ApiKeyHeader() const { return apiKeyHeader_; }

 private:
  QString url_;
  QString urlHeader_;
  QString apiKeyHeader_;
};
