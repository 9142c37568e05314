// Self-tests of the fake BioStar 2: the session rules, the scripted failures, the state the calls
// change, the event search's filter, order and limit, doors, the time-and-attendance calls, HTTPS,
// and the simulator program.
#include "fakes/FakeBioStar2.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <csignal>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using fakes::FakeBioStar2;
using Json = nlohmann::ordered_json;

// Json is nlohmann's ordered variant, so members keep the order in which the reply sent them, and
// the tests that compare dump() text rely on that. A body that is not JSON makes parse throw,
// which fails the test.
Json BodyOf(const httplib::Result& result) { return Json::parse(result->body); }

// get<std::string>() throws when the code is a number, so each use also checks that the code is
// sent as text.
std::string CodeOf(const httplib::Result& result) { return BodyOf(result)["Response"]["code"].get<std::string>(); }

std::string LoginBody(const std::string& login, const std::string& password) {
  return Json{{"User", {{"login_id", login}, {"password", password}}}}.dump();
}

// GoogleTest builds a new fixture object for each test, so every test starts its own fake on its
// own port, and no users, events or scripted failures carry over.
class FakeBioStar2Test : public ::testing::Test {
 protected:
  // This login is a recorded request like any other; RecordsEveryRequestAsReceived reads it back
  // as the first POST to login.
  void SetUp() override { session_ = Login(); }

  // Returns the new session id without storing it. A test that lost its session must assign the
  // result to session_ before Call works again.
  std::string Login() {
    auto result = client_.Post("/api/login", LoginBody("admin", "secret"), "application/json");
    EXPECT_EQ(result->status, 200);
    return result->get_header_value("bs-session-id");
  }

  // Reads session_ at each call, so a newly assigned id counts from the next request on. The body
  // is dropped for GET and DELETE, and a method other than GET, DELETE or PUT goes out as POST.
  httplib::Result Call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Headers headers{{"bs-session-id", session_}};
    if (method == "GET") return client_.Get(path, headers);
    if (method == "DELETE") return client_.Delete(path, headers);
    if (method == "PUT") return client_.Put(path, headers, body, "application/json");
    return client_.Post(path, headers, body, "application/json");
  }

  // For calls that must succeed: checks both the HTTP status and the BioStar code, since a reply
  // has both. It uses EXPECT because ASSERT macros cannot be used in a function that returns a
  // value. The /tna replies have no Response member, so their test calls client_ directly.
  Json Ok(const std::string& method, const std::string& path, const std::string& body = "") {
    auto result = Call(method, path, body);
    EXPECT_EQ(result->status, 200) << method << " " << path << ": " << result->body;
    Json json = BodyOf(result);
    EXPECT_EQ(json["Response"]["code"], "0");
    return json;
  }

  // The defaults, device 100 and code 4867, are the values the search test filters for. Overriding
  // one of them makes an event that this filter must leave out.
  void AddEventAt(const std::string& datetime, const std::string& device = "100", int code = 4867) {
    fakes::Bs2Event event;
    event.datetime = datetime;
    event.deviceId = device;
    event.eventTypeCode = code;
    fake_.AddEvent(event);
  }

  // Orders by ascending datetime, so a limited search returns the oldest matches and its last row
  // is the point from which a following search can go on.
  static std::string Search(const Json& conditions, int limit) {
    return Json{{"Query",
                 {{"limit", limit},
                  {"conditions", conditions},
                  {"orders", Json::array({{{"column", "datetime"}, {"descending", false}}})}}}}
        .dump();
  }

  // Must stay declared before client_: members are initialised in declaration order, and client_
  // needs the port of a fake that already exists. Destruction runs in reverse, so the client goes
  // before the server.
  FakeBioStar2 fake_{"admin", "secret"};
  httplib::Client client_{"127.0.0.1", fake_.Port()};
  std::string session_;
};

TEST_F(FakeBioStar2Test, LoginAnswersASessionOnlyForTheRightCredentials) {
  auto good = client_.Post("/api/login", LoginBody("admin", "secret"), "application/json");
  EXPECT_EQ(good->status, 200);
  EXPECT_EQ(good->get_header_value("bs-session-id").size(), 32u);
  EXPECT_EQ(BodyOf(good)["version"]["dbBiostarVersion"], "2.9.6.42");

  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Well-formed but wrong credentials give 401, with the same code whether the login or the
  // password is wrong. The other rows give 400: JSON cut off in the middle, a numeric login_id,
  // and credentials outside the User object.
  const Case cases[] = {
      {LoginBody("admin", "wrong"), 401, fakes::kCodeLoginFailed},
      {LoginBody("other", "secret"), 401, fakes::kCodeLoginFailed},
      {R"({"User":{"login_id":"admin","password":"sec)", 400, fakes::kCodeInvalidRequest},
      {R"({"User":{"login_id":1,"password":"secret"}})", 400, fakes::kCodeInvalidRequest},
      {R"({"login_id":"admin","password":"secret"})", 400, fakes::kCodeInvalidRequest},
  };
  for (const auto& c : cases) {
    auto result = client_.Post("/api/login", c.body, "application/json");
    EXPECT_EQ(result->status, c.status) << c.body;
    EXPECT_EQ(CodeOf(result), c.code) << c.body;
    EXPECT_FALSE(result->has_header("bs-session-id")) << c.body;
  }
}

TEST_F(FakeBioStar2Test, CallsNeedALiveSessionAndAnExpiredOneNeedsANewLogin) {
  auto none = client_.Get("/api/devices");
  EXPECT_EQ(none->status, 401);
  EXPECT_EQ(CodeOf(none), fakes::kCodeLoginRequired);
  auto unknown = client_.Get("/api/devices", {{"bs-session-id", "0123"}});
  EXPECT_EQ(unknown->status, 401);

  Ok("GET", "/api/devices");
  // session_ still holds the old id after this, so the next call gets 401 until a new login
  // replaces it.
  fake_.ExpireSessions();
  EXPECT_EQ(Call("GET", "/api/devices")->status, 401);
  session_ = Login();
  Ok("GET", "/api/devices");
}

TEST_F(FakeBioStar2Test, AOneShotUnauthorizedDropsTheSessionOnce) {
  fake_.FailUnauthorizedOnce("GET", "users/*");
  auto first = Call("GET", "/api/users/1");
  EXPECT_EQ(first->status, 401);
  EXPECT_EQ(CodeOf(first), fakes::kCodeLoginRequired);
  EXPECT_EQ(Call("GET", "/api/users/1")->status, 401) << "the old session stays gone";
  session_ = Login();
  Ok("GET", "/api/users/1");
}

TEST_F(FakeBioStar2Test, ScriptedFailuresAnswerForTheirCallsAndTimesOnly) {
  // The last argument is how many calls the failure lasts: with 1, the first GET of devices gets
  // the 503 and the second is answered normally.
  fake_.FailWith("GET", "devices", 503, "<html>down</html>", 1);
  // The empty method lets the failure apply without naming one; here it catches the GET of
  // user_groups. "77" and "Busy" go into the Response object, 400 is the HTTP status and 1 the
  // number of calls.
  fake_.FailNotOk("", "user_groups", "77", "Busy", 400, 1);
  fake_.FailMalformed("POST", "users");

  auto down = Call("GET", "/api/devices");
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "<html>down</html>");
  Ok("GET", "/api/devices");

  auto refused = Call("GET", "/api/user_groups");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"Response":{"code":"77","message":"Busy"}})");
  Ok("GET", "/api/user_groups");

  auto truncated = Call("POST", "/api/users", R"({"User":{"user_id":"7","user_group_id":{"id":1}}})");
  EXPECT_EQ(truncated->status, 200);
  // With exceptions turned off, parse returns a discarded value for broken JSON instead of
  // throwing. The status stays 200, so only the body shows that the reply is damaged.
  EXPECT_TRUE(Json::parse(truncated->body, nullptr, false).is_discarded());
  EXPECT_TRUE(fake_.User("7").has_value()) << "the call itself was done";

  fake_.ClearFailures();
  fake_.DelayReply("GET", "devices", std::chrono::milliseconds(300), 1);
  // steady_clock is not moved by changes to the system time. Only a lower bound is checked, so a
  // slow machine cannot fail the test.
  auto start = std::chrono::steady_clock::now();
  Ok("GET", "/api/devices");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(FakeBioStar2Test, RecordsEveryRequestAsReceived) {
  fake_.AddUserGroup({"1030", "Sales", "1", std::nullopt});
  // Encoded, the order reads name:false + user_id:true, with %3A for the colon, %20 for the space
  // and %2B for the plus. The record keeps the query exactly as sent, and Param() returns the
  // decoded value.
  Call("GET", "/api/users?limit=0&group_id=1030&order_by=name%3Afalse%20%2B%20user_id%3Atrue");
  auto requests = fake_.RequestsTo("GET", "users");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/users");
  EXPECT_EQ(requests[0].query, "limit=0&group_id=1030&order_by=name%3Afalse%20%2B%20user_id%3Atrue");
  EXPECT_EQ(requests[0].Param("order_by"), "name:false + user_id:true");
  EXPECT_EQ(requests[0].Param("missing"), std::nullopt);
  // The header was sent in lower case, so this also checks that the lookup ignores case.
  EXPECT_EQ(requests[0].Header("BS-Session-Id"), session_);
  EXPECT_EQ(fake_.RequestsTo("POST", "login").at(0).Json()["User"]["password"], "secret");
}

TEST_F(FakeBioStar2Test, UsersAreCreatedReadAndChangedInBioStarShapes) {
  fake_.AddCustomField("1", "ACCOUNT");
  fake_.AddCustomField("2", "CODE");
  fake_.AddUserGroup({"1025", "Office", "1", std::nullopt});
  fakes::Bs2Card card;
  card.cardId = "123456";
  // AddCard returns the id of the card record, which is not the card number. Users refer to a card
  // by this record id, and their replies show the number as card_id.
  std::string cardRecord = fake_.AddCard(card);

  Ok("POST", "/api/users",
     Json{{"User",
           {{"user_id", "20"}, {"name", "Ann"}, {"phone", "+3460"}, {"user_group_id", {{"id", 1025}}},
            {"disabled", "false"}, {"start_datetime", "2024-01-01T00:00:00.000Z"},
            {"expiry_datetime", "2037-12-31T23:59:00.000Z"}, {"pin", "4321"},
            {"cards", Json::array({{{"id", cardRecord}}})}}}}
         .dump());
  // Custom fields are merged by field id: this call sets A1 and C9, and the next one sends only
  // field 1. The user then has A2 and still C9, so a field left out of a PUT keeps its value.
  Ok("PUT", "/api/users/20",
     R"({"User":{"user_custom_fields":[{"item":"A1","custom_field":{"id":"1"}},{"item":"C9","custom_field":{"id":"2"}}]}})");
  Ok("PUT", "/api/users/20", R"({"User":{"user_custom_fields":[{"item":"A2","custom_field":{"id":"1"}}]}})");

  Json user = Ok("GET", "/api/users/20")["User"];
  // The group was sent as the number 1025 and comes back as text, together with the name looked up
  // from the group.
  EXPECT_EQ(user["user_group_id"], (Json{{"id", "1025"}, {"name", "Office"}}));
  // Sent with three decimals of a second, answered with two.
  EXPECT_EQ(user["start_datetime"], "2024-01-01T00:00:00.00Z");
  EXPECT_EQ(user["card_count"], "1");
  EXPECT_EQ(user["cards"][0]["card_id"], "123456");
  EXPECT_EQ(user["cards"][0]["card_type"], (Json{{"id", "0"}, {"name", "CSN"}, {"type", "1"}}));
  EXPECT_EQ(user["user_custom_fields"].dump(),
            R"([{"item":"A2","custom_field":{"id":"1","name":"ACCOUNT"}},{"item":"C9","custom_field":{"id":"2","name":"CODE"}}])");
  EXPECT_EQ(user["pin_exists"], "true");
  EXPECT_EQ(user["pin"].get<std::string>().find_first_of("0123456789"), std::string::npos) << "never the digits";
  // A member that was never set is left out of the reply, not sent empty.
  EXPECT_FALSE(user.contains("email"));

  // A PIN read from one user can be written to another; cards move when the holder lets go.
  Ok("PUT", "/api/users/1", Json{{"User", {{"pin", user["pin"]}}}}.dump());
  // The value written was the digit-free text read from user 20, yet user 1 now has the real PIN
  // 4321, so the fake maps that text back to the PIN.
  EXPECT_EQ(fake_.StoredPin("1"), "4321");
  // User 20 still holds the card, so giving it to user 1 is refused. The same request succeeds
  // below once user 20 has released it.
  EXPECT_EQ(Call("PUT", "/api/users/1", Json{{"User", {{"cards", Json::array({{{"id", cardRecord}}})}}}}.dump())->status, 400);
  // An empty list releases all cards and an empty text removes the PIN, unlike a member left out,
  // which changes nothing.
  Ok("PUT", "/api/users/20", R"({"User":{"cards":[],"pin":""}})");
  Ok("PUT", "/api/users/1", Json{{"User", {{"cards", Json::array({{{"id", cardRecord}}})}}}}.dump());
  EXPECT_EQ(fake_.Cards().at(0).userId, "1");
  EXPECT_EQ(fake_.StoredPin("20"), "");

  Ok("DELETE", "/api/users?id=20");
  EXPECT_FALSE(fake_.User("20").has_value());
  EXPECT_EQ(CodeOf(Call("GET", "/api/users/20")), fakes::kCodeNotFound);
}

TEST_F(FakeBioStar2Test, RefusesUserMembersThatBioStarRefuses) {
  // The emoji takes two UTF-16 units, four UTF-8 bytes and one code point. 46 + 2 = 48 units is
  // accepted and 47 + 2 = 49 is refused. Counting bytes (50 and 51) or code points (47 and 48)
  // against a limit of 48 would treat both names alike, so the pair pins down the unit.
  const std::string name46(46, 'a');
  struct Case {
    const char* what;
    Json user;
    std::string code;  // empty: accepted
  };
  const Case cases[] = {
      {"48 units with an emoji at the end", {{"user_id", "30"}, {"name", name46 + "\xF0\x9F\x98\x80"}}, ""},
      {"49 units with an emoji at the end", {{"user_id", "31"}, {"name", name46 + "a\xF0\x9F\x98\x80"}}, fakes::kCodeInvalidRequest},
      {"user id not numeric", {{"user_id", "A7"}}, fakes::kCodeInvalidRequest},
      {"user id taken", {{"user_id", "1"}}, fakes::kCodeAlreadyExists},
      {"PIN too short", {{"user_id", "32"}, {"pin", "12"}}, fakes::kCodeInvalidRequest},
      {"unknown group", {{"user_id", "33"}, {"user_group_id", {{"id", 999}}}}, fakes::kCodeNotFound},
      {"group id of the wrong kind", {{"user_id", "34"}, {"user_group_id", {{"id", "x"}}}}, fakes::kCodeInvalidRequest},
      {"start date not ISO", {{"user_id", "35"}, {"start_datetime", "01/01/2024"}}, fakes::kCodeInvalidRequest},
      {"unknown card", {{"user_id", "36"}, {"cards", Json::array({{{"id", "99"}}})}}, fakes::kCodeNotFound},
  };
  for (const auto& c : cases) {
    Json user = c.user;
    // Rows that do not test the group get the root group, so that each row is judged only by the
    // member it names.
    if (!user.contains("user_group_id")) user["user_group_id"] = {{"id", 1}};
    auto result = Call("POST", "/api/users", Json{{"User", user}}.dump());
    if (c.code.empty()) {
      EXPECT_EQ(result->status, 200) << c.what << ": " << result->body;
    } else {
      // Refusals share status 400, including those for a missing group or card and a taken id;
      // only the code tells them apart.
      EXPECT_EQ(result->status, 400) << c.what;
      EXPECT_EQ(CodeOf(result), c.code) << c.what;
    }
  }
  EXPECT_EQ(fake_.Users().size(), 2u) << "only the administrator and the accepted user";
}

TEST_F(FakeBioStar2Test, ListsUsersOfAGroupTreeInTheAskedOrderAndGivesTheNextId) {
  fake_.AddUserGroup({"1025", "Company", "1", std::nullopt});
  fake_.AddUserGroup({"1026", "Office", "1025", std::nullopt});
  fake_.AddUserGroup({"1027", "Other", "1", std::nullopt});
  // The first element names std::tuple and so fixes the element type to which the plain braces
  // after it convert.
  for (auto [id, name, group] : {std::tuple{"5", "Bea", "1026"}, {"6", "Ann", "1025"}, {"7", "Bea", "1025"}, {"9", "Zoe", "1027"}}) {
    fakes::Bs2User user;
    user.userId = id;
    user.name = name;
    user.userGroupId = group;
    fake_.AddUser(user);
  }
  // Asks for group 1025 with the groups below it, by name ascending and then user id descending,
  // as true means descending. Ann (6) comes first, then the two Beas as 7 and 5, the latter from
  // subgroup 1026. Zoe is in 1027, outside the tree. A limit of 0 does not cut the list.
  Json list = Ok("GET", "/api/users?limit=0&group_id=1025&order_by=name%3Afalse%20%2B%20user_id%3Atrue");
  EXPECT_EQ(list["UserCollection"]["total"], "3");
  std::vector<std::string> ids;
  for (const auto& row : list["UserCollection"]["rows"]) ids.push_back(row["user_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"6", "7", "5"}));
  EXPECT_FALSE(list["UserCollection"]["rows"][0].contains("photo"));

  // One more than the highest id, compared as numbers: 9 gives 10, and the gaps such as 2 to 4 are
  // not filled.
  EXPECT_EQ(Ok("GET", "/api/users/next_user_id")["User"]["user_id"], "10");
  fake_.SetNextUserId("8");
  EXPECT_EQ(Ok("GET", "/api/users/next_user_id")["User"]["user_id"], "8");
}

TEST_F(FakeBioStar2Test, UserGroupsCarryTheirDepthAndParent) {
  Ok("POST", "/api/user_groups", R"({"UserGroup":{"parent_id":{"id":1},"name":"Company"}})");
  // The fake assigns the id itself, and a new group goes to the end of the list, so back() is the
  // one just created.
  std::string company = fake_.UserGroups().back().id;
  Ok("POST", "/api/user_groups",
     Json{{"UserGroup", {{"parent_id", {{"id", std::stoi(company)}}}, {"name", "Office"}}}}.dump());
  // Same name under the same parent as the first group, which is refused as a duplicate.
  EXPECT_EQ(CodeOf(Call("POST", "/api/user_groups", R"({"UserGroup":{"parent_id":{"id":1},"name":"Company"}})")),
            fakes::kCodeAlreadyExists);
  EXPECT_EQ(CodeOf(Call("POST", "/api/user_groups",
                        Json{{"UserGroup", {{"parent_id", {{"id", 1}}}, {"name", std::string(49, 'g')}}}}.dump())),
            fakes::kCodeInvalidRequest);

  Json rows = Ok("GET", "/api/user_groups")["UserGroupCollection"]["rows"];
  ASSERT_EQ(rows.size(), 3u);
  // The root group has depth 0 and no parent_id member. Company below it has depth 1, and Office
  // below Company has depth 2.
  EXPECT_EQ(rows[0].dump(), R"({"id":"1","name":"All Users","description":"","depth":"0"})");
  EXPECT_EQ(rows[2]["depth"], "2");
  EXPECT_EQ(rows[2]["parent_id"], (Json{{"id", company}, {"name", "Company"}}));

  // The v2 search answers depth and the parent's id as numbers, where /api/user_groups answers
  // them as text. A client has to read both forms.
  Json found = Ok("POST", "/api/v2/user_groups/search", Json{{"user_group_id_list", {rows[2]["id"]}}}.dump());
  ASSERT_EQ(found["UserGroupCollection"]["rows"].size(), 1u);
  EXPECT_EQ(found["UserGroupCollection"]["rows"][0]["depth"], 2);
  EXPECT_EQ(found["UserGroupCollection"]["rows"][0]["parent_id"]["id"], std::stoi(company));
}

TEST_F(FakeBioStar2Test, CardsAreCreatedOnceAndATakenNumberIsRefused) {
  // Uses Call and not Ok, because some of these posts are meant to be refused.
  auto post = [this](const std::string& number) {
    return Call("POST", "/api/cards",
                Json{{"CardCollection",
                      {{"rows", Json::array({{{"card_type", {{"id", "0"}, {"type", "1"}}},
                                              {"card_id", number},
                                              {"display_card_id", number},
                                              {"idDel", false},
                                              {"wiegand_format_id", {{"id", ""}}}}})}}}}
                    .dump());
  };
  Json created = BodyOf(post("555"));
  EXPECT_EQ(created["CardCollection"]["total"], "1");
  std::string id = created["CardCollection"]["rows"][0]["id"];
  EXPECT_EQ(BodyOf(post("555"))["CardCollection"]["rows"][0]["id"], id) << "an unassigned number is the same card";

  // Once a user holds the card, posting its number again is no longer answered with the existing
  // record but refused.
  Ok("PUT", "/api/users/1", Json{{"User", {{"cards", Json::array({{{"id", id}}})}}}}.dump());
  auto refused = post("555");
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(CodeOf(refused), fakes::kCodeAlreadyExists);
  // Switches the reply for a taken number to one that looks like success: code "0" with an empty
  // collection. A client that checks only the code would miss that it got no card.
  fake_.SetDuplicateCardReply(fakes::DuplicateCardReply::kEmptyCollection);
  Json empty = BodyOf(post("555"));
  EXPECT_EQ(empty["Response"]["code"], "0");
  EXPECT_EQ(empty["CardCollection"]["total"], "0");
  // Four posts of the same number have left a single card.
  EXPECT_EQ(fake_.Cards().size(), 1u);
}

TEST_F(FakeBioStar2Test, EventSearchFiltersOrdersAndLimitsLikeBioStar) {
  // Added out of time order so that the sorting shows. The last two events differ in device (200)
  // and in type (6401), and the conditions below must drop them.
  AddEventAt("2024-03-01T10:00:00.00Z");
  AddEventAt("2024-03-01T08:00:00.00Z");
  AddEventAt("2024-03-01T09:00:00.00Z");
  AddEventAt("2024-03-01T09:30:00.00Z", "200");
  AddEventAt("2024-03-01T09:45:00.00Z", "100", 6401);
  auto times = [this](const std::string& body) {
    Json reply = Ok("POST", "/api/events/search", body);
    std::vector<std::string> out;
    for (const auto& row : reply["EventCollection"]["rows"]) out.push_back(row["datetime"]);
    return out;
  };
  Json device = {{"column", "device_id"}, {"operator", 0}, {"values", {"100"}}};
  // Operator 2 matches any of the listed values. Conditions are combined with AND, so an event
  // must pass the device, the type and, if given, the time.
  Json types = {{"column", "event_type_id"}, {"operator", 2}, {"values", {"4867", "4865"}}};

  struct Case {
    const char* what;
    Json time;
    int limit;
    std::vector<std::string> expected;
  };
  // In the strict case, 10:00+01:00 is 09:00 UTC: the 09:00 event is left out and only 10:00
  // remains. If the offset were ignored, the bound would be 10:00 and nothing would match. The
  // between case has 08:00 and 09:00 as bounds and returns both.
  const Case cases[] = {
      {"no time condition", nullptr, 3000, {"2024-03-01T08:00:00.00Z", "2024-03-01T09:00:00.00Z", "2024-03-01T10:00:00.00Z"}},
      {"after is strict (an offset is honoured)",
       {{"column", "datetime"}, {"operator", 5}, {"values", {"2024-03-01T10:00:00.000+01:00"}}},
       3000,
       {"2024-03-01T10:00:00.00Z"}},
      {"between takes both ends",
       {{"column", "datetime"}, {"operator", 3}, {"values", {"2024-03-01T08:00:00.000Z", "2024-03-01T09:00:00.000Z"}}},
       3000,
       {"2024-03-01T08:00:00.00Z", "2024-03-01T09:00:00.00Z"}},
      {"the limit keeps the oldest", nullptr, 2, {"2024-03-01T08:00:00.00Z", "2024-03-01T09:00:00.00Z"}},
  };
  for (const auto& c : cases) {
    Json conditions = Json::array();
    // A null time stands for no time condition and must not be sent as a condition.
    if (!c.time.is_null()) conditions.push_back(c.time);
    conditions.push_back(device);
    conditions.push_back(types);
    EXPECT_EQ(times(Search(conditions, c.limit)), c.expected) << c.what;
  }

  Json twoDevices = {{"column", "device_id"}, {"operator", 0}, {"values", {"200", "300"}}};
  EXPECT_EQ(times(Search(Json::array({twoDevices}), 10)), (std::vector<std::string>{"2024-03-01T09:30:00.00Z"}))
      << "equal takes any of several values";

  // Wrong kinds are refused as BioStar 2 does.
  const std::string bad[] = {
      R"({"Query":{"limit":"3000","conditions":[]}})",
      R"({"Query":{"limit":10,"conditions":[{"column":"datetime","operator":"5","values":["2024-03-01T00:00:00Z"]}]}})",
      R"({"Query":{"limit":10,"conditions":[{"column":"datetime","operator":5,"values":["yesterday"]}]}})",
      R"({"Query":{"limit":10,"conditions":[{"column":"colour","operator":0,"values":["1"]}]}})",
  };
  // The bodies are, in order: a limit sent as text, an operator sent as text, a value that is not
  // a date, and an unknown column.
  for (const auto& body : bad) EXPECT_EQ(CodeOf(Call("POST", "/api/events/search", body)), fakes::kCodeInvalidRequest) << body;
}

TEST_F(FakeBioStar2Test, AFullPageOf3000LeavesTheRestForTheNextSearch) {
  // 3005 events, five to a second.
  for (int i = 0; i < 3005; ++i) {
    char text[32];
    // i / 5 is the second of the day: event 2999 falls at second 599, which is 00:09:59, and
    // events 3000 to 3004 at second 600, which is 00:10:00. The text takes 23 characters and its
    // terminator, within the 32 of the buffer.
    std::snprintf(text, sizeof text, "2024-03-01T%02d:%02d:%02d.00Z", i / 5 / 3600, i / 5 / 60 % 60, i / 5 % 60);
    AddEventAt(text);
  }
  Json rows = Ok("POST", "/api/events/search", Search(Json::array(), 3000))["EventCollection"]["rows"];
  ASSERT_EQ(rows.size(), 3000u);
  EXPECT_EQ(rows[2999]["datetime"], "2024-03-01T00:09:59.00Z");
  // Operator 5 is strictly after, so going on from the last row's time repeats nothing. Nothing is
  // lost either, because 3000 is a multiple of 5 and the page ends exactly at the end of a second.
  Json after = {{"column", "datetime"}, {"operator", 5}, {"values", {"2024-03-01T00:09:59.000Z"}}};
  Json rest = Ok("POST", "/api/events/search", Search(Json::array({after}), 3000))["EventCollection"]["rows"];
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(rest[0]["datetime"], "2024-03-01T00:10:00.00Z");
}

TEST_F(FakeBioStar2Test, EventRowsCarryTheDeviceZoneAndTheUser) {
  fakes::Bs2Device device;
  device.id = "300";
  device.name = "Gate";
  // Comes back as hour 3, half 1 and negative 1, each as text in the timezone object.
  device.timeZone = {3, 1, true};
  device.isDst = 1;
  fake_.AddDevice(device);
  fakes::Bs2Event event;
  event.datetime = "2024-07-01T08:00:00.00Z";
  event.deviceId = "300";
  event.userId = "1";
  event.tnaKey = 2;
  fake_.AddEvent(event);
  // Lacks most members of a normal row, but its datetime still places it second, an hour after the
  // event above.
  fake_.AddRawEvent({{"id", "x"}, {"datetime", "2024-07-01T09:00:00.00Z"}, {"device_id", {{"id", "300"}}}});

  Json rows = Ok("POST", "/api/events/search", Search(Json::array(), 10))["EventCollection"]["rows"];
  ASSERT_EQ(rows.size(), 2u);
  // Compares the whole text, so the order of members and the use of text for numbers are checked
  // too. The device, user and group names come from the fake's own records, as the event has only
  // ids, and server_datetime repeats datetime.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"1","server_datetime":"2024-07-01T08:00:00.00Z","datetime":"2024-07-01T08:00:00.00Z","index":"1",)"
            R"("user_id":{"user_id":"1","name":"Administrator","photo_exists":"false"},)"
            R"("user_group_id":{"id":"1","name":"All Users"},"device_id":{"id":"300","name":"Gate"},)"
            R"("event_type_id":{"code":"4867"},"is_dst":"1","timezone":{"half":"1","hour":"3","negative":"1"},)"
            R"("user_update_by_device":"false","hint":"","tna_key":"2"})");
  EXPECT_EQ(rows[1]["id"], "x") << "a raw row is answered as given";
}

TEST_F(FakeBioStar2Test, ExportWritesTheMatchingEventsAsAFileItNames) {
  testsupport::TempDir folder;
  fake_.SetExportFolder(folder.path());
  AddEventAt("2024-03-01T08:00:00.00Z");
  // Columns and headers are matched by position: the third column, device_id.id, is written under
  // "Device ID".
  auto exportBody = [](const std::string& from, const std::string& to) {
    return Json{{"Query",
                 {{"limit", 3000},
                  {"conditions", Json::array({{{"column", "datetime"}, {"operator", 3}, {"values", {from, to}}}})},
                  {"columns", {"datetime", "door_id.name", "device_id.id", "event_type_id", "tna_key"}},
                  {"headers", {"Date", "Door", "Device ID", "Event", "TNA Key"}},
                  {"orders", Json::array({{{"column", "datetime"}, {"descending", false}}})}}}}
        .dump();
  };
  Json file = Ok("POST", "/api/events/export", exportBody("2024-03-01T00:00:00.000Z", "2024-03-02T00:00:00.000Z"));
  std::string name = file["File"]["uri"];
  // Lines end with CR LF, and values the event does not have stay empty, here the door name and
  // the TNA key, so each row keeps its five fields.
  EXPECT_EQ(testsupport::ReadFile(folder.path() / name),
            "Date,Door,Device ID,Event,TNA Key\r\n2024-03-01T08:00:00.00Z,,100,4867,\r\n");

  // No event falls in April: the call still succeeds, but the reply has no File member.
  EXPECT_FALSE(Ok("POST", "/api/events/export", exportBody("2024-04-01T00:00:00Z", "2024-04-02T00:00:00Z")).contains("File"));
  fake_.SetNextExportFileName("../outside.csv");
  EXPECT_EQ(Ok("POST", "/api/events/export", exportBody("2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z"))["File"]["uri"],
            "../outside.csv");
  // The reply gives the scripted name unchanged, but no file appears at the place it would lead
  // to, one level above the export folder.
  EXPECT_FALSE(std::filesystem::exists(folder.path().parent_path() / "outside.csv"));
  // The export that matched nothing adds no name to the list.
  EXPECT_EQ(fake_.ExportedFiles(), (std::vector<std::string>{name, "../outside.csv"}));
}

TEST_F(FakeBioStar2Test, DevicesAnswerTheirTnaSettingsAndTakeNewOnes) {
  fakes::Bs2Device device;
  device.id = "400";
  device.name = "Hall";
  device.tnaKeys = {{true, "In"}, {true, "Out"}};
  fake_.AddDevice(device);

  Json list = Ok("GET", "/api/devices")["DeviceCollection"];
  EXPECT_EQ(list["total"], "1");
  EXPECT_EQ(list["rows"][0]["tna"].dump(),
            R"({"mode":"1","fixed_code":"1","required":"false","tna_keys":[{"enabled":"true","label":"In"},{"enabled":"true","label":"Out"}]})");

  // Accepts text, a number and a boolean for the settings and answers them all as text afterwards.
  // The key list is replaced as a whole: two keys become three.
  Ok("PUT", "/api/devices/400",
     R"({"Device":{"tna":{"mode":"4","fixed_code":3,"required":true,"tna_keys":[{"label":"Entry"},{"label":"Out"},{"label":"Lunch"}]}}})");
  Json tna = Ok("GET", "/api/devices/400/config")["Device"]["tna"];
  EXPECT_EQ(tna["mode"], "4");
  EXPECT_EQ(tna["fixed_code"], "3");
  EXPECT_EQ(tna["required"], "true");
  EXPECT_EQ(tna["tna_keys"].size(), 3u);
  EXPECT_EQ(tna["tna_keys"][0]["label"], "Entry");
  EXPECT_EQ(tna["tna_keys"][2]["label"], "Lunch");

  EXPECT_EQ(CodeOf(Call("PUT", "/api/devices/400", R"({"Device":{"tna":{"mode":"9"}}})")), fakes::kCodeInvalidRequest);
  EXPECT_EQ(CodeOf(Call("GET", "/api/devices/401/config")), fakes::kCodeNotFound);
  // A path the fake does not know gives a plain 404, whereas an unknown device on a known path is
  // reported by its BioStar code.
  EXPECT_EQ(Call("GET", "/api/no/such/call")->status, 404);
}

TEST_F(FakeBioStar2Test, DoorsAreSearchedByTextGroupAndOrderAndOpenedWhenTheyExist) {
  // The first two doors leave the id empty and get 1 and 2 from the fake; the third brings its
  // own.
  fake_.AddDoor({"", "Main door", "1"});
  fake_.AddDoor({"", "Warehouse door", "1"});
  fake_.AddDoor({"7", "Archive", "2"});
  auto search = [&](const Json& body) {
    std::vector<std::string> found;
    Json collection = Ok("POST", "/api/v2/doors/search", body.dump())["DoorCollection"];
    // dump() writes text with quotes and numbers without, so expecting 7 Archive also checks that
    // ids are sent as numbers. The total is checked in the same way.
    for (const Json& row : collection["rows"]) found.push_back(row["id"].dump() + " " + row["name"].get<std::string>());
    found.push_back("total " + collection["total"].dump());
    return found;
  };
  using Found = std::vector<std::string>;
  // Asking for group 1 also finds Archive, which is in group 2, while asking for group 2 finds
  // only Archive.
  EXPECT_EQ(search({{"limit", 1000}, {"search_text", ""}, {"door_group_id", "1"}, {"order_by", "name:false"}}),
            (Found{"7 Archive", "1 Main door", "2 Warehouse door", "total 3"}));
  // The text is matched without regard to case. id:true sorts descending, so door 2 comes first;
  // the limit cuts the rows to one, but the total still counts both matches.
  EXPECT_EQ(search({{"limit", 1}, {"search_text", "DOOR"}, {"door_group_id", "1"}, {"order_by", "id:true"}}),
            (Found{"2 Warehouse door", "total 2"}));
  EXPECT_EQ(search({{"limit", 0}, {"door_group_id", 2}}), (Found{"7 Archive", "total 1"}));
  EXPECT_EQ(CodeOf(Call("POST", "/api/v2/doors/search", R"({"limit":"10"})")), fakes::kCodeInvalidRequest);

  // Door ids are accepted as numbers or as text, and are recorded as text in the order of the
  // request.
  Ok("POST", "/api/doors/open", R"({"DoorCollection":{"total":2,"rows":[{"id":7},{"id":"1"}]}})");
  EXPECT_EQ(fake_.OpenedDoors(), (std::vector<std::string>{"7", "1"}));
  EXPECT_EQ(CodeOf(Call("POST", "/api/doors/open", R"({"DoorCollection":{"total":1,"rows":[{"id":8}]}})")),
            fakes::kCodeNotFound);
  // The refused request for door 8 has added nothing to the list.
  EXPECT_EQ(fake_.OpenedDoors().size(), 2u);
}

TEST_F(FakeBioStar2Test, TaCallsNeedATaSessionAndAnswerWhatWasSet) {
  fake_.SetTaReply("GET", "report/1", Json{{"rows", Json::array()}});
  // A BioStar session id does not open the /tna calls; they need their own session, sent in the
  // bs-ta-session-id header.
  EXPECT_EQ(client_.Get("/tna/report/1", httplib::Headers{{"bs-session-id", session_}})->status, 401);

  const httplib::Headers ta{{"bs-ta-session-id", fake_.OpenTaSession()}};
  auto answered = client_.Get("/tna/report/1", ta);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, R"({"rows":[]})");
  // The reply was set for GET only, so a POST to the same path finds none. The request is recorded
  // all the same, as the next check shows.
  EXPECT_EQ(client_.Post("/tna/report/1", ta, "{}", "application/json")->status, 404);
  EXPECT_EQ(fake_.Requests().back().path, "/tna/report/1");
}

TEST(FakeBioStar2Https, ServesWithTheTestCertificateToAClientThatTrustsIt) {
  FakeBioStar2 fake("admin", "secret", true);
  EXPECT_EQ(fake.BaseUrl(), "https://127.0.0.1:" + std::to_string(fake.Port()) + "/api/");

  httplib::SSLClient trusting("127.0.0.1", fake.Port());
  // The test certificate serves as its own trust anchor here, so verification can succeed without
  // the system's certificate store.
  trusting.set_ca_cert_path(FakeBioStar2::TestCertificate().c_str());
  trusting.enable_server_certificate_verification(true);
  auto ok = trusting.Post("/api/login", LoginBody("admin", "secret"), "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);

  httplib::SSLClient strict("127.0.0.1", fake.Port());
  strict.enable_server_certificate_verification(true);
  // Without that certificate the handshake fails, so there is no HTTP reply at all and the Result
  // converts to false.
  EXPECT_FALSE(strict.Post("/api/login", LoginBody("admin", "secret"), "application/json"));
  EXPECT_NE(strict.get_openssl_verify_result(), 0) << "refused for the certificate, not for the connection";
}

TEST(Bs2Simulator, ServesTheDemoSeedUntilStopped) {
  // Port 0 lets the system pick a free port, so the test cannot collide with another program; the
  // real port is read from the program's first line of output.
  testsupport::ChildProcess simulator({(testsupport::BinDir() / "bs2-simulator").string(), "--port", "0", "--user", "u",
                                       "--password", "p", "--seed", "demo"});
  const std::string listening = "listening on http://127.0.0.1:";
  std::string out;
  // Waits for the line end and not just for some output, since a partly written line could give a
  // cut-off port number.
  ASSERT_TRUE(testsupport::WaitFor([&] { out = simulator.Stdout(); return out.find('\n') != std::string::npos; },
                                   std::chrono::seconds(10)))
      << simulator.Stderr();
  // rfind from position 0 tests for a prefix: it returns 0 only if the output starts with the
  // text. What follows it is the port, and stoi stops at the first character that is not a digit.
  ASSERT_EQ(out.rfind(listening, 0), 0u) << out;
  httplib::Client client("127.0.0.1", std::stoi(out.substr(listening.size())));
  auto login = client.Post("/api/login", LoginBody("u", "p"), "application/json");
  ASSERT_TRUE(login);
  httplib::Headers session{{"bs-session-id", login->get_header_value("bs-session-id")}};
  Json devices = Json::parse(client.Get("/api/devices", session)->body);
  EXPECT_EQ(devices["DeviceCollection"]["total"], "4");
  Json events = Json::parse(
      client.Post("/api/events/search", session, R"({"Query":{"limit":3000,"conditions":[]}})", "application/json")->body);
  EXPECT_EQ(events["EventCollection"]["rows"].size(), 10u);

  // SIGTERM must end the program in an orderly way, with exit code 0, rather than kill it.
  simulator.Signal(SIGTERM);
  EXPECT_EQ(simulator.Wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(simulator.Stdout().find("POST /api/login 200\n"), std::string::npos);
  // The password is searched for with its quotes, as it would stand in a logged JSON body; a bare
  // p already occurs in "http".
  EXPECT_EQ(simulator.Stdout().find("\"p\""), std::string::npos);
}

}  // namespace
