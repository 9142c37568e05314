/*
 * Checks with GoogleTest how TDM_apiOTHER turns a punch and a numbered URL template into an HTTP
 * GET, and how it sorts what comes back. The first fixture works on templates and date patterns
 * alone. The second stores settings through TAPIRegistry, lets Get or Deliver call a fake peer,
 * then compares the returned text with the requests the peer recorded. Attempt folds a return
 * value or an exception into one Thrown record, so a table row can expect either. Settings must be
 * stored before the call that reads them, and the zone is fixed so that local times match the
 * expected text.
 */
#include "TDM_apiOTHER.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "fakes/FakeOtherApi.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Stored as a setting and also used to scramble the test passwords; the two must agree, or the
// client could not recover the password that SetBasicAuth stored.
constexpr const char* kSecurityString = "Kq7Wm2Xp9Rz4Tb6N";
// Deliver's failures carry this same prefix, although it names Get.
constexpr const char* kPrefix = "ERROR TDM_apiOTHER.Get: ";
// POSIX zone rule: the offset counts westwards, so -1 means one hour ahead of UTC. Summer time
// starts on the last Sunday of March, which leaves 1 March in winter time.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// 2024-03-01 08:15:00.250 in central European (winter) time.
system_clock::time_point PunchTime() { return sys_days{2024y / March / 1} + 7h + 15min + 250ms; }

// Filled by position: user_id, tna_key, observations, user_group_id, user_title, device_id,
// datetime. The title holds a space so that even the plain sample shows whether values are
// encoded.
OtherApiPunch SamplePunch() {
  return {"17", "0", "Entrada", "5", "Dev Lead", "54130095", PunchTime()};
}

void SetConfig(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
}

void SetAppIdentity() {
  Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
}

// A passing failure comes from the peer's state: no answer, a time-out, a 5xx status or, for
// Deliver, a 429. A Failure comes from the settings, the template or an answer that was refused.
enum class Outcome { Result, Failure, PassingFailure };

// Endpoint stays 0 unless a passing failure was caught; the tests number their endpoints from 1,
// so 0 cannot be mistaken for one of them.
struct Thrown {
  Outcome outcome = Outcome::Result;
  std::string text;  // the result or the failure's text
  int endpoint = 0;  // of a passing failure
};

// The passing failure is caught first, so that it keeps its endpoint and cannot end up in the
// broader runtime_error branch. Exceptions of other types are not caught here and end the test as
// failed.
Thrown Attempt(const std::function<std::string()>& call) {
  try {
    return {Outcome::Result, call(), 0};
  } catch (const OtherApiPassingFailure& e) {
    return {Outcome::PassingFailure, e.what(), e.Endpoint()};
  } catch (const std::runtime_error& e) {
    return {Outcome::Failure, e.what(), 0};
  }
}

// An enum class has no stream output of its own, so comparing these names gives a readable message
// when a table row fails.
const char* NameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Result: return "result";
    case Outcome::Failure: return "failure";
    case Outcome::PassingFailure: return "passing failure";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new outcome is not handled.
  return "?";
}

// ---------------------------------------------------------------------------------------------
// Templates and placeholders (no HTTP)

class FillTemplateTest : public ::testing::Test {
 protected:
  ScopedZone zone{kCentralEurope};
};

// FillTemplate scans the template once and percent-encodes each value as it goes in. The order
// matters: a value such as "[user_id]" arrives as "%5Buser_id%5D" and is not replaced in turn.
TEST_F(FillTemplateTest, PlaceholdersAreReplacedEncodedOrRemoved) {
  struct Case {
    const char* templ;
    OtherApiPunch punch;
    const char* filled;
  };
  // Each field tries a different way out of its place: "&", "?", "#" and "/" would change the
  // URL's structure, the observations look like a placeholder, and a bare "%" would read as the
  // start of an escape.
  OtherApiPunch tricky = SamplePunch();
  tricky.user_title = "R&D ?#/ x=1";
  tricky.observations = "Caf\xc3\xa9 [user_id]";
  tricky.user_group_id = "100%";
  const std::vector<Case> cases = {
      {"https://h/api?u=[user_id]&k=[tna_key]", SamplePunch(), "https://h/api?u=17&k=0"},
      {"https://h/?o=[observations]&g=[user_group_id]&t=[user_title]&d=[device_id]", SamplePunch(),
       "https://h/?o=Entrada&g=5&t=Dev%20Lead&d=54130095"},
      // Keys compare exactly; unknown and empty keys vanish.
      {"https://h/?a=[User_Id]&b=[unknown]&c=[]&d=[ user_id]", SamplePunch(), "https://h/?a=&b=&c=&d="},
      // Date-times, the format after the first ";", encoded like every value.
      {"https://h/?t=[datetime;yyyy-mm-dd\"T\"hh:nn:ss]", SamplePunch(), "https://h/?t=2024-03-01T08:15:00"},
      {"https://h/?y=[datetimeX;yyyy]&z=[datetime;ss;zzz]", SamplePunch(), "https://h/?y=2024&z=00%3B250"},
      // Without ";" the whole key is the format: d, m are day and month, the other letters stay.
      {"https://h/?t=[datetime]", SamplePunch(), "https://h/?t=1ateti3e"},
      // Outside text cannot add parameters, cut the URL or be scanned again.
      {"https://h/p/[user_title]?o=[observations]&g=[user_group_id]", tricky,
       "https://h/p/R%26D%20%3F%23%2F%20x%3D1?o=Caf%C3%A9%20%5Buser_id%5D&g=100%25"},
      // Malformed templates: an open "[" keeps the rest, a lone "]" is text.
      {"https://h/a[user_id", SamplePunch(), "https://h/a[user_id"},
      {"https://h/a]b[user_id]", SamplePunch(), "https://h/a]b17"},
      {"https://h/[user_id]x[tna_key", SamplePunch(), "https://h/17x[tna_key"},
      // An IPv6 literal host is kept, with a path, with only a query, or nothing after it.
      {"http://[::1]:8080/p?u=[user_id]", SamplePunch(), "http://[::1]:8080/p?u=17"},
      {"http://[fe80::1]?u=[user_id]", SamplePunch(), "http://[fe80::1]?u=17"},
      {"http://[::1]", SamplePunch(), "http://[::1]"},
      // Not a scheme before "://": no authority, placeholders everywhere.
      {"x?r=http://[user_id]/", SamplePunch(), "x?r=http://17/"},
      // The template's own text: what a URL cannot carry is encoded, the rest kept.
      {"https://h/a b?x=%20&y=[user_id] z", SamplePunch(), "https://h/a%20b?x=%20&y=17%20z"},
      {"", SamplePunch(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TDM_apiOTHER::FillTemplate(c.templ, c.punch), c.filled) << c.templ;
  }
}

// ResolvePlaceholder leaves encoding to its caller: "R&D x" comes back unchanged, while
// FillTemplate would write it as "R%26D%20x". An unknown key gives an empty string rather than an
// error, and "device_ID" is unknown because case counts.
TEST_F(FillTemplateTest, ResolvePlaceholderGivesPlainValues) {
  OtherApiPunch punch = SamplePunch();
  punch.user_title = "R&D x";
  EXPECT_EQ(TDM_apiOTHER::ResolvePlaceholder("user_title", punch), "R&D x");
  EXPECT_EQ(TDM_apiOTHER::ResolvePlaceholder("datetime;hh:nn", punch), "08:15");
  EXPECT_EQ(TDM_apiOTHER::ResolvePlaceholder("device_ID", punch), "");
}

// The length of a letter run sets the padding: for 7 ms, "zzz" gives "007" and "z" gives "7". "mm"
// depends on context, being the month until an hour has come before it. A doubled quote is no
// escape: 'o''clock is two quoted runs, the second unclosed, and gives "oclock".
TEST_F(FillTemplateTest, DateTimePatterns) {
  struct Case {
    const char* format;
    const char* text;
  };
  // 2024-03-01 08:15:00.250 local; a second time point checks padding and the year's two digits.
  const std::vector<Case> cases = {
      {"yyyy-mm-dd hh:nn:ss.zzz", "2024-03-01 08:15:00.250"},
      {"d/m/yy h:n:s z", "1/3/24 8:15:0 250"},
      {"hh:mm", "08:15"},            // minutes right after an hour
      {"hh\"h\"mm", "08h15"},       // also after quoted text
      {"mm/dd hh", "03/01 08"},      // a month before any hour
      {"HH:NN YYYY", "08:15 2024"},  // letters in any case
      {"'at' hh 'o''clock", "at 08 oclock"},
      {"\"unclosed", "unclosed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TDM_apiOTHER::FormatDateTime(c.format, PunchTime()), c.text) << c.format;
  }
  // 22:05:09.007 UTC becomes 23:05:09.007 in the fixed zone, still on 31 December, so the expected
  // date keeps its day and year.
  auto late = sys_days{2009y / December / 31} + 22h + 5min + 9s + 7ms;  // 23:05:09.007 local
  EXPECT_EQ(TDM_apiOTHER::FormatDateTime("yy mm dd hh nn ss zzz z", late), "09 12 31 23 05 09 007 7");
}

// ---------------------------------------------------------------------------------------------
// Calls over HTTP

class OtherApiTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the temporary store is already in place when the first
  // setting is written.
  void SetUp() override {
    SetAppIdentity();
    SetConfig("crypt-security-string", kSecurityString);
  }

  // The endpoint number is the suffix of the setting's name, so endpoint 2 reads "other-api-url-2"
  // and has its own authentication settings.
  void SetEndpoint(int i, const std::string& templ) { SetConfig("other-api-url-" + std::to_string(i), templ); }
  // The user name is stored as plain text, the password scrambled. The client has to unscramble it
  // before it can build the header.
  void SetBasicAuth(int i, const std::string& auth, const std::string& user, const std::string& password) {
    const std::string n = std::to_string(i);
    SetConfig("other-api-auth-" + n, auth);
    SetConfig("other-api-basic-auth-username-" + n, user);
    SetConfig("other-api-basic-auth-password-" + n, TCrypt::EncodePWDEx(password, kSecurityString));
  }

  std::string Get(int i, const OtherApiPunch& p = SamplePunch()) { return Call(client, false, i, p); }
  std::string Deliver(int i, const OtherApiPunch& p = SamplePunch()) { return Call(client, true, i, p); }
  // Deliver when drain, else Get, through `via`.
  static std::string Call(TDM_apiOTHER& via, bool drain, int i, const OtherApiPunch& p) {
    return drain ? via.Deliver(i, p.user_id, p.tna_key, p.observations, p.user_group_id, p.user_title, p.device_id,
                               p.datetime)
                 : via.Get(i, p.user_id, p.tna_key, p.observations, p.user_group_id, p.user_title, p.device_id,
                           p.datetime);
  }

  ScopedZone zone{kCentralEurope};
  testsupport::TempStore store;
  fakes::FakeOtherApi peer;
  // These limits are short to keep the time-out test quick; the test with large replies builds its
  // own client with a longer second limit.
  TDM_apiOTHER client{{1000ms, 400ms}};
};

// The reply is parsed and written again without its spaces, while the members keep their order
// ("z" before "a") and the accented letter stays as UTF-8. The URL before the arrow is the filled
// one, not the template.
TEST_F(OtherApiTest, SendsTheFilledTemplateAndReturnsUrlArrowReply) {
  SetEndpoint(1, peer.BaseUrl() + "/punch?u=[user_id]&k=[tna_key]&t=[user_title]&at=[datetime;yyyy-mm-dd\"T\"hh:nn:ss]");
  // The accented letter sits in an ordinary literal between two raw ones, because a raw literal
  // would keep the backslashes as text.
  peer.SetReply("/punch", 200, R"({ "z": 1, "a": [1, 2], "s": "Caf)" "\xc3\xa9" R"(" })");

  const std::string sent = "/punch?u=17&k=0&t=Dev%20Lead&at=2024-03-01T08:15:00";
  EXPECT_EQ(Get(1), peer.BaseUrl() + sent + R"( --> {"z":1,"a":[1,2],"s":"Caf)" "\xc3\xa9" R"("})");

  const auto requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, sent);
  EXPECT_EQ(requests[0].Param("t"), "Dev Lead");
  EXPECT_EQ(requests[0].Param("at"), "2024-03-01T08:15:00");
  EXPECT_EQ(requests[0].Header("Authorization"), "");
}

// Repeats some template rules over a real connection, to show that the HTTP layer neither encodes
// a second time nor alters a stray bracket.
TEST_F(OtherApiTest, WhatReachesThePeer) {
  struct Case {
    const char* suffix;  // of the template, after the peer's address
    const char* target;  // as the peer received it
    const char* param;   // a decoded parameter to check, or null
    const char* value;
  };
  OtherApiPunch punch = SamplePunch();
  punch.observations = "[user_id] & #x?y=\xe2\x82\xac";
  const std::vector<Case> cases = {
      {"/a?o=[observations]", "/a?o=%5Buser_id%5D%20%26%20%23x%3Fy%3D%E2%82%AC", "o", "[user_id] & #x?y=\xe2\x82\xac"},
      {"/b[user_id", "/b[user_id", nullptr, nullptr},
      {"/c]d[user_id]", "/c]d17", nullptr, nullptr},
      {"/sp ace/?d=[device_id]", "/sp%20ace/?d=54130095", "d", "54130095"},
  };
  for (const auto& c : cases) {
    SetEndpoint(1, peer.BaseUrl() + c.suffix);
    const Thrown got = Attempt([&] { return Get(1, punch); });
    EXPECT_EQ(got.outcome, Outcome::Result) << c.suffix << ": " << got.text;
    // The peer's list grows over the whole test, so the last entry belongs to this row.
    const auto requests = peer.Requests();
    ASSERT_FALSE(requests.empty()) << c.suffix;
    EXPECT_EQ(requests.back().target, c.target) << c.suffix;
    if (c.param != nullptr) {
      EXPECT_EQ(requests.back().Param(c.param), c.value) << c.suffix;
    }
  }
}

// Only the exact text "BasicAuth" turns authentication on; other case, empty or missing means
// none. Rows with a stored setting also get a user name and password, so it is the setting and not
// the lack of credentials that keeps the header away.
TEST_F(OtherApiTest, AuthenticationFollowsEachEndpointsOwnSetting) {
  struct Case {
    std::optional<std::string> auth;  // nullopt: no value stored
    bool sent;
  };
  const std::vector<Case> cases = {
      {"BasicAuth", true}, {"NoAuth", false}, {"", false}, {"basicauth", false}, {std::nullopt, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    ++i;
    SetEndpoint(i, peer.BaseUrl() + "/e" + std::to_string(i));
    if (c.auth) SetBasicAuth(i, *c.auth, "user " + std::to_string(i), "p\xc3\xa4ss:" + std::to_string(i));
  }
  // Each call alternates with a BasicAuth call, so nothing may carry over from it.
  i = 0;
  for (const auto& c : cases) {
    ++i;
    ASSERT_EQ(Attempt([&] { return Get(1); }).outcome, Outcome::Result);
    const Thrown got = Attempt([&] { return Get(i); });
    ASSERT_EQ(got.outcome, Outcome::Result) << i << ": " << got.text;
    const auto requests = peer.RequestsTo("/e" + std::to_string(i));
    ASSERT_FALSE(requests.empty());
    // The token fits endpoint 1 only, since user name and password contain the endpoint number.
    // Another row with sent set to true would need its own token.
    const std::string expected =
        c.sent ? "Basic " + std::string("dXNlciAxOnDDpHNzOjE=") : std::string();  // "user 1:päss:1"
    EXPECT_EQ(requests.back().Header("Authorization"), expected) << "auth " << c.auth.value_or("(missing)");
  }
}

// The password contains a colon and a quote. Basic authentication splits at the first colon, so a
// later one belongs to the password and must survive both scrambling and sending.
TEST_F(OtherApiTest, PeerRequiringBasicAuthAcceptsTheUnscrambledPassword) {
  peer.RequireBasicAuth("clock", "s3cr:et\"pw");
  SetEndpoint(1, peer.BaseUrl() + "/in?u=[user_id]");
  SetBasicAuth(1, "BasicAuth", "clock", "s3cr:et\"pw");
  SetEndpoint(2, peer.BaseUrl() + "/in?u=[user_id]");

  EXPECT_EQ(Get(1), peer.BaseUrl() + R"(/in?u=17 --> {"received":true})");
  // Without authentication the peer's 401 with a JSON body is a reply for the console ...
  EXPECT_EQ(Get(2), peer.BaseUrl() + R"(/in?u=17 --> {"error":"unauthorized"})");
  // ... and an error of the punch for the drain.
  const Thrown drained = Attempt([&] { return Deliver(2); });
  EXPECT_EQ(drained.outcome, Outcome::Failure);
  // One side must be a std::string here, because two character pointers cannot be added.
  EXPECT_EQ(drained.text, std::string(kPrefix) + R"(HTTP 401 Unauthorized: {"error":"unauthorized"})");
}

TEST_F(OtherApiTest, CredentialsThatCannotBeReadFailTheCall) {
  SetEndpoint(1, peer.BaseUrl() + "/x");
  SetConfig("other-api-auth-1", "BasicAuth");
  SetConfig("other-api-basic-auth-password-1", "K");  // an odd number of ring characters
  const Thrown damaged = Attempt([&] { return Get(1); });
  EXPECT_EQ(damaged.outcome, Outcome::Failure);
  EXPECT_EQ(damaged.text,
            std::string(kPrefix) + "The setting \"other-api-basic-auth-password-1\" cannot be unscrambled");

  // The password setting is still present, but the string needed to unscramble it is gone. The
  // call must fail as an ordinary failure with the usual prefix, not go out without credentials.
  TAPIRegistry(Parameters::ConfigKey, false).DeleteValue("crypt-security-string");
  const Thrown noSecret = Attempt([&] { return Get(1); });
  EXPECT_EQ(noSecret.outcome, Outcome::Failure);
  // Searching backwards from position 0 can only match at the start, so this tests for the prefix.
  EXPECT_EQ(noSecret.text.rfind(kPrefix, 0), 0u) << noSecret.text;
  // Covers both calls above: credentials are read before anything is sent.
  EXPECT_TRUE(peer.Requests().empty());
}

// Get accepts a JSON body even with a 4xx status, while Deliver needs a successful status and
// treats 429 as passing. A 5xx is passing for both, and the status is judged before the body: an
// empty 503 is not reported as an empty reply. Deliver quotes an error body as received, with its
// spaces, where Get returns it compacted.
TEST_F(OtherApiTest, ReplyRulesOfTheConsoleAndOfTheDrain) {
  struct Case {
    int status;
    std::string body;
    Outcome get;
    Outcome deliver;
    std::string getText;      // after the URL and " --> ", or after the prefix for a failure
    std::string deliverText;  // likewise
  };
  // 313 characters long, so a quote in an error text is cut: 200 characters remain, "<html>" and
  // 194 times "x", followed by "...".
  const std::string html = "<html>" + std::string(300, 'x') + "</html>";
  const std::vector<Case> cases = {
      {200, R"({"ok": true})", Outcome::Result, Outcome::Result, R"({"ok":true})", R"({"ok":true})"},
      {201, "[1, null]", Outcome::Result, Outcome::Result, "[1,null]", "[1,null]"},
      {404, R"({"error": "no such"})", Outcome::Result, Outcome::Failure, R"({"error":"no such"})",
       R"(HTTP 404 Not Found: {"error": "no such"})"},
      {404, html, Outcome::Failure, Outcome::Failure,
       "the reply (HTTP 404 Not Found) is not JSON: " + html.substr(0, 200) + "...",
       "HTTP 404 Not Found: " + html.substr(0, 200) + "..."},
      {429, R"({"retry": 30})", Outcome::Result, Outcome::PassingFailure, R"({"retry":30})",
       "HTTP 429 Too Many Requests"},
      {500, R"({"error": "boom"})", Outcome::PassingFailure, Outcome::PassingFailure,
       "HTTP 500 Internal Server Error", "HTTP 500 Internal Server Error"},
      {503, "", Outcome::PassingFailure, Outcome::PassingFailure, "HTTP 503 Service Unavailable",
       "HTTP 503 Service Unavailable"},
      {200, "", Outcome::Failure, Outcome::Failure, "the reply (HTTP 200 OK) is empty",
       "the reply (HTTP 200 OK) is empty"},
      {200, R"({"received":tr)", Outcome::Failure, Outcome::Failure,
       R"(the reply (HTTP 200 OK) is not JSON: {"received":tr)",
       R"(the reply (HTTP 200 OK) is not JSON: {"received":tr)"},
  };
  SetEndpoint(2, peer.BaseUrl() + "/r?u=[user_id]");
  const std::string url = peer.BaseUrl() + "/r?u=17";
  // Builds the full text from a row's short one: results begin with the filled URL, failures of
  // both kinds with the prefix.
  auto expected = [&](Outcome outcome, const std::string& text) {
    return outcome == Outcome::Result ? url + " --> " + text : kPrefix + text;
  };
  for (const auto& c : cases) {
    peer.SetReply("/r", c.status, c.body);
    const Thrown got = Attempt([&] { return Get(2); });
    const Thrown delivered = Attempt([&] { return Deliver(2); });
    const std::string label = std::to_string(c.status) + " " + c.body.substr(0, 20);
    // Making one side a std::string compares the characters; two plain pointers would be compared
    // by address.
    EXPECT_EQ(NameOf(got.outcome), std::string(NameOf(c.get))) << "Get " << label;
    EXPECT_EQ(got.text, expected(c.get, c.getText)) << "Get " << label;
    EXPECT_EQ(NameOf(delivered.outcome), std::string(NameOf(c.deliver))) << "Deliver " << label;
    EXPECT_EQ(delivered.text, expected(c.deliver, c.deliverText)) << "Deliver " << label;
    if (delivered.outcome == Outcome::PassingFailure) {
      EXPECT_EQ(delivered.endpoint, 2) << label;
    }
  }
  // The peer did answer, if badly, so the drain gets an ordinary failure, unlike a refused
  // connection or a time-out.
  peer.SetMalformedReply("/r");
  EXPECT_EQ(Attempt([&] { return Deliver(2); }).outcome, Outcome::Failure);
}

// A reply beyond the bounds (256 levels, 64 MiB) came, so it is no passing failure (nor a crash);
// the status rules still come first.
TEST_F(OtherApiTest, RepliesBeyondTheBoundsAreFailuresOfThePunch) {
  // Only 200000 bytes, far below the size limit, so it is the nesting that gets refused.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 65 MiB of spaces and then "{}" is valid JSON, 68157442 bytes against the limit of 67108864, so
  // nothing but its size can be the reason for refusal.
  const std::string huge = std::string(65u * 1024u * 1024u, ' ') + "{}";
  struct Case {
    int status;
    // A reference, so the table does not copy 65 MiB per row. The strings it refers to must
    // outlive the table; a temporary would not.
    const std::string& body;
    Outcome outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {200, deep, Outcome::Failure, "the reply (HTTP 200 OK) cannot be read: the JSON text nests deeper than 256 levels"},
      {200, huge, Outcome::Failure, "the reply (HTTP 200 OK) is larger than 67108864 bytes"},
      {503, huge, Outcome::PassingFailure, "HTTP 503 Service Unavailable"},
  };
  TDM_apiOTHER patient{{1000ms, 10000ms}};  // a large reply may take a while on a busy machine
  SetEndpoint(2, peer.BaseUrl() + "/r?u=[user_id]");
  for (const auto& c : cases) {
    // Names the row by status and size, as the bodies are far too long to print.
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.body.size()) + " bytes");
    peer.SetReply("/r", c.status, c.body);
    for (const bool drain : {false, true}) {
      SCOPED_TRACE(drain ? "Deliver" : "Get");
      const Thrown thrown = Attempt([&] { return Call(patient, drain, 2, SamplePunch()); });
      EXPECT_EQ(NameOf(thrown.outcome), std::string(NameOf(c.outcome)));
      EXPECT_EQ(thrown.text, kPrefix + c.text);
    }
  }
}

// The peer waits 3000 ms, while the client's two limits add up to 1400 ms. Staying below 2000 ms
// therefore shows that the client gave up by itself and did not wait for the reply.
TEST_F(OtherApiTest, NoAnswerAndTimeOutArePassingFailures) {
  SetEndpoint(1, peer.BaseUrl() + "/slow?u=[user_id]");
  peer.SetDelay("/slow", 3000ms);
  const auto started = steady_clock::now();
  const Thrown timedOut = Attempt([&] { return Deliver(1); });
  EXPECT_LT(steady_clock::now() - started, 2000ms);
  EXPECT_EQ(timedOut.outcome, Outcome::PassingFailure) << timedOut.text;
  EXPECT_EQ(timedOut.endpoint, 1);
  EXPECT_EQ(timedOut.text.rfind(kPrefix, 0), 0u) << timedOut.text;
  // The transport's text names the request without its query (which carries the punch).
  EXPECT_EQ(timedOut.text.find("u=17"), std::string::npos) << timedOut.text;

  const std::string address = peer.BaseUrl();
  // The setting for endpoint 1 still points at the address where the peer has stopped listening,
  // so the next calls find nobody there.
  peer.Stop();
  // The loop's list needs a single element type, and each lambda has its own, hence the wrapping
  // in std::function.
  for (const auto& call : {std::function<std::string()>([&] { return Get(1); }),
                           std::function<std::string()>([&] { return Deliver(1); })}) {
    const Thrown refused = Attempt(call);
    EXPECT_EQ(refused.outcome, Outcome::PassingFailure) << refused.text;
    EXPECT_EQ(refused.text.rfind(kPrefix, 0), 0u) << refused.text;
  }
}

// Emptiness is judged after filling: "[unknown]" is not an empty template, but it becomes an empty
// URL and gives the same kind of text as a missing setting. None of these is a passing failure, as
// the cause lies in the stored template and not in the peer.
TEST_F(OtherApiTest, TemplatesThatCannotBeSentAreOrdinaryFailures) {
  struct Case {
    int endpoint;
    std::optional<std::string> templ;
    std::string text;
  };
  const std::vector<Case> cases = {
      {3, std::nullopt, "the URL of endpoint 3 (other-api-url-3) is empty"},
      {4, "[unknown]", "the URL of endpoint 4 (other-api-url-4) is empty"},
      {5, "ftp://h/[user_id]", "the URL of endpoint 5 is not an http or https address"},
      {6, "/relative?u=[user_id]", "the URL of endpoint 6 is not an http or https address"},
  };
  for (const auto& c : cases) {
    if (c.templ) SetEndpoint(c.endpoint, *c.templ);
    for (const auto& call : {std::function<std::string()>([&] { return Get(c.endpoint); }),
                             std::function<std::string()>([&] { return Deliver(c.endpoint); })}) {
      const Thrown got = Attempt(call);
      EXPECT_EQ(got.outcome, Outcome::Failure) << c.endpoint;
      EXPECT_EQ(got.text, kPrefix + c.text);
    }
  }
  SetConfig("other-api-url-7", "");
  // A value of the wrong type is not treated as missing. With nothing stored, endpoint 3 reports
  // an empty URL; an integer under the name fails with a text about the missing string.
  TAPIRegistry::SetInteger(Parameters::ConfigKey, "other-api-url-7", 1);
  EXPECT_EQ(Attempt([&] { return Get(7); }).text, std::string(kPrefix) + "\"other-api-url-7\" string don't exists.");
}

// Does without the OtherApiTest fixture, whose SetUp would write a setting under the very key that
// must be absent here. The store's text comes through as an ordinary failure without the usual
// prefix.
TEST(OtherApiSettingsTest, KeyThatCannotBeOpenedFailsWithTheStoresText) {
  testsupport::TempStore store;
  SetAppIdentity();
  TDM_apiOTHER client;
  const Thrown got = Attempt([&] { return client.Get(1, "17", "0", "", "", "", "", PunchTime()); });
  EXPECT_EQ(got.outcome, Outcome::Failure);
  EXPECT_EQ(got.text, "Error opening \\SYSTEM\\CurrentControlSet\\Services\\" + Parameters::ConfigKey);
}

}  // namespace
