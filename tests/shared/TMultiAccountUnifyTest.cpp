/*
 * Checks how placeholders such as %unify_breaks_1% are replaced by the id that one account uses
 * for a shared break, project or leave type. Items are stored as JSON strings under a kind prefix
 * and a number, with a member per account name. VerifyExistsUnifyInBody looks up the item and
 * account and changes a text or a JSON request body in place, or returns false with a reason and
 * leaves it alone. AddUnifyInJSON offers the same items as list entries, and StoreItem, ReadItems
 * and DeleteItem maintain them. A failing store must raise an exception instead of passing for a
 * missing item.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TMultiAccountUnify.h"
#include "support/TestSupport.h"

using nlohmann::ordered_json;

namespace {

class TMultiAccountUnifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  }

  // Writes through TAPIRegistry, the application's own access to the store, unlike a test that
  // plays a second program.
  static void Set(const std::string& name, const std::string& text) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, text);
  }

  // factorial-api-name-1, -2, ... as the accounts section stores them.
  static void Accounts(const std::vector<std::string>& names) {
    // Numbers start at 1, so names[0] goes to factorial-api-name-1. Slots beyond the given list
    // keep their old text, which is why a change from two accounts to one passes "" as second
    // name.
    for (size_t i = 0; i < names.size(); ++i) Set("factorial-api-name-" + std::to_string(i + 1), names[i]);
  }

  // One break, one project and one leave type in accounts A and B, and the same three for a
  // site with the single account Acme.
  static void StoreItems() {
    // The cases depend on these ids: "" means the account has no use for the item and fails, while
    // "0" is an id like any other and is put in the body. The Mill item has its name in second
    // place, so members must be found by name and not by position.
    Set("unify_breaks_1", R"({"unify_name":"Lunch","A":"7","B":"8","Acme":"70"})");
    Set("unify_breaks_2", R"({"unify_name":"Coffee","A":"0","B":"","Acme":"71"})");
    Set("unify_projects_1", R"({"B":"550","unify_name":"Mill","A":"55","Acme":"5"})");
    Set("unify_leavetypes_1", R"({"unify_name":"Doctor","A":"301","B":"302","Acme":""})");
  }

  // Leaves the open store (opened by the writes before) without its values table.
  void BreakStore() {
    // Goes around TAPIRegistry with a separate SQLite connection. The table must already exist for
    // the drop to succeed, so the items are stored first.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE reg_values", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  testsupport::TempStore store_;
};

// An empty account goes with a site that has a single account, whose name is then taken from the
// accounts section.
struct ResolveCase {
  const char* what;
  std::vector<std::string> accounts;
  const char* kind;
  std::string account;
  std::string body;
  std::string expected;
};

TEST_F(TMultiAccountUnifyTest, ResolvesEachKindForTheAccount) {
  StoreItems();
  const std::vector<std::string> several = {"A", "B"};
  const std::vector<std::string> one = {"Acme", ""};
  // The first placeholder decides which item is used, and all its occurrences are replaced:
  // "%unify_breaks_1%,%unify_breaks_1%" becomes "7,7" for account A. A second name stays, giving
  // "7 %unify_breaks_2%". Text without the exact prefix of the kind, case included, passes
  // unchanged and counts as success.
  const ResolveCase cases[] = {
      {"break, several", several, "unify_breaks_", "B", "%unify_breaks_1%", "8"},
      {"project, several", several, "unify_projects_", "A", "%unify_projects_1%", "55"},
      {"leave type, several", several, "unify_leavetypes_", "B", "%unify_leavetypes_1%", "302"},
      {"break, one account", one, "unify_breaks_", "", "%unify_breaks_2%", "71"},
      {"project, one account", one, "unify_projects_", "", "%unify_projects_1%", "5"},
      {"leave type, one account named", {"A", ""}, "unify_leavetypes_", "A", "%unify_leavetypes_1%", "301"},
      {"no selection in the tab", several, "unify_breaks_", "A", "%unify_breaks_2%", "0"},
      {"every occurrence", several, "unify_breaks_", "A", "%unify_breaks_1%,%unify_breaks_1%", "7,7"},
      {"only the first name", several, "unify_breaks_", "A", "%unify_breaks_1% %unify_breaks_2%", "7 %unify_breaks_2%"},
      {"plain id", several, "unify_breaks_", "A", "12", "12"},
      {"another kind", several, "unify_breaks_", "A", "%unify_leavetypes_1%", "%unify_leavetypes_1%"},
      {"case-sensitive", several, "unify_breaks_", "A", "%UNIFY_BREAKS_1%", "%UNIFY_BREAKS_1%"},
  };
  for (const auto& c : cases) {
    Accounts(c.accounts);
    std::string body = c.body;
    // A preset text shows that success does not touch msg, not even to clear it.
    std::string msg = "untouched";
    EXPECT_TRUE(TMultiAccountUnify::VerifyExistsUnifyInBody(c.kind, c.account, body, msg)) << c.what << ": " << msg;
    EXPECT_EQ(body, c.expected) << c.what;
    EXPECT_EQ(msg, "untouched") << c.what;
  }
}

// Neither accounts nor items are stored, so success here shows that the text is checked for a
// placeholder before anything has to be found.
TEST_F(TMultiAccountUnifyTest, ABodyWithoutPlaceholderNeedsNoStoredItem) {
  std::string body = "p12";
  std::string msg;
  EXPECT_TRUE(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_projects_", "A", body, msg));
  EXPECT_EQ(body, "p12");
}

struct FailCase {
  const char* what;
  std::vector<std::string> accounts;
  const char* kind;
  std::string account;
  std::string body;
  std::string msg;
};

TEST_F(TMultiAccountUnifyTest, UnresolvablePlaceholdersLeaveTheBodyAndSayWhy) {
  StoreItems();
  // Three kinds of bad item: text that does not parse, an id with a letter in it, and a registry
  // value that is an integer. The last one exists, so it must be reported as invalid and not as
  // missing.
  Set("unify_breaks_3", "{not json");
  Set("unify_breaks_4", R"({"unify_name":"Odd","A":"12a"})");
  TAPIRegistry::SetInteger(Parameters::ConfigKey, "unify_projects_2", 5);
  // No item has a member for C. That gives "has no account", a different message from "not
  // defined", which is for a member that is present but empty.
  const std::vector<std::string> several = {"A", "B", "C"};
  // In "%unify_breaks_%" the name between the percent signs is the bare prefix, and it is looked
  // up like any other. The message for an unclosed placeholder quotes from the opening percent
  // sign on, so the leading "x" is left out.
  const FailCase cases[] = {
      {"no use in the account", several, "unify_breaks_", "B", "%unify_breaks_2%",
       "\"unify_breaks_2\" not defined in account \"B\""},
      {"no use, one account", {"Acme", ""}, "unify_leavetypes_", "", "%unify_leavetypes_1%",
       "\"unify_leavetypes_1\" not defined in account \"Acme\""},
      {"account added after the item", several, "unify_breaks_", "C", "%unify_breaks_1%",
       "\"unify_breaks_1\" has no account \"C\""},
      {"missing item", several, "unify_breaks_", "A", "%unify_breaks_9%", "\"unify_breaks_9\" not found"},
      {"not JSON", several, "unify_breaks_", "A", "%unify_breaks_3%", "\"unify_breaks_3\" is not a valid unified item"},
      {"not a string", several, "unify_projects_", "A", "%unify_projects_2%",
       "\"unify_projects_2\" is not a valid unified item"},
      {"not an id", several, "unify_breaks_", "A", "%unify_breaks_4%",
       "\"unify_breaks_4\" has no valid id for account \"A\": \"12a\""},
      {"unnamed item", several, "unify_breaks_", "A", "%unify_breaks_%", "\"unify_breaks_\" not found"},
      {"not closed", several, "unify_breaks_", "A", "x%unify_breaks_1", "placeholder \"%unify_breaks_1\" is not closed"},
  };
  for (const auto& c : cases) {
    Accounts(c.accounts);
    std::string body = c.body;
    std::string msg;
    EXPECT_FALSE(TMultiAccountUnify::VerifyExistsUnifyInBody(c.kind, c.account, body, msg)) << c.what;
    // The body is passed by reference, so the working copy is compared with the row's text to show
    // that a failure leaves no partial replacement.
    EXPECT_EQ(body, c.body) << c.what;
    EXPECT_EQ(msg, c.msg) << c.what;
  }
}

// breakId is JSON so that a test can pass a placeholder string or an integer. ordered_json keeps
// the insertion order, which lets dump() comparisons cover member order too. %FACTORIAL_ID% is
// percent-delimited text that must survive the replacement.
ordered_json BreakStartBody(const ordered_json& breakId, const std::string& observations) {
  return ordered_json{{"now", "2024-03-01T08:59:58.000+01:00"},
                      {"clock_time", "2024-03-01T08:59:58.000+01:00"},
                      {"employee_id", "%FACTORIAL_ID%"},
                      {"workplace_id", 15},
                      {"time_settings_break_configuration_id", breakId},
                      {"observations", observations}};
}

TEST_F(TMultiAccountUnifyTest, TheBreakOfARequestBodyBecomesTheAccountsIntegerId) {
  StoreItems();
  Accounts({"A", "B"});
  auto body = BreakStartBody("%unify_breaks_1%", "Door 3");
  std::string msg;
  ASSERT_TRUE(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", "B", body, msg)) << msg;
  // Comparing the dumps shows that the string became the number 8, without quotes, and that all
  // other members kept their value and place.
  EXPECT_EQ(body.dump(), BreakStartBody(8, "Door 3").dump());
  EXPECT_TRUE(body["time_settings_break_configuration_id"].is_number_integer());

  Accounts({"Acme", ""});
  body = BreakStartBody("%unify_breaks_1%", "");
  ASSERT_TRUE(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", "", body, msg)) << msg;
  EXPECT_EQ(body["time_settings_break_configuration_id"], 70);
}

// Only the break member may be resolved in a request body. The second text names item 9, which is
// not stored, and must still not cause a failure. The integer break id 5 needs no replacement.
TEST_F(TMultiAccountUnifyTest, FreeTextOfARequestBodyIsNeverRewritten) {
  StoreItems();
  Accounts({"A", "B"});
  for (const std::string observations : {"%unify_breaks_1%", "see %unify_breaks_9%"}) {
    auto body = BreakStartBody(5, observations);
    const auto before = body.dump();
    std::string msg;
    EXPECT_TRUE(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", "A", body, msg)) << msg;
    EXPECT_EQ(body.dump(), before);
  }
}

TEST_F(TMultiAccountUnifyTest, AnUnresolvableBreakLeavesTheRequestBodyAsItWas) {
  StoreItems();
  Set("unify_breaks_5", R"({"unify_name":"Spaced","A":"7 "})");
  Accounts({"A", "B"});
  struct Case {
    ordered_json body;
    std::string account, msg;
  };
  // A body is stricter than plain text: "x%unify_breaks_1%" resolves to "x7", which cannot become
  // an integer, so the whole call fails. The id "7 " is refused for its trailing space, not
  // trimmed to 7. An array is refused even though its element is a resolvable placeholder.
  const Case cases[] = {
      {BreakStartBody("%unify_breaks_2%", "x"), "B", "\"unify_breaks_2\" not defined in account \"B\""},
      {BreakStartBody("%unify_breaks_5%", "x"), "A", "\"unify_breaks_5\" has no valid id for account \"A\": \"7 \""},
      {BreakStartBody("x%unify_breaks_1%", "x"), "A", "\"time_settings_break_configuration_id\" is not a valid id: \"x7\""},
      {ordered_json::array({"%unify_breaks_1%"}), "A", "request body is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto body = c.body;
    std::string msg;
    EXPECT_FALSE(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", c.account, body, msg)) << c.msg;
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(msg, c.msg);
  }
}

TEST_F(TMultiAccountUnifyTest, AFailingStoreIsRaisedNotTakenForAMissingItem) {
  // A punch whose placeholder cannot be resolved is dropped; one whose store fails must stay.
  StoreItems();
  Accounts({"A", "B"});
  BreakStore();
  std::string text = "%unify_breaks_1%";
  std::string msg;
  // The exception must come before the text is changed, so that the caller still holds the
  // original placeholder for another attempt.
  EXPECT_THROW(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", "A", text, msg), std::runtime_error);
  EXPECT_EQ(text, "%unify_breaks_1%");

  auto body = BreakStartBody("%unify_breaks_1%", "");
  const auto sent = body;
  // The JSON overload must keep the same rule: the exception passes through to the caller and the
  // body equals the copy taken before the call.
  EXPECT_THROW(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", "A", body, msg), std::runtime_error);
  EXPECT_EQ(body, sent);
}

TEST_F(TMultiAccountUnifyTest, OffersTheStoredItemsAfterTheListsOwnEntries) {
  ordered_json list = ordered_json::array({{{"id", "4"}, {"name", "Lunch [A]"}}});
  TMultiAccountUnify::AddUnifyInJSON("unify_breaks_", list);
  EXPECT_EQ(list.size(), 1u) << "nothing stored, nothing offered";

  Set("unify_breaks_1", R"({"unify_name":"Lunch","A":"4"})");
  Set("unify_breaks_2", R"({"A":"5","unify_name":"Tea \"long\""})");
  // Number 3 is missing and ends the list, so item 4 is not offered. Items must therefore be
  // numbered without gaps.
  Set("unify_breaks_4", R"({"unify_name":"Hidden","A":"6"})");
  Set("unify_projects_1", R"({"unify_name":"Mill","A":"55"})");
  TMultiAccountUnify::AddUnifyInJSON("unify_breaks_", list);
  // Item 1 has the same id, "4", as the entry already in the list, and both stay: stored items are
  // appended without looking for duplicates.
  EXPECT_EQ(list.dump(), R"([{"id":"4","name":"Lunch [A]"},)"
                         R"({"id":"%unify_breaks_1%","name":"Lunch [unify]"},)"
                         R"({"id":"%unify_breaks_2%","name":"Tea \"long\" [unify]"}])");

  // A null value is turned into an array, and the unordered json type is accepted as well as
  // ordered_json.
  nlohmann::json plain;
  TMultiAccountUnify::AddUnifyInJSON("unify_projects_", plain);
  EXPECT_EQ(plain, nlohmann::json::parse(R"([{"id":"%unify_projects_1%","name":"Mill [unify]"}])"));
}

// Item 1 is valid JSON but not an object, so it is passed over without ending the list. Item 2 has
// no name and is still offered, with just the " [unify]" suffix.
TEST_F(TMultiAccountUnifyTest, AnUnreadableItemIsNotOfferedAndTheNextOneStillIs) {
  Set("unify_leavetypes_1", "[1,2]");
  Set("unify_leavetypes_2", R"({"A":"301"})");
  Set("unify_leavetypes_3", "");
  Set("unify_leavetypes_4", R"({"unify_name":"Hidden"})");
  ordered_json list = ordered_json::array();
  TMultiAccountUnify::AddUnifyInJSON("unify_leavetypes_", list);
  EXPECT_EQ(list.dump(), R"([{"id":"%unify_leavetypes_2%","name":" [unify]"}])");

  // An object cannot take list entries, so it is rejected with an exception, unlike a null value.
  ordered_json notAList = ordered_json::object();
  EXPECT_THROW(TMultiAccountUnify::AddUnifyInJSON("unify_leavetypes_", notAList), std::invalid_argument);
}

TEST_F(TMultiAccountUnifyTest, StoredItemsRoundTripAsJsonStrings) {
  // Quotes, a backslash and a newline in the name, and quotes in an account name, show that the
  // text is escaped on writing and restored on reading.
  const TMultiAccountUnify::Item lunch{"Lunch \"long\" \\ 1\n", {{"A", "7"}, {"B \"x\"", ""}, {"C", "0"}}};
  const TMultiAccountUnify::Item mill{"Mill", {{"A", "55"}}};
  TMultiAccountUnify::StoreItem("unify_breaks_", 1, lunch);
  TMultiAccountUnify::StoreItem("unify_breaks_", 2, mill);
  // Fixes the stored form itself: unify_name comes first and the accounts follow in the order
  // given, with empty ids kept.
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ConfigKey, "unify_breaks_1"),
            R"({"unify_name":"Lunch \"long\" \\ 1\n","A":"7","B \"x\"":"","C":"0"})");

  auto items = TMultiAccountUnify::ReadItems("unify_breaks_");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, lunch.name);
  EXPECT_EQ(items[0].accountIds, lunch.accountIds);
  EXPECT_EQ(items[1].accountIds, mill.accountIds);

  // Placeholder must build the text that the resolver understands: kind and number 2 give
  // %unify_breaks_2%, which for account A becomes "55".
  std::string body = TMultiAccountUnify::Placeholder("unify_breaks_", 2);
  std::string msg;
  EXPECT_TRUE(TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", "A", body, msg)) << msg;
  EXPECT_EQ(body, "55");

  TMultiAccountUnify::DeleteItem("unify_breaks_", 2);
  EXPECT_EQ(TMultiAccountUnify::ReadItems("unify_breaks_").size(), 1u);
  Set("unify_breaks_2", "nonsense");
  // ReadItems throws on an unreadable item, where AddUnifyInJSON passes over it. EXPECT_THROW
  // checks just the type, so the inner handler compares the message and then rethrows for the
  // macro to see.
  EXPECT_THROW(
      {
        try {
          TMultiAccountUnify::ReadItems("unify_breaks_");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "\"unify_breaks_2\" is not a valid unified item");
          throw;
        }
      },
      std::runtime_error);
}

}  // namespace
