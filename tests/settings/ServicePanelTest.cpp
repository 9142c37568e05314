// The service panel of the settings frame against a temporary store: the real BS2_CLOCKVANE
// created from the program's folder, started and stopped; the small test service where a stop
// must take long; programs that cannot be services.
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QPointer>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>

#include "Parameters.h"
#include "TFAppConfig.h"
#include "TThreadGestioServei.h"
#include "platform/service/TestServiceEnv.h"
#include "registry/RegistryStore.h"
#include "service/InstanceLock.h"
#include "service/ServiceControl.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Upper limit in milliseconds for the end of a worker to reach the panel. The waits that use it
// return as soon as their condition holds, so a quick action does not take the full 20 seconds.
constexpr int kActionTimeoutMs = 20000;

// What clockvane-sc reports for the system's service ("" when it does not know it).
std::string Query() {
  // The answer comes from a separate process, so the tests check the panel's texts against a
  // reading the panel had no part in.
  testsupport::RunResult result =
      testsupport::RunProgram({(testsupport::BinDir() / "clockvane-sc").string(), "query", Parameters::ServiceName});
  // The output keeps its line end, which is why the expected strings finish with "\n".
  return result.status == 0 ? result.out : "";
}

// Never leaves the service of a failed test running.
struct StopsTheServiceAtEnd {
  // Tests declare this after their store and folder, so it runs before those are destroyed, also
  // when a failed QVERIFY returns early.
  ~StopsTheServiceAtEnd() {
    platform::service::ServiceControl control(platform::registry::DefaultStore());
    // The lookup covers a test that ended before its service was created.
    if (control.Lookup(Parameters::ServiceName)) control.Stop(Parameters::ServiceName);
  }
};

// A settings frame with two settings sections and its service panel.
struct Panel {
  // Without sections the loop in SettingsEnabled would have nothing to check and would answer true
  // for both states.
  Panel() {
    for (const char* name : {"LBI_first", "LBI_second"}) frame.AppendSection(frame.AddSection(name, name, 40));
  }
  // The name must be the control's objectName in the frame, because callers use the result without
  // a null check.
  QLineEdit* Edit(const char* name) { return frame.findChild<QLineEdit*>(name); }
  QString Status() { return Edit("E_Service_Status")->text(); }
  QString Sentence() { return Edit("E_Service")->text(); }
  QPushButton* Button() { return frame.findChild<QPushButton*>("Btn_Service"); }
  QWidget* Indicator() { return frame.findChild<QProgressBar*>("AIndicator_ActualitzarServei"); }
  // Needs all three signs together: indicator shown, indicator enabled, button disabled. The frame
  // is never shown here, so isVisible() would be false throughout; isHidden() tells whether the
  // indicator itself was hidden.
  bool Busy() { return !Indicator()->isHidden() && Indicator()->isEnabled() && !Button()->isEnabled(); }
  bool SettingsEnabled(bool enabled) {
    for (QFrame* section : frame.lbiSettings())
      if (section->isEnabled() != enabled) return false;
    return true;
  }
  // Clicks the button and waits until the worker's end has refreshed the panel.
  bool ClickAndWait() {
    // click() runs the handler before it returns. A panel that is not busy afterwards has no
    // worker to wait for, so the result is false at once. Otherwise qWaitFor keeps the event loop
    // running, which lets the worker's end arrive.
    Button()->click();
    if (!Busy()) return false;
    return QTest::qWaitFor([&] { return !Busy(); }, kActionTimeoutMs);
  }

  // Declared before the frame, so the doubles are in place when the frame is built and are
  // destroyed after it.
  guitest::InstalledDoubles doubles;
  TFAppConfig frame;
};

}  // namespace

// Each test builds its own store, program folder and panel, then drives the panel through its
// button and compares three views: the panel's texts, the recorded dialogs and the service's state
// read from outside. A click starts a worker whose end needs the GUI event loop, so the tests
// choose between waits that process events and waits that do not.
class ServicePanelTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  }

  void createStartAndStopTheRealService() {
    testsupport::TempStore store;
    testsupport::TempDir folder;
    // The link gives the real program a folder of its own, where the log folder checked at the end
    // appears.
    fs::create_symlink(testsupport::BinDir() / "BS2_CLOCKVANE", folder.path() / "BS2_CLOCKVANE");
    StopsTheServiceAtEnd stops;
    Panel panel;
    panel.frame.SetServiceProgramFolder(QString::fromStdString(folder.path().string()));
    QCOMPARE(panel.Status(), QString("---"));
    QCOMPARE(panel.Sentence(), QString("---"));
    QCOMPARE(panel.Button()->text(), QString("---"));

    // Called directly with a null sender, the handler refreshes the panel and does not act: the
    // texts change, yet the query below still finds no service.
    panel.frame.Btn_ServiceClick(nullptr);
    QCOMPARE(panel.Status(), QString("Not Exist"));
    QCOMPARE(panel.Sentence(), QString("CLOCKVANE service not created."));
    QCOMPARE(panel.Button()->text(), QString("Create"));
    QCOMPARE(Query(), std::string());

    // The button's text names the next action, so this click creates the service. Creation leaves
    // it stopped; starting takes another click.
    QVERIFY(panel.ClickAndWait());
    QCOMPARE(panel.Status(), QString("Stopped"));
    QCOMPARE(panel.Sentence(), QString("CLOCKVANE service has been stopped."));
    QCOMPARE(panel.Button()->text(), QString("Start"));
    QVERIFY(panel.SettingsEnabled(true));
    QCOMPARE(Query(), std::string("STATE : 1 STOPPED\n"));
    auto service = platform::service::ServiceControl(platform::registry::DefaultStore()).Lookup(Parameters::ServiceName);
    QVERIFY(service.has_value());
    // The registered path is the link in the temporary folder, in quotes, not the file the link
    // points to.
    QCOMPARE(service->imagePath, "\"" + (folder.path() / "BS2_CLOCKVANE").string() + "\"");
    QCOMPARE(service->displayName, std::string("ORRINSET-BS2 - BioStar 2 - Factorial HR"));
    QCOMPARE(service->startType, platform::service::kStartAutomatic);

    // The click shows the state before its action; a refresh while the worker runs leaves it busy.
    panel.Button()->click();
    QVERIFY(panel.Busy());
    QCOMPARE(panel.Status(), QString("Stopped"));
    panel.frame.Btn_ServiceClick(nullptr);
    QVERIFY(panel.Busy());
    // The worker touches no control: until the GUI thread gets its end, the panel stays as it was.
    QVERIFY(testsupport::WaitFor([] { return Query() == "STATE : 4 RUNNING\n"; }, 15s));
    QVERIFY(panel.Busy());
    // This wait processes events, so the worker's end is delivered and the panel refreshes.
    QVERIFY(QTest::qWaitFor([&] { return !panel.Busy(); }, kActionTimeoutMs));
    QCOMPARE(panel.Status(), QString("Running"));
    QCOMPARE(panel.Sentence(), QString("CLOCKVANE service has been started."));
    QCOMPARE(panel.Button()->text(), QString("Stop"));
    // The settings sections are locked while the service runs and open again once it has stopped.
    QVERIFY(panel.SettingsEnabled(false));

    QVERIFY(panel.ClickAndWait());
    QCOMPARE(panel.Status(), QString("Stopped"));
    QCOMPARE(panel.Button()->text(), QString("Start"));
    QVERIFY(panel.SettingsEnabled(true));
    QCOMPARE(Query(), std::string("STATE : 1 STOPPED\n"));
    QVERIFY(panel.doubles.dialogs().messages.empty());
    QVERIFY(fs::exists(folder.path() / "logs"));  // the service kept its log beside its program
  }

  // The rows differ in what stands at the program's path. A folder normally carries execute
  // permission bits too, so a check of permissions alone would accept it.
  void aMissingServiceProgramIsShownAndNothingIsCreated_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("no program") << "";
    QTest::newRow("not executable") << "file";
    QTest::newRow("a folder") << "folder";
  }
  void aMissingServiceProgramIsShownAndNothingIsCreated() {
    QFETCH(QString, what);
    testsupport::TempStore store;
    testsupport::TempDir folder;
    const fs::path program = folder.path() / "BS2_CLOCKVANE";
    if (what == "file") testsupport::WriteFile(program, "#!/bin/sh\n");
    if (what == "folder") fs::create_directory(program);
    Panel panel;
    panel.frame.SetServiceProgramFolder(QString::fromStdString(folder.path().string()));
    panel.Button()->click();
    // The refusal comes within the click itself, before a worker starts, so there is nothing to
    // wait for.
    QVERIFY(!panel.Busy());
    QCOMPARE(panel.doubles.dialogs().Texts(),
             QStringList{"The service program \"" + QString::fromStdString(program.string()) +
                         "\" is missing or not executable: the service BS2_CLOCKVANE_Service was not created."});
    QCOMPARE(panel.doubles.dialogs().messages.front().kind, TDialogs::Kind::Error);
    QCOMPARE(panel.Status(), QString("Not Exist"));
    QCOMPARE(panel.Button()->text(), QString("Create"));
    QVERIFY(panel.Button()->isEnabled());
    QVERIFY(!platform::service::ServiceControl(platform::registry::DefaultStore()).Lookup(Parameters::ServiceName));
  }

  void aServiceThatEndsAtOnceFailsToStartAndShowsStopped() {
    testsupport::TempStore store;
    testsupport::TempDir folder;
    // /bin/false is executable but exits at once with a failure status, so the create step
    // succeeds and the start step cannot.
    fs::create_symlink("/bin/false", folder.path() / "BS2_CLOCKVANE");
    Panel panel;
    panel.frame.SetServiceProgramFolder(QString::fromStdString(folder.path().string()));
    QVERIFY(panel.ClickAndWait());
    QCOMPARE(panel.Button()->text(), QString("Start"));
    QVERIFY(panel.ClickAndWait());
    QCOMPARE(panel.Status(), QString("Stopped"));
    QCOMPARE(panel.Button()->text(), QString("Start"));
    // The failed start shows in the panel's state alone; no dialog is raised.
    QVERIFY(panel.doubles.dialogs().messages.empty());
  }

  // The stop before an upgrade marks the dialog's indicator and button only while they exist.
  void theStopBeforeAnUpgradeTouchesTheDialogsControlsOnlyWhileTheyExist_data() {
    QTest::addColumn<bool>("dialogGoneFirst");
    QTest::newRow("dialog open") << false;
    QTest::newRow("dialog gone before the stop ends") << true;
  }
  void theStopBeforeAnUpgradeTouchesTheDialogsControlsOnlyWhileTheyExist() {
    QFETCH(bool, dialogGoneFirst);
    testsupport::TempStore store;
    testsupport::TempDir folder;
    fs::create_symlink(testsupport::BinDir() / "BS2_CLOCKVANE", folder.path() / "BS2_CLOCKVANE");
    StopsTheServiceAtEnd stops;
    platform::service::ServiceControl control(platform::registry::DefaultStore());
    // Created and started without the panel, so the stop is the first action the frame performs.
    control.Create(Parameters::ServiceName, (folder.path() / "BS2_CLOCKVANE").string(), "Test");
    control.Start(Parameters::ServiceName);
    Panel panel;
    auto dialog = std::make_unique<QWidget>();
    // A QPointer turns null when its widget is deleted, so the test can see that the dialog took
    // its controls with it.
    QPointer<QProgressBar> indicator = new QProgressBar(dialog.get());
    QPointer<QPushButton> button = new QPushButton(dialog.get());
    indicator->hide();
    QVERIFY(panel.frame.StopServiceBeforeUpgrade(indicator, button));
    QVERIFY(!indicator->isHidden() && indicator->isEnabled() && !button->isEnabled());
    // Deletes both controls, as children of the dialog, after the stop was requested and before
    // its end is handled.
    if (dialogGoneFirst) dialog.reset();
    QVERIFY(testsupport::WaitFor([&] { return Query() == "STATE : 1 STOPPED\n"; }, 20s));
    // The worker sees the stop at its next reading, one wait hint later, and its end reaches the
    // GUI thread.
    if (dialogGoneFirst) {
      // Runs the event loop long enough for the worker's end to arrive with the controls gone; a
      // use of the deleted widgets would happen here.
      QTest::qWait(1500);
      QVERIFY(indicator.isNull());
    } else {
      QVERIFY(QTest::qWaitFor([&] { return indicator->isHidden() && button->isEnabled(); }, 5000));
    }
  }

  void aFrameClosedWhileAWorkerRunsLeavesTheServiceStarting() {
    testsupport::TempStore store;
    testsupport::TempDir folder;
    fs::create_symlink(testsupport::BinDir() / "BS2_CLOCKVANE", folder.path() / "BS2_CLOCKVANE");
    StopsTheServiceAtEnd stops;
    // The service is only created here; the click inside the block starts it, and leaving the
    // block destroys the frame at once.
    platform::service::ServiceControl(platform::registry::DefaultStore())
        .Create(Parameters::ServiceName, (folder.path() / "BS2_CLOCKVANE").string(), "Test");
    {
      Panel panel;
      panel.Button()->click();
      QVERIFY(panel.Busy());
    }
    // Lets events still queued be handled after the frame is gone.
    QTest::qWait(100);
    QVERIFY(testsupport::WaitFor([] { return Query() == "STATE : 4 RUNNING\n"; }, 15s));
  }

  // The program's end does not wait for a stop in progress, and the service still stops.
  void endingTheProgramDuringAStopLeavesTheStopSent() {
    testsupport::TestServiceEnv env("slow-stop");
    // Set before the start, because a process receives its environment when it is launched.
    setenv("CV_TEST_SERVICE_NAME", Parameters::ServiceName.c_str(), 1);
    platform::service::ServiceControl control(platform::registry::DefaultStore());
    control.Create(Parameters::ServiceName, env.program, "Test");
    control.Start(Parameters::ServiceName);
    const std::string lock = platform::service::LockFilePath(env.store.path(), Parameters::ServiceName);
    {
      Panel panel;
      // The refresh finds the running service and turns the button to "Stop"; the next click then
      // acts on that state.
      panel.frame.Btn_ServiceClick(nullptr);
      QCOMPARE(panel.Button()->text(), QString("Stop"));
      panel.Button()->click();
      QVERIFY(panel.Busy());
      // Gives the worker time to send the stop before EndAll ends it.
      std::this_thread::sleep_for(200ms);
      const auto before = std::chrono::steady_clock::now();
      TThreadGestioServei::EndAll();
      // The service cannot finish before ReleaseStop below, so a short return shows that EndAll
      // did not wait for it.
      QVERIFY(std::chrono::steady_clock::now() - before < 900ms);
      QVERIFY(platform::service::InstanceLock::IsHeld(lock));  // still finishing its stop
    }
    env.ReleaseStop();
    QVERIFY(testsupport::WaitFor([&] { return !platform::service::InstanceLock::IsHeld(lock); }, 10s));
    // The closing line shows that the service finished its own run and did not merely vanish.
    QCOMPARE(env.LogLines().back(), std::string("execute end"));
    unsetenv("CV_TEST_SERVICE_NAME");
  }
};

QTEST_MAIN(ServicePanelTest)
#include "ServicePanelTest.moc"
