// The settings program's start: the window built on a fresh store, the administrator check of
// the real program, the language argument, and the window placement stored and restored.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QtTest>
#include <cstdlib>

#include <QTableWidget>
#include <QToolButton>

#include "SettingsTestHelpers.h"
#include "TCrypt.h"
#include "TFAppBottomPanel.h"
#include "TAPIOthersTI.h"
#include "TFAppConfig.h"
#include "TFTestConsole.h"
#include "TFMain.h"
#include "TFUserIdChange.h"
#include "fakes/FakeBioStar2.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using settingstest::SeedInteger;
using settingstest::SeedString;
using settingstest::Stored;
using settingstest::StoredValues;
using settingstest::Child;
using settingstest::VisibleSections;

namespace {

// Reads the captions in tab order, so a comparison with a list checks the order as well as the
// texts.
QStringList TabCaptions(TFMain& window) {
  auto* tabs = Child<QTabWidget>(&window, "TC_aplicacio");
  QStringList captions;
  for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
  return captions;
}

// Lists the frame's sections whether shown or hidden. On a fresh store this gives five names,
// while VisibleSections gives one.
QStringList SectionNames(TFAppConfig* frame) {
  QStringList names;
  for (QFrame* section : frame->Components()) names << section->objectName();
  return names;
}

// Nothing listens on these loopback addresses' HTTPS port: a first login there fails at once.
const std::vector<std::string> kLocalAddresses = {"127.0.0.9", "127.0.0.10"};

}  // namespace

// Tests that build a TFMain in this process first create a TempStore and then InstalledDoubles.
// The constructor already reads and writes settings and may show messages, so both must be in
// place before it, and as earlier locals they also outlive the window.
class TFMainTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Set once for the whole run. It replaces the addresses of the machine with fixed ones, so the
    // default address shown does not depend on where the test runs.
    TFAppConfig::SetLocalAddressSource([] { return kLocalAddresses; });
  }

  void aFreshStoreOpensOnTheSettingsPageWithOnlyTheBioStarSectionAndItsDefaults() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    TFMain window({});

    QCOMPARE(window.windowTitle(), QString("BioStar 2 - Factorial HR (V.2.8.00)"));
    // With no placement stored, the window takes its own size and the screen's origin.
    QCOMPARE(window.size(), QSize(570, 605));
    QCOMPARE(window.pos(), QPoint(0, 0));
    QCOMPARE(Child<QStackedWidget>(&window, "TC")->currentWidget()->objectName(), QString("TI_config"));
    QCOMPARE(TabCaptions(window), (QStringList{"Configuration Parameters", "Devices to Punch",
                                               "Unify Multi-Account Parameters", "User Groups",
                                               "Filter Employees by Locations", "Filter Employees by Legal Entities",
                                               "Disciplinary Sanctions", "DDBB to Punch", "Multi-API REST Call"}));
    QCOMPARE(SectionNames(window.FAppConfig()), (QStringList{"LBI_bs2_api", "LBI_factorial", "LBI_refresh-punch", "LBI_refresh-users",
                                                            "LBI_websocket-events-refresh"}));
    QCOMPARE(VisibleSections(window.FAppConfig()), QStringList{"LBI_bs2_api"});
    // The job sections write their defaults, so the service finds its jobs ready.
    QCOMPARE(Stored("refresh-users-timer-periodically-repetitions")->number, 30);
    QCOMPARE(Stored("refresh-users-timer-periodically-start-time")->number, 2);
    QVERIFY(window.FAppBottomPanel()->isHidden());
    QVERIFY(Child<QFrame>(&window, "P_service")->isHidden());
    QCOMPARE(window.FAppBottomPanel()->Btn_AccesAplicacio()->text(), QString("Configuration >>"));
    // The window already stands on the settings page, so the button leading there is disabled.
    QVERIFY(!window.FAppBottomPanel()->Btn_AccesAplicacio()->isEnabled());

    QVERIFY(Child<QRadioButton>(&window, "RB_https")->isChecked());
    // The first entry of kLocalAddresses is the default; the second is not used here.
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_ip")->text(), QString("127.0.0.9"));
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_port")->text(), QString("443"));
    auto* taPort = Child<QLineEdit>(&window, "E_bs2_api_ta_port");
    QCOMPARE(taPort->text(), QString("3002"));
    // The port is filled in although its edit is hidden.
    QVERIFY(taPort->isHidden());
    QVERIFY(Child<QLineEdit>(&window, "E_bs2_userid")->text().isEmpty());
    QVERIFY(Child<QLineEdit>(&window, "E_bs2_password")->text().isEmpty());
    QCOMPARE(Child<QLabel>(&window, "L_bs2_api_header")->text(), QString("BIOSTAR2 API COMMUNICATION - UNAVAILABLE"));
    QVERIFY(!window.FAppConfig()->BS2LoggedIn());

    // The failed first login stores nothing of the connection, and says nothing.
    for (const std::string& line : StoredValues()) QVERIFY2(line.rfind("bs2-", 0) != 0, line.c_str());
    // The login tried at creation is not the user's doing, so its failure shows only in the
    // section's header, not in a message.
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void aStoreThatCannotBeOpenedReadWriteEndsTheProgramWithTheAdministratorMessage() {
    testsupport::TempDir dir;
    // A file where the store's folder should be: the store cannot be opened at all.
    testsupport::WriteFile(dir.path() / "not-a-folder", "x");
    const std::string storePath = (dir.path() / "not-a-folder" / "registry.db").string();
    const char* previous = std::getenv("CLOCKVANE_REGISTRY");
    // Copied at once, because a later setenv may invalidate the pointer that getenv returned.
    const std::string kept = previous ? previous : "";
    setenv("CLOCKVANE_REGISTRY", storePath.c_str(), 1);
    // Runs the built program as a process of its own, since the exit status and the error output
    // belong to the whole program. The offscreen platform lets it run without a display.
    testsupport::RunResult run = testsupport::RunProgram(
        {(testsupport::BinDir() / "BS2_CLOCKVANE_Settings").string(), "-platform", "offscreen"});
    // Put back before the checks: a failed check leaves the function, and the later tests would
    // then go on with the broken path. A variable that was not set before is removed, not left
    // empty.
    if (previous) setenv("CLOCKVANE_REGISTRY", kept.c_str(), 1); else unsetenv("CLOCKVANE_REGISTRY");

    // The program ends with status 1 instead of going on without its store.
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.find("Error: \"BioStar 2 - Factorial HR\" must be executed as Administrator !") != std::string::npos,
             run.err.c_str());
  }

  void aFailingCreationStepShowsItsTextAndTheWindowIsStillBuilt() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // Seeded before the lock is taken, as it is a write itself. The address is not in
    // kLocalAddresses, so finding it in the edit shows that it was read from the store and is not
    // the default.
    SeedString("bs2-api-ip", "127.0.0.8");
    // Another program holds the store's write lock: reads go on, the language write fails after
    // the store's busy time-out. That is no administrator problem.
    testsupport::StoreWriteLock lock(store.path());
    // The argument makes creation write the language, which the lock refuses.
    TFMain window({"language=CAT"});
    QVERIFY(!doubles.dialogs().messages.empty());
    // Several steps may fail, so the number of messages is left open. Each must be an error that
    // names the lock.
    for (const guitest::RecordedMessage& message : doubles.dialogs().messages) {
      QCOMPARE(message.kind, TDialogs::Kind::Error);
      QVERIFY2(message.text.contains("locked"), qPrintable(message.text));
    }
    // Every step ran: the section was filled, the tabs added after the failing job sections,
    // the bottom bar prepared after the failing language step.
    QCOMPARE(Child<QLineEdit>(&window, "E_bs2_api_ip")->text(), QString("127.0.0.8"));
    QCOMPARE(Child<QStackedWidget>(&window, "TC")->currentWidget()->objectName(), QString("TI_config"));
    QCOMPARE(TabCaptions(window).size(), 9);
    // The requested CAT could not be stored, so the box shows ENG and the store still has no
    // language.
    QCOMPARE(Child<QComboBox>(&window, "CB_Language")->currentText(), QString("ENG"));
    QVERIFY(!Stored("language"));
  }

  // The further endpoints tab is filled at creation from the store; the test page holds the
  // console with the lists the loader fills.
  void theEndpointsTabIsFilledAtCreationAndTheTestPageHoldsTheConsole() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // Names under .invalid are reserved and never resolve, so this endpoint cannot reach a real
    // server.
    SeedString("other-api-url-1", "https://a.invalid/?u=[user_id]");
    TFMain window({});
    auto* endpoints = Child<QTabWidget>(window.APIOthers(), "TC_other");
    QStringList texts;
    for (int i = 0; i < endpoints->count(); ++i) texts << endpoints->tabText(i);
    // One stored endpoint gives one numbered tab, followed by the two tabs for removing and
    // adding.
    QCOMPARE(texts, (QStringList{"1", "-", "+"}));
    QWidget* testPage = Child<QWidget>(&window, "TI_test");
    // The console must sit directly on the test page, not merely somewhere below it.
    QCOMPARE(window.FTestConsole()->parentWidget(), testPage);
    // Searched from the test page and not from the window, so a box of the same name elsewhere
    // would not do.
    for (const char* name : {"cbx_select_account_test", "cbx_select_account_test_other"})
      QVERIFY(Child<QComboBox>(testPage, name) != nullptr);
    QVERIFY(Child<QPlainTextEdit>(testPage, "M_test") != nullptr);
    QVERIFY(doubles.dialogs().messages.empty());
  }

  // The databases tab is filled from the store at once; the credential page's own icon is hidden
  // and leads to the application page; every visit of the credential page lists the users again
  // in the default order, without marks.
  void theDatabasesTabAndTheCredentialPage() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // A local server that the window logs in to while it is created; the settings seeded below
    // must therefore be complete before TFMain is built.
    fakes::FakeBioStar2 bs2("admin", "pw");
    fakes::Bs2User anna;
    anna.userId = "7";
    anna.name = "Anna";
    bs2.AddUser(anna);
    // Must be the same text that EncodePWDEx is given below, or the program could not get back the
    // password the fake server expects.
    SeedString("crypt-security-string", "0123456789ABCDEF");
    SeedString("bs2-api-protocol", "http");
    SeedString("bs2-api-ip", "127.0.0.1");
    // The fake server's port is known only once it runs, so it is asked for here.
    SeedString("bs2-api-port", std::to_string(bs2.Port()));
    SeedString("bs2-userid", "admin");
    SeedString("bs2-password", TCrypt::EncodePWDEx("pw", "0123456789ABCDEF"));
    SeedString("ddbb_to_punch-bbdd-provider-1", "SQLite");
    TFMain window({});

    auto* sources = Child<QTabWidget>(&window, "ddbb_to_punch");
    QCOMPARE(sources->count(), 3);
    QCOMPARE(sources->tabText(0), QString("1"));
    // Not seeded above, so creating the window must have written it for the first source.
    QVERIFY(Stored("ddbb_to_punch-ultim-llegit-1"));

    auto* tool = Child<TFUserIdChange>(&window, "FUserChange");
    QVERIFY(tool->ImgAplicacio()->isHidden());
    auto* order = Child<QComboBox>(tool, "cb_order_by");
    // The second visit is the real check: the end of the first leaves another order and a click in
    // the table, and both must be gone again.
    for (int visit = 0; visit < 2; ++visit) {
      // Forgets the requests of the login and of the earlier visit, so the single GET counted
      // below belongs to this visit.
      bs2.ClearRequests();
      window.ImgUserIdChangeClick();
      QCOMPARE(Child<QStackedWidget>(&window, "TC")->currentWidget()->objectName(), QString("TI_user_id_change"));
      const auto gets = bs2.RequestsTo("GET", "users");
      QCOMPARE(gets.size(), std::size_t(1));
      // The order is asked of the server in the request itself: this is what the default order
      // sends.
      QCOMPARE(gets[0].Param("order_by").value_or(""), std::string("name:false + user_id:true"));
      QCOMPARE(order->currentIndex(), TFUserIdChange::kDefaultOrder);
      QCOMPARE(Child<QTableWidget>(tool, "SG_Users")->rowCount(), 2);
      // No user is marked as the origin, also after the click made on the previous visit.
      QCOMPARE(tool->Selected(), int(TFUserIdChange::kNoOrigin));
      // Leaves the page in a state other than the default for the next visit to undo.
      order->setCurrentIndex(0);
      tool->SG_UsersCellClick(TFUserIdChange::GC_selected, 0);
    }
    tool->ImgAplicacio()->click();
    QCOMPARE(Child<QStackedWidget>(&window, "TC")->currentWidget()->objectName(), QString("TI_aplicacio"));
  }

  void languageArguments_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("stored");  // "<missing>" when nothing is stored
    QTest::newRow("one") << QStringList{"language=CAT"} << "CAT";
    // The arguments are taken in turn and each match overwrites the one before, so ESP remains.
    QTest::newRow("the last one stays") << QStringList{"language=CAT", "language=ESP"} << "ESP";
    // The marker may stand anywhere in an argument: what follows "language=" counts and the
    // leading "/" is ignored.
    QTest::newRow("text before it") << QStringList{"--x", "/language=ENG"} << "ENG";
    // Neither the case nor the final blank is corrected before storing.
    QTest::newRow("stored unchanged") << QStringList{"language=cat "} << "cat ";
    // The marker is matched with its case, so "Language=ESP" is passed over, and a code given as a
    // separate argument is not found either.
    QTest::newRow("other arguments only") << QStringList{"-lang", "CAT", "Language=ESP"} << "<missing>";
    // An argument with nothing after the marker still stores an empty text, which is not the same
    // as storing nothing.
    QTest::newRow("empty code") << QStringList{"language="} << "";
  }
  void languageArguments() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, stored);
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    TFMain window(arguments);
    const auto value = Stored("language");
    // The word "<missing>" stands in for an absent value, so that the row expecting a stored ""
    // cannot pass when nothing was written.
    QCOMPARE(value ? QString::fromStdString(value->text) : QString("<missing>"), stored);
    if (value) QCOMPARE(value->kind, platform::registry::ValueKind::String);
  }

  void thePlacementIsStoredOnCloseAsIntegers() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    {
      TFMain window({});
      window.show();
      window.move(40, 30);
      window.resize(610, 480);
      // Closing stores the placement, so the moving and resizing must come before it. The block
      // also ends the first window before the store is read.
      window.close();
    }
    // The lines are gathered in the order StoredValues gives them, so the comparison below checks
    // the order of the values too, besides their kinds and numbers.
    std::vector<std::string> placement;
    for (const std::string& line : StoredValues())
      for (const char* name : {"WindowState=", "Left=", "Top=", "Width=", "Height="})
        if (line.rfind(name, 0) == 0) placement.push_back(line);
    const std::vector<std::string> expected = {"WindowState=REG_DWORD:0", "Left=REG_DWORD:40", "Top=REG_DWORD:30",
                                               "Width=REG_DWORD:610", "Height=REG_DWORD:480"};
    QCOMPARE(placement, expected);
    // A second window on the same store must come up where the first was closed, without being
    // shown.
    TFMain again({});
    QCOMPARE(again.pos(), QPoint(40, 30));
    QCOMPARE(again.size(), QSize(610, 480));
  }

  void storedPlacementIsHeldOnTheScreen_data() {
    // The offscreen screen is 800 x 600.
    QTest::addColumn<int>("left");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<QPoint>("position");
    // 100 + 600 = 700 is within 800 and 50 + 500 = 550 within 600, so nothing is moved.
    QTest::newRow("fits") << 100 << 50 << 600 << 500 << QPoint(100, 50);
    // 1500 + 570 passes 800, so the left edge becomes 0; it is not moved just far enough to fit,
    // which would be 230. The top stays, as 50 + 400 = 450 fits.
    QTest::newRow("right edge beyond the screen") << 1500 << 50 << 570 << 400 << QPoint(0, 50);
    // 500 + 400 = 900 passes 600, so the top becomes 0 while the left edge stays at 100: each
    // direction is judged alone.
    QTest::newRow("bottom edge beyond the screen") << 100 << 500 << 570 << 400 << QPoint(100, 0);
    // Negative positions are raised to 0 although the right and bottom edges would fit.
    QTest::newRow("left of the screen") << -40 << -10 << 570 << 400 << QPoint(0, 0);
    // 10 + 900 passes 800, so the left edge goes to 0, but the width stays 900.
    QTest::newRow("wider than the screen") << 10 << 10 << 900 << 400 << QPoint(0, 10);
  }
  void storedPlacementIsHeldOnTheScreen() {
    QFETCH(int, left);
    QFETCH(int, top);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(QPoint, position);
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    SeedInteger("Left", left);
    SeedInteger("Top", top);
    SeedInteger("Width", width);
    SeedInteger("Height", height);
    TFMain window({});
    QCOMPARE(window.pos(), position);
    // Only the position is corrected; the stored size is kept even where it is larger than the
    // screen.
    QCOMPARE(window.size(), QSize(width, height));
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void storedWindowState_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("maximised");
    QTest::newRow("normal") << 0 << false;
    // A window closed while minimised must not start out of sight, so 1 is opened like 0.
    QTest::newRow("minimised comes back normal") << 1 << false;
    QTest::newRow("maximised") << 2 << true;
  }
  void storedWindowState() {
    QFETCH(int, state);
    QFETCH(bool, maximised);
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    SeedInteger("WindowState", state);
    TFMain window({});
    // Holds for every row, including the one that stored the minimised state.
    QVERIFY(!(window.windowState() & Qt::WindowMinimized));
    QCOMPARE(bool(window.windowState() & Qt::WindowMaximized), maximised);
  }

  void aWindowClosedMaximisedOpensMaximised() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    {
      TFMain window({});
      window.showMaximized();
      // Waits until the window is really up, so that it is closed in the maximised state and not
      // before the state has taken effect.
      QVERIFY(QTest::qWaitForWindowExposed(&window));
      window.close();
    }
    // The same number that the rows above open as maximised.
    QCOMPARE(Stored("WindowState")->number, 2);
    TFMain again({});
    QVERIFY(again.windowState() & Qt::WindowMaximized);
  }

  void aWronglyKindedPlacementValueFallsBackSilently() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    SeedString("Width", "wide");
    // A number written as a text is of the wrong kind too: the window opens at 0, not at 200.
    SeedString("Left", "200");
    // The one value of the right kind. It is still used, giving 570 x 400, because each value
    // falls back on its own and a wrong one does not discard the rest.
    SeedInteger("Height", 400);
    TFMain window({});
    QCOMPARE(window.size(), QSize(570, 400));
    QCOMPARE(window.pos().x(), 0);
    QVERIFY(doubles.dialogs().messages.empty());
  }
};

QTEST_MAIN(TFMainTest)
#include "TFMainTest.moc"
