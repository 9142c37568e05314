// The real BS2_CLOCKVANE with a temporary settings store and service folder, and the fake
// vendor cloud: start, readiness, a job slot with heartbeat, a refused heartbeat, stop, a second
// instance, installation.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "e2e/E2ESupport.h"
#include "fakes/FakeVendorCloud.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

using e2e::Conf;
using e2e::Find;
using e2e::LogTexts;
using e2e::ServiceProgram;

// Each test gets a fresh fixture: its own settings store, its own fake cloud and a service folder
// prepared inside the store's directory. The tests start the real program as a child process and
// judge it from outside, by its log, the cloud's recorded requests and the stored settings.
class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    serviceDir_ = e2e::PrepareServiceFolder(store_.dir());
    // The password holds a blank and double quotes and must be the same text that cloud_ is built
    // with below, so it has to come through the settings store and the request unchanged.
    e2e::WriteCommonSettings(cloud_.BaseUrl(), "s3cret \"pw\"");
  }

  void Schedule(const std::string& job, const std::string& description) { e2e::Schedule(job, description); }

  std::string Log() const { return e2e::ReadTodayLog(serviceDir_); }
  // Reads the whole log again at each poll and looks for the text anywhere in it. A timeout gives
  // false and no test failure, so the callers wrap it in ASSERT_TRUE and print the log.
  bool WaitForLog(const std::string& part, std::chrono::milliseconds timeout = 15s) const {
    return testsupport::WaitFor([&] { return Log().find(part) != std::string::npos; }, timeout);
  }

  std::unique_ptr<ChildProcess> StartService() { return e2e::StartService(); }

  // Stops the service and expects a clean end.
  void StopCleanly(ChildProcess& service) {
    e2e::Stop(service);
    // A failed ASSERT inside a helper ends just that helper, so the fatal state is checked here
    // before the log is read.
    if (HasFatalFailure()) return;
    const auto texts = LogTexts(Log());
    const int stopped = Find(texts, "Service Stopped");
    ASSERT_GE(stopped, 0) << Log();
    EXPECT_EQ(texts[stopped + 1], "BS2_CLOCKVANE: End");
  }

  // Members are built in this order and destroyed in reverse, so the store's directory exists
  // before SetUp uses it and outlives the fake cloud.
  testsupport::TempStore store_;
  fakes::FakeVendorCloud cloud_{"clockvane", "s3cret \"pw\""};
  fs::path serviceDir_;
};

TEST_F(ServiceE2E, WithoutScheduleItIsNotReadyAndStopsCleanly) {
  auto service = StartService();
  ASSERT_TRUE(WaitForLog("NOT ready")) << Log() << service->Stderr();

  const auto texts = LogTexts(Log());
  EXPECT_EQ(texts[0], "BS2_CLOCKVANE: Start - V.2.8.00");
  EXPECT_EQ(texts[1], "");
  // The lines are found by content and not by a fixed index; the line after the hit must then be
  // the hint about finishing the installation.
  const int notReady = Find(texts, "NOT ready");
  EXPECT_EQ(texts[notReady],
            "BS2_CLOCKVANE_Service: \"\" ERROR: BS2_CLOCKVANE_Service: \"\" NOT ready "
            "(\"refresh-users-timer-periodically-repetitions\" integer don't exists.).");
  EXPECT_EQ(texts[notReady + 1], "  --> Execute \"BS2_CLOCKVANE_Settings\" to finish installation");
  // A service that is not ready must not have contacted the cloud, not even for a heartbeat.
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ServiceName, "Description"), "BioStar 2 - Factorial HR - V.2.8.00");

  StopCleanly(*service);
}

TEST_F(ServiceE2E, SecondInstanceOnTheSameStoreExitsWithStatusOne) {
  auto first = StartService();
  // Waiting for the first start line settles which process is the second one; without it the two
  // could race.
  ASSERT_TRUE(WaitForLog("Start - V.2.8.00")) << first->Stderr();
  ChildProcess second({ServiceProgram().string()});
  const auto status = second.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_FALSE(second.Stderr().empty());
  // The first instance must still stop normally, which shows that the refused second one did not
  // disturb it.
  StopCleanly(*first);
}

TEST_F(ServiceE2E, FreshStartRunsAJobSlotWithHeartbeatAndStoresTheNextRun) {
  Schedule("refresh-users", "Refresh users");
  Schedule("refresh-punch", "Refresh punch");
  auto service = StartService();
  ASSERT_TRUE(WaitForLog("END. \"Refresh users\"")) << Log() << service->Stderr();

  const auto texts = LogTexts(Log());
  // Each search starts at the previous hit, so rising indexes prove the order banner, heartbeat,
  // requests, next run, end. A missing line yields a negative index and fails the combined check
  // below.
  const int banner = Find(texts, "************** Refresh users ****************");
  const int keepAlive = Find(texts, "Keep Alive: ", banner);
  const int requests = Find(texts, "Gestionar Peticions: ", keepAlive);
  const int next = Find(texts, "Next \"refresh-users\" day ", requests);
  const int end = Find(texts, "************ END. \"Refresh users\" *************", next);
  EXPECT_TRUE(banner >= 0 && keepAlive > banner && requests > keepAlive && next > requests && end > next) << Log();

  const auto heartbeats = cloud_.RequestsTo("/aplicacio_client/keep_alive_i_versio_2");
  // This has to be fatal, because the next line reads the first element.
  ASSERT_FALSE(heartbeats.empty());
  const auto body = nlohmann::json::parse(heartbeats[0].body);
  EXPECT_EQ(body["id_license"], "ACME-0001");
  EXPECT_EQ(body["versio"], "V.2.8.00 (x64)");
  EXPECT_FALSE(cloud_.RequestsTo("/gestionar_peticions").empty());

  TAPIRegistry reg(Parameters::ConfigKey, true);
  EXPECT_GT(reg.ReadDateTime("refresh-users-timer-periodically-next"), std::chrono::system_clock::now());
  StopCleanly(*service);
}

TEST_F(ServiceE2E, RefusedHeartbeatLogsTheErrorAndSkipsTheJob) {
  Schedule("refresh-users", "Refresh users");
  // The refusal is set before the service starts, so that its first heartbeat already meets it.
  cloud_.SetRefusal("/aplicacio_client/keep_alive_i_versio_2", "KO", "license expired");
  auto service = StartService();
  ASSERT_TRUE(WaitForLog("\"Refresh users\" ERROR: ")) << Log() << service->Stderr();

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("BS2_CLOCKVANE_Service: \"Refresh users\" ERROR: ERROR POST-> "
                             "apiOrrinsetKeepAlive./aplicacio_client/keep_alive_i_versio_2:KO: license expired\r\n\r\n"));
  EXPECT_THAT(log, Not(HasSubstr("Next \"refresh-users\"")));
  EXPECT_THAT(log, Not(HasSubstr("END. \"Refresh users\"")));
  EXPECT_TRUE(cloud_.RequestsTo("/gestionar_peticions").empty());
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // The next run is stored in the future although the job was skipped and no "Next" line was
  // logged.
  EXPECT_GT(reg.ReadDateTime("refresh-users-timer-periodically-next"), std::chrono::system_clock::now());
  StopCleanly(*service);
}

TEST_F(ServiceE2E, UnregisteredServiceExitsWithStatusOne) {
  TAPIRegistry::DelValue(Parameters::ServiceName, "ImagePath");
  ChildProcess service({ServiceProgram().string()});
  // The program has to end by itself here; Wait gives an empty result if it is still running after
  // ten seconds.
  const auto status = service.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(service.Stderr(), HasSubstr("ImagePath"));
}

TEST_F(ServiceE2E, InstallRegistersTheServiceAndTouchesNoSetting) {
  // With the value removed first, the ImagePath read after the run can come only from the
  // installation.
  TAPIRegistry::DelValue(Parameters::ServiceName, "ImagePath");
  platform::registry::RegistryStore& store = platform::registry::DefaultStore();
  const std::string confKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF";
  // Just the number of settings is compared, before and after the run.
  const auto settingsBefore = store.Values(confKey).size();

  const auto run = testsupport::RunProgram({ServiceProgram().string(), "--install", "--silent"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  const std::string serviceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_Service";
  const auto imagePath = store.Read(serviceKey, "ImagePath");
  ASSERT_TRUE(imagePath.has_value());
  // The stored path is wrapped in quotes and canonical, so links in the path of the program are
  // resolved before comparing.
  EXPECT_EQ(imagePath->text, "\"" + fs::canonical(ServiceProgram()).string() + "\"");
  EXPECT_EQ(store.Read(serviceKey, "DisplayName")->text, "ORRINSET-BS2 - BioStar 2 - Factorial HR");
  // In a Windows service key, a Start value of 2 means automatic start.
  EXPECT_EQ(store.Read(serviceKey, "Start")->number, 2);
  EXPECT_EQ(store.Read(serviceKey, "Description")->text, "BS2_CLOCKVANE - PRE-INSTAL");
  EXPECT_EQ(store.Values(confKey).size(), settingsBefore);
}
