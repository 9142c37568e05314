// clockvane-sc as scripts use it, with cv_test_service as the registered program.
#include <gtest/gtest.h>

#include <csignal>

#include "support/ChildProcess.h"
#include "platform/service/TestServiceEnv.h"
#include "registry/RegistryStore.h"
#include "service/InstanceLock.h"

namespace {

using namespace std::chrono_literals;
using platform::registry::DefaultStore;
using platform::service::InstanceLock;
using platform::service::ServiceKeyPath;
using testsupport::RunResult;
using testsupport::TestServiceEnv;

// Sc runs the tool as a separate process, while Read looks into the default store from the test's
// own process. A test can therefore check what was really written and not only what the tool
// printed. env has to stay the first member, because the initializer of locks uses it.
class ClockvaneScTest : public ::testing::Test {
 protected:
  TestServiceEnv env;
  std::string tool = (testsupport::BinDir() / "clockvane-sc").string();

  // Takes args by value because the tool's path is put in front. A run that exceeds 30 seconds
  // comes back with status -1.
  RunResult Sc(std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    return testsupport::RunProgram(args, 30s);
  }
  std::optional<platform::registry::Value> Read(const std::string& name) {
    return DefaultStore().Read(ServiceKeyPath(TestServiceEnv::kName), name);
  }

  // Never leave a service running behind a failed test.
  std::vector<std::string> locks{env.LockPath()};
  // A service outlives the tool run that started it, so it has to be found through the holder of
  // its lock. googletest calls this after a failed ASSERT too; after a normal stop there is no
  // holder and nothing is killed.
  void TearDown() override {
    for (const std::string& lock : locks) {
      if (auto pid = InstanceLock::Holder(lock)) kill(*pid, SIGKILL);
    }
  }
};

TEST_F(ClockvaneScTest, CreateStartQueryStopDelete) {
  auto created = Sc({"create", TestServiceEnv::kName, "binPath=", env.program, "start=", "auto", "DisplayName=",
                     "CV Test Service"});
  ASSERT_EQ(created.status, 0) << created.err;
  // The program path is stored inside double quotes, and the start word "auto" as the number 2.
  EXPECT_EQ(Read("ImagePath")->text, "\"" + env.program + "\"");
  EXPECT_EQ(Read("DisplayName")->text, "CV Test Service");
  EXPECT_EQ(Read("Start")->kind, platform::registry::ValueKind::Dword);
  EXPECT_EQ(Read("Start")->number, 2);

  EXPECT_EQ(Sc({"query", TestServiceEnv::kName}).out, "STATE : 1 STOPPED\n");

  auto started = Sc({"start", "cv_test_service"});
  ASSERT_EQ(started.status, 0) << started.err;
  auto query = Sc({"query", TestServiceEnv::kName});
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out, "STATE : 4 RUNNING\n");

  EXPECT_NE(Sc({"delete", TestServiceEnv::kName}).status, 0);  // refused while running
  auto stopped = Sc({"stop", TestServiceEnv::kName});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(Sc({"query", TestServiceEnv::kName}).out, "STATE : 1 STOPPED\n");
  // Has to be an ASSERT: calling back() on an empty list is undefined. The last line also shows
  // that the service ended its work itself, since a killed process could not have written it.
  ASSERT_FALSE(env.LogLines().empty());
  EXPECT_EQ(env.LogLines().back(), "execute end");

  EXPECT_EQ(Sc({"delete", TestServiceEnv::kName}).status, 0);
  // After the delete, the query has to report the missing service on stderr and leave stdout
  // empty.
  auto gone = Sc({"query", TestServiceEnv::kName});
  EXPECT_NE(gone.status, 0);
  EXPECT_TRUE(gone.out.empty());
  EXPECT_NE(gone.err.find("Service not found"), std::string::npos) << gone.err;
}

TEST_F(ClockvaneScTest, StartWordsAndOneWordOptions) {
  struct Case {
    std::vector<std::string> options;
    int start;
    std::string displayName;
  };
  // An option and its value may be one argument or two, in any order, and case does not matter in
  // option names or in "Demand". The start words auto, demand and disabled become 2, 3 and 4.
  // Without DisplayName= the service name is used, and "x=y" keeps its own equals sign.
  const std::vector<Case> cases{
      {{"binPath=" + env.program, "start=auto", "DisplayName=One word"}, 2, "One word"},
      {{"BINPATH=", env.program, "START=", "Demand"}, 3, TestServiceEnv::kName},
      {{"start=", "disabled", "binpath=", env.program, "displayname=", "x=y"}, 4, "x=y"},
  };
  for (const Case& c : cases) {
    // Removes the key of the round before, so that no check can pass on values left over from it.
    DefaultStore().DeleteKey(ServiceKeyPath(TestServiceEnv::kName));
    std::vector<std::string> args{"create", TestServiceEnv::kName};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto result = Sc(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(Read("Start")->number, c.start);
    EXPECT_EQ(Read("DisplayName")->text, c.displayName);
    EXPECT_EQ(Read("ImagePath")->text, "\"" + env.program + "\"");
  }
}

TEST_F(ClockvaneScTest, BadUsageExitsWith2AndWritesNothing) {
  // create needs binPath= with a value, so a bare path is refused. The word "boot" and the option
  // "type=" are refused even though the rest of the command is complete.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"query"},
      {"frobnicate", "Svc"},
      {"create", "Svc"},
      {"create", "Svc", "start=", "auto"},
      {"create", "Svc", "binPath=", env.program, "start=", "boot"},
      {"create", "Svc", "binPath=", env.program, "type=", "own"},
      {"create", "Svc", "binPath="},
      {"create", "Svc", env.program},
      {"query", "Svc", "extra"},
      {"--store"},
  };
  for (const auto& args : cases) {
    auto result = Sc(args);
    EXPECT_EQ(result.status, 2) << (args.empty() ? "" : args[0]) << " " << result.err;
    EXPECT_NE(result.err.find("usage"), std::string::npos);
  }
  // Checked once after all the cases: a single create that wrote its key before finding the error
  // would show up here.
  EXPECT_TRUE(DefaultStore().SubKeys(platform::service::kServicesKey).empty());
}

TEST_F(ClockvaneScTest, StartFailsWhenTheServiceEndsFirst) {
  env.SetMode("fail-early");
  // Leaves out start=, which is optional, unlike binPath=.
  ASSERT_EQ(Sc({"create", TestServiceEnv::kName, "binPath=", env.program}).status, 0);
  auto result = Sc({"start", TestServiceEnv::kName});
  EXPECT_EQ(result.status, 1);
  // The user of start must learn why the service ended, so the reason has to appear on the tool's
  // stderr.
  EXPECT_NE(result.err.find("cannot prepare the test service"), std::string::npos) << result.err;
  EXPECT_EQ(Sc({"query", TestServiceEnv::kName}).out, "STATE : 1 STOPPED\n");
}

// With --store the started service must use that store too, whatever CLOCKVANE_REGISTRY says.
TEST_F(ClockvaneScTest, StoreOptionOverridesTheEnvironmentForTheServiceToo) {
  testsupport::TempDir other;
  const std::string store = (other.path() / "other.db").string();
  // The lock path depends on the store, so the one from env does not cover a service started on
  // this second store.
  locks.push_back(platform::service::LockFilePath(store, TestServiceEnv::kName));
  ASSERT_EQ(Sc({"--store", store, "create", TestServiceEnv::kName, "binPath=", env.program}).status, 0);
  EXPECT_FALSE(Read("ImagePath").has_value());  // not in the environment's store

  auto started = Sc({"--store=" + store, "start", TestServiceEnv::kName});
  ASSERT_EQ(started.status, 0) << started.err;
  // The lock belongs to the second store's path, so finding it held shows that the service itself
  // uses that store, not just the tool.
  EXPECT_TRUE(InstanceLock::IsHeld(platform::service::LockFilePath(store, TestServiceEnv::kName)));
  EXPECT_EQ(Sc({"--store", store, "query", TestServiceEnv::kName}).out, "STATE : 4 RUNNING\n");
  EXPECT_EQ(Sc({"--store", store, "stop", TestServiceEnv::kName}).status, 0);
  EXPECT_EQ(Sc({"--store", store, "query", TestServiceEnv::kName}).out, "STATE : 1 STOPPED\n");
}

}  // namespace
