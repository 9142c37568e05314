// The service-control wrapper: the state wait's rules on scripted readings, and the wrapper over
// the real service control with the small test service registered as the system's service.
#include <QtTest>
#include <csignal>
#include <deque>
#include <functional>
#include <thread>

#include "Parameters.h"
#include "ServiceManager.h"
#include "platform/service/TestServiceEnv.h"
#include "service/InstanceLock.h"
#include "service/ServiceControl.h"

// Checks how the service wrapper waits for a state change, first on a queue of invented readings
// and then on a real process. RunningService registers and starts the test service and kills it at
// the end; WatchedManager opens a manager whose pauses are recorded and cut short. The manager
// lists the services when it becomes active, so a test brings the service into the wanted state
// before it creates the manager. ServiceControl serves as the independent witness of the real
// state. The metatype declarations let the readings and pauses be used as test data columns.
Q_DECLARE_METATYPE(std::vector<TServiceStatusRecord>)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

using namespace std::chrono_literals;

// Gives the exception's text, or an empty string when the action succeeds, so one comparison
// covers both outcomes.
QString FailureOf(const std::function<void()>& action) { return QString::fromStdString(testsupport::ExceptionText(action)); }

// The second field stays 0; the wait rules are exercised through the state, check-point and wait
// hint.
TServiceStatusRecord Reading(unsigned state, unsigned checkPoint, unsigned waitHint) {
  return TServiceStatusRecord{state, 0, checkPoint, waitHint};
}

// Records each pause and lets a little real time pass, so that a real service moves on.
struct RecordingSleeper {
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void()> atPause;
  // The pause is recorded before atPause runs, so the hook already counts the current one. The
  // real sleep is 30 ms whatever was asked for, which keeps waits of 1000 ms and more short.
  void operator()(std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    if (atPause) atPause();
    std::this_thread::sleep_for(30ms);
  }
};

// An open manager whose waits pause through a RecordingSleeper.
struct WatchedManager {
  // std::ref makes the manager call this very sleeper; a copy would record its pauses where the
  // test can't see them.
  WatchedManager() {
    manager.SetSleeper(std::ref(sleeper));
    manager.SetActive(true);
  }
  TServiceInfo& Service() { return manager.GetServiceByName(Parameters::ServiceName); }
  // Declared before the manager, so it is destroyed after it and the manager's reference stays
  // valid.
  RecordingSleeper sleeper;
  TServiceManager manager;
};

}  // namespace

class ServiceManagerTest : public QObject {
  Q_OBJECT
 private:
  // The test service, registered and started under the system's service name.
  struct RunningService {
    // The name is put in the environment before the start, so that the new process inherits it.
    // The mode selects how the test service behaves.
    explicit RunningService(const std::string& mode) : env(mode) {
      setenv("CV_TEST_SERVICE_NAME", Parameters::ServiceName.c_str(), 1);
      control.Create(Parameters::ServiceName, env.program, "Test");
      control.Start(Parameters::ServiceName);
    }
    // A test may leave the process running or frozen by SIGSTOP. The lock file names its holder;
    // after the kill, the wait of up to 5 s lets the lock go before env and its store are
    // destroyed.
    ~RunningService() {
      if (auto pid = platform::service::InstanceLock::Holder(LockPath())) {
        kill(*pid, SIGCONT);
        kill(*pid, SIGKILL);
        testsupport::WaitFor([&] { return !platform::service::InstanceLock::IsHeld(LockPath()); }, 5s);
      }
      unsetenv("CV_TEST_SERVICE_NAME");
    }
    std::string LockPath() const { return platform::service::LockFilePath(env.store.path(), Parameters::ServiceName); }
    // Declared before control, so it is built first: control takes the default store as it is once
    // env exists.
    testsupport::TestServiceEnv env;
    platform::service::ServiceControl control{platform::registry::DefaultStore()};
  };

 private slots:
  void initTestCase() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  }

  void waitRules_data() {
    QTest::addColumn<unsigned>("target");
    QTest::addColumn<std::vector<TServiceStatusRecord>>("readings");
    QTest::addColumn<std::vector<int>>("pauses");
    QTest::addColumn<QString>("failure");
    // The numbers are those of the Win32 service states.
    const unsigned stopped = 1, startPending = 2, stopPending = 3, running = 4;
    QTest::newRow("already there") << running << std::vector{Reading(running, 0, 0)} << std::vector<int>{} << "";
    // Check-point 1 is followed by a pause of 5000, then 2 has advanced and earns a second pause,
    // then the target state ends the wait.
    QTest::newRow("a wait hint of 0 polls every 5000 ms")
        << running << std::vector{Reading(startPending, 1, 0), Reading(startPending, 2, 0), Reading(running, 2, 0)}
        << std::vector{5000, 5000} << "";
    QTest::newRow("an advancing check-point is waited for")
        << stopped
        << std::vector{Reading(stopPending, 1, 1000), Reading(stopPending, 2, 1000), Reading(stopPending, 3, 1000),
                       Reading(stopped, 3, 1000)}
        << std::vector{1000, 1000, 1000} << "";
    // The first reading sets check-point 7 and a pause of 2500. The second still shows 7, so the
    // wait fails without pausing again.
    QTest::newRow("an unchanged check-point fails after one wait hint")
        << stopped << std::vector{Reading(stopPending, 7, 2500), Reading(stopPending, 7, 2500)} << std::vector{2500}
        << "Service did not react within timeframe given";
    // Stopped is not recognised as a failure in itself: the wait ends because check-point 2 was
    // already seen in the previous reading.
    QTest::newRow("a start falling back to stopped fails at the first equal check-point")
        << running
        << std::vector{Reading(startPending, 1, 1000), Reading(startPending, 2, 1000), Reading(stopped, 2, 0)}
        << std::vector{1000, 1000} << "Service did not react within timeframe given";
  }
  void waitRules() {
    QFETCH(unsigned, target);
    QFETCH(std::vector<TServiceStatusRecord>, readings);
    QFETCH(std::vector<int>, pauses);
    QFETCH(QString, failure);
    std::deque<TServiceStatusRecord> left(readings.begin(), readings.end());
    std::vector<int> slept;
    const QString error = FailureOf([&] {
      WaitForServiceState(
          target,
          [&] {
            // Reading past the end raises a different text, which fails the comparison of errors.
            // Together with the check that the queue is empty, this fixes the exact number of
            // readings.
            if (left.empty()) throw std::logic_error("read once too often");
            TServiceStatusRecord next = left.front();
            left.pop_front();
            return next;
          },
          [&](std::chrono::milliseconds pause) { slept.push_back(static_cast<int>(pause.count())); });
    });
    QCOMPARE(error, failure);
    QCOMPARE(slept, pauses);
    QVERIFY(left.empty());
  }

  void aStopWaitsWhileTheServiceFinishesItsWork() {
    RunningService service("slow-stop");
    WatchedManager watched;
    // The service holds its stop until the third pause releases it, so the wait has to survive
    // several check-points first.
    watched.sleeper.atPause = [&] {
      if (watched.sleeper.pauses.size() == 3) service.env.ReleaseStop();
    };
    // Written in another letter case on purpose: the lookup by name has to find the service
    // regardless.
    TServiceInfo& info = watched.manager.GetServiceByName("bs2_clockvane_SERVICE");
    QCOMPARE(info.State(), TServiceState::ssRunning);
    info.ServiceStop(true);
    // More than three pauses are allowed, because the service needs some real time to end after
    // the release.
    QVERIFY(watched.sleeper.pauses.size() >= 3);
    for (auto pause : watched.sleeper.pauses) QCOMPARE(pause.count(), 1000);
    QCOMPARE(service.control.State(Parameters::ServiceName), platform::service::ServiceState::Stopped);
    // The last log line shows that the service finished its work and was not cut off.
    QCOMPARE(service.env.LogLines().back(), std::string("execute end"));
  }

  void aStopOfAServiceThatHangsFailsAfterOneWaitHint() {
    RunningService service("");
    const auto pid = platform::service::InstanceLock::Holder(service.LockPath());
    QVERIFY(pid.has_value());
    // A frozen process can't advance its check-point, so the second reading equals the first and
    // the wait fails after a single pause.
    kill(*pid, SIGSTOP);
    WatchedManager watched;
    QCOMPARE(FailureOf([&] { watched.Service().ServiceStop(true); }),
             QString("Service did not react within timeframe given"));
    QCOMPARE(watched.sleeper.pauses.size(), std::size_t{1});
    kill(*pid, SIGCONT);  // it still has the stop request
    QVERIFY(testsupport::WaitFor(
        [&] { return service.control.State(Parameters::ServiceName) == platform::service::ServiceState::Stopped; }, 10s));
  }

  void aStartWaitsUntilTheServiceRunsAndTheListShowsTheStateAsListed() {
    RunningService service("");
    // Stopped before the manager opens, so that the list shows it as stopped.
    service.control.Stop(Parameters::ServiceName);
    WatchedManager watched;
    TServiceInfo& info = watched.Service();
    QCOMPARE(info.State(), TServiceState::ssStopped);
    // Refused at once with its own text, different from that of a wait that timed out.
    QCOMPARE(FailureOf([&] { info.ServiceStop(true); }), QString("Service cannot be Stopped"));
    info.ServiceStart(true);
    QCOMPARE(service.control.State(Parameters::ServiceName), platform::service::ServiceState::Running);
    QVERIFY(!watched.sleeper.pauses.empty());

    // This manager lists the service while it runs; the stop that follows happens behind its back.
    TServiceManager listed;
    listed.SetActive(true);
    TServiceInfo& seen = listed.GetServiceByName(Parameters::ServiceName);
    service.control.Stop(Parameters::ServiceName);
    QCOMPARE(seen.State(), TServiceState::ssRunning);  // as listed
    QCOMPARE(seen.Accepts(), (TServiceAccepts{TServiceAccept::saStop, TServiceAccept::saShutdown}));
    // From here the state and the accepted controls are read from the service at the time of
    // asking; a stopped one accepts none.
    seen.SetLive(true);
    QCOMPARE(seen.State(), TServiceState::ssStopped);
    QCOMPARE(seen.Accepts(), TServiceAccepts{});
  }

  void aServiceThatEndsAtOnceFailsTheStart() {
    RunningService service("");
    service.control.Stop(Parameters::ServiceName);
    // The mode changes after the first start, because RunningService starts the service in its
    // constructor and needs that start to work.
    service.env.SetMode("fail-early");
    WatchedManager watched;
    // A service that ends during its start gives the same text as one that hangs, as in the wait
    // rule for a start falling back to stopped.
    QCOMPARE(FailureOf([&] { watched.Service().ServiceStart(true); }),
             QString("Service did not react within timeframe given"));
    QCOMPARE(service.control.State(Parameters::ServiceName), platform::service::ServiceState::Stopped);
  }

  // Every further operation of the wrapper with its texts.
  void furtherOperations() {
    // Uses the bare environment instead of RunningService, because here the wrapper itself has to
    // register the service.
    testsupport::TestServiceEnv env;
    setenv("CV_TEST_SERVICE_NAME", Parameters::ServiceName.c_str(), 1);
    TServiceManager manager;
    RecordingSleeper sleeper;
    manager.SetSleeper(std::ref(sleeper));
    QCOMPARE(FailureOf([&] { manager.RebuildServicesList(); }), QString("BuildServicesList only works when active"));
    // Creating works on a manager that is not active, while rebuilding the list does not.
    manager.CreateService(Parameters::ServiceName, Parameters::ServiceDisplayName, env.program);
    QCOMPARE(FailureOf([&] { manager.CreateService(Parameters::ServiceName, "again", env.program); })
                 .startsWith("ERROR Creating Service !\r\n"),
             true);
    manager.SetActive(true);
    QCOMPARE(manager.ServiceCount(), 1);
    QCOMPARE(FailureOf([&] { manager.SetMachineName("other"); }), QString("Cannot change machine name while active"));
    QCOMPARE(FailureOf([&] { manager.SetAllowLocking(true); }), QString("Cannot change allow locking while active"));
    // With one service the valid index is 0, so 1 is the first one out of range.
    QCOMPARE(FailureOf([&] { manager.GetService(1); }), QString("Index out of bounds"));
    QCOMPARE(FailureOf([&] { manager.GetServiceByName("Nope"); }), QString("Service not found"));
    QCOMPARE(FailureOf([&] { manager.LockDatabase(); }), QString("Locking of the service manager not allowed!"));

    TServiceInfo& info = manager.GetService(0);
    QCOMPARE(info.DisplayName(), Parameters::ServiceDisplayName);
    QCOMPARE(FailureOf([&] { info.ServicePause(true); }), QString("Service cannot be paused"));
    QCOMPARE(FailureOf([&] { info.ServiceContinue(true); }), QString("Service cannot be continued"));
    QCOMPARE(FailureOf([&] { info.SetState(TServiceState::ssStartPending); }),
             QString("Cannot set a transitional state in TServiceInfo."));
    // A stopped service is started for the pause, and stopped again when the pause is refused.
    QCOMPARE(FailureOf([&] { info.SetState(TServiceState::ssPaused); }), QString("Service cannot be paused"));
    // The log proves that the service really ran and ended, although the call as a whole failed.
    QCOMPARE(env.LogLines().back(), std::string("execute end"));
    QCOMPARE(info.DependentCount(), 0);
    QCOMPARE(FailureOf([&] { info.GetDependent(0); }), QString("Index out of bounds"));
    QCOMPARE(info.BinaryPath(), "\"" + env.program + "\"");
    QVERIFY(info.OwnProcess());
    QVERIFY(!info.Interactive());
    QCOMPARE(info.StartType(), TServiceStartup::ssAutomatic);
    // Changing the start type needs the database lock, so it fails with the locking text while
    // locking is not allowed.
    QCOMPARE(FailureOf([&] { info.SetStartType(TServiceStartup::ssManual); }),
             QString("Locking of the service manager not allowed!"));

    // Locking can't be switched on while the manager is active, hence the close and reopen. The
    // service is fetched anew below instead of through info.
    manager.SetActive(false);
    manager.SetAllowLocking(true);
    manager.SetActive(true);
    TServiceManager other;
    other.SetAllowLocking(true);
    manager.LockDatabase();
    // The lock excludes a second manager, even one that was never made active.
    QVERIFY(!FailureOf([&] { other.LockDatabase(); }).isEmpty());
    // Released first because SetStartType takes the lock itself.
    manager.UnlockDatabase();
    manager.GetService(0).SetStartType(TServiceStartup::ssDisabled);
    QCOMPARE(manager.GetService(0).StartType(), TServiceStartup::ssDisabled);
    other.LockDatabase();  // released again after the change
    other.UnlockDatabase();

    // The lookup's own text follows the heading, so the cause stays readable.
    QCOMPARE(FailureOf([&] { manager.DeleteService("Nope"); }), QString("ERROR Deleting Service !\r\nService not found"));
    manager.DeleteService(Parameters::ServiceName);
    manager.RebuildServicesList();
    QCOMPARE(manager.ServiceCount(), 0);
    unsetenv("CV_TEST_SERVICE_NAME");
  }
};

QTEST_MAIN(ServiceManagerTest)
#include "ServiceManagerTest.moc"
