// The BioStar 2 client against the fake BioStar 2: event search and event export.
#include "TDM_BS2API.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shared/TDM_BS2APITestFixture.h"

namespace {

using namespace bs2test;
using namespace std::chrono;

// The client puts this text between the brackets of a "values" list as it stands, so the quotes
// stay and the codes go out as JSON strings. The unquoted form "4867, 4865" goes out as numbers
// instead.
constexpr const char* kPunchTypes = R"("4867","4865")";
// Earlier than any punch these tests add, so a search from here finds them all. In the request
// body it becomes 2020-01-01T00:00:00.000Z.
constexpr const char* kFirstMarker = "2020-01-01T00:00:00.000+00:00";

// Every test starts with device 541 and user 7 in the fake, the two that AddPunch refers to. Tests
// add punches straight to the fake and log in through the client. LogIn clears the recorded
// requests, so OnlyRequest then sees just the search or export under test.
class BS2EventTest : public BS2ClientTest {
 protected:
  void SetUp() override {
    // The base sets the log folder that LogText reads, so it has to run too.
    BS2ClientTest::SetUp();
    fakes::Bs2Device entrance;
    entrance.id = "541";
    entrance.name = "Entrance";
    // With this zone 08:00Z on 1 July is expected back as 09:00+01:00: one hour ahead, with no
    // summer hour added.
    entrance.timeZone = {1, 0, false};
    fake.AddDevice(entrance);
    fakes::Bs2User ann;
    ann.userId = "7";
    ann.name = "Ann Lee";
    fake.AddUser(ann);
  }

  // Returns the id the fake gave the event, which tests compare with what the client loaded. Type
  // 9999 is passed for a punch that the event type list must keep out of the result.
  std::string AddPunch(const std::string& datetime, int type = 4867) {
    fakes::Bs2Event event;
    event.datetime = datetime;
    event.deviceId = "541";
    event.userId = "7";
    event.eventTypeCode = type;
    event.tnaKey = 1;
    // A row without its hint key is expected to be skipped, as the test of unloadable rows shows.
    event.hint = "h";
    return fake.AddEvent(event);
  }

  // "2024-03-01T09:00:00.00Z" plus `seconds`, in BioStar 2's form.
  static std::string At(int seconds) {
    const auto t = sys_days{2024y / March / 1} + 9h + std::chrono::seconds(seconds);
    // Splitting off the whole days lets a large count carry into minutes, hours and the date:
    // At(5000) is 10:23:20 on the same day.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss hms{t - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.00Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
  }

  // Keeps the order of the list, so comparing the result checks the sorting as well as the
  // content. Id() is a number and the fake's ids are text, hence the conversion.
  std::vector<std::string> IdsOf(const TMarcatges& events) {
    std::vector<std::string> ids;
    for (const auto& event : events) ids.push_back(std::to_string(event->Id()));
    return ids;
  }
};

// A marker alone gives a datetime condition with operator 5, a marker with an end time gives
// operator 3 with both values, and an empty marker gives no datetime condition. Times are
// rewritten to UTC with milliseconds: 10:05:00+01:00 becomes 09:05:00.000Z.
TEST_F(BS2EventTest, SearchBodyIsBuiltFromTheMarkerTheDeviceAndTheEventTypes) {
  LogIn();
  struct Case {
    const char* name;
    std::string marker;
    std::string until;
    std::string types;
    std::string conditions;
  };
  const std::string device = R"({"column":"device_id","operator":0,"values":["541"]})";
  const std::vector<Case> cases = {
      {"after the first marker", kFirstMarker, "", kPunchTypes,
       R"({"column":"datetime","operator":5,"values":["2020-01-01T00:00:00.000Z"]},)" + device +
           R"(,{"column":"event_type_id","operator":2,"values":["4867","4865"]})"},
      {"between two times", "2024-03-01T10:05:00+01:00", "2024-03-02T00:00:00Z", kPunchTypes,
       R"({"column":"datetime","operator":3,"values":["2024-03-01T09:05:00.000Z","2024-03-02T00:00:00.000Z"]},)" +
           device + R"(,{"column":"event_type_id","operator":2,"values":["4867","4865"]})"},
      {"no marker", "", "", "4867, 4865",
       device + R"(,{"column":"event_type_id","operator":2,"values":[4867,4865]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // OnlyRequest expects exactly one recorded request, so those of the previous case must go
    // first.
    fake.ClearRequests();
    TMarcatges events;
    api.getEvents(response, events, c.marker, "541", c.types, 3000, c.until);
    auto request = OnlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/events/search");
    EXPECT_EQ(request.Header("bs-session-id"), api.bs_session_id);
    EXPECT_EQ(request.body, R"({"Query":{"limit":3000,"conditions":[)" + c.conditions +
                                R"(],"orders":[{"column":"datetime","descending":false}]}})");
    EXPECT_TRUE(response.ok) << response.message;
  }
}

// The type list is inserted into JSON text, so it must form a flat list of strings or numbers once
// bracketed. The second case would turn into ["4867"],"limit":[0], which closes the list early and
// adds a member to the condition.
TEST_F(BS2EventTest, AnInvalidEventTypeListOrMarkerFailsBeforeSearching) {
  LogIn();
  struct Case {
    const char* name;
    std::string marker;
    std::string types;
    std::string mentions;
  };
  const std::vector<Case> cases = {
      {"single quotes left", kFirstMarker, "'4867','4865'", "event type list"},
      {"breaks out of the list", kFirstMarker, R"("4867"],"limit":[0)", "event type list"},
      {"an object", kFirstMarker, R"({"code":4867})", "event type list"},
      {"a nested list", kFirstMarker, "[4867]", "event type list"},
      {"a Boolean", kFirstMarker, "true", "event type list"},
      {"unreadable marker", "yesterday", kPunchTypes, "yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMarcatges events;
    Failure failure = FailureOf([&] { api.getEvents(response, events, c.marker, "541", c.types, 3000, ""); });
    EXPECT_NE(failure.text.find(c.mentions), std::string::npos) << failure.text;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(failure.text.rfind("BioStar 2 POST events/search: ", 0), 0u) << failure.text;
  }
  // Nothing is cleared inside the loop, so this covers all the cases together.
  EXPECT_TRUE(fake.Requests().empty());
}

// The later punch is added first, so the expected order can come only from sorting by time. The
// punch of type 9999 lies inside the time range and is left out by its type alone.
TEST_F(BS2EventTest, EventsLoadOldestFirstWithTheDevicesLocalTime) {
  const std::string second = AddPunch("2024-07-01T08:05:00.00Z");
  const std::string first = AddPunch("2024-07-01T08:00:00.00Z");
  AddPunch("2024-07-01T08:10:00.00Z", 9999);
  LogIn();

  TMarcatges events;
  api.getEvents(response, events, kFirstMarker, "541", kPunchTypes, 3000, "");

  EXPECT_TRUE(response.ok);
  EXPECT_EQ(IdsOf(events), (std::vector<std::string>{first, second}));
  EXPECT_EQ(events[0]->DatetimeZone(), "2024-07-01T09:00:00.000+01:00");
  EXPECT_EQ(events[0]->User().Id(), "7");
  EXPECT_EQ(events[0]->User().Name(), "Ann Lee");
  EXPECT_EQ(events[0]->Device().Id(), "541");
  EXPECT_EQ(events[0]->TnaKey(), 1);
}

TEST_F(BS2EventTest, AnUnloadableRowIsSkippedWithAnErrLineAndTheOthersKept) {
  const std::string before = AddPunch(At(0));
  // The event just added serves as a template in the fake's own JSON form. Each copy needs its own
  // id and time, because the log lines are told apart by id.
  Json bad = fake.Events().back();
  bad["id"] = "9000";
  bad["datetime"] = At(5);
  bad.erase("hint");
  fake.AddRawEvent(bad);
  Json worse = fake.Events().front();
  worse["id"] = "9001";
  worse["datetime"] = At(3);
  // Here the fault is a user object without an id, where the row above lacks a whole key.
  worse["user_id"] = Json{{"name", "no id"}};
  fake.AddRawEvent(worse);
  const std::string after = AddPunch(At(10));
  LogIn();

  TMarcatges events;
  // Starts with a value that the call must replace.
  std::string skipped = "stale";
  api.getEvents(response, events, kFirstMarker, "541", kPunchTypes, 3000, "", &skipped);

  EXPECT_EQ(IdsOf(events), (std::vector<std::string>{before, after}));
  // The bad rows lie at At(3) and At(5), and the later time is reported although that row was
  // added to the fake first.
  EXPECT_EQ(skipped, At(5));
  const std::string log = LogText();
  EXPECT_NE(log.find("ERR: BioStar 2 event 9000 of device 541 skipped: "), std::string::npos) << log;
  EXPECT_NE(log.find("ERR: BioStar 2 event 9001 of device 541 skipped: "), std::string::npos) << log;
}

// Missing rows in an OK reply mean an empty result, not an error. A response code other than "0"
// clears response.ok without raising, and the rows sent with it are not loaded, even under HTTP
// status 200.
TEST_F(BS2EventTest, RepliesWithoutRowsOrNotOkAddNothing) {
  LogIn();
  // Without a forced reply the search would find this punch, so an empty list is due to the reply.
  AddPunch(At(0));
  struct Case {
    const char* name;
    int status;
    std::string reply;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"rows null", 200, R"({"EventCollection":{"rows":null},"Response":{"code":"0"}})", true},
      {"no collection", 200, R"({"Response":{"code":"0"}})", true},
      {"not ok", 400, R"({"Response":{"code":"20","message":"bad query"}})", false},
      {"ok false with rows", 200,
       R"({"EventCollection":{"rows":[{"id":"1"}]},"Response":{"code":"1","message":"x"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.FailWith("POST", "events/search", c.status, c.reply);
    TMarcatges events;
    api.getEvents(response, events, kFirstMarker, "541", kPunchTypes, 3000, "");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(response.ok, c.ok);
    fake.ClearFailures();
  }
}

// There are 3005 punches for a page of 3000, so the page ends with two of the seven at At(5000).
// Those two are dropped: the next search looks strictly after the marker, and a marker of At(5000)
// would lose the other five. The page thus gives 2998 events and the next search all seven.
TEST_F(BS2EventTest, AFullPageLeavesItsLastSecondForTheNextSearch) {
  for (int i = 0; i < 2998; ++i) AddPunch(At(i));
  std::vector<std::string> lastSecond;
  for (int i = 0; i < 7; ++i) lastSecond.push_back(AddPunch(At(5000)));
  LogIn();

  TMarcatges page;
  api.getEvents(response, page, kFirstMarker, "541", kPunchTypes, 3000, "");
  ASSERT_EQ(page.size(), 2998u);
  std::string marker;
  // Folds the page into its latest time, starting from an empty marker, and gives At(2997).
  for (const auto& event : page) marker = event->DatetimeBigger(marker);
  EXPECT_EQ(marker, At(2997));

  TMarcatges next;
  api.getEvents(response, next, marker, "541", kPunchTypes, 3000, "");
  EXPECT_EQ(IdsOf(next), lastSecond);
}

// All six punches share one second, so dropping the last second would empty the page and leave the
// marker where it was. The five rows are therefore kept.
TEST_F(BS2EventTest, AFullPageWithinOneSecondIsTakenWhole) {
  for (int i = 0; i < 6; ++i) AddPunch(At(0));
  LogIn();

  TMarcatges page;
  api.getEvents(response, page, kFirstMarker, "541", kPunchTypes, 5, "");
  EXPECT_EQ(page.size(), 5u);
}

// This overload takes both times before the device and sends them unchanged, offset included,
// where the marker overload rewrites them to UTC. Both ends are inclusive: At(10) and At(20) are
// found, At(0) and At(30) are not.
TEST_F(BS2EventTest, SearchBetweenTwoTimesSendsThemAsGivenInTheAskedOrder) {
  AddPunch(At(0));
  const std::string first = AddPunch(At(10));
  AddPunch(At(15), 9999);
  const std::string second = AddPunch(At(20));
  AddPunch(At(30));
  LogIn();
  const std::string from = "2024-03-01T10:00:10+01:00";  // At(10) in another zone
  const std::string to = At(20);
  struct Case {
    const char* name;
    bool descending;
    std::vector<std::string> ids;
  };
  for (const Case& c : {Case{"newest first", true, {second, first}}, Case{"oldest first", false, {first, second}}}) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    TMarcatges events;
    api.getEvents(response, events, from, to, "541", kPunchTypes, c.descending);
    auto request = OnlyRequest();
    EXPECT_EQ(request.target, "/api/events/search");
    EXPECT_EQ(request.body, R"({"Query":{"limit":3000,"conditions":[{"column":"datetime","operator":3,"values":[")" +
                                from + R"(",")" + to + R"("]},{"column":"device_id","operator":0,"values":["541"]},)" +
                                R"({"column":"event_type_id","operator":2,"values":["4867","4865"]}],)" +
                                R"("orders":[{"column":"datetime","descending":)" + (c.descending ? "true" : "false") +
                                "}]}}");
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(IdsOf(events), c.ids);
  }

  fake.FailNotOk("POST", "events/search", "20", "bad query");
  TMarcatges none;
  api.getEvents(response, none, from, to, "541", kPunchTypes, true);
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(none.empty());
}

// Unlike the marker search, this one keeps the last second of a full page. Newest first, the 3000
// rows are the ten at At(5000) and then At(2994) down to At(5), which is 2990 more. At(0) to At(4)
// fall beyond the limit.
TEST_F(BS2EventTest, SearchBetweenTwoTimesTakesAFullPageWhole) {
  for (int i = 0; i < 2995; ++i) AddPunch(At(i));
  for (int i = 0; i < 10; ++i) AddPunch(At(5000));
  LogIn();

  TMarcatges events;
  api.getEvents(response, events, At(0), At(6000), "541", kPunchTypes, true);
  ASSERT_EQ(events.size(), 3000u);
  EXPECT_EQ(events.front()->Datetime(), At(5000));
  EXPECT_EQ(events.back()->Datetime(), At(5));
}

// ---------------------------------------------------------------------------------------------
// Export

TEST_F(BS2EventTest, ExportSendsItsQueryAndReturnsTheFileName) {
  AddPunch(At(0));
  LogIn();
  // Columns and headers pair up by position, eight of each, so a change to one list needs the same
  // change in the other.
  const std::string tail =
      R"(],"columns":["datetime","door_id.name","device_id.id","device_id.name","user_group_id","user_id",)"
      R"("event_type_id","tna_key"],"headers":["Date","Door","Device ID","Device","User Group","User","Event",)"
      R"("TNA Key"],"orders":[{"column":"datetime","descending":false}]}})";
  const std::string time =
      R"({"column":"datetime","operator":3,"values":["2024-03-01T08:00:00.000Z","2024-03-02T08:00:00.000Z"]})";
  struct Case {
    const char* name;
    std::string devices;
    std::string types;
    std::string conditions;
  };
  // The word "all" leaves the condition out altogether. A list is bracketed as in the search, so
  // quoted ids stay strings and 4867 stays a number.
  const std::vector<Case> cases = {
      {"all", "all", "all", time},
      {"lists", R"("541","542")", "4867",
       time + R"(,{"column":"device_id","operator":0,"values":["541","542"]})" +
           R"(,{"column":"event_type_id","operator":2,"values":[4867]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    // The types come before the devices in the arguments, but after them in the body.
    std::string file = api.getEventsExport(response, "2024-03-01T09:00:00+01:00", "2024-03-02T08:00:00Z", c.types,
                                           c.devices, 3000);
    auto request = OnlyRequest();
    EXPECT_EQ(request.target, "/api/events/export");
    EXPECT_EQ(request.body, R"({"Query":{"limit":3000,"conditions":[)" + c.conditions + tail);
    // Stops the test here if nothing was exported, since back() on an empty list is undefined.
    ASSERT_FALSE(fake.ExportedFiles().empty());
    EXPECT_EQ(file, fake.ExportedFiles().back());
  }

  // No event lies in this range, and the empty name comes with response.ok set, so an empty name
  // alone does not mean failure.
  EXPECT_EQ(api.getEventsExport(response, "2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z", "all", "all", 3000), "");
  EXPECT_TRUE(response.ok);
}

// A name holding a slash or a backslash, or being just "..", is refused. The error text starts
// with the request body and a line break, so the log shows which query led to it.
TEST_F(BS2EventTest, AnExportFileNameThatIsNotAPlainNameFailsWithTheBody) {
  AddPunch(At(0));
  LogIn();
  for (const char* name : {"../../etc/passwd", "C:\\Windows\\x.csv", "..", "sub/dir.csv"}) {
    SCOPED_TRACE(name);
    fake.ClearRequests();
    fake.SetNextExportFileName(name);
    Failure failure = FailureOf(
        [&] { api.getEventsExport(response, "2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z", "all", "all", 3000); });
    const std::string body = OnlyRequest().body;
    // The 2 is the length of the line break after the body.
    EXPECT_EQ(failure.text.substr(0, body.size() + 2), body + "\r\n");
    EXPECT_NE(failure.text.find("is not a plain file name"), std::string::npos) << failure.text;
  }
}

}  // namespace
