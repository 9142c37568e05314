// The real BS2_CLOCKVANE runs a punch slot against fakes held by this test: BioStar 2 with two
// devices, a user group and its users' events, one Factorial account and the vendor cloud. The
// punches reach Factorial in order and leave nothing queued; a Factorial that answers 503 leaves
// them queued for the next start, which delivers them.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "e2e/E2ESupport.h"
#include "fakes/Bs2Punch.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using fakes::FakeFactorial;
using e2e::Conf;
using e2e::kSecurity;
using testsupport::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
// The first punch tick comes 20 s after the start; the run itself takes a few seconds more.
constexpr auto kSlotWait = 60s;

// The texts that begin with one of the prefixes, in order.
std::vector<std::string> Lines(const std::string& log, const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  for (const auto& text : e2e::LogTexts(log)) {
    for (const auto& prefix : prefixes) {
      // rfind with position 0 can match only at the very start of the text, so a prefix found
      // further inside does not count.
      if (text.rfind(prefix, 0) == 0) {
        found.push_back(text);
        // One matching prefix is enough; without the break a text that fits two prefixes would be
        // listed twice.
        break;
      }
    }
  }
  return found;
}

}  // namespace

// Each test gets a fresh store, fresh fakes and the same three punches. SetUp writes the settings
// and fills the fakes before the service exists. A test then starts the service, waits for the end
// line of a run, stops it and checks what it left behind: the requests recorded by the fake
// Factorial, the rows in the service's database, its settings and its log.
class PunchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    serviceDir_ = e2e::PrepareServiceFolder(store_.dir());
    e2e::WriteCommonSettings(cloud_.BaseUrl(), "cloud-secret");
    // Only the punch job is scheduled: the user job is not ready and stays out of the way.
    e2e::Schedule("refresh-punch", "Refresh punch");

    // BioStar 2: two devices, the group Staff with Ann (employee 1007) and Bob (1008).
    Conf("bs2-api-url", bs2_.BaseUrl());
    Conf("bs2-userid", kLoginId);
    Conf("bs2-password", TCrypt::EncodePWDEx(kPassword, kSecurity, 0, 5));
    Conf("event_type_punches", "'4867'");
    AddDevice("541", "Entrance");
    AddDevice("542", "Exit");
    // The group's id comes from the fake; the setting's name and both users' userGroupId are built
    // from it, so they agree.
    const std::string staff = bs2_.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    TAPIRegistry::SetBool(Parameters::ConfigKey, "userGroup_" + staff, true);
    // The events carry the user id, while Factorial is addressed by the title: a punch of user 7
    // is expected there as employee_id 1007.
    AddUser("7", "Ann Lee", "1007", staff);
    AddUser("8", "Bob Ray", "1008", staff);
    // The key mapping: key 1 clocks in, key 2 clocks out, on both devices.
    for (const char* device : {"541", "542"}) {
      // The device id is a suffix in one setting name and a prefix in the others: "device_541",
      // but "541_tnakey_1_url".
      TAPIRegistry::SetBool(Parameters::ConfigKey, std::string("device_") + device, true);
      Conf(std::string(device) + "_tnakey_1_url", "in");
      Conf(std::string(device) + "_tnakey_2_url", "out");
    }
    // Event times are in UTC and reach Factorial in local time: 09:00Z is expected as 10:00+01:00.
    // Ann's clock out is on the other device, so the expected order spans both.
    AddPunch("541", "7", 1, "2024-03-01T09:00:00.00Z");
    AddPunch("541", "8", 1, "2024-03-01T09:01:00.00Z");
    AddPunch("542", "7", 2, "2024-03-01T17:00:00.00Z");

    // One Factorial account.
    Conf("factorial-api-name-1", "Acme");
    Conf("factorial-api-url-1", factorial_.AccountUrl("acme"));
    Conf("factorial-api-key-1", TCrypt::EncodePWDEx("acme-key", kSecurity, 0, 5));
    // The endpoint paths are taken from the fake itself, so the service calls the paths that the
    // fake knows.
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) Conf(name, path);
    auto& acme = factorial_.Data("acme");
    // The ids must equal the BioStar 2 user titles above, 1007 and 1008.
    acme.Add(fakes::FakeFactorialData::Collection::kEmployees, Json{{"id", 1007}, {"first_name", "Ann"}});
    acme.Add(fakes::FakeFactorialData::Collection::kEmployees, Json{{"id", 1008}, {"first_name", "Bob"}});
  }

  std::string Setting(const std::string& name) {
    // The values the tests read here are written by the service's own process, so the key is
    // opened anew for each read.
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
    bs2_.AddEvent(fakes::Bs2Punch(device, user, key, datetime));
  }

  std::string Log() const { return e2e::ReadTodayLog(serviceDir_); }

  std::unique_ptr<ChildProcess> StartService() { return e2e::StartService(); }
  // Waits until the log holds `runs` ends of a punch run.
  bool WaitForPunchRuns(std::size_t runs) const {
    // The day's log keeps the lines of earlier starts, so `runs` is a total: after a restart a
    // test must ask for 2, as 1 would be met at once by the first run's line.
    return testsupport::WaitFor([&] { return e2e::Count(Log(), " - END refresh-punch: (") >= runs; }, kSlotWait);
  }
  void Stop(ChildProcess& service) { e2e::Stop(service); }

  std::size_t QueuedRows() {
    // This is the service's own database file, in the folder from PrepareServiceFolder; the tests
    // open it after Stop, when the service has ended.
    soci::session db(*soci::factory_sqlite3(), "db=\"" + (serviceDir_ / "DDBB.db").string() + "\"");
    // If no count were stored, the cast would turn -1 into a huge number, which cannot pass for an
    // empty queue.
    int rows = -1;
    db << "SELECT count(*) FROM fitxatges_agrupats_device", soci::into(rows);
    return static_cast<std::size_t>(rows);
  }

  // The Factorial requests, as "METHOD sub-path employee clock_time".
  std::vector<std::string> FactorialCalls() {
    std::vector<std::string> calls;
    for (const auto& request : factorial_.Requests()) {
      std::string call = request.method + " " + request.subPath;
      // A request without a body adds just its method, sub-path and status.
      if (!request.body.empty()) {
        const Json body = request.BodyJson();
        // A body must hold both keys, as the const operator[] does not add a missing one. dump()
        // writes a numeric id bare, as 1007; an id sent as a string would keep its quotes and not
        // match.
        call += " " + body["employee_id"].dump() + " " + body["clock_time"].get<std::string>();
      }
      // The status answered by the fake comes last, so a refused call reads differently from an
      // accepted one.
      calls.push_back(call + " " + std::to_string(request.status));
    }
    return calls;
  }

  // Factorial received each of the fixture's three punches once, in order, and nothing is queued.
  void ExpectTheThreePunchesDeliveredOnce() {
    const std::string clockIn = std::string(FakeFactorial::kClockIn);
    // ElementsAre also fixes the number of calls, so a punch sent twice fails here just as a
    // missing one does.
    EXPECT_THAT(FactorialCalls(),
                ElementsAre("POST " + clockIn + " 1007 2024-03-01T10:00:00.000+01:00 200",
                            "POST " + clockIn + " 1008 2024-03-01T10:01:00.000+01:00 200",
                            "POST " + std::string(FakeFactorial::kClockOut) + " 1007 2024-03-01T18:00:00.000+01:00 200"));
    EXPECT_EQ(QueuedRows(), 0u);
  }

  testsupport::TempStore store_;
  // The account must match the one that WriteCommonSettings stores: the name "clockvane" is fixed
  // there, and the password is passed in by SetUp.
  fakes::FakeVendorCloud cloud_{"clockvane", "cloud-secret"};
  fakes::FakeBioStar2 bs2_{kLoginId, kPassword};
  // "acme" is the name by which the tests reach this account's data, address and failures;
  // "acme-key" is the plain form of the key that SetUp stores encoded.
  FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}}};
  fs::path serviceDir_;
};

TEST_F(PunchE2E, OnePunchSlotDeliversTheEventsOfBothDevicesInOrder) {
  auto service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(1)) << Log() << service->Stderr();
  // Stopping comes before the checks, so the log, the settings and the queue no longer change
  // while they are compared.
  Stop(*service);

  const std::string clockIn = std::string(FakeFactorial::kClockIn);
  const std::string clockOut = std::string(FakeFactorial::kClockOut);
  EXPECT_THAT(FactorialCalls(), ElementsAre("POST " + clockIn + " 1007 2024-03-01T10:00:00.000+01:00 200",
                                            "POST " + clockIn + " 1008 2024-03-01T10:01:00.000+01:00 200",
                                            "POST " + clockOut + " 1007 2024-03-01T18:00:00.000+01:00 200"));
  EXPECT_EQ(QueuedRows(), 0u);
  // Each device keeps its own read position, the time of its newest event in the original UTC
  // form. Device 541 has events at 09:00 and 09:01, so 09:01 remains.
  EXPECT_EQ(Setting("541_ultim_llegit"), "2024-03-01T09:01:00.00Z");
  EXPECT_EQ(Setting("542_ultim_llegit"), "2024-03-01T17:00:00.00Z");
  EXPECT_EQ(Setting("info_num_devices"), "2");
  EXPECT_EQ(Setting("info_num_ta_devices"), "2");

  // Both devices are read into the local database before the first clock call goes out. The prefix
  // "ERR" is in the list although no such line is expected: one would become an extra element and
  // fail the match.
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
  // The refusal stays in force for matching POSTs until ClearFailures below, so it covers the
  // whole first start.
  factorial_.FailWith("acme", "POST", "/api/.*/attendance/shifts/.*", 503);
  auto service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(1)) << Log() << service->Stderr();
  Stop(*service);

  EXPECT_EQ(QueuedRows(), 3u);
  // The read position moves on although nothing was delivered: from here on the queue, not the
  // device, holds the punches.
  EXPECT_EQ(Setting("542_ultim_llegit"), "2024-03-01T17:00:00.00Z");
  // Three punches wait but ERRORS is 1, because the first 503 ends the drain and the other two are
  // not tried.
  EXPECT_THAT(Lines(Log(), {"ERROR apiFACTORIAL", "--> \"Error Code 50X\"", "->punch's DDBB"}),
              ElementsAre("ERROR apiFACTORIAL: error_code_50x",
                          "--> \"Error Code 50X\" ==> \"Stop pendent punches for later\"",
                          "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1"));

  // Factorial answers again; a fresh start runs the next slot at its first tick.
  factorial_.ClearFailures();
  // The refused calls of the first run must go, or they would precede the three deliveries that
  // ExpectTheThreePunchesDeliveredOnce compares exactly.
  factorial_.ClearRequests();
  service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(2)) << Log() << service->Stderr();
  Stop(*service);

  ExpectTheThreePunchesDeliveredOnce();
  const std::string log = Log();
  // The run number begins at 1 again in the new process, so both runs log the same start line;
  // rfind picks the later one and cuts off the first run.
  const std::string secondRun = log.substr(log.rfind("START refresh-punch: (1)"));
  // The devices yield 0 new events while 3 punches are delivered, which shows that these came from
  // the queue and were not read again.
  EXPECT_THAT(Lines(secondRun, {"#fitxades", "->punch's DDBB"}),
              ElementsAre("#fitxades device \"541\": 0", "#fitxades device \"542\": 0",
                          "->punch's DDBB to API.Factorial: OK=3 / ERRORS=0"));
}

TEST_F(PunchE2E, PunchesOfAnAccountWithoutItsAddressStayQueuedUntilItIsBack) {
  // The BioStar 2 login (which needs the scrambler's security string) works; the drain cannot
  // reach the account.
  Conf("factorial-api-url-1", "");
  auto service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(1)) << Log() << service->Stderr();
  Stop(*service);

  EXPECT_EQ(QueuedRows(), 3u);
  // Not even a refused call may appear: without an address the account is held before any request.
  // That is also why this test needs no ClearRequests before its second start.
  EXPECT_TRUE(factorial_.Requests().empty());
  EXPECT_THAT(Lines(Log(), {"--> \"FACTORIAL", "->punch's DDBB"}),
              ElementsAre("--> \"FACTORIAL account 1 not configured\" ==> \"Hold its pendent punches for later\"",
                          "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1"));

  // Restoring the address is the only change between the two starts, so the later delivery depends
  // on it alone.
  Conf("factorial-api-url-1", factorial_.AccountUrl("acme"));
  service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(2)) << Log() << service->Stderr();
  Stop(*service);

  ExpectTheThreePunchesDeliveredOnce();
}

TEST_F(PunchE2E, APunchSlotDeliversTheDevicePunchesAndTheImportedOnesInTimeOrder) {
  // A time-clock table in an SQLite file: Bob clocks out at 12:30 local time (Madrid) and a row
  // sent before stays alone; the import's key actions turn key 1 into a clock out.
  setenv("TZ", "Europe/Madrid", 1);
  const std::string source = (store_.dir() / "timeclock.db").string();
  {
    // The inner scope closes this session before the service starts and opens the same file.
    soci::session db(*soci::factory_sqlite3(), "db=\"" + source + "\"");
    db << "CREATE TABLE clock (IdEsdeveniment INTEGER PRIMARY KEY, EnNo TEXT, InOut INTEGER, DateTime DATETIME, "
          "SentToFactorial INTEGER)";
    // EnNo '0008' belongs to Bob, user id 8, so the row is expected at Factorial as employee 1008;
    // its local 12:30 becomes 12:30+01:00.
    db << "INSERT INTO clock VALUES (1, '0008', 1, '2024-03-01 12:30:00', 0)";
    // Already marked as sent, so no clock call at 08:00 may appear among the requests.
    db << "INSERT INTO clock VALUES (2, '0008', 0, '2024-03-01 08:00:00', 1)";
  }
  Conf("ddbb_to_punch-bbdd-provider-1", "SQLite");
  Conf("ddbb_to_punch-ddbb_type-1", "001");
  Conf("ddbb_to_punch-database-1", source);
  Conf("ddbb_to_punch-table-1", "clock");
  // The read position lies before both rows, so it is the sent mark and not the date that keeps
  // the second row out.
  Conf("ddbb_to_punch-ultim-llegit-1", "2024-01-01T00:00:00.000+01:00");

  auto service = StartService();
  ASSERT_TRUE(WaitForPunchRuns(1)) << Log() << service->Stderr();
  Stop(*service);

  const std::string clockIn = std::string(FakeFactorial::kClockIn);
  const std::string clockOut = std::string(FakeFactorial::kClockOut);
  // The imported 12:30 punch falls between the device punches of 10:01 and 18:00, so the queue is
  // drained by time and not source by source.
  EXPECT_THAT(FactorialCalls(), ElementsAre("POST " + clockIn + " 1007 2024-03-01T10:00:00.000+01:00 200",
                                            "POST " + clockIn + " 1008 2024-03-01T10:01:00.000+01:00 200",
                                            "POST " + clockOut + " 1008 2024-03-01T12:30:00.000+01:00 200",
                                            "POST " + clockOut + " 1007 2024-03-01T18:00:00.000+01:00 200"));
  EXPECT_EQ(QueuedRows(), 0u);
  EXPECT_THAT(Lines(Log(), {"->DDBB", "->punch's DDBB to DDBB"}),
              ElementsAre("->DDBB from \"1\" to Local DDBB", "->punch's DDBB to DDBB -> \"1\": OK=1 / ERRORS=0"));
  // The service must also write back to the source table: row 2 began as sent, so a count of 0
  // means that row 1 has been marked too.
  soci::session db(*soci::factory_sqlite3(), "db=\"" + source + "\"");
  int unsent = -1;
  db << "SELECT count(*) FROM clock WHERE SentToFactorial = 0", soci::into(unsent);
  EXPECT_EQ(unsent, 0);
}
