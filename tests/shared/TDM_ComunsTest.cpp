/*
 * Checks the JSON status report that TDM_Comuns::Info builds from stored settings, and the in/out
 * swap of ChangeTnaKey. The fixture pins the application code, computer name, zone and clock, so a
 * whole report can be compared as text. Fixture tests write values below Parameters::ConfigKey,
 * call Info and examine its text or the parsed JSON. The key has to exist first, either opened
 * with true or created by writing a value.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_Comuns.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"
#include "sys/Clock.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

class TDM_ComunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters("CLOCKVANE", Parameters::kAppDescription, Parameters::kAppVersion, "", 0);
    setenv("COMPUTERNAME", "OFFICE-PC", 1);
    // The global clock points at a member of the fixture, so TearDown has to reset it before
    // clock_ is destroyed.
    platform::sys::SetCurrentClock(&clock_);
  }
  void TearDown() override {
    platform::sys::SetCurrentClock(nullptr);
    unsetenv("COMPUTERNAME");
  }

  void Set(const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  }

  // The report, which must parse as JSON.
  ordered_json Report() {
    std::string text = TDM_Comuns().Info();
    // With false as third argument the parser returns a discarded value instead of throwing, so a
    // failure can show the raw text.
    ordered_json j = ordered_json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }

  // Madrid is one hour ahead of UTC on 12 March: the clock's 09:15:30.123 is reported as
  // 10:15:30.123+01:00.
  ScopedZone zone_{"Europe/Madrid"};
  platform::sys::ManualClock clock_{time_point_cast<system_clock::duration>(
      sys_days{2024y / 3 / 12} + 9h + 15min + 30s + 123ms)};
  testsupport::TempStore store_;
};

TEST_F(TDM_ComunsTest, ANewInstallationReportsZeros) {
  TAPIRegistry(Parameters::ConfigKey, true);
  EXPECT_EQ(TDM_Comuns().Info(),
            R"({"licenses":[{"computername":"OFFICE-PC","version":"V.2.8.00",)"
            R"("last_access":"2024-03-12T10:15:30.123+01:00"}],"version":"V.2.8.00",)"
            R"("num_ta_devices":0,"num_devices":0,"devices":[],"num_accounts":0,"accounts":[],)"
            R"("factorial_users":0})");
}

TEST_F(TDM_ComunsTest, ReportsTheStoredStatusInMemberOrder) {
  // The count 3 limits the lookup to entries 1 to 3. The absent entry 2 is skipped without a
  // placeholder, so two devices are listed while num_devices stays 3.
  Set("info_num_devices", "3");
  Set("info_num_ta_devices", "2");
  Set("info_num_devices_1", R"({"id":"541","name":"Entrance"})");
  Set("info_num_devices_3", R"({ "id" : "543",  "name" : "Dock" })");  // no entry 2
  Set("info_num_devices_4", R"({"id":"stale"})");                        // beyond the count
  Set("info_num_accounts", "1");
  Set("info_num_accounts_1", R"({"name":"Main","type":"OAUTH2","company":"ACME"})");
  Set("info_factorial_users", "57");

  std::string text = TDM_Comuns().Info();
  // Usable as a test for compact output because no stored name or value contains a blank outside
  // the JSON layout.
  EXPECT_EQ(text.find_first_of(" \r\n\t"), std::string::npos) << text;
  ordered_json report = ordered_json::parse(text);
  std::vector<std::string> members;
  for (const auto& [name, value] : report.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"licenses", "version", "num_ta_devices", "num_devices",
                                               "devices", "num_accounts", "accounts", "factorial_users"}));
  EXPECT_EQ(report["num_ta_devices"], 2);
  EXPECT_EQ(report["num_devices"], 3);
  EXPECT_EQ(report["devices"].dump(), R"([{"id":"541","name":"Entrance"},{"id":"543","name":"Dock"}])");
  EXPECT_EQ(report["num_accounts"], 1);
  EXPECT_EQ(report["accounts"].dump(), R"([{"name":"Main","type":"OAUTH2","company":"ACME"}])");
  EXPECT_EQ(report["factorial_users"], 57);
  // Needed besides the comparison with 2, since the JSON library also treats 2.0 as equal to 2.
  EXPECT_TRUE(report["num_ta_devices"].is_number_integer());
}

struct MalformedCase {
  // Must not be empty: the failure message reads the first element.
  std::map<std::string, std::string> stored;
  const char* member;
  std::string expected;  // the member's compact JSON
};

TEST_F(TDM_ComunsTest, MalformedValuesStillGiveValidJson) {
  // A count is valid when the whole text is an integer, so "3x" and "2.5" give 0 and "+40" gives
  // 40. A negative count lists nothing. Entries that are not JSON objects are dropped, which
  // leaves D alone of four accounts.
  const MalformedCase cases[] = {
      {{{"info_num_devices", "abc"}, {"info_num_devices_1", R"({"id":"1"})"}}, "devices", "[]"},
      {{{"info_num_devices", "3x"}}, "num_devices", "0"},
      {{{"info_num_devices", "2.5"}}, "num_devices", "0"},
      {{{"info_num_devices", ""}}, "num_devices", "0"},
      {{{"info_num_devices", "-2"}, {"info_num_devices_1", R"({"id":"1"})"}}, "devices", "[]"},
      {{{"info_num_ta_devices", "12abc"}}, "num_ta_devices", "0"},
      {{{"info_factorial_users", "many"}}, "factorial_users", "0"},
      {{{"info_factorial_users", "+40"}}, "factorial_users", "40"},
      {{{"info_num_accounts", "4"},
        {"info_num_accounts_1", R"({"name":"A"b"})"},  // an unescaped quote
        {"info_num_accounts_2", "[1,2]"},
        {"info_num_accounts_3", ""},
        {"info_num_accounts_4", R"({"name":"D"})"}},
       "accounts",
       R"([{"name":"D"}])"},
  };
  for (const auto& c : cases) {
    TAPIRegistry(Parameters::ConfigKey, true);
    for (const auto& [name, value] : c.stored) Set(name, value);
    ordered_json report = Report();
    ASSERT_TRUE(report.contains(c.member)) << report.dump();
    EXPECT_EQ(report[c.member].dump(), c.expected) << c.stored.begin()->second;
    // Removes the case's values, otherwise a leftover info_num_devices_1 could show up in a later
    // report.
    for (const auto& [name, value] : c.stored) TAPIRegistry::DelValue(Parameters::ConfigKey, name);
  }
}

TEST_F(TDM_ComunsTest, ValuesOfAnotherKindCountAsMissing) {
  // The reader expects text, so the integer 2 counts as no devices and the integer account entry
  // is left out.
  TAPIRegistry::SetInteger(Parameters::ConfigKey, "info_num_devices", 2);
  TAPIRegistry::SetInteger(Parameters::ConfigKey, "info_num_accounts_1", 1);
  Set("info_num_accounts", "1");
  ordered_json report = Report();
  EXPECT_EQ(report["num_devices"], 0);
  EXPECT_EQ(report["accounts"].dump(), "[]");
}

TEST_F(TDM_ComunsTest, AFailureGivesTheEscapedErrorForm) {
  // The settings key does not exist yet.
  std::string text = TDM_Comuns().Info();
  // The doubled backslashes in the raw string are JSON escapes of the single ones in the key path.
  EXPECT_EQ(text, R"({"error":"Error opening \\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF"})");

  Parameters::ConfigKey.clear();
  ordered_json error = ordered_json::parse(TDM_Comuns().Info());
  EXPECT_EQ(error.size(), 1u);
  EXPECT_TRUE(error["error"].is_string());
}

TEST(TDM_ComunsTnaKey, ChangeTnaKeySwapsInAndOut) {
  EXPECT_EQ(TDM_Comuns::ChangeTnaKey("in"), "out");
  EXPECT_EQ(TDM_Comuns::ChangeTnaKey("out"), "in");
  // The match is case-sensitive: "IN" is refused just like an empty or unrelated key.
  for (const char* other : {"IN", "", "break"}) {
    try {
      TDM_Comuns::ChangeTnaKey(other);
      ADD_FAILURE() << other;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Error: TNAKey \"") + other + "\" invalid in DM_Comuns.ChangeTnaKey");
    }
  }
}

}  // namespace
