#include "TEditNumeric.h"

#include <QKeyEvent>

namespace {

// True for a key whose typed character the edit must not take.
bool IsRefusedCharacter(const QString& text) {
  for (QChar c : text) {
    if (c == QChar('\b')) continue;
    if (c.isPrint() && !(c >= QChar('0') && c <= QChar('9'))) return true;
  }
  return false;
}

}  // namespace

TEditNumeric::TEditNumeric(QWidget* parent) : QLineEdit(parent) {}

void TEditNumeric::keyPressEvent(QKeyEvent* event) {
  if (IsRefusedCharacter(event->text())) {
    event->accept();
    return;
  }
  QLineEdit::keyPressEvent(event);
}
