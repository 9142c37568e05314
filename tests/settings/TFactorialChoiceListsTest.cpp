// The Factorial lists and company data that the settings loader reads for the application page,
// against the fake Factorial with one and with two accounts.
#include "TFactorialChoiceLists.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "TDM_apiFACTORIAL.h"
#include "TMultiAccountUnify.h"
#include "fakes/FakeFactorial.h"
#include "support/TestSupport.h"

namespace {

using fakes::FakeFactorial;
using Collection = fakes::FakeFactorialData::Collection;
using Json = nlohmann::ordered_json;

// The constructor stores this under crypt-security-string and Account() encodes the API keys with
// it. Both uses have to keep the same value, or the keys in the settings no longer fit the string
// stored beside them.
constexpr const char* kSecurityString = "Kq7Wm2Xp9Rz4Tb6N";

void Set(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
}

// Keeps the order of the rows, so a comparison with the result checks the sequence as well as the
// names. A name that is not a string throws and fails the test.
std::vector<std::string> NamesOf(const Json& list) {
  std::vector<std::string> names;
  for (const Json& e : list) names.push_back(e["name"].get<std::string>());
  return names;
}

// The members are built in the order they are declared, and the constructor body runs after them.
// By then the store exists for Set() to write to, and the fake can already give out its account
// addresses.
class TFactorialChoiceListsTest : public ::testing::Test {
 protected:
  // Configures both accounts for every test. How many take part in a read is decided by the names
  // passed to Read(), not by what is configured here.
  TFactorialChoiceListsTest() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    Set("crypt-security-string", kSecurityString);
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) Set(name, path);
    Account(1, "Acme", "acme");
    Account(2, "Globex", "globex");
  }

  // Writes the three numbered settings of one account. The key is fakeName plus "-key", which has
  // to match the third entry of that account in factorial_ below; it is stored encoded, as the
  // settings hold it.
  void Account(int n, const std::string& name, const std::string& fakeName) {
    Set("factorial-api-name-" + std::to_string(n), name);
    Set("factorial-api-url-" + std::to_string(n), factorial_.AccountUrl(fakeName));
    Set("factorial-api-key-" + std::to_string(n), TCrypt::EncodePWDEx(fakeName + "-key", kSecurityString));
  }

  // Uses a new client for each call, so nothing kept in a client passes from one read to the next.
  TFactorialChoiceLists Read(const std::vector<std::string>& accounts) {
    TDM_apiFACTORIAL api;
    return ReadFactorialChoiceLists(api, accounts);
  }

  // Stays the first member: it has to exist before the constructor body writes settings, and it is
  // destroyed after the fake.
  testsupport::TempStore store_;
  FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}, {"globex", "/globex", "globex-key"}}};
  // These references point into factorial_, so they have to be declared after it.
  fakes::FakeFactorialData& acme_ = factorial_.Data("acme");
  fakes::FakeFactorialData& globex_ = factorial_.Data("globex");
};

TEST_F(TFactorialChoiceListsTest, OneAccountGivesPlainNamesNoneRowsAndNoUnifiedRows) {
  acme_.Add(Collection::kBreakConfigurations, Json{{"id", 4}, {"name", "Lunch"}});
  // Marked inactive, so it must be missing from the breaks below.
  acme_.Add(Collection::kBreakConfigurations, Json{{"id", 5}, {"name", "Old"}, {"active", false}});
  acme_.Add(Collection::kLeaveTypes, Json{{"id", 7}, {"name", "vac"}, {"translated_name", "Vacation"}});
  acme_.Add(Collection::kLocations, Json{{"id", 9}, {"name", "Office"}});
  // Stored although a single account is read: its absence from lists.breaks shows that unified
  // rows need more than one account.
  TMultiAccountUnify::StoreItem(TMultiAccountUnify::kBreaks, 1, {"Meal", {{"Acme", "4"}}});

  TFactorialChoiceLists lists = Read({"Acme"});

  // The numeric id 4 of the reply comes out as the string "4".
  EXPECT_EQ(lists.breaks, Json::parse(R"([{"id":"4","name":"Lunch"}])"));
  // The translated name "Vacation" is preferred to the plain name "vac".
  EXPECT_EQ(lists.leaveTypes, Json::parse(R"([{"id":"0","name":"<none>"},{"id":"7","name":"Vacation"}])"));
  EXPECT_EQ(lists.locations, Json::parse(R"([{"id":"0","name":"<none>"},{"id":"9","name":"Office"}])"));
  // Without any project the list is an empty array, not null.
  EXPECT_EQ(lists.projects, Json::array());
}

// Both accounts have a break called "Lunch", and the suffix with the account name is what tells
// the two rows apart.
TEST_F(TFactorialChoiceListsTest, TwoAccountsSuffixEveryNameAndAddTheUnifiedRowsOnce) {
  acme_.Add(Collection::kBreakConfigurations, Json{{"id", 4}, {"name", "Lunch"}});
  globex_.Add(Collection::kBreakConfigurations, Json{{"id", 6}, {"name", "Lunch"}});
  acme_.Add(Collection::kLeaveTypes, Json{{"id", 7}, {"translated_name", "Vacation"}});
  globex_.Add(Collection::kLocations, Json{{"id", 2}, {"name", "Plant"}});
  acme_.Add(Collection::kLocations, Json{{"id", 1}, {"name", "Office"}});
  TMultiAccountUnify::StoreItem(TMultiAccountUnify::kBreaks, 1, {"Meal", {{"Acme", "4"}, {"Globex", "6"}}});
  // Holiday has no id for Globex and still gets its unified row.
  TMultiAccountUnify::StoreItem(TMultiAccountUnify::kLeaveTypes, 1, {"Holiday", {{"Acme", "7"}, {"Globex", ""}}});

  TFactorialChoiceLists lists = Read({"Acme", "Globex"});

  EXPECT_EQ(NamesOf(lists.breaks), (std::vector<std::string>{"Lunch [Acme]", "Lunch [Globex]", "Meal [unify]"}));
  // A unified row has no Factorial id; its id is a placeholder made of the list name and the item
  // number, here breaks and 1.
  EXPECT_EQ(lists.breaks.back()["id"], "%unify_breaks_1%");
  EXPECT_EQ(NamesOf(lists.leaveTypes), (std::vector<std::string>{"<none>", "Vacation [Acme]", "Holiday [unify]"}));
  EXPECT_EQ(NamesOf(lists.locations), (std::vector<std::string>{"<none>", "Office [Acme]", "Plant [Globex]"}));
}

// Of 205 projects P2 is closed, which leaves 204. S2 disappears with its closed parent and S204
// stays, so the list has 204 + 1 = 205 rows.
TEST_F(TFactorialChoiceListsTest, ProjectsAreReadPageByPageWithTheirSubprojectsAndOnlyWhenActive) {
  for (int i = 1; i <= 205; ++i) {
    // No id is given here; the one in the returned record links the subproject to its project.
    Json project = acme_.Add(Collection::kProjects, Json{{"name", "P" + std::to_string(i)},
                                                         {"status", i == 2 ? "closed" : "active"}});
    if (i == 2 || i == 204)
      acme_.Add(Collection::kSubprojects, Json{{"name", "S" + std::to_string(i)}, {"project_id", project["id"]}});
  }

  TFactorialChoiceLists lists = Read({"Acme"});

  ASSERT_EQ(lists.projects.size(), 205u);  // 204 active projects and one subproject
  EXPECT_EQ(lists.projects[0]["name"], "P1");
  EXPECT_EQ(lists.projects[1]["name"], "P3");  // the closed project and its subproject are left out
  // A subproject follows its parent directly. With P2 gone, project n stands at index n - 2 up to
  // P204, so P204 is at 202 and S204 at 203.
  const Json& sub = lists.projects[203];
  EXPECT_EQ(sub["name"], "S204");
  EXPECT_EQ(sub["project_id"], lists.projects[202]["id"]);
  EXPECT_EQ(lists.projects[202]["name"], "P204");
  // The 205 projects take three requests, so the reader has to go on after the first page.
  EXPECT_EQ(factorial_.RequestsTo("acme", "GET", FakeFactorial::kProjects).size(), 3u);
}

// Acme's requests are left to succeed. One failing account is enough to make the whole read raise,
// so the caller gets no partial lists.
TEST_F(TFactorialChoiceListsTest, AFailingRequestRaisesWithTheClientsText) {
  factorial_.FailWith("globex", "GET", std::string(FakeFactorial::kLeaveTypes) + ".*", 500);
  try {
    Read({"Acme", "Globex"});
    // FAIL() records the failure and returns from the test, so the catch below does not swallow
    // it.
    FAIL() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("ERROR FACTORIAL"), std::string::npos) << e.what();
  }
}

// The result is a run of JSON members without the surrounding braces. The number 12 becomes the
// string "12", and quotes and backslashes are escaped again after the reply has been parsed. The
// empty factorial_csn_card_2 adds no member. The argument 2 picks the settings that end in _2.
TEST_F(TFactorialChoiceListsTest, CompanyDataEscapesEveryValueAndAddsTheMappingsThatAreSet) {
  Set("factorial_field_title_2", "Job \"title\"");
  Set("factorial_csn_card_2", "");
  Set("factorial_field_dept_2", "Dept");
  std::optional<std::string> data = CompanyDataOf(
      R"({"data":[{"company_id":12,"name":"Acme \"Co\"","legal_name":"Acme\\Legal"}]})", 2);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"("company_id":"12","company_name":"Acme \"Co\"","company_legal_name":"Acme\\Legal",)"
                   R"("field_title":"Job \"title\"","field_dept":"Dept")");
}

// An empty data array, a record without company_id, text that is not JSON and an object without
// data all give an empty optional instead of an exception.
TEST_F(TFactorialChoiceListsTest, CompanyDataIsNoneForARepliesWithoutItsMembers) {
  for (const char* reply : {R"({"data":[]})", R"({"data":[{"name":"A","legal_name":"B"}]})", "not json", R"({"x":1})"})
    EXPECT_FALSE(CompanyDataOf(reply, 1)) << reply;
}

}  // namespace
