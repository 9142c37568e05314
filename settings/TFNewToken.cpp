/*
 * Builds a small modal window that shows a message and an account name and hands back one typed
 * line. The static Execute is the way in: it creates the window on the stack, fills the fields,
 * runs it through Dialogs() and reads the typed line while the window still exists. The
 * constructor lays out the controls and connects the two buttons to accept and reject, which give
 * the result that Execute tests.
 */
#include "TFNewToken.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "TDialogs.h"

namespace {

constexpr int kClientWidth = 408;
constexpr int kClientHeight = 308;
constexpr int kMargin = 5;

// A strip of fixed height along the bottom, with its controls side by side.
QFrame* AddStrip(QVBoxLayout* layout, QWidget* owner, const char* name, int height) {
  auto* strip = new QFrame(owner);
  strip->setObjectName(name);
  strip->setFixedHeight(height);
  // Passing the strip makes this its layout(), through which AddLabel and the constructor add
  // controls from left to right.
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(kMargin, 0, kMargin, 0);
  layout->addWidget(strip);
  return strip;
}

QLabel* AddLabel(QFrame* strip, const char* name, const QString& text) {
  auto* label = new QLabel(text, strip);
  label->setObjectName(name);
  strip->layout()->addWidget(label);
  return label;
}

}  // namespace

TFNewToken::TFNewToken(QWidget* owner) : QDialog(owner) {
  setObjectName("TFNewToken");
  // CustomizeWindowHint with just the title hint leaves the close button out of the frame; Cancel
  // or Esc still rejects.
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setWindowTitle("OAuth2 - New Token");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  M_NewToken = new QPlainTextEdit(this);
  M_NewToken->setObjectName("M_NewToken");
  M_NewToken->setReadOnly(true);
  M_NewToken->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  auto* memoBox = new QVBoxLayout;
  memoBox->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  memoBox->addWidget(M_NewToken);
  // Stretch 1 gives the memo the height that the strips leave: 308 - 32 - 32 - 34 = 210, of which
  // 200 remain between the two margins of 5.
  layout->addLayout(memoBox, 1);

  QFrame* account = AddStrip(layout, this, "R_Select_Account_NewToken", 32);
  AddLabel(account, "L_Account_Name", "Account:");
  E_Account_Name = new QLineEdit(account);
  E_Account_Name->setObjectName("E_Account_Name");
  E_Account_Name->setReadOnly(true);
  account->layout()->addWidget(E_Account_Name);

  QFrame* code = AddStrip(layout, this, "Rectangle2", 32);
  AddLabel(code, "L_Code", "Code:");
  E_NewToken_Code = new QLineEdit(code);
  E_NewToken_Code->setObjectName("E_NewToken_Code");
  E_NewToken_Code->setPlaceholderText("-- code --");
  code->layout()->addWidget(E_NewToken_Code);

  QFrame* buttons = AddStrip(layout, this, "Rectangle1", 34);
  // addStretch belongs to the box layout, not to QLayout; the cast holds because AddStrip gives
  // the strip a QHBoxLayout.
  auto* row = static_cast<QHBoxLayout*>(buttons->layout());
  btnToken = new QPushButton("Token", buttons);
  btnToken->setObjectName("btnToken");
  btnToken->setDefault(true);
  btnCancel = new QPushButton("Cancel", buttons);
  btnCancel->setObjectName("btnCancel");
  row->addStretch(1);
  row->addWidget(btnToken);
  row->addWidget(btnCancel);
  row->addStretch(1);
  connect(btnToken, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

  resize(kClientWidth, kClientHeight);
}

bool TFNewToken::Execute(QWidget* owner, const QString& accountName, const QString& message, QString& code) {
  TFNewToken dialog(owner);
  dialog.setWindowTitle("OAuth2 - New Token for Account \"" + accountName + "\"");
  dialog.E_Account_Name->setText(accountName);
  dialog.E_NewToken_Code->clear();
  dialog.M_NewToken->setPlainText(message);
  if (Dialogs().Exec(dialog) != QDialog::Accepted) return false;
  code = dialog.E_NewToken_Code->text();
  return true;
}
