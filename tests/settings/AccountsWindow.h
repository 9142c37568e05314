// The main window on a store with the two Factorial accounts of the fake ("acme" with its API
// key, "globex" with its own) and the fake BioStar 2, logged in from the BioStar 2 section, so
// that the whole settings page shows. Helpers find an account's controls and press its tabs.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>
#include <memory>

#include "TCrypt.h"
#include "TFMain.h"
#include "fakes/FakeBioStar2.h"
#include "settings/TwoFactorialAccounts.h"
#include "support/gui/ScriptedDialogs.h"

namespace accountstest {

inline const platform::http::Timeouts kShortTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
inline const QString kBs2Password = "bs2-pw";

inline QTabWidget* AccountTabs(QWidget& window) { return window.findChild<QTabWidget*>("TC_factorial"); }

inline QStringList TabCaptions(QWidget& window) {
  QStringList captions;
  QTabWidget* tabs = AccountTabs(window);
  for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
  return captions;
}

template <class T>
T* Control(QWidget& window, const QString& name) {
  T* control = window.findChild<T*>(name);
  if (!control) qFatal("no control %s", qPrintable(name));
  return control;
}

inline QStringList ItemLabels(const QComboBox& combo) {
  QStringList labels;
  for (int i = 0; i < combo.count(); ++i) labels << combo.itemText(i);
  return labels;
}

inline void LogIn(TFMain& window) {
  auto* password = Control<QLineEdit>(window, "E_bs2_password");
  password->setText(kBs2Password);
  QTest::mouseClick(Control<QPushButton>(window, "btn_try_api_login"), Qt::LeftButton);
}

class AccountsWindow {
 public:
  AccountsWindow() {
    using guitest::TwoFactorialAccounts;
    TwoFactorialAccounts::Conf("bs2-api-protocol", "http");
    TwoFactorialAccounts::Conf("bs2-api-ip", "127.0.0.1");
    TwoFactorialAccounts::Conf("bs2-api-port", std::to_string(bs2.Port()));
    TwoFactorialAccounts::Conf("bs2-userid", "admin");
    TwoFactorialAccounts::Conf("bs2-password", TCrypt::EncodePWDEx(kBs2Password.toStdString(), guitest::kSecurity, 0, 5));
  }

  // A new main window (the former one closed first), logged in to BioStar 2.
  TFMain& Open() {
    if (window) window->close();
    window.reset();
    window = std::make_unique<TFMain>(QStringList{}, kShortTimeouts);
    LogIn(*window);
    return *window;
  }

  guitest::InstalledDoubles doubles;
  guitest::TwoFactorialAccounts setup;
  fakes::FakeBioStar2 bs2{"admin", kBs2Password.toStdString()};
  std::unique_ptr<TFMain> window;
};

}  // namespace accountstest
