/*
 * Builds a dialog in code, fills it from the settings key and writes a value back as soon as its
 * control changes, so no step saves at the end. A control's object name doubles as the name of its
 * stored value, which ties construction, loading and the change handlers together. The constructor
 * loads before it connects, so showing stored values does not write them again. Closing passes
 * through done(), where the port is checked, and after "Ok" ProxyParameters calls OAuth2 on the
 * Factorial client.
 */
#include "TFAppConfig_ProxyParameters.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_apiFACTORIAL.h"
#include "TDialogs.h"
#include "TGuard.h"

namespace {

constexpr int kLabelX = 8;
constexpr int kControlX = 113;
constexpr int kControlWidth = 144;
constexpr int kFirstRowY = 12;
constexpr int kRowStep = 30;
constexpr int kRowHeight = 24;
constexpr int kMaxPort = 65535;

// The position in this list is the stored integer, so new entries belong at the end: moving one
// changes what saved settings mean.
const QStringList kProtocolVersions = {"UNKNOWN_HTTP", "HTTP_1_0", "HTTP_1_1", "HTTP_2_0", "HTTP_3_0"};

void AddLabel(QWidget* dialog, int row, const QString& caption) {
  auto* label = new QLabel(caption, dialog);
  label->setGeometry(kLabelX, kFirstRowY + row * kRowStep, kControlX - kLabelX, kRowHeight);
}

template <class Control>
Control* AddRow(QWidget* dialog, int row, const QString& caption, const QString& name) {
  AddLabel(dialog, row, caption);
  auto* control = new Control(dialog);
  control->setObjectName(name);
  control->setGeometry(kControlX, kFirstRowY + row * kRowStep, kControlWidth, kRowHeight);
  return control;
}

QPushButton* AddButton(QWidget* dialog, const QString& caption, const QString& name, int x) {
  auto* button = new QPushButton(caption, dialog);
  button->setObjectName(name);
  button->setGeometry(x, kFirstRowY + 5 * kRowStep + 6, 70, 26);
  return button;
}

}  // namespace

TFAppConfig_ProxyParameters::TFAppConfig_ProxyParameters(QWidget* owner) : QDialog(owner) {
  setObjectName("TFAppConfig_ProxyParameters");
  setWindowTitle("Proxy Parameters");
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setFixedSize(272, 204);

  CB_proxy_protocol_version = AddRow<QComboBox>(this, 0, "Protocol Version", "CB_proxy_protocol_version");
  E_proxy_server = AddRow<QLineEdit>(this, 1, "Proxy Server", "E_proxy_server");
  E_proxy_port = AddRow<QLineEdit>(this, 2, "Proxy Port", "E_proxy_port");
  E_proxy_username = AddRow<QLineEdit>(this, 3, "Proxy Username", "E_proxy_username");
  E_proxy_password = AddRow<QLineEdit>(this, 4, "Proxy Password", "E_proxy_password");
  E_proxy_password->setEchoMode(QLineEdit::Password);
  Btn_Clear = AddButton(this, "Clear", "Btn_Clear", kControlX);
  Btn_Exit = AddButton(this, "Ok", "Btn_Exit", kControlX + kControlWidth - 70);

  LoadValues();
  BindHandlers();
}

void TFAppConfig_ProxyParameters::LoadValues() {
  TAPIRegistry key(Parameters::ConfigKey, true);
  {
    // Filling an empty combo box moves its index from -1 to 0, which emits currentIndexChanged;
    // the blocker keeps that from counting as a user's choice.
    const QSignalBlocker blocker(CB_proxy_protocol_version);
    CB_proxy_protocol_version->addItems(kProtocolVersions);
    const int stored = key.TryReadInteger("CB_proxy_protocol_version").value_or(0);
    // A stored 7 or -1 shows item 0, and the stored number stays until the user picks another
    // item.
    CB_proxy_protocol_version->setCurrentIndex(stored >= 0 && stored < kProtocolVersions.size() ? stored : 0);
  }
  for (QLineEdit* edit : {E_proxy_server, E_proxy_port, E_proxy_username, E_proxy_password})
    edit->setText(QString::fromStdString(key.TryReadString(edit->objectName().toStdString()).value_or("")));
}

void TFAppConfig_ProxyParameters::BindHandlers() {
  connect(CB_proxy_protocol_version, &QComboBox::currentIndexChanged, this,
          GuardedSlot([this] { ComboBoxSelectedChange(CB_proxy_protocol_version); }));
  for (QLineEdit* edit : {E_proxy_server, E_proxy_port, E_proxy_username, E_proxy_password})
    connect(edit, &QLineEdit::textChanged, this, GuardedSlot([this, edit] { EditChangeTracking(edit); }));
  connect(Btn_Clear, &QPushButton::clicked, this, GuardedSlot([this] { Btn_ClearClick(); }));
  connect(Btn_Exit, &QPushButton::clicked, this, &QDialog::accept);
}

void TFAppConfig_ProxyParameters::ComboBoxSelectedChange(QComboBox* combo) {
  TAPIRegistry::SetInteger(Parameters::ConfigKey, combo->objectName().toStdString(), combo->currentIndex());
}

void TFAppConfig_ProxyParameters::EditChangeTracking(QLineEdit* edit) {
  // Typing 70000 stores 7, 70, 700 and 7000 on the way; the last digit makes the text invalid, so
  // 7000 stays stored.
  if (edit == E_proxy_port && !IsValidPort(edit->text())) return;
  TAPIRegistry::SetString(Parameters::ConfigKey, edit->objectName().toStdString(), edit->text().toStdString());
}

// Nothing is stored here directly: each control that really changes emits its signal, and the
// handler writes 0 or the empty text. IsValidPort accepts an empty port, so that one is written
// too.
void TFAppConfig_ProxyParameters::Btn_ClearClick() {
  CB_proxy_protocol_version->setCurrentIndex(0);
  for (QLineEdit* edit : {E_proxy_server, E_proxy_port, E_proxy_username, E_proxy_password}) edit->clear();
}

bool TFAppConfig_ProxyParameters::IsValidPort(const QString& text) {
  if (text.isEmpty()) return true;
  // toInt also takes a sign and surrounding spaces, as in "+80", so the digits are checked first.
  for (QChar c : text)
    if (c < '0' || c > '9') return false;
  bool ok = false;
  const int port = text.toInt(&ok);
  return ok && port >= 1 && port <= kMaxPort;
}

// accept, reject and the close event all arrive here, so a bad port holds back Escape as well as
// "Ok".
void TFAppConfig_ProxyParameters::done(int result) {
  if (!IsValidPort(E_proxy_port->text())) {
    ShowWarning("The proxy port must be a number from 1 to " + QString::number(kMaxPort) + ": \"" +
                E_proxy_port->text() + "\" is not stored.");
    return;
  }
  QDialog::done(result);
}

bool TFAppConfig_ProxyParameters::Execute(QWidget* owner) {
  TFAppConfig_ProxyParameters dialog(owner);
  return Dialogs().Exec(dialog) == QDialog::Accepted;
}

void TFAppConfig_ProxyParameters::ProxyParameters(QWidget* owner) {
  if (Execute(owner) && DM_apiFACTORIAL != nullptr) DM_apiFACTORIAL->OAuth2();
}
