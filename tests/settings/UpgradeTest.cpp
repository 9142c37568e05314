// The upgrade check against the fake vendor cloud on a temporary store: when the dialog opens,
// what it shows, what Yes does (with the real BS2_CLOCKVANE running, and without a service), and
// the release-notes texts: decoding, language filter, formatter, version values.
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>
#include <chrono>
#include <filesystem>
#include <memory>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TCrypt.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "TFAppConfig.h"
#include "TFNewVersion.h"
#include "fakes/FakeVendorCloud.h"
#include "registry/RegistryStore.h"
#include "service/ServiceControl.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Stored as "crypt-security-string" and also used to encode the cloud password, so that the client
// can decode what the constructor stored.
constexpr const char* kSecurity = "Vq7Zc2xK9mPe+Rt4";
// The https link that the release notes carry in square brackets and that Yes is expected to open.
constexpr const char* kLink = "https://downloads.example.com/clockvane-2.9.0.deb";

void Conf(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
}

// A temporary store that knows the fake vendor cloud, the vendor-cloud client of the program,
// the dialog doubles, and a program end that is only counted.
struct Installation {
  // The settings are written before the client is created and before it becomes the global
  // DM_apiOrrinsetKeepAlive. The latest version is passed in and stored as "version", where a test
  // can choose an equal, older, newer or malformed one.
  explicit Installation(const std::string& latest) {
    Conf("crypt-security-string", kSecurity);
    Conf("cloud-api-url", cloud.BaseUrl());
    Conf("cloud-api-username", "clockvane");
    Conf("cloud-api-password", TCrypt::EncodePWDEx("s3cret", kSecurity, 0, 5));
    Conf("version", latest);
    client = std::make_unique<TDM_apiOrrinsetKeepAlive>(platform::http::Timeouts{1000ms, 1500ms});
    DM_apiOrrinsetKeepAlive = client.get();
    // Replaces the real end of the program with a counter, so the test process survives a Yes. The
    // lambda holds this, so it must be removed before the object goes.
    TFAppConfig::SetProgramEnd([this] { ++ended; });
  }
  // Runs before the members are destroyed, so neither the global client pointer nor the
  // program-end callback refers to a dead object in the next test.
  ~Installation() {
    DM_apiOrrinsetKeepAlive = nullptr;
    TFAppConfig::SetProgramEnd({});
  }
  guitest::ScriptedDialogs& Dialogs() { return doubles.dialogs(); }
  // The next dialog shows its memo and caption to the test and is answered Yes or Cancel.
  void Answer(bool yes) {
    // The script runs later, when the dialog opens, so yes is captured by value while this must
    // still be alive then. Memo and caption are copied before the click, since the dialog may be
    // gone afterwards.
    Dialogs().dialogScripts.push_back([this, yes](QDialog& dialog) {
      shownNotes = dialog.findChild<QPlainTextEdit*>("M_NewVersion")->toPlainText();
      shownCaption = dialog.windowTitle();
      dialog.findChild<QPushButton*>(yes ? "btnOk" : "btnCancel")->click();
      return dialog.result();
    });
  }
  void DoubleClickTheImage(TFAppConfig& frame) {
    QTest::mouseDClick(frame.findChild<QLabel*>("P_service_Upgrade"), Qt::LeftButton);
  }

  testsupport::TempStore store;
  fakes::FakeVendorCloud cloud{"clockvane", "s3cret"};
  // Created in the constructor body and not in its initializer, because the cloud settings have to
  // be stored first.
  std::unique_ptr<TDM_apiOrrinsetKeepAlive> client;
  guitest::InstalledDoubles doubles;
  int ended = 0;
  QString shownNotes;
  QString shownCaption;
};

// Returns the text of the exception the action throws; the formatter test relies on an empty
// string when nothing is thrown.
QString FailureOf(const std::function<void()>& action) { return QString::fromStdString(testsupport::ExceptionText(action)); }

}  // namespace

class UpgradeTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Runs once before the first test; the expected captions and the version comparison depend on
    // the application's own description and version.
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  }

  void theStartUpCheckOpensTheDialogOnlyForANewerVersion_data() {
    QTest::addColumn<QString>("latest");
    QTest::addColumn<bool>("shown");
    // The program's own version is V.2.8.00, so an equal version must not open the dialog.
    QTest::newRow("equal") << "V.2.8.00" << false;
    QTest::newRow("older") << "V.2.7.99" << false;
    // Guards against comparing versions as text, where "V.2.10.0" would sort before "V.2.8.00". As
    // numbers they are 21000 and 20800.
    QTest::newRow("newer, two-digit middle") << "V.2.10.0" << true;
    QTest::newRow("newer major") << "V.3.0.0" << true;
  }
  void theStartUpCheckOpensTheDialogOnlyForANewerVersion() {
    QFETCH(QString, latest);
    QFETCH(bool, shown);
    Installation site(latest.toStdString());
    TFAppConfig frame;
    frame.TryUpgradeVersion(nullptr);
    QCOMPARE(site.Dialogs().dialogsShown, shown ? QStringList{"TFNewVersion"} : QStringList{});
    // The check sends exactly one request, whether or not the dialog opens, and its body names the
    // application.
    const auto requests = site.cloud.RequestsTo("/ultima_versio");
    QCOMPARE(requests.size(), std::size_t{1});
    QCOMPARE(requests[0].body, std::string(R"({"aplicacio":"CLOCKVANE"})"));
    QCOMPARE(site.ended, 0);  // a dialog left unanswered is a Cancel
  }

  void aDoubleClickOpensTheDialogWhateverTheVersion() {
    // An equal version, for which the start-up check stays silent. The double click has to open
    // the dialog all the same.
    Installation site("V.2.8.00");
    site.cloud.SetReleaseNotes("New version %s");
    TFAppConfig frame;
    site.Answer(false);
    site.DoubleClickTheImage(frame);
    QCOMPARE(site.Dialogs().dialogsShown, QStringList{"TFNewVersion"});
    QCOMPARE(site.shownCaption, QString("BioStar 2 - Factorial HR (V.2.8.00) -> New Version: V.2.8.00"));
    // The notes' first %s is filled with the latest version.
    QCOMPARE(site.shownNotes, QString("New version V.2.8.00"));
    QCOMPARE(site.ended, 0);
    QVERIFY(site.doubles.opener().opened.empty());
  }

  void theNotesShowTheUsersLanguage_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("shown");
    // The two tagged lines are alternatives by language, while the link line and "See you" are
    // meant for everybody. The link line also begins with a bracket and must not be mistaken for a
    // language tag.
    const QString notes = "[ENG]New version %s of %s\n[CAT]Nova versio %s\n[" + QString(kLink) + "]\nSee you";
    const QString link = "[" + QString(kLink) + "]\nSee you";
    // Without a stored language the English line is shown. Its tag is removed, the first %s
    // becomes the version and the second the application's description.
    QTest::newRow("no language stored") << "" << notes << "New version V.2.9.0 of BioStar 2 - Factorial HR\n" + link;
    QTest::newRow("CAT") << "CAT" << notes << "Nova versio V.2.9.0\n" + link;
    // Both tagged lines are dropped and no fallback to English takes place, so just the untagged
    // lines remain.
    QTest::newRow("ESP has no lines of its own") << "ESP" << notes << link;
    // Shows the order of the steps: decoding turns %0A into a line break and %25s into %s, then
    // the filter can drop the CAT line, and the formatter finds its placeholder. Formatting first
    // would meet "%5" and fail.
    QTest::newRow("encoded notes") << "ENG" << "%5BENG%5DIt&#39;s version %25s%0A%5BCAT%5DHola"
                                   << "It's version V.2.9.0";
    QTest::newRow("encoded UTF-8") << "CAT" << "%5BCAT%5DVersi%C3%B3 %25s" << QString::fromUtf8("Versió V.2.9.0");
    // Empty notes are replaced by a standard question that contains the version and the
    // application's description.
    QTest::newRow("no notes") << "ENG" << ""
                              << "Version V.2.9.0 is available for \"BioStar 2 - Factorial HR\".\n"
                                 "Do you want to upgrade now?";
  }
  void theNotesShowTheUsersLanguage() {
    QFETCH(QString, language);
    QFETCH(QString, notes);
    QFETCH(QString, shown);
    Installation site("V.2.9.0");
    // The empty language leaves the setting absent instead of storing an empty value, so this row
    // tests the default.
    if (!language.isEmpty()) Conf("language", language.toStdString());
    site.cloud.SetReleaseNotes(notes.toStdString());
    TFAppConfig frame;
    site.Answer(false);
    frame.TryUpgradeVersion(nullptr);
    QCOMPARE(site.shownNotes, shown);
  }

  void notesThatAreNoFormatTextShowTheErrorAndNoDialog_data() {
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("placeholder");
    // The second column is the placeholder the error message must quote.
    QTest::newRow("%d") << "Version %d" << "%d";
    QTest::newRow("%n") << "%s then %n" << "%n";
    // There are two values to insert, the version and the description, so the third %s has nothing
    // left to take and is the one reported.
    QTest::newRow("three %s") << "%s %s %s" << "%s";
    QTest::newRow("a % at the end") << "100%" << "%";
  }
  void notesThatAreNoFormatTextShowTheErrorAndNoDialog() {
    QFETCH(QString, notes);
    QFETCH(QString, placeholder);
    Installation site("V.2.9.0");
    site.cloud.SetReleaseNotes(notes.toStdString());
    TFAppConfig frame;
    // The double click is used because it shows a failure to the user as a message; the check at
    // program start writes it to the log.
    site.DoubleClickTheImage(frame);
    QVERIFY(site.Dialogs().dialogsShown.isEmpty());
    // Exactly one error message, and no dialog with half-formatted notes behind it.
    QCOMPARE(site.Dialogs().messages.size(), std::size_t{1});
    QCOMPARE(site.Dialogs().messages[0].kind, TDialogs::Kind::Error);
    QVERIFY2(site.Dialogs().messages[0].text.startsWith("The release notes are not a valid format text: \"" +
                                                        placeholder + "\""),
             qPrintable(site.Dialogs().messages[0].text));
    QCOMPARE(site.ended, 0);
  }

  void aFailingCheckShowsItsTextOnADoubleClick_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("latest");
    QTest::addColumn<QString>("text");
    const QString prefix = "ERROR POST-> apiOrrinsetKeepAlive.ultima_versio:";
    QTest::newRow("refused") << "refuse" << "V.2.9.0" << prefix + "KO: unknown application";
    // Only the prefix is expected here, since the text that follows comes from the JSON parser or
    // the HTTP layer. The test compares with startsWith for that reason.
    QTest::newRow("malformed JSON") << "malformed" << "V.2.9.0" << prefix;
    QTest::newRow("no answer in time") << "slow" << "V.2.9.0" << prefix;
    // "V.2.9" lacks its third number, which is then read as empty text; hence the empty quotes in
    // the message. In the next row the quotes hold the offending "x".
    QTest::newRow("a version without three numbers") << "" << "V.2.9" << "'' is not a valid integer value";
    QTest::newRow("a version with a letter") << "" << "V.2.x.1" << "'x' is not a valid integer value";
  }
  void aFailingCheckShowsItsTextOnADoubleClick() {
    QFETCH(QString, failure);
    QFETCH(QString, latest);
    QFETCH(QString, text);
    Installation site(latest.toStdString());
    if (failure == "refuse") site.cloud.SetRefusal("/ultima_versio", "KO", "unknown application");
    if (failure == "malformed") site.cloud.SetMalformedReply("/ultima_versio");
    // Three seconds is longer than both client timeouts (1000 ms and 1500 ms), so the client gives
    // up before the reply arrives.
    if (failure == "slow") site.cloud.SetDelay("/ultima_versio", 3s);
    TFAppConfig frame;
    site.DoubleClickTheImage(frame);
    QVERIFY(site.Dialogs().dialogsShown.isEmpty());
    QCOMPARE(site.Dialogs().messages.size(), std::size_t{1});
    QVERIFY2(site.Dialogs().messages[0].text.startsWith(text), qPrintable(site.Dialogs().messages[0].text));
    // The window must be usable again after a failed check, whichever way it failed.
    QVERIFY(frame.isEnabled());
    site.cloud.Stop();
  }

  void aFailingCheckAtStartIsLoggedAndShowsNothing() {
    Installation site("V.2.9.0");
    site.cloud.SetRefusal("/ultima_versio", "KO", "unknown application");
    testsupport::TempDir logs;
    // Log output goes to a temporary folder, and the setting is cleared before that folder is
    // deleted at the end of the test.
    TAppServiceLog::SetLogFolder(logs.path());
    TFAppConfig frame;
    // The same refusal that a double click shows as a message must end up only in the log here, so
    // an unreachable cloud does not interrupt the start.
    frame.TryUpgradeVersionAtStart();
    TAppServiceLog::SetLogFolder({});
    QVERIFY(site.Dialogs().messages.empty());
    QVERIFY(site.Dialogs().dialogsShown.isEmpty());
    std::string logged;
    // All files in the folder are joined, so the test does not depend on the name of the log file.
    for (const auto& entry : fs::directory_iterator(logs.path())) logged += testsupport::ReadFile(entry.path());
    QVERIFY2(logged.find("Upgrade check: ERROR POST-> apiOrrinsetKeepAlive.ultima_versio:KO: unknown application") !=
                 std::string::npos,
             logged.c_str());
  }

  void yesStopsTheRunningServiceOpensTheLinkAndEndsTheProgram() {
    Installation site("V.2.9.0");
    testsupport::TempDir folder;
    // The service is registered under a path in the temporary folder, while the link leads to the
    // program that was built.
    fs::create_symlink(testsupport::BinDir() / "BS2_CLOCKVANE", folder.path() / "BS2_CLOCKVANE");
    platform::service::ServiceControl control(platform::registry::DefaultStore());
    control.Create(Parameters::ServiceName, (folder.path() / "BS2_CLOCKVANE").string(), Parameters::ServiceDisplayName);
    control.Start(Parameters::ServiceName);
    // The link stands in the middle of a line here, so it has to be found by its brackets and not
    // by its position. The same brackets keep it apart from the text around it.
    site.cloud.SetReleaseNotes("[ENG]Version %s: get it at [" + std::string(kLink) + "]");
    TFAppConfig frame;
    site.Answer(true);
    frame.TryUpgradeVersion(nullptr);
    // Yes ends the program once, after opening the link; the empty message list shows that
    // stopping the service reported no failure.
    QCOMPARE(site.ended, 1);
    QCOMPARE(site.doubles.opener().opened, std::vector<QUrl>{QUrl(kLink)});
    QVERIFY(site.Dialogs().messages.empty());
    // The state is polled for up to 20 seconds, as a real process may need some time to reach
    // Stopped.
    QVERIFY(QTest::qWaitFor(
        [&] { return control.State(Parameters::ServiceName) == platform::service::ServiceState::Stopped; }, 20000));
  }

  void yesWithoutAServiceOpensOnlyAnHttpsLink_data() {
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("opened");
    // An empty second column means that nothing may be opened. Only the https link without blanks
    // or quotes passes; the plain http link and the two malformed ones are ignored without a
    // message.
    QTest::newRow("https") << "Get it: [" + QString(kLink) + "]" << kLink;
    QTest::newRow("http") << "Get it: [http://downloads.example.com/x.deb]" << "";
    QTest::newRow("a blank inside") << "Get it: [https://downloads.example.com/x y.deb]" << "";
    QTest::newRow("a quote inside") << "Get it: [https://downloads.example.com/x\"y]" << "";
    QTest::newRow("no link") << "Nothing to fetch" << "";
  }
  void yesWithoutAServiceOpensOnlyAnHttpsLink() {
    QFETCH(QString, notes);
    QFETCH(QString, opened);
    Installation site("V.2.9.0");
    site.cloud.SetReleaseNotes(notes.toStdString());
    TFAppConfig frame;
    site.Answer(true);
    frame.TryUpgradeVersion(nullptr);
    // The program ends after Yes even if the notes held no usable link, and a service that does
    // not exist is not treated as a failed stop.
    QCOMPARE(site.ended, 1);
    QCOMPARE(site.doubles.opener().opened, opened.isEmpty() ? std::vector<QUrl>{} : std::vector<QUrl>{QUrl(opened)});
    QVERIFY(site.Dialogs().messages.empty());
  }

  // Calls Execute directly with its own stop function, so a failing stop can be produced without a
  // service.
  void aFailingStopIsShownOpensNothingAndStillAnswersYes() {
    guitest::InstalledDoubles doubles;
    guitest::ScriptedDialogs& dialogs = doubles.dialogs();
    // The dialog is gone when Execute returns: what it handed over is read while it lives.
    QString handedIndicator = "<none>";
    QString handedButton = "<none>";
    // The script only clicks btnOk. The stop function runs as a consequence of that click, while
    // the dialog and its widgets still exist.
    dialogs.dialogScripts.push_back([](QDialog& dialog) {
      dialog.findChild<QPushButton*>("btnOk")->click();
      return dialog.result();
    });
    const bool yes = TFNewVersion::Execute(
        nullptr, "V.2.9.0", QString("Get it: [") + kLink + "]",
        [&](QWidget* indicator, QWidget* button) {
          handedIndicator = indicator ? indicator->objectName() : "<null>";
          handedButton = button ? button->objectName() : "<null>";
          // Reports the failed stop: the link must then stay closed and the error be shown, but
          // Execute still returns true because the user did answer Yes.
          return false;
        },
        "ENG");
    QVERIFY(yes);
    QCOMPARE(dialogs.Texts(), QStringList{"ORRINSET: ERROR Stopping Service"});
    QVERIFY(doubles.opener().opened.empty());
    QCOMPARE(handedIndicator, QString("AIndicator_ActualitzarServei"));
    QCOMPARE(handedButton, QString("btnOk"));
  }

  void cancelDoesNothing() {
    Installation site("V.2.9.0");
    site.cloud.SetReleaseNotes(std::string("Get it: [") + kLink + "]");
    TFAppConfig frame;
    // Newer version and valid link are both present, so it is the Cancel alone that keeps the link
    // closed and the program running.
    site.Answer(false);
    frame.TryUpgradeVersion(nullptr);
    QCOMPARE(site.Dialogs().dialogsShown, QStringList{"TFNewVersion"});
    QCOMPARE(site.ended, 0);
    QVERIFY(site.doubles.opener().opened.empty());
  }

  void formatter_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");  // "!" + placeholder for a formatting error
    QTest::newRow("one %s") << "New version %s" << "New version V.2.9.0";
    QTest::newRow("two %s") << "%s for %s" << "V.2.9.0 for BioStar 2";
    // %% yields one percent sign and uses up no value, so the following %s still receives the
    // version.
    QTest::newRow("%%") << "100%% sure, %s" << "100% sure, V.2.9.0";
    QTest::newRow("no placeholder") << "Plain" << "Plain";
    QTest::newRow("bad %d") << "Version %d" << "!%d";
    QTest::newRow("three %s") << "%s %s %s" << "!%s";
    QTest::newRow("%n") << "%n" << "!%n";
    // Widths are not supported. The message quotes the percent sign and the one character after
    // it, so "%10s" is reported as "%1".
    QTest::newRow("%x with a width") << "%10s" << "!%1";
    // No character follows the percent sign, so it is quoted alone.
    QTest::newRow("a % at the end") << "50%" << "!%";
  }
  void formatter() {
    QFETCH(QString, text);
    QFETCH(QString, result);
    const QString failure = FailureOf([&] {
      QString formatted = newversion::FormatNotes(text, "V.2.9.0", "BioStar 2");
      // A QCOMPARE in the lambda leaves only the lambda. Rows that expect an error skip it and are
      // judged by the exception text below; if nothing was thrown, failure is empty and the
      // startsWith check fails.
      if (!result.startsWith('!')) {
        QCOMPARE(formatted, result);
      }
    });
    if (result.startsWith('!')) {
      QVERIFY2(failure.startsWith("The release notes are not a valid format text: \"" + result.mid(1) + "\""),
               qPrintable(failure));
    } else {
      QCOMPARE(failure, QString());
    }
  }

  void versionValues_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<qlonglong>("value");  // -1: a conversion error
    // The value is major * 10000 + middle * 100 + last: 2 * 10000 + 8 * 100 + 0 = 20800.
    QTest::newRow("own") << "V.2.8.00" << 20800LL;
    QTest::newRow("two-digit middle") << "V.2.10.0" << 21000LL;
    QTest::newRow("V.2.99.99") << "V.2.99.99" << 29999LL;
    // The middle number is not limited to two digits: 2 * 10000 + 100 * 100 = 30000, the same
    // value as V.3.0.0. Versions stay in order only while the last two numbers are below 100.
    QTest::newRow("V.2.100.0 counts as V.3.0.0") << "V.2.100.0" << 30000LL;
    QTest::newRow("the prefix is ignored") << "Release.3.0.0" << 30000LL;
    // After the prefix exactly three numbers are required; two, four or none at all raise the
    // conversion error.
    QTest::newRow("two numbers") << "V.2.8" << -1LL;
    QTest::newRow("a letter") << "V.2.b.0" << -1LL;
    QTest::newRow("no dot") << "2800" << -1LL;
    QTest::newRow("four numbers") << "V.2.8.0.1" << -1LL;
  }
  void versionValues() {
    QFETCH(QString, version);
    QFETCH(qlonglong, value);
    if (value >= 0) {
      QCOMPARE(newversion::VersionValue(version.toStdString()), value);
    } else {
      QVERIFY(FailureOf([&] { newversion::VersionValue(version.toStdString()); }).endsWith("is not a valid integer value"));
    }
  }

  void urlDecoding_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decoded");
    QTest::newRow("escapes") << "New%20version%20%25s" << "New version %s";
    QTest::newRow("apostrophe") << "It&#39;s here" << "It's here";
    // "s" is no hexadecimal digit, so "%s" passes through. Notes that were never encoded therefore
    // keep their placeholders.
    QTest::newRow("a % that starts no escape stays") << "New version %s" << "New version %s";
    // If the decoded bytes are not valid UTF-8, the text comes back as it was, escapes included.
    QTest::newRow("bytes that are no UTF-8 stay") << "%FF%FE" << "%FF%FE";
    // A plus sign is not read as a blank, unlike in form encoding.
    QTest::newRow("plus stays") << "a+b" << "a+b";
    QTest::newRow("UTF-8") << "versi%C3%B3" << QString::fromUtf8("versió");
  }
  void urlDecoding() {
    QFETCH(QString, text);
    QFETCH(QString, decoded);
    QCOMPARE(newversion::UrlDecoded(text), decoded);
  }

  void languageFilter_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("filtered");
    QTest::newRow("own kept, other dropped") << "[ENG]Hello\n[CAT]Hola" << "ENG" << "Hello";
    QTest::newRow("neither") << "[ENG]Hello\n[CAT]Hola" << "ESP" << "";
    // Neighbouring lines are dropped in a row; a loop that skips the line after a removed one
    // would leave "[ESP]b" behind.
    QTest::newRow("consecutive drops") << "[CAT]a\n[ESP]b\n[CAT]c\nend" << "ENG" << "end";
    QTest::newRow("a link line stays") << "[https://x.example/a]\n[ENG]Hi" << "CAT" << "[https://x.example/a]";
    // A short bracketed text such as "[x]" is not a language tag, so the line stays whole,
    // brackets included.
    QTest::newRow("untagged lines stay") << "Hello\n[x]y" << "ENG" << "Hello\n[x]y";
    // Lines that end in CR LF are matched as well, and the result is joined with plain LF.
    QTest::newRow("CR LF") << "[ENG]Hello\r\n[CAT]Hola\r\nBye" << "ENG" << "Hello\nBye";
  }
  void languageFilter() {
    QFETCH(QString, text);
    QFETCH(QString, language);
    QFETCH(QString, filtered);
    QCOMPARE(newversion::FilteredByLanguage(text, language), filtered);
  }
};

QTEST_MAIN(UpgradeTest)
#include "UpgradeTest.moc"
