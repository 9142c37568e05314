// The user job against the BioStar 2 and Factorial fakes and a real local store: a run's frame
// (login, accounts, pages, counts, purge), new employees added by the options, existing users
// updated only where they differ and the options allow, terminations, the account filters, the
// next free identifier written back only after its add, two accounts in each multi-account mode,
// failed Factorial reads and BioStar 2 refusals that change nothing, and odd employee records.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "Parameters.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;
using fakes::Bs2User;
using fakes::Bs2UserGroup;
using fakes::FakeFactorial;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
// These are patterns that match the end of the request path, whatever version prefix comes before
// it.
constexpr const char* kEmployees = ".*/employees/employees";
constexpr const char* kFieldValues = ".*/custom_fields/values";

// Factorial custom fields of account 1 ("acme").
constexpr int kPinField = 30;
// The constructor registers these ids in the fake with generated labels. A test uses one by
// writing its number into a mapping setting and storing a value for the employee.
constexpr int kDeptField = 31;
constexpr int kShoeField = 32;
constexpr int kTitleField = 33;
constexpr int kCsnField = 34;
constexpr int kIdField = 40;

// %XX sequences decoded.
std::string PercentDecoded(const std::string& text) {
  // A percent sign is decoded only when two characters follow it: "%3D" becomes "=", while a
  // trailing "%4" stays as it is. Two characters that are not hexadecimal make std::stoi throw,
  // and plus signs are left alone.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An employee of location 4 and legal entity 2, the selected ones of account 1.
Json Employee(int id, const std::string& identifier, const std::string& first = "Ona", const std::string& last = "Mas") {
  // Location 4 and legal entity 2 must agree with what Account() selects, or the account filter
  // drops the employee before anything else is tested.
  return Json{{"id", id},
              {"first_name", first},
              {"last_name", last},
              {"company_identifier", identifier},
              {"location_id", 4},
              {"legal_entity_id", 2}};
}

// A page of employees as Factorial answers it.
std::string Page(const Json& data, bool hasNextPage = false) {
  // The flag is what keeps the job asking for another page. The total counts just the records of
  // this page, even when a next page is announced.
  return Json{{"data", data}, {"meta", {{"total", data.size()}, {"limit", 100}, {"has_next_page", hasNextPage}}}}.dump();
}

// A scripted employee record: the members the job reads that Employee() leaves out.
Json Scripted(Json record) {
  // Needed when a test scripts a whole page, since that reply does not come from the fake's stored
  // records. Only absent members are filled in: one that is present with the value null counts as
  // present and stays null, which the odd-record test relies on.
  const Json defaults{{"full_name", "Ona Mas"},    {"email", nullptr},       {"phone_number", nullptr},
                      {"terminated_on", nullptr}, {"created_at", "2024-01-08T09:00:00.000+01:00"}};
  for (const auto& [key, value] : defaults.items()) {
    if (!record.contains(key)) record[key] = value;
  }
  return record;
}

// Runs the whole user job through TimerRefreshUsers() against both fakes. A test sets options and
// records, calls Run(), and then reads three things: the calls the fakes recorded, the log text
// added by that run, and the info settings the run wrote. The setters are made public because the
// case tables hold plain functions that work on a UserJobTest reference from outside the class.
class UserJobTest : public servicetest::ServiceTestFixture {
 public:
  // The fixture's settings, for the tables' set-up functions.
  using ServiceTestFixture::SetBool;
  using ServiceTestFixture::SetInteger;
  using ServiceTestFixture::SetString;

 protected:
  // Both accounts exist in the Factorial fake, but only account 1 is configured here, so a run
  // sees one account until a test calls Account(2, ...).
  UserJobTest() : bs2_(kLoginId, kPassword), factorial_({{"acme", "/acme", "key-acme"}, {"globex", "/globex", "key-globex"}}) {
    SetString("bs2-api-url", bs2_.BaseUrl());
    SetString("bs2-userid", kLoginId);
    SetScrambled("bs2-password", kPassword);
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) SetString(name, path);
    Account(1, "acme");
    SetString("factorial_id_to_biostar_1", "company_identifier");
    for (int field : {kPinField, kDeptField, kShoeField, kTitleField, kCsnField, kIdField}) {
      Acme().Add(Collection::kCustomFields, Json{{"id", field}, {"label_text", "Field " + std::to_string(field)}});
    }
    // Field 5 receives the account name in multi-account mode 1, and field 6 is the target of the
    // shoe size mapping.
    bs2_.AddCustomField("5", "Account");
    bs2_.AddCustomField("6", "Shoe size");
    // The counter is static and survives from one test to the next. Without the reset, the "(1)"
    // in the expected start and end lines would depend on the test order.
    TAppService::RunCount = 0;
  }

 public:
  fakes::FakeFactorialData& Acme() { return factorial_.Data("acme"); }
  fakes::FakeFactorialData& Globex() { return factorial_.Data("globex"); }

  // Account n with its location 4 and legal entity 2 selected.
  void Account(int n, const std::string& name) {
    // Settings belong to an account through their number suffix, so account 2 uses
    // "locations_selected_2". The key is "key-" plus the account name, which must agree with the
    // list that factorial_ is built from. The identifier mapping is not set here; the caller adds
    // it.
    const std::string suffix = std::to_string(n);
    SetString("factorial-api-url-" + suffix, factorial_.AccountUrl(name));
    SetScrambled("factorial-api-key-" + suffix, "key-" + name);
    SetString("factorial-api-name-" + suffix, name);
    SetString("locations_selected_" + suffix, "4");
    SetString("legal_entities_selected_" + suffix, "2");
  }

  // Maps the mapping k of account 1 to Factorial custom field `field` and BioStar 2 field `bs2Id`.
  void MapCustomField(int k, int field, const std::string& bs2Id, const std::string& bs2Name) {
    // The first number is the mapping and the second the account: mapping 2 gives
    // "factorial_field_2_1" and "factorial_field_2_1_bs2_custom_field_id".
    const std::string base = "factorial_field_" + std::to_string(k) + "_1";
    SetString(base, std::to_string(field));
    SetString(base + "_bs2_custom_field_id", bs2Id);
    SetString(base + "_bs2_custom_field_name", bs2Name);
  }


 protected:
  // The adjustment is a plain function pointer, so a lambda passed here cannot capture anything;
  // tests that need local values build the Bs2User themselves.
  void AddBs2User(const std::string& id, const std::string& name, void (*adjust)(Bs2User&) = nullptr) {
    Bs2User user;
    user.userId = id;
    user.name = name;
    if (adjust != nullptr) adjust(user);
    bs2_.AddUser(std::move(user));
  }

  // Clears both request lists and remembers the log length, so that Lines(), LogOfRun(),
  // Bs2Calls() and FactorialCalls() describe the last run alone. The stored users, settings and
  // scripted failures stay, which lets a test run twice and compare.
  void Run() {
    bs2_.ClearRequests();
    factorial_.ClearRequests();
    logBefore_ = Log().size();
    service_->TimerRefreshUsers();
  }

  // The log entries of the last run, time stamps removed; an entry of several lines stays one.
  std::vector<std::string> Lines() {
    const std::string log = Log().substr(logBefore_);
    std::vector<std::string> entries;
    std::size_t pos = 0;
    while (pos < log.size()) {
      std::size_t end = log.find("\r\n", pos);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(pos, end - pos);
      // A stamp takes 19 characters and is followed by " - ", so the text starts at index 22:
      // "2024-03-12 00:00:00 - END" gives "END". The length is tested first, which keeps the two
      // character checks inside the line.
      const bool stamped = line.size() >= 22 && line.compare(19, 3, " - ") == 0 && line[4] == '-';
      // A line without a stamp belongs to the entry before it and is joined to it with its line
      // break. If the very first line has no stamp, it opens an entry of its own.
      if (stamped || entries.empty()) {
        entries.push_back(stamped ? line.substr(22) : line);
      } else {
        entries.back() += "\r\n" + line;
      }
      // Skips the line break. After a last line without one, this lands beyond the end and closes
      // the loop.
      pos = end + 2;
    }
    return entries;
  }
  std::string LogOfRun() { return Log().substr(logBefore_); }

  // BioStar 2 calls of the last run but the login: "METHOD path?query body".
  std::vector<std::string> Bs2Calls(bool writesOnly = false) const {
    std::vector<std::string> calls;
    for (const auto& request : bs2_.Requests()) {
      if (request.SubPath() == "login") continue;
      if (writesOnly && request.method == "GET") continue;
      std::string text = request.method + " " + request.SubPath();
      if (!request.query.empty()) text += "?" + PercentDecoded(request.query);
      // Parsing and dumping again removes differences in spacing but keeps the member order,
      // because the type is ordered. Expected bodies must therefore list their members in the
      // order in which the job sends them.
      if (!request.body.empty()) text += " " + Json::parse(request.body).dump();
      calls.push_back(text);
    }
    return calls;
  }
  std::vector<std::string> Bs2Writes() const { return Bs2Calls(true); }

  // Factorial calls of the last run to one account: "METHOD sub-path?query body".
  std::vector<std::string> FactorialCalls(const std::string& account, const std::string& method = "") const {
    std::vector<std::string> calls;
    for (const auto& request : factorial_.Requests()) {
      if (request.account != account || (!method.empty() && request.method != method)) continue;
      std::string text = request.method + " " + request.subPath;
      if (!request.query.empty()) text += "?" + PercentDecoded(request.query);
      // Unlike the BioStar 2 bodies, this one is taken as it was sent, so an expected text has to
      // match it to the character.
      if (!request.body.empty()) text += " " + request.body;
      calls.push_back(text);
    }
    return calls;
  }

  std::string Setting(const std::string& name) { return TAPIRegistry::GetString(Parameters::ConfigKey, name); }

  fakes::FakeBioStar2 bs2_;
  FakeFactorial factorial_;
  // Log length when the last run started; the log helpers cut away everything before it.
  std::size_t logBefore_ = 0;
};

// The add body of employee 501 (identifier 7) with nothing mapped.
Json PlainAddBody() {
  // Compared as dumped text, so the order of the members counts as much as their values. Email and
  // PIN are absent, while phone, title and department are sent even when there is nothing to put
  // in them.
  return Json{{"User",
               {{"user_id", "7"},
                {"name", "Ona Mas"},
                {"phone", ""},
                {"user_group_id", {{"id", 1}}},
                {"disabled", "false"},
                {"start_datetime", "2024-01-08T00:00:00.000Z"},
                {"expiry_datetime", "2037-12-31T23:59:00.000Z"},
                {"user_title", ""},
                {"department", ""}}}};
}

// ---- the run's frame ---------------------------------------------------------------------------

TEST_F(UserJobTest, RunLogsInReadsEveryPageAndWritesTheCounts) {
  bs2_.SetServerVersion("2.9.6");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().Add(Collection::kEmployees, Employee(502, "8", "Biel", "Gil"));
  Run();

  const auto lines = Lines();
  EXPECT_THAT(lines, Contains("START update-users: (1)"));
  EXPECT_THAT(lines, Contains("-> Updated Users from account: acme"));
  EXPECT_EQ(lines.back(), "END update-users: (1)");
  EXPECT_EQ(FactorialCalls("acme", "GET").front(),
            std::string("GET ") + FakeFactorial::kEmployees + "?limit=100&page=1");
  // The fake's reply announces no next page, so a second request would mean that the job pages by
  // something other than that flag.
  EXPECT_EQ(FactorialCalls("acme", "GET").size(), 1u) << "a reply without a next page ends the account";
  EXPECT_EQ(Setting("info_biostar_version"), "2.9.6");
  EXPECT_EQ(Setting("info_num_accounts"), "1");
  EXPECT_EQ(Setting("info_factorial_users"), "2");
  EXPECT_TRUE(bs2_.User("7").has_value());
  EXPECT_TRUE(bs2_.User("8").has_value());
  EXPECT_EQ(TAppService::RunCount, 1);
}

TEST_F(UserJobTest, FailedLoginEndsTheRunBeforeItsStartLine) {
  // Replaces the right password set by the constructor. The login comes before the start line and
  // before any Factorial request, so the whole log of this run is one error line.
  SetScrambled("bs2-password", "wrong");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Run();

  EXPECT_THAT(Lines(), ElementsAre("--> ERROR: TimerRefreshUsers: Invalid Login"));
  EXPECT_TRUE(factorial_.Requests().empty());
  EXPECT_EQ(Setting("info_factorial_users"), "");
}

TEST_F(UserJobTest, FailedSecondPageLeavesTheLaterAccountsAndTheCountsAlone) {
  Account(2, "globex");
  Globex().Add(Collection::kEmployees, Employee(601, "9"));
  // The two scripted replies are used up in order, one request each: first a page with employee
  // 501 that announces another, then a 500 for that next page. Employee 501 is already written by
  // then, which shows that the job works page by page and does not collect the whole list first.
  factorial_.FailWith("acme", "GET", kEmployees, 200, Page(Json::array({Scripted(Employee(501, "7"))}), true), 1);
  factorial_.FailWith("acme", "GET", kEmployees, 500, "", 1);
  Run();

  const auto lines = Lines();
  EXPECT_TRUE(bs2_.User("7").has_value()) << "the employees of the first page were synchronised";
  EXPECT_TRUE(FactorialCalls("globex").empty());
  // The error text continues after the path, so the entry is found by its beginning. The assertion
  // after the search protects the step to the next entry, which must be the end line: nothing of
  // account 2 may come between them.
  const auto failure = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("--> ERROR: PostUsuaris: ERROR \"" + std::string(FakeFactorial::kEmployees) + "\": ", 0) == 0;
  });
  ASSERT_NE(failure, lines.end()) << LogOfRun();
  EXPECT_EQ(*(failure + 1), "END update-users: (1)");
  EXPECT_THAT(lines, Not(Contains("-> Updated Users from account: acme")));
  EXPECT_EQ(Setting("info_num_accounts"), "");
  EXPECT_EQ(Setting("info_factorial_users"), "");
}

TEST_F(UserJobTest, AccountsAreReadWhileTheirNamesAreSetAndAccountOneAlways) {
  // Account 1 loses its name and account 3 gets one, while account 2 has none. The search for
  // accounts stops at the first missing name from account 2 on, so the gap hides account 3
  // although it is configured, and the count is 1.
  SetString("factorial-api-name-1", "");
  SetString("factorial-api-url-3", factorial_.AccountUrl("globex"));
  SetString("factorial-api-name-3", "globex");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Run();

  EXPECT_EQ(FactorialCalls("acme", "GET").size(), 1u);
  EXPECT_TRUE(FactorialCalls("globex").empty()) << "account 3 is never looked at when account 2 has no name";
  EXPECT_THAT(Lines(), Contains("-> Updated Users from account: "));
  EXPECT_EQ(Setting("info_num_accounts"), "1");
}

TEST_F(UserJobTest, PageThatIsNotJsonEndsTheRun) {
  // The employee exists in the fake but cannot be read from the cut reply. The run has to stop
  // with no BioStar 2 write and without recording an account count.
  factorial_.FailMalformed("acme", "GET", kEmployees);
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Run();

  EXPECT_THAT(LogOfRun(), HasSubstr("--> ERROR: PostUsuaris: "));
  EXPECT_THAT(Bs2Writes(), IsEmpty());
  EXPECT_EQ(Setting("info_num_accounts"), "");
}

TEST_F(UserJobTest, PageLoopThatNeverEndsStopsAfterTenThousandPages) {
  // No repeat count is given, so each request gets the same empty page that announces another one.
  // The job's own limit is then the only thing that ends the loop.
  factorial_.FailWith("acme", "GET", kEmployees, 200, Page(Json::array(), true));
  Run();

  EXPECT_EQ(FactorialCalls("acme", "GET").size(), 10000u);
  EXPECT_THAT(LogOfRun(), HasSubstr("--> ERROR: PostUsuaris: the employee list of account 1 still has a next page "
                                    "after 10000 pages"));
  EXPECT_EQ(Lines().back(), "END update-users: (1)");
  EXPECT_EQ(Setting("info_num_accounts"), "");
}

// Deletion needs the switch on and a usable number of days together; a missing or false switch, no
// days, or "x3" leaves the file alone.
TEST_F(UserJobTest, LogPurgeRunsOnlyWithBothSettings) {
  const fs::path old = serviceDir_ / "logs" / "log_20230101.log";
  struct Case {
    std::optional<bool> enabled;
    std::string days;
    bool deleted;
  };
  // The case without the switch must stay first. Settings persist through the loop and nothing
  // removes them, so after any later case the switch would no longer be missing.
  for (const Case& c : std::vector<Case>{{std::nullopt, "30", false}, {true, "", false}, {true, "x3", false},
                                         {false, "30", false}, {true, "30", true}}) {
    SCOPED_TRACE(c.days + (c.enabled ? (*c.enabled ? " on" : " off") : " missing"));
    testsupport::WriteFile(old, "old\r\n");
    // The file is made 60 days old by the test clock, which is past the 30 days of the last case.
    // The conversion is needed because file times use a clock with a different epoch from the
    // system clock.
    fs::last_write_time(old, std::chrono::file_clock::from_sys(clock_.Now() - std::chrono::hours(24 * 60)));
    if (c.enabled) SetBool("CB_log_files_storage_duration_days", *c.enabled);
    SetString("E_log_files_storage_duration_days", c.days);
    Run();
    EXPECT_EQ(!fs::exists(old), c.deleted);
    EXPECT_EQ(LogOfRun().find("DELETED") != std::string::npos, c.deleted) << LogOfRun();
  }
}

// ---- new employees -------------------------------------------------------------------------------

struct NewCase {
  // One set of options with the add request it should lead to. The function receives the fixture
  // and changes settings after the employee and its field values are stored, just before the run.
  std::string name;
  void (*configure)(UserJobTest&);
  std::optional<Json> addBody;       // std::nullopt: no add
  std::vector<std::string> lines;    // entries expected in the log
};
// Lets GoogleTest print the case by its name instead of dumping the bytes of the struct; the other
// parameter types below do the same.
void PrintTo(const NewCase& c, std::ostream* os) { *os << c.name; }


class NewEmployee : public UserJobTest, public ::testing::WithParamInterface<NewCase> {};

TEST_P(NewEmployee, IsAddedAsTheOptionsSay) {
  Json employee = Employee(501, "7");
  employee["email"] = "ona@example.com";
  // The spaces and hyphens are there to be removed: the expected phone in the add body is
  // "+34600111222".
  employee["phone_number"] = "+34 600-111-222";
  Acme().Add(Collection::kEmployees, employee);
  Acme().SetCustomFieldValue(kPinField, 501, "4321");
  Acme().SetCustomFieldValue(kDeptField, 501, "Dock \"B\"");
  Acme().SetCustomFieldValue(kShoeField, 501, "41");
  GetParam().configure(*this);
  Run();

  std::vector<std::string> adds;
  for (const auto& call : Bs2Writes()) {
    // The prefix "POST users " is 11 characters long, so what remains is the body. Custom field
    // updates are PUT requests and are left out here.
    if (call.rfind("POST users ", 0) == 0) adds.push_back(call.substr(11));
  }
  if (GetParam().addBody) {
    EXPECT_THAT(adds, ElementsAre(GetParam().addBody->dump()));
    EXPECT_EQ(Setting("info_factorial_users"), "1");
  } else {
    EXPECT_THAT(Bs2Writes(), IsEmpty());
    // An employee that is not added is not counted either, and nothing at all may be written to
    // BioStar 2.
    EXPECT_EQ(Setting("info_factorial_users"), "0");
  }
  for (const auto& line : GetParam().lines) EXPECT_THAT(Lines(), Contains(line)) << LogOfRun();
  // Checked in each case, including the one that maps the PIN and sends it, where the log has to
  // show "pin:****" in its place.
  EXPECT_THAT(LogOfRun(), Not(HasSubstr("4321"))) << "no PIN in the log";
}

// Assigning to a member that exists keeps its position, while a new one goes to the end. So
// user_title and department stay where PlainAddBody() has them, and pin becomes the last member,
// as the job sends it.
Json WithMembers(Json body, const Json& members) {
  for (const auto& [key, value] : members.items()) body["User"][key] = value;
  return body;
}

// The body of PlainAddBody with the members in BioStar 2's order: email after name.
Json WithEmailAndPhone() {
  // The object is rebuilt because an ordered object can only append a new member, and email has to
  // stand right after name. Phone is already present, so the later assignment just replaces its
  // value in place.
  Json body = PlainAddBody();
  Json user = Json::object();
  for (const auto& [key, value] : body["User"].items()) {
    user[key] = value;
    if (key == "name") user["email"] = "ona@example.com";
  }
  user["phone"] = "+34600111222";
  return Json{{"User", user}};
}

// The last argument turns the case name into part of the test name, so names must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Options, NewEmployee,
    ::testing::Values(
        NewCase{"Defaults", [](UserJobTest&) {}, PlainAddBody(),
                {"NEW: 7 / Ona Mas / 2024-01-08 00:00:00 / 2037-12-31 23:59:00 /  /  /  / pin: / Custom User Fields: "}},
        NewCase{"AddOff",
                [](UserJobTest& t) { t.SetBool("CB_add_users_from_factorial_to_biostar", false); },
                std::nullopt, {}},
        NewCase{"EmailAndPhoneOn",
                [](UserJobTest& t) {
                  t.SetBool("CB_update_email_from_factorial_to_biostar", true);
                  t.SetBool("CB_update_phone_from_factorial_to_biostar", true);
                },
                WithEmailAndPhone(),
                {"NEW: 7 / Ona Mas / 2024-01-08 00:00:00 / 2037-12-31 23:59:00 / ona@example.com / +34600111222 /  / "
                 "pin: / Custom User Fields: "}},
        NewCase{"TitleDepartmentPinAndCustomFieldMapped",
                [](UserJobTest& t) {
                  // The word "id" takes the employee's own Factorial id, here 501, as the title.
                  // The other mappings hold the number of a custom field instead.
                  t.SetString("factorial_field_title_1", "id");
                  t.SetString("factorial_field_dept_1", std::to_string(kDeptField));
                  t.SetString("factorial_field_pin_1", std::to_string(kPinField));
                  // The mapped field shows up in the log line of the new user but not in the
                  // expected add body, because custom fields travel in a separate update after the
                  // add.
                  t.MapCustomField(1, kShoeField, "6", "Shoe size");
                },
                WithMembers(PlainAddBody(), {{"user_title", "501"}, {"department", "Dock \"B\""}, {"pin", "4321"}}),
                {"NEW: 7 / Ona Mas / 2024-01-08 00:00:00 / 2037-12-31 23:59:00 /  /  / 501 / pin:**** / Custom User "
                 "Fields:  / {\"item\":\"41\",\"custom_field\":{\"id\":\"6\"}}"}}),
    [](const ::testing::TestParamInfo<NewCase>& info) { return info.param.name; });

TEST_F(UserJobTest, NewUserGetsItsCustomFieldsAndPinPairAfterTheAdd) {
  SetString("factorial_field_pin_1", std::to_string(kPinField));
  MapCustomField(1, kShoeField, "6", "Shoe size");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().SetCustomFieldValue(kPinField, 501, "4321");
  Acme().SetCustomFieldValue(kShoeField, 501, "41");
  Run();

  const auto writes = Bs2Writes();
  // Stops the test before the second element is read if there are fewer writes. The first write is
  // the add, which has to come first because the update addresses users/7.
  ASSERT_EQ(writes.size(), 2u) << LogOfRun();
  EXPECT_EQ(writes[1], R"(PUT users/7 {"User":{"user_custom_fields":[{"item":"41","custom_field":{"id":"6"}}]}})");
  EXPECT_EQ(bs2_.StoredPin("7"), "4321");
  // Opens the local store from the test to look at what the run has left there.
  ddbb_->connectar(TdmDDBB::PathInServiceFolder());
  // The pair links the Factorial PIN with the BioStar 2 value known at the time, which was empty
  // for a new user. That is why the second run sends the PIN once more, and only the third finds
  // nothing to do.
  EXPECT_TRUE(ddbb_->IsEqualUserPin("7", "4321", "")) << "the pair is stored after the add";

  Run();  // in line now: the stored BioStar 2 value was empty, so the PIN goes once more
  EXPECT_THAT(Bs2Writes(), ElementsAre(HasSubstr("\"pin\":\"4321\"")));
  Run();
  EXPECT_THAT(Bs2Writes(), IsEmpty());
}

TEST_F(UserJobTest, DebugEchoesTheAddRequestWithoutThePin) {
  SetBool("CB_use_debug_info_in_log_file", true);
  SetString("factorial_field_pin_1", std::to_string(kPinField));
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().SetCustomFieldValue(kPinField, 501, "4321");
  Run();

  const std::string log = LogOfRun();
  // With debug on, the request is echoed together with its address, and the PIN inside the echoed
  // body must be masked too. The final check covers the whole log, which includes the lines about
  // reading the PIN field from Factorial.
  EXPECT_THAT(log, HasSubstr("NEW: POST " + bs2_.BaseUrl() + "users\r\n{\"User\":{\"user_id\":\"7\""));
  EXPECT_THAT(log, HasSubstr("\"pin\":\"****\""));
  EXPECT_THAT(log, HasSubstr("DEBUG(1).ObtenirFactorialFieldValue.__field=\"30\""));
  EXPECT_THAT(log, HasSubstr("DEBUG(4).ObtenirFactorialFieldValue.GET Factorial \"custom_field_value\" result: "));
  EXPECT_THAT(log, Not(HasSubstr("4321")));
}

// ---- existing users ------------------------------------------------------------------------------

struct UpdateCase {
  // Each case starts from a user equal to the employee and changes something in the seed function,
  // so the expected write shows what that one difference causes.
  std::string name;
  void (*seed)(Bs2User&);                   // the BioStar 2 user, starting in line with the employee
  std::vector<std::pair<std::string, bool>> options;
  std::vector<std::string> writes;          // BioStar 2 writes expected
  std::vector<std::string> lines;           // log entries expected
};
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }


class ExistingUser : public UserJobTest, public ::testing::WithParamInterface<UpdateCase> {};

// The employee: 501, identifier 7, e-mail and phone, title (its id), department and shoe size.
TEST_P(ExistingUser, IsUpdatedOnlyWhereItDiffersAndTheOptionAllows) {
  Json employee = Employee(501, "7");
  employee["email"] = "ona@example.com";
  employee["phone_number"] = "+34600111222";
  Acme().Add(Collection::kEmployees, employee);
  Acme().SetCustomFieldValue(kDeptField, 501, "Dock");
  Acme().SetCustomFieldValue(kShoeField, 501, "41");
  SetString("factorial_field_title_1", "id");
  SetString("factorial_field_dept_1", std::to_string(kDeptField));
  MapCustomField(1, kShoeField, "6", "Shoe size");
  // Options a case does not name keep their defaults: a changed name is sent without any option,
  // while a changed e-mail or phone needs its option switched on.
  for (const auto& [option, on] : GetParam().options) SetBool(option, on);
  Bs2User user;
  user.userId = "7";
  user.name = "Ona Mas";
  user.email = "ona@example.com";
  user.phone = "+34600111222";
  user.userTitle = "501";
  user.department = "Dock";
  user.customFields = {{"6", "41"}};
  // Runs after the user has been filled in line with the employee and before it is stored, so the
  // seeded difference is the only one the job can find.
  GetParam().seed(user);
  bs2_.AddUser(user);
  Run();

  EXPECT_EQ(Bs2Writes(), GetParam().writes) << LogOfRun();
  for (const auto& line : GetParam().lines) EXPECT_THAT(Lines(), Contains(line)) << LogOfRun();
  if (GetParam().writes.empty()) {
    EXPECT_THAT(LogOfRun(), Not(HasSubstr("MOD: ")));
  }
  // An employee counts as synchronised whether or not something had to be sent, so the count is 1
  // even for the cases without a write.
  EXPECT_EQ(Setting("info_factorial_users"), "1");
}

// The expected bodies hold just the changed members, so a field that is equal, or whose option is
// off, must not be sent along. A change in custom fields alone gives its own PUT and its own MOD
// line in a different form.
INSTANTIATE_TEST_SUITE_P(
    Fields, ExistingUser,
    ::testing::Values(
        UpdateCase{"InLine", [](Bs2User&) {}, {}, {}, {}},
        UpdateCase{"NameChanged", [](Bs2User& u) { u.name = "Ona Old"; }, {},
                   {R"(PUT users/7 {"User":{"name":"Ona Mas"}})"},
                   {R"( --> Name --> "Ona Old" <> "Ona Mas")", "MOD: 7 / Ona Mas /  /  / 1 / 501 / Dock"}},
        UpdateCase{"NameChangedOptionOff", [](Bs2User& u) { u.name = "Ona Old"; },
                   {{"CB_update_name_from_factorial_to_biostar", false}}, {}, {}},
        UpdateCase{"EmailChangedOptionOff", [](Bs2User& u) { u.email = "old@example.com"; }, {}, {}, {}},
        UpdateCase{"EmailChangedOptionOn", [](Bs2User& u) { u.email = "old@example.com"; },
                   {{"CB_update_email_from_factorial_to_biostar", true}},
                   {R"(PUT users/7 {"User":{"email":"ona@example.com"}})"},
                   {R"( --> Email --> "old@example.com" <> "ona@example.com")"}},
        UpdateCase{"PhoneChangedOptionOn", [](Bs2User& u) { u.phone = "111"; },
                   {{"CB_update_phone_from_factorial_to_biostar", true}},
                   {R"(PUT users/7 {"User":{"phone":"+34600111222"}})"}, {R"( --> Phone --> "111" <> "+34600111222")"}},
        UpdateCase{"TitleAndDepartmentChanged",
                   [](Bs2User& u) {
                     u.userTitle = "999";
                     u.department = "Yard";
                   },
                   {}, {R"(PUT users/7 {"User":{"user_title":"501","department":"Dock"}})"},
                   {R"( --> UserTitle --> "999" <> "501")", R"( --> Department--> "Yard" <> "Dock")"}},
        UpdateCase{"DisabledUserOfAnActiveEmployee", [](Bs2User& u) { u.disabled = true; }, {},
                   {R"(PUT users/7 {"User":{"disabled":"false"}})"}, {R"( --> Disabled --> "true" <> "false")"}},
        UpdateCase{"OnlyACustomFieldChanged", [](Bs2User& u) { u.customFields = {{"6", "40"}}; }, {},
                   {R"(PUT users/7 {"User":{"user_custom_fields":[{"item":"41","custom_field":{"id":"6"}}]}})"},
                   {"MOD: 7 / Ona Mas -> Custom User Fields: \r\n --> Shoe size --> \"41\""}}),
    [](const ::testing::TestParamInfo<UpdateCase>& info) { return info.param.name; });

// The body and the log use different orders. The request carries name, disabled, department, while
// the lines come as name, department, disabled, followed by the MOD line that sums up the user.
TEST_F(UserJobTest, ChangesOfOneUserGoInOneUpdateWithTheirLinesInOrder) {
  SetString("factorial_field_dept_1", std::to_string(kDeptField));
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().SetCustomFieldValue(kDeptField, 501, "Dock");
  AddBs2User("7", "Ona Old", [](Bs2User& u) {
    u.department = "Yard";
    u.disabled = true;
  });
  Run();

  EXPECT_THAT(Bs2Writes(), ElementsAre(R"(PUT users/7 {"User":{"name":"Ona Mas","disabled":"false","department":"Dock"}})"));
  const auto lines = Lines();
  const auto name = std::find(lines.begin(), lines.end(), R"( --> Name --> "Ona Old" <> "Ona Mas")");
  // The following checks step forward from this entry, so the test has to stop here if it was not
  // found.
  ASSERT_NE(name, lines.end());
  EXPECT_EQ(*(name + 1), R"( --> Department--> "Yard" <> "Dock")");
  EXPECT_EQ(*(name + 2), R"( --> Disabled --> "true" <> "false")");
  EXPECT_EQ(*(name + 3), "MOD: 7 / Ona Mas /  /  / 1 /  / Dock");
}

// ---- terminations --------------------------------------------------------------------------------

struct TerminationCase {
  // The mode decides what an ended contract does: 0 disables the user, 1 deletes it, 2 ignores the
  // date, and a missing setting acts like 1.
  std::string name;
  std::optional<int> mode;      // CB_delete_user_if_terminated_date; std::nullopt: missing
  std::string terminatedOn;     // 2024-03-12 is today
  std::optional<bool> existing; // the BioStar 2 user: std::nullopt none, else its disabled state
  std::vector<std::string> writes;
};
void PrintTo(const TerminationCase& c, std::ostream* os) { *os << c.name; }


class Termination : public UserJobTest, public ::testing::WithParamInterface<TerminationCase> {};

// The date counts as passed from the day after: with today at 2024-03-12, an employee terminated
// on 2024-03-11 is disabled or deleted, and one terminated on 2024-03-12 is still left as is.
TEST_P(Termination, DisablesOrDeletesByTheOption) {
  Json employee = Employee(501, "7");
  employee["terminated_on"] = GetParam().terminatedOn;
  Acme().Add(Collection::kEmployees, employee);
  if (GetParam().mode) SetInteger("CB_delete_user_if_terminated_date", *GetParam().mode);
  // Tells three starting points apart: no user in BioStar 2, an enabled one, and a disabled one.
  if (GetParam().existing) {
    const bool disabled = *GetParam().existing;
    Bs2User user;
    user.userId = "7";
    user.name = "Ona Mas";
    user.disabled = disabled;
    bs2_.AddUser(user);
  }
  Run();

  EXPECT_EQ(Bs2Writes(), GetParam().writes) << LogOfRun();
  EXPECT_THAT(LogOfRun(), Not(HasSubstr("ERR")));
}

// In mode 2 the job does not add a termination to an enabled user, and it does not enable a
// disabled one either. In mode 1 the delete goes out even when no user exists, because the job
// does not look the user up first.
INSTANTIATE_TEST_SUITE_P(
    Modes, Termination,
    ::testing::Values(
        TerminationCase{"DisabledTheDayAfter", 0, "2024-03-11", false, {R"(PUT users/7 {"User":{"disabled":"true"}})"}},
        TerminationCase{"StillEnabledOnTheDay", 0, "2024-03-12", false, {}},
        TerminationCase{"NotAddedWhenDisabled", 0, "2024-03-11", std::nullopt, {}},
        TerminationCase{"DeletedTheDayAfter", 1, "2024-03-11", false, {"DELETE users?id=7"}},
        TerminationCase{"DeletedByDefault", std::nullopt, "2024-01-31", true, {"DELETE users?id=7"}},
        TerminationCase{"NotDeletedOnTheDay", 1, "2024-03-12", false, {}},
        TerminationCase{"DeletedEvenWithoutAUser", 1, "2024-03-11", std::nullopt, {"DELETE users?id=7"}},
        TerminationCase{"IgnoredKeepsTheUserEnabled", 2, "2024-03-11", false, {}},
        TerminationCase{"IgnoredNeverEnablesADisabledUser", 2, "2024-03-11", true, {}},
        TerminationCase{"IgnoredAddsTheEmployee", 2, "2024-03-11", std::nullopt,
                        {"POST users " + PlainAddBody().dump()}}),
    [](const ::testing::TestParamInfo<TerminationCase>& info) { return info.param.name; });

TEST_F(UserJobTest, TerminatedEmployeeNeverDeletesTheUserOfAnActiveOne) {
  // A rehired employee: the old record terminated, the new one active, one BioStar 2 user.
  Json old = Employee(501, "7");
  // No mode is set, so the default is to delete, and this record comes first in the list. The
  // identifier must still be given to the active employee 502, or the run would delete the user
  // and lose its data before the second record is reached.
  old["terminated_on"] = "2023-12-31";
  Acme().Add(Collection::kEmployees, old);
  Acme().Add(Collection::kEmployees, Employee(502, "7", "Ona", "Mas Puig"));
  AddBs2User("7", "Ona Mas");
  Run();

  // One write is expected: the new name from the active record. The ended record produces a log
  // line that names the owner of the identifier as account 1, employee 502.
  EXPECT_THAT(Bs2Writes(), ElementsAre(R"(PUT users/7 {"User":{"name":"Ona Mas Puig"}})"));
  EXPECT_TRUE(bs2_.User("7").has_value());
  EXPECT_THAT(LogOfRun(), HasSubstr("the BioStar 2 user id \"7\" belongs to employee 1/502"));
}

TEST_F(UserJobTest, DebugNamesTheDeletion) {
  SetBool("CB_use_debug_info_in_log_file", true);
  Json employee = Employee(501, "7");
  // The switch-off mode is not set, so this past date leads to a deletion, and debug adds the line
  // with the user and the date.
  employee["terminated_on"] = "2024-03-01";
  Acme().Add(Collection::kEmployees, employee);
  AddBs2User("7", "Ona Mas");
  Run();
  EXPECT_THAT(Lines(), Contains("DEL: 7 / Ona Mas (terminated_on: 2024-03-01)"));
  EXPECT_FALSE(bs2_.User("7").has_value());
}

// Factorial answers every id as a text: the employees' locations, legal entities and teams, and
// the leaves' employees, still select, group and sanction them.
TEST_F(UserJobTest, IdsAnsweredAsTextsFilterGroupAndSanctionTheEmployees) {
  SetBool("CB_legalentityname_to_biostarusergroups", true);
  SetBool("CB_locationname_to_biostarusergroups", true);
  SetBool("CB_link_factorial_teams_with_biostar_user_groups", true);
  // Leave type 3 counts as a sanction for account 1, so the leave added below, which covers today,
  // has to keep employee 502 out.
  SetString("absences_as_sanctions_selected_1", "3");
  Acme().Add(Collection::kLegalEntities, Json{{"id", 2}, {"legal_name", "Acme SL"}});
  Acme().Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port"}});
  Acme().Add(Collection::kLocations, Json{{"id", 5}, {"name", "Hill"}});
  Acme().Add(Collection::kTeams, Json{{"id", 1}, {"name", "Ops"}});
  Acme().Add(Collection::kLeaveTypes, Json{{"id", 3}, {"name", "Sanction"}});
  Json grouped = Employee(501, "7");
  grouped["team_ids"] = {1};
  Acme().Add(Collection::kEmployees, grouped);
  Acme().Add(Collection::kEmployees, Employee(502, "8", "Biel", "Gil"));
  Json elsewhere = Employee(503, "9", "Pau", "Roig");
  // Location 5 exists in Factorial but is not selected for the account, so employee 503 fails the
  // filter and not the name lookup.
  elsewhere["location_id"] = 5;
  Acme().Add(Collection::kEmployees, elsewhere);
  Acme().Add(Collection::kLeaves, Json{{"employee_id", 502}, {"leave_type_id", 3}, {"start_on", "2024-03-12"},
                                       {"finish_on", "2024-03-12"}});
  Run();

  ASSERT_TRUE(bs2_.User("7").has_value()) << LogOfRun();
  std::vector<std::string> path;
  const auto groups = bs2_.UserGroups();
  // Climbs from the user's group to the root "1" and puts each name in front, which gives the
  // order legal entity, location, team. The assertion inside stops the climb at an unknown parent
  // instead of reading past the end of the list.
  for (std::string id = bs2_.User("7")->userGroupId; id != "1";) {
    const auto group = std::find_if(groups.begin(), groups.end(), [&](const Bs2UserGroup& g) { return g.id == id; });
    ASSERT_NE(group, groups.end()) << id;
    path.insert(path.begin(), group->name);
    id = group->parentId;
  }
  EXPECT_THAT(path, ElementsAre("Acme SL", "Port", "Ops"));
  EXPECT_FALSE(bs2_.User("8").has_value()) << "sanctioned today: not added";
  EXPECT_FALSE(bs2_.User("9").has_value()) << "a location that is not selected";
}

TEST_F(UserJobTest, TerminatedEmployeeGetsOnlyItsDeleteAndAUserLongGoneIsNoError) {
  SetBool("CB_use_debug_info_in_log_file", true);
  for (const auto& [id, identifier] : {std::pair{501, "7"}, std::pair{502, "8"}}) {
    Json employee = Employee(id, identifier);
    employee["terminated_on"] = "2024-03-01";
    Acme().Add(Collection::kEmployees, employee);
  }
  AddBs2User("7", "Ona Mas");  // user 8 was deleted in an earlier run
  Run();

  // The full call list is checked, reads included, so this also shows that a terminated employee
  // is not looked up before its delete.
  EXPECT_THAT(Bs2Calls(), ElementsAre("DELETE users?id=7", "DELETE users?id=8"));
  EXPECT_FALSE(bs2_.User("7").has_value());
  EXPECT_THAT(Lines(), Contains("DEL: 8 / Ona Mas (terminated_on: 2024-03-01)"));
  // The delete of a user that is already gone is logged as a plain note. Terminated employees stay
  // in the Factorial list, so the same delete comes back in later runs and must not be reported as
  // an error each time.
  EXPECT_THAT(Lines(), Contains("DEL: 8 is not in BioStar 2: nothing to delete"));
  EXPECT_THAT(LogOfRun(), Not(HasSubstr("ERR")));
}

TEST_F(UserJobTest, SanctionDisablesTheUserForTheDayUnlessTerminationIsIgnored) {
  SetString("absences_as_sanctions_selected_1", "3");
  Acme().Add(Collection::kLeaveTypes, Json{{"id", 3}, {"name", "Sanction"}});
  // The leave lasts exactly one day, and that day is today by the test clock. Employee 503 has no
  // leave and is placed between the two others, so it shows that the check goes by employee and
  // not by position.
  for (int employee : {501, 502}) {
    Acme().Add(Collection::kLeaves, Json{{"employee_id", employee}, {"leave_type_id", 3}, {"start_on", "2024-03-12"},
                                         {"finish_on", "2024-03-12"}});
  }
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().Add(Collection::kEmployees, Employee(503, "9", "Pau", "Roig"));
  Acme().Add(Collection::kEmployees, Employee(502, "8", "Biel", "Gil"));
  AddBs2User("7", "Ona Mas");
  struct Case {
    int mode;
    std::vector<std::string> writes;
  };
  // In mode 2 the sanction leaves the existing user 7 alone, and in mode 0 it disables it.
  // Employee 502, who has no user, is not added in either mode.
  for (const Case& c : std::vector<Case>{{2, {}}, {0, {R"(PUT users/7 {"User":{"disabled":"true"}})"}}}) {
    SCOPED_TRACE(c.mode);
    SetInteger("CB_delete_user_if_terminated_date", c.mode);
    Run();
    std::vector<std::string> writesOf7;
    // User 9 is added in the first round, so only the writes that address user 7 are compared with
    // the case.
    for (const auto& write : Bs2Writes()) {
      if (write.find("users/7") != std::string::npos) writesOf7.push_back(write);
    }
    EXPECT_EQ(writesOf7, c.writes) << LogOfRun();
    EXPECT_FALSE(bs2_.User("8").has_value()) << "a sanctioned employee without a user is not added";
    ASSERT_TRUE(bs2_.User("9").has_value()) << "an employee without a sanction is added";
    EXPECT_FALSE(bs2_.User("9")->disabled);
  }
  // Sanctioned employees are logged as one text with a # on both sides of each id, here 501 and
  // 502.
  EXPECT_THAT(LogOfRun(), HasSubstr("Absences of \"Disciplinary Sanctions\" = #501#502#"));
}

// ---- account filters -----------------------------------------------------------------------------

struct FilterCase {
  // The ids are Json values so that a case can give a number, a text or null for the employee,
  // while the selections are the comma-separated texts of the settings.
  std::string name;
  Json location;
  Json legalEntity;
  std::string locations;     // locations_selected_1
  std::string legalEntities;  // legal_entities_selected_1
  bool synchronised;
};
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }


class AccountFilter : public UserJobTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(AccountFilter, LeavesFilteredEmployeesUntouched) {
  Json employee = Employee(501, "7");
  employee["location_id"] = GetParam().location;
  employee["legal_entity_id"] = GetParam().legalEntity;
  Acme().Add(Collection::kEmployees, employee);
  SetString("locations_selected_1", GetParam().locations);
  SetString("legal_entities_selected_1", GetParam().legalEntities);
  Run();

  EXPECT_EQ(bs2_.User("7").has_value(), GetParam().synchronised) << LogOfRun();
  if (!GetParam().synchronised) {
    // Reads are included in this list, so a filtered employee must cause no BioStar 2 call beyond
    // the login. Without debug the filter leaves no error line either.
    EXPECT_THAT(Bs2Calls(), IsEmpty()) << "a filtered employee is not even looked up";
    EXPECT_THAT(LogOfRun(), Not(HasSubstr("ERR")));
  }
}

// Ids are compared whole: location 4 is not selected by "14". An empty selection selects nobody,
// and null does not match even when nothing is selected. An id given as text counts the same as
// the number.
INSTANTIATE_TEST_SUITE_P(
    Selections, AccountFilter,
    ::testing::Values(FilterCase{"Selected", 5, 2, "4,5", "1,2", true},
                      FilterCase{"LocationNotSelected", 9, 2, "4,5", "2", false},
                      FilterCase{"LocationOnlyPartOfASelectedId", 4, 2, "14", "2", false},
                      FilterCase{"LegalEntityNotSelected", 4, 3, "4", "2", false},
                      FilterCase{"NullLocation", nullptr, 2, "4", "2", false},
                      FilterCase{"NoLocationSelected", 4, 2, "", "2", false},
                      FilterCase{"NoLegalEntitySelected", 4, 2, "4", "", false},
                      FilterCase{"NothingSelected", nullptr, nullptr, "", "", false},
                      FilterCase{"LocationGivenAsText", "4", "2", "4", "2", true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

TEST_F(UserJobTest, DebugTurnsAFilteredEmployeeIntoAFailureLine) {
  SetBool("CB_use_debug_info_in_log_file", true);
  Json location = Employee(501, "7");
  location["location_id"] = 9;
  Json legal = Employee(502, "8");
  // The location of this employee is selected, so it is the legal entity that rejects it. The
  // other employee is rejected for its location, which gives one line for each of the two filters.
  legal["legal_entity_id"] = nullptr;
  Acme().Add(Collection::kEmployees, location);
  Acme().Add(Collection::kEmployees, legal);
  Run();

  const std::string log = LogOfRun();
  EXPECT_THAT(log, HasSubstr("\r\nemployee 7 is from location id \"9\" not used in this installation"));
  EXPECT_THAT(log, HasSubstr("\r\nemployee 8 is from legal entity \"null\" not used in this installation"));
  EXPECT_THAT(log, HasSubstr(" - ERR: {\"id\":\"501\","));
  EXPECT_THAT(Bs2Calls(), IsEmpty());
}

// ---- the next free identifier --------------------------------------------------------------------

class NextUserId : public UserJobTest {
 protected:
  NextUserId() {
    SetString("factorial_id_to_biostar_1", std::to_string(kIdField));
    SetBool("on_id_null_get_biostar_next_available_user_id", true);
    bs2_.SetNextUserId("100");
  }
  std::vector<std::string> WriteBacks() { return FactorialCalls("acme", "POST"); }
  // Builds the expected write-back as the exact text sent, with the members in this order and the
  // ids as strings. The Factorial bodies are not normalised, so a number in place of a string
  // would not match.
  static std::string WriteBack(int employee, const std::string& id) {
    return "POST " + std::string(FakeFactorial::kCustomFieldsValues) + " " +
           Json{{"field_id", std::to_string(kIdField)}, {"valuable_type", "Employee"},
                {"valuable_id", std::to_string(employee)}, {"value", id}}
               .dump();
  }
};

TEST_F(NextUserId, IsWrittenBackAfterTheAdd) {
  Acme().Add(Collection::kEmployees, Employee(501, ""));
  Run();

  // The id comes straight from BioStar 2, so no lookup of user 100 takes place before the add.
  EXPECT_THAT(Bs2Calls(), ElementsAre("GET users/next_user_id", HasSubstr("POST users {\"User\":{\"user_id\":\"100\"")));
  EXPECT_THAT(WriteBacks(), ElementsAre(WriteBack(501, "100")));
  const auto value = Acme().Records(Collection::kCustomFieldValues);
  ASSERT_EQ(value.size(), 1u);
  EXPECT_EQ(value[0]["value"], "100");
  EXPECT_THAT(LogOfRun(), HasSubstr("NEW (assigning next available Biostar.UserID to Factorial."));
  EXPECT_EQ(Setting("info_factorial_users"), "1");

  // The field now holds 100, so the job treats the employee like any other, looks up user 100,
  // finds it in line and sends nothing.
  Run();  // the id is known now
  EXPECT_THAT(Bs2Calls(), ElementsAre("GET users/100"));
}

TEST_F(NextUserId, IsNeitherAskedForNorWrittenWhenTheEmployeeIsNotAdded) {
  struct Case {
    std::string name;
    void (*prepare)(NextUserId&);
  };
  // Each case stops the add for another reason. In all of them the job has to decide before it
  // asks for an id, or it would use up an id and write it to an employee who has no user.
  const std::vector<Case> cases{
      {"filtered", [](NextUserId& t) { t.SetString("locations_selected_1", "5"); }},
      {"adding off", [](NextUserId& t) { t.SetBool("CB_add_users_from_factorial_to_biostar", false); }},
      {"terminated", [](NextUserId& t) {
         t.SetInteger("CB_delete_user_if_terminated_date", 0);
         t.Acme().Update(Collection::kEmployees, 501, Json{{"terminated_on", "2024-03-01"}});
       }},
      {"sanctioned", [](NextUserId& t) {
         // This must stay the last case: the leave and its type are added to the fake, and nothing
         // in the loop takes them away again.
         t.SetString("absences_as_sanctions_selected_1", "3");
         t.Acme().Add(Collection::kLeaveTypes, Json{{"id", 3}, {"name", "Sanction"}});
         t.Acme().Add(Collection::kLeaves, Json{{"employee_id", 501}, {"leave_type_id", 3}, {"start_on", "2024-03-12"},
                                                {"finish_on", "2024-03-12"}});
       }},
  };
  Acme().Add(Collection::kEmployees, Employee(501, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These four lines undo what an earlier case has changed, so they have to run before the
    // case's own preparation.
    SetString("locations_selected_1", "4");
    SetBool("CB_add_users_from_factorial_to_biostar", true);
    SetInteger("CB_delete_user_if_terminated_date", 1);
    Acme().Update(Collection::kEmployees, 501, Json{{"terminated_on", nullptr}});
    c.prepare(*this);
    Run();
    EXPECT_THAT(Bs2Calls(), IsEmpty());
    EXPECT_THAT(WriteBacks(), IsEmpty());
  }
}

TEST_F(NextUserId, RefusedAddWritesNothingBack) {
  // The id 100 has already been offered when the add is refused. Writing it back would tie the
  // employee to a user that does not exist.
  bs2_.FailNotOk("POST", "users", "20", "Invalid user name");
  Acme().Add(Collection::kEmployees, Employee(501, ""));
  Run();

  EXPECT_THAT(WriteBacks(), IsEmpty());
  EXPECT_THAT(LogOfRun(), HasSubstr("BioStar 2 refused POST users (User Id 100): code=\"20\" message=\"Invalid user name\""));
  EXPECT_EQ(Setting("info_factorial_users"), "0");
}

// A user whose id Factorial did not store would be unknown to the next run, which would ask for
// another id and add the person twice. So the job takes the new user out again and does not count
// it.
TEST_F(NextUserId, FailedWriteBackDeletesTheUserJustAdded) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string line;
  };
  const std::vector<Case> cases{
      {"refused", 422, "", "-->APP_ON_ID_NULL_GET_BIOSTAR_NEXT_AVAILABLE_USER_ID: Unable to get Biostar.UserId + "
                           "Assign Id to Factorial: ERROR on asign-factorial-field-value: Field=\"40\", "
                           "Value=\"100,\", Employee=\"501\" --> "},
      {"not stored", 200, R"({"id":1,"label":"BioStar id","value":""})",
       "->After locating the \"Biostar Next-Available-User-Id\", were unable to add it to Factorial Field."},
  };
  Acme().Add(Collection::kEmployees, Employee(501, ""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the failure of the previous case, so that this round meets only its own.
    factorial_.ClearFailures();
    factorial_.FailWith("acme", "POST", kFieldValues, c.status, c.body);
    Run();
    // Both cases expect id 100, although the first has already used it: the memory of ids handed
    // out does not reach into the next run.
    EXPECT_THAT(Bs2Writes(), ElementsAre(HasSubstr("POST users "), "DELETE users?id=100"));
    EXPECT_FALSE(bs2_.User("100").has_value());
    EXPECT_THAT(LogOfRun(), HasSubstr(c.line));
    EXPECT_THAT(LogOfRun(), HasSubstr("ERR: User Id 100 / Ona Mas of employee 1/501 deleted again"));
    EXPECT_THAT(LogOfRun(), Not(HasSubstr("NEW")));
    EXPECT_EQ(Setting("info_factorial_users"), "0");
  }
}

TEST_F(NextUserId, IdHandedOutInARunIsNotHandedOutAgain) {
  // BioStar 2 keeps offering 100: the first employee's write-back fails, so 100 is free again.
  factorial_.FailWith("acme", "POST", kFieldValues, 422, "", 1);
  Acme().Add(Collection::kEmployees, Employee(501, ""));
  Acme().Add(Collection::kEmployees, Employee(502, "", "Biel", "Gil"));
  Acme().Add(Collection::kEmployees, Employee(503, "", "Pau", "Roig"));
  Run();

  EXPECT_FALSE(bs2_.User("100").has_value());
  // The first employee's failed write-back frees 100 in BioStar 2, but this run has already handed
  // it out. The job moves on by itself, so the second employee gets 101 and the third 102.
  EXPECT_EQ(bs2_.User("101")->name, "Biel Gil");
  EXPECT_EQ(bs2_.User("102")->name, "Pau Roig");
  EXPECT_THAT(WriteBacks(), ElementsAre(WriteBack(501, "100"), WriteBack(502, "101"), WriteBack(503, "102")));
}

TEST_F(NextUserId, NeedsAnIdFieldThatCanTakeIt) {
  // The identifier now comes from a member of the employee record and not from a custom field, so
  // there is no field to write an id into. The job has to see this before asking BioStar 2, which
  // is why no call is expected.
  SetString("factorial_id_to_biostar_1", "company_identifier");
  Json employee = Employee(501, "");
  employee["company_identifier"] = nullptr;
  Acme().Add(Collection::kEmployees, employee);
  Run();

  EXPECT_THAT(Bs2Calls(), IsEmpty());
  EXPECT_THAT(LogOfRun(), HasSubstr("-->APP_ON_ID_NULL_GET_BIOSTAR_NEXT_AVAILABLE_USER_ID: Unable to get "
                                    "Biostar.UserId + Assign Id to Factorial: the BioStar 2 user id is not mapped"));
}

TEST_F(UserJobTest, EmployeeWithoutIdIsSkippedSilentlyByDefault) {
  // The id field is mapped but holds no value, and the option to take the next free id is not set.
  // The complete log is compared, so an extra line about this employee would fail the test.
  SetString("factorial_id_to_biostar_1", std::to_string(kIdField));
  Acme().Add(Collection::kEmployees, Employee(501, ""));
  Run();
  EXPECT_THAT(Bs2Calls(), IsEmpty());
  EXPECT_THAT(FactorialCalls("acme", "POST"), IsEmpty());
  EXPECT_THAT(Lines(), ElementsAre("START update-users: (1)", "Start User Read", "-> Updated Users from account: acme",
                                   "END update-users: (1)"));
}

// ---- two accounts --------------------------------------------------------------------------------

class TwoAccounts : public UserJobTest, public ::testing::WithParamInterface<int> {
 protected:
  TwoAccounts() {
    Account(2, "globex");
    SetString("factorial_id_to_biostar_2", "company_identifier");
    SetInteger("CB_enable_multi_account", GetParam());
    SetInteger("CB_enable_multi_account_id", 5);
    Acme().Add(Collection::kEmployees, Employee(501, "7"));
    Globex().Add(Collection::kEmployees, Employee(601, "8", "Biel", "Gil"));
  }

  // The user must exist, since the lookup is dereferenced unchecked. It takes just the user's own
  // group and not the path above it, which is enough here because no other group level is switched
  // on.
  std::string GroupNameOf(const std::string& userId) const {
    for (const auto& group : bs2_.UserGroups()) {
      if (group.id == bs2_.User(userId)->userGroupId) return group.name;
    }
    return "";
  }
};

TEST_P(TwoAccounts, BringBothAccountsIn) {
  Run();

  ASSERT_TRUE(bs2_.User("7").has_value()) << LogOfRun();
  ASSERT_TRUE(bs2_.User("8").has_value());
  const auto lines = Lines();
  EXPECT_THAT(lines, Contains("-> Updated Users from account: acme"));
  EXPECT_THAT(lines, Contains("-> Updated Users from account: globex"));
  EXPECT_EQ(Setting("info_num_accounts"), "2");
  EXPECT_EQ(Setting("info_factorial_users"), "2");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  switch (GetParam()) {
    case 0:
      EXPECT_EQ(bs2_.User("7")->userGroupId, "1");
      EXPECT_EQ(bs2_.User("8")->customFields, Fields{});
      break;
    case 1:
      EXPECT_EQ(bs2_.User("7")->customFields, (Fields{{"5", "acme"}}));
      EXPECT_EQ(bs2_.User("8")->customFields, (Fields{{"5", "globex"}}));
      EXPECT_EQ(bs2_.User("8")->userGroupId, "1");
      break;
    case 2:
      EXPECT_EQ(GroupNameOf("7"), "acme");
      EXPECT_EQ(GroupNameOf("8"), "globex");
      break;
  }

  // A second run over the same data must find the account field or group already right. A
  // difference that is seen again and again would send an update on every timer run.
  Run();  // in line: nothing more to send
  EXPECT_THAT(Bs2Writes(), IsEmpty()) << LogOfRun();
  EXPECT_EQ(Setting("info_factorial_users"), "2");
}

TEST_P(TwoAccounts, MoveAUserIntoItsAccount) {
  Bs2User user;
  user.userId = "8";
  user.name = "Biel Gil";
  // The user starts with the name of the other account in field 5 and no group given, so modes 1
  // and 2 each have something to correct. Mode 0 does not look at the account and leaves the field
  // as it is.
  user.customFields = {{"5", "acme"}};
  bs2_.AddUser(user);
  Run();

  const auto writes = Bs2Writes();
  switch (GetParam()) {
    case 0:
      EXPECT_THAT(writes, Not(Contains(HasSubstr("PUT users/8"))));
      break;
    case 1:
      EXPECT_THAT(writes, Contains(R"(PUT users/8 {"User":{"user_custom_fields":[{"item":"globex","custom_field":{"id":"5"}}]}})"));
      EXPECT_THAT(LogOfRun(), HasSubstr("MOD: 8 / Biel Gil -> Custom User Fields: \r\n --> account.id=5 --> \"globex\""));
      break;
    case 2:
      // The id of the new group is not known in advance, so only the start of the body is
      // compared, and the group's name is checked through the user afterwards.
      EXPECT_THAT(writes, Contains(HasSubstr("PUT users/8 {\"User\":{\"user_group_id\":")));
      EXPECT_EQ(GroupNameOf("8"), "globex");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TwoAccounts, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& info) { return "Mode" + std::to_string(info.param); });

// ---- failed reads and refusals -------------------------------------------------------------------

struct ReadFailureCase {
  std::string name;
  void (*map)(UserJobTest&);  // maps exactly one Factorial custom field
  int status;                 // 0: a reply cut short; 200: an empty reply
  std::string field;
};
void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }


// A read that fails must not be mistaken for an empty value. If it were, the job would clear the
// title, delete the PIN or the card, or assign a new id.
class FailedFieldRead : public UserJobTest, public ::testing::WithParamInterface<ReadFailureCase> {};

TEST_P(FailedFieldRead, ChangesNothingForThatEmployee) {
  // These three options act on empty values, so with them on, a failed read taken for an empty one
  // would lead to a visible write or a request for the next id.
  SetBool("CB_if_csncard_empty_delete_in_biostar", true);
  SetBool("CB_delete_biostar_pin_if_factorial_pin_is_empty", true);
  SetBool("on_id_null_get_biostar_next_available_user_id", true);
  GetParam().map(*this);
  Acme().Add(Collection::kEmployees, Employee(501, "7", "Ona", "New"));
  Acme().Add(Collection::kEmployees, Employee(502, "8", "Biel", "New"));
  for (int employee : {501, 502}) {
    for (int field : {kTitleField, kPinField, kCsnField, kShoeField, kIdField}) {
      // The id field holds the BioStar 2 id of the employee, 501 - 494 = 7 and 502 - 494 = 8, so
      // both match their users in the case that maps the id through this field.
      Acme().SetCustomFieldValue(field, employee, field == kIdField ? std::to_string(employee - 494) : "12345");
    }
  }
  for (const std::string id : {"7", "8"}) {
    AddBs2User(id, "Old", [](Bs2User& u) {
      u.userTitle = "T";
      u.pin = "9999";
      u.customFields = {{"6", "40"}};
    });
  }
  // The failure applies to one request only, so it hits the read for employee 501. The read for
  // 502 succeeds, and its user must get the new name.
  if (GetParam().status == 0) {
    factorial_.FailMalformed("acme", "GET", kFieldValues, 1);
  } else {
    factorial_.FailWith("acme", "GET", kFieldValues, GetParam().status, "", 1);
  }
  Run();

  EXPECT_THAT(LogOfRun(), HasSubstr("ERR: {\"id\":\"501\","));
  EXPECT_THAT(LogOfRun(), HasSubstr("ERROR employee." + GetParam().field + ": "));
  for (const auto& write : Bs2Writes()) EXPECT_THAT(write, Not(HasSubstr("users/7"))) << write;
  EXPECT_THAT(Bs2Calls(), Not(Contains("GET users/next_user_id")));
  // Even the changed name, which was read without trouble, is not sent: one failed field holds
  // back the whole employee for this run.
  EXPECT_EQ(bs2_.User("7")->name, "Old");
  EXPECT_EQ(bs2_.User("8")->name, "Biel New") << "the next employee is synchronised";
}

// Each case maps one field, so the single failed read is the one named in the log. They cover
// error statuses, a reply cut short, and a 200 reply without the expected data.
INSTANTIATE_TEST_SUITE_P(
    Fields, FailedFieldRead,
    ::testing::Values(
        ReadFailureCase{"TitleOn429",
                        [](UserJobTest& t) {
                          t.SetString("factorial_field_title_1", std::to_string(kTitleField));
                        },
                        429, std::to_string(kTitleField)},
        ReadFailureCase{"PinOn500",
                        [](UserJobTest& t) {
                          t.SetString("factorial_field_pin_1", std::to_string(kPinField));
                        },
                        500, std::to_string(kPinField)},
        ReadFailureCase{"CsnOn503",
                        [](UserJobTest& t) {
                          t.SetString("factorial_csn_card_1", std::to_string(kCsnField));
                        },
                        503, std::to_string(kCsnField)},
        ReadFailureCase{"CustomFieldCutShort",
                        [](UserJobTest& t) { t.MapCustomField(1, kShoeField, "6", "Shoe size"); },
                        0, std::to_string(kShoeField)},
        ReadFailureCase{"TitleWithoutDataArray",
                        [](UserJobTest& t) { t.SetString("factorial_field_title_1", std::to_string(kTitleField)); },
                        200, std::to_string(kTitleField)},
        ReadFailureCase{"IdFieldOn502",
                        [](UserJobTest& t) {
                          t.SetString("factorial_id_to_biostar_1", std::to_string(kIdField));
                        },
                        502, std::to_string(kIdField)}),
    [](const ::testing::TestParamInfo<ReadFailureCase>& info) { return info.param.name; });

// The counterpart of the failed reads: the request succeeds and the employee simply has no value,
// so the title "T" in BioStar 2 is cleared.
TEST_F(UserJobTest, SuccessfulEmptyReadIsNoValue) {
  SetString("factorial_field_title_1", std::to_string(kTitleField));
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  AddBs2User("7", "Ona Mas", [](Bs2User& u) { u.userTitle = "T"; });
  Run();
  EXPECT_THAT(Bs2Writes(), ElementsAre(R"(PUT users/7 {"User":{"user_title":""}})"));
}

struct RefusalCase {
  std::string name;
  std::string method;
  std::string path;
  // Together with the mode, this chooses the call to be refused: no user leads to an add, a user
  // with another name to an update, and a mode to a terminated employee and its delete.
  bool existing;
  std::optional<int> mode;
  std::string refused;  // the call named in the line
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


class Refusal : public UserJobTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, LogsTheCodeAndIsNotCounted) {
  SetString("factorial_field_pin_1", std::to_string(kPinField));
  Json employee = Employee(501, "7");
  if (GetParam().mode) employee["terminated_on"] = "2024-03-01";
  Acme().Add(Collection::kEmployees, employee);
  Acme().SetCustomFieldValue(kPinField, 501, "4321");
  if (GetParam().mode) SetInteger("CB_delete_user_if_terminated_date", *GetParam().mode);
  if (GetParam().existing) AddBs2User("7", "Ona Old");
  // The refusal stays in force until it is cleared below, so the run cannot get through with a
  // second attempt.
  bs2_.FailNotOk(GetParam().method, GetParam().path, "20", "Refused for the test");
  Run();

  EXPECT_THAT(LogOfRun(), HasSubstr("ERR: {\"id\":\"501\","));
  EXPECT_THAT(LogOfRun(), HasSubstr("\r\nBioStar 2 refused " + GetParam().refused +
                                    ": code=\"20\" message=\"Refused for the test\""));
  EXPECT_THAT(LogOfRun(), Not(HasSubstr("NEW: ")));
  EXPECT_THAT(LogOfRun(), Not(HasSubstr("MOD: ")));
  EXPECT_EQ(Setting("info_factorial_users"), "0");
  ddbb_->connectar(TdmDDBB::PathInServiceFolder());
  // Had the pair been stored, the next run would take the PIN as delivered and not send it again,
  // although BioStar 2 never accepted it.
  EXPECT_FALSE(ddbb_->IsEqualUserPin("7", "4321", "")) << "no PIN pair stored";
  // Closed again so that the next run opens the local store itself.
  ddbb_->desconnectar();

  bs2_.ClearFailures();
  Run();  // accepted now: the same changes go again
  EXPECT_THAT(LogOfRun(), Not(HasSubstr("ERR")));
  // A missing mode does not equal 1, so the add and the update expect a count of 1. A deletion is
  // not counted even when it succeeds.
  EXPECT_EQ(Setting("info_factorial_users"), GetParam().mode == 1 ? "0" : "1");
}

INSTANTIATE_TEST_SUITE_P(Calls, Refusal,
                         ::testing::Values(RefusalCase{"Add", "POST", "users", false, std::nullopt, "POST users (User Id 7)"},
                                           RefusalCase{"Update", "PUT", "users/7", true, std::nullopt, "PUT users/7"},
                                           RefusalCase{"Delete", "DELETE", "users", true, 1, "DELETE users?id=7"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(UserJobTest, RefusedCustomFieldUpdateIsLoggedAndTheRestGoesOn) {
  MapCustomField(1, kShoeField, "6", "Shoe size");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().SetCustomFieldValue(kShoeField, 501, "41");
  // This first run adds the user with the value 41, so the next one has only the custom field to
  // change, and the refusal hits just that update.
  Run();

  bs2_.FailNotOk("PUT", "users/7", "20", "No such field");
  Acme().SetCustomFieldValue(kShoeField, 501, "42");
  Run();
  // The log text is compared as it stands, and its wording for an existing user differs from the
  // one for a new user in a later test. The employee still counts, since only its custom fields
  // were refused.
  EXPECT_THAT(LogOfRun(), HasSubstr("ERR: PUT user_custom_fiels={\"User\":{\"user_custom_fields\":[{\"item\":\"42\","
                                    "\"custom_field\":{\"id\":\"6\"}}]}} --> BioStar 2 refused PUT users/7: code=\"20\""));
  EXPECT_EQ(Setting("info_factorial_users"), "1");
}

// ---- odd employee records ------------------------------------------------------------------------

TEST_F(UserJobTest, OddEmployeesGetClearLinesAndNoWrongUserIsTouched) {
  const std::string longGreek = "Ελευθέριος Παπαδόπουλος-Καραγιαννόπουλος του Κωνσταντίνου";
  // The emoji would take units 48 and 49, so a cut after 48 units would leave half of it. The name
  // has to end before it, which leaves 47 letters.
  const std::string emojiAtTheCut = std::string(47, 'a') + "\xF0\x9F\x98\x80" + "b";  // 47 + 2 units + 1
  Json noName = Employee(1, "11");
  noName["full_name"] = nullptr;
  noName["created_at"] = nullptr;
  Json greek = Employee(2, "12");
  greek["full_name"] = longGreek;
  Json emoji = Employee(3, "13");
  emoji["full_name"] = emojiAtTheCut;
  Json quotes = Employee(4, "14");
  // Each quote, backslash and bar becomes one space and nothing is merged, which is why the
  // expected name has four spaces between "Bob" and "x".
  quotes["full_name"] = "O'Brien \"Bob\" \\ x|y";
  // Both twins are active and share identifier 15. The first in the list keeps it, and the second
  // gets a log line naming employee 1/5 as the owner.
  Json firstOfTwins = Employee(5, "15");
  firstOfTwins["full_name"] = "Twin One";
  Json secondOfTwins = Employee(6, "15");
  secondOfTwins["full_name"] = "Twin Two";
  Json noLocation = Employee(7, "16");
  // A missing member is an error with its own line, in contrast to a null location, which the
  // filter passes over in silence.
  noLocation.erase("location_id");
  Json badDate = Employee(8, "17");
  badDate["created_at"] = "yesterday";
  // Put into the query without encoding, this identifier would read as two ids, 1 and 2. The
  // employee is terminated, so the request concerned is a delete.
  Json sneakyId = Employee(9, "1&id=2");
  sneakyId["terminated_on"] = "2024-01-01";
  // Put into a path without encoding, this identifier would address user 1 with a query after it,
  // and the administrator would be renamed.
  Json admin = Employee(10, "1?x");
  admin["full_name"] = "Not The Admin";
  Json page = Json::array();
  for (const Json& employee : {noName, greek, emoji, quotes, firstOfTwins, secondOfTwins, noLocation, badDate,
                               sneakyId, admin}) {
    page.push_back(Scripted(employee));
  }
  // A bare number takes the ninth place, between the employee with the bad date and the two with
  // odd identifiers. It has to give an error line without stopping the records behind it.
  page.insert(page.begin() + 8, 42);
  factorial_.FailWith("acme", "GET", kEmployees, 200, Page(page));
  AddBs2User("2", "Second");
  Run();

  const std::string log = LogOfRun();
  EXPECT_EQ(bs2_.User("11")->name, "");
  EXPECT_EQ(bs2_.User("11")->startDatetime.substr(0, 10), "2010-01-01");
  // The cut counts UTF-16 units and not bytes: these 48 letters, spaces and the hyphen take far
  // more than 48 bytes in UTF-8.
  EXPECT_EQ(bs2_.User("12")->name, "Ελευθέριος Παπαδόπουλος-Καραγιαννόπουλος του Κων");
  EXPECT_EQ(bs2_.User("13")->name, std::string(47, 'a'));
  EXPECT_EQ(bs2_.User("14")->name, "O Brien  Bob    x y");
  EXPECT_EQ(bs2_.User("15")->name, "Twin One");
  EXPECT_THAT(log, HasSubstr("the BioStar 2 user id \"15\" belongs to employee 1/5"));
  EXPECT_FALSE(bs2_.User("16").has_value());
  EXPECT_THAT(log, HasSubstr("\r\nmember \"location_id\" is missing"));
  EXPECT_FALSE(bs2_.User("17").has_value());
  EXPECT_THAT(log, HasSubstr("\r\nmember \"created_at\" is not a date: \"yesterday\""));
  EXPECT_THAT(log, HasSubstr("ERR: 42\r\n"));
  EXPECT_EQ(bs2_.User("1")->name, "Administrator") << "ids are never read as other requests";
  EXPECT_EQ(bs2_.User("2")->name, "Second");
  // The terminated employee's odd id goes out whole, as the one value of "id".
  const auto deletes = bs2_.RequestsTo("DELETE", "users");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Param("id"), "1&id=2");
  for (const auto& write : Bs2Writes()) {
    // The odd identifier contains the text searched for below, and its delete has just been
    // checked by its parameter.
    if (write.starts_with("DELETE ")) continue;
    EXPECT_THAT(write, Not(HasSubstr("users?id=1"))) << write;
    EXPECT_THAT(write, Not(HasSubstr("users/1 "))) << write;
  }
  EXPECT_THAT(log, HasSubstr("BioStar 2 refused POST users (User Id 1?x)"));
  // The five are 11, 12, 13, 14 and the first of the two with 15. The refused, failed, filtered
  // and deleted records do not count.
  EXPECT_EQ(Setting("info_factorial_users"), "5");
  EXPECT_THAT(log, HasSubstr("END update-users: (1)"));
}

// ---- custom fields, the account field and failures around the run ----------------------------

TEST_F(UserJobTest, CustomFieldMappingWithoutAnIntegerIdIsLeftOutAndTheOthersApply) {
  // "x6" is no integer, so this mapping cannot name a BioStar 2 field. Factorial does hold a value
  // for it, so its absence from the user is due to the id alone, and the second mapping must still
  // be applied.
  MapCustomField(1, kDeptField, "x6", "Badge");
  MapCustomField(2, kShoeField, "6", "Shoe size");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().SetCustomFieldValue(kDeptField, 501, "B-17");
  Acme().SetCustomFieldValue(kShoeField, 501, "41");
  Run();

  EXPECT_THAT(Lines(), Contains("Biostar 2 Custom User Field \"Badge\" does not exist or have no value assigned for "
                                "User Id=1"));
  ASSERT_TRUE(bs2_.User("7").has_value()) << LogOfRun();
  EXPECT_EQ(bs2_.User("7")->customFields, (std::vector<std::pair<std::string, std::string>>{{"6", "41"}}));
}

TEST_F(UserJobTest, RefusedCustomFieldsOfANewUserAreLoggedAndTheUserStaysAdded) {
  MapCustomField(1, kShoeField, "6", "Shoe size");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().SetCustomFieldValue(kShoeField, 501, "41");
  // Only the PUT is refused, and it follows the add. The user exists by then, so it is logged as
  // new and counted, and the failed fields get their own error line.
  bs2_.FailNotOk("PUT", "users/7", "20", "No such field");
  Run();

  EXPECT_THAT(LogOfRun(), HasSubstr("ERR: PUT user_custom_fields={\"User\":{\"user_custom_fields\":[{\"item\":\"41\","
                                    "\"custom_field\":{\"id\":\"6\"}}]}} --> BioStar 2 refused PUT users/7: code=\"20\""));
  EXPECT_TRUE(bs2_.User("7").has_value());
  EXPECT_THAT(LogOfRun(), HasSubstr("NEW: 7 / Ona Mas / "));
  EXPECT_EQ(Setting("info_factorial_users"), "1");
}

TEST_F(UserJobTest, AccountFieldWithoutItsIdIsLoggedAndTheUsersAreStillSynchronised) {
  // The mode asks for the account name in a custom field, but the setting with the field's id is
  // missing. Employee 501 is new and 502 has a user, so both paths meet the problem, and each has
  // its own log text.
  SetInteger("CB_enable_multi_account", 1);
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Acme().Add(Collection::kEmployees, Employee(502, "8", "Biel", "Gil"));
  AddBs2User("8", "Biel Old");
  Run();

  const std::string missing = "\"CB_enable_multi_account_id\" integer don't exists.";
  EXPECT_THAT(Lines(), Contains("ERR: PUT user_custom_fiels:account.account_name=acme --> " + missing));
  EXPECT_THAT(Lines(), Contains("ERR: Preparing JSON to UPG user_custom_fiels:account.account_name=acme --> " + missing));
  EXPECT_TRUE(bs2_.User("7").has_value());
  EXPECT_EQ(bs2_.User("8")->name, "Biel Gil");
  EXPECT_EQ(Setting("info_factorial_users"), "2");
}

TEST_F(UserJobTest, LocalStoreThatCannotBeOpenedEndsTheRunAfterItsStartLine) {
  const fs::path store = TdmDDBB::PathInServiceFolder();
  // The file has to go first, because a directory cannot be created where a file stands. A
  // directory with something in it then takes its place and cannot be opened as a database.
  fs::remove(store);
  fs::create_directories(store / "not-a-database");
  Acme().Add(Collection::kEmployees, Employee(501, "7"));
  Run();

  const auto lines = Lines();
  // Two entries and no end line: the store is opened after the start line and before any account
  // is read. The assertion also guards the two elements read below.
  ASSERT_EQ(lines.size(), 2u) << LogOfRun();
  EXPECT_EQ(lines[0], "START update-users: (1)");
  EXPECT_EQ(lines[1].rfind("--> ERROR: TimerRefreshUsers: ", 0), 0u) << lines[1];
  EXPECT_TRUE(FactorialCalls("acme").empty());
  EXPECT_EQ(Setting("info_num_accounts"), "");
}

TEST_F(NextUserId, FailedRequestForTheNextIdSkipsTheEmployee) {
  // The id request fails before there is anything to add, so the employee is skipped with a log
  // line, and neither BioStar 2 nor Factorial is changed.
  bs2_.FailWith("GET", "users/next_user_id", 500, "");
  Acme().Add(Collection::kEmployees, Employee(501, ""));
  Run();

  EXPECT_THAT(Bs2Writes(), IsEmpty());
  EXPECT_THAT(WriteBacks(), IsEmpty());
  EXPECT_THAT(LogOfRun(), HasSubstr("-->APP_ON_ID_NULL_GET_BIOSTAR_NEXT_AVAILABLE_USER_ID: Unable to get "
                                    "Biostar.UserId + Assign Id to Factorial: HTTPProtocolError:500"));
  EXPECT_EQ(Setting("info_factorial_users"), "0");
}

}  // namespace
