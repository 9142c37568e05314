// The real BS2_CLOCKVANE runs a punch slot against fakes held by this test: BioStar 2 with two
// devices, a user group and its users' events, one Factorial account and the vendor cloud. The
// punches reach Factorial in order and leave nothing queued; a Factorial that answers 503 leaves
// them queued for the next start, which delivers them.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using fakes::FakeFactorial;
using testsupport::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

const std::string kSecurity = "Vq7Zc2xK9mPe+Rt4";
constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
// The first punch tick comes 20 s after the start; the run itself takes a few seconds more.
constexpr auto kSlotWait = 60s;

std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find("\r\n", pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    if (line.size() > 22 && line.compare(19, 3, " - ") == 0) line = line.substr(22);
    texts.push_back(line);
    pos = end + 2;
  }
  return texts;
}

// The texts that begin with one of the prefixes, in order.
std::vector<std::string> Lines(const std::string& log, const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  for (const auto& text : LogTexts(log)) {
    for (const auto& prefix : prefixes) {
      if (text.rfind(prefix, 0) == 0) {
        found.push_back(text);
        break;
      }
    }
  }
  return found;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

class PunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    serviceDir_ = store_.dir() / "service";
    fs::create_directories(serviceDir_);
    TAPIRegistry::SetString(Parameters::ServiceName, "ImagePath", "\"" + (serviceDir_ / "BS2_CLOCKVANE").string() + "\"");
    Conf("crypt-security-string", kSecurity);
    Conf("cloud-api-url", cloud_.BaseUrl());
    Conf("cloud-api-username", "clockvane");
    Conf("cloud-api-password", TCrypt::EncodePWDEx("cloud-secret", kSecurity, 0, 5));
    Conf("installation_id", "ACME-0001");
    // Only the punch job is scheduled: the user job is not ready and stays out of the way.
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "refresh-punch-timer-periodically-start-time", 0);
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "refresh-punch-timer-periodically-repetitions", 30);
    Conf("refresh-punch-timer-periodically-descripcio", "Refresh punch");

    // BioStar 2: two devices, the group Staff with Ann (employee 1007) and Bob (1008).
    Conf("bs2-api-url", bs2_.BaseUrl());
    Conf("bs2-userid", kLoginId);
    Conf("bs2-password", TCrypt::EncodePWDEx(kPassword, kSecurity, 0, 5));
    Conf("event_type_punches", "'4867'");
    AddDevice("541", "Entrance");
    AddDevice("542", "Exit");
    const std::string staff = bs2_.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    TAPIRegistry::SetBool(Parameters::ConfigKey, "userGroup_" + staff, true);
    AddUser("7", "Ann Lee", "1007", staff);
    AddUser("8", "Bob Ray", "1008", staff);
    // The key mapping: key 1 clocks in, key 2 clocks out, on both devices.
    for (const char* device : {"541", "542"}) {
      TAPIRegistry::SetBool(Parameters::ConfigKey, std::string("device_") + device, true);
      Conf(std::string(device) + "_tnakey_1_url", "in");
      Conf(std::string(device) + "_tnakey_2_url", "out");
    }
    AddPunch("541", "7", 1, "2024-03-01T09:00:00.00Z");
    AddPunch("541", "8", 1, "2024-03-01T09:01:00.00Z");
    AddPunch("542", "7", 2, "2024-03-01T17:00:00.00Z");

    // One Factorial account.
    Conf("factorial-api-name-1", "Acme");
    Conf("factorial-api-url-1", factorial_.AccountUrl("acme"));
    Conf("factorial-api-key-1", TCrypt::EncodePWDEx("acme-key", kSecurity, 0, 5));
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) Conf(name, path);
    auto& acme = factorial_.Data("acme");
    acme.Add(fakes::FakeFactorialData::Collection::kEmployees, Json{{"id", 1007}, {"first_name", "Ann"}});
    acme.Add(fakes::FakeFactorialData::Collection::kEmployees, Json{{"id", 1008}, {"first_name", "Bob"}});
  }

  void Conf(const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  }
  std::string Setting(const std::string& name) {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    return reg.ReadString(name);
  }

  void AddDevice(const std::string& id, const std::string& name) {
    fakes::Bs2Device device;
    device.id = id;
    device.name = name;
    device.timeZone = {1, 0, false};
    device.tnaKeys = {{true, "Clock in"}, {true, "Clock out"}};
    bs2_.AddDevice(device);
  }
  void AddUser(const std::string& id, const std::string& name, const std::string& title, const std::string& group) {
    fakes::Bs2User user;
    user.userId = id;
    user.name = name;
    user.userTitle = title;
    user.userGroupId = group;
    bs2_.AddUser(std::move(user));
  }
  void AddPunch(const std::string& device, const std::string& user, int key, const std::string& datetime) {
    fakes::Bs2Event event;
    event.datetime = datetime;
    event.deviceId = device;
    event.userId = user;
    event.tnaKey = key;
    event.hint = "h";
    bs2_.AddEvent(event);
  }

  fs::path LogFile() const {
    return serviceDir_ / "logs" / ("log_" + dateutils::LocalDayStamp(std::chrono::system_clock::now()) + ".log");
  }
  std::string Log() const { return testsupport::ReadFile(LogFile()); }

  std::unique_ptr<ChildProcess> StartService() {
    return std::make_unique<ChildProcess>(std::vector<std::string>{(testsupport::BinDir() / "BS2_CLOCKVANE").string()});
  }
  // Waits until the log holds `runs` ends of a punch run.
  bool WaitForPunchRuns(std::size_t runs) const {
    return testsupport::WaitFor([&] { return Count(Log(), " - END refresh-punch: (") >= runs; }, kSlotWait);
  }
  void Stop(ChildProcess& service) {
    service.Signal(SIGTERM);
    const auto status = service.Wait(15s);
    ASSERT_TRUE(status.has_value()) << "the service did not stop";
    EXPECT_EQ(*status, 0) << service.Stderr();
  }

  std::size_t QueuedRows() {
    soci::session db(*soci::factory_sqlite3(), "db=\"" + (serviceDir_ / "DDBB.db").string() + "\"");
    int rows = -1;
    db << "SELECT count(*) FROM fitxatges_agrupats_device", soci::into(rows);
    return static_cast<std::size_t>(rows);
  }

  // The Factorial requests, as "METHOD sub-path employee clock_time".
  std::vector<std::string> FactorialCalls() {
    std::vector<std::string> calls;
    for (const auto& request : factorial_.Requests()) {
      std::string call = request.method + " " + request.subPath;
      if (!request.body.empty()) {
        const Json body = request.BodyJson();
        call += " " + body["employee_id"].dump() + " " + body["clock_time"].get<std::string>();
      }
      calls.push_back(call + " " + std::to_string(request.status));
    }
    return calls;
  }

  testsupport::TempStore store_;
  fakes::FakeVendorCloud cloud_{"clockvane", "cloud-secret"};
  fakes::FakeBioStar2 bs2_{kLoginId, kPassword};
  FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}}};
  fs::path serviceDir_;
};

TEST_F(PunchE2E, OnePunchSlotDeliversTheEventsOfBothDevicesInOrder) {
  auto service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(1)) << Log() << service->Stderr();
  Stop(*service);

  const std::string clockIn = std::string(FakeFactorial::kClockIn);
  const std::string clockOut = std::string(FakeFactorial::kClockOut);
  EXPECT_THAT(FactorialCalls(), ElementsAre("POST " + clockIn + " 1007 2024-03-01T10:00:00.000+01:00 200",
                                            "POST " + clockIn + " 1008 2024-03-01T10:01:00.000+01:00 200",
                                            "POST " + clockOut + " 1007 2024-03-01T18:00:00.000+01:00 200"));
  EXPECT_EQ(QueuedRows(), 0u);
  EXPECT_EQ(Setting("541_ultim_llegit"), "2024-03-01T09:01:00.00Z");
  EXPECT_EQ(Setting("542_ultim_llegit"), "2024-03-01T17:00:00.00Z");
  EXPECT_EQ(Setting("info_num_devices"), "2");
  EXPECT_EQ(Setting("info_num_ta_devices"), "2");

  EXPECT_THAT(Lines(Log(), {"START refresh-punch", "#fitxades", "->punch's", "clock_", "ERR", "END refresh-punch"}),
              ElementsAre("START refresh-punch: (1)", "#fitxades device \"541\": 2",
                          "->punch's device to DDBB -> \"541\": OK=2 / ERRORS=0", "#fitxades device \"542\": 1",
                          "->punch's device to DDBB -> \"542\": OK=1 / ERRORS=0",
                          HasSubstr("clock_in: {\"now\":\"2024-03-01T10:00:00.000+01:00\""),
                          HasSubstr("clock_in: {\"now\":\"2024-03-01T10:01:00.000+01:00\""),
                          HasSubstr("clock_out: {\"now\":\"2024-03-01T18:00:00.000+01:00\""),
                          "->punch's DDBB to API.Factorial: OK=3 / ERRORS=0", "END refresh-punch: (1)"));
}

TEST_F(PunchE2E, PunchesRefusedWith503StayQueuedUntilTheNextSlot) {
  factorial_.FailWith("acme", "POST", "/api/.*/attendance/shifts/.*", 503);
  auto service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(1)) << Log() << service->Stderr();
  Stop(*service);

  EXPECT_EQ(QueuedRows(), 3u);
  EXPECT_EQ(Setting("542_ultim_llegit"), "2024-03-01T17:00:00.00Z");
  EXPECT_THAT(Lines(Log(), {"ERROR apiFACTORIAL", "--> \"Error Code 50X\"", "->punch's DDBB"}),
              ElementsAre("ERROR apiFACTORIAL: error_code_50x",
                          "--> \"Error Code 50X\" ==> \"Stop pendent punches for later\"",
                          "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1"));

  // Factorial answers again; a fresh start runs the next slot at its first tick.
  factorial_.ClearFailures();
  factorial_.ClearRequests();
  service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(2)) << Log() << service->Stderr();
  Stop(*service);

  const std::string clockIn = std::string(FakeFactorial::kClockIn);
  EXPECT_THAT(FactorialCalls(),
              ElementsAre("POST " + clockIn + " 1007 2024-03-01T10:00:00.000+01:00 200",
                          "POST " + clockIn + " 1008 2024-03-01T10:01:00.000+01:00 200",
                          "POST " + std::string(FakeFactorial::kClockOut) + " 1007 2024-03-01T18:00:00.000+01:00 200"));
  EXPECT_EQ(QueuedRows(), 0u);
  const std::string log = Log();
  const std::string secondRun = log.substr(log.rfind("START refresh-punch: (1)"));
  EXPECT_THAT(Lines(secondRun, {"#fitxades", "->punch's DDBB"}),
              ElementsAre("#fitxades device \"541\": 0", "#fitxades device \"542\": 0",
                          "->punch's DDBB to API.Factorial: OK=3 / ERRORS=0"));
}
