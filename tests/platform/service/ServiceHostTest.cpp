// The host, driven through cv_test_service: stop signals, the single instance, the switches.
#include "service/ServiceHost.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include "support/ChildProcess.h"
#include "platform/service/TestServiceEnv.h"
#include "registry/RegistryStore.h"
#include "service/InstanceLock.h"

namespace {

using namespace std::chrono_literals;
using platform::registry::DefaultStore;
using platform::registry::Value;
using platform::registry::ValueKind;
using platform::service::InstanceLock;
using platform::service::ServiceKeyPath;
using testsupport::ChildProcess;
using testsupport::RunProgram;
using testsupport::TestServiceEnv;
using testsupport::WaitFor;

// Every value of the store, as "key|name" -> printable data.
void CollectValues(const std::string& key, std::map<std::string, std::string>& out) {
  // Walks the tree depth first, adding to the caller's map. A key without values leaves no entry,
  // so an empty map means no values, not necessarily no keys.
  for (const Value& value : DefaultStore().Values(key)) {
    // The prefix keeps the kinds apart: the number 2 becomes "dword:2", while the text "2" stays
    // "2".
    std::string data = value.kind == ValueKind::Dword ? "dword:" + std::to_string(value.number) : value.text;
    out[key + "|" + value.name] = data;
  }
  for (const std::string& sub : DefaultStore().SubKeys(key)) CollectValues(sub, out);
}

std::map<std::string, std::string> AllValues() {
  std::map<std::string, std::string> values;
  // The walk covers this root alone, so values under another root would not show up in the
  // comparisons.
  CollectValues("HKEY_LOCAL_MACHINE", values);
  return values;
}

class ServiceHostTest : public ::testing::Test {
 protected:
  TestServiceEnv env;

  // Starts the service and waits until it runs its ticks.
  std::unique_ptr<ChildProcess> StartService() {
    auto child = std::make_unique<ChildProcess>(std::vector<std::string>{env.program});
    // Comparing with the child's pid proves that this very process holds the lock, not an earlier
    // one. EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(WaitFor([&] { return InstanceLock::Holder(env.LockPath()) == child->Pid(); }, 5s));
    // Two lines are "execute" and "tick begin", so the first tick has started but may not have
    // ended.
    EXPECT_TRUE(WaitFor([&] { return env.LogLines().size() >= 2; }, 5s));
    return child;
  }
};

// One combination of stop signal and service mode; an empty mode is the normal service.
struct StopCase {
  int signal;
  std::string mode;  // "early-thread": a thread that does not block the signal exists
};

// gtest calls this to show the parameter in its output, where it would otherwise print the raw
// bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << (c.signal == SIGTERM ? "SIGTERM" : "SIGINT") << (c.mode.empty() ? "" : " " + c.mode);
}

class ServiceHostStopTest : public ServiceHostTest, public ::testing::WithParamInterface<StopCase> {};

// The signal arrives while a tick runs; the tick ends, the next tick is already due, yet the stop
// comes first: ServiceStop runs between ticks, ServiceExecute returns, the program exits 0.
TEST_P(ServiceHostStopTest, StopSignalIsHandledBetweenTicks) {
  env.SetMode(GetParam().mode);
  auto service = StartService();
  // The fourth line is the second "tick begin", after "execute" and one whole tick. When it is the
  // last line, the service is probably inside its 60 ms sleep, so the signal arrives during a
  // tick. As the interval is 50 ms, the next tick is due before this one ends.
  ASSERT_TRUE(WaitFor([&] {
    auto lines = env.LogLines();
    return lines.size() >= 4 && lines.back() == "tick begin";
  }, 5s));
  // In "early-thread" mode the kernel may deliver the signal to the thread that does not block it.
  // The stop must take the same course even then.
  service->Signal(GetParam().signal);
  ASSERT_EQ(service->Wait(5s), 0) << service->Stderr();

  auto lines = env.LogLines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "execute");
  // Stepping back four lines is valid only because of the size check above. The exact tail shows
  // that no further tick began between the signal and the stop.
  std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"tick begin", "tick end", "stop", "execute end"}));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop"), 1);
  EXPECT_FALSE(InstanceLock::IsHeld(env.LockPath()));
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceHostStopTest,
                         ::testing::Values(StopCase{SIGTERM, ""}, StopCase{SIGINT, ""},
                                           StopCase{SIGTERM, "early-thread"}, StopCase{SIGINT, "early-thread"}));

TEST_F(ServiceHostTest, SecondInstanceExitsWithStatus1AndTheFirstRunsOn) {
  auto first = StartService();
  auto started = std::chrono::steady_clock::now();
  auto second = RunProgram({env.program}, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  // The message must name the pid of the running instance, so that a user can find it.
  EXPECT_NE(second.err.find(std::to_string(first->Pid())), std::string::npos) << second.err;

  EXPECT_EQ(InstanceLock::Holder(env.LockPath()), first->Pid());
  auto lines = env.LogLines();
  // A single "execute" shows that the second instance gave up before it reached ServiceExecute.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "execute"), 1);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(5s), 0);
}

TEST_F(ServiceHostTest, FailureEscapingServiceExecuteExitsWithStatus1) {
  // Unlike "fail-early", this mode throws inside ServiceExecute, when the lock is already held, so
  // the check below that it is free again means something.
  env.SetMode("fail");
  auto result = RunProgram({env.program}, 10s);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("cannot prepare the test service"), std::string::npos) << result.err;
  EXPECT_FALSE(InstanceLock::IsHeld(env.LockPath()));
}

TEST_F(ServiceHostTest, UnknownArgumentExitsWithStatus1AndWritesNothing) {
  // A near miss of a real switch: it must be neither taken as an abbreviation nor ignored, which
  // would run the service. The empty store and the missing log rule out both.
  auto result = RunProgram({env.program, "--instal"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("--instal"), std::string::npos) << result.err;
  EXPECT_TRUE(AllValues().empty());
  EXPECT_FALSE(std::filesystem::exists(env.log));
}

TEST_F(ServiceHostTest, InstallWritesTheRegistrationAndNothingElse) {
  struct Case {
    std::vector<std::string> switches;
    bool confirms;
  };
  const std::string key = ServiceKeyPath(TestServiceEnv::kName);
  // Between them the cases cover the prefixes "--", "-" and "/" as well as mixed letter case.
  // Output is expected only where the silent switch is absent.
  for (const Case& c : {Case{{"--install"}, true}, Case{{"/INSTALL", "/Silent"}, false},
                        Case{{"-install", "--silent"}, false}}) {
    // Each round needs an unregistered service, or the second install would fail with "already
    // exists".
    DefaultStore().DeleteKey(key);
    std::vector<std::string> argv{env.program};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    auto result = RunProgram(argv);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(!result.out.empty(), c.confirms) << result.out;

    // Comparing the whole map also catches values that should not be there. The description is
    // written by the service's own ServiceAfterInstall, so its presence shows that this hook ran.
    std::map<std::string, std::string> expected{
        {key + "|ImagePath", "\"" + env.program + "\""},
        {key + "|DisplayName", "CV Test Service"},
        {key + "|Start", "dword:2"},
        {key + "|Description", "CV_Test_Service - PRE-INSTAL"},
    };
    EXPECT_EQ(AllValues(), expected) << c.switches[0];
  }
  EXPECT_FALSE(std::filesystem::exists(env.log));  // installing does not run the service
}

TEST_F(ServiceHostTest, InstallingTwiceFailsAndKeepsTheRegistration) {
  ASSERT_EQ(RunProgram({env.program, "--install", "--silent"}).status, 0);
  // A snapshot of the store, so that a refused install that still changed a value would be
  // noticed.
  auto before = AllValues();
  auto again = RunProgram({env.program, "--install", "--silent"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(AllValues(), before);
}

TEST_F(ServiceHostTest, UninstallDeletesOnlyTheServiceKeyAndRefusesWhileRunning) {
  // This key's name begins with the service's full name, so an uninstall that matched by prefix
  // would delete it too.
  const std::string settingsKey = ServiceKeyPath("CV_Test_Service_CONF");
  DefaultStore().Write(settingsKey, Value::String("version", "1"));
  ASSERT_EQ(RunProgram({env.program, "--install", "--silent"}).status, 0);

  {
    // The block ends the running service before the next uninstall, which would otherwise be
    // refused as well.
    auto service = StartService();
    auto refused = RunProgram({env.program, "--uninstall", "--silent"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("running"), std::string::npos) << refused.err;
    // A refusal must come before anything is deleted, so the registration is still complete enough
    // to read.
    EXPECT_TRUE(DefaultStore().Read(ServiceKeyPath(TestServiceEnv::kName), "ImagePath"));
    service->Signal(SIGTERM);
    ASSERT_EQ(service->Wait(5s), 0);
  }

  // Run without the silent switch, so a confirmation is expected on standard output.
  auto result = RunProgram({env.program, "/Uninstall"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(result.out.empty());
  EXPECT_FALSE(DefaultStore().KeyExists(ServiceKeyPath(TestServiceEnv::kName)));
  // The settings value is the one thing left in the store.
  EXPECT_EQ(AllValues(), (std::map<std::string, std::string>{{settingsKey + "|version", "1"}}));

  // With the key gone, a repeated uninstall is an error, even when silent.
  auto missing = RunProgram({env.program, "--uninstall", "--silent"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Service not found"), std::string::npos) << missing.err;
}

}  // namespace
