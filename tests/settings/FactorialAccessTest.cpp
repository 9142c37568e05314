// The Test button of a Factorial account (custom fields read and stored, the OAuth2 code prompt
// for an account without tokens) and the access button (every account's "me" request, the
// company data, the BioStar 2 re-login and the loader), against the fake Factorial and BioStar 2.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QtTest>

#include "AccountsWindow.h"
#include "SettingsTestHelpers.h"
#include "TCrypt.h"
#include "TDM_apiFACTORIAL.h"
#include "TFAppBottomPanel.h"
#include "TFAppConfig.h"
#include "TFTestConsole.h"

using accountstest::Control;
using accountstest::ItemLabels;
using guitest::TwoFactorialAccounts;
using Collection = fakes::FakeFactorialData::Collection;
using Json = nlohmann::ordered_json;

// The failures travel through QTest columns, and addColumn and QFETCH need their type known to the
// meta-type system. The macro has to stand at global scope, so it comes before the unnamed
// namespace and spells out the type that Failure later aliases.
Q_DECLARE_METATYPE(std::function<void(fakes::FakeFactorial&)>)

namespace {

using Failure = std::function<void(fakes::FakeFactorial&)>;

// Paths for the fake's failure rules; the wildcard leaves the part between /api/ and the resource
// open.
constexpr const char* kFieldsPattern = "/api/.*/custom_fields/fields";
constexpr const char* kMePattern = "/api/.*/api_public/credentials";
// The question mark, equals sign and space are there to be escaped: the authorization address must
// carry "/cb?x=1 y" as "%2Fcb%3Fx%3D1%20y".
constexpr const char* kRedirect = "https://127.0.0.1/cb?x=1 y";

// An absent setting comes back as "<missing>", so a comparison tells it apart from a setting
// stored as an empty text.
std::string StoredText(const std::string& name) {
  auto value = settingstest::Stored(name);
  return value ? value->text : "<missing>";
}

// The fake's OAuth2 client, also stored as the installation's.
void StoreOAuthClient(accountstest::AccountsWindow& fixture) {
  // The fake and the stored settings must describe the same client. The fake takes id and secret
  // in plain text, while the settings hold them encoded with guitest::kSecurity; the redirect
  // address is stored as it is.
  fixture.setup.factorial.SetOAuthClient(fakes::FakeFactorial::kClientId, fakes::FakeFactorial::kClientSecret, kRedirect);
  TwoFactorialAccounts::Conf("oauth2_client_id", TCrypt::EncodePWDEx(fakes::FakeFactorial::kClientId, guitest::kSecurity, 0, 5));
  TwoFactorialAccounts::Conf("oauth2_client_secret",
                             TCrypt::EncodePWDEx(fakes::FakeFactorial::kClientSecret, guitest::kSecurity, 0, 5));
  TwoFactorialAccounts::Conf("oauth2_redirect_uri", kRedirect);
  TwoFactorialAccounts::Conf("oauth2_grant_type", "refresh_token");
}

// Account 2 without a key, in OAuth2 mode.
void UseOAuth2ForGlobex(accountstest::AccountsWindow& fixture) {
  StoreOAuthClient(fixture);
  // The empty key is what switches account 2 to OAuth2. Account 1 is left alone, so one window
  // then holds both kinds of account.
  TwoFactorialAccounts::Conf("factorial-api-key-2", "");
}

// Finds the button by object name; account numbers start at 1, as in the setting names.
QPushButton* TestButton(QWidget& window, int n) {
  return Control<QPushButton>(window, "factorial-api-test-" + QString::number(n));
}

QString CurrentPage(QWidget& window) { return Control<QStackedWidget>(window, "TC")->currentWidget()->objectName(); }

// The tests read pages, messages and requests right after this click, so the check, the login and
// the load have to be finished when it returns.
void PressAccess(TFMain& window) { QTest::mouseClick(window.FAppBottomPanel()->Btn_AccesAplicacio(), Qt::LeftButton); }

}  // namespace

// Each test builds its own AccountsWindow, so no settings, requests or messages pass from one to
// the next. Account 1 is "acme" with an API key and account 2 is "globex". A slot ending in _data
// supplies the rows for the slot of the same name; its rows exist before any fixture does, which
// is why failures are stored as functions that receive the fake later.
class FactorialAccessTest : public QObject {
  Q_OBJECT
 private slots:
  void anApiKeyAccountTestStoresTheUsableFieldsOfEveryPage() {
    accountstest::AccountsWindow fixture;
    fakes::FakeFactorialData& acme = fixture.setup.factorial.Data("acme");
    // These hundred fields and the five below make 105, enough to need a second page; the test
    // expects exactly two reads.
    for (int i = 1; i <= 100; ++i)
      acme.Add(Collection::kCustomFields, Json{{"id", i}, {"label_text", "F" + std::to_string(i)}, {"field_type", "text"}});
    // The type is matched with its case: "Text" is dropped although "text" is kept.
    acme.Add(Collection::kCustomFields, Json{{"id", 201}, {"label_text", "Text"}, {"field_type", "Text"}});
    acme.Add(Collection::kCustomFields, Json{{"id", 202}, {"label_text", "Count"}, {"field_type", "number"}});
    // A text field whose position is null is left out as well.
    acme.Add(Collection::kCustomFields, Json{{"id", 203}, {"label_text", "Hidden"}, {"field_type", "text"}, {"position", nullptr}});
    // "#" and ";" separate the parts of the stored list, so each one in a label must become a
    // space: "Locker #2; B" turns into "Locker  2  B", with two spaces in both gaps.
    acme.Add(Collection::kCustomFields, Json{{"id", 204}, {"label_text", "Locker #2; B"}, {"field_type", "long_text"}});
    acme.Add(Collection::kCustomFields, Json{{"id", 205}, {"label_text", "Bonus"}, {"field_type", "cents"}});
    TFMain& window = fixture.Open();

    QTest::mouseClick(TestButton(window, 1), Qt::LeftButton);

    QCOMPARE(TestButton(window, 1)->text(), QString("Ok"));
    QCOMPARE(fixture.setup.factorial.RequestsTo("acme", "GET", fakes::FakeFactorial::kCustomFieldsFields).size(),
             std::size_t(2));
    // The stored form is label#id, joined by ";" with none at the end. Of the five special fields
    // just 204 and 205 remain, since 201, 202 and 203 are filtered out.
    QString expected;
    for (int i = 1; i <= 100; ++i) expected += "F" + QString::number(i) + "#" + QString::number(i) + ";";
    expected += "Locker  2  B#204;Bonus#205";
    QCOMPARE(QString::fromStdString(StoredText("factorial-custom-fields-1")), expected);
    auto* title = Control<QComboBox>(window, "factorial_field_title_1");
    // The choices are refilled by the test click itself, without reopening the window: three fixed
    // entries first, then the fields in the order they were read.
    QCOMPARE(ItemLabels(*title).mid(0, 4), (QStringList{"<none>", "Factorial Id.", "Company Identifier", "F1"}));
    // Selecting an entry stores at once, and what is stored is the field's id, 204, not its label.
    title->setCurrentIndex(title->findText("Locker  2  B"));
    QCOMPARE(StoredText("factorial_field_title_1"), std::string("204"));
    QCOMPARE(StoredText("info_num_accounts_1"), std::string(R"({"name":"acme","type":"APIKEY"})"));
    QVERIFY(fixture.doubles.dialogs().messages.empty());
  }

  void aRefusedApiKeyAccountShowsTheErrorWithoutTheCodePrompt_data() {
    QTest::addColumn<Failure>("failure");
    QTest::newRow("401") << Failure([](fakes::FakeFactorial& f) { f.FailWith("acme", "GET", kFieldsPattern, 401); });
    QTest::newRow("403") << Failure([](fakes::FakeFactorial& f) { f.FailWith("acme", "GET", kFieldsPattern, 403); });
    QTest::newRow("429") << Failure([](fakes::FakeFactorial& f) { f.FailWith("acme", "GET", kFieldsPattern, 429); });
    QTest::newRow("503") << Failure([](fakes::FakeFactorial& f) { f.FailWith("acme", "GET", kFieldsPattern, 503); });
    QTest::newRow("malformed JSON")
        << Failure([](fakes::FakeFactorial& f) { f.FailMalformed("acme", "GET", kFieldsPattern); });
    QTest::newRow("no answer")
        << Failure([](fakes::FakeFactorial& f) { f.FailCloseConnection("acme", "GET", kFieldsPattern); });
    // With 101 fields the first page cannot hold them all, so a second read is needed and that one
    // fails.
    QTest::newRow("second page fails") << Failure([](fakes::FakeFactorial& f) {
      for (int i = 1; i <= 101; ++i)
        f.Data("acme").Add(Collection::kCustomFields, Json{{"label_text", "F"}, {"field_type", "text"}});
      // Once the first page was answered, every later read fails.
      f.SetAnswerObserver([&f](const fakes::FactorialRequest& request) {
        // The observer arms the failure only after an answer to the fields path; other requests
        // leave the first page readable.
        if (request.subPath == fakes::FakeFactorial::kCustomFieldsFields) f.FailWith("acme", "GET", kFieldsPattern, 500);
      });
    });
  }

  void aRefusedApiKeyAccountShowsTheErrorWithoutTheCodePrompt() {
    QFETCH(Failure, failure);
    accountstest::AccountsWindow fixture;
    // The code flow could run: only the account's key keeps it away.
    StoreOAuthClient(fixture);
    // An earlier list that must survive every failure. In the row where the second page fails,
    // this also shows that the fields of the first page are not stored on their own.
    TwoFactorialAccounts::Conf("factorial-custom-fields-1", "Old#1");
    TFMain& window = fixture.Open();
    // Applied once the window is open, so that the failure meets the click.
    failure(fixture.setup.factorial);

    QTest::mouseClick(TestButton(window, 1), Qt::LeftButton);

    QCOMPARE(TestButton(window, 1)->text(), QString("Nok"));
    auto& dialogs = fixture.doubles.dialogs();
    // A refused key is reported as one error message and must not lead to the code dialog.
    QVERIFY(dialogs.dialogsShown.isEmpty());
    QCOMPARE(dialogs.messages.size(), std::size_t(1));
    QCOMPARE(dialogs.messages[0].kind, TDialogs::Kind::Error);
    QVERIFY(!dialogs.messages[0].text.isEmpty());
    QCOMPARE(StoredText("factorial-custom-fields-1"), std::string("Old#1"));
    QVERIFY(fixture.setup.factorial.RequestsTo("", "POST", fakes::FakeFactorial::kTokenPath).empty());
  }

  void anOAuth2AccountWithoutTokensGetsThemThroughTheCodePromptAndIsTestedAgain() {
    accountstest::AccountsWindow fixture;
    UseOAuth2ForGlobex(fixture);
    fixture.setup.factorial.Data("globex").Add(Collection::kCustomFields,
                                              Json{{"id", 9}, {"label_text", "Badge"}, {"field_type", "text"}});
    TFMain& window = fixture.Open();
    // Taken from the client before the click, to be compared later with the address the dialog
    // shows to the user.
    const std::string authorize = fixture.setup.client.GetURLToGetCompanyCode(2);
    QVERIFY2(authorize.find("client_id=clockvane-test-client&redirect_uri=https:%2F%2F127.0.0.1%2Fcb%3Fx%3D1%20y&") !=
                 std::string::npos,
             authorize.c_str());
    QString title, account, memo;
    fakes::FakeFactorial& factorial = fixture.setup.factorial;
    // Plays the user and must be queued before the click, which does not return until the dialog
    // has closed. The texts are copied out here because the dialog is not at hand for the checks
    // that follow.
    fixture.doubles.dialogs().dialogScripts.push_back([&](QDialog& dialog) {
      title = dialog.windowTitle();
      account = dialog.findChild<QLineEdit*>("E_Account_Name")->text();
      memo = dialog.findChild<QPlainTextEdit*>("M_NewToken")->toPlainText();
      dialog.findChild<QLineEdit*>("E_NewToken_Code")->setText(QString::fromStdString(factorial.IssueAuthorizationCode("globex")));
      return int(QDialog::Accepted);
    });

    QTest::mouseClick(TestButton(window, 2), Qt::LeftButton);

    auto& dialogs = fixture.doubles.dialogs();
    QCOMPARE(dialogs.dialogsShown, QStringList{"TFNewToken"});
    QCOMPARE(title, QString("OAuth2 - New Token for Account \"Account 2\""));
    QCOMPARE(account, QString("Account 2"));
    // The memo shows the error, an empty line and the address.
    QVERIFY2(memo.endsWith("\n\n" + QString::fromStdString(authorize)),
             qPrintable(memo));
    const std::string access = factorial.AccessToken("globex");
    // Without this check, two empty texts could pass as a matching token below.
    QVERIFY(!access.empty());
    QCOMPARE(StoredText("factorial-api-access-token-2"), access);
    QCOMPARE(StoredText("factorial-api-refresh-token-2"), factorial.RefreshToken("globex"));
    QCOMPARE(dialogs.messages.size(), std::size_t(1));
    QVERIFY2(dialogs.messages[0].text.startsWith("TOKEN CREATED AT "), qPrintable(dialogs.messages[0].text));
    // The message announces the new token but must show neither its value nor the reply's
    // refresh_token entry.
    QVERIFY(!dialogs.messages[0].text.contains(QString::fromStdString(access)));
    QVERIFY(!dialogs.messages[0].text.contains("refresh_token"));
    const auto reads = factorial.RequestsTo("globex", "GET", fakes::FakeFactorial::kCustomFieldsFields);
    QVERIFY(!reads.empty());
    // Reads before the exchange may be in the list too, so the last one is taken: it is the
    // repeated test and has to carry the new token.
    QCOMPARE(reads.back().Header("Authorization"), "Bearer " + access);
    QCOMPARE(TestButton(window, 2)->text(), QString("Ok"));
    QCOMPARE(StoredText("factorial-custom-fields-2"), std::string("Badge#9"));
    QCOMPARE(StoredText("info_num_accounts_2"), std::string(R"({"name":"globex","type":"OAUTH2"})"));
  }

  void aCancelledOrFailedCodeExchangeLeavesTheAccountUntouched_data() {
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<QString>("message");
    // For rows in which the fake behaves normally; the outcome then comes from the scripted
    // dialog, by cancelling or by its wrong code.
    const Failure none = [](fakes::FakeFactorial&) {};
    // An empty expected text means that no message may appear at all.
    QTest::newRow("cancelled") << true << none << QString();
    // Status 200 is not enough: a reply without tokens counts as a failed exchange. The expected
    // text is only the start of the message, as the details follow it.
    QTest::newRow("reply without tokens") << false << Failure([](fakes::FakeFactorial& f) {
      f.FailWith("globex", "POST", fakes::FakeFactorial::kTokenPath, 200, R"({"token_type":"Bearer"})");
    }) << QString("ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: ");
    QTest::newRow("wrong code") << false << none
                                << QString("ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: ");
  }

  void aCancelledOrFailedCodeExchangeLeavesTheAccountUntouched() {
    QFETCH(bool, cancel);
    QFETCH(Failure, failure);
    QFETCH(QString, message);
    accountstest::AccountsWindow fixture;
    UseOAuth2ForGlobex(fixture);
    // This token and the field list below are the values that have to be unchanged after the
    // cancelled or failed exchange.
    TwoFactorialAccounts::Conf("factorial-api-access-token-2", "stale");
    TwoFactorialAccounts::Conf("factorial-custom-fields-2", "Old#1");
    failure(fixture.setup.factorial);
    TFMain& window = fixture.Open();
    // The same script serves all rows. The code is never one that the fake has issued, so an
    // accepted dialog fails unless the row forces another reply.
    fixture.doubles.dialogs().dialogScripts.push_back([cancel](QDialog& dialog) {
      dialog.findChild<QLineEdit*>("E_NewToken_Code")->setText("not-a-code");
      return int(cancel ? QDialog::Rejected : QDialog::Accepted);
    });

    QTest::mouseClick(TestButton(window, 2), Qt::LeftButton);

    QCOMPARE(TestButton(window, 2)->text(), QString("Nok"));
    QCOMPARE(StoredText("factorial-api-access-token-2"), std::string("stale"));
    QCOMPARE(StoredText("factorial-custom-fields-2"), std::string("Old#1"));
    const auto& messages = fixture.doubles.dialogs().messages;
    // Cancelling must send no token request, while accepting must send at least one, so emptiness
    // has to equal the cancel flag.
    QCOMPARE(fixture.setup.factorial.RequestsTo("globex", "POST", fakes::FakeFactorial::kTokenPath).empty(), cancel);
    if (message.isEmpty()) {
      QVERIFY(messages.empty());
    } else {
      QCOMPARE(messages.size(), std::size_t(1));
      QVERIFY2(messages[0].text.startsWith(message), qPrintable(messages[0].text));
    }
    // The window must be usable again after the failed attempt.
    QVERIFY(window.isEnabled());
  }

  void anAccountThatDoesNotAnswerBlocksTheLoad_data() {
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<bool>("blocked");
    // Builds the rows that differ only in their status. The code is captured by value because the
    // function runs long after this helper is gone.
    const auto status = [](int code) {
      return Failure([code](fakes::FakeFactorial& f) { f.FailWith("globex", "GET", kMePattern, code); });
    };
    QTest::newRow("401") << status(401) << true;
    QTest::newRow("403") << status(403) << true;
    QTest::newRow("429") << status(429) << true;
    QTest::newRow("500") << status(500) << true;
    QTest::newRow("no answer")
        << Failure([](fakes::FakeFactorial& f) { f.FailCloseConnection("globex", "GET", kMePattern); }) << true;
    // Leaves the fake alone and spoils the stored address instead. The test applies it after the
    // window has opened, so the check has to read the address at the time of the click.
    QTest::newRow("not a URL")
        << Failure([](fakes::FakeFactorial&) { TwoFactorialAccounts::Conf("factorial-api-url-2", "not a url"); })
        << true;
    QTest::newRow("malformed JSON")
        << Failure([](fakes::FakeFactorial& f) { f.FailMalformed("globex", "GET", kMePattern); }) << true;
    // A reply without the company still is an answer.
    QTest::newRow("no company in the reply")
        << Failure([](fakes::FakeFactorial& f) { f.Data("globex").SetCredentials(Json::array()); }) << false;
  }

  void anAccountThatDoesNotAnswerBlocksTheLoad() {
    QFETCH(Failure, failure);
    QFETCH(bool, blocked);
    accountstest::AccountsWindow fixture;
    TwoFactorialAccounts::Conf("info_num_credentials_2", "\"company_id\":\"old\"");
    TFMain& window = fixture.Open();
    failure(fixture.setup.factorial);
    // Drops what was recorded up to here, so the login counts below belong to the click alone.
    fixture.bs2.ClearRequests();

    PressAccess(window);

    const QStringList texts = fixture.doubles.dialogs().Texts();
    // Holds for the row that is not blocked too: a reply without a company does not overwrite the
    // data noted earlier.
    QCOMPARE(StoredText("info_num_credentials_2"), std::string("\"company_id\":\"old\""));
    // Accounts are noted one by one, so the failure of the second does not cost the first its
    // company data.
    QVERIFY(StoredText("info_num_credentials_1").find("\"company_name\":\"acme\"") != std::string::npos);
    if (blocked) {
      // Only the account that failed is named, on a line ending in a carriage return and line
      // feed.
      QCOMPARE(texts, QStringList{"ERROR API ACCESS with Account: \"globex\"\r\n"});
      QCOMPARE(fixture.doubles.dialogs().messages[0].kind, TDialogs::Kind::Warning);
      // The check comes before the BioStar 2 login, so a blocked load sends none and stays on the
      // settings page.
      QVERIFY(fixture.bs2.RequestsTo("POST", "login").empty());
      QCOMPARE(CurrentPage(window), QString("TI_config"));
    } else {
      QCOMPARE(fixture.bs2.RequestsTo("POST", "login").size(), std::size_t(1));
      QCOMPARE(CurrentPage(window), QString("TI_aplicacio"));
    }
  }

  void bothAccountsAnsweringNoteTheirCompanyDataAndRunTheLoader() {
    accountstest::AccountsWindow fixture;
    // Quotes, a backslash, a tab and a control character would break the stored text if the name
    // were written without JSON escaping. The hex escape stands last because it would take in any
    // hex digits after it.
    const std::string awkward = "Q \"uote\" \\ back\tslash\x01";
    fixture.setup.factorial.Data("acme").SetCredentials(
        Json::array({Json{{"company_id", 7}, {"name", awkward}, {"legal_name", "Acme S.L."}}}));
    fixture.setup.factorial.Data("globex").Add(Collection::kBreakConfigurations, Json{{"name", "Lunch"}});
    TwoFactorialAccounts::Conf("factorial_id_to_biostar_1", "company_identifier");
    TwoFactorialAccounts::Conf("other-api-url-1", "https://a.invalid/punch");
    TwoFactorialAccounts::Conf("other-api-url-2", "https://b.invalid/punch");
    TFMain& window = fixture.Open();
    fixture.bs2.ClearRequests();

    PressAccess(window);

    // The setting holds the members of an object without the outer braces, so they are added
    // before parsing.
    const Json company = Json::parse("{" + StoredText("info_num_credentials_1") + "}");
    // The number 7 is stored as the text "7", and the field title is "id" although this test sets
    // none. An ordered_json object compares its members in sequence, so their order counts as
    // well.
    QVERIFY2(company == (Json{{"company_id", "7"}, {"company_name", awkward}, {"company_legal_name", "Acme S.L."},
                            {"id_to_biostar", "company_identifier"}, {"field_title", "id"}}),
             company.dump().c_str());
    QVERIFY(Json::parse("{" + StoredText("info_num_credentials_2") + "}").is_object());
    QCOMPARE(fixture.bs2.RequestsTo("POST", "login").size(), std::size_t(1));
    QCOMPARE(CurrentPage(window), QString("TI_aplicacio"));
    QCOMPARE(ItemLabels(*window.AccountList()), (QStringList{"acme", "globex"}));
    // Compares pointers: the window and the test console must share one and the same combo box.
    QCOMPARE(window.AccountList(), window.FTestConsole()->cbx_select_account_test());
    // This list shows account numbers instead of names.
    QCOMPARE(ItemLabels(*window.FTestConsole()->cbx_select_account_test_other()), (QStringList{"1", "2"}));
    // One read per account shows that a single click runs the loader once.
    for (const char* account : {"acme", "globex"})
      QCOMPARE(fixture.setup.factorial.RequestsTo(account, "GET", fakes::FakeFactorial::kBreakConfigurations).size(),
               std::size_t(1));
    QVERIFY2(fixture.doubles.dialogs().messages.empty(), qPrintable(fixture.doubles.dialogs().Texts().join("|")));

    // The refresh of the application page runs the same check and load again.
    QTest::mouseClick(window.FAppBottomPanel()->btnRefresh_A(), Qt::LeftButton);
    // The requests were not cleared in between, so the first login and the one of the refresh add
    // up to two. The account list must still have two entries, not four.
    QCOMPARE(fixture.bs2.RequestsTo("POST", "login").size(), std::size_t(2));
    QCOMPARE(ItemLabels(*window.AccountList()), (QStringList{"acme", "globex"}));
  }

  void aFailingFactorialListShowsItsStepAndTheLoadGoesOn() {
    accountstest::AccountsWindow fixture;
    TFMain& window = fixture.Open();
    // Only this list of one account fails; the "me" requests still succeed, so the load does
    // begin.
    fixture.setup.factorial.FailWith("globex", "GET", "/api/.*/attendance/break_configurations", 500);

    PressAccess(window);

    const QStringList texts = fixture.doubles.dialogs().Texts();
    // The one message starts with the step that failed, followed by the Factorial error. The load
    // still reaches the application page with both accounts listed.
    QVERIFY2(texts.size() == 1 && texts[0].startsWith("ERROR getDeviceList:ERROR FACTORIAL"),
             qPrintable(texts.join("|")));
    QCOMPARE(CurrentPage(window), QString("TI_aplicacio"));
    QCOMPARE(ItemLabels(*window.AccountList()), (QStringList{"acme", "globex"}));
  }

  void aRefusedBioStarReLoginStaysOnTheSettingsPage() {
    accountstest::AccountsWindow fixture;
    TFMain& window = fixture.Open();
    // Set after opening, so that it is the login repeated by the access button that is refused.
    fixture.bs2.FailNotOk("POST", "login", fakes::kCodeLoginFailed, "Login failed", 401);
    fixture.setup.factorial.ClearRequests();

    PressAccess(window);

    QCOMPARE(CurrentPage(window), QString("TI_config"));
    QVERIFY(!window.FAppBottomPanel()->isHidden());
    // The loader must not start after a refused login, so no account's list was read.
    QVERIFY(fixture.setup.factorial.RequestsTo("", "GET", fakes::FakeFactorial::kBreakConfigurations).empty());
    // An empty account name matches the requests of both accounts: one "me" request each makes
    // two, sent although the login failed afterwards.
    QCOMPARE(fixture.setup.factorial.RequestsTo("", "GET", fakes::FakeFactorial::kMe).size(), std::size_t(2));
  }

  void theAccessCheckTakesTheStoredProxyAfresh_data() {
    QTest::addColumn<bool>("throughTheDialog");
    QTest::newRow("set in the proxy dialog") << true;
    QTest::newRow("stored after the start") << false;
  }

  void theAccessCheckTakesTheStoredProxyAfresh() {
    QFETCH(bool, throughTheDialog);
    accountstest::AccountsWindow fixture;
    TFMain& window = fixture.Open();
    // Nothing listens on the discard port of the loopback: a request through it gets no answer.
    if (throughTheDialog) {
      // Enters the proxy as a user would, through the dialog that the button opens.
      fixture.doubles.dialogs().dialogScripts.push_back([](QDialog& dialog) {
        dialog.findChild<QLineEdit*>("E_proxy_server")->setText("127.0.0.1");
        dialog.findChild<QLineEdit*>("E_proxy_port")->setText("9");
        return int(QDialog::Accepted);
      });
      QTest::mouseClick(Control<QPushButton>(window, "LBI_factorial_Proxy"), Qt::LeftButton);
    } else {
      // Written straight to the settings behind the open window, so the test passes only if the
      // access check reads them again.
      TwoFactorialAccounts::Conf("E_proxy_server", "127.0.0.1");
      TwoFactorialAccounts::Conf("E_proxy_port", "9");
    }
    fixture.setup.factorial.ClearRequests();

    PressAccess(window);

    // Both failures are gathered into one message, in the order of the accounts.
    QCOMPARE(fixture.doubles.dialogs().Texts(),
             QStringList{"ERROR API ACCESS with Account: \"acme\"\r\nERROR API ACCESS with Account: \"globex\"\r\n"});
    // Nothing may reach the fake, which shows that the requests went to the proxy and were not
    // repeated directly.
    QVERIFY(fixture.setup.factorial.Requests().empty());
  }
};

// Supplies main() with the application object that widgets need. The moc file is included after it
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(FactorialAccessTest)
#include "FactorialAccessTest.moc"
