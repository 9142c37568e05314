// The proxy dialog: the HTTP proxy through which the Factorial client reaches Factorial. Each
// control stores its value in the settings key under its own name as it changes:
// CB_proxy_protocol_version (integer, item index 0 "UNKNOWN_HTTP" to 4 "HTTP_3_0"),
// E_proxy_server, E_proxy_port, E_proxy_username and E_proxy_password (strings, as typed).
// Loading stores nothing. A port that is not a number from 1 to 65535 is never stored, and the
// dialog does not close while the port edit holds one: a warning says why.
#pragma once

#include <QDialog>
#include <QString>

class QComboBox;
class QLineEdit;
class QPushButton;

class TFAppConfig_ProxyParameters : public QDialog {
  Q_OBJECT
 public:
  // Builds the dialog and loads the stored values (missing ones: item 0 and empty edits), then
  // binds the controls to the store. Opens the settings key, creating it when missing; a store
  // failure is raised.
  explicit TFAppConfig_ProxyParameters(QWidget* owner);

  // Shows a new dialog modally through Dialogs().Exec and frees it when it closes; true when it
  // was closed with "Ok". There is nothing to confirm: every change is already stored.
  static bool Execute(QWidget* owner);
  // The accounts section's "Proxy" button: Execute, then, when the dialog was closed with "Ok",
  // the program's Factorial client (DM_apiFACTORIAL, when it exists) takes the proxy afresh.
  static void ProxyParameters(QWidget* owner);

  // An empty text, or a whole number from 1 to 65535 written with digits only.
  static bool IsValidPort(const QString& text);

  // Closes the dialog only while the port is valid; otherwise warns and stays open.
  void done(int result) override;

 private:
  void LoadValues();
  void BindHandlers();
  void ComboBoxSelectedChange(QComboBox* combo);
  void EditChangeTracking(QLineEdit* edit);
  void Btn_ClearClick();

  QComboBox* CB_proxy_protocol_version = nullptr;
  QLineEdit* E_proxy_server = nullptr;
  QLineEdit* E_proxy_port = nullptr;
  QLineEdit* E_proxy_username = nullptr;
  QLineEdit* E_proxy_password = nullptr;
  QPushButton* Btn_Exit = nullptr;
  QPushButton* Btn_Clear = nullptr;
};
