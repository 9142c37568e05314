/*
 * Works out the width of the drop-down from the current items and font each time it opens, so
 * changed items need no extra call.
 */
#include "TComboBoxInternalLink.h"

#include <QAbstractItemView>
#include <QFontMetricsF>
#include <QLabel>
#include <algorithm>

namespace {
constexpr qreal kItemPadding = 40;
}

TComboBoxInternalLink::TComboBoxInternalLink(QWidget* parent) : QComboBox(parent) {}

qreal TComboBoxInternalLink::CalcDropDownWidth() const {
  if (FDropDownWidth > 0) return FDropDownWidth;
  const QFontMetricsF metrics(font());
  qreal width = this->width();
  for (int i = 0; i < count(); ++i) width = std::max(width, metrics.horizontalAdvance(itemText(i)) + kItemPadding);
  return width;
}

// The list opens at the calculated width; the control itself keeps its width.
void TComboBoxInternalLink::showPopup() {
  // Adding 0.5 before the cast rounds to the nearest pixel: 180.6 becomes 181.
  view()->setMinimumWidth(static_cast<int>(CalcDropDownWidth() + 0.5));
  QComboBox::showPopup();
}
