// The real BS2_CLOCKVANE with a temporary settings store and service folder, and the fake
// vendor cloud: start, readiness, a job slot with heartbeat, a refused heartbeat, stop, a second
// instance, installation.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "fakes/FakeVendorCloud.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kSecurity = "Vq7Zc2xK9mPe+Rt4";

fs::path ServiceProgram() { return testsupport::BinDir() / "BS2_CLOCKVANE"; }

// The lines of the log with their time stamps removed.
std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  size_t pos = 0;
  while (pos < log.size()) {
    size_t end = log.find("\r\n", pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.size() > 22 && line.compare(19, 3, " - ") == 0) line = line.substr(22);
    texts.push_back(line);
    pos = end + 2;
  }
  return texts;
}

// Index of the first text at or after `from` that contains `part`, or -1.
int Find(const std::vector<std::string>& texts, const std::string& part, int from = 0) {
  for (int i = from; i < static_cast<int>(texts.size()); ++i) {
    if (texts[i].find(part) != std::string::npos) return i;
  }
  return -1;
}

}  // namespace

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    serviceDir_ = store_.dir() / "service";
    fs::create_directories(serviceDir_);
    // The registered program names the service folder; the program itself runs from the build.
    TAPIRegistry::SetString(Parameters::ServiceName, "ImagePath", "\"" + (serviceDir_ / "BS2_CLOCKVANE").string() + "\"");
    Conf("crypt-security-string", kSecurity);
    Conf("cloud-api-url", cloud_.BaseUrl());
    Conf("cloud-api-username", "clockvane");
    Conf("cloud-api-password", TCrypt::EncodePWDEx("s3cret \"pw\"", kSecurity, 0, 5));
    Conf("installation_id", "ACME-0001");
  }

  void Conf(const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  }

  void Schedule(const std::string& job, const std::string& description) {
    TAPIRegistry::SetInteger(Parameters::ConfigKey, job + "-timer-periodically-start-time", 0);
    TAPIRegistry::SetInteger(Parameters::ConfigKey, job + "-timer-periodically-repetitions", 30);
    Conf(job + "-timer-periodically-descripcio", description);
  }

  fs::path LogFile() const {
    return serviceDir_ / "logs" / ("log_" + dateutils::LocalDayStamp(std::chrono::system_clock::now()) + ".log");
  }
  std::string Log() const { return testsupport::ReadFile(LogFile()); }
  bool WaitForLog(const std::string& part, std::chrono::milliseconds timeout = 15s) const {
    return testsupport::WaitFor([&] { return Log().find(part) != std::string::npos; }, timeout);
  }

  std::unique_ptr<ChildProcess> StartService() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{ServiceProgram().string()});
  }

  // Stops the service and expects a clean end.
  void StopCleanly(ChildProcess& service) {
    service.Signal(SIGTERM);
    const auto status = service.Wait(15s);
    ASSERT_TRUE(status.has_value()) << "the service did not stop";
    EXPECT_EQ(*status, 0) << service.Stderr();
    const auto texts = LogTexts(Log());
    const int stopped = Find(texts, "Service Stopped");
    ASSERT_GE(stopped, 0) << Log();
    EXPECT_EQ(texts[stopped + 1], "BS2_CLOCKVANE: End");
  }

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
  const int notReady = Find(texts, "NOT ready");
  EXPECT_EQ(texts[notReady],
            "BS2_CLOCKVANE_Service: \"\" ERROR: BS2_CLOCKVANE_Service: \"\" NOT ready "
            "(\"refresh-users-timer-periodically-repetitions\" integer don't exists.).");
  EXPECT_EQ(texts[notReady + 1], "  --> Execute \"BS2_CLOCKVANE_Settings\" to finish installation");
  EXPECT_TRUE(cloud_.Requests().empty());
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ServiceName, "Description"), "BioStar 2 - Factorial HR - V.2.8.00");

  StopCleanly(*service);
}

TEST_F(ServiceE2E, SecondInstanceOnTheSameStoreExitsWithStatusOne) {
  auto first = StartService();
  ASSERT_TRUE(WaitForLog("Start - V.2.8.00")) << first->Stderr();
  ChildProcess second({ServiceProgram().string()});
  const auto status = second.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_FALSE(second.Stderr().empty());
  StopCleanly(*first);
}

TEST_F(ServiceE2E, FreshStartRunsAJobSlotWithHeartbeatAndStoresTheNextRun) {
  Schedule("refresh-users", "Refresh users");
  Schedule("refresh-punch", "Refresh punch");
  auto service = StartService();
  ASSERT_TRUE(WaitForLog("END. \"Refresh users\"")) << Log() << service->Stderr();

  const auto texts = LogTexts(Log());
  const int banner = Find(texts, "************** Refresh users ****************");
  const int keepAlive = Find(texts, "Keep Alive: ", banner);
  const int requests = Find(texts, "Gestionar Peticions: ", keepAlive);
  const int next = Find(texts, "Next \"refresh-users\" day ", requests);
  const int end = Find(texts, "************ END. \"Refresh users\" *************", next);
  EXPECT_TRUE(banner >= 0 && keepAlive > banner && requests > keepAlive && next > requests && end > next) << Log();

  const auto heartbeats = cloud_.RequestsTo("/aplicacio_client/keep_alive_i_versio_2");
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
  EXPECT_GT(reg.ReadDateTime("refresh-users-timer-periodically-next"), std::chrono::system_clock::now());
  StopCleanly(*service);
}

TEST_F(ServiceE2E, UnregisteredServiceExitsWithStatusOne) {
  TAPIRegistry::DelValue(Parameters::ServiceName, "ImagePath");
  ChildProcess service({ServiceProgram().string()});
  const auto status = service.Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(service.Stderr(), HasSubstr("ImagePath"));
}

TEST_F(ServiceE2E, InstallRegistersTheServiceAndTouchesNoSetting) {
  TAPIRegistry::DelValue(Parameters::ServiceName, "ImagePath");
  platform::registry::RegistryStore& store = platform::registry::DefaultStore();
  const std::string confKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF";
  const auto settingsBefore = store.Values(confKey).size();

  const auto run = testsupport::RunProgram({ServiceProgram().string(), "--install", "--silent"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  const std::string serviceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_Service";
  const auto imagePath = store.Read(serviceKey, "ImagePath");
  ASSERT_TRUE(imagePath.has_value());
  EXPECT_EQ(imagePath->text, "\"" + fs::canonical(ServiceProgram()).string() + "\"");
  EXPECT_EQ(store.Read(serviceKey, "DisplayName")->text, "ORRINSET-BS2 - BioStar 2 - Factorial HR");
  EXPECT_EQ(store.Read(serviceKey, "Start")->number, 2);
  EXPECT_EQ(store.Read(serviceKey, "Description")->text, "BS2_CLOCKVANE - PRE-INSTAL");
  EXPECT_EQ(store.Values(confKey).size(), settingsBefore);
}
