// Self-tests of the fake Factorial, through the product's own HTTP client: credentials and tokens
// per account, the scripted failures as a client sees them, the records, paging and filters, the
// attendance state, project records, leaves, custom field values, and the simulator program.
#include "fakes/FakeFactorial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "http/HttpClient.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace {

using fakes::FakeFactorial;
using Collection = fakes::FakeFactorialData::Collection;
using Json = nlohmann::ordered_json;
namespace http = platform::http;
using namespace std::chrono_literals;

// The two ways into an account. An empty member means Send leaves that header out, so {} is a call
// without credentials, and filling both members sends both at once.
struct Credentials {
  std::string key;
  std::string bearer;
};

// Parsing throws when the body is not JSON, which fails the calling test. Tests that expect an
// empty or broken body look at the response text instead.
Json BodyOf(const http::Response& response) { return Json::parse(response.body); }

// The ids of the records of a reply, each written as a decimal text.
std::vector<std::int64_t> IdsOf(const Json& data) {
  // Reading each id as a string is a check in itself: get throws when a reply writes an id as a
  // JSON number. "12" becomes 12, and the order of the reply is kept so that callers can compare
  // sequences.
  std::vector<std::int64_t> ids;
  for (const auto& item : data) ids.push_back(std::stoll(item["id"].get<std::string>()));
  return ids;
}

// Puts "08:00" on one fixed day as "2024-05-06T08:00:00.000+02:00". The stored times are expected
// as "08:00" despite the offset, and queries about clocked shifts have to ask for 2024-05-06.
std::string Clock(const std::string& time) { return "2024-05-06T" + time + ":00.000+02:00"; }

// The smallest body a clock action accepts, with the employee id as a JSON integer. Tests add or
// replace members on the returned object when they need a break, a workplace or an id written as
// text.
Json ClockBody(std::int64_t employee, const std::string& time) {
  return Json{{"now", Clock(time)}, {"clock_time", Clock(time)}, {"employee_id", employee}};
}

// Each test gets a new fixture object, hence its own server, client and seeded records, and
// nothing a test changes reaches another one. Account acme is entered with an API key, globex with
// a token.
class FakeFactorialTest : public ::testing::Test {
 protected:
  // The token pair gives globex its way in, since it has no key. Team 1 is added ahead of employee
  // 7, who names it. Employees 7, 8 and 9 are stored in this order, which the list tests rely on;
  // a further employee added here would change their totals and pages.
  void SetUp() override {
    fake_.SetTokens("globex", "globex-live", "globex-refresh");
    auto& acme = fake_.Data("acme");
    acme.Add(Collection::kTeams, Json{{"id", 1}, {"name", "Operations"}});
    // The inner braces of "team_ids" build an array, so the member is [1] and not the number 1.
    acme.Add(Collection::kEmployees, Json{{"id", 7}, {"first_name", "Ona"}, {"last_name", "Mas"}, {"team_ids", {1}}});
    acme.Add(Collection::kEmployees, Json{{"id", 8}, {"first_name", "Biel"}, {"last_name", "Gil"}});
    acme.Add(Collection::kEmployees, Json{{"id", 9}, {"full_name", "Rita Coll"}, {"terminated_on", "2024-01-31"}});
  }

  // Builds one request from its parts and leaves out what is empty. It neither checks the status
  // nor catches anything: a call without an HTTP answer surfaces as http::TransportError from the
  // client, which some tests expect.
  http::Response Send(const std::string& method, const std::string& account, const std::string& subPath,
                      const Credentials& credentials, const std::string& body = "") {
    http::Request request;
    request.method = method;
    // A query is part of subPath and is appended as written, so callers do their own
    // percent-encoding.
    request.url = fake_.AccountUrl(account) + subPath;
    request.headers = {{"User-Agent", "orrinset"}};
    if (!credentials.key.empty()) request.headers.emplace_back("x-api-key", credentials.key);
    if (!credentials.bearer.empty()) request.bearerToken = credentials.bearer;
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
    return client_.Send(request);
  }

  // A call of account acme with its API key.
  http::Response Acme(const std::string& method, const std::string& subPath, const Json& body = Json()) {
    // A null Json, the default, stands for no body at all. An empty object is not null and would
    // go out as "{}".
    return Send(method, "acme", subPath, {"acme-key", ""}, body.is_null() ? "" : body.dump());
  }

  // Sent without key or bearer, because at the token endpoint the client identifies itself inside
  // the body.
  http::Response Token(const std::string& account, const Json& body) {
    return Send("POST", account, FakeFactorial::kTokenPath, {}, body.dump());
  }

  // A grant that the fake accepts as long as refreshToken is the account's current one. The
  // refusal cases copy it and spoil a single member.
  static Json RefreshBody(const std::string& refreshToken) {
    return Json{{"client_id", FakeFactorial::kClientId},
                {"client_secret", FakeFactorial::kClientSecret},
                {"refresh_token", refreshToken},
                {"grant_type", "refresh_token"}};
  }

  // Each entry gives the account's name, its path prefix and its API key. With the empty key of
  // globex, a request that brings no key is still refused, as the "no credentials" case shows.
  // Members are destroyed in reverse order, so client_ goes before the server it talks to.
  FakeFactorial fake_{{{"acme", "/acme", "acme-key"}, {"globex", "/globex", ""}}};
  http::HttpClient client_{http::Timeouts{2000ms, 2000ms}};
};

TEST_F(FakeFactorialTest, LetsInOnlyTheAccountsOwnKeyOrLiveToken) {
  // The error text is compared for refusals alone; rows with status 200 leave it empty.
  struct Case {
    const char* name;
    const char* account;
    Credentials credentials;
    int status;
    const char* error;
  };
  // The rows tell three refusals apart: a key that does not fit the account, a token that does not
  // fit it, and neither of them. A valid key wins over a stale bearer sent with it. The wrong key
  // differs from the right one in its last letter, so a comparison that stops early would be
  // noticed.
  const Case cases[] = {
      {"own key", "acme", {"acme-key", ""}, 200, ""},
      {"own key and a stale bearer", "acme", {"acme-key", "stale"}, 200, ""},
      {"another account's key", "globex", {"acme-key", ""}, 401, "invalid_api_key"},
      {"wrong key", "acme", {"acme-kez", ""}, 401, "invalid_api_key"},
      {"live token", "globex", {"", "globex-live"}, 200, ""},
      {"another account's token", "acme", {"", "globex-live"}, 401, "invalid_token"},
      {"unknown token", "globex", {"", "nonsense"}, 401, "invalid_token"},
      {"no credentials", "globex", {"", ""}, 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Send("GET", c.account, FakeFactorial::kMe, c.credentials);
    ASSERT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 200) {
      // The credentials record carries the account's name, so this shows that the request reached
      // the data of the right account and not just some data.
      EXPECT_EQ(BodyOf(reply)["data"][0]["name"], c.account);
    } else {
      EXPECT_EQ(BodyOf(reply)["error"], c.error);
    }
  }
}

// Follows one refresh through its effects: the new pair is the one the fake now holds, the old
// access token stops working, and the old refresh token cannot be spent again.
TEST_F(FakeFactorialTest, RefreshGrantRotatesTheTokensAndEachWorksOnce) {
  auto reply = Token("globex", RefreshBody("globex-refresh"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json tokens = BodyOf(reply);
  // Json is the ordered variant, which keeps members as they arrive, so comparing this list checks
  // the order of the members as well as their names.
  std::vector<std::string> members;
  for (const auto& item : tokens.items()) members.push_back(item.key());
  EXPECT_EQ(members, (std::vector<std::string>{"access_token", "refresh_token", "created_at", "expires_in", "token_type"}));
  EXPECT_TRUE(tokens["created_at"].is_number_integer());
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["access_token"], fake_.AccessToken("globex"));
  EXPECT_EQ(tokens["refresh_token"], fake_.RefreshToken("globex"));

  // A replaced token is reported as revoked. ExpiredTokensAnswerUntilARefresh expects a different
  // description for one that ran out, so the two cases stay distinguishable.
  auto old = Send("GET", "globex", FakeFactorial::kMe, {"", "globex-live"});
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(BodyOf(old)["error_description"], "The access token was revoked");
  EXPECT_EQ(Send("GET", "globex", FakeFactorial::kMe, {"", fake_.AccessToken("globex")}).status, 200);

  struct Case {
    const char* name;
    Json body;
    int status;
    const char* error;
  };
  // Both bodies carry the refresh token that is valid now. With the spent one, a refusal could
  // come from the token and would say nothing about the secret or the grant type.
  Json wrongSecret = RefreshBody(fake_.RefreshToken("globex"));
  wrongSecret["client_secret"] = "guess";
  Json otherGrant = RefreshBody(fake_.RefreshToken("globex"));
  otherGrant["grant_type"] = "password";
  const Case refusals[] = {
      {"used refresh token", RefreshBody("globex-refresh"), 400, "invalid_grant"},
      {"wrong client secret", wrongSecret, 401, "invalid_client"},
      {"other grant", otherGrant, 400, "unsupported_grant_type"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = Token("globex", c.body);
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(BodyOf(refused)["error"], c.error);
  }
  // Form-encoded text is not accepted as a token request: the endpoint wants JSON and answers 400.
  EXPECT_EQ(Send("POST", "globex", FakeFactorial::kTokenPath, {}, "client_id=x").status, 400);
}

// Walks the way a person would: open the authorization page, read the code from it, trade the code
// for tokens. Afterwards the same code, a wrong redirect address and an unknown client are each
// refused.
TEST_F(FakeFactorialTest, AuthorizationCodeFromThePageGivesTokensOnce) {
  const std::string authorize = std::string(FakeFactorial::kAuthorizePath) + "?client_id=" + FakeFactorial::kClientId +
                                "&redirect_uri=" + FakeFactorial::kRedirectUri +
                                "&response_type=code&resource_owner_type=company";
  auto page = Send("GET", "acme", authorize, {});
  ASSERT_EQ(page.status, 200);
  std::smatch found;
  // The group takes the text up to the next "<". The match holds positions inside page.body rather
  // than copies, so the code is copied into its own string below.
  ASSERT_TRUE(std::regex_search(page.body, found, std::regex("id=\"authorization-code\">([^<]+)<")));
  const std::string code = found[1];

  auto grant = [&](const std::string& account, const std::string& withCode, const std::string& redirect) {
    return Token(account, Json{{"client_id", FakeFactorial::kClientId},
                               {"client_secret", FakeFactorial::kClientSecret},
                               {"code", withCode},
                               {"grant_type", "authorization_code"},
                               {"redirect_uri", redirect}});
  };
  // This has to come before the successful grant. The same code works for acme right after it,
  // which shows that an attempt through the wrong account does not use the code up.
  EXPECT_EQ(grant("globex", code, FakeFactorial::kRedirectUri).status, 400) << "a code of another account";
  auto reply = grant("acme", code, FakeFactorial::kRedirectUri);
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Account acme has an API key, yet the token from the grant lets a request in without it; the
  // two ways exist side by side.
  EXPECT_EQ(Send("GET", "acme", FakeFactorial::kMe, {"", BodyOf(reply)["access_token"]}).status, 200);
  EXPECT_EQ(grant("acme", code, FakeFactorial::kRedirectUri).status, 400) << "a used code";
  // A fresh code is issued here so that the redirect address is the one thing wrong. The next line
  // repeats the grant with another fresh code and the right address, and passes.
  EXPECT_EQ(grant("acme", fake_.IssueAuthorizationCode("acme"), "http://elsewhere/").status, 400);
  EXPECT_EQ(grant("acme", fake_.IssueAuthorizationCode("acme"), FakeFactorial::kRedirectUri).status, 200);
  EXPECT_EQ(Send("GET", "acme", std::string(FakeFactorial::kAuthorizePath) + "?client_id=other", {}).status, 400);
}

TEST_F(FakeFactorialTest, ExpiredTokensAnswerUntilARefresh) {
  fake_.ExpireAccessToken("globex");
  // Asked twice because this expiry lasts: it is not consumed by the first refused request, unlike
  // ExpireTokenOnce further down.
  for (int i = 0; i < 2; ++i) {
    auto expired = Send("GET", "globex", FakeFactorial::kEmployees, {"", "globex-live"});
    ASSERT_EQ(expired.status, 401);
    EXPECT_EQ(BodyOf(expired), (Json{{"error", "invalid_token"}, {"error_description", "The access token expired"}}));
    EXPECT_NE(expired.Header("WWW-Authenticate").find("invalid_token"), std::string::npos);
  }
  // Scripts a created_at that is not a number, for clients that must cope with one. The refresh
  // itself still works, as the new access token is accepted afterwards.
  fake_.SetTokenCreatedAt("not a number");
  auto refreshed = Token("globex", RefreshBody("globex-refresh"));
  EXPECT_EQ(BodyOf(refreshed)["created_at"], "not a number");
  EXPECT_EQ(Send("GET", "globex", FakeFactorial::kEmployees, {"", fake_.AccessToken("globex")}).status, 200);

  // Once: whatever the credentials, the next request only.
  fake_.ExpireTokenOnce("acme");
  // The first request is refused although its API key is valid, and the identical second one
  // passes.
  EXPECT_EQ(Acme("GET", FakeFactorial::kEmployees).status, 401);
  EXPECT_EQ(Acme("GET", FakeFactorial::kEmployees).status, 200);

  // In this style an expired token is answered with status 200 and a null "errors" member, so a
  // client that looks at the status alone takes it for success.
  fake_.SetExpiryStyle(FakeFactorial::ExpiryStyle::kNullErrors);
  fake_.ExpireTokenOnce("acme");
  auto nullErrors = Acme("GET", FakeFactorial::kEmployees);
  EXPECT_EQ(nullErrors.status, 200);
  EXPECT_EQ(nullErrors.body, R"({"errors":null})");
}

// Runs each scripted failure against the same GET and checks three things: what the client sees,
// what status the fake records, and that the following request is answered normally.
TEST_F(FakeFactorialTest, ScriptedFailuresReachTheClientAsScripted) {
  const std::string employees = FakeFactorial::kEmployees;
  struct Case {
    const char* name;
    std::function<void()> script;
    int status;  // 0: no HTTP answer
    // Empty when an HTTP answer is expected; otherwise the kind of error the client has to throw.
    // It goes together with status 0.
    std::optional<http::TransportError::Kind> transport;
    const char* body;  // exact body when not null
  };
  // An empty account or method in a script matches any. An empty scripted body becomes a standard
  // error body for 503 but stays empty for 200. The two "other ... scripted" rows must not touch
  // the request, so they expect a plain 200 and leave the body unchecked.
  const Case cases[] = {
      {"503 once", [&] { fake_.FailWith("acme", "GET", ".*/employees/employees", 503, "", 1); }, 503, {},
       R"({"errors":{"messages":["Service Unavailable"]}})"},
      {"429 with a body", [&] { fake_.FailWith("", "", ".*", 429, R"({"x":1})", 1); }, 429, {}, R"({"x":1})"},
      {"200 without a body", [&] { fake_.FailWith("acme", "GET", employees, 200, "", 1); }, 200, {}, ""},
      {"other account scripted", [&] { fake_.FailWith("globex", "", ".*", 500, "", 1); }, 200, {}, nullptr},
      {"other method scripted", [&] { fake_.FailWith("acme", "POST", ".*", 500, "", 1); }, 200, {}, nullptr},
      {"connection closed", [&] { fake_.FailCloseConnection("acme", "GET", employees, 1); }, 0,
       http::TransportError::Kind::Other, nullptr},
      {"no answer", [&] { fake_.FailNoAnswer("acme", "GET", employees, 5s, 1); }, 0,
       http::TransportError::Kind::Timeout, nullptr},
  };
  // The unanswered request is held for 5 s. Cutting the second timeout to 400 ms makes the client
  // give up long before that, so the row ends as a Timeout and the test stays quick.
  client_.SetTimeouts(http::Timeouts{2000ms, 400ms});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A script that matched nothing, as in the "other ..." rows, is still pending and would hit a
    // later row. Clearing the requests lets the checks below count from zero.
    fake_.ClearFailures();
    fake_.ClearRequests();
    c.script();
    try {
      auto reply = Acme("GET", employees);
      // Reached when an answer came. If the row expected a transport error, this fails, since
      // nothing was thrown.
      EXPECT_FALSE(c.transport) << "answered " << reply.status;
      EXPECT_EQ(reply.status, c.status);
      if (c.body) {
        EXPECT_EQ(reply.body, c.body);
      }
    } catch (const http::TransportError& e) {
      ASSERT_TRUE(c.transport) << e.what();
      EXPECT_EQ(e.kind(), *c.transport) << e.what();
    }
    // The client can give up or lose the connection before the fake has noted the request, so its
    // arrival is waited for instead of assumed. Status 0 is recorded when no answer was sent.
    EXPECT_TRUE(testsupport::WaitFor([&] { return fake_.Requests().size() == 1; }, 1s));
    EXPECT_EQ(fake_.Requests().at(0).status, c.status);
    EXPECT_EQ(Acme("GET", employees).status, 200) << "the script answers once";
    fake_.ClearFailures();  // releases nothing: a held request ends with the fake or its hold
  }
}

// Covers the awkward case for a client: the server did the work but the answer is broken, lost or
// late. Reading the records directly shows what happened on the server whatever the client saw.
TEST_F(FakeFactorialTest, MalformedAndLateAnswersStillDoTheCall) {
  fake_.FailMalformed("acme", "POST", ".*/clock_in", 1);
  auto malformed = Acme("POST", FakeFactorial::kClockIn, ClockBody(7, "08:00"));
  EXPECT_EQ(malformed.status, 200);
  // With exceptions switched off, parse returns a discarded value for invalid JSON, so the broken
  // body can be tested without a throw.
  EXPECT_TRUE(Json::parse(malformed.body, nullptr, false).is_discarded()) << malformed.body;
  EXPECT_EQ(fake_.Data("acme").Records(Collection::kShifts).size(), 1u);

  // The last argument has the call carried out before the connection closes. The shift is
  // therefore closed even though the client got an exception, and a client that blindly repeats
  // the clock out would be refused.
  fake_.FailCloseConnection("acme", "POST", ".*/clock_out", 1, true);
  EXPECT_THROW(Acme("POST", FakeFactorial::kClockOut, ClockBody(7, "09:00")), http::TransportError);
  EXPECT_EQ(fake_.Data("acme").Records(Collection::kShifts).at(0)["status"], "closed");

  // The delay of 300 ms lies well under the client's 2000 ms, so the call is slow but succeeds.
  // The steady clock keeps the measurement free of changes to the system time.
  fake_.DelayReply("acme", "", ".*", 300ms, 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Acme("GET", FakeFactorial::kMe).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(FakeFactorialTest, RecordsEachRequestWithItsAccountAndParts) {
  // One name has its brackets percent-encoded and the other has them plain. Both decode to
  // "employee_ids[]" and give the values 7 and 8 in order, while the recorded query keeps the text
  // exactly as sent.
  Acme("GET", std::string(FakeFactorial::kOpenShifts) + "?employee_ids%5B%5D=7&employee_ids[]=8");
  // The token is valid but the body names no employee, so the request gets past authentication and
  // is recorded with 422.
  Send("POST", "globex", FakeFactorial::kClockIn, {"", "globex-live"}, R"({"a":"b"})");
  http::Request stray;
  // No account has this prefix. The request is still recorded, with an empty account name and
  // status 404, so a wrongly configured address can be found in the log.
  stray.url = fake_.Url() + "/nobody/api/x";
  EXPECT_EQ(client_.Send(stray).status, 404);

  auto all = fake_.Requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].account, "acme");
  EXPECT_EQ(all[0].path, "/acme" + std::string(FakeFactorial::kOpenShifts));
  EXPECT_EQ(all[0].subPath, FakeFactorial::kOpenShifts);
  EXPECT_EQ(all[0].query, "employee_ids%5B%5D=7&employee_ids[]=8");
  EXPECT_EQ(all[0].ParamValues("employee_ids[]"), (std::vector<std::string>{"7", "8"}));
  // The client sent the name in lower case; the lookup ignores case.
  EXPECT_EQ(all[0].Header("X-API-KEY"), "acme-key");
  EXPECT_FALSE(all[0].HasHeader("Authorization"));
  EXPECT_FALSE(all[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(all[0].status, 200);
  EXPECT_EQ(all[1].Header("Authorization"), "Bearer globex-live");
  EXPECT_EQ(all[1].BodyJson(), (Json{{"a", "b"}}));
  EXPECT_EQ(all[1].status, 422);
  EXPECT_EQ(all[2].account, "");
  EXPECT_EQ(all[2].status, 404);
  EXPECT_EQ(fake_.RequestsTo("globex", "POST", FakeFactorial::kClockIn).size(), 1u);
  EXPECT_TRUE(fake_.RequestsTo("acme", "", FakeFactorial::kClockIn).empty());
}

TEST_F(FakeFactorialTest, ListsPageByLimitAndFilter) {
  auto page = [&](const std::string& query) { return Acme("GET", std::string(FakeFactorial::kEmployees) + query); };
  // Three employees at two per page give 7 and 8, then 9, then an empty third page that is not an
  // error. "total" stays 3 because it counts all matches and not the page.
  Json first = BodyOf(page("?limit=2&page=1"));
  EXPECT_EQ(IdsOf(first["data"]), (std::vector<std::int64_t>{7, 8}));
  EXPECT_EQ(first["meta"]["has_next_page"], true);
  EXPECT_EQ(first["meta"]["total"], 3);
  Json second = BodyOf(page("?limit=2&page=2"));
  EXPECT_EQ(IdsOf(second["data"]), (std::vector<std::int64_t>{9}));
  EXPECT_EQ(second["meta"]["has_next_page"], false);
  EXPECT_EQ(second["meta"]["has_previous_page"], true);
  EXPECT_TRUE(BodyOf(page("?limit=2&page=3"))["data"].empty());
  EXPECT_EQ(IdsOf(BodyOf(page(""))["data"]), (std::vector<std::int64_t>{7, 8, 9}));
  // The ids are asked for as 9 and 7 but come back as 7 and 9: a filter selects records and does
  // not reorder them.
  EXPECT_EQ(IdsOf(BodyOf(page("?ids[]=9&ids[]=7"))["data"]), (std::vector<std::int64_t>{7, 9}));
  // 0 and 101 sit just outside the accepted limits of 1 and 100; the other two are not numbers.
  for (const char* bad : {"?limit=0", "?limit=101", "?page=x", "?ids[]=seven"}) {
    EXPECT_EQ(page(bad).status, 400) << bad;
  }

  // Only first and last name were seeded, so "full_name" is joined from them. Dates and ids
  // without a value answer as null.
  Json ona = BodyOf(page("?ids[]=7"))["data"][0];
  EXPECT_EQ(ona["full_name"], "Ona Mas");
  EXPECT_EQ(ona["team_ids"], Json::array({"1"}));
  EXPECT_TRUE(ona["terminated_on"].is_null());
  EXPECT_TRUE(ona["location_id"].is_null());

  auto changed = Acme("PUT", std::string(FakeFactorial::kEmployees) + "/8", Json{{"identifier", "1008"}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(fake_.Data("acme").Record(Collection::kEmployees, 8)->at("identifier"), "1008");
  // Three different refusals follow: an unknown id under a known path (404), a method the path
  // does not take (405) and a path that does not exist (404).
  EXPECT_EQ(Acme("PATCH", std::string(FakeFactorial::kEmployees) + "/99", Json{{"identifier", "1"}}).status, 404);
  EXPECT_EQ(Acme("DELETE", std::string(FakeFactorial::kEmployees) + "/8").status, 405);
  EXPECT_EQ(Acme("GET", "/api/2026-07-01/resources/nothing/here").status, 404);
  EXPECT_EQ(Acme("GET", "/api/2025-01-01/resources/employees/employees/7").status, 200) << "any version";
}

// Holds the two forms of an id apart. Replies write text, seeded and stored records keep numbers,
// and the log of clock posts keeps whichever form the client used.
TEST_F(FakeFactorialTest, RepliesWriteEveryIdAsTextWhileTheRecordsKeepNumbers) {
  auto& acme = fake_.Data("acme");
  acme.Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port"}});
  acme.Add(Collection::kLegalEntities, Json{{"id", 2}, {"legal_name", "Acme SL"}});
  acme.Update(Collection::kEmployees, 7, Json{{"location_id", 4}, {"legal_entity_id", 2}});
  acme.Add(Collection::kBreakConfigurations, Json{{"id", 3}, {"name", "Lunch"}});

  Json ona = BodyOf(Acme("GET", std::string(FakeFactorial::kEmployees) + "/7"));
  EXPECT_EQ(ona["id"], "7");
  // Not seeded: an employee's "access_id" defaults to the employee's own id.
  EXPECT_EQ(ona["access_id"], "7");
  EXPECT_EQ(ona["company_id"], "1001");
  EXPECT_EQ(ona["location_id"], "4");
  EXPECT_EQ(ona["legal_entity_id"], "2");
  EXPECT_EQ(ona["team_ids"], Json::array({"1"}));
  EXPECT_TRUE(ona["manager_id"].is_null()) << "no id stays null";
  // Team 1 was seeded without members. Employee 7 appears here because she was added with
  // "team_ids", which shows that both sides of the link agree.
  EXPECT_EQ(BodyOf(Acme("GET", FakeFactorial::kTeams))["data"][0]["employee_ids"], Json::array({"7"}));
  EXPECT_EQ(BodyOf(Acme("GET", FakeFactorial::kMe))["data"][0]["company_id"], "1001");

  // Ids in requests may be texts of digits; what is stored and read back keeps numbers.
  Json clockIn{{"now", Clock("08:00")}, {"clock_time", Clock("08:00")}, {"employee_id", "7"}, {"workplace_id", "4"}};
  ASSERT_EQ(Acme("POST", FakeFactorial::kClockIn, clockIn).status, 200);
  Json breakStart = ClockBody(7, "12:00");
  breakStart["time_settings_break_configuration_id"] = "3";
  Json shift = BodyOf(Acme("POST", FakeFactorial::kBreakStart, breakStart));
  EXPECT_EQ(shift["employee_id"], "7");
  EXPECT_EQ(shift["workplace_id"], "4");
  EXPECT_EQ(shift["breaks"][0]["time_settings_break_configuration_id"], "3") << "ids at any depth";
  // Records returns a temporary vector, so the shift has to be copied; a reference to its element
  // would dangle after this statement.
  const Json stored = acme.Records(Collection::kShifts).at(0);
  // The first shift of an empty collection gets id 1.
  EXPECT_EQ(stored["id"], 1);
  EXPECT_EQ(stored["employee_id"], 7);
  EXPECT_EQ(stored["workplace_id"], 4);
  EXPECT_EQ(stored["breaks"][0]["time_settings_break_configuration_id"], 3);
  EXPECT_EQ(acme.AttendanceActions().at(0)["body"]["employee_id"], "7") << "the body as sent";
  EXPECT_EQ(acme.Record(Collection::kEmployees, 7)->at("team_ids"), Json::array({1}));
}

TEST_F(FakeFactorialTest, ClockActionsFollowTheShiftState) {
  auto& acme = fake_.Data("acme");
  acme.Add(Collection::kBreakConfigurations, Json{{"id", 3}, {"name", "Lunch"}});
  struct Step {
    const char* path;
    const char* time;
    int status;
  };
  // Each action is followed by a repeat that the new state refuses. After the clock out at 17:00 a
  // break has no shift to belong to. The toggle at 18:00 finds nothing open and clocks in, and the
  // one at 19:00 closes that shift. The order matters, as each status depends on the steps before
  // it.
  const Step steps[] = {
      {FakeFactorial::kClockIn, "08:00", 200},   {FakeFactorial::kClockIn, "08:05", 422},
      {FakeFactorial::kBreakStart, "12:00", 200}, {FakeFactorial::kBreakStart, "12:05", 422},
      {FakeFactorial::kBreakEnd, "12:30", 200},  {FakeFactorial::kBreakEnd, "12:35", 422},
      {FakeFactorial::kClockOut, "17:00", 200},  {FakeFactorial::kClockOut, "17:05", 422},
      {FakeFactorial::kBreakStart, "17:10", 422}, {FakeFactorial::kToggle, "18:00", 200},
      {FakeFactorial::kToggle, "19:00", 200},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.path) + " at " + step.time);
    Json body = ClockBody(7, step.time);
    // Turned into a string so that the text is compared; two plain char pointers would be compared
    // by address.
    if (std::string(step.path) == FakeFactorial::kBreakStart) body["time_settings_break_configuration_id"] = 3;
    auto reply = Acme("POST", step.path, body);
    // Stops the test at the first wrong status, because the later steps would then start from
    // another state and fail without meaning.
    ASSERT_EQ(reply.status, step.status) << reply.body;
    if (step.status == 422) {
      EXPECT_TRUE(BodyOf(reply)["errors"].contains("exception"));
      EXPECT_EQ(BodyOf(reply)["errors"]["messages"].size(), 1u);
    }
  }
  // Eleven posts leave two shifts, so the refused ones added nothing.
  auto shifts = acme.Records(Collection::kShifts);
  ASSERT_EQ(shifts.size(), 2u);
  EXPECT_EQ(shifts[0]["clock_in"], "08:00");
  EXPECT_EQ(shifts[0]["clock_out"], "17:00");
  // 08:00 to 17:00 is 540 minutes; the break from 12:00 to 12:30 takes off 30.
  EXPECT_EQ(shifts[0]["minutes"], 510);
  EXPECT_EQ(shifts[0]["breaks"][0], (Json{{"start", "12:00"}, {"end", "12:30"}, {"time_settings_break_configuration_id", 3}}));
  EXPECT_EQ(shifts[1]["status"], "closed");
  // Refused posts are logged too. Entry 1 is the second clock in, at 08:05.
  EXPECT_EQ(acme.AttendanceActions().size(), std::size(steps));
  EXPECT_EQ(acme.AttendanceActions()[1]["status"], 422);

  auto worked = BodyOf(Acme("GET", std::string(FakeFactorial::kWorkedTimes) +
                                       "?start_on=2024-05-06&end_on=2024-05-06&employee_ids[]=7"));
  // No worked minutes were set for the day, so they come from its closed shifts: 510 plus 60 from
  // the toggled hour.
  EXPECT_EQ(worked["data"], Json::array({Json{{"employee_id", "7"}, {"date", "2024-05-06"}, {"minutes", 570}}}));

  struct Refusal {
    fakes::FakeFactorialData::RefusalStyle style;
    int status;
    bool exception;
  };
  for (const Refusal& r : {Refusal{fakes::FakeFactorialData::RefusalStyle::kException409, 409, true},
                           Refusal{fakes::FakeFactorialData::RefusalStyle::kMessages409, 409, false}}) {
    acme.SetRefusalStyle(r.style);
    // Employee 8 never clocked in, so a clock out is refused. A refusal changes no state, so the
    // same post serves both styles and, with the rules off, the accepted call at the end.
    auto refused = Acme("POST", FakeFactorial::kClockOut, ClockBody(8, "10:00"));
    EXPECT_EQ(refused.status, r.status);
    EXPECT_EQ(BodyOf(refused)["errors"].contains("exception"), r.exception);
    EXPECT_TRUE(BodyOf(refused)["errors"]["messages"].is_array());
  }
  acme.SetAttendanceRules(false);
  EXPECT_EQ(Acme("POST", FakeFactorial::kClockOut, ClockBody(8, "10:00")).status, 200);
}

TEST_F(FakeFactorialTest, ClockBodiesOfTheWrongKindAreRefused) {
  fake_.Data("acme").Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port"}});
  struct Case {
    const char* name;
    Json change;  // members set on a good body (null value: removed)
    int status;
  };
  // Rows that name unknown things rely on what is seeded: employee 7, workplace 4 and no break
  // configuration. "no clock time" removes both times because "now" stands in for a missing
  // "clock_time". The row with a time that is not ISO keeps a good "now", showing that a bad value
  // is refused and not replaced by it.
  const Case cases[] = {
      {"good", Json::object(), 200},
      {"employee id as decimal text", Json{{"employee_id", "7"}}, 200},
      {"employee id as other text", Json{{"employee_id", "7a"}}, 422},
      {"unknown employee", Json{{"employee_id", 70}}, 422},
      {"no clock time", Json{{"now", nullptr}, {"clock_time", nullptr}}, 422},
      {"clock time not ISO", Json{{"clock_time", "06/05/2024 08:00"}}, 422},
      {"unknown workplace", Json{{"workplace_id", 5}}, 422},
      {"known workplace", Json{{"workplace_id", 4}}, 200},
      {"known workplace as text", Json{{"workplace_id", "4"}}, 200},
      {"placeholder for a workplace", Json{{"workplace_id", "%unify_locations_1%"}}, 422},
      {"unknown location type", Json{{"location_type", "beach"}}, 422},
      {"location type", Json{{"location_type", "work_from_home"}}, 200},
      {"observations not text", Json{{"observations", 3}}, 422},
      {"unknown break configuration", Json{{"time_settings_break_configuration_id", 1}}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = ClockBody(7, "08:00");
    for (const auto& [key, value] : c.change.items()) {
      // Since null means removal here, this table cannot express a case that sends a null member.
      if (value.is_null()) body.erase(key);
      else body[key] = value;
    }
    // Toggle is accepted whether or not a shift is open. With clock_in, the second good row would
    // be refused for the open shift left by the first, and its 422 would look like a complaint
    // about the body.
    auto reply = Send("POST", "acme", FakeFactorial::kToggle, {"acme-key", ""}, body.dump());
    EXPECT_EQ(reply.status, c.status) << reply.body;
  }
  // Valid JSON that is not an object is a bad body (400), as opposed to an object with wrong
  // members (422).
  EXPECT_EQ(Send("POST", "acme", FakeFactorial::kClockIn, {"acme-key", ""}, "[1]").status, 400);
}

TEST_F(FakeFactorialTest, ProjectClockInOpensATimeRecordUntilClockOut) {
  auto& acme = fake_.Data("acme");
  acme.Add(Collection::kProjects, Json{{"id", 12}, {"name", "Dock"}});
  acme.Add(Collection::kSubprojects, Json{{"id", 40}, {"name", "Cranes"}, {"project_id", 12}});
  auto created = Acme("POST", FakeFactorial::kProjectWorkers, Json{{"project_id", 12}, {"employee_id", 7}});
  ASSERT_EQ(created.status, 201);
  auto again = Acme("POST", FakeFactorial::kProjectWorkers, Json{{"project_id", 12}, {"employee_id", 7}});
  EXPECT_EQ(again.status, 200);
  // Taken from the reply, so this is the id as text, and it is sent back in that form below.
  const Json worker = BodyOf(created)["id"];
  EXPECT_EQ(BodyOf(again)["id"], worker);
  auto asTexts = Acme("POST", FakeFactorial::kProjectWorkers, Json{{"project_id", "12"}, {"employee_id", "7"}});
  EXPECT_EQ(asTexts.status, 200) << "the same worker";
  EXPECT_EQ(BodyOf(asTexts)["id"], worker);
  // The trailing space makes "12 " no decimal text, so it is refused instead of being trimmed.
  // Project 13 in the next line is well formed but unknown.
  EXPECT_EQ(Acme("POST", FakeFactorial::kProjectWorkers, Json{{"project_id", "12 "}, {"employee_id", 7}}).status, 422);
  EXPECT_EQ(Acme("POST", FakeFactorial::kProjectWorkers, Json{{"project_id", 13}, {"employee_id", 7}}).status, 422);

  Json body = ClockBody(7, "09:00");
  body["project_worker_id"] = worker;
  body["subproject_id"] = "40";
  Json shift = BodyOf(Acme("POST", FakeFactorial::kClockIn, body));
  // Employee 8 has no open shift, so the clock in fails solely because the worker belongs to
  // employee 7.
  Json ofEight = ClockBody(8, "09:00");
  ofEight["project_worker_id"] = worker;
  EXPECT_EQ(Acme("POST", FakeFactorial::kClockIn, ofEight).status, 422) << "a worker of another employee";

  const std::string records =
      std::string(FakeFactorial::kTimeRecords) + "?attendance_shift_ids[]=" + shift["id"].get<std::string>();
  Json open = BodyOf(Acme("GET", records))["data"];
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["project_worker_id"], worker);
  EXPECT_EQ(open[0]["subproject_id"], "40");
  EXPECT_EQ(acme.Records(Collection::kTimeRecords).at(0)["subproject_id"], 40) << "stored as a number";
  EXPECT_EQ(open[0]["clock_in"], "09:00");
  EXPECT_TRUE(open[0]["clock_out"].is_null());

  // The time record closes with the shift, without being named in the body: 09:00 to 10:30 gives
  // the 90 minutes checked below.
  Acme("POST", FakeFactorial::kClockOut, ClockBody(7, "10:30"));
  Json closed = BodyOf(Acme("GET", records))["data"][0];
  EXPECT_EQ(closed["clock_out"], "10:30");
  EXPECT_EQ(closed["minutes"], 90);
}

TEST_F(FakeFactorialTest, OpenShiftsListOpenShiftsAndTheNewestDay) {
  auto& acme = fake_.Data("acme");
  // A shift seeded with a "clock_out" counts as closed, one without it as opened. Shift 5 is
  // listed although it is older, because it is still open. Shift 12 is closed but falls on the
  // employee's newest day. Shift 3 is closed on an earlier day and drops out, and shift 13 belongs
  // to employee 8.
  acme.Add(Collection::kShifts, Json{{"id", 3}, {"employee_id", 7}, {"date", "2024-05-01"}, {"clock_in", "08:00"}, {"clock_out", "16:00"}});
  acme.Add(Collection::kShifts, Json{{"id", 5}, {"employee_id", 7}, {"date", "2024-05-02"}, {"clock_in", "08:00"}});
  acme.Add(Collection::kShifts, Json{{"id", 12}, {"employee_id", 7}, {"date", "2024-05-03"}, {"clock_in", "08:00"}, {"clock_out", "09:00"}});
  acme.Add(Collection::kShifts, Json{{"id", 13}, {"employee_id", 8}, {"date", "2024-05-03"}, {"clock_in", "08:00"}});
  Json data = BodyOf(Acme("GET", std::string(FakeFactorial::kOpenShifts) + "?employee_ids[]=7"))["data"];
  EXPECT_EQ(IdsOf(data), (std::vector<std::int64_t>{5, 12}));
  EXPECT_EQ(data[0]["status"], "opened");
  EXPECT_EQ(data[1]["status"], "closed");
  EXPECT_TRUE(BodyOf(Acme("GET", std::string(FakeFactorial::kOpenShifts) + "?employee_ids[]=9"))["data"].empty());
}

TEST_F(FakeFactorialTest, LeavesAreCreatedChangedAndFilteredByTypeDayAndDeletion) {
  auto& acme = fake_.Data("acme");
  for (int type : {3, 7, 9}) acme.Add(Collection::kLeaveTypes, Json{{"id", type}, {"name", "Type " + std::to_string(type)}});
  // Each leave tests one condition of the query below. Leave 1 has no end and counts for its start
  // day; 2 merely overlaps the day; 3 has a type not asked for; 4 is deleted; 5 starts a day late.
  acme.Add(Collection::kLeaves, Json{{"id", 1}, {"employee_id", 7}, {"leave_type_id", 3}, {"start_on", "2024-05-06"}});
  acme.Add(Collection::kLeaves, Json{{"id", 2}, {"employee_id", 8}, {"leave_type_id", 7}, {"start_on", "2024-05-01"}, {"finish_on", "2024-05-10"}});
  acme.Add(Collection::kLeaves, Json{{"id", 3}, {"employee_id", 8}, {"leave_type_id", 9}, {"start_on", "2024-05-06"}});
  acme.Add(Collection::kLeaves, Json{{"id", 4}, {"employee_id", 9}, {"leave_type_id", 3}, {"start_on", "2024-05-06"}, {"deleted_at", "2024-05-06T10:00:00.000Z"}});
  acme.Add(Collection::kLeaves, Json{{"id", 5}, {"employee_id", 9}, {"leave_type_id", 3}, {"start_on", "2024-05-07"}});
  const std::string query = std::string(FakeFactorial::kLeaves) +
                            "?leave_type_id[]=3&leave_type_id[]=7&from=2024-05-06&to=2024-05-06";
  EXPECT_EQ(IdsOf(BodyOf(Acme("GET", query + "&include_deleted_leaves=true&limit=100&page=1"))["data"]),
            (std::vector<std::int64_t>{1, 2, 4}));
  // Without the parameter deleted leaves are left out, so 4 disappears.
  EXPECT_EQ(IdsOf(BodyOf(Acme("GET", query))["data"]), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(Acme("GET", std::string(FakeFactorial::kLeaves) + "?from=6-5-2024").status, 400);

  Json create{{"employee_id", 7},      {"leave_type_id", 9},         {"start_on", "2024-05-06"},
              {"start_time", "08:15"}, {"finish_on", "2024-05-06"}, {"hours_amount_in_cents", 1},
              {"description", "---"}};
  auto created = Acme("POST", FakeFactorial::kLeaves, create);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string leave = std::string(FakeFactorial::kLeaves) + "/" + BodyOf(created)["id"].get<std::string>();
  // The body has no name; it is looked up from the employee's record.
  EXPECT_EQ(BodyOf(created)["employee_full_name"], "Ona Mas");
  // One member is sent. The start time from the creation has to survive, which shows that PUT
  // merges and does not replace the record.
  auto changed = Acme("PUT", leave, Json{{"hours_amount_in_cents", 133}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(BodyOf(changed)["hours_amount_in_cents"], 133);
  EXPECT_EQ(BodyOf(changed)["start_time"], "08:15");

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Json body;
    int status;
  };
  // Each body is a copy of the accepted one with a single fault: an id that is no number, a type
  // outside 3, 7 and 9, or an end one day before the start.
  Json textEmployee = create;
  textEmployee["employee_id"] = "seven";
  Json unknownType = create;
  unknownType["leave_type_id"] = 4;
  Json backwards = create;
  backwards["finish_on"] = "2024-05-05";
  // A deleted leave is still stored but cannot be changed: it answers 404 like one that never
  // existed.
  const Case refusals[] = {
      {"employee id as other text", "POST", FakeFactorial::kLeaves, textEmployee, 422},
      {"unknown leave type", "POST", FakeFactorial::kLeaves, unknownType, 422},
      {"finish before start", "POST", FakeFactorial::kLeaves, backwards, 422},
      {"cents as text", "PUT", leave, Json{{"hours_amount_in_cents", "133"}}, 422},
      {"unknown leave", "PUT", std::string(FakeFactorial::kLeaves) + "/999", Json{{"hours_amount_in_cents", 1}}, 404},
      {"deleted leave", "PUT", std::string(FakeFactorial::kLeaves) + "/4", Json{{"hours_amount_in_cents", 1}}, 404},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Acme(c.method, c.path, c.body).status, c.status);
  }
  EXPECT_EQ(Acme("DELETE", leave).status, 200);
  // Deleting sets a mark and keeps the record. The leave created above is still the last one
  // stored, since the refused posts added none.
  EXPECT_FALSE(acme.Records(Collection::kLeaves).back()["deleted_at"].is_null());
}

TEST_F(FakeFactorialTest, CustomFieldValuesAreReadByFieldAndEmployeeAndWrittenOnce) {
  auto& acme = fake_.Data("acme");
  acme.Add(Collection::kCustomFields, Json{{"id", 5}, {"label_text", "PIN"}});
  // Position is null on purpose. The checks at the end expect a given null to stay, while field 5,
  // which lacks the member, gets the default 0.
  acme.Add(Collection::kCustomFields, Json{{"id", 6}, {"label_text", "Notes"}, {"field_type", "long_text"}, {"position", nullptr}});
  // A value of another field and another employee, there to show up if the filters of the read
  // below did not work.
  acme.SetCustomFieldValue(6, 8, "likes tea");
  const std::string read = std::string(FakeFactorial::kCustomFieldsValues) + "?field_id=5&employee_ids[]=7";
  EXPECT_TRUE(BodyOf(Acme("GET", read))["data"].empty());

  Json write{{"field_id", "5"}, {"valuable_type", "Employee"}, {"valuable_id", "7"}, {"value", "1234"}};
  auto created = Acme("POST", FakeFactorial::kCustomFieldsValues, write);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(BodyOf(created)["label"], "PIN");
  EXPECT_EQ(BodyOf(created)["value"], "1234");
  // The second write for the same field and employee answers 200 instead of 201 and replaces the
  // value, so the list still holds one record.
  write["value"] = "4321";
  EXPECT_EQ(Acme("POST", FakeFactorial::kCustomFieldsValues, write).status, 200);
  Json values = BodyOf(Acme("GET", read))["data"];
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["value"], "4321");

  // Each pair spoils one member of a body that was just accepted: an unsupported owner type, an
  // unknown field, an id that is no number, and a value of the wrong kind.
  for (const auto& [member, value] : std::vector<std::pair<std::string, Json>>{
           {"valuable_type", "Team"}, {"field_id", "50"}, {"valuable_id", "x"}, {"value", Json::array()}}) {
    Json bad = write;
    bad[member] = value;
    EXPECT_EQ(Acme("POST", FakeFactorial::kCustomFieldsValues, bad).status, 422) << member;
  }
  Json fields = BodyOf(Acme("GET", std::string(FakeFactorial::kCustomFieldsFields) + "?limit=100&page=1"))["data"];
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]["field_type"], "text");
  EXPECT_EQ(fields[0]["position"], 0);
  EXPECT_TRUE(fields[1]["position"].is_null());
}

TEST_F(FakeFactorialTest, DailyMinutesPerKnownEmployeeAndDay) {
  auto& acme = fake_.Data("acme");
  // The 6th has its own estimate and the 7th falls back to the default of 420. The worked minutes
  // set for the 7th must not show up among the estimates.
  acme.SetEstimatedMinutes(7, "2024-05-06", 480.5);
  acme.SetDefaultEstimatedMinutes(420);
  acme.SetWorkedMinutes(7, "2024-05-07", 400);
  // Two days for one known employee make two rows; employee 70 does not exist and adds none,
  // without causing an error.
  const std::string estimated = std::string(FakeFactorial::kEstimatedTimes) +
                                "?start_on=2024-05-06&end_on=2024-05-07&employee_ids[]=7&employee_ids[]=70";
  auto reply = Acme("GET", estimated);
  // The raw text is searched because the parsed number 420.0 compares equal to 420, which would
  // hide a missing decimal part.
  EXPECT_NE(reply.body.find("\"minutes\":480.5"), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("\"minutes\":420.0"), std::string::npos) << "a decimal number: " << reply.body;
  EXPECT_EQ(BodyOf(reply)["data"].size(), 2u) << "an unknown employee has no rows";
  Json worked = BodyOf(Acme("GET", std::string(FakeFactorial::kWorkedTimes) +
                                       "?start_on=2024-05-07&end_on=2024-05-07&employee_ids[]=7"))["data"];
  EXPECT_EQ(worked[0]["minutes"], 400);
  EXPECT_TRUE(worked[0]["minutes"].is_number_integer());
  // The range needs both ends; without "end_on" the query is refused.
  EXPECT_EQ(Acme("GET", std::string(FakeFactorial::kWorkedTimes) + "?start_on=2024-05-07").status, 400);
}

// Runs the simulator as a separate program, so its options, its output and its reaction to SIGTERM
// are tested along with the answers.
TEST(FactorialSimulatorTest, ServesTheSeededAccountsAndLogsEachRequestUntilStopped) {
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The empty part
  // after the last colon leaves globex without an API key; its tokens come from the last option.
  testsupport::ChildProcess simulator({(testsupport::BinDir() / "factorial-simulator").string(), "--port", "0",
                                       "--account", "acme:/acme:k1", "--account", "globex:/globex:", "--seed",
                                       "demo", "--tokens", "globex:tok:ref"});
  std::string url;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::smatch found;
        std::string out = simulator.Stdout();
        // The pattern includes the line end, so output caught halfway through the port number does
        // not match and the next poll tries again.
        if (!std::regex_search(out, found, std::regex("^listening on (http://127\\.0\\.0\\.1:[0-9]+)\n"))) return false;
        url = found[1];
        return true;
      },
      5s));

  http::HttpClient client;
  http::Request employees;
  employees.url = url + "/acme" + FakeFactorial::kEmployees + "?limit=100&page=1";
  employees.headers = {{"x-api-key", "k1"}};
  auto reply = client.Send(employees);
  ASSERT_EQ(reply.status, 200);
  Json data = BodyOf(reply)["data"];
  EXPECT_EQ(data.size(), 4u);
  EXPECT_EQ(data[1]["team_ids"], Json::array({"1", "2"}));
  http::Request me;
  me.url = url + "/globex" + FakeFactorial::kMe;
  me.bearerToken = "tok";
  EXPECT_EQ(client.Send(me).status, 200);

  // The output is read once more after the process has ended, so the request lines checked below
  // have all been written.
  simulator.Signal(SIGTERM);
  EXPECT_EQ(simulator.Wait(5s), 0);
  const std::string out = simulator.Stdout();
  // A log line holds the method, the full path with its query and the status.
  EXPECT_NE(out.find("GET /acme" + std::string(FakeFactorial::kEmployees) + "?limit=100&page=1 -> 200\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("GET /globex" + std::string(FakeFactorial::kMe) + " -> 200\n"), std::string::npos) << out;
}

}  // namespace
