// The BioStar 2 client against the fake BioStar 2: session, reply rules, users and custom fields.
#include "TDM_BS2API.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shared/TDM_BS2APITestFixture.h"

namespace {

using namespace bs2test;
using namespace std::chrono;

class BS2SessionTest : public BS2ClientTest {};

// The fake records whatever reaches it, so the login is judged by what was really sent as well as
// by the state it leaves in the client: address, login id and session id.
TEST_F(BS2SessionTest, LoginPostsTheCredentialsWithoutASessionAndKeepsTheReplySession) {
  Json reply = api.Login(response, fake.BaseUrl(), kLoginId, kPassword, "");

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& login = requests[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.target, "/api/login");
  // The test password holds a double quote and a colon. Comparing the whole body as text shows
  // that the quote is escaped as JSON needs, and it also fixes the order of the members.
  EXPECT_EQ(login.body, R"({"User":{"login_id":"admin","password":"pa\"ss:word"}})");
  EXPECT_EQ(login.Header("Content-Type"), "application/json");
  EXPECT_EQ(login.Header("Accept"), "application/json, text/plain; q=0.9, text/html;q=0.8,");
  EXPECT_EQ(login.Header("Accept-Charset"), "utf-8, *;q=0.8");
  // The header names are scanned instead of asking for a value, because a session header sent with
  // an empty value would count as sent too.
  bool sentSession = false;
  for (const auto& header : login.headers) sentSession |= header.first == "bs-session-id";
  EXPECT_FALSE(sentSession);

  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.code, "0");
  EXPECT_FALSE(api.bs_session_id.empty());
  EXPECT_EQ(reply["version"]["dbBiostarVersion"], "2.9.6.42");
  EXPECT_EQ(api.url, fake.BaseUrl());
  EXPECT_EQ(api.login_id, kLoginId);

  // The login stays in the fake's record until it is cleared. Dropping it leaves the next call as
  // the only request, whose header must carry the session that the login reply gave.
  fake.ClearRequests();
  std::string nextId;
  api.getNextAvailableUserId(nextId);
  EXPECT_EQ(OnlyRequest().Header("bs-session-id"), api.bs_session_id);
}

TEST_F(BS2SessionTest, LoginWithServerPartsBuildsBothBaseUrls) {
  const std::string port = std::to_string(fake.Port());
  // With false as the second argument both expected addresses start with http. The API port goes
  // before the credentials and the time-and-attendance port comes last; for 3002 only the text of
  // the address is compared.
  api.Login(response, false, "127.0.0.1", port, kLoginId, kPassword, "3002");

  EXPECT_EQ(api.url, "http://127.0.0.1:" + port + "/api/");
  EXPECT_EQ(api.url_ta, "http://127.0.0.1:3002/tna/");
  EXPECT_TRUE(response.ok);
}

TEST_F(BS2SessionTest, RefusedLoginFailsWithInvalidLoginAndAServerErrorWithItsStatus) {
  // A refused login is thrown with a fixed text, yet the response is still filled: ok is false and
  // the code is not "0". No session may remain, or later calls would look logged in.
  Failure refused = FailureOf([&] { api.Login(response, fake.BaseUrl(), kLoginId, "wrong", ""); });
  EXPECT_EQ(refused.text, "Invalid Login");
  EXPECT_FALSE(response.ok);
  EXPECT_NE(response.code, "0");
  EXPECT_TRUE(api.bs_session_id.empty());

  // Here the server itself fails, so the text gives the HTTP status instead of "Invalid Login".
  // The failure is marked passing, as it is for 503 in the outcome cases, while 404 is not.
  fake.FailWith("POST", "login", 500, "");
  Failure broken = FailureOf([&] { api.Login(response, fake.BaseUrl(), kLoginId, kPassword, ""); });
  EXPECT_EQ(broken.text, "HTTPProtocolError:500");
  EXPECT_TRUE(broken.passing);
}

// LogIn leaves the fake's record empty, which is why the logout can be taken as the only request.
TEST_F(BS2SessionTest, LogoutClearsTheSession) {
  LogIn();
  api.Logout(response);

  auto logout = OnlyRequest();
  EXPECT_EQ(logout.method, "POST");
  EXPECT_EQ(logout.target, "/api/logout");
  EXPECT_TRUE(api.bs_session_id.empty());
}

// The client notices the absent login by itself: the failure comes without any network traffic, so
// the fake's record must stay empty.
TEST_F(BS2SessionTest, ACallBeforeAnyLoginFailsWithoutARequest) {
  std::string nextId;
  Failure failure = FailureOf([&] { api.getNextAvailableUserId(nextId); });
  EXPECT_NE(failure.text.find("no login"), std::string::npos) << failure.text;
  EXPECT_TRUE(fake.Requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Reply rules, shown on one call (getUser); every call shares them.

struct OutcomeCase {
  const char* name;
  // Runs after the login, so the failure it sets up hits getUser and not the first login.
  std::function<void(fakes::FakeBioStar2&)> script;
  std::vector<std::string> calls;  // "METHOD path" below /api/
  // Looked at only when failure is empty, because a call that throws is judged by its text and its
  // passing flag.
  bool ok = false;
  std::string failure;             // empty: the call returns
  bool exactText = true;           // false: failure is the text's start
  bool passing = false;
};

// Blanks followed by an empty object are valid JSON, so size is the only reason to refuse this
// reply. It has 65 * 1024 * 1024 = 68157440 blanks plus two characters.
std::string HugeReply() { return std::string(65u * 1024u * 1024u, ' ') + "{}"; }
// Nothing but opening brackets. A parser that recursed once per level without a bound could run
// out of stack here; the client has to report an ordinary failure instead.
std::string DeepReply() { return std::string(100000, '['); }

class BS2OutcomeTest : public BS2ClientTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Each case seeds user 7, logs in, installs its script and calls getUser once. The case then takes
// one of two ways: the call returns and the response is checked, or it throws and the failure is
// checked. Both ways end by comparing the complete list of requests, which shows whether a new
// login and a repeat took place.
TEST_P(BS2OutcomeTest, ReplyIsJudgedAsTheRulesSay) {
  const OutcomeCase& c = GetParam();
  fakes::Bs2User seeded;
  seeded.userId = "7";
  seeded.name = "Ann Lee";
  fake.AddUser(seeded);
  LogIn();
  c.script(fake);

  TUser usr;
  if (c.failure.empty()) {
    api.getUser(response, usr, "7");
    EXPECT_EQ(response.ok, c.ok);
    // A reply that is not ok must not touch the user, so the name of the fresh object is still
    // empty.
    EXPECT_EQ(usr.Name(), c.ok ? "Ann Lee" : "");
  } else {
    Failure failure = FailureOf([&] { api.getUser(response, usr, "7"); });
    if (c.exactText) {
      EXPECT_EQ(failure.text, c.failure);
    } else {
      // Only the start is fixed because the rest may depend on the parser or the reply. The length
      // bound matters for the cases with 100000 brackets and 65 MiB of blanks, which would go far
      // beyond 400 characters if copied whole.
      EXPECT_EQ(failure.text.substr(0, c.failure.size()), c.failure) << failure.text;
      EXPECT_LT(failure.text.size(), 400u) << "the whole reply was copied into the text";
    }
    EXPECT_EQ(failure.passing, c.passing);
  }
  std::vector<std::string> calls;
  // The order counts as well as the number: a repeat without a login in between, or a second
  // repeat, makes the lists differ.
  for (const auto& request : fake.Requests()) calls.push_back(request.method + " " + request.SubPath());
  EXPECT_EQ(calls, c.calls);
}

const std::vector<std::string> kOneCall = {"GET users/7"};
// The most that a 401 may cause: one new login and one repeat. When the repeat is refused as well,
// the call fails and does not log in again.
const std::vector<std::string> kWithNewLogin = {"GET users/7", "POST login", "GET users/7"};
// Used as the start of the text only; the cases that name it set exactText to false.
const std::string kNotAnObject = "BioStar 2 GET users/7: the reply is not a JSON object";

// Among these cases only a 401 leads to a second request. A reply that is cut off, too large, too
// deep or no object fails as passing, as does 503, while 404 and a member of the wrong kind in a
// proper object fail as not passing. A reply that is merely not ok does not throw. The last
// argument turns the case name into part of the test name, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, BS2OutcomeTest,
    ::testing::Values(
        OutcomeCase{"Ok", [](auto&) {}, kOneCall, true, ""},
        OutcomeCase{"NotOk400", [](auto& f) { f.FailNotOk("GET", "users/7", "202", "User not found"); }, kOneCall,
                    false, ""},
        OutcomeCase{"ExpiredSessionLogsInAgain", [](auto& f) { f.FailUnauthorizedOnce("GET", "users/7"); },
                    kWithNewLogin, true, ""},
        OutcomeCase{"SecondUnauthorizedFails", [](auto& f) { f.FailWith("GET", "users/7", 401, ""); }, kWithNewLogin,
                    false, "HTTPProtocolError:401", true, true},
        OutcomeCase{"NotFound404", [](auto& f) { f.FailWith("GET", "users/7", 404, ""); }, kOneCall, false,
                    "HTTPProtocolError:404", true, false},
        OutcomeCase{"ServerError503", [](auto& f) { f.FailWith("GET", "users/7", 503, ""); }, kOneCall, false,
                    "HTTPProtocolError:503", true, true},
        OutcomeCase{"TruncatedJson", [](auto& f) { f.FailMalformed("GET", "users/7"); }, kOneCall, false,
                    kNotAnObject, false, true},
        OutcomeCase{"Garbage", [](auto& f) { f.FailWith("GET", "users/7", 200, "<html>busy</html>"); }, kOneCall,
                    false, kNotAnObject, false, true},
        OutcomeCase{"ArrayReply", [](auto& f) { f.FailWith("GET", "users/7", 200, "[1,2]"); }, kOneCall, false,
                    kNotAnObject, false, true},
        OutcomeCase{"TooDeeplyNested", [](auto& f) { f.FailWith("GET", "users/7", 200, DeepReply()); }, kOneCall,
                    false, kNotAnObject, false, true},
        OutcomeCase{"HugeBody", [](auto& f) { f.FailWith("GET", "users/7", 200, HugeReply()); }, kOneCall, false,
                    "BioStar 2 GET users/7: the reply is too large", false, true},
        OutcomeCase{"WrongMemberKind",
                    [](auto& f) {
                      // This reply passes the object rule, and its response code is "0", but
                      // card_count cannot be read as a number. That makes it a failure of reading,
                      // which is not passing.
                      f.FailWith("GET", "users/7", 200,
                                 R"({"User":{"user_id":"7","card_count":"many"},"Response":{"code":"0"}})");
                    },
                    kOneCall, false, "BioStar 2 GET users/", false, false},
        OutcomeCase{"ResponseCodeOfWrongKind",
                    [](auto& f) { f.FailWith("GET", "users/7", 200, R"({"Response":{"code":{"n":0}}})"); }, kOneCall,
                    false, "BioStar 2 GET users/", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BS2ClientTest, ExpiredSessionIsRepeatedWithTheNewSession) {
  LogIn();
  // Copied before the call, because the new login replaces the session id inside the client.
  const std::string oldSession = api.bs_session_id;
  fake.FailUnauthorizedOnce("GET", "users/next_user_id");

  std::string nextId;
  api.getNextAvailableUserId(nextId);

  // Picking the requests by path leaves out the login between them. The first must carry the old
  // session and the second the new one; a repeat with the old id would only be refused again.
  auto repeats = fake.RequestsTo("GET", "users/next_user_id");
  ASSERT_EQ(repeats.size(), 2u);
  EXPECT_EQ(repeats[0].Header("bs-session-id"), oldSession);
  EXPECT_EQ(repeats[1].Header("bs-session-id"), api.bs_session_id);
  EXPECT_NE(api.bs_session_id, oldSession);
  EXPECT_FALSE(nextId.empty());
}

TEST_F(BS2ClientTest, RefusedNewLoginAfterAnExpiredSessionFailsAsUnauthorized) {
  LogIn();
  // Two steps are needed: expiring the sessions makes the call get a 401, and changing the
  // password makes the login that follows fail too.
  fake.ExpireSessions();
  fake.SetCredentials(kLoginId, "changed");

  std::string nextId;
  Failure failure = FailureOf([&] { api.getNextAvailableUserId(nextId); });
  // The caller sees the 401 of the original call and not "Invalid Login". The refused login also
  // ends the attempt, so the list below has no third request.
  EXPECT_EQ(failure.text, "HTTPProtocolError:401");
  EXPECT_TRUE(failure.passing);
  EXPECT_EQ(Targets(), (std::vector<std::string>{"GET /api/users/next_user_id", "POST /api/login"}));
}

TEST_F(BS2ClientTest, NoAnswerAndTimeOutFailWithTheHttpLayersText) {
  LogIn();
  // A second client with short limits is used so that the other calls keep the fixture's own.
  // Sessions belong to a client, so it has to log in for itself before the delay is set.
  TDM_BS2API quick{platform::http::Timeouts{1000ms, 300ms}};
  quick.Login(response, fake.BaseUrl(), kLoginId, kPassword, "");
  fake.DelayReply("GET", "users/next_user_id", 1500ms);

  std::string nextId;
  const auto start = steady_clock::now();
  Failure timedOut = FailureOf([&] { quick.getNextAvailableUserId(nextId); });
  // The bound of 1400 ms lies above both limits added together, 1000 + 300 = 1300 ms, and below
  // the reply delay of 1500 ms. Staying under it proves that the client gave up and did not wait
  // for the reply.
  EXPECT_LT(steady_clock::now() - start, 1400ms);
  EXPECT_TRUE(timedOut.passing);
  EXPECT_NE(timedOut.text.find("GET"), std::string::npos) << timedOut.text;

  // The address is read while this fake still runs, and then the fake is stopped, so nothing
  // answers there any more. The client is already logged in, so the call gets past the login check
  // and fails at the connection.
  fakes::FakeBioStar2 gone{kLoginId, kPassword};
  api.url = gone.BaseUrl();
  gone.Stop();
  Failure refused = FailureOf([&] { api.getNextAvailableUserId(nextId); });
  EXPECT_TRUE(refused.passing);
  EXPECT_NE(refused.text.find("GET"), std::string::npos) << refused.text;
}

// The first call fills the response with a good code and message. The second reply has status 200
// and a user but no Response member, so there is nothing to overwrite them with.
TEST_F(BS2ClientTest, AReplyWithoutResponseKeepsTheEarlierCodeAndMessage) {
  LogIn();
  TUser usr;
  api.getUser(response, usr, "1");
  ASSERT_TRUE(response.ok);
  const std::string message = response.message;

  fake.FailWith("GET", "users/1", 200, R"({"User":{"user_id":"1"}})");
  api.getUser(response, usr, "1");

  // After such a reply ok is false although the code still reads "0" from the call before. Callers
  // have to test ok, since the code alone can be out of date.
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.code, "0");
  EXPECT_EQ(response.message, message);
}

TEST_F(BS2ClientTest, GetAndPostSendTheAbsoluteUrlAsGivenAndIndentTheReply) {
  LogIn();
  std::string got = api.Get(fake.BaseUrl() + "users/1");
  // Parsing the text and dumping it again with an indent of four must change nothing. This checks
  // the layout without spelling out the fake's reply.
  EXPECT_EQ(got, Json::parse(got).dump(4));
  EXPECT_EQ(Json::parse(got)["User"]["user_id"], "1");
  auto get = OnlyRequest();
  EXPECT_EQ(get.target, "/api/users/1");
  EXPECT_EQ(get.Header("bs-session-id"), api.bs_session_id);

  fake.ClearRequests();
  // The blanks after the colons and the comma are there on purpose: a client that parsed and
  // rewrote the body would lose them, and the comparison would fail.
  const std::string body = R"({"limit": 0, "search_text": "Adm"})";
  std::string posted = api.Post(fake.BaseUrl() + "v2/users/search", body);
  EXPECT_EQ(OnlyRequest().body, body);
  EXPECT_TRUE(Json::parse(posted).contains("UserCollection"));

  fake.FailWith("GET", "users/1", 200, "not json");
  // A reply that is no JSON gives an empty string here and no failure, unlike getUser, which
  // throws for the same kind of reply.
  EXPECT_EQ(api.Get(fake.BaseUrl() + "users/1"), "");
}

// ---------------------------------------------------------------------------------------------
// Users

class BS2UserTest : public BS2ClientTest {
 protected:
  // The group and the card go in first because the user refers to the ids that the fake hands out
  // for them. The login comes last, so each test starts with a session and an empty record of
  // requests.
  void SetUp() override {
    BS2ClientTest::SetUp();
    fakes::Bs2UserGroup sales;
    sales.name = "Sales";
    salesId = fake.AddUserGroup(sales);
    fake.AddCustomField("3", "account");
    fakes::Bs2Card card;
    card.cardId = "123456";
    cardId = fake.AddCard(card);
    fakes::Bs2User ann;
    ann.userId = "7";
    ann.name = "Ann Lee";
    ann.email = "ann@example.com";
    ann.userGroupId = salesId;
    ann.photo = "UEhPVE8=";
    ann.cardIds = {cardId};
    // Keyed by the field's id and not by its name, so "3" has to match the custom field added
    // above.
    ann.customFields = {{"3", "ACC-1"}};
    fake.AddUser(ann);
    LogIn();
  }

  // A user as the user job fills it before adding or changing it.
  void FillWanted(TUser& usr, const std::string& pin) const {
    usr.SetUserId("8");
    usr.SetName("Bob Tor");
    usr.SetEmail("bob@example.com");
    // The blanks are expected to be gone in the body: the add test looks for "+34600112233".
    usr.SetPhoneNumber("+34 600 11 22 33");
    usr.UserGroup().SetId(salesId);
    usr.SetStartDatetime(sys_days{2024y / January / 1});
    // The date alone means midnight, so the hours and minutes are added to reach the end of the
    // day: the body then shows 2037-12-31T23:59:00.000Z.
    usr.SetExpiryDatetime(sys_days{2037y / December / 31} + 23h + 59min);
    usr.SetUserTitle("Clerk");
    // The quotes must come out escaped in the JSON body and read back unchanged.
    usr.SetDepartment("R&D \"lab\"");
    usr.SetPin(pin);
  }

  // Decimal text, as the tests turn it into a number to compare it with the body and to ask for
  // the group's users.
  std::string salesId;
  // The id that AddCard returned, which is what users refer to; the card's own number is "123456".
  std::string cardId;
};

TEST_F(BS2UserTest, GetUserLoadsTheUserWithPhotoCardsAndCustomFields) {
  TUser usr;
  api.getUser(response, usr, "7");

  auto request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/users/7");
  EXPECT_EQ(request.Header("bs-session-id"), api.bs_session_id);
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(usr.UserId(), "7");
  EXPECT_EQ(usr.Name(), "Ann Lee");
  EXPECT_EQ(usr.UserGroup().Id(), salesId);
  EXPECT_EQ(usr.Photo(), "UEhPVE8=");
  ASSERT_EQ(usr.Cards().size(), 1u);
  EXPECT_EQ(usr.Cards()[0]->CardId(), "123456");
  // The lookup goes by the field's id, the same key under which the value was stored.
  EXPECT_EQ(usr.FindCustomUserFieldItem("3"), "ACC-1");
}

TEST_F(BS2UserTest, IdentifiersInPathsAndQueriesAreEncoded) {
  // The fake may refuse some of these; only what was sent matters here.
  auto attempt = [](const std::function<void()>& call) {
    // Only the client's own error type is swallowed. Any other exception still fails the test.
    try {
      call();
    } catch (const TBS2Error&) {
    }
  };
  TUser usr;
  // The slash becomes %2F so that the identifier stays one part of the path, and the two UTF-8
  // bytes of the last letter are encoded one by one as %C3%A7.
  attempt([&] { api.getUser(response, usr, "a b/\xc3\xa7"); });
  attempt([&] { api.delUser(response, "a+b&c"); });
  // In a sort order the colon stays as it is, while the blanks and the plus sign are encoded. With
  // an empty order, as in the next call, the order_by parameter is left out altogether.
  attempt([&] { api.getUsers(response, 1, "name:false + user_id:true"); });
  attempt([&] { api.getUsers(response, 2, ""); });
  // Ready-made parameters keep their &, =, : and [] signs, since these give the query its
  // structure; only the blank is encoded.
  attempt([&] { api.getUsersParams(response, "limit=10&order_by=name:false&employee_ids[]=a b"); });

  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "GET /api/users/a%20b%2F%C3%A7",
                           "DELETE /api/users?id=a%2Bb%26c",
                           "GET /api/users?limit=0&group_id=1&order_by=name:false%20%2B%20user_id:true",
                           "GET /api/users?limit=0&group_id=2",
                           "GET /api/users?limit=10&order_by=name:false&employee_ids[]=a%20b",
                       }));
}

TEST_F(BS2UserTest, UnknownUserIsANotOkReplyAndLeavesTheUserAsItWas) {
  TUser usr;
  // A name set beforehand shows that the object is neither filled nor cleared when the user is not
  // found.
  usr.SetName("kept");
  api.getUser(response, usr, "999");
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.code, fakes::kCodeNotFound);
  EXPECT_EQ(usr.Name(), "kept");
}

TEST_F(BS2UserTest, GetUserAsTextGivesTheCompactUserOrTheReply) {
  Json user = Json::parse(api.getUser("7"));
  EXPECT_EQ(user["user_id"], "7");

  // This overload returns text and has no response to fill, so a not-ok reply becomes a failure.
  // Its text is the 13 characters "ERROR: JSON->" followed by the complete reply, which is why the
  // rest can be parsed.
  Failure unknown = FailureOf([&] { api.getUser("999"); });
  EXPECT_EQ(unknown.text.substr(0, 13), "ERROR: JSON->");
  EXPECT_EQ(Json::parse(unknown.text.substr(13))["Response"]["code"], fakes::kCodeNotFound);
}

TEST_F(BS2UserTest, GetUsersListAppendsTheGroupsUsersWithoutPhotos) {
  TUsers usrs;
  Json reply = api.getUsersList(response, usrs, std::stoi(salesId), "");
  EXPECT_TRUE(response.ok);
  ASSERT_EQ(usrs.user.size(), 1u);
  EXPECT_EQ(usrs.user[0]->UserId(), "7");
  // Ann is stored with a photo, so the empty value shows that the list goes without it.
  EXPECT_EQ(usrs.user[0]->Photo(), "");
  EXPECT_TRUE(reply.contains("UserCollection"));
}

TEST_F(BS2UserTest, GetUsersListReadsOnlyAnOkReplyWithATotal) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    bool fails;
  };
  // The total decides whether rows are read: with "0" the row is ignored although it is there, and
  // without a total the call fails instead of passing for an empty list. A reply that is not ok is
  // no failure and gives back empty JSON.
  const std::vector<Case> cases = {
      {"not ok", R"({"Response":{"code":"20","message":"bad"}})", 400, false},
      {"total 0", R"({"UserCollection":{"total":"0","rows":[{"user_id":"x"}]},"Response":{"code":"0"}})", 200, false},
      {"no total", R"({"UserCollection":{"rows":[]},"Response":{"code":"0"}})", 200, true},
      {"bad row", R"({"UserCollection":{"total":"1","rows":[{"user_id":"5","last_modified":"x"}]},"Response":{"code":"0"}})",
       200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.FailWith("GET", "users", c.status, c.reply);
    TUsers usrs;
    if (c.fails) {
      Failure failure = FailureOf([&] { api.getUsersList(response, usrs, 1, ""); });
      // The 12 characters compared are a "1" set directly before the usual start of the client's
      // failure texts.
      EXPECT_EQ(failure.text.substr(0, 12), "1BioStar 2 G") << failure.text;
    } else {
      Json reply = api.getUsersList(response, usrs, 1, "");
      EXPECT_TRUE(usrs.user.empty());
      EXPECT_EQ(reply.empty(), std::string(c.name) == "not ok");
    }
    // A failure set with FailWith answers more than one request, so it is removed before the next
    // case sets its own.
    fake.ClearFailures();
  }
}

TEST_F(BS2UserTest, AddUserBodyHoldsTheMembersInOrderAndOnlyThoseThatApply) {
  fakes::Bs2Card first;
  first.cardId = "776";
  const std::string firstId = fake.AddCard(first);
  fakes::Bs2Card second;
  second.cardId = "777";
  const std::string secondId = fake.AddCard(second);
  // Only the cards are prepared up to here; clearing leaves the addUser call as the single request
  // to examine.
  fake.ClearRequests();

  TUser full;
  FillWanted(full, "908172");
  full.Cards().push_back(std::make_unique<TCard>());
  full.Cards().back()->SetId(firstId);
  full.Cards().push_back(std::make_unique<TCard>());
  full.Cards().back()->SetId(secondId);
  // The last argument decides whether the PIN is sent, as the second user below shows: it has the
  // same PIN but is added with false there. The argument before it asks for the echo of the
  // request.
  api.addUser(response, full, false, true);
  Json sent = OnlyRequest().Json()["User"];
  EXPECT_TRUE(response.ok) << response.message;
  EXPECT_EQ(KeysOf(sent), (std::vector<std::string>{"user_id", "name", "email", "phone", "user_group_id", "disabled",
                                                     "start_datetime", "expiry_datetime", "user_title", "department",
                                                     "pin", "cards"}));
  // The group id goes out as a number although the user holds it as text. The card ids further
  // down stay text, and disabled is the word "false" and not a JSON boolean.
  EXPECT_EQ(sent["user_group_id"], (Json{{"id", std::stoi(salesId)}}));
  EXPECT_EQ(sent["phone"], "+34600112233");
  EXPECT_EQ(sent["disabled"], "false");
  EXPECT_EQ(sent["start_datetime"], "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(sent["expiry_datetime"], "2037-12-31T23:59:00.000Z");
  EXPECT_EQ(sent["department"], "R&D \"lab\"");
  EXPECT_EQ(sent["pin"], "908172");
  EXPECT_EQ(sent["cards"], (Json::array({Json{{"id", firstId}}, Json{{"id", secondId}}})));
  // Asking the fake for the stored PIN shows that the real value was sent and not the masked one
  // used in texts.
  EXPECT_EQ(fake.StoredPin("8"), "908172");

  fake.ClearRequests();
  TUser bare;
  FillWanted(bare, "908172");
  bare.SetUserId("9");
  // An email of blanks counts as none, so the member is missing from the body. The cards are
  // missing too, as this user has none.
  bare.SetEmail("   ");
  api.addUser(response, bare, false, false);
  EXPECT_EQ(KeysOf(OnlyRequest().Json()["User"]),
            (std::vector<std::string>{"user_id", "name", "phone", "user_group_id", "disabled", "start_datetime",
                                      "expiry_datetime", "user_title", "department"}));
}

TEST_F(BS2UserTest, AddUserEchoAndFailuresNeverShowThePin) {
  TUser usr;
  FillWanted(usr, "908172");
  api.addUser(response, usr, true, true);
  const std::string sent = OnlyRequest().body;
  std::string masked = sent;
  // The expected echo is built from the body that was really sent, with the six digits of the PIN
  // replaced by four stars. Everything else must match it exactly.
  masked.replace(masked.find("908172"), 6, "****");
  EXPECT_EQ(response.endpoint, "POST " + fake.BaseUrl() + "users\r\n" + masked);

  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string ownText;  // empty: only the start is checked
  };
  // The second reply repeats the PIN in the server's own words. Masking the request body alone
  // would not be enough there, as failure texts can quote the reply.
  const std::vector<Case> cases = {
      {"server error", 500, "", "HTTPProtocolError:500"},
      {"echo of the pin", 200, "<p>rejected pin 908172</p>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.FailWith("POST", "users", c.status, c.reply);
    Failure failure = FailureOf([&] { api.addUser(response, usr, true, true); });
    EXPECT_EQ(failure.text.find("908172"), std::string::npos) << failure.text;
    // With the echo on, the failure text is the masked body, a line break and then the reason. The
    // assertion stops the test when the break is missing, as the positions computed below would
    // then be wrong.
    const auto lineEnd = failure.text.find("\r\n");
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(Json::parse(failure.text.substr(0, lineEnd))["User"]["pin"], "****");
    if (!c.ownText.empty()) {
      EXPECT_EQ(failure.text.substr(lineEnd + 2), c.ownText);
    }
    fake.ClearFailures();
  }
}

TEST_F(BS2UserTest, AGroupIdThatIsNotANumberFailsBeforeAnythingIsSent) {
  TUser usr;
  FillWanted(usr, "");
  // The text begins with digits, so a lenient conversion would accept it as 12. The whole text has
  // to be a number.
  usr.UserGroup().SetId("12; drop");
  Failure added = FailureOf([&] { api.addUser(response, usr, false, false); });
  EXPECT_NE(added.text.find("is not a decimal integer"), std::string::npos) << added.text;
  // The single true flag is the fourth, which stands for the user group. Without it the bad id
  // would not be looked at, if only flagged members are read.
  Failure changed = FailureOf([&] { api.putUser(response, usr, false, false, false, true, false, false, false, false, false, false); });
  EXPECT_NE(changed.text.find("is not a decimal integer"), std::string::npos) << changed.text;
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(BS2UserTest, PutUserSendsOnlyTheFlaggedMembersInOrder) {
  TUser usr;
  FillWanted(usr, "908172");
  usr.SetUserId("7");
  struct Case {
    const char* name;
    // One flag for each member, in the order in which the "all" case lists them. Setting the first
    // and the last, for example, gives a body with just name and pin.
    std::array<bool, 10> flags;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"name and pin", {true, false, false, false, false, false, false, false, false, true}, {"name", "pin"}},
      {"all",
       {true, true, true, true, true, true, true, true, true, true},
       {"name", "email", "phone", "user_group_id", "disabled", "start_datetime", "expiry_datetime", "user_title",
        "department", "pin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.ClearRequests();
    const auto& f = c.flags;
    api.putUser(response, usr, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9]);
    auto request = OnlyRequest();
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/api/users/7");
    EXPECT_EQ(KeysOf(request.Json()["User"]), c.members);
    EXPECT_TRUE(response.ok) << response.message;
  }
  fake.ClearRequests();
  // The key list alone cannot show how an empty change looks on the wire. The full text shows that
  // a request is still sent, with an empty User object.
  api.putUser(response, usr, false, false, false, false, false, false, false, false, false, false);
  EXPECT_EQ(OnlyRequest().body, R"({"User":{}})");
}

TEST_F(BS2UserTest, PutUserFailureShowsTheBodyWithThePinMasked) {
  TUser usr;
  FillWanted(usr, "908172");
  usr.SetUserId("7");
  fake.FailWith("PUT", "users/7", 500, "");
  Failure failure =
      FailureOf([&] { api.putUser(response, usr, true, false, false, false, false, false, false, false, false, true); });
  // The order is the reverse of addUser's echo: the reason comes first and the masked body follows
  // in square brackets.
  EXPECT_EQ(failure.text, R"(HTTPProtocolError:500[{"User":{"name":"Bob Tor","pin":"****"}}])");
}

TEST_F(BS2UserTest, PutUserWithABodySendsTheBodyUnchanged) {
  // The blank after the first colon would disappear if the client parsed and rewrote the body, so
  // the comparison shows that the text is passed on as it is.
  const std::string body = "{\"User\": {\"cards\":[{\"id\":\"" + cardId + "\"}]}}";
  api.putUser(response, "7", body);
  auto request = OnlyRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/api/users/7");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_TRUE(response.ok) << response.message;
}

TEST_F(BS2UserTest, DelUserDeletesById) {
  api.delUser(response, "7");
  EXPECT_EQ(OnlyRequest().method, "DELETE");
  EXPECT_TRUE(response.ok);
  // The reply alone would not prove the deletion, so the fake's own store is asked as well.
  EXPECT_FALSE(fake.User("7").has_value());
}

TEST_F(BS2UserTest, NextAvailableUserIdIsReadOrFailsWithItsText) {
  fake.SetNextUserId("42");
  // Starting with a value shows that the call replaces it. In the failing rounds below the id must
  // end up empty, so no caller goes on with the "42" read earlier.
  std::string nextId = "old";
  api.getNextAvailableUserId(nextId);
  EXPECT_EQ(nextId, "42");
  EXPECT_EQ(OnlyRequest().target, "/api/users/next_user_id");

  // An empty id, an absent one and one that is an object all end in the same text; the status of
  // 200 does not help.
  for (const char* reply : {R"({"User":{"user_id":""}})", R"({"User":{}})", R"({"User":{"user_id":{"a":1}}})"}) {
    SCOPED_TRACE(reply);
    fake.FailWith("GET", "users/next_user_id", 200, reply);
    Failure failure = FailureOf([&] { api.getNextAvailableUserId(nextId); });
    EXPECT_EQ(failure.text, "Biostar next \"user_id\" not found");
    EXPECT_EQ(nextId, "");
    fake.ClearFailures();
  }
}

TEST_F(BS2UserTest, CustomFieldsAreFoundIgnoringCaseAndListed) {
  fake.AddCustomField("5", "Badge Colour");
  std::string id = "unchanged";
  EXPECT_TRUE(api.assignedCustomUserField("ACCOUNT", id));
  EXPECT_EQ(id, "3");
  id = "unchanged";
  // "acc" is only the beginning of "account". Case is ignored, but the whole name has to match,
  // and without a match the id keeps its earlier value.
  EXPECT_FALSE(api.assignedCustomUserField("acc", id));
  EXPECT_EQ(id, "unchanged");
  // The names are joined with semicolons, in the order in which the fields were added.
  EXPECT_EQ(api.getCustomUserFields_name_csv(), "account;Badge Colour");
  for (const auto& request : fake.Requests()) EXPECT_EQ(request.target, "/api/setting/custom_fields");

  fake.FailWith("GET", "setting/custom_fields", 200, R"({"CustomFieldCollection":{"total":"0"},"Response":{"code":"0"}})");
  EXPECT_FALSE(api.assignedCustomUserField("account", id));
  EXPECT_EQ(api.getCustomUserFields_name_csv(), "");

  fake.ClearFailures();
  fake.FailWith("GET", "setting/custom_fields", 500, "");
  // The two methods put different tags before the same address and reason. The texts are compared
  // letter for letter, spelling included, so client and test have to change together.
  EXPECT_EQ(FailureOf([&] { api.assignedCustomUserField("account", id); }).text,
            "ERROR assginedCUF: Biostar2 - /api/setting/custom_fields -> HTTPProtocolError:500");
  EXPECT_EQ(FailureOf([&] { api.getCustomUserFields_name_csv(); }).text,
            "ERROR getCUF: Biostar2 - /api/setting/custom_fields -> HTTPProtocolError:500");
}

TEST(BS2FieldNameTest, ForbiddenCharactersBecomeBlanksWithoutACut) {
  // Ten characters are replaced here, the tab among them, each by exactly one blank, so the length
  // of the name does not change.
  EXPECT_EQ(TDM_BS2API::BiostarFieldName_AllowedCharacters("a.b'c\"d|e\\f/g*h?i:j\tk"), "a b c d e f g h i j k");
  // Sixty characters come back whole: the function replaces characters but does not shorten the
  // name.
  const std::string longName(60, 'x');
  EXPECT_EQ(TDM_BS2API::BiostarFieldName_AllowedCharacters(longName), longName);
}

}  // namespace
