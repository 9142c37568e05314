// The BioStar 2 client against the fake BioStar 2: event types, doors, the time-and-attendance
// call, and the new login after an expired session on these and the other offered calls.
#include "TDM_BS2API.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/TDM_BS2APITestFixture.h"

namespace {

using namespace bs2test;

// ---------------------------------------------------------------------------------------------
// Event types

TEST_F(BS2ClientTest, EventTypesAreReadAndFilteredByName) {
  LogIn();
  Json reply = api.getEventTypes(response);
  EXPECT_EQ(OnlyRequest().target, "/api/event_types");
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(reply["EventTypeCollection"]["rows"].size(), 9u);

  TEventTypes types;
  // A type is kept when its name contains at least one of these parts. IDENTIFY_SUCCESS_FINGER
  // contains two of them and is still listed once.
  api.getEventTypesList(response, types, {"IDENTIFY_SUCCESS", "FINGER", "FAIL"});
  std::vector<std::string> codes;
  for (const auto& type : types.eventTypes) codes.push_back(std::to_string(type->Code()) + " " + type->Name());
  EXPECT_EQ(codes, (std::vector<std::string>{"4865 IDENTIFY_SUCCESS_FINGER", "4867 IDENTIFY_SUCCESS_FINGER_PIN",
                                             "4868 IDENTIFY_SUCCESS_FACE", "6401 VERIFY_FAIL", "6913 IDENTIFY_FAIL"}));
  // The positions rely on the list checked above: 3 is VERIFY_FAIL and 0 is
  // IDENTIFY_SUCCESS_FINGER.
  EXPECT_EQ(types.eventTypes[3]->Description(), "verify_fail");
  EXPECT_TRUE(types.eventTypes[3]->EnableAlert());
  EXPECT_FALSE(types.eventTypes[0]->EnableAlert());
  EXPECT_TRUE(types.eventTypes[0]->Alterable());
}

TEST_F(BS2ClientTest, EventTypesOfANotOkReplyAreNotListed) {
  LogIn();
  // The status is 200 and the row's name matches the filter, so the response code "1" is the only
  // reason to leave the list empty.
  fake.FailWith("GET", "event_types", 200,
                R"({"EventTypeCollection":{"rows":[{"code":"1","name":"X"}]},"Response":{"code":"1","message":"no"}})");
  TEventTypes types;
  api.getEventTypesList(response, types, {"X"});
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(types.eventTypes.empty());
}

// ---------------------------------------------------------------------------------------------
// Doors

class BS2DoorTest : public BS2ClientTest {
 protected:
  // The doors are added in id order, which differs from their order by name. The list test can
  // therefore tell that the names decide the order.
  void SetUp() override {
    BS2ClientTest::SetUp();
    fake.AddDoor({"1", "Main door", "1"});
    fake.AddDoor({"2", "Warehouse door", "1"});
    fake.AddDoor({"3", "Archive", "2"});
    LogIn();
  }

  // Filled by DoorList and owned by the fixture, so every test starts with an empty list.
  std::vector<std::unique_ptr<TIdName>> doors;
};

TEST_F(BS2DoorTest, DoorListSearchesAllDoorsByName) {
  api.DoorList(response, doors);

  auto request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/v2/doors/search");
  // The limit is a number while the group id is text. The body is compared as a whole, so a change
  // of kind or order shows up too.
  EXPECT_EQ(request.body, R"({"limit":1000,"search_text":"","door_group_id":"1","order_by":"name:false"})");
  EXPECT_TRUE(response.ok);
  std::vector<std::string> listed;
  for (const auto& door : doors) listed.push_back(door->Id() + " " + door->Name());
  EXPECT_EQ(listed, (std::vector<std::string>{"3 Archive", "1 Main door", "2 Warehouse door"}));
}

TEST_F(BS2DoorTest, DoorListReadsTheRowsOfACountedCollection) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
    // The number of doors expected in the list, also after a failure.
    std::size_t doors;
    bool fails;
  };
  // As with users, the total decides: 0 means the rows are not read, and no total is a failure. In
  // the last case the second row has an id but no name, and the list still holds two doors after
  // the failure, so a caller must not take the list for complete when the call throws.
  const std::vector<Case> cases = {
      {"not ok", 400, R"({"Response":{"code":"20","message":"bad"}})", 0, false},
      {"total 0", 200, R"({"DoorCollection":{"total":0,"rows":[{"id":1,"name":"A"}]},"Response":{"code":"0"}})", 0,
       false},
      {"no total", 200, R"({"DoorCollection":{"rows":[{"id":1,"name":"A"}]},"Response":{"code":"0"}})", 0, true},
      {"a door without a name", 200,
       R"({"DoorCollection":{"total":2,"rows":[{"id":1,"name":"A"},{"id":2}]},"Response":{"code":"0"}})", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.FailWith("POST", "v2/doors/search", c.status, c.reply);
    doors.clear();
    if (c.fails) {
      Failure failure = FailureOf([&] { api.DoorList(response, doors); });
      // A search with rfind limited to position 0 returns 0 only when the text starts with the
      // given words.
      EXPECT_EQ(failure.text.rfind("BioStar 2 POST v2/doors/search: ", 0), 0u) << failure.text;
    } else {
      api.DoorList(response, doors);
    }
    EXPECT_EQ(doors.size(), c.doors);
    fake.ClearFailures();
  }
}

TEST_F(BS2DoorTest, DoorOpenSendsTheDoorIdAsANumber) {
  api.DoorOpen(response, "2");
  auto request = OnlyRequest();
  EXPECT_EQ(request.target, "/api/doors/open");
  EXPECT_EQ(request.body, R"({"DoorCollection":{"total":1,"rows":[{"id":2}]}})");
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(fake.OpenedDoors(), (std::vector<std::string>{"2"}));

  // An unknown door gives a response that is not ok and no failure, so callers have to look at ok.
  api.DoorOpen(response, "9");
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.code, fakes::kCodeNotFound);

  fake.ClearRequests();
  // Pasted into the body unchecked, this text would close the row and add a member of its own. The
  // id has to be a decimal integer, and the check comes before anything is sent.
  EXPECT_NE(FailureOf([&] { api.DoorOpen(response, "2]}],\"x\":[{\"id\":1"); }).text.find("is not a decimal integer"),
            std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
  // The one entry is door 2 from the first call; neither the unknown door nor the refused id added
  // another.
  EXPECT_EQ(fake.OpenedDoors().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The time-and-attendance call

class BS2TaTest : public BS2ClientTest {
 protected:
  // The login is made here directly because it needs the time-and-attendance address as its last
  // argument. It is then cleared from the record by hand, so that OnlyRequest finds just the call
  // under test.
  void SetUp() override {
    BS2ClientTest::SetUp();
    fake.SetTaReply("POST", "report", Json{{"rows", Json::array({Json{{"id", 1}, {"name", "Ann"}}})}});
    api.Login(response, fake.BaseUrl(), kLoginId, kPassword, fake.TaBaseUrl());
    fake.ClearRequests();
  }

  // Looks for the header by name, so one sent with an empty value counts as well.
  bool SentBioStarSession(const fakes::Bs2RecordedRequest& request) const {
    for (const auto& header : request.headers) {
      if (header.first == "bs-session-id") return true;
    }
    return false;
  }
};

TEST_F(BS2TaTest, TaCallSendsTheTaSessionAndGivesTheReplyIndentedOrCompact) {
  // The session is opened at the fake and set on the client by hand, as the tests treat it apart
  // from the BioStar session of the login.
  api.bs_ta_session_id = fake.OpenTaSession();
  const std::string body = R"({"start":"2024-03-01"})";
  const Json expected = {{"rows", Json::array({Json{{"id", 1}, {"name", "Ann"}}})}};
  struct Case {
    const char* name;
    bool formatted;
    std::string text;
  };
  // The same reply is asked for in both layouts. The formatted one is indented by two, not by four
  // as Get does it.
  for (const Case& c : {Case{"indented", true, expected.dump(2)}, Case{"compact", false, expected.dump()}}) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    EXPECT_EQ(api.taCall("report", body, "POST", c.formatted), c.text);
    auto request = OnlyRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/tna/report");
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("bs-ta-session-id"), api.bs_ta_session_id);
    EXPECT_FALSE(SentBioStarSession(request));
  }
}

TEST_F(BS2TaTest, TaCallWithoutATaSessionFailsWithoutANewLogin) {
  // No time-and-attendance session was set, so the fake answers 401. Unlike the BioStar calls,
  // this one is not followed by a login and a repeat: there is a single request.
  Failure failure = FailureOf([&] { api.taCall("report", "{}", "POST", false); });
  EXPECT_EQ(failure.text, "HTTPProtocolError:401");
  auto request = OnlyRequest();
  EXPECT_EQ(request.target, "/tna/report");
  EXPECT_EQ(request.Header("bs-ta-session-id"), "");
  EXPECT_FALSE(SentBioStarSession(request));

  // Without an address the call fails before it sends anything, and with a text of its own.
  api.url_ta.clear();
  fake.ClearRequests();
  EXPECT_NE(FailureOf([&] { api.taCall("report", "{}", "POST", false); }).text.find("no time-and-attendance address"),
            std::string::npos);
  EXPECT_TRUE(fake.Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// An expired session: one new login, then the same request again

TEST_F(BS2ClientTest, EveryOfferedCallIsRepeatedOnceAfterANewLogin) {
  // The door and the card must exist, because the cases below ask for id "1" and each of them has
  // to end with an ok response.
  fake.AddDoor({"1", "Main door", "1"});
  fakes::Bs2Card first;
  first.cardId = "1";
  fake.AddCard(first);
  LogIn();
  struct Case {
    const char* name;
    // The calls capture the shared objects below by reference. What they load is not checked, only
    // the requests and the response.
    std::function<void()> call;
    std::string request;  // "METHOD path below /api/"
  };
  TUsers usrs;
  TUserGroups groups;
  TEventTypes types;
  TWiegandFormats formats;
  TMarcatges events;
  TCard card;
  std::int32_t total = 0;
  std::vector<std::unique_ptr<TIdName>> doors;
  const std::vector<Case> cases = {
      {"user search", [&] { api.getUsersList(response, usrs, "adm"); }, "POST v2/users/search"},
      {"users by parameters", [&] { api.getUsersParamsList(response, usrs, "limit=0"); }, "GET users"},
      {"one user field", [&] { api.putUser(response, "1", "department", "IT"); }, "PUT users/1"},
      {"group search", [&] { api.getUserGroups(response, groups); }, "POST v2/user_groups/search"},
      {"card page", [&] { api.getCards(response, total, 0, 10); }, "GET cards"},
      {"card search", [&] { api.getCard(response, card, "1"); }, "GET cards"},
      {"Wiegand formats", [&] { api.getWiegandFormats(response, formats); }, "GET cards/wiegand_formats"},
      {"events between",
       [&] { api.getEvents(response, events, "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", "1", "1", false); },
       "POST events/search"},
      {"event types", [&] { api.getEventTypesList(response, types, {"FAIL"}); }, "GET event_types"},
      {"doors", [&] { api.DoorList(response, doors); }, "POST v2/doors/search"},
      {"door open", [&] { api.DoorOpen(response, "1"); }, "POST doors/open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    // The empty method and the star match whichever request comes next. The refusal is used up by
    // the first one, so the login and the repeat go through.
    fake.FailUnauthorizedOnce("", "*");
    c.call();
    std::vector<std::string> calls;
    // SubPath leaves out the query, so the call with limit=0 appears simply as "GET users".
    for (const auto& request : fake.Requests()) calls.push_back(request.method + " " + request.SubPath());
    EXPECT_EQ(calls, (std::vector<std::string>{c.request, "POST login", c.request}));
    EXPECT_TRUE(response.ok) << response.message;
  }
}

}  // namespace
