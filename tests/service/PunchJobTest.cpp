// The punch job against the fakes of BioStar 2, Factorial, a further endpoint and the vendor
// cloud: the markers, the group and endpoint filters, the queue rows and their observations, each
// failure class of the drain with its summary line, the status values, the event export of a run
// and the failure lines of a run.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <tuple>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "TUServiceProc.h"
#include "fakes/Bs2Punch.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeOtherApi.h"
#include "fakes/FakeVendorCloud.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeFactorial;
using Collection = fakes::FakeFactorialData::Collection;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
// Where a device is read from while no marker is stored for it.
constexpr const char* kFirstSearch = "2020-01-01T00:00:00.000Z";

// One row of the punch queue.
struct Row {
  // The columns of a queue row in the order Queue() selects them. Equality compares every field,
  // so a test that expects a row also fixes its group, title and name.
  std::string user;
  std::string key;
  std::string datetime;
  std::string device;
  std::string group;
  std::string title;
  std::string name;
  // 0 stands for Factorial, k for the endpoint configured as other-api-url-k.
  int endpoint = 0;
  bool operator==(const Row&) const = default;
};

// Lets GoogleTest print a row readably when a comparison of queues fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.user << " key " << r.key << " " << r.datetime << " dev " << r.device << " grp " << r.group
            << " title " << r.title << " name " << r.name << " ep " << r.endpoint << "}";
}

// "2024-03-01T09:mm:ss.00Z", BioStar 2's UTC form, `seconds` after 09:00.
std::string At(int seconds) {
  char text[40];
  // At(3000) is 09:50:00 and At(2997) is 09:49:57. The date is fixed, so seconds must stay below
  // 15 hours for the hour to remain below 24.
  std::snprintf(text, sizeof text, "2024-03-01T%02d:%02d:%02d.00Z", 9 + seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

// The same moment as the queue holds it: the device's local time (+01:00).
std::string LocalAt(int seconds) {
  char text[40];
  // One hour later on the clock than At for the same argument: At(0) is 09:00Z and LocalAt(0) is
  // 10:00+01:00.
  std::snprintf(text, sizeof text, "2024-03-01T%02d:%02d:%02d.000+01:00", 10 + seconds / 3600, seconds / 60 % 60,
                seconds % 60);
  return text;
}

class PunchJobTest : public servicetest::ServiceTestFixture {
 protected:
  PunchJobTest() {
    // The account cache is static and outlives a test, so an assignment cached by one test would
    // decide the account in the next.
    TUServiceProc::ClearAccountCache();
    // The counter is static too, and its value appears in the START and END lines that tests
    // compare, such as "(1)".
    TAppService::RunCount = 0;
    SetString("bs2-api-url", bs2_.BaseUrl());
    SetString("bs2-userid", kLoginId);
    SetScrambled("bs2-password", kPassword);
    SetString("event_type_punches", "'4867','4865'");

    SetString("factorial-api-name-1", "Acme");
    SetString("factorial-api-url-1", factorial_.AccountUrl("acme"));
    SetScrambled("factorial-api-key-1", "acme-key");
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) SetString(name, path);
    // The employee ids equal the titles given to the BioStar 2 users below; the title is how a
    // user's punch finds its Factorial employee.
    acme_.Add(Collection::kEmployees, Json{{"id", 1007}, {"first_name", "Ann"}});
    acme_.Add(Collection::kEmployees, Json{{"id", 1008}, {"first_name", "Bob"}});

    SetString("cloud-api-url", cloud_.BaseUrl());
    SetString("cloud-api-username", "clockvane");
    SetScrambled("cloud-api-password", "cloud-secret");
    comuns_->id_license = "ACME-0001";

    AddDevice("541", "Entrance", {"Clock in", "Clock out"});
    AddDevice("542", "Exit", {"In", "Out"});
    // The id the fake assigns is needed first, because AddUser puts every user into staff_ and the
    // filter settings carry it in their names.
    staff_ = bs2_.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    AddUser("7", "Ann Lee", "1007");
    AddUser("8", "Bob Ray", "1008");
    // Both devices are selected for reading, and on both key 1 means "in" and key 2 "out".
    for (const char* device : {"541", "542"}) {
      SetBool(std::string("device_") + device, true);
      SetString(std::string(device) + "_tnakey_1_url", "in");
      SetString(std::string(device) + "_tnakey_2_url", "out");
    }
  }

  void AddDevice(const std::string& id, const std::string& name, const std::vector<std::string>& labels) {
    fakes::Bs2Device device;
    device.id = id;
    device.name = name;
    // One hour ahead of UTC, which is why the queue rows built by LocalAt end in "+01:00".
    device.timeZone = {1, 0, false};
    for (const auto& label : labels) device.tnaKeys.push_back({true, label});
    bs2_.AddDevice(device);
  }

  void AddUser(const std::string& id, const std::string& name, const std::string& title) {
    fakes::Bs2User user;
    user.userId = id;
    user.name = name;
    user.email = "u" + id + "@example.com";
    user.userTitle = title;
    user.userGroupId = staff_;
    bs2_.AddUser(std::move(user));
  }

  void AddPunch(const std::string& device, const std::string& user, int key, const std::string& datetime) {
    bs2_.AddEvent(fakes::Bs2Punch(device, user, key, datetime));
  }

  // Adds endpoint k as its own path on the one fake, so calls can be told apart by path. An empty
  // devices argument leaves the list setting unset, and the endpoint then takes the punches of
  // every device.
  void AddEndpoint(int k, const std::string& devices = "") {
    SetString("other-api-url-" + std::to_string(k),
              other_api_.BaseUrl() + "/punch" + std::to_string(k) +
                  "?u=[user_id]&k=[tna_key]&o=[observations]&d=[device_id]&g=[user_group_id]&t=[user_title]");
    if (!devices.empty()) SetString("other-devices-" + std::to_string(k), devices);
  }

  void Run() { service_->TimerRefreshPunch(); }

  // Factorial refuses everything for a while, so that a run leaves what it read in the queue.
  void FactorialDown() { factorial_.FailWith("", "", ".*", 503); }

  // A session on the store the job uses; it exists after the first run.
  soci::session Store() {
    // Opens a connection of its own, so it sees only what the job has committed, and triggers
    // created through it act on the job's statements.
    return soci::session(*soci::factory_sqlite3(), "db=\"" + (serviceDir_ / "DDBB.db").string() + "\"");
  }

  std::vector<Row> Queue() {
    soci::session db = Store();
    // Ordered by rowid, the order of insertion, so tests can check that Factorial's row comes
    // before the endpoint rows of the same punch.
    soci::rowset<soci::row> rows =
        db.prepare << "SELECT user_id, tnakey, datetime, device_id, user_group_id, user_title, user_name, "
                      "api_other_num FROM fitxatges_agrupats_device ORDER BY rowid";
    std::vector<Row> queue;
    for (const soci::row& r : rows) {
      queue.push_back({r.get<std::string>(0), r.get<std::string>(1), r.get<std::string>(2), r.get<std::string>(3),
                       r.get<std::string>(4), r.get<std::string>(5), r.get<std::string>(6), r.get<int>(7)});
    }
    return queue;
  }

  // A Factorial row as the reading queues it for user 7 or 8 of the fixture.
  Row FactorialRow(const std::string& user, int key, int seconds, const std::string& device = "541") {
    // Knows just two users: whatever is not "7" is taken for Bob Ray with title 1008.
    const std::string name = user == "7" ? "Ann Lee" : "Bob Ray";
    return {user, std::to_string(key), LocalAt(seconds), device, staff_, user == "7" ? "1007" : "1008", name, 0};
  }
  Row EndpointRow(const std::string& user, int key, int seconds, int endpoint, const std::string& device = "541") {
    // A row for an endpoint differs from the Factorial row of the same punch in its number alone.
    Row row = FactorialRow(user, key, seconds, device);
    row.endpoint = endpoint;
    return row;
  }

  std::string Setting(const std::string& name) {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    return reg.ReadString(name);
  }

  // The log's texts after their time stamps.
  std::vector<std::string> LogTexts() { return testsupport::LogTexts(Log()); }
  // The texts of the log that begin with one of the prefixes, in order.
  std::vector<std::string> LogLines(const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    for (const auto& text : LogTexts()) {
      for (const auto& prefix : prefixes) {
        // rfind with position 0 can match only at the start of the text, so this tests for a
        // prefix without searching the rest of the line.
        if (text.rfind(prefix, 0) == 0) {
          found.push_back(text);
          // A text that begins with two of the prefixes is still listed once.
          break;
        }
      }
    }
    return found;
  }

  // The "datetime" condition of each event search of a device.
  std::vector<std::string> SearchesFrom(const std::string& device) {
    std::vector<std::string> from;
    for (const auto& request : bs2_.RequestsTo("POST", "events/search")) {
      // The search carries its time condition first and its device condition second; both are read
      // by position.
      const Json conditions = request.Json()["Query"]["conditions"];
      if (conditions[1]["values"][0] != device) continue;
      from.push_back(conditions[0]["values"][0].get<std::string>());
    }
    return from;
  }

  // The employees clocked in or out at Factorial, in order, with the action.
  std::vector<std::string> ClockActions() {
    std::vector<std::string> actions;
    for (const Json& action : acme_.AttendanceActions()) {
      // Refused clock calls are left out, so the list holds what Factorial accepted, over all runs
      // since the test began.
      if (action["status"] != 200) continue;
      // An entry reads like "clock_in 1007 2024-03-01T10:00:00.000+01:00", which lets a test check
      // employee, time and order in one comparison.
      actions.push_back(action["action"].get<std::string>() + " " + action["body"]["employee_id"].dump() + " " +
                        action["body"]["clock_time"].get<std::string>());
    }
    return actions;
  }

  fakes::FakeBioStar2 bs2_{kLoginId, kPassword};
  FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}}};
  // A reference into factorial_, so it has to be declared after it: members are built in the order
  // of declaration.
  fakes::FakeFactorialData& acme_ = factorial_.Data("acme");
  fakes::FakeOtherApi other_api_;
  fakes::FakeVendorCloud cloud_{"clockvane", "cloud-secret"};
  std::string staff_;
};

// ---- reading ---------------------------------------------------------------------------------

struct MarkerCase {
  // An event of device 541, reduced to its user and its second; the test gives all of them key 1.
  struct Event {
    std::string user;
    int seconds;
  };
  const char* name;
  std::string marker;  // empty: none stored
  std::vector<Event> events;
  std::function<void(fakes::FakeBioStar2&)> failure;
  std::string searchedFrom;
  std::vector<int> queuedSeconds;  // the Factorial rows queued, by their event
  std::string markerAfter;
  std::string summary;
};

// Without it GoogleTest would print the bytes of the struct, which holds a std::function, instead
// of the case's name.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class PunchMarkerTest : public PunchJobTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(PunchMarkerTest, MarkerMovesAsFarAsTheEventsOfTheDeviceAllow) {
  const MarkerCase& c = GetParam();
  if (!c.marker.empty()) SetString("541_ultim_llegit", c.marker);
  for (const auto& e : c.events) AddPunch("541", e.user, 1, At(e.seconds));
  if (c.failure) c.failure(bs2_);
  // Keeps the drain of the same run from emptying the queue, so that the rows the reading left can
  // be compared.
  FactorialDown();

  Run();

  EXPECT_THAT(SearchesFrom("541"), ElementsAre(c.searchedFrom));
  std::vector<Row> expected;
  // Rows are chosen by second, so a case cannot expect just one of two events that share a second.
  // That suits the rule under test: a second is queued whole or not at all.
  for (int seconds : c.queuedSeconds) {
    for (const auto& e : c.events) {
      if (e.seconds == seconds) expected.push_back(FactorialRow(e.user, 1, seconds));
    }
  }
  EXPECT_EQ(Queue(), expected);
  EXPECT_EQ(Setting("541_ultim_llegit"), c.markerAfter);
  EXPECT_THAT(LogTexts(), testing::Contains("->punch's device to DDBB -> \"541\": " + c.summary));
}

// BioStar 2 does not answer about user 8 for a while.
void User8Unreachable(fakes::FakeBioStar2& bs2) { bs2.FailWith("GET", "users/8", 503, ""); }

// With a marker at 09:02, of the events at 0 and 300 only the second is read. A 503 about the user
// at 300 stops the pass: the row at 0 stays, the marker is At(0), and the event at 600 waits. A
// 404 about the same user is counted as an error and passed, so 600 is queued and the marker
// reaches it. Events of unknown users or without a user move the marker without being counted.
const MarkerCase kMarkerCases[] = {
    {"FirstRunReadsFrom2020", "", {{"7", 0}, {"8", 300}}, nullptr, kFirstSearch, {0, 300}, At(300),
     "OK=2 / ERRORS=0"},
    {"StoredMarkerIsTheStart", "2024-03-01T09:02:00.000Z", {{"7", 0}, {"8", 300}}, nullptr,
     "2024-03-01T09:02:00.000Z", {300}, At(300), "OK=1 / ERRORS=0"},
    {"UnknownUserIsPassedOver", "", {{"7", 0}, {"99", 300}}, nullptr, kFirstSearch, {0}, At(300),
     "OK=1 / ERRORS=0"},
    {"EventWithoutUserIsPassedOver", "", {{"7", 0}, {"", 300}}, nullptr, kFirstSearch, {0}, At(300),
     "OK=1 / ERRORS=0"},
    {"PassingFailureStopsAtTheEventBefore", "", {{"7", 0}, {"8", 300}, {"7", 600}},
     User8Unreachable, kFirstSearch, {0}, At(0), "OK=1 / ERRORS=1"},
    {"PassingFailureOfTheFirstEventKeepsTheMarker", "2024-03-01T08:00:00.000Z", {{"8", 0}, {"7", 300}},
     User8Unreachable, "2024-03-01T08:00:00.000Z", {}, "2024-03-01T08:00:00.000Z", "OK=0 / ERRORS=1"},
    {"RepeatingFailureIsPassedOver", "", {{"7", 0}, {"8", 300}, {"7", 600}},
     [](fakes::FakeBioStar2& bs2) { bs2.FailWith("GET", "users/8", 404, ""); }, kFirstSearch, {0, 600}, At(600),
     "OK=2 / ERRORS=1"},
    // The search reads after the marker in whole seconds: a stop inside a second takes back what that
    // second queued, and the marker stays in the second before, so the next run reads it whole.
    {"PassingFailureTakesBackTheRowsOfItsSecond", "", {{"7", 0}, {"7", 300}, {"8", 300}, {"7", 600}},
     User8Unreachable, kFirstSearch, {0}, At(0), "OK=1 / ERRORS=1"},
    {"PassingFailureInTheFirstSecondKeepsTheMarker", "2024-03-01T08:00:00.000Z", {{"7", 0}, {"8", 0}},
     User8Unreachable, "2024-03-01T08:00:00.000Z", {}, "2024-03-01T08:00:00.000Z", "OK=0 / ERRORS=1"},
    {"UnknownUserInTheStoppingSecondIsReadAgain", "", {{"7", 0}, {"99", 300}, {"8", 300}},
     User8Unreachable, kFirstSearch, {0}, At(0), "OK=1 / ERRORS=1"},
    {"EventPassedOverAtTheStartOfTheStoppingSecondLeavesItWhole", "", {{"7", 0}, {"9", 300}, {"7", 300}, {"8", 300}},
     [](fakes::FakeBioStar2& bs2) {
       bs2.FailWith("GET", "users/9", 404, "");
       User8Unreachable(bs2);
     },
     kFirstSearch, {0}, At(0), "OK=1 / ERRORS=2"},
};
INSTANTIATE_TEST_SUITE_P(Reading, PunchMarkerTest, ::testing::ValuesIn(kMarkerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PunchJobTest, RowsThatCanNeverLoadAdvanceTheMarkerUnlessThePassStopped) {
  // A row without "hint" or "server_datetime" cannot be loaded.
  auto addBrokenRow = [this](const std::string& id, int seconds) {
    // Goes in as raw JSON because the usual helper would produce a complete event.
    bs2_.AddRawEvent(Json{{"id", id},
                          {"datetime", At(seconds)},
                          {"device_id", {{"id", "541"}, {"name", "Entrance"}}},
                          {"event_type_id", {{"code", "4867"}}}});
  };
  AddPunch("541", "7", 1, At(0));
  addBrokenRow("900", 300);
  FactorialDown();

  Run();
  // The marker passes the broken row at 300. If it stayed at 0, each later run would fetch that
  // row and report it again.
  EXPECT_EQ(Setting("541_ultim_llegit"), At(300));
  // The broken row has its own line but is not counted in ERRORS.
  EXPECT_THAT(LogLines({"ERR: ", "->punch's device"}),
              ElementsAre(testing::StartsWith("ERR: BioStar 2 event 900 of device 541 skipped: "),
                          "->punch's device to DDBB -> \"541\": OK=1 / ERRORS=0"));

  // Behind an event that stopped the pass, a broken row does not move the marker.
  AddPunch("541", "8", 1, At(600));
  // The pass stops at the event at 600, while the broken row lies at 900. Letting the latter move
  // the marker would lose the punch at 600, as the next search would begin behind it.
  addBrokenRow("901", 900);
  bs2_.FailWith("GET", "users/8", 503, "");
  Run();
  EXPECT_EQ(Setting("541_ultim_llegit"), At(300));
}

TEST_F(PunchJobTest, FullPageLeavesItsLastSecondForTheNextRun) {
  // 3000 events fill the page; the last two share its newest second, and one more lies beyond.
  for (int i = 0; i < 2999; ++i) AddPunch("541", "", 1, At(i));
  // Completes the page: 2999 events without a user at seconds 0 to 2998, and this one again at
  // 2998.
  AddPunch("541", "7", 1, At(2998));
  AddPunch("541", "8", 1, At(3000));
  FactorialDown();

  Run();
  // The punch of user 7 was in the page but belongs to its newest second, which is left out. The
  // rest have no user, so there is nothing to queue.
  EXPECT_THAT(Queue(), IsEmpty());
  // A full page may have cut its last second in two. As the search works in whole seconds, a
  // marker at 2998 would skip what was cut off, so it stays at 2997 and 2998 of the 3000 events
  // count.
  EXPECT_EQ(Setting("541_ultim_llegit"), At(2997));
  EXPECT_THAT(LogTexts(), testing::Contains("#fitxades device \"541\": 2998"));

  Run();
  EXPECT_THAT(SearchesFrom("541"), ElementsAre(kFirstSearch, "2024-03-01T09:49:57.000Z"));
  // The second search starts at 09:49:57 and so brings both the event that was left out and the
  // one beyond the page, each queued once.
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 2998), FactorialRow("8", 1, 3000)));
  EXPECT_EQ(Setting("541_ultim_llegit"), At(3000));
}

// A store failure on the endpoint row of an event stops the pass: that event's Factorial row goes
// with it, and so do the rows of the other event of its second. The next run queues each once.
TEST_F(PunchJobTest, AStoppedPassIsReadAgainFromTheSecondItStoppedIn) {
  AddEndpoint(1);
  Run();  // creates the store
  // Refuses just the endpoint row of user 8. The Factorial row of the same event has been inserted
  // by then, so the pass has something to take back.
  Store() << "CREATE TRIGGER refuse BEFORE INSERT ON fitxatges_agrupats_device "
             "WHEN NEW.user_id = '8' AND NEW.api_other_num = 1 BEGIN SELECT RAISE(ABORT, 'refused'); END";
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "7", 2, At(300));
  AddPunch("541", "8", 1, At(300));
  AddPunch("541", "8", 2, At(600));
  FactorialDown();
  other_api_.SetReply("/punch1", 503, "{}");

  Run();
  // Of the second 300, user 7's rows were complete and user 8's half done; all of them are gone.
  // OK=2 in the summary counts the two rows of the event at 0.
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), EndpointRow("7", 1, 0, 1)));
  EXPECT_EQ(Setting("541_ultim_llegit"), At(0));
  EXPECT_THAT(LogLines({"ERR: ", "->punch's device to DDBB -> \"541\""}),
              ElementsAre(testing::StartsWith("ERR: ERROR on \"ddbb.execute\": INSERT OR IGNORE INTO "
                                              "fitxatges_agrupats_device"),
                          "->punch's device to DDBB -> \"541\": OK=2 / ERRORS=1"));

  Store() << "DROP TRIGGER refuse";
  Run();
  // The first run found no events and stored no marker, so the second search starts in 2020 again.
  // The third starts at the marker the stopped pass left.
  EXPECT_THAT(SearchesFrom("541"), ElementsAre(kFirstSearch, kFirstSearch, "2024-03-01T09:00:00.000Z"));
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), EndpointRow("7", 1, 0, 1), FactorialRow("7", 2, 300),
                                   EndpointRow("7", 2, 300, 1), FactorialRow("8", 1, 300),
                                   EndpointRow("8", 1, 300, 1), FactorialRow("8", 2, 600),
                                   EndpointRow("8", 2, 600, 1)));
  EXPECT_EQ(Setting("541_ultim_llegit"), At(600));
}

// Another program looking at the store while a device's page is read sees none of its rows: they
// are committed together when the page is done.
TEST_F(PunchJobTest, ThePageOfADeviceIsQueuedAsAWhole) {
  Run();  // creates the store
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  FactorialDown();
  // Atomic because the observer may run on a thread of the fake. The -1 would show that the
  // observer was not called at all.
  std::atomic<int> seenWhileReading{-1};
  bs2_.SetAnswerObserver([&](const fakes::Bs2RecordedRequest& request, int) {
    // When user 8 is asked about, the earlier event of user 7 has been handled but the page is not
    // finished, so this is the moment a row could be seen too early.
    if (request.SubPath() != "users/8") return;
    int rows = -1;
    Store() << "SELECT COUNT(*) FROM fitxatges_agrupats_device", soci::into(rows);
    seenWhileReading = rows;
  });

  Run();
  // The observer holds references to locals of this test and must be taken out before they go.
  bs2_.SetAnswerObserver(nullptr);

  EXPECT_EQ(seenWhileReading, 0);
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), FactorialRow("8", 1, 60)));
}

// The service stopped after a page was queued and before its marker was written: the next run reads
// the page again and queues only what is not queued yet.
TEST_F(PunchJobTest, APageReadAgainAfterItsMarkerWasLostQueuesNothingTwice) {
  AddEndpoint(1);
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  FactorialDown();
  other_api_.SetReply("/punch1", 503, "{}");
  Run();
  // Four rows from two punches, in the order queued; the second run has to leave these untouched
  // and in place.
  const std::vector<Row> first = {FactorialRow("7", 1, 0), EndpointRow("7", 1, 0, 1), FactorialRow("8", 1, 60),
                                  EndpointRow("8", 1, 60, 1)};
  ASSERT_EQ(Queue(), first);

  // Removing the marker puts the store in the state of a stop between the commit of the page and
  // the writing of its marker.
  TAPIRegistry::DelValue(Parameters::ConfigKey, "541_ultim_llegit");
  AddPunch("541", "7", 2, At(120));
  Run();

  std::vector<Row> expected = first;
  expected.push_back(FactorialRow("7", 2, 120));
  expected.push_back(EndpointRow("7", 2, 120, 1));
  EXPECT_EQ(Queue(), expected);
  EXPECT_EQ(Setting("541_ultim_llegit"), At(120));
  // The second page holds three punches, but OK=2 counts only the two rows added for the new one;
  // rows already in the queue are ignored and not counted.
  EXPECT_THAT(LogLines({"->punch's device to DDBB -> \"541\""}),
              ElementsAre("->punch's device to DDBB -> \"541\": OK=4 / ERRORS=0",
                          "->punch's device to DDBB -> \"541\": OK=2 / ERRORS=0"));
}

// The settings store refuses the marker after the page was committed: the page's rows are taken out
// again, and the recorded punch it consumed is put back, so the next run does it all once. Rows
// queued before stay.
TEST_F(PunchJobTest, AMarkerThatCannotBeWrittenTakesThePageBack) {
  // A row of an earlier run and of another device, which must survive when the page of 541 is
  // taken back.
  AddPunch("542", "8", 2, At(0));
  FactorialDown();
  Run();
  const Row earlier = FactorialRow("8", 2, 0, "542");
  ASSERT_THAT(Queue(), ElementsAre(earlier));

  // In UTC, the form in which the record is compared with the event; the local form of the queue
  // would not match.
  const std::string recorded = At(60);
  Store() << "INSERT INTO fitxatges (user_id, tnakey, datetime, api_other_num) VALUES ('7', '1', :t, 0)",
      soci::use(recorded);
  AddPunch("541", "7", 1, At(60));
  AddPunch("541", "8", 1, At(120));
  soci::session settings(*soci::factory_sqlite3(), "db=\"" + store_.path() + "\"");
  // The marker may be written as a new value or as a change of one, so both statements are
  // refused.
  for (const char* when : {"INSERT", "UPDATE"}) {
    settings << std::string("CREATE TRIGGER refuse_marker_") + when + " BEFORE " + when +
                    " ON reg_values WHEN NEW.name = '541_ultim_llegit' BEGIN SELECT RAISE(ABORT, 'refused'); END";
  }
  auto recordedPunches = [this] {
    int n = -1;
    Store() << "SELECT COUNT(*) FROM fitxatges", soci::into(n);
    return n;
  };
  // Clears the lines of the first run, so the comparison sees those of the failing run alone.
  fs::remove_all(serviceDir_ / "logs");

  Run();
  EXPECT_THAT(LogLines({"--> ERROR"}),
              ElementsAre(testing::StartsWith("--> ERROR: TimerRefreshPunch on Read devices and save DD.BB.: ")));
  EXPECT_THAT(Queue(), ElementsAre(earlier));
  // Reading the punch of user 7 deleted its record. If the record did not return, the next run
  // would queue the punch for Factorial although it is already recorded there.
  EXPECT_EQ(recordedPunches(), 1);

  for (const char* when : {"INSERT", "UPDATE"}) settings << std::string("DROP TRIGGER refuse_marker_") + when;
  Run();
  // User 7's punch is again consumed by its record, so only user 8's row is added, and the record
  // is then gone.
  EXPECT_THAT(Queue(), ElementsAre(earlier, FactorialRow("8", 1, 120)));
  EXPECT_EQ(recordedPunches(), 0);
  EXPECT_EQ(Setting("541_ultim_llegit"), At(120));
}

// A marker that cannot say where reading stopped skips its device for the run, with an error line;
// the other devices are read, and the marker stays for the administrator to mend.
TEST_F(PunchJobTest, AMarkerOfTheWrongFormSkipsOnlyItsDevice) {
  struct Case {
    const char* name;
    std::function<void()> store;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"an integer", [this] { SetInteger("541_ultim_llegit", 20240301); },
       "--> ERROR: TimerRefreshPunch on Read device \"541\": \"541_ultim_llegit\" string don't exists."},
      {"no time", [this] { SetString("541_ultim_llegit", "yesterday"); },
       "--> ERROR: TimerRefreshPunch on Read device \"541\": \"541_ultim_llegit\" is not an ISO 8601 date-time: "
       "\"yesterday\""},
  };
  // Stays unread throughout: it would show up in the queue at the end if a bad marker were treated
  // as no marker.
  AddPunch("541", "7", 1, At(0));
  FactorialDown();
  int secondDevice = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(serviceDir_ / "logs");
    // The fake collects requests over the whole test; clearing them makes the expected single
    // search of device 542 hold for each case.
    bs2_.ClearRequests();
    c.store();
    // A new second for each case, 60 and then 120, because the marker of 542 has passed the punch
    // of the case before.
    AddPunch("542", "8", 1, At(++secondDevice * 60));

    Run();

    EXPECT_THAT(SearchesFrom("541"), IsEmpty());
    EXPECT_THAT(SearchesFrom("542"), testing::SizeIs(1));
    EXPECT_THAT(LogLines({"--> ERROR", "->punch's device to DDBB"}),
                ElementsAre(c.line, "->punch's device to DDBB -> \"542\": OK=1 / ERRORS=0"));
    // The skipped device still counts as one of the two selected devices.
    EXPECT_EQ(Setting("info_num_ta_devices"), "2");
  }
  EXPECT_EQ(TAPIRegistry(Parameters::ConfigKey, true).ReadString("541_ultim_llegit"), "yesterday");
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("8", 1, 60, "542"), FactorialRow("8", 1, 120, "542")));
}

TEST_F(PunchJobTest, APunchAlreadyRecordedIsConsumedInsteadOfQueuedForFactorial) {
  AddEndpoint(1);
  Run();  // creates the store
  {
    soci::session db = Store();
    const std::string recorded = At(0);
    // The 0 marks a record for Factorial; endpoint 1 gets no such record, so its row for the same
    // punch is queued.
    db << "INSERT INTO fitxatges (user_id, tnakey, datetime, api_other_num) VALUES ('7', '1', :t, 0)",
        soci::use(recorded);
  }
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  FactorialDown();
  other_api_.SetReply("/punch1", 503, "{}");

  Run();

  // The record is matched by the event's UTC time and stops only the Factorial row.
  EXPECT_THAT(Queue(), ElementsAre(EndpointRow("7", 1, 0, 1), FactorialRow("8", 1, 60), EndpointRow("8", 1, 60, 1)));
  int records = -1;
  soci::session db = Store();
  db << "SELECT COUNT(*) FROM fitxatges", soci::into(records);
  // A record is used up by the punch it matches.
  EXPECT_EQ(records, 0);
  // Three rows were queued: both of user 8 and the endpoint row of user 7. The consumed punch adds
  // nothing to the count.
  EXPECT_THAT(LogTexts(), testing::Contains("->punch's device to DDBB -> \"541\": OK=3 / ERRORS=0"));
}

TEST_F(PunchJobTest, AFailedUserCheckIsLoggedAsAnEventError) {
  AddPunch("541", "8", 1, At(0));
  bs2_.FailWith("GET", "users/8", 404, "");
  FactorialDown();

  Run();

  // A 404 about a user is a failed check, not an answer that the user is unknown: it gets an error
  // line, and the punch is not queued.
  EXPECT_THAT(LogLines({"ERR: "}), ElementsAre(testing::StartsWith("ERR: Error on UserExist: ")));
  EXPECT_THAT(Queue(), IsEmpty());
}

TEST_F(PunchJobTest, FactorialGroupFilterFollowsThePerDeviceOption) {
  struct Case {
    const char* name;
    std::optional<bool> perDevice;      // punch_devices_on_user_groups, nullopt: missing
    std::optional<bool> groupValue;     // userGroup_<G>, nullopt: missing
    std::optional<bool> deviceValue;    // userGroup_<G>_541, nullopt: missing
    bool toFactorial;
  };
  // With the option off or unset only the group's value counts, and an unset one lets the punch
  // through. With it on only the value for group and device counts, and an unset one keeps the
  // punch back. The cases set the other value to the opposite where it matters, to show that it is
  // not looked at.
  const std::vector<Case> cases = {
      {"option missing, group missing", std::nullopt, std::nullopt, std::nullopt, true},
      {"option off, group missing", false, std::nullopt, false, true},
      {"option off, group on", false, true, false, true},
      {"option off, group off", false, false, true, false},
      {"option on, device value missing", true, true, std::nullopt, false},
      {"option on, device value on", true, false, true, true},
      {"option on, device value off", true, true, false, false},
  };
  const std::string groupValue = "userGroup_" + staff_;
  const std::string deviceValue = groupValue + "_541";
  auto set = [this](const std::string& name, const std::optional<bool>& value) {
    if (value) {
      SetBool(name, *value);
    } else {
      // An unset option is deleted explicitly, since a value from the previous case would still be
      // stored.
      TAPIRegistry::DelValue(Parameters::ConfigKey, name);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("punch_devices_on_user_groups", c.perDevice);
    set(groupValue, c.groupValue);
    set(deviceValue, c.deviceValue);
    EXPECT_EQ(service_->UserGroup_Device_Seleccionat("541", staff_), c.toFactorial);
  }
  // A value stored as another kind counts as missing.
  SetBool("punch_devices_on_user_groups", false);
  // The text "yes" is not a boolean. Taken as unset with the option off, it lets the punch
  // through.
  SetString(groupValue, "yes");
  EXPECT_TRUE(service_->UserGroup_Device_Seleccionat("541", staff_));
}

TEST_F(PunchJobTest, PerDeviceGroupFilterDecidesPerDeviceInARun) {
  SetBool("punch_devices_on_user_groups", true);
  // Nothing is set for device 542, which with the per-device option on means that its punches do
  // not go to Factorial.
  SetBool("userGroup_" + staff_ + "_541", true);
  AddPunch("541", "7", 1, At(0));
  AddPunch("542", "7", 2, At(60));
  FactorialDown();

  Run();

  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0)));
  // The marker passes a punch that was filtered out, so changing the filter later does not bring
  // it back.
  EXPECT_EQ(Setting("542_ultim_llegit"), At(60));
  EXPECT_THAT(LogTexts(), testing::Contains("->punch's device to DDBB -> \"542\": OK=0 / ERRORS=0"));
}

TEST_F(PunchJobTest, EndpointFilterMatchesWholeDeviceIdentifiersAndTheGroup) {
  struct Case {
    const char* list;             // other-devices-1, nullptr: missing
    std::optional<bool> group;    // other-usergroups-1-<G>, nullopt: missing
    const char* device;
    bool takes;
  };
  // An unset or blank list takes every device. Otherwise the identifier must match whole: "112"
  // and "5410,1541" contain "12" and "541" but do not count. Commas, semicolons, spaces and a JSON
  // array all separate entries. A group value of false refuses even a listed device.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, "12", true},  {"  ", std::nullopt, "12", true},   {"12", std::nullopt, "12", true},
      {"112", std::nullopt, "12", false},   {"120 121", true, "12", false},     {"11,12;13", true, "12", true},
      {R"(["12","13"])", true, "13", true}, {"541", false, "541", false},       {"", true, "541", true},
      {"5410,1541", std::nullopt, "541", false},
  };
  const std::string groupValue = "other-usergroups-1-" + staff_;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("list ") + (c.list ? c.list : "(missing)") + ", device " + c.device);
    if (c.list) {
      SetString("other-devices-1", c.list);
    } else {
      // Unset and empty are separate cases, so the setting is removed here and not emptied.
      TAPIRegistry::DelValue(Parameters::ConfigKey, "other-devices-1");
    }
    if (c.group) {
      SetBool(groupValue, *c.group);
    } else {
      TAPIRegistry::DelValue(Parameters::ConfigKey, groupValue);
    }
    EXPECT_EQ(service_->OtherApi_Device_Seleccionat(staff_, c.device, 1), c.takes);
  }
}

// ---- draining ---------------------------------------------------------------------------------

TEST_F(PunchJobTest, EndpointRowsCarryTheObservationOfTheirOwnDeviceAndKey) {
  SetBool("userGroup_" + staff_, false);  // nothing for Factorial
  // No endpoint list or group value is set, so endpoint 1 takes the punches of both devices.
  AddEndpoint(1);
  SetInteger("541_tnakey_2_observation", 1);  // the key's label
  SetInteger("542_tnakey_1_observation", 2);  // the device's name
  SetBool("CB_use_debug_info_in_log_file", true);
  AddPunch("541", "7", 2, At(0));
  AddPunch("542", "8", 1, At(60));

  Run();

  const auto calls = other_api_.RequestsTo("/punch1");
  ASSERT_EQ(calls.size(), 2u);
  // Device 541 is set to send the label of the pressed key: key 2 is "Clock out", with its space
  // encoded in the query. Device 542 sends its own name, "Exit".
  EXPECT_EQ(calls[0].query, "u=7&k=2&o=Clock%20out&d=541&g=" + staff_ + "&t=1007");
  EXPECT_EQ(calls[1].query, "u=8&k=1&o=Exit&d=542&g=" + staff_ + "&t=1008");
  EXPECT_THAT(ClockActions(), IsEmpty());
  EXPECT_THAT(Queue(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr(" - DEGUB \"BBDD PostFitxatge:\": \r\nuser_id=7 / user_name=Ann Lee / tnakey=2 / "
                               "datetime=" + LocalAt(0) + " / user_group_id=" + staff_ +
                               " / user_title1007 / device_id=541 / api_other_num=1\r\n"));
  EXPECT_THAT(LogLines({"API-Other-", "->punch's DDBB"}),
              ElementsAre("API-Other-1: " + other_api_.BaseUrl() + "/punch1?" + calls[0].query +
                              " --> {\"received\":true}",
                          "API-Other-1: " + other_api_.BaseUrl() + "/punch1?" + calls[1].query +
                              " --> {\"received\":true}",
                          // Endpoint successes are not counted.
                          "->punch's DDBB to API.Factorial: OK=0 / ERRORS=0"));
}

TEST_F(PunchJobTest, EndpointGetsThePunchInstantInTheLocalTimeOfThisComputer) {
  // A device three hours ahead of UTC: the queue holds its wall clock (12:00+03:00).
  fakes::Bs2Device far;
  far.id = "543";
  far.name = "Far";
  // Three hours ahead, while the fixture's other devices are one hour ahead. If the queued wall
  // clock were sent as it stands, the endpoint would get 12:00 instead of 10:00.
  far.timeZone = {3, 0, false};
  bs2_.AddDevice(far);
  SetBool("device_543", true);
  SetBool("userGroup_" + staff_, false);  // nothing for Factorial
  // Replaces the usual address with one that carries just the time, in a form without an offset,
  // so the receiver cannot correct a wrong zone.
  SetString("other-api-url-1", other_api_.BaseUrl() + "/punch1?at=[datetime;yyyy-mm-dd\"T\"hh:nn:ss]");
  AddPunch("543", "7", 1, At(0));  // 09:00 UTC

  Run();

  const auto calls = other_api_.RequestsTo("/punch1");
  ASSERT_EQ(calls.size(), 1u);
  // The fixture's zone is Europe/Madrid, one hour ahead of UTC in March.
  EXPECT_EQ(calls[0].Param("at"), "2024-03-01T10:00:00");
}

TEST_F(PunchJobTest, PunchIsQueuedForFactorialAndEachEndpointThatTakesIt) {
  // Endpoint 1 is limited to device 542, while endpoint 2 has no list and is allowed for the
  // group.
  AddEndpoint(1, "542");
  AddEndpoint(2);
  SetBool("other-usergroups-2-" + staff_, true);
  AddPunch("541", "7", 1, At(0));
  AddPunch("542", "8", 2, At(60));
  FactorialDown();
  other_api_.SetReply("/punch1", 503, "{}");
  other_api_.SetReply("/punch2", 503, "{}");

  Run();

  // The punch on 541 gives two rows and the one on 542 gives three, Factorial first and then the
  // endpoints by number.
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), EndpointRow("7", 1, 0, 2), FactorialRow("8", 2, 60, "542"),
                                   EndpointRow("8", 2, 60, 1, "542"), EndpointRow("8", 2, 60, 2, "542")));
  // OK counts queued rows and not punches: one punch on this device gives 3.
  EXPECT_THAT(LogTexts(), testing::Contains("->punch's device to DDBB -> \"542\": OK=3 / ERRORS=0"));
}

// Both group filters are read again for every event once BioStar 2 has told its user: a change
// made while the run reads counts from the next event on.
TEST_F(PunchJobTest, EachEventReadsTheGroupFiltersAnew) {
  AddEndpoint(1);
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 2, At(60));
  AddPunch("541", "7", 2, At(120));
  FactorialDown();
  other_api_.SetReply("/punch1", 503, "{}");
  int usersAnswered = 0;
  bs2_.SetAnswerObserver([&](const fakes::Bs2RecordedRequest& request, int) {
    // Other requests to BioStar 2 must not move the count, as it has to follow the events one by
    // one.
    if (request.SubPath().rfind("users/", 0) != 0) return;
    ++usersAnswered;
    // The second answer switches Factorial off and the third switches it on again while endpoint 1
    // goes off. So the first punch is queued for both, the second for the endpoint and the third
    // for Factorial.
    SetBool("userGroup_" + staff_, usersAnswered != 2);
    SetBool("other-usergroups-1-" + staff_, usersAnswered != 3);
  });

  Run();
  // Removes the observer before the local counter it refers to goes out of scope.
  bs2_.SetAnswerObserver(nullptr);

  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), EndpointRow("7", 1, 0, 1), EndpointRow("8", 2, 60, 1),
                                   FactorialRow("7", 2, 120)));
}

TEST_F(PunchJobTest, TheReadingImportsTheExternalSourcesUntilOneFailsAndTheDrainStillRuns) {
  // Source 1: a time-clock table where Bob clocks out at 10:00:30 local time; source 2: a file
  // that is not there.
  const std::string source = (store_.dir() / "timeclock.db").string();
  {
    soci::session db(*soci::factory_sqlite3(), "db=\"" + source + "\"");
    db << "CREATE TABLE clock (IdEsdeveniment INTEGER PRIMARY KEY, EnNo TEXT, InOut INTEGER, DateTime DATETIME, "
          "SentToFactorial INTEGER)";
    // The time has no offset and is read as local time, so it becomes LocalAt(30). The 1 in InOut
    // is found again as key 1 of the queued row.
    db << "INSERT INTO clock VALUES (1, '8', 1, '2024-03-01 10:00:30', 0)";
  }
  const std::vector<std::pair<std::string, std::string>> sources = {{"1", source},
                                                                    {"2", (store_.dir() / "gone.db").string()}};
  for (const auto& [n, file] : sources) {
    SetString("ddbb_to_punch-bbdd-provider-" + n, "SQLite");
    SetString("ddbb_to_punch-ddbb_type-" + n, "001");
    SetString("ddbb_to_punch-database-" + n, file);
    SetString("ddbb_to_punch-table-" + n, "clock");
    // A start before the row's time, so that the row counts as new.
    SetString("ddbb_to_punch-ultim-llegit-" + n, "2024-03-01T00:00:00.000+01:00");
  }
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 2, At(60));
  FactorialDown();

  Run();

  // Imported rows follow those of the devices, even though this one is earlier than user 8's punch
  // at 60. Their device field holds the source's type.
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), FactorialRow("8", 2, 60),
                                   FactorialRow("8", 1, 30, "DDBB_TYPE_001")));
  // The failure of source 2 ends the import, but what source 1 gave is kept and the drain follows.
  // Its one error comes from Factorial, which is down in this test.
  EXPECT_THAT(LogLines({"->DDBB", "->punch's DDBB", "--> ERROR"}),
              ElementsAre("->DDBB from \"1\" to Local DDBB", "->punch's DDBB to DDBB -> \"1\": OK=1 / ERRORS=0",
                          "->DDBB from \"2\" to Local DDBB",
                          testing::StartsWith("--> ERROR: TimerRefreshPunch on Read devices and save DD.BB.: "
                                              "---passem per aqui---"),
                          "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1"));
  // SQLite creates a file that does not exist when it opens it by default; a mistyped path must
  // not leave an empty database behind.
  EXPECT_FALSE(fs::exists(store_.dir() / "gone.db"));
}

TEST_F(PunchJobTest, EmptyQueueLogsAnEmptySummary) {
  Run();
  EXPECT_THAT(LogLines({"START", "#fitxades", "->punch's", "END"}),
              ElementsAre("START refresh-punch: (1)", "#fitxades device \"541\": 0", "#fitxades device \"542\": 0",
                          "->punch's DDBB to API.Factorial: OK=0 / ERRORS=0", "END refresh-punch: (1)"));
  // The counter goes on within the process, so the second run is numbered 2.
  Run();
  EXPECT_THAT(LogTexts(), testing::Contains("START refresh-punch: (2)"));
}

// How one failure of the first clock in ends: with a stopLine the drain stops there and keeps the
// rows, without one the row is removed and the next is tried.
struct DrainCase {
  const char* name;
  std::function<void(FakeFactorial&)> failure;  // on the first clock in only
  std::string logged;                          // the ERROR apiFACTORIAL line begins so
  std::string stopLine;                        // empty: the drain goes on
};

void PrintTo(const DrainCase& c, std::ostream* os) { *os << c.name; }

class PunchDrainTest : public PunchJobTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(PunchDrainTest, StopSignalsKeepTheRowAndEndTheDrainOtherFailuresRemoveIt) {
  const DrainCase& c = GetParam();
  AddPunch("541", "7", 1, At(0));
  // Shows which way the drain went. It is posted in the same run only if the first failure did not
  // stop it.
  AddPunch("541", "8", 1, At(60));
  c.failure(factorial_);
  // The pauses go to the fixture's clock, so the test adds them up without waiting; the difference
  // leaves out what was slept earlier.
  const auto sleptBefore = clock_.Slept();

  Run();

  const bool stops = !c.stopLine.empty();
  const auto lines = LogLines({"ERROR apiFACTORIAL: ", "--> \"", "->punch's DDBB"});
  // Checked with ASSERT because the lines are read by index next; the log is printed to show what
  // came instead.
  ASSERT_EQ(lines.size(), stops ? 3u : 2u) << Log();
  EXPECT_EQ(lines[0].substr(0, c.logged.size()), c.logged);
  if (stops) {
    EXPECT_EQ(lines[1], c.stopLine);
    EXPECT_EQ(lines[2], "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1");
    // The failed row keeps its place in front, so the next run posts the punches in their original
    // order.
    EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), FactorialRow("8", 1, 60)));
    EXPECT_THAT(ClockActions(), IsEmpty());
    EXPECT_EQ(clock_.Slept() - sleptBefore, 2000ms);

    // The next run posts both.
    factorial_.ClearFailures();
    Run();
    EXPECT_THAT(Queue(), IsEmpty());
    // Each punch arrives once, with the time it was made and not the time of the second run.
    EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1007 " + LocalAt(0), "clock_in 1008 " + LocalAt(60)));
  } else {
    EXPECT_EQ(lines[1], "->punch's DDBB to API.Factorial: OK=1 / ERRORS=1");
    EXPECT_THAT(Queue(), IsEmpty());
    EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1008 " + LocalAt(60)));
    // A failure costs 2000 ms and each of the two removed rows 1000 ms. A stopped drain removes
    // nothing, so it has the 2000 ms alone.
    EXPECT_EQ(clock_.Slept() - sleptBefore, 2000ms + 1000ms + 1000ms);
  }
}

// A pattern for the fake; the ".*" leaves open which part of the path stands between "api" and
// "attendance".
const std::string kClockIn = "/api/.*/attendance/shifts/clock_in";
// A 503, a 429, a closed connection and refused credentials may pass or be put right, so the queue
// waits. A 403 or a 400 concerns this one punch and would come back each time, holding up
// everything behind it. The 401 is scripted for two requests, so that a second attempt is refused
// too.
const DrainCase kDrainCases[] = {
    {"ServerError", [](FakeFactorial& f) { f.FailWith("", "POST", kClockIn, 503, "", 1); },
     "ERROR apiFACTORIAL: error_code_50x", "--> \"Error Code 50X\" ==> \"Stop pendent punches for later\""},
    {"RateLimit", [](FakeFactorial& f) { f.FailWith("", "POST", kClockIn, 429, "", 1); },
     "ERROR apiFACTORIAL: error_code_50x", "--> \"Error Code 50X\" ==> \"Stop pendent punches for later\""},
    {"NoAnswer", [](FakeFactorial& f) { f.FailCloseConnection("", "POST", kClockIn, 1); },
     "ERROR apiFACTORIAL: no_ha_passat_per_restrequesthttpprtocolerror",
     "--> \"Access violation at address xxxxxx\" or Error without \"RESTRequestHTTPProtocolError\" or "
     "\"FACTORIAL API Server not accessible\" ==> \"Stop pendent punches for later\""},
    {"CredentialsRefused", [](FakeFactorial& f) { f.FailWith("", "POST", kClockIn, 401, "", 2); },
     "ERROR apiFACTORIAL: error_auth",
     "--> \"FACTORIAL authentication refused\" ==> \"Stop pendent punches for later\""},
    {"Forbidden", [](FakeFactorial& f) { f.FailWith("", "POST", kClockIn, 403, "", 1); },
     "ERROR apiFACTORIAL: [User Id. 7] - " + LocalAt(0) + " - tnakey=in: ", ""},
    {"BadRequest", [](FakeFactorial& f) { f.FailWith("", "POST", kClockIn, 400, R"({"errors":{"messages":["bad"]}})", 1); },
     "ERROR apiFACTORIAL: [User Id. 7] - " + LocalAt(0) + " - tnakey=in: ", ""},
};
INSTANTIATE_TEST_SUITE_P(Draining, PunchDrainTest, ::testing::ValuesIn(kDrainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PunchJobTest, BioStar2NotAnsweringTheAccountLookupKeepsTheRowAndEndsTheDrain) {
  // Two accounts chosen by the top-level user group: the lookup asks BioStar 2 about the user.
  SetInteger("CB_enable_multi_account", 2);
  // The account carries the name of the users' group, which is what this mode compares.
  SetString("factorial-api-name-1", "Staff");
  SetString("factorial-api-name-2", "Other");
  SetString("factorial-api-url-2", factorial_.AccountUrl("acme"));
  SetScrambled("factorial-api-key-2", "acme-key");
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  // Fails the group lookup. The punches can still be read and queued, and the trouble appears when
  // the drain asks for the account.
  bs2_.FailWith("POST", "v2/user_groups/search", 503, "");

  Run();

  const auto lines = LogLines({"ERROR apiFACTORIAL: ", "--> \"", "->punch's DDBB"});
  ASSERT_EQ(lines.size(), 3u) << Log();
  EXPECT_THAT(lines[0], HasSubstr("ERR UServiceProc.LocalitzarAccount on Reading User.Id. 7"));
  EXPECT_EQ(lines[1], "--> \"BIOSTAR 2 API Server not accessible\" ==> \"Stop pendent punches for later\"");
  EXPECT_EQ(lines[2], "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1");
  // Without an answer it is not known whose punch this is. Removing the row would lose it, and
  // trying the next would meet the same failure.
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), FactorialRow("8", 1, 60)));

  bs2_.ClearFailures();
  Run();
  EXPECT_THAT(Queue(), IsEmpty());
  // Both are posted once; the failed lookup of the first run had sent nothing to Factorial.
  EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1007 " + LocalAt(0), "clock_in 1008 " + LocalAt(60)));
}

// ---- failures of this side before any answer keep the rows ----------------------------------

struct MissingSettingCase {
  const char* name;
  const char* setting;  // emptied (or stored as a number) for the first run, put back for the second
  std::string holdLine;
  // Stores a number in place of the text, to show that a value of the wrong kind is treated like
  // an empty one.
  bool otherKind = false;
};

void PrintTo(const MissingSettingCase& c, std::ostream* os) { *os << c.name; }

class PunchMissingSettingTest : public PunchJobTest, public ::testing::WithParamInterface<MissingSettingCase> {};

TEST_P(PunchMissingSettingTest, HoldsTheAccountsRowsUntilTheNextRunDeliversThemOnce) {
  const MissingSettingCase& c = GetParam();
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  // A clock out behind user 7's clock in, so that the order of delivery after the hold can be
  // checked.
  AddPunch("541", "7", 2, At(120));
  // Taken as stored: for the key setting that is the scrambled text, which SetString can therefore
  // write back unchanged.
  const std::string stored = Setting(c.setting);
  if (c.otherKind) {
    SetInteger(c.setting, 5);
  } else {
    SetString(c.setting, "");
  }
  const auto sleptBefore = clock_.Slept();

  Run();

  const auto lines = LogLines({"ERROR apiFACTORIAL: ", "--> \"", "->punch's DDBB"});
  ASSERT_EQ(lines.size(), 3u) << Log();
  EXPECT_THAT(Log(), HasSubstr("\"" + std::string(c.setting) + "\""));
  EXPECT_EQ(lines[1], c.holdLine);
  EXPECT_EQ(lines[2], "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1");
  // All three rows stay. With just the clock-in path missing the clock out could be posted, but it
  // would then reach Factorial before its clock in, so the whole account is held.
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), FactorialRow("8", 1, 60), FactorialRow("7", 2, 120)));
  EXPECT_THAT(ClockActions(), IsEmpty());
  EXPECT_EQ(clock_.Slept() - sleptBefore, 2000ms);  // one failure, told once

  SetString(c.setting, stored);
  Run();
  EXPECT_THAT(Queue(), IsEmpty());
  // The clock out still follows the clock in of the same employee, and nothing is posted twice.
  EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1007 " + LocalAt(0), "clock_in 1008 " + LocalAt(60),
                                          "clock_out 1007 " + LocalAt(120)));
}

const std::string kHoldAccount1 =
    "--> \"FACTORIAL account 1 not configured\" ==> \"Hold its pendent punches for later\"";
const MissingSettingCase kMissingSettingCases[] = {
    {"AccountUrl", "factorial-api-url-1", kHoldAccount1},
    {"AccountKeyWithoutTokens", "factorial-api-key-1", kHoldAccount1},
    {"EndpointPath", "endpoint_clock_in", kHoldAccount1},
    {"AccountUrlOfAnotherKind", "factorial-api-url-1", kHoldAccount1, true},
    {"EndpointPathOfAnotherKind", "endpoint_clock_in", kHoldAccount1, true},
};
INSTANTIATE_TEST_SUITE_P(Draining, PunchMissingSettingTest, ::testing::ValuesIn(kMissingSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PunchJobTest, AMissingSettingOfOneAccountHoldsOnlyThatAccountsRows) {
  SetInteger("CB_enable_multi_account", 1);
  SetString("factorial-api-name-2", "Other");
  SetScrambled("factorial-api-key-2", "acme-key");  // account 2 has no URL
  auto& cache = TUServiceProc::AccountCache();
  // Filling the cache settles the account of both users beforehand, so no lookup is needed: user 7
  // belongs to account 1 and user 8 to account 2.
  cache["U:7"] = {"1", "Acme", true};
  cache["U:8"] = {"2", "Other", true};
  // The rows of the two accounts alternate and start with the held one, so a drain that stopped,
  // or that held the wrong rows, would be noticed at once.
  AddPunch("541", "8", 1, At(0));
  AddPunch("541", "7", 1, At(60));
  AddPunch("541", "8", 2, At(120));
  AddPunch("541", "7", 2, At(180));

  Run();

  // Account 2 has two rows but gives one error: after the first its other row is passed over
  // without being tried.
  EXPECT_THAT(LogLines({"--> \"", "->punch's DDBB"}),
              ElementsAre("--> \"FACTORIAL account 2 not configured\" ==> \"Hold its pendent punches for later\"",
                          "->punch's DDBB to API.Factorial: OK=2 / ERRORS=1"));
  EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1007 " + LocalAt(60), "clock_out 1007 " + LocalAt(180)));
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("8", 1, 0), FactorialRow("8", 2, 120)));

  SetString("factorial-api-url-2", factorial_.AccountUrl("acme"));
  Run();
  EXPECT_THAT(Queue(), IsEmpty());
  // The list covers both runs. Bob's actions come last although his first punch was the earliest,
  // as order is kept within an account and not between a held one and the others.
  EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1007 " + LocalAt(60), "clock_out 1007 " + LocalAt(180),
                                          "clock_in 1008 " + LocalAt(0), "clock_out 1008 " + LocalAt(120)));
}

TEST_F(PunchJobTest, AFailingPerUserTableKeepsTheRowAndEndsTheDrain) {
  Run();  // creates the store
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  // Makes writing the per-user state fail while the queue table still works, so the punches are
  // queued normally before the drain meets the failure.
  Store() << "CREATE TRIGGER broken BEFORE INSERT ON tnakey BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END";
  TAppService::RunCount = 0;
  fs::remove_all(serviceDir_ / "logs");

  Run();

  const auto lines = LogLines({"ERROR apiFACTORIAL: ", "--> \"", "->punch's DDBB"});
  ASSERT_EQ(lines.size(), 3u) << Log();
  EXPECT_THAT(lines[0], HasSubstr("SetGetAndDelete_tnaKey ERROR"));
  // Stops everything instead of holding one account, since the local store serves all of them.
  EXPECT_EQ(lines[1], "--> \"Local store not accessible\" ==> \"Stop pendent punches for later\"");
  EXPECT_EQ(lines[2], "->punch's DDBB to API.Factorial: OK=0 / ERRORS=1");
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), FactorialRow("8", 1, 60)));
  // The state is written before the punch is posted, so after this failure a repeated punch cannot
  // reach Factorial twice.
  EXPECT_THAT(ClockActions(), IsEmpty());
}

TEST_F(PunchJobTest, EndpointRowsWithoutTheirAddressAreHeldWhileFactorialGoesOn) {
  AddEndpoint(1);
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  // Stops the first drain at its first row, which leaves the Factorial and the endpoint rows of
  // both punches for the run under test.
  FactorialDown();
  Run();  // queues both rows of both punches
  factorial_.ClearFailures();
  const std::string address = Setting("other-api-url-1");
  // Emptied after the rows were queued: the endpoint is already part of the queue and loses its
  // address only for the drain.
  SetString("other-api-url-1", "");

  Run();

  // Two rows wait, but the line appears once, as the second is passed over.
  EXPECT_THAT(LogLines({"--> \"API-Other-1"}),
              ElementsAre("--> \"API-Other-1 not accessible\" ==> \"Stop pendent punches for later\""));
  EXPECT_THAT(Queue(), ElementsAre(EndpointRow("7", 1, 0, 1), EndpointRow("8", 1, 60, 1)));
  EXPECT_EQ(ClockActions().size(), 2u);

  SetString("other-api-url-1", address);
  Run();
  EXPECT_THAT(Queue(), IsEmpty());
  // One call per punch, both from the last run; without an address nothing could have been sent
  // before.
  EXPECT_EQ(other_api_.RequestsTo("/punch1").size(), 2u);
}

// One behaviour of the endpoint that lasts for the whole run, unlike the Factorial cases, where
// only the first call fails.
struct EndpointDrainCase {
  const char* name;
  std::function<void(fakes::FakeOtherApi&)> failure;
  std::size_t calls;  // requests that reached the endpoint
  bool held;          // the endpoint's rows stay for the next run
};

void PrintTo(const EndpointDrainCase& c, std::ostream* os) { *os << c.name; }

class PunchEndpointDrainTest : public PunchJobTest, public ::testing::WithParamInterface<EndpointDrainCase> {};

TEST_P(PunchEndpointDrainTest, PassingFailuresHoldTheEndpointWhileTheOthersGoOn) {
  const EndpointDrainCase& c = GetParam();
  AddEndpoint(1);
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  c.failure(other_api_);
  const auto sleptBefore = clock_.Slept();

  Run();

  // Factorial gets its punches whatever the endpoint does.
  EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1007 " + LocalAt(0), "clock_in 1008 " + LocalAt(60)));
  // A held endpoint is tried once and its second row is skipped. A stopped server records no call
  // at all. Failures that do not hold it give one call for each row.
  EXPECT_EQ(other_api_.RequestsTo("/punch1").size(), c.calls);
  const auto errors = LogLines({"ERROR apiOTHER Num.1: "});
  const auto held = LogLines({"--> \"API-Other-1 not accessible\""});
  if (c.held) {
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_THAT(held, ElementsAre("--> \"API-Other-1 not accessible\" ==> \"Stop pendent punches for later\""));
    EXPECT_THAT(Queue(), ElementsAre(EndpointRow("7", 1, 0, 1), EndpointRow("8", 1, 60, 1)));
    EXPECT_THAT(LogTexts(), testing::Contains("->punch's DDBB to API.Factorial: OK=2 / ERRORS=1"));
    // Four rows, of which the two for Factorial are removed at 1000 ms each. The endpoint's first
    // row costs 2000 ms for its failure, and the skipped one costs nothing.
    EXPECT_EQ(clock_.Slept() - sleptBefore, 1000ms + 2000ms + 1000ms);
  } else {
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_THAT(held, IsEmpty());
    EXPECT_THAT(Queue(), IsEmpty());
    EXPECT_THAT(LogTexts(), testing::Contains("->punch's DDBB to API.Factorial: OK=2 / ERRORS=2"));
    // All four rows are removed, 1000 ms each, and both endpoint rows fail, 2000 ms each, so 8000
    // ms together.
    EXPECT_EQ(clock_.Slept() - sleptBefore, 4 * 1000ms + 2 * 2000ms);
  }
}

// A 503, a 429 and no answer can pass, so the rows wait. A 404, or a 200 whose body is not JSON,
// counts as an error and removes the row.
const EndpointDrainCase kEndpointDrainCases[] = {
    {"ServerError", [](fakes::FakeOtherApi& api) { api.SetReply("/punch1", 503, "{}"); }, 1, true},
    {"RateLimit", [](fakes::FakeOtherApi& api) { api.SetReply("/punch1", 429, "{}"); }, 1, true},
    {"NoAnswer", [](fakes::FakeOtherApi& api) { api.Stop(); }, 0, true},
    {"NotFound", [](fakes::FakeOtherApi& api) { api.SetReply("/punch1", 404, R"({"error":"no"})"); }, 2, false},
    {"NotJson", [](fakes::FakeOtherApi& api) { api.SetReply("/punch1", 200, "accepted", "text/plain"); }, 2, false},
};
INSTANTIATE_TEST_SUITE_P(Draining, PunchEndpointDrainTest, ::testing::ValuesIn(kEndpointDrainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PunchJobTest, HeldEndpointRowsAreDeliveredByTheNextRun) {
  AddEndpoint(1);
  AddEndpoint(2);
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  // In the first run even the endpoints get nothing, because Factorial's failure on the first row
  // ends the drain for everyone.
  FactorialDown();
  other_api_.SetReply("/punch1", 503, "{}");

  Run();
  // Factorial stops the drain at its first row: everything stays.
  EXPECT_THAT(Queue(), ElementsAre(FactorialRow("7", 1, 0), EndpointRow("7", 1, 0, 1), EndpointRow("7", 1, 0, 2),
                                   FactorialRow("8", 1, 60), EndpointRow("8", 1, 60, 1), EndpointRow("8", 1, 60, 2)));

  factorial_.ClearFailures();
  Run();
  // Endpoint 1 fails at its first row and is held; Factorial and endpoint 2 go on past it.
  EXPECT_THAT(Queue(), ElementsAre(EndpointRow("7", 1, 0, 1), EndpointRow("8", 1, 60, 1)));
  // Endpoint 2 gets both punches in the run in which endpoint 1 is held.
  EXPECT_EQ(other_api_.RequestsTo("/punch2").size(), 2u);

  other_api_.ClearScript("/punch1");
  Run();
  EXPECT_THAT(Queue(), IsEmpty());
  const auto calls = other_api_.RequestsTo("/punch1");
  // One call failed in the second run and two were answered in the third; the first run made none.
  // That is why the delivered punches are calls 1 and 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].Param("u"), "7");
  EXPECT_EQ(calls[2].Param("u"), "8");
}

// ---- status values, event export and the failures of a run ----------------------------------

TEST_F(PunchJobTest, EveryDeviceGetsItsStatusValueAndTheExportUsesTheRunsLists) {
  AddDevice("543", "Store", {});  // not selected
  const fs::path exports = store_.dir() / "exports";
  fs::create_directories(exports);
  bs2_.SetExportFolder(exports);
  SetString("event_export_path", exports.string());
  // "selected" for events and devices leaves the choice to the job, which has to fill in the lists
  // it worked with in this run.
  SetString("gestio_peticions__EVENTS", Json{{"events", "selected"},
                                             {"devices", "selected"},
                                             {"from", "2024-03-01T00:00:00Z"},
                                             {"to", "2024-03-02T00:00:00Z"},
                                             {"email", "ops@example.com"}}
                                            .dump());
  AddPunch("541", "7", 1, At(0));

  Run();

  EXPECT_EQ(Setting("info_num_devices"), "3");
  EXPECT_EQ(Setting("info_num_ta_devices"), "2");
  // The values are numbered from 1 in the order of the devices, and "ta" tells whether a device is
  // selected for punches. Device 543 gets an entry too, with 0.
  for (const auto& [k, id, ta] : std::vector<std::tuple<int, std::string, int>>{{1, "541", 1}, {2, "542", 1}, {3, "543", 0}}) {
    const Json entry = Json::parse(Setting("info_num_devices_" + std::to_string(k)));
    EXPECT_EQ(entry["id"], id);
    EXPECT_EQ(entry["ta"], ta);
  }
  // A device that is not selected has its status stored but is not searched for events.
  EXPECT_THAT(SearchesFrom("543"), IsEmpty());

  const auto exportsAsked = bs2_.RequestsTo("POST", "events/export");
  // Guards the index below and shows that the request was carried out once.
  ASSERT_EQ(exportsAsked.size(), 1u);
  const Json conditions = exportsAsked[0].Json()["Query"]["conditions"];
  // The two selected devices, without 543.
  EXPECT_EQ(conditions[1]["values"], Json::parse(R"(["541","542"])"));
  // The event types of the setting event_type_punches, turned from its quoted list into separate
  // values.
  EXPECT_EQ(conditions[2]["values"], Json::parse(R"(["4867","4865"])"));
  // A request that was carried out is emptied, so the next run does not export again.
  EXPECT_EQ(Setting("gestio_peticions__EVENTS"), "");
  // The export comes after the run's END line.
  EXPECT_THAT(LogLines({"END refresh-punch", "Gestió Peticio Events"}),
              ElementsAre("END refresh-punch: (1)", "Gestió Peticio Events: \"event-export-1.csv\""));
}

TEST_F(PunchJobTest, AFailingStoreEndsTheDrainWithoutItsSummary) {
  Run();  // creates the store
  soci::session db = Store();
  // Lets rows in but not out: the queue fills normally, and the first removal after a posted punch
  // fails.
  db << "CREATE TRIGGER keep BEFORE DELETE ON fitxatges_agrupats_device BEGIN SELECT RAISE(ABORT, 'kept'); END";
  AddPunch("541", "7", 1, At(0));
  AddPunch("541", "8", 1, At(60));
  TAppService::RunCount = 0;
  fs::remove_all(serviceDir_ / "logs");

  Run();

  // The summary is missing because the failure left the drain before it; the run itself goes on to
  // its END line.
  EXPECT_THAT(LogLines({"--> ERROR", "->punch's DDBB", "END"}),
              ElementsAre(testing::StartsWith("--> ERROR: Refresh-Punch on Upload DDBB-Punch's to Factorial: "),
                          "END refresh-punch: (1)"));
  // The first punch was posted; its row could not be removed, and the drain went no further.
  EXPECT_THAT(ClockActions(), ElementsAre("clock_in 1007 " + LocalAt(0)));
  // Going on would post more punches whose rows cannot be removed, and each of those would be
  // posted again later.
  EXPECT_EQ(Queue().size(), 2u);
}

TEST_F(PunchJobTest, AFailedEventExportIsLoggedAfterTheEndLineAndKept) {
  const std::string request = Json{{"events", "all"},
                                   {"devices", "all"},
                                   {"from", "2024-03-01T00:00:00Z"},
                                   {"to", "2024-03-02T00:00:00Z"},
                                   {"email", "ops@example.com"}}
                                  .dump();
  SetString("gestio_peticions__EVENTS", request);
  // The fake answers the request but reports an error in it, so this is a refusal by BioStar 2 and
  // not a broken connection.
  bs2_.FailNotOk("POST", "events/export", "20", "bad export");

  Run();

  EXPECT_THAT(LogLines({"END refresh-punch", "--> ERROR"}),
              ElementsAre("END refresh-punch: (1)",
                          testing::StartsWith("--> ERROR: TimerRefreshPunch: Gestió Peticio Events: ")));
  // Kept unchanged, so a later run can try the export again.
  EXPECT_EQ(Setting("gestio_peticions__EVENTS"), request);
}

TEST_F(PunchJobTest, EachFailureOfARunIsLoggedWhereItHappens) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::vector<std::string> lines;  // how the texts of the run begin, without the device details
    bool exported;                   // the pending export was asked
  };
  const std::vector<std::string> prefixes = {"START", "END", "--> ERROR", "->punch's DDBB"};
  const std::string request = Json{{"events", "all"},
                                   {"devices", "all"},
                                   {"from", "2024-03-01T00:00:00Z"},
                                   {"to", "2024-03-02T00:00:00Z"},
                                   {"email", "ops@example.com"}}
                                  .dump();
  // A refused login ends the run before its START line, and a store that cannot be opened ends it
  // just after; neither reaches the export. When the device list or an event search fails, the run
  // still gets to END and the export is asked for.
  const std::vector<Case> cases = {
      {"login refused", [this] { SetScrambled("bs2-password", "wrong"); },
       {"--> ERROR: TimerRefreshPunch: Invalid Login"}, false},
      {"store cannot be opened", [this] { fs::create_directories(serviceDir_ / "DDBB.db"); },
       {"START refresh-punch: (1)", "--> ERROR: TimerRefreshPunch: "}, false},
      {"device list failing", [this] { bs2_.FailWith("GET", "devices", 500, ""); },
       {"START refresh-punch: (1)", "--> ERROR: Refresh-Punch: HTTPProtocolError:500", "END refresh-punch: (1)"},
       true},
      {"event search refused", [this] { bs2_.FailNotOk("POST", "events/search", "20", "bad query"); },
       {"START refresh-punch: (1)", "--> ERROR: TimerRefreshPunch on Read devices and save DD.BB.: Error getEvents",
        "->punch's DDBB to API.Factorial: OK=0 / ERRORS=0", "END refresh-punch: (1)"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TAppService::RunCount = 0;
    fs::remove_all(serviceDir_ / "logs");
    // Removes the store, or the directory of that name that the second case put in its place, so
    // that the next case can open one.
    fs::remove_all(serviceDir_ / "DDBB.db");
    SetScrambled("bs2-password", kPassword);
    bs2_.ClearFailures();
    bs2_.ClearRequests();
    // Set again for each case, because an export that succeeded has emptied it.
    SetString("gestio_peticions__EVENTS", request);
    // Has to come after the resets, which would otherwise undo the failure.
    c.failure();

    Run();

    const std::vector<std::string> lines = LogLines(prefixes);
    ASSERT_EQ(lines.size(), c.lines.size()) << Log();
    // Compares the beginnings only, as the rest of a line holds details of the library or the
    // system.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, c.lines[i].size()), c.lines[i]);
    EXPECT_EQ(bs2_.RequestsTo("POST", "events/export").size(), c.exported ? 1u : 0u);
  }
  // A refused search ends the device pass: the second device is not read, nor counted.
  EXPECT_EQ(bs2_.RequestsTo("POST", "events/search").size(), 1u);
  // The device count is written only after a complete pass over the devices, and none of the four
  // cases got that far.
  EXPECT_FALSE(TAPIRegistry(Parameters::ConfigKey, true).ValueExists("info_num_devices"));
}

}  // namespace
