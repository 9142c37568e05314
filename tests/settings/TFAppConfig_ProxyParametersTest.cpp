// The proxy dialog: what it loads, what it stores as the controls change, and that the Factorial
// client then uses exactly those values.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>
#include <memory>
#include <optional>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_apiFACTORIAL.h"
#include "TFAppConfig_ProxyParameters.h"
#include "support/TestSupport.h"
#include "support/gui/FreshSettings.h"

using platform::http::HttpVersion;
// Declared as a Qt metatype because addColumn<HttpVersion> and QFETCH pass the value through Qt's
// type-erased test data.
Q_DECLARE_METATYPE(HttpVersion)

namespace {

// Object names, not captions. The first-opening test collects one text for each entry and compares
// them with four empty strings, so a further name here needs a further string there.
const QStringList kProxyEdits = {"E_proxy_server", "E_proxy_port", "E_proxy_username", "E_proxy_password"};

// Each call builds a new registry object on the parameters' key, so a check reads through its own
// object and not through one the test used for seeding.
TAPIRegistry Key() { return TAPIRegistry(Parameters::ConfigKey, true); }

// The optional keeps a stored empty text apart from having no text to read. After Clear the checks
// demand "" itself, and an empty optional would fail them.
std::optional<std::string> StoredString(const char* name) { return Key().TryReadString(name); }

// The name must match the control's object name and the control must be a QLineEdit: findChild
// searches by both and answers null when nothing fits.
QLineEdit* Edit(QDialog& dialog, const QString& name) { return dialog.findChild<QLineEdit*>(name); }
QComboBox* Combo(QDialog& dialog) { return dialog.findChild<QComboBox*>("CB_proxy_protocol_version"); }
// click() returns after the directly connected slots have run, so the next statement of a script
// already sees their effect. On a disabled button it does nothing.
void Click(QDialog& dialog, const char* button) { dialog.findChild<QPushButton*>(button)->click(); }

// Types the values into the dialog and closes it with "Ok".
guitest::ScriptedDialogs::DialogScript TypeAndClose(int version, QString server, QString port, QString user,
                                                    QString password) {
  // Captured by value: the script runs later, inside Execute, when the parameters of this function
  // no longer exist.
  return [=](QDialog& dialog) {
    // The index is also the number stored: 2 stands for HTTP/1.1 in the rows below. Selecting the
    // item already shown, or setting the text already there, emits no change signal, so such a
    // control stores nothing.
    Combo(dialog)->setCurrentIndex(version);
    Edit(dialog, "E_proxy_server")->setText(server);
    Edit(dialog, "E_proxy_port")->setText(port);
    Edit(dialog, "E_proxy_username")->setText(user);
    Edit(dialog, "E_proxy_password")->setText(password);
    Click(dialog, "Btn_Exit");
    // Read only after the click, because closing the dialog is what sets its result.
    return dialog.result();
  };
}

// Writes a proxy straight to the store, without the dialog. The version is an integer and the port
// a text, as the dialog itself keeps them, and no user name is written, so that tests can tell a
// missing value from an emptied one.
void SeedProxy() {
  TAPIRegistry key = Key();
  key.WriteInteger("CB_proxy_protocol_version", 2);
  key.WriteString("E_proxy_server", "proxy.example");
  key.WriteString("E_proxy_port", "3128");
  key.WriteString("E_proxy_password", "pa;ss\"word");
}

}  // namespace

// Tests that go through Execute or ProxyParameters push a script first, since the dialog is driven
// from inside that call, and examine the store or a client afterwards. Two others construct the
// dialog themselves and need no script.
class TFAppConfig_ProxyParametersTest : public QObject {
  Q_OBJECT
  std::unique_ptr<guitest::FreshSettings> fresh;

  // Usable only between init and cleanup, while the fixture exists.
  guitest::ScriptedDialogs& dialogs() { return fresh->dialogs(); }

 private slots:
  // Qt Test calls init and cleanup around each data row too, so no row sees what an earlier one
  // stored.
  void init() { fresh = std::make_unique<guitest::FreshSettings>(); }
  // Also runs after a failed check, which leaves the test function early, so the next test still
  // starts from a new fixture.
  void cleanup() { fresh.reset(); }

  void firstOpeningShowsNoProxyAndStoresNothing() {
    QString shownVersion;
    QStringList shownTexts;
    bool masked = false;
    // The script only collects. QCOMPARE and QVERIFY leave their function with a plain return,
    // which a lambda returning int cannot contain, so the checks follow after Execute.
    dialogs().dialogScripts.push_back([&](QDialog& dialog) {
      shownVersion = Combo(dialog)->currentText();
      for (const QString& name : kProxyEdits) shownTexts << Edit(dialog, name)->text();
      masked = Edit(dialog, "E_proxy_password")->echoMode() == QLineEdit::Password;
      Click(dialog, "Btn_Exit");
      return dialog.result();
    });
    QVERIFY(TFAppConfig_ProxyParameters::Execute(nullptr));
    QCOMPARE(dialogs().dialogsShown, QStringList{"TFAppConfig_ProxyParameters"});
    QCOMPARE(shownVersion, QString("UNKNOWN_HTTP"));
    QCOMPARE(shownTexts, QStringList({"", "", "", ""}));
    QVERIFY(masked);
    // Still empty although the dialog was closed with "Ok": storing follows a change of a control,
    // not the closing.
    QVERIFY(Key().Values().empty());
  }

  // Whatever is stored, loading shows it (or item 0) and writes nothing back.
  void loadingShowsTheStoredValuesAndWritesNothing_data() {
    QTest::addColumn<QString>("storedVersion");  // "" missing, "s:<text>" stored as a string
    QTest::addColumn<int>("shownIndex");
    QTest::newRow("missing") << "" << 0;
    QTest::newRow("HTTP_2_0") << "3" << 3;
    QTest::newRow("HTTP_3_0") << "4" << 4;
    // A number with no matching item falls back to item 0 instead of leaving the box without a
    // selection.
    QTest::newRow("beyond the items") << "9" << 0;
    // For a combo box, index -1 means that nothing is selected. A stored -1 handed on unchecked
    // would show an empty box, not item 0.
    QTest::newRow("negative") << "-1" << 0;
    // The digits alone are not enough: 2 stored as an integer would show item 2, but "2" stored as
    // a text counts as unreadable and gives item 0.
    QTest::newRow("stored as text") << "s:2" << 0;
  }
  void loadingShowsTheStoredValuesAndWritesNothing() {
    QFETCH(QString, storedVersion);
    QFETCH(int, shownIndex);
    TAPIRegistry key = Key();
    if (storedVersion.startsWith("s:"))
      key.WriteString("CB_proxy_protocol_version", storedVersion.mid(2).toStdString());
    else if (!storedVersion.isEmpty())
      key.WriteInteger("CB_proxy_protocol_version", storedVersion.toInt());
    key.WriteString("E_proxy_server", "proxy.example");
    key.WriteString("E_proxy_port", "80a");  // a legacy value is shown as it is
    key.WriteString("E_proxy_password", "secret");
    // Taken after the seeding and before the dialog exists, so any difference found below comes
    // from loading.
    const auto before = key.Values();

    // Another program writing at the same time: a write would wait for it and fail.
    testsupport::StoreWriteLock lock(fresh->store.path());
    // Constructed while the lock is held, and without being executed. Filling the controls changes
    // them, and if those changes were stored like typed ones, each write would run into the lock.
    TFAppConfig_ProxyParameters dialog(nullptr);
    // No message means that no write was tried and refused.
    QCOMPARE(dialogs().Texts(), QStringList{});
    QCOMPARE(Combo(dialog)->currentIndex(), shownIndex);
    QCOMPARE(Edit(dialog, "E_proxy_server")->text(), QString("proxy.example"));
    QCOMPARE(Edit(dialog, "E_proxy_port")->text(), QString("80a"));
    // The user name was never seeded: a missing value shows as an empty edit.
    QCOMPARE(Edit(dialog, "E_proxy_username")->text(), QString());
    QCOMPARE(Edit(dialog, "E_proxy_password")->text(), QString("secret"));

    const auto after = key.Values();
    // Compared before the loop, because a difference ends the test here and so keeps before[i]
    // within its range.
    QCOMPARE(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      QCOMPARE(after[i].name, before[i].name);
      QCOMPARE(after[i].kind, before[i].kind);
      QCOMPARE(after[i].text, before[i].text);
      QCOMPARE(after[i].number, before[i].number);
    }
  }

  // The values typed in the dialog are the ones the Factorial client then sends its requests through.
  void typedValuesAreTheFactorialClientsProxy_data() {
    QTest::addColumn<int>("version");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<HttpVersion>("usedVersion");
    QTest::addColumn<int>("usedPort");
    // The semicolon, the quote and the backslash in the password must reach the client unchanged.
    QTest::newRow("HTTP/1.1 with a login") << 2 << "proxy.example" << "3128" << "bob" << "pa;ss\"w\\rd"
                                           << HttpVersion::Http1_1 << 3128;
    QTest::newRow("version left to the HTTP layer") << 0 << "proxy.example" << "8080" << "" << ""
                                                    << HttpVersion::Unknown << 8080;
    // With the port left empty nothing is stored for it, and the client reports port 0.
    QTest::newRow("HTTP/1.0, default port") << 1 << "proxy.example" << "" << "" << "" << HttpVersion::Http1_0 << 0;
    // 65535 is the last port accepted; the refusal test below covers the next one, 65536.
    QTest::newRow("HTTP/2, highest port") << 3 << "proxy.example" << "65535" << "u" << "p" << HttpVersion::Http2
                                          << 65535;
  }
  void typedValuesAreTheFactorialClientsProxy() {
    QFETCH(int, version);
    QFETCH(QString, server);
    QFETCH(QString, port);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(HttpVersion, usedVersion);
    QFETCH(int, usedPort);
    dialogs().dialogScripts.push_back(TypeAndClose(version, server, port, user, password));
    QVERIFY(TFAppConfig_ProxyParameters::Execute(nullptr));

    // A control left in its first state writes nothing; the client reads the missing value the same.
    QCOMPARE(Key().TryReadInteger("CB_proxy_protocol_version").value_or(0), version);
    QCOMPARE(QString::fromStdString(StoredString("E_proxy_port").value_or("")), port);
    // Created only after the dialog has closed, so its proxy can come from nowhere but the store.
    TDM_apiFACTORIAL client;
    client.OAuth2();
    QCOMPARE(QString::fromStdString(client.Proxy().server), server);
    QCOMPARE(client.Proxy().port, usedPort);
    QCOMPARE(QString::fromStdString(client.Proxy().username), user);
    QCOMPARE(QString::fromStdString(client.Proxy().password), password);
    QCOMPARE(client.Proxy().version, usedVersion);
  }

  void clearRemovesTheProxyAndWritesOnlyWhatChanged() {
    SeedProxy();  // E_proxy_username is missing: its edit is already empty
    // "Ok" after Clear must go through although the port is now empty: an empty port is allowed,
    // unlike a wrong one.
    dialogs().dialogScripts.push_back([](QDialog& dialog) {
      Click(dialog, "Btn_Clear");
      Click(dialog, "Btn_Exit");
      return dialog.result();
    });
    QVERIFY(TFAppConfig_ProxyParameters::Execute(nullptr));
    // Clearing goes back to item 0 and stores that 0 over the seeded 2; the value is not deleted.
    // The texts below likewise stay in the store as empty strings.
    QCOMPARE(Key().TryReadInteger("CB_proxy_protocol_version"), std::optional<int>(0));
    for (const char* name : {"E_proxy_server", "E_proxy_port", "E_proxy_password"})
      QCOMPARE(StoredString(name), std::optional<std::string>(""));
    // Emptying an edit that is already empty is no change, so this value is still not created.
    QVERIFY(!Key().ValueExists("E_proxy_username"));
    TDM_apiFACTORIAL client;
    client.OAuth2();
    QVERIFY(client.Proxy().server.empty());
  }

  // A port that is not a number the client can use is never stored, and the dialog stays open
  // with a warning until the port is mended.
  void aPortThatIsNotANumberIsRefused_data() {
    QTest::addColumn<QString>("port");
    QTest::newRow("letters") << "80a";
    QTest::newRow("blank inside") << "31 28";
    QTest::newRow("leading blank") << " 8080";
    QTest::newRow("sign") << "+8080";
    QTest::newRow("zero") << "0";
    QTest::newRow("too large") << "65536";
    QTest::newRow("far too large") << "99999999999";
  }
  void aPortThatIsNotANumberIsRefused() {
    QFETCH(QString, port);
    SeedProxy();
    // -1 can only remain if the script never reached its count, which keeps that case apart from
    // the expected 0.
    int closings = -1;
    QString storedWhileOpen;
    dialogs().dialogScripts.push_back([&](QDialog& dialog) {
      // Watches whether the dialog closes at all: both refused attempts must leave this signal
      // silent.
      QSignalSpy finished(&dialog, &QDialog::finished);
      Edit(dialog, "E_proxy_port")->setText(port);
      // The wrong port blocks only itself. A change of another control made meanwhile is still
      // stored, as the last check confirms.
      Edit(dialog, "E_proxy_server")->setText("other.example");
      // Read while the wrong text is still in the edit. The seeded "3128" must be there, so the
      // refused port neither replaces nor removes the last good one.
      storedWhileOpen = QString::fromStdString(StoredString("E_proxy_port").value_or("<missing>"));
      Click(dialog, "Btn_Exit");
      dialog.reject();  // the Escape key: refused as well
      closings = finished.count();
      // A usable port lifts the refusal, so the next "Ok" closes the dialog and Execute returns
      // true.
      Edit(dialog, "E_proxy_port")->setText("8080");
      Click(dialog, "Btn_Exit");
      return dialog.result();
    });
    QVERIFY(TFAppConfig_ProxyParameters::Execute(nullptr));
    QCOMPARE(storedWhileOpen, QString("3128"));
    QCOMPARE(closings, 0);
    // One warning for "Ok" and one for Escape. Typing the wrong port gives none by itself.
    QCOMPARE(dialogs().messages.size(), size_t(2));
    QCOMPARE(dialogs().messages.front().kind, TDialogs::Kind::Warning);
    QVERIFY2(dialogs().messages.front().text.contains("proxy port must be a number from 1 to 65535"),
             qPrintable(dialogs().messages.front().text));
    // The message quotes the port exactly as typed, so the blank in " 8080" can be seen.
    QVERIFY(dialogs().messages.front().text.contains("\"" + port + "\""));
    QCOMPARE(StoredString("E_proxy_port"), std::optional<std::string>("8080"));
    QCOMPARE(StoredString("E_proxy_server"), std::optional<std::string>("other.example"));
  }

  // The accounts section's button: the program's Factorial client takes the new proxy when the
  // dialog closes with "Ok", not when it is dismissed.
  void theProgramsClientTakesTheProxyWhenClosedWithOk() {
    TDM_apiFACTORIAL client;
    // The program's global pointer is lent this local client, so that what ProxyParameters passes
    // on can be read here.
    DM_apiFACTORIAL = &client;
    dialogs().dialogScripts.push_back(TypeAndClose(2, "proxy.example", "3128", "", ""));
    TFAppConfig_ProxyParameters::ProxyParameters(nullptr);
    // The test makes no OAuth2 call of its own here: ProxyParameters must already have given the
    // client the new values.
    QCOMPARE(client.Proxy().server, std::string("proxy.example"));
    QCOMPARE(client.Proxy().port, 3128);

    // Answers as a dismissed dialog would. The server was changed before that, yet the running
    // client must keep proxy.example.
    dialogs().dialogScripts.push_back([](QDialog& dialog) {
      Edit(dialog, "E_proxy_server")->setText("later.example");
      return int(QDialog::Rejected);
    });
    TFAppConfig_ProxyParameters::ProxyParameters(nullptr);
    QCOMPARE(client.Proxy().server, std::string("proxy.example"));
    // Taken back before the client goes out of scope, so the global does not point to a destroyed
    // object.
    DM_apiFACTORIAL = nullptr;
  }

  void aFailedWriteIsShownAndTheDialogStaysUsable() {
    SeedProxy();
    TFAppConfig_ProxyParameters dialog(nullptr);
    QSignalSpy finished(&dialog, &QDialog::finished);
    {
      // Held for a single edit. The block ends the lock, so the later edit can be stored.
      testsupport::StoreWriteLock lock(fresh->store.path());
      Edit(dialog, "E_proxy_server")->setText("blocked.example");
    }
    QCOMPARE(dialogs().messages.size(), size_t(1));
    QCOMPARE(dialogs().messages.front().kind, TDialogs::Kind::Error);
    QCOMPARE(finished.count(), 0);
    // The failed write leaves the earlier value whole.
    QCOMPARE(StoredString("E_proxy_server"), std::optional<std::string>("proxy.example"));
    // A text different from the blocked one, because setting the same text again would emit no
    // change and so try no write.
    Edit(dialog, "E_proxy_server")->setText("free.example");
    QCOMPARE(StoredString("E_proxy_server"), std::optional<std::string>("free.example"));
  }
};

// Supplies main with an application object, which the widgets need. The generated moc file is
// included below because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TFAppConfig_ProxyParametersTest)
#include "TFAppConfig_ProxyParametersTest.moc"
