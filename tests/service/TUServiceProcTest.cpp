// The account and attendance lookups against the BioStar 2 and Factorial fakes: the account of a
// user in each multi-account mode, the employee identifier, the account cache, and the open
// shift, project worker and project time record lookups with their failures.
#include "TUServiceProc.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FactorialSignal.h"
#include "ServiceTestFixture.h"
#include "TMultiAccountUnify.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"

namespace {

using fakes::Bs2User;
using fakes::Bs2UserGroup;
using fakes::FakeBioStar2;
using fakes::FakeFactorial;
using Collection = fakes::FakeFactorialData::Collection;
using Json = nlohmann::ordered_json;

// The login the BioStar 2 fake is built with and the fixture signs in with, so the two have to
// agree.
constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
constexpr const char* kAccountField = "7";  // the custom user field "Account"
// The same number as the title of user 10, which is how an account lookup for that user leads to
// this employee.
constexpr std::int64_t kEmployee = 501;     // a Globex employee
constexpr std::int64_t kProject = 33;       // a Globex project

// What a lookup raised.
struct Failure {
  // Stays false when the call returns normally, so a test can tell no failure from a failure with
  // blank text.
  bool raised = false;
  std::string text;
  std::string signal;  // the Factorial signal carried, if any
  bool bs2 = false;    // a BioStar 2 failure
  bool passing = false;
};

// Runs a call and records what it threw. The braces fill the fields by position, so their order
// must follow the struct. The signal is read in the general handler and the passing mark in the
// BioStar 2 one. Something thrown that is not a standard exception goes through to the test.
Failure FailureOf(const std::function<void()>& call) {
  Failure failure;
  try {
    call();
  } catch (const TBS2Error& e) {
    failure = {true, e.what(), "", true, e.passing()};
  } catch (const std::exception& e) {
    failure = {true, e.what(), FactorialSignal::SignalOf(e), false, false};
  }
  return failure;
}

// Searching backwards from position 0 can match at the very start and nowhere else, so the rest of
// the text is not scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Sets up two accounts, Acme as 1 and Globex as 2, on one Factorial fake, and a BioStar 2 fake
// whose users point at them by custom field or by group. Most tests use user 10, who belongs to
// Globex.
class TUServiceProcTest : public servicetest::ServiceTestFixture {
 protected:
  TUServiceProcTest() {
    // The cache is static and outlives a test, so answers of an earlier test would otherwise be
    // served here.
    TUServiceProc::ClearAccountCache();
    ConfigureAccount(1, "Acme", "acme");
    ConfigureAccount(2, "Globex", "globex");
    // The endpoint paths come from the fake itself, so the settings and the paths it serves agree.
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) SetString(name, path);

    bs2_.AddCustomField("5", "Cost centre");
    bs2_.AddCustomField(kAccountField, "Account");
    // Group 1 is the root. Acme, Globex and Initech sit right below it and are the top-level
    // groups, while Globex Night is one level deeper, so the lookup has to climb from it to Globex
    // to find an account name.
    acmeGroup_ = bs2_.AddUserGroup(Bs2UserGroup{"", "Acme", "1", std::nullopt});
    const std::string globex = bs2_.AddUserGroup(Bs2UserGroup{"", "Globex", "1", std::nullopt});
    globexNight_ = bs2_.AddUserGroup(Bs2UserGroup{"", "Globex Night", globex, std::nullopt});
    initechGroup_ = bs2_.AddUserGroup(Bs2UserGroup{"", "Initech", "1", std::nullopt});
    // 10: Globex by its Account field and by its top-level group; the cost centre names the
    // other account, but its field is no account field.
    AddUser("10", "501", globexNight_, {{"5", "Acme"}, {kAccountField, "Globex"}});
    AddUser("11", "502", acmeGroup_, {{kAccountField, "Acme"}});
    // 12: an account name in other letter case, a group named like no account.
    AddUser("12", "503", initechGroup_, {{kAccountField, "globex"}});
    // No title, no fields and directly in the root group: the user for whom no top-level group
    // exists.
    AddUser("13", "", "1", {});

    TResponse response;
    // The lookups use this shared session, so it must be signed in before the first of them. The
    // request list is emptied afterwards so that tests count just what the lookups themselves ask.
    DM_BS2API->Login(response, bs2_.BaseUrl(), kLoginId, kPassword, "");
    bs2_.ClearRequests();

    // Added to Globex alone, so the records are found when the lookups go to account 2.
    globex_.Add(Collection::kEmployees, Json{{"id", kEmployee}, {"first_name", "Ann"}});
    globex_.Add(Collection::kProjects, Json{{"id", kProject}, {"name", "Build"}});
  }

  // The key is built as the fake's name plus -key and has to match the one given to factorial_
  // below, for example globex-key. It is stored scrambled, the name and address as plain text.
  void ConfigureAccount(int n, const std::string& name, const std::string& fakeName) {
    const std::string key = fakeName + "-key";
    SetString("factorial-api-name-" + std::to_string(n), name);
    SetString("factorial-api-url-" + std::to_string(n), factorial_.AccountUrl(fakeName));
    SetScrambled("factorial-api-key-" + std::to_string(n), key);
  }

  // fields holds pairs of custom field id and value, such as 7 and Globex.
  void AddUser(const std::string& id, const std::string& title, const std::string& group,
               std::vector<std::pair<std::string, std::string>> fields) {
    Bs2User user;
    user.userId = id;
    user.name = "User " + id;
    user.userTitle = title;
    user.userGroupId = group;
    user.customFields = std::move(fields);
    bs2_.AddUser(std::move(user));
  }

  // The outputs of one account lookup, gathered so that a test can compare them together.
  struct Account {
    bool found = false;
    std::string employee;
    std::string num;
    std::string name;
  };
  static Account Lookup(const std::string& userId, const std::string& title, const std::string& group = "") {
    Account a;
    // This argument works both ways: it goes in as the BioStar 2 user id and comes back as the
    // Factorial employee id. When no account is found it still holds the user id.
    a.employee = userId;
    a.found = TUServiceProc::GetAccountAndUserId(a.employee, title, a.num, a.name, group);
    return a;
  }
  // Takes the title straight from the fake's data, which is no request and so does not disturb the
  // request counts. A user the fake does not know gets a blank title.
  Account LookupUser(const std::string& userId, const std::string& group = "") {
    return Lookup(userId, bs2_.User(userId) ? bs2_.User(userId)->userTitle : "", group);
  }

  // These counts show whether an answer came from the cache: a cached one adds no request.
  std::size_t UserReads(const std::string& userId) const { return bs2_.RequestsTo("GET", "users/" + userId).size(); }
  std::size_t GroupSearches() const { return bs2_.RequestsTo("POST", "v2/user_groups/search").size(); }

  // A Globex reply of this status and body to GETs and POSTs of the path.
  void GlobexAnswers(const char* path, int status, const std::string& body) {
    // The empty method matches whatever method is used, and the path is a pattern. The reply stays
    // until ClearFailures, so loops clear it before they set the next one.
    factorial_.FailWith("globex", "", path, status, body);
  }

  FakeBioStar2 bs2_{kLoginId, kPassword};
  // Each entry gives an account's name, its path on the fake server and the key it accepts.
  FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}, {"globex", "/globex", "globex-key"}}};
  // Refers into factorial_, so it has to be declared after it.
  fakes::FakeFactorialData& globex_ = factorial_.Data("globex");
  std::string acmeGroup_;
  std::string globexNight_;
  std::string initechGroup_;
};

// ---- account of a user ----

TEST_F(TUServiceProcTest, EachModeFindsTheAccountAndEmployeeOfAUserWithTwoAccounts) {
  // One row per way to reach or miss an account. In the failing rows num still reads 1 and
  // employee is still the user id, so a caller must go by found and not by the number. An empty
  // group lets the lookup use the user's own group.
  struct Case {
    const char* name;
    int mode;
    std::string user;
    std::string group;  // handed to the lookup
    bool found;
    std::string num;
    std::string accountName;
    std::string employee;
    std::string logLine;  // expected in the log
  };
  const std::string notAssigned = " without assigned account";
  // User 10 shows the difference between the modes. Mode 1 takes the Account field, Globex. Mode 2
  // climbs from Globex Night to Globex, or from the handed-in group to Acme, and then gives
  // account 1 while the employee, taken from the title, stays 501.
  const std::vector<Case> cases = {
      {"one account only: nobody has one", 0, "10", "", false, "1", "", "10",
       "ERR.UServiceProc.GetAccountAndUserId - User.Id. 10" + notAssigned},
      {"custom field: second account", 1, "10", "", true, "2", "Globex", "501", ""},
      {"custom field: first account", 1, "11", "", true, "1", "Acme", "502", ""},
      {"custom field in other letter case", 1, "12", "", false, "1", "", "12",
       "ERR.UServiceProc.GetAccountAndUserId - User.Id. 12" + notAssigned},
      {"top-level group of the user's group", 2, "10", "", true, "2", "Globex", "501", ""},
      {"top-level group of the group handed in", 2, "10", acmeGroup_, true, "1", "Acme", "501", ""},
      {"top-level group named like no account", 2, "12", "", false, "1", "Initech", "12",
       "ERR UServiceProc.LocalitzarAccount on Reading User.Id. 12 - account_num for account_name=\"Initech\" not found"},
      {"the root group has no top-level group", 2, "13", "", false, "1", "", "13",
       "ERR UServiceProc.LocalitzarAccount on Reading User.Id. 13 - unable to get-user-group-depth (user_group_id=1)"},
      {"unknown mode", 3, "10", "", false, "1", "", "10",
       "ERR.UServiceProc.GetAccountAndUserId - User.Id. 10" + notAssigned},
      {"user unknown to BioStar 2", 1, "99", "", false, "1", "", "99",
       "ERROR: User.Id.\"99\" Not Exists in Biostar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache key for a user is U: and the id, with no mode in it. Without clearing, the answer
    // of one mode would be returned in the next row for the same user.
    TUServiceProc::ClearAccountCache();
    SetInteger("CB_enable_multi_account", c.mode);
    const Account a = LookupUser(c.user, c.group);
    EXPECT_EQ(a.found, c.found);
    EXPECT_EQ(a.num, c.num);
    // The name is compared for found accounts only.
    if (c.found) {
      EXPECT_EQ(a.name, c.accountName);
    }
    EXPECT_EQ(a.employee, c.employee);
    if (!c.logLine.empty()) {
      EXPECT_NE(Log().find(c.logLine), std::string::npos) << Log();
    }
  }
}

// The setting is stored as text here. User 10 would be found with the integer 1, so a miss shows
// that the text is not read as a mode but counts as 0.
TEST_F(TUServiceProcTest, AModeThatIsNoIntegerReadsAsOneAccount) {
  SetString("CB_enable_multi_account", "1");
  EXPECT_FALSE(LookupUser("10").found);
}

// User 12 matches no account by field or by group, yet is found in each of these modes because
// there is nothing to choose between. The name comes back blank and the employee is still taken
// from the title.
TEST_F(TUServiceProcTest, WithASingleAccountEveryUserHasItWithoutAskingBioStar2) {
  // Blanking the second name is enough to leave one account; its address and key remain set.
  SetString("factorial-api-name-2", "");
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    SetInteger("CB_enable_multi_account", mode);
    const Account a = LookupUser("12");
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.num, "1");
    EXPECT_EQ(a.name, "");
    EXPECT_EQ(a.employee, "503");
  }
  EXPECT_TRUE(bs2_.Requests().empty());
  EXPECT_TRUE(TUServiceProc::AccountCache().empty());
}

// Only the exact lower-case id switches to the BioStar 2 user id; ID and name fall back to the
// title. A blank title gives a blank employee while the account still counts as found.
TEST_F(TUServiceProcTest, TheEmployeeIsTheTitleUnlessTheAccountUsesTheBioStar2Id) {
  struct Case {
    std::string setting;  // factorial_id_to_biostar_2
    std::string title;
    std::string employee;
  };
  const std::vector<Case> cases = {
      {"id", "501", "10"}, {"", "501", "501"}, {"ID", "501", "501"}, {"name", "501", "501"}, {"", "", ""},
  };
  SetInteger("CB_enable_multi_account", 1);
  SetString("factorial_id_to_biostar_1", "id");  // another account's setting does not count
  // The cache is not cleared between rows. After the first row the account of user 10 comes from
  // the cache, but the employee still follows the changed setting, so it is worked out on each
  // call and not cached.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.setting + "\" / \"" + c.title + "\"");
    SetString("factorial_id_to_biostar_2", c.setting);
    const Account a = Lookup("10", c.title);
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.num, "2");
    EXPECT_EQ(a.employee, c.employee);
  }
}

// ---- the account cache ----

TEST_F(TUServiceProcTest, DefiniteAnswersAreCachedByUserAndByGroup) {
  // Mode 1 reads the user to see the Account field. A miss is as definite as a hit here, so user
  // 12's answer is kept as well.
  SetInteger("CB_enable_multi_account", 1);
  EXPECT_TRUE(LookupUser("10").found);
  EXPECT_FALSE(LookupUser("12").found);
  // Cached answers need no BioStar 2 any more.
  bs2_.FailWith("GET", "users/.*", 500, "");
  const Account again = LookupUser("10");
  EXPECT_TRUE(again.found);
  EXPECT_EQ(again.num, "2");
  EXPECT_EQ(again.name, "Globex");
  EXPECT_FALSE(LookupUser("12").found);
  // One read per user over two lookups each: the second lookups never reached BioStar 2, which
  // would have answered 500.
  EXPECT_EQ(UserReads("10"), 1u);
  EXPECT_EQ(UserReads("12"), 1u);
  EXPECT_EQ(TUServiceProc::AccountCache().count("U:10"), 1u);

  // Mode 2 with a group handed in: one answer for every user of that group.
  bs2_.ClearFailures();
  bs2_.ClearRequests();
  SetInteger("CB_enable_multi_account", 2);
  // User 10 belongs to Globex Night, but the handed-in group decides, so the answer is Acme's
  // number. The answer cached for this user under mode 1 is not used either.
  EXPECT_EQ(LookupUser("10", acmeGroup_).num, "1");
  EXPECT_EQ(LookupUser("11", acmeGroup_).num, "1");
  // The second user is answered from the entry of the group, so one search serves both, and with a
  // group handed in the user record is not read at all.
  EXPECT_EQ(GroupSearches(), 1u);
  EXPECT_TRUE(bs2_.RequestsTo("GET", "users/10").empty());
  EXPECT_EQ(TUServiceProc::AccountCache().count("G:" + acmeGroup_), 1u);

  TUServiceProc::ClearAccountCache();
  EXPECT_TRUE(TUServiceProc::AccountCache().empty());
}

// A failed request is not the same as a definite no. It has to raise an error, marked as passing
// when a later try may succeed, and must leave the cache empty so that a short outage does not
// stick as a missing account.
TEST_F(TUServiceProcTest, ABioStar2FailureFailsTheLookupAndIsAskedAgain) {
  struct Case {
    const char* name;
    int mode;
    std::string group;
    const char* method;
    const char* path;
    int status;
    bool passing;
    std::string text;  // the failure text begins so
  };
  const std::string prefix = "ERR UServiceProc.LocalitzarAccount on Reading User.Id. 10 - ";
  // The 429, 500, 502 and 503 rows are passing and 403 is not. The 429 row uses mode 0, which
  // shows that the user is read even when the mode assigns nobody an account.
  const std::vector<Case> cases = {
      {"user read answers 503", 1, "", "GET", "users/10", 503, true, prefix + "HTTPProtocolError:503"},
      {"user read answers 429", 0, "", "GET", "users/10", 429, true, prefix + "HTTPProtocolError:429"},
      {"user read answers 403", 1, "", "GET", "users/10", 403, false, prefix + "HTTPProtocolError:403"},
      {"group search answers 500", 2, "", "POST", "v2/user_groups/search", 500, true,
       prefix + "unable to get-user-group-depth (user_group_id=" + globexNight_ + ")\r\n"},
      {"group search of a handed-in group answers 502", 2, acmeGroup_, "POST", "v2/user_groups/search", 502, true,
       prefix + "unable to get-user-group-depth (user_group_id=" + acmeGroup_ + ")\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TUServiceProc::ClearAccountCache();
    SetInteger("CB_enable_multi_account", c.mode);
    // The last argument limits the failure to one request, so the second lookup further down gets
    // a real answer.
    bs2_.FailWith(c.method, c.path, c.status, "", 1);
    const Failure failure = FailureOf([&] { LookupUser("10", c.group); });
    ASSERT_TRUE(failure.raised);
    EXPECT_TRUE(failure.bs2);
    EXPECT_EQ(failure.passing, c.passing);
    EXPECT_TRUE(StartsWith(failure.text, c.text)) << failure.text;
    EXPECT_NE(Log().find(c.text), std::string::npos);
    EXPECT_TRUE(TUServiceProc::AccountCache().empty());
    // Nothing was kept: the next punch asks again and gets the answer.
    const Account a = LookupUser("10", c.group);
    // In mode 0 the repeated lookup works but still finds no account, because two are configured
    // and that mode does not choose between them.
    EXPECT_EQ(a.found, c.mode != 0);
  }
}

TEST_F(TUServiceProcTest, ABioStar2WithoutAnAnswerFailsTheLookupAsPassing) {
  SetInteger("CB_enable_multi_account", 1);
  // With the server gone there is no HTTP status at all. That has to count as passing too, like a
  // 503.
  bs2_.Stop();
  const Failure failure = FailureOf([&] { Lookup("10", "501"); });
  ASSERT_TRUE(failure.raised);
  EXPECT_TRUE(failure.bs2);
  EXPECT_TRUE(failure.passing);
  EXPECT_TRUE(StartsWith(failure.text, "ERR UServiceProc.LocalitzarAccount on Reading User.Id. 10 - ")) << failure.text;
  EXPECT_TRUE(TUServiceProc::AccountCache().empty());
}

// ---- open shift ----

struct ShiftResult {
  // Starts as the opposite of what a miss gives, and the texts start with a marker. A test can
  // therefore see that opened was set to false and which outputs were left alone.
  bool opened = true;
  std::string id = "untouched";
  std::string clockIn = "untouched";
  std::string clockOut = "untouched";
  bool operator==(const ShiftResult&) const = default;
};

// Returns the outputs as one value, so that a test can compare them all at once.
ShiftResult OpenShiftOf(const std::string& account, const std::string& employee) {
  ShiftResult r;
  TUServiceProc::GetOpenShift(account, employee, r.opened, r.id, r.clockIn, r.clockOut);
  return r;
}

// The account number picks the Factorial account and the employee goes into the query. Ids come
// back as text, and a missing clock_out is reported as the word null.
TEST_F(TUServiceProcTest, OpenShiftIsAskedOfTheAccountForTheEmployee) {
  globex_.Add(Collection::kShifts, Json{{"id", 7}, {"employee_id", kEmployee}, {"date", "2024-03-12"},
                                        {"clock_in", "08:58"}, {"status", "opened"}});
  EXPECT_EQ(OpenShiftOf("2", "501"), (ShiftResult{true, "7", "08:58", "null"}));
  const auto requests = factorial_.RequestsTo("globex", "GET", FakeFactorial::kOpenShifts);
  ASSERT_EQ(requests.size(), 1u);
  // The brackets are part of the parameter name, which takes a list; one employee is asked for at
  // a time.
  EXPECT_EQ(requests[0].query, "employee_ids[]=501");
  // Another employee has no shift: the outputs stay.
  EXPECT_EQ(OpenShiftOf("2", "502"), (ShiftResult{false, "untouched", "untouched", "untouched"}));
}

// The largest id decides, not the order in the list and not the status. If shift 12 is closed and
// 5 is open, the result is not opened, yet the outputs carry the times of 12.
TEST_F(TUServiceProcTest, OpenShiftIsTheShiftWithTheLargestId) {
  struct Case {
    const char* name;
    std::string data;
    ShiftResult expected;
  };
  // The last row uses 4294967297, one more than 32 bits can count, so ids must be compared as
  // 64-bit numbers. Its two equal ids keep the first one, with clock_in b.
  const std::vector<Case> cases = {
      {"no shift", "[]", {false, "untouched", "untouched", "untouched"}},
      {"12 open over 5", R"([{"id":5,"status":"opened","clock_in":"07:00","clock_out":null},
                             {"id":12,"status":"opened","clock_in":"09:00","clock_out":null}])",
       {true, "12", "09:00", "null"}},
      {"12 closed, 5 open", R"([{"id":12,"status":"closed","clock_in":"09:00","clock_out":"10:00"},
                                {"id":5,"status":"opened","clock_in":"07:00","clock_out":null}])",
       {false, "12", "09:00", "10:00"}},
      {"ids beyond 32 bits, equal ones: the first", R"([{"id":4294967297,"status":"closed","clock_in":"a"},
                                                        {"id":4294967298,"status":"opened","clock_in":"b"},
                                                        {"id":4294967298,"status":"closed","clock_in":"c"}])",
       {true, "4294967298", "b", "null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factorial_.ClearFailures();
    // The reply is set directly, so the fake neither filters nor sorts the list and the lookup
    // sees exactly these entries in this order.
    GlobexAnswers("/api/.*/open_shifts", 200, R"({"data":)" + c.data + "}");
    EXPECT_EQ(OpenShiftOf("2", "501"), c.expected);
  }
}

// ---- project worker ----

TEST_F(TUServiceProcTest, ProjectWorkerIsPostedToTheAccountWithNumbers) {
  // The ids are passed as text but must be sent as JSON numbers, as the body check below shows.
  const std::string worker = TUServiceProc::GetProjectWorkerId("2", "Globex", "501", "33");
  const auto workers = globex_.Records(Collection::kProjectWorkers);
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(worker, std::to_string(workers[0]["id"].get<std::int64_t>()));
  const auto posts = factorial_.RequestsTo("globex", "POST", FakeFactorial::kProjectWorkers);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"project_id":33,"employee_id":501})");
  // The empty method covers all methods: account 2 must lead to Globex and leave Acme unasked.
  EXPECT_TRUE(factorial_.RequestsTo("acme", "", FakeFactorial::kProjectWorkers).empty());
  // The worker exists now: the same one comes back.
  EXPECT_EQ(TUServiceProc::GetProjectWorkerId("2", "Globex", "501", "33"), worker);
}

TEST_F(TUServiceProcTest, AUnifiedProjectBecomesTheTargetAccountsProject) {
  // Each unified project lists its own project id per account name. The placeholder with number 1
  // therefore becomes 33 for Globex, where it would be 31 for Acme.
  TMultiAccountUnify::StoreItem(TMultiAccountUnify::kProjects, 1,
                                {"Build", {{"Acme", "31"}, {"Globex", "33"}}});
  TMultiAccountUnify::StoreItem(TMultiAccountUnify::kProjects, 2, {"Audit", {{"Acme", "32"}, {"Globex", ""}}});
  TUServiceProc::GetProjectWorkerId("2", "Globex", "501", "%unify_projects_1%");
  const auto posts = factorial_.RequestsTo("globex", "POST", FakeFactorial::kProjectWorkers);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"project_id":33,"employee_id":501})");

  // A placeholder without a project for this account fails before anything is posted.
  const Failure failure =
      FailureOf([] { TUServiceProc::GetProjectWorkerId("2", "Globex", "501", "%unify_projects_2%"); });
  // Nothing stands between the arrow and the line break because the request body was not complete
  // when the lookup failed. The log names the placeholder and the account that lacks it.
  EXPECT_EQ(failure.text, "ERR.UServiceProc.GetProjectWorkerId -> \r\nVerifyExistsUnifyInBody");
  EXPECT_NE(Log().find("WARNING on VerifyExistsUnifyInBody-> \"unify_projects_2\" not defined in account \"Globex\""),
            std::string::npos)
      << Log();
  // Still the one post from the first call, so the second call stopped before sending.
  EXPECT_EQ(factorial_.RequestsTo("globex", "POST", FakeFactorial::kProjectWorkers).size(), 1u);
}

TEST_F(TUServiceProcTest, AUnifiedProjectOfASingleAccountUsesItsName) {
  // The single account has no name in the lookup's answer; its unification member is named
  // after factorial-api-name-1.
  SetString("factorial-api-name-2", "");
  // Account 1 now points at the Globex fake, where employee 501 and project 33 exist, and its key
  // has to change with it. Its configured name stays Acme.
  SetString("factorial-api-url-1", factorial_.AccountUrl("globex"));
  SetScrambled("factorial-api-key-1", "globex-key");
  TMultiAccountUnify::StoreItem(TMultiAccountUnify::kProjects, 1, {"Build", {{"Acme", "33"}}});
  // The name found here is blank, so the placeholder can be resolved only by falling back to the
  // configured name, which gives Acme's member, 33.
  const Account a = Lookup("10", "501");
  ASSERT_TRUE(a.found);
  TUServiceProc::GetProjectWorkerId(a.num, a.name, a.employee, "%unify_projects_1%");
  const auto posts = factorial_.RequestsTo("globex", "POST", FakeFactorial::kProjectWorkers);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"project_id":33,"employee_id":501})");
}

// Ids must be plain decimal digits before they go into a request and when they come out of a
// reply. A blank, a sign or a list of two numbers is refused, and the text names the value at
// fault.
TEST_F(TUServiceProcTest, ProjectWorkerIdsThatAreNoIntegersPostNothing) {
  struct Case {
    const char* name;
    std::string account;
    std::string employee;
    std::string project;
    // Blank means that the lookup must fail before it posts.
    std::string reply;  // the Globex reply, when posted
    std::string text;
  };
  const std::string prefix = "ERR.UServiceProc.GetProjectWorkerId -> ";
  const std::string body = R"({"project_id":33,"employee_id":501})";
  // The expected texts tell the two stages apart. The first four rows fail while the ids are
  // checked, so no body follows the arrow; the last two fail on the reply, so the posted body is
  // quoted and then the reply.
  const std::vector<Case> cases = {
      {"employee from an empty title", "2", "", "33", "", prefix + "\r\n\"employee_id\" is not a decimal integer: \"\""},
      {"employee with a sign", "2", "-501", "33", "", prefix + "\r\n\"employee_id\" is not a decimal integer: \"-501\""},
      {"project with text", "2", "501", "33,34", "", prefix + "\r\n\"project_id\" is not a decimal integer: \"33,34\""},
      {"account number", "two", "501", "33", "", prefix + "\r\nthe account number \"two\" is not a decimal integer"},
      {"reply without id", "2", "501", "33", R"({"project_id":33})",
       prefix + body + "\r\nthe reply has no integer \"id\": {\"project_id\":33}"},
      {"reply with a text id", "2", "501", "33", R"({"id":"7 OR 1"})",
       prefix + body + "\r\nthe reply has no integer \"id\": {\"id\":\"7 OR 1\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factorial_.ClearFailures();
    factorial_.ClearRequests();
    if (!c.reply.empty()) GlobexAnswers("/api/.*/project_workers", 201, c.reply);
    const Failure failure = FailureOf([&] { TUServiceProc::GetProjectWorkerId(c.account, "Globex", c.employee, c.project); });
    EXPECT_EQ(failure.text, c.text);
    // No post for a refused input, one for a refused reply: the lookup does not try again when the
    // id is unusable.
    EXPECT_EQ(factorial_.RequestsTo("globex", "POST", FakeFactorial::kProjectWorkers).size(), c.reply.empty() ? 0u : 1u);
  }
  // A text id of digits is an id.
  factorial_.ClearFailures();
  // The counterpart of the refused text id above: quotes around the number do not matter as long
  // as the content is digits.
  GlobexAnswers("/api/.*/project_workers", 200, R"({"id":"77"})");
  EXPECT_EQ(TUServiceProc::GetProjectWorkerId("2", "Globex", "501", "33"), "77");
}

// ---- project time record ----

struct RecordResult {
  // The same markers as in ShiftResult, so that a test can see which outputs were written.
  bool opened = true;
  std::string subproject = "untouched";
  std::string clockIn = "untouched";
  std::string clockOut = "untouched";
  bool operator==(const RecordResult&) const = default;
};

// Asks account 2, which is Globex, in each of these tests.
RecordResult TimeRecordOf(const std::string& worker, const std::string& shift) {
  RecordResult r;
  TUServiceProc::GetProjectTimeRecord("2", worker, shift, r.opened, r.subproject, r.clockIn, r.clockOut);
  return r;
}

TEST_F(TUServiceProcTest, TimeRecordIsAskedOfTheAccountForTheShift) {
  // The worker is created first because the fake gives it its id, which the time record then has
  // to carry.
  const Json worker = globex_.Add(Collection::kProjectWorkers, Json{{"project_id", kProject}, {"employee_id", kEmployee}});
  const std::string workerId = std::to_string(worker["id"].get<std::int64_t>());
  globex_.Add(Collection::kTimeRecords, Json{{"project_worker_id", worker["id"]}, {"attendance_shift_id", 7},
                                             {"subproject_id", 4}, {"clock_in", "09:00"}, {"clock_out", nullptr}});
  EXPECT_EQ(TimeRecordOf(workerId, "7"), (RecordResult{true, "4", "09:00", "null"}));
  const auto requests = factorial_.RequestsTo("globex", "GET", FakeFactorial::kTimeRecords);
  ASSERT_EQ(requests.size(), 1u);
  // The query names the shift but not the worker, so picking the worker's record from the reply is
  // left to the lookup.
  EXPECT_EQ(requests[0].query, "attendance_shift_ids[]=7");
  EXPECT_EQ(TimeRecordOf(workerId, "8"), (RecordResult{false, "untouched", "untouched", "untouched"}));
}

// The first record of the worker decides, and it is open when clock_in is set and clock_out is
// null or absent. Unlike a closed shift, a closed record leaves the outputs untouched.
TEST_F(TUServiceProcTest, TimeRecordOfTheWorkerDecidesWhetherItIsOpen) {
  struct Case {
    const char* name;
    std::string data;
    RecordResult expected;
  };
  // Worker ids match as whole values, as number or as text: 9 and the text 9 are the same worker,
  // 19 is another. In the last row the worker's first record is closed, so the open one after it
  // is not looked at.
  const std::vector<Case> cases = {
      {"no record", "[]", {false, "untouched", "untouched", "untouched"}},
      {"open record", R"([{"project_worker_id":9,"subproject_id":4,"clock_in":"09:00","clock_out":null}])",
       {true, "4", "09:00", "null"}},
      {"open record without subproject", R"([{"project_worker_id":"9","subproject_id":null,"clock_in":"09:00"}])",
       {true, "null", "09:00", "null"}},
      {"closed record", R"([{"project_worker_id":9,"subproject_id":4,"clock_in":"09:00","clock_out":"10:00"}])",
       {false, "untouched", "untouched", "untouched"}},
      {"record never clocked in", R"([{"project_worker_id":9,"clock_in":null,"clock_out":null}])",
       {false, "untouched", "untouched", "untouched"}},
      {"only another worker's", R"([{"project_worker_id":19,"clock_in":"09:00","clock_out":null}])",
       {false, "untouched", "untouched", "untouched"}},
      {"only the first of the worker's counts",
       R"([{"project_worker_id":19,"clock_in":"08:00","clock_out":null},
           {"project_worker_id":9,"clock_in":"08:30","clock_out":"09:00"},
           {"project_worker_id":9,"subproject_id":4,"clock_in":"09:00","clock_out":null}])",
       {false, "untouched", "untouched", "untouched"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    factorial_.ClearFailures();
    GlobexAnswers("/api/.*/time_records", 200, R"({"data":)" + c.data + "}");
    EXPECT_EQ(TimeRecordOf("9", "7"), c.expected);
  }
}

// ---- replies without what the lookups read, and Factorial failures ----

struct FactorialLookup {
  // One lookup together with the endpoint it depends on and the text its failures start with, so
  // that the same failures can be tried on all of them.
  const char* name;
  const char* path;    // failed in the fake
  std::string prefix;  // of every failure text
  std::function<void()> call;
};

// The prefixes contain the very arguments used in the calls beside them, so a change to one needs
// the same change in the other. The calls go through static functions and need nothing from the
// fixture.
std::vector<FactorialLookup> FactorialLookups() {
  return {
      {"open shift", "/api/.*/open_shifts", "ERR.UServiceProc.GetOpenShits on Account=\"2\" and UserId=\"501\"\r\n",
       [] { OpenShiftOf("2", "501"); }},
      {"project worker", "/api/.*/project_workers",
       "ERR.UServiceProc.GetProjectWorkerId -> {\"project_id\":33,\"employee_id\":501}\r\n",
       [] { TUServiceProc::GetProjectWorkerId("2", "Globex", "501", "33"); }},
      {"time record", "/api/.*/time_records",
       "ERR.UServiceProc.GetProjectTimeRecord on Account=\"2\" and shiftId=\"7\"\r\n",
       [] { TimeRecordOf("9", "7"); }},
  };
}

// Each lookup puts its own prefix before the text of a Factorial failure. The signal the failure
// carries must survive that, or a caller could no longer tell an outage from a refusal.
TEST_F(TUServiceProcTest, FactorialStopSignalsSurviveTheLookupsPrefix) {
  // fail takes the fake and a path, so that each kind of failure can be applied to the endpoint of
  // each lookup.
  struct Case {
    const char* name;
    std::function<void(FakeFactorial&, const char* path)> fail;
    std::string signal;
  };
  // 429 carries the same signal as 500 and 503, and a dropped connection has its own. A 404 still
  // raises an error but carries no signal.
  const std::vector<Case> cases = {
      {"429", [](FakeFactorial& f, const char* p) { f.FailWith("globex", "", p, 429); }, FactorialSignal::kErrorCode50x},
      {"500", [](FakeFactorial& f, const char* p) { f.FailWith("globex", "", p, 500); }, FactorialSignal::kErrorCode50x},
      {"503", [](FakeFactorial& f, const char* p) { f.FailWith("globex", "", p, 503); }, FactorialSignal::kErrorCode50x},
      {"no answer", [](FakeFactorial& f, const char* p) { f.FailCloseConnection("globex", "", p); },
       FactorialSignal::kNoAnswer},
      {"404 is no signal", [](FakeFactorial& f, const char* p) { f.FailWith("globex", "", p, 404); }, ""},
  };
  for (const FactorialLookup& lookup : FactorialLookups()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(lookup.name) + ": " + c.name);
      factorial_.ClearFailures();
      c.fail(factorial_, lookup.path);
      const Failure failure = FailureOf(lookup.call);
      ASSERT_TRUE(failure.raised);
      EXPECT_EQ(failure.signal, c.signal);
      EXPECT_TRUE(StartsWith(failure.text, lookup.prefix)) << failure.text;
      // Something has to follow the prefix, so the original cause is not lost.
      EXPECT_GT(failure.text.size(), lookup.prefix.size());
    }
  }
}

// The status is 200 in all of these, so it is the content that fails. An empty list under data is
// a valid answer meaning none; a missing list must not be taken for that.
TEST_F(TUServiceProcTest, RepliesWithoutTheirListFailTheShiftAndRecordLookups) {
  const std::string shiftText = "ERR.UServiceProc.GetOpenShits on Account=\"2\" and UserId=\"501\"\r\n"
                                "ERR.Calling \"endpoint_attendance_open_shifts\" for factorialUserId=\"501\"";
  const std::string recordText = "ERR.UServiceProc.GetProjectTimeRecord on Account=\"2\" and shiftId=\"7\"\r\n"
                                 "ERR.Calling \"endpoint_project_management_time_records\" for shiftId=\"7\"";
  // In turn: data that is no list, a list without the data around it, no data at all, and an empty
  // body. All give the same text, which names the endpoint setting.
  for (const std::string& reply : {std::string(R"({"data":{}})"), std::string(R"([])"), std::string(R"({"meta":{}})"),
                                   std::string("")}) {
    SCOPED_TRACE(reply);
    factorial_.ClearFailures();
    // The two replies are for different paths, so they can be set side by side and both lookups
    // tried in one round.
    GlobexAnswers("/api/.*/open_shifts", 200, reply);
    GlobexAnswers("/api/.*/time_records", 200, reply);
    EXPECT_EQ(FailureOf([] { OpenShiftOf("2", "501"); }).text, shiftText);
    EXPECT_EQ(FailureOf([] { TimeRecordOf("9", "7"); }).text, recordText);
  }
  // A shift whose id is no integer cannot be compared.
  factorial_.ClearFailures();
  // The largest id cannot be found if one id is not a number, so the lookup fails and quotes the
  // shift instead of skipping it.
  GlobexAnswers("/api/.*/open_shifts", 200, R"({"data":[{"id":"x","status":"opened"}]})");
  const Failure failure = FailureOf([] { OpenShiftOf("2", "501"); });
  EXPECT_EQ(failure.text, "ERR.UServiceProc.GetOpenShits on Account=\"2\" and UserId=\"501\"\r\n"
                          "an open shift without an integer \"id\": {\"id\":\"x\",\"status\":\"opened\"}");
}

}  // namespace
