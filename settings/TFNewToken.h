// The OAuth2 code prompt of the account test: shows why the account did not answer together with
// its authorisation address, and takes the code that the administrator pastes after approving
// the access in a browser.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TFNewToken : public QDialog {
  Q_OBJECT
 public:
  // Shows a new prompt modally through Dialogs().Exec, captioned "OAuth2 - New Token for Account
  // \"<account name>\"", with the account name, an empty code and the message. True when it was
  // closed with "Token" (or Enter): `code` then holds the code as typed, untrimmed. False
  // otherwise, with `code` unchanged. The prompt is freed before the function returns.
  static bool Execute(QWidget* owner, const QString& accountName, const QString& message, QString& code);

 private:
  explicit TFNewToken(QWidget* owner);

  QPlainTextEdit* M_NewToken = nullptr;
  QLineEdit* E_Account_Name = nullptr;
  QLineEdit* E_NewToken_Code = nullptr;
  QPushButton* btnToken = nullptr;
  QPushButton* btnCancel = nullptr;
};
