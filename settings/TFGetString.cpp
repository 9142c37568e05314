/*
 * Builds one small dialog that holds a line edit and a combo box in the same place. Each static
 * entry point hides the one it does not need, fills the other and hands a matching check to
 * RunUntilAnswered. The loop shows the same dialog object again after a refused confirmation, so
 * the user's entry is still there. The caller's text is written only after the check has passed.
 */
#include "TFGetString.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "TDialogs.h"

TFGetString::TFGetString(QWidget* owner, const QString& caption) : QDialog(owner) {
  setObjectName("TFGetString");
  setWindowTitle(caption);
  // CustomizeWindowHint with only the title hint leaves out the system's close button.
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(232, 100);

  E_string = new QLineEdit(this);
  E_string->setObjectName("E_string");
  E_string->setGeometry(16, 20, 201, 24);
  CB_string = new QComboBox(this);
  CB_string->setObjectName("CB_string");
  CB_string->setGeometry(16, 20, 200, 24);

  btnOk = new QPushButton("OK", this);
  btnOk->setObjectName("btnOk");
  btnOk->setGeometry(36, 62, 80, 26);
  btnOk->setDefault(true);
  btnCancel = new QPushButton("Cancel", this);
  btnCancel->setObjectName("btnCancel");
  btnCancel->setGeometry(124, 62, 80, 26);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool TFGetString::Execute(QWidget* owner, const QString& caption, QString& text, const QString& textPrompt,
                          bool password) {
  TFGetString dialog(owner, caption);
  dialog.CB_string->hide();
  dialog.E_string->setText(text);
  dialog.E_string->setPlaceholderText(textPrompt);
  dialog.E_string->setEchoMode(password ? QLineEdit::Password : QLineEdit::Normal);
  if (!dialog.RunUntilAnswered(&TFGetString::HasText)) return false;
  text = dialog.E_string->text();
  return true;
}

bool TFGetString::ExecuteComboBox(QWidget* owner, const QString& caption, QString& text, const QString& items) {
  TFGetString dialog(owner, caption);
  dialog.E_string->hide();
  {
    // Adding items to an empty combo box selects the first one, which setCurrentIndex(-1) undoes;
    // the blocker keeps both index changes from being signalled.
    const QSignalBlocker blocker(dialog.CB_string);
    dialog.CB_string->addItems(SplitItems(items));
    dialog.CB_string->setCurrentIndex(-1);
  }
  if (!dialog.RunUntilAnswered(&TFGetString::HasChoice)) return false;
  text = dialog.CB_string->currentText();
  return true;
}

QStringList TFGetString::SplitItems(const QString& items) {
  // split() returns at least one piece even for an empty text, so last() always has an element.
  // "A;;B;" is cut into "A", "", "B" and "", and loses only the last.
  QStringList pieces = items.split(';');
  if (pieces.last().isEmpty()) pieces.removeLast();  // a final ";" (or an empty text) adds nothing
  return pieces;
}

bool TFGetString::RunUntilAnswered(bool (TFGetString::*answered)() const) {
  while (Dialogs().Exec(*this) == QDialog::Accepted) {
    if ((this->*answered)()) return true;
  }
  return false;
}

bool TFGetString::HasText() const { return !E_string->text().trimmed().isEmpty(); }

// An index of -1 means that nothing is selected; the second test refuses an empty item, which
// SplitItems can produce from ";;".
bool TFGetString::HasChoice() const { return CB_string->currentIndex() >= 0 && !CB_string->currentText().isEmpty(); }
