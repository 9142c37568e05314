// The BioStar 2 section of the settings frame and the access control it opens: nothing of the
// connection is stored before a login succeeds, a failed login shows no message and keeps the
// rest of the page hidden, a good one stores the eight values and shows the rest, and the
// settings page goes back to its access-controlled state when it is opened again.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

#include "SettingsTestHelpers.h"
#include "TCrypt.h"
#include "TFAppBottomPanel.h"
#include "TFAppConfig.h"
#include "TFMain.h"
#include "fakes/FakeBioStar2.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using settingstest::SeedInteger;
using settingstest::SeedString;
using settingstest::Stored;
using settingstest::StoredValues;
using settingstest::Child;
using settingstest::VisibleSections;

namespace {

// Drives the real main window against a fake BioStar 2 server and a temporary settings store. A
// test seeds the store first, then builds TFMain, because the window reads its connection and may
// already try a login while it is constructed. It then types a password or calls the login, and
// reads the outcome in three places: the header label of the section, the list of visible sections
// and the raw stored values. The login has finished by the time the click returns, so the checks
// follow it directly without waiting.
constexpr const char* kHeaderUp = "BIOSTAR2 API COMMUNICATION";
constexpr const char* kHeaderDown = "BIOSTAR2 API COMMUNICATION - UNAVAILABLE";
// The time-out row below delays the fake's reply by 3000 ms. Both values here have to stay under
// that, or the late reply would count as a good login.
const platform::http::Timeouts kShortTimeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(400)};

// The sections after the BioStar 2 section: the Factorial accounts and the job schedules.
const QStringList kWholePage = {"LBI_bs2_api", "LBI_factorial", "LBI_refresh-punch", "LBI_refresh-users",
                                "LBI_websocket-events-refresh"};

// A store pointing at the fake BioStar 2 with its login id, and the security string.
void SeedConnection(const fakes::FakeBioStar2& bs2) {
  // The same sixteen characters are passed to TCrypt in SeedStoredPassword and in the decoding
  // check of the good login. Changing them in one place only would break the round trip.
  SeedString("crypt-security-string", "0123456789ABCDEF");
  SeedString("bs2-api-protocol", "http");
  SeedString("bs2-api-ip", "127.0.0.1");
  // The port comes from the running fake, so the fake must be constructed before this is called.
  // The second port, bs2-api-ta-port, is left out on purpose of the seed: the good login shows its
  // default, 3000, being stored.
  SeedString("bs2-api-port", std::to_string(bs2.Port()));
  SeedString("bs2-userid", "admin");
}

// A scrambled stored password, as the section stores it.
std::string SeedStoredPassword(const std::string& password) {
  // Scrambled with the key text that SeedConnection stores, so the window can decode it at start.
  // The scrambled text is returned to let a test check later that the stored value is still the
  // very same one.
  const std::string scrambled = TCrypt::EncodePWDEx(password, "0123456789ABCDEF");
  SeedString("bs2-password", scrambled);
  return scrambled;
}

// Goes through key and mouse events rather than setText() and a direct call, so the wiring of the
// field and the button is tested too. The field is cleared first because keyClicks() adds to what
// is already there.
void TypePasswordAndLogIn(TFMain& window, const QString& password) {
  auto* field = Child<QLineEdit>(&window, "E_bs2_password");
  field->clear();
  QTest::keyClicks(field, password);
  QTest::mouseClick(Child<QPushButton>(&window, "btn_try_api_login"), Qt::LeftButton);
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data supplies the rows for the
// test of the same name. Tests share no members: the store, the dialog doubles, the fake and the
// window are locals, and the window, declared last, is destroyed before the things it uses.
class TFAppConfigBS2Test : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Set once through a static call and not put back, so the windows built by the later tests
    // share this one fixed address instead of depending on the machine's network.
    TFAppConfig::SetLocalAddressSource([] { return std::vector<std::string>{"127.0.0.9"}; });
  }

  void aGoodLoginStoresTheConnectionWithItsKindsAndShowsTheRestOfThePage() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // The space and the double quotes in the password have to survive the JSON body of the login
    // and the scrambling. Unescaped quotes would make the request malformed.
    fakes::FakeBioStar2 bs2("admin", "s3cret \"x\"");
    SeedConnection(bs2);
    TFMain window({}, kShortTimeouts);
    // No password is stored here, so this is the locked state in its plainest form: one section,
    // no bottom panel, no service panel.
    QCOMPARE(VisibleSections(window.FAppConfig()), QStringList{"LBI_bs2_api"});
    TFAppBottomPanel* bottom = window.FAppBottomPanel();
    // isHidden() reads the widget's own flag. isVisible() would also depend on whether the window
    // has been shown, and so could be false for a panel that is not hidden at all.
    QVERIFY(bottom->isHidden());
    QVERIFY(Child<QFrame>(&window, "P_service")->isHidden());
    // With a handler (the access check's) the access button follows the login.
    bottom->SetClickHandler(bottom->Btn_AccesAplicacio(), [] {});

    TypePasswordAndLogIn(window, "s3cret \"x\"");

    auto* header = Child<QLabel>(&window, "L_bs2_api_header");
    QCOMPARE(header->text(), QString(kHeaderUp));
    QVERIFY(header->styleSheet().contains("green"));
    // The flag, the section list and the panels are checked separately, because a green header
    // alone does not unlock the page; the test with working stored credentials shows that case.
    QVERIFY(window.FAppConfig()->BS2LoggedIn());
    QCOMPARE(VisibleSections(window.FAppConfig()), kWholePage);
    QVERIFY(!bottom->isHidden());
    QVERIFY(bottom->Btn_AccesAplicacio()->isEnabled());
    QVERIFY(!Child<QFrame>(&window, "P_service")->isHidden());
    // The login refreshed the service panel: no service is registered in this store.
    QCOMPARE(Child<QLineEdit>(&window, "E_Service_Status")->text(), QString("Not Exist"));
    // Kept as text because it appears twice in the expected list, as the port itself and inside
    // the API address.
    const std::string port = std::to_string(bs2.Port());
    std::vector<std::string> connection;
    // rfind(prefix, 0) == 0 is a "starts with" test. The password line is left out because its
    // scrambled text is checked on its own below, which leaves seven of the eight values.
    for (const std::string& line : StoredValues())
      if (line.rfind("bs2-", 0) == 0 && line.rfind("bs2-password=", 0) != 0) connection.push_back(line);
    const std::vector<std::string> expected = {
        "bs2-api-protocol=REG_SZ:http",
        "bs2-api-ip=REG_SZ:127.0.0.1",
        "bs2-api-port=REG_SZ:" + port,
        "bs2-userid=REG_SZ:admin",
        "bs2-api-url=REG_SZ:http://127.0.0.1:" + port + "/api/",
        "bs2-api-ta-port=REG_SZ:3000",
        "bs2-api-ta-url=REG_SZ:http://127.0.0.1:3000/tna/",
    };
    QCOMPARE(connection, expected);  // in the order first written: the seeded ones first
    const auto password = Stored("bs2-password");
    // The pointer-like result is tested before use, so a missing password fails here instead of
    // being dereferenced in the lines below.
    QVERIFY(password && password->kind == platform::registry::ValueKind::String);
    // Two halves of one rule: the typed text may not be readable in the store, and decoding with
    // the security string has to give it back exactly, quotes included.
    QVERIFY(password->text.find("s3cret") == std::string::npos);
    QCOMPARE(TCrypt::DecodePWDEx(password->text, "0123456789ABCDEF"), std::string("s3cret \"x\""));
    QVERIFY(doubles.dialogs().messages.empty());

    // Opening the settings page again (its icon on the application page) hides the rest until
    // the next login from the section.
    window.imgAplicacioClick();
    QVERIFY(bottom->imgConfig()->isEnabled());
    bottom->imgConfig()->click();
    // The stacked widget shows that the click really changed the page. Without this check the
    // locked state below could be confused with a page that was not opened.
    QCOMPARE(Child<QStackedWidget>(&window, "TC")->currentWidget()->objectName(), QString("TI_config"));
    QCOMPARE(VisibleSections(window.FAppConfig()), QStringList{"LBI_bs2_api"});
    QVERIFY(bottom->isHidden());
    QVERIFY(Child<QFrame>(&window, "P_service")->isHidden());
  }

  void enterInThePasswordFieldLogsIn() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    fakes::FakeBioStar2 bs2("admin", "pw");
    SeedConnection(bs2);
    TFMain window({}, kShortTimeouts);
    auto* field = Child<QLineEdit>(&window, "E_bs2_password");
    QTest::keyClicks(field, "pw");
    // Return in the field has to start the same login as the button, with no click involved.
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(window.FAppConfig()->BS2LoggedIn());
    // back() takes the latest login request, the one caused by the key, and its body must carry
    // the typed password.
    QCOMPARE(bs2.RequestsTo("POST", "login").back().Json()["User"]["password"], "pw");
  }

  void aFailedLoginStoresNothingShowsNoMessageAndKeepsTheRestHidden_data() {
    // The rows cover three ways to fail: the server says no, the server is too slow, and the
    // server answers with something that cannot be read. All three must end in the same state and
    // differ only in the reason given.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("reason");  // a part of the header's tooltip
    QTest::newRow("refused (401)") << "refused" << "Invalid Login";
    QTest::newRow("time-out") << "time-out" << "timed out";
    QTest::newRow("malformed JSON") << "malformed" << "not a JSON object";
  }
  void aFailedLoginStoresNothingShowsNoMessageAndKeepsTheRestHidden() {
    QFETCH(QString, failure);
    QFETCH(QString, reason);
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    fakes::FakeBioStar2 bs2("admin", "right");
    SeedConnection(bs2);
    // This password is not the one the fake accepts, so a login from the stored values cannot
    // unlock anything. It also gives the failed login something it could wrongly overwrite.
    SeedStoredPassword("old");
    TFMain window({}, kShortTimeouts);
    TFAppBottomPanel* bottom = window.FAppBottomPanel();
    // A handler is set as in the good login. The button found disabled at the end is therefore due
    // to the failed login, not to a missing handler.
    bottom->SetClickHandler(bottom->Btn_AccesAplicacio(), [] {});
    // Taken after the window is built, so values written during construction are already in it and
    // only the effect of the login attempt is compared.
    const std::vector<std::string> before = StoredValues();
    // The fault is set up after construction too, so it meets the typed login and not one made at
    // start. 3000 ms is longer than either time-out.
    if (failure == "time-out") bs2.DelayReply("POST", "login", std::chrono::milliseconds(3000));
    if (failure == "malformed") bs2.FailMalformed("POST", "login");

    // Only the refused row types a wrong password. The other two type the right one, so nothing
    // but the injected fault can make them fail.
    TypePasswordAndLogIn(window, failure == "refused" ? "wrong" : "right");

    auto* header = Child<QLabel>(&window, "L_bs2_api_header");
    QCOMPARE(header->text(), QString(kHeaderDown));
    QVERIFY(header->styleSheet().contains("red"));
    // With no message box, the tooltip is the place where the user can learn the reason. On
    // failure the test prints the text it actually found.
    QVERIFY2(!header->toolTip().isEmpty() && header->toolTip().contains(reason), qPrintable(header->toolTip()));
    QVERIFY(!window.FAppConfig()->BS2LoggedIn());
    QCOMPARE(VisibleSections(window.FAppConfig()), QStringList{"LBI_bs2_api"});
    QVERIFY(window.FAppBottomPanel()->isHidden());
    QVERIFY(!window.FAppBottomPanel()->Btn_AccesAplicacio()->isEnabled());
    QVERIFY(Child<QFrame>(&window, "P_service")->isHidden());
    // The whole store is compared, not just the connection, so the old password and the other
    // settings must be untouched.
    QCOMPARE(StoredValues(), before);
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void workingStoredCredentialsColourTheHeaderYetOnlyTheSectionShows() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    fakes::FakeBioStar2 bs2("admin", "stored-pw");
    SeedConnection(bs2);
    const std::string scrambled = SeedStoredPassword("stored-pw");
    TFMain window({}, kShortTimeouts);

    // No button was clicked: the one request was made while the window was being built. A second
    // one would mean the start tries the login twice.
    QCOMPARE(bs2.RequestsTo("POST", "login").size(), std::size_t(1));
    // The body holds the plain password, so the scrambled value was decoded before it was sent.
    QCOMPARE(bs2.RequestsTo("POST", "login").front().Json()["User"]["password"], "stored-pw");
    QCOMPARE(Child<QLabel>(&window, "L_bs2_api_header")->text(), QString(kHeaderUp));
    QVERIFY(Child<QLabel>(&window, "L_bs2_api_header")->styleSheet().contains("green"));
    // Access depends on a login made from the section. Valid stored credentials turn the header
    // green but must not open the page to whoever starts the program.
    QCOMPARE(VisibleSections(window.FAppConfig()), QStringList{"LBI_bs2_api"});
    QVERIFY(window.FAppBottomPanel()->isHidden());
    // The stored password is never shown in the field, and the empty field does not replace it.
    QVERIFY(Child<QLineEdit>(&window, "E_bs2_password")->text().isEmpty());
    QCOMPARE(Stored("bs2-password")->text, scrambled);
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void theEyeButtonShowsOnlyWhatWasTyped() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    fakes::FakeBioStar2 bs2("admin", "stored-pw");
    SeedConnection(bs2);
    SeedStoredPassword("stored-pw");
    TFMain window({}, kShortTimeouts);
    auto* field = Child<QLineEdit>(&window, "E_bs2_password");
    auto* eye = Child<QPushButton>(&window, "Btn_bs2_password");
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    // Clicked before anything is typed: the echo mode changes, yet the field stays empty although
    // a password is stored.
    eye->click();
    QCOMPARE(field->echoMode(), QLineEdit::Normal);
    QVERIFY(field->text().isEmpty());
    QTest::keyClicks(field, "typed");
    // displayText() is what the field draws. In Normal mode it equals the typed text, in Password
    // mode it would be mask characters.
    QCOMPARE(field->displayText(), QString("typed"));
    eye->click();
    QCOMPARE(field->echoMode(), QLineEdit::Password);
  }

  void legacyUrl_data() {
    QTest::addColumn<QString>("url");
    // An empty protocol means that the value is not seeded at all, which is how the test body
    // treats it.
    QTest::addColumn<QString>("protocol");  // bs2-api-protocol, "" for none
    QTest::addColumn<bool>("https");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::newRow("address and port") << "https://127.0.0.5:8443/api/" << "" << true << "127.0.0.5" << "8443";
    // Without a port in the URL the scheme decides: 443 for https here, 80 for http in the next
    // row.
    QTest::newRow("no port") << "https://localhost/api/" << "" << true << "localhost" << "443";
    QTest::newRow("the scheme gives the protocol") << "http://127.0.0.6/api/" << "" << false << "127.0.0.6" << "80";
    // Only the protocol is overridden. The port still comes from the URL, so https is shown
    // together with 8080.
    QTest::newRow("a stored protocol wins") << "http://127.0.0.6:8080/api/" << "https" << true << "127.0.0.6" << "8080";
    // The colons inside the brackets belong to the address. The port starts after the closing
    // bracket, giving ::1 and 8081, and the brackets themselves are not shown.
    QTest::newRow("IPv6 without brackets") << "http://[::1]:8081/api/" << "" << false << "::1" << "8081";
    // With neither a scheme nor a stored protocol, https applies, and the text up to the first
    // slash is split into address and port.
    QTest::newRow("no scheme") << "127.0.0.7:81/api/" << "" << true << "127.0.0.7" << "81";
  }
  void legacyUrl() {
    QFETCH(QString, url);
    QFETCH(QString, protocol);
    QFETCH(bool, https);
    QFETCH(QString, address);
    QFETCH(QString, port);
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    SeedString("bs2-api-url", url.toStdString());
    if (!protocol.isEmpty()) SeedString("bs2-api-protocol", protocol.toStdString());
    // Taken before the window exists, unlike in the login tests, because here construction itself
    // is what must not store anything of the connection.
    const std::vector<std::string> before = StoredValues();
    TFMain window({}, kShortTimeouts);
    QCOMPARE(Child<QRadioButton>(&window, "RB_https")->isChecked(), https);
    QCOMPARE(Child<QRadioButton>(&window, "RB_http")->isChecked(), !https);
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_ip")->text(), address);
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_port")->text(), port);
    // Nothing is written before a login succeeds.
    std::vector<std::string> connection;
    // Both lists are cut down to the bs2- lines, since building the window may store other
    // settings, such as the start times and periods of the jobs.
    for (const std::string& line : StoredValues())
      if (line.rfind("bs2-", 0) == 0) connection.push_back(line);
    std::vector<std::string> seeded;
    for (const std::string& line : before)
      if (line.rfind("bs2-", 0) == 0) seeded.push_back(line);
    QCOMPARE(connection, seeded);
  }

  void anIPv6AddressLogsInWithBracketsInTheUrl() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    fakes::FakeBioStar2 bs2("admin", "pw");
    SeedString("crypt-security-string", "0123456789ABCDEF");
    // The fake listens on 127.0.0.1 only: the IPv6 login fails, and its reason (the header's
    // tooltip) names the URL it went to, the address in brackets.
    SeedString("bs2-api-url", "http://[::1]:" + std::to_string(bs2.Port()) + "/api/");
    TFMain window({}, kShortTimeouts);
    // The handler is called directly with no password typed. The attempt is expected to fail, and
    // only the address it went to matters.
    window.FAppConfig()->btn_try_api_loginClick();
    const QString reason = Child<QLabel>(&window, "L_bs2_api_header")->toolTip();
    // The brackets taken off for display must be put back for the request: the field shows ::1,
    // the URL needs [::1] before the port.
    const QString loginUrl = QString("POST http://[::1]:%1/api/login").arg(bs2.Port());
    QVERIFY2(reason.contains(loginUrl), qPrintable(reason));
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_ip")->text(), QString("::1"));
  }

  void httpWithoutStoredPortsShowsTheHttpDefaults() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    SeedString("bs2-api-protocol", "http");
    SeedString("bs2-api-ip", "127.0.0.8");
    TFMain window({}, kShortTimeouts);
    // Neither a port nor an old URL is stored, so the default follows the stored protocol. The
    // second port does not depend on it.
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_port")->text(), QString("80"));
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_ta_port")->text(), QString("3000"));
  }

  void aWronglyKindedConnectionValueShowsItsOwnTextAndDefaultsApply() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // An integer where a string is expected. The value exists but cannot be read as text, which is
    // reported once and then treated as absent.
    SeedInteger("bs2-api-protocol", 1);
    SeedString("bs2-api-ip", "127.0.0.8");
    TFMain window({}, kShortTimeouts);
    QCOMPARE(doubles.dialogs().Texts(), QStringList{"\"bs2-api-protocol\" string don't exists."});
    QVERIFY(Child<QRadioButton>(&window, "RB_https")->isChecked());
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_ip")->text(), QString("127.0.0.8"));
    // The port default follows the protocol default: the unreadable protocol falls back to https,
    // hence 443, while the readable address is kept.
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_port")->text(), QString("443"));
    // The title is compared whole, version included, so this line has to change together with the
    // application's title.
    QCOMPARE(window.windowTitle(), QString("BioStar 2 - Factorial HR (V.2.8.00)"));
  }

  void aLoginWhoseValuesCannotBeStoredTakesTheFailedPath() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // The fake accepts "pw", so the server side of the login is fine and the failure can only come
    // from storing the values.
    fakes::FakeBioStar2 bs2("admin", "pw");
    SeedConnection(bs2);
    // Without a valid security string the password cannot be scrambled.
    SeedString("crypt-security-string", "");
    TFMain window({}, kShortTimeouts);
    const std::vector<std::string> before = StoredValues();
    TypePasswordAndLogIn(window, "pw");
    QCOMPARE(Child<QLabel>(&window, "L_bs2_api_header")->text(), QString(kHeaderDown));
    QVERIFY(!window.FAppConfig()->BS2LoggedIn());
    QCOMPARE(VisibleSections(window.FAppConfig()), QStringList{"LBI_bs2_api"});
    // The eight values are stored together or not at all: the address and the ports must not be
    // left behind when the password cannot be written.
    QCOMPARE(StoredValues(), before);
    QVERIFY(doubles.dialogs().messages.empty());
  }
};

// Provides main() with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is declared in a .cpp.
QTEST_MAIN(TFAppConfigBS2Test)
#include "TFAppConfigBS2Test.moc"
