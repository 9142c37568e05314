// Service control on a temporary store, with cv_test_service as the registered program.
#include "service/ServiceControl.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>
#include <sys/wait.h>

#include "platform/service/TestServiceEnv.h"
#include "registry/RegistryStore.h"
#include "service/InstanceLock.h"

namespace {

using namespace std::chrono_literals;
using platform::registry::DefaultStore;
using platform::registry::Value;
using platform::service::InstanceLock;
using platform::service::kStartAutomatic;
using platform::service::kStartDisabled;
using platform::service::kStartManual;
using platform::service::ServiceControl;
using platform::service::ServiceError;
using platform::service::ServiceKeyPath;
using platform::service::ServiceState;
using testsupport::TestServiceEnv;
using testsupport::WaitFor;

// Signal 0 delivers nothing and just tests for existence. Checking ESRCH matters because kill also
// fails with EPERM for a process that does exist.
bool ProcessGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }  // a zombie still exists

// The message of the ServiceError that `action` throws ("" when it throws none).
std::string ErrorOf(const std::function<void()>& action) {
  // Only ServiceError is turned into text. Another exception type passes through and fails the
  // test, so a wrong type cannot pass for a refusal.
  try {
    action();
  } catch (const ServiceError& e) {
    return e.what();
  }
  return "";
}

// Members are built in declaration order, so `env` is set up before `control` asks for
// DefaultStore(). TearDown runs while both still exist.
class ServiceControlTest : public ::testing::Test {
 protected:
  TestServiceEnv env;
  ServiceControl control{DefaultStore()};

  void TearDown() override {
    // Never leave a service running behind a failed test.
    if (auto pid = InstanceLock::Holder(env.LockPath())) {
      // SIGKILL cannot be blocked or handled, so it also ends a service that is waiting inside a
      // slow ServiceStop. The wait lets the lock go before the fixture is destroyed.
      kill(*pid, SIGKILL);
      WaitFor([&] { return !InstanceLock::IsHeld(env.LockPath()); }, 5s);
    }
  }
};

TEST_F(ServiceControlTest, CreateRegistersAndLookupIgnoresLetterCase) {
  // This key has a description but no ImagePath. It serves twice: Lookup and List must pass over
  // it, and a later Create under the same name must keep its description.
  DefaultStore().Write(ServiceKeyPath("Bare"), Value::String("Description", "no program"));
  control.Create(TestServiceEnv::kName, env.program, "CV Test Service");

  auto info = control.Lookup("cv_test_SERVICE");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, TestServiceEnv::kName);
  EXPECT_EQ(info->imagePath, "\"" + env.program + "\"");
  EXPECT_EQ(info->displayName, "CV Test Service");
  // Create was called without a start type, so this checks its default.
  EXPECT_EQ(info->startType, kStartAutomatic);
  auto start = DefaultStore().Read(ServiceKeyPath(TestServiceEnv::kName), "Start");
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->kind, platform::registry::ValueKind::Dword);

  // A key without ImagePath is no registered service.
  EXPECT_FALSE(control.Lookup("Bare").has_value());
  auto list = control.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, TestServiceEnv::kName);

  // The name differs from the registered one in letter case alone and still counts as a duplicate.
  EXPECT_NE(ErrorOf([&] { control.Create("CV_TEST_SERVICE", env.program, "again"); }).find("already exists"),
            std::string::npos);
  // The path is relative and already quoted. It must be resolved against the current directory and
  // end up inside one pair of quotes, not two.
  control.Create("Bare", "\"relative/prog\"", "Bare", kStartManual);
  auto bare = control.Lookup("bare");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->imagePath, "\"" + (std::filesystem::current_path() / "relative/prog").string() + "\"");
  // Create adds its values to the existing key instead of replacing it, so the description written
  // at the start survives.
  EXPECT_EQ(bare->description, "no program");
  EXPECT_EQ(bare->startType, kStartManual);
}

TEST_F(ServiceControlTest, CreateRefusesBadNamesPathsAndStartTypes) {
  // The last name is "tab", a tab character and "here", so it stands for control characters. The
  // others are empty, dot names or contain a path separator.
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "../x", "tab\there"}) {
    EXPECT_FALSE(ErrorOf([&] { control.Create(name, env.program, "x"); }).empty()) << name;
  }
  EXPECT_FALSE(ErrorOf([&] { control.Create("Svc", "", "x"); }).empty());
  // A pair of quotes with nothing between them is refused just like an empty path.
  EXPECT_FALSE(ErrorOf([&] { control.Create("Svc", "\"\"", "x"); }).empty());
  EXPECT_FALSE(ErrorOf([&] { control.Create("Svc", env.program, "x", 5); }).empty());
  // A refused Create must leave no partial registration behind.
  EXPECT_TRUE(control.List().empty());
}

TEST_F(ServiceControlTest, UnknownServiceIsNotFound) {
  // The queries are listed with the commands because they too must throw for an unknown name,
  // rather than report it as stopped.
  std::vector<std::function<void()>> actions{
      [&] { control.State("Nope"); },  [&] { control.AcceptsStop("Nope"); }, [&] { control.Start("Nope"); },
      [&] { control.Stop("Nope"); },   [&] { control.Delete("Nope"); },
  };
  for (const auto& action : actions) EXPECT_EQ(ErrorOf(action), "Service not found");
}

TEST_F(ServiceControlTest, StartQueryStopDelete) {
  control.Create("cv_test_service", env.program, "CV Test Service");  // another spelling than the program's
  EXPECT_EQ(control.State(TestServiceEnv::kName), ServiceState::Stopped);
  EXPECT_FALSE(control.AcceptsStop(TestServiceEnv::kName));

  control.Start(TestServiceEnv::kName);
  EXPECT_EQ(control.State("CV_TEST_SERVICE"), ServiceState::Running);
  EXPECT_TRUE(control.AcceptsStop(TestServiceEnv::kName));
  // Remembered before the stop, since the lock no longer names a holder afterwards and the pid is
  // needed to check that the process is gone.
  auto pid = InstanceLock::Holder(platform::service::LockFilePath(env.store.path(), "cv_test_service"));
  ASSERT_TRUE(pid.has_value());
  EXPECT_NE(*pid, getpid());
  EXPECT_EQ(getsid(*pid), *pid);  // detached: a session of its own
  // Three lines are "execute", "tick begin" and "tick end", so at least one whole tick has run.
  ASSERT_TRUE(WaitFor([&] { return env.LogLines().size() >= 3; }, 5s));  // it ticks

  EXPECT_NE(ErrorOf([&] { control.Start(TestServiceEnv::kName); }).find("already running"), std::string::npos);
  EXPECT_NE(ErrorOf([&] { control.Delete(TestServiceEnv::kName); }).find("running"), std::string::npos);

  control.Stop(TestServiceEnv::kName);
  EXPECT_EQ(control.State(TestServiceEnv::kName), ServiceState::Stopped);
  auto lines = env.LogLines();
  ASSERT_GE(lines.size(), 2u);
  // "stop" has to come before "execute end": ServiceStop runs while ServiceExecute is still inside
  // ProcessRequests, which returns afterwards.
  EXPECT_EQ(lines[lines.size() - 2], "stop");
  EXPECT_EQ(lines.back(), "execute end");
  // Polled, because the process may outlive the moment the service reads as stopped, and its pid
  // exists until it is reaped.
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(*pid); }, 5s)) << "the stopped service was not reaped";

  EXPECT_NO_THROW(control.Stop(TestServiceEnv::kName));  // stopping a stopped service
  control.Delete(TestServiceEnv::kName);
  EXPECT_FALSE(control.Lookup(TestServiceEnv::kName).has_value());
}

// Whether this process has no child left, not even a zombie (children of earlier tests in the same
// run are reaped in the background). Reaps nothing itself.
bool NoChildLeft() {
  siginfo_t info{};
  // WNOWAIT leaves an ended child waitable, so the check does not do the reaping it is meant to
  // observe. With WNOHANG a child that still runs gives 0 instead of blocking, which also counts
  // as a child left; -1 with ECHILD means there are none.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST_F(ServiceControlTest, StartFailsWhenTheServiceEndsBeforeItRuns) {
  // The service throws in ServiceCreate and never takes its lock, so Start has to notice the end
  // of the process. Its error must carry both the exit status and the text of the exception.
  env.SetMode("fail-early");
  control.Create(TestServiceEnv::kName, env.program, "CV Test Service");
  std::string error = ErrorOf([&] { control.Start(TestServiceEnv::kName, 10s); });
  EXPECT_NE(error.find("exited with status 1"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot prepare the test service"), std::string::npos) << error;
  EXPECT_EQ(control.State(TestServiceEnv::kName), ServiceState::Stopped);
  // The failed child was reaped: it does not stay behind as a zombie.
  EXPECT_TRUE(WaitFor(NoChildLeft, 5s));
}

TEST_F(ServiceControlTest, StartFailsForAMissingOrDisabledProgram) {
  // Create accepts a program that does not exist. The failure comes from Start, and its message
  // has to name the path.
  control.Create("Missing", (env.dir.path() / "no-such-program").string(), "Missing");
  EXPECT_NE(ErrorOf([&] { control.Start("Missing"); }).find("no-such-program"), std::string::npos);

  control.Create(TestServiceEnv::kName, env.program, "CV Test Service", kStartDisabled);
  EXPECT_NE(ErrorOf([&] { control.Start(TestServiceEnv::kName); }).find("disabled"), std::string::npos);
  EXPECT_EQ(control.State(TestServiceEnv::kName), ServiceState::Stopped);

  // Written straight to the store, because Create would have made the path absolute.
  DefaultStore().Write(ServiceKeyPath("Relative"), Value::String("ImagePath", "\"bin/prog\""));
  EXPECT_NE(ErrorOf([&] { control.Start("Relative"); }).find("absolute"), std::string::npos);
}

TEST_F(ServiceControlTest, StopGivesUpAfterTheTimeoutWhileTheServiceIsStillStopping) {
  env.SetMode("slow-stop");  // its ServiceStop lasts until ReleaseStop()
  control.Create(TestServiceEnv::kName, env.program, "CV Test Service");
  control.Start(TestServiceEnv::kName);
  // Stopped right after the start: the stop request must reach ServiceStop.
  EXPECT_EQ(ErrorOf([&] { control.Stop(TestServiceEnv::kName, 200ms); }),
            "Service did not react within timeframe given");
  // Giving up on the wait does not make the service stopped. Its process is still there, and the
  // second Stop below completes once the release file exists.
  EXPECT_EQ(control.State(TestServiceEnv::kName), ServiceState::Running);
  env.ReleaseStop();
  control.Stop(TestServiceEnv::kName);
  EXPECT_EQ(control.State(TestServiceEnv::kName), ServiceState::Stopped);
  auto lines = env.LogLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "stop");
  EXPECT_EQ(lines.back(), "execute end");
}

// A change in progress reads pending with the wait hint and a check-point that advances only
// while the service's process proceeds.
TEST_F(ServiceControlTest, ChangesInProgressReadPendingWithAnAdvancingCheckPoint) {
  // The slow stop keeps the service in its stopping phase long enough to read several
  // check-points.
  env.SetMode("slow-stop");
  control.Create(TestServiceEnv::kName, env.program, "CV Test Service");
  auto start = control.BeginStart(TestServiceEnv::kName);
  platform::service::ServiceStatus status = start->Status();
  unsigned lastCheckPoint = 0;
  // Starting from 0, the first pending check-point must be at least 1 and later ones strictly
  // greater. A start that is already over at the first reading skips the loop.
  while (status.state == ServiceState::StartPending) {
    EXPECT_EQ(status.waitHintMs, platform::service::kPendingWaitHintMs);
    EXPECT_GT(status.checkPoint, lastCheckPoint);
    lastCheckPoint = status.checkPoint;
    std::this_thread::sleep_for(5ms);
    status = start->Status();
  }
  ASSERT_EQ(status.state, ServiceState::Running) << start->FailureText();
  EXPECT_TRUE(status.acceptsStop);
  EXPECT_TRUE(control.Status(TestServiceEnv::kName).acceptsStop);

  // Stopped by a signal, the stopping service no longer proceeds: its check-point stands still.
  auto pid = InstanceLock::Holder(env.LockPath());
  ASSERT_TRUE(pid.has_value());
  auto stop = control.BeginStop(TestServiceEnv::kName);
  // Status() is called anew for each expectation, since a stored status would keep its old
  // check-point. With the process still running, a later call must return a larger number.
  const unsigned moving = stop->Status().checkPoint;
  EXPECT_EQ(stop->Status().state, ServiceState::StopPending);
  EXPECT_GT(stop->Status().checkPoint, moving);
  kill(*pid, SIGSTOP);
  // SIGSTOP takes effect with some delay, so poll until two readings in a row agree. `a` is read
  // in its own statement to fix the order of the two calls.
  ASSERT_TRUE(WaitFor([&] { const unsigned a = stop->Status().checkPoint; return stop->Status().checkPoint == a; }, 5s));
  const platform::service::ServiceStatus halted = stop->Status();
  EXPECT_EQ(halted.state, ServiceState::StopPending);
  EXPECT_EQ(stop->Status().checkPoint, halted.checkPoint);
  // The process has to be resumed, because a halted one could not notice the release file and the
  // stop would never finish.
  kill(*pid, SIGCONT);
  env.ReleaseStop();
  ASSERT_TRUE(WaitFor([&] { return stop->Status().state == ServiceState::Stopped; }, 10s));
  EXPECT_EQ(control.State(TestServiceEnv::kName), ServiceState::Stopped);

  // A stop of a stopped service reads stopped at once.
  EXPECT_EQ(control.BeginStop(TestServiceEnv::kName)->Status().state, ServiceState::Stopped);
}

TEST_F(ServiceControlTest, AStartWhoseServiceEndsFirstReadsStoppedWithTheReason) {
  env.SetMode("fail-early");
  control.Create(TestServiceEnv::kName, env.program, "CV Test Service");
  // BeginStart does not throw for a service that dies early. The failure appears later as a
  // Stopped status, with the reason in FailureText().
  auto start = control.BeginStart(TestServiceEnv::kName);
  ASSERT_TRUE(WaitFor([&] { return start->Status().state == ServiceState::Stopped; }, 10s));
  EXPECT_NE(start->FailureText().find("exited with status 1"), std::string::npos) << start->FailureText();
  EXPECT_NE(start->FailureText().find("cannot prepare the test service"), std::string::npos);
}

TEST_F(ServiceControlTest, SetStartTypeWritesOnlyAValidStartOfAKnownService) {
  control.Create(TestServiceEnv::kName, env.program, "CV Test Service");
  control.SetStartType("cv_test_service", kStartDisabled);
  EXPECT_EQ(control.Lookup(TestServiceEnv::kName)->startType, kStartDisabled);
  // Changing the start type must leave the other values of the registration as they were.
  EXPECT_EQ(control.Lookup(TestServiceEnv::kName)->imagePath, "\"" + env.program + "\"");
  EXPECT_FALSE(ErrorOf([&] { control.SetStartType(TestServiceEnv::kName, 7); }).empty());
  EXPECT_EQ(ErrorOf([&] { control.SetStartType("Nope", kStartManual); }), "Service not found");
}

}  // namespace
