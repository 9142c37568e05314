/*
 * Checks how the TDeviceBlock readers turn registry values, kept in an SQLite store, into the
 * settings of a device's keys while another program may be changing them. A test writes through a
 * second connection to the same store and then calls the static readers. Reader runs a
 * single-value getter and the whole-mapping read for the same device and key and compares them.
 * Absent or wrongly typed values must come back as defaults, while a store that fails must throw,
 * so the test that breaks its store does so after its writes.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDeviceBlock.h"
#include "registry/RegistryStore.h"
#include "support/TestSupport.h"

using platform::registry::Value;

namespace {

const std::string kSettingsKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF";

// gtest builds a new fixture for each test, and its members exist before SetUp runs. The test that
// expects no settings key relies on store_ starting without one.
class TDeviceBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  }

  // Writes through a connection of its own, as the settings program would.
  void Store(const Value& value) { OtherProgram().Write(kSettingsKey, value); }

  // Opened on first use and then kept, so all writes, deletions and key checks of one test share a
  // connection to the file the readers use.
  platform::registry::RegistryStore& OtherProgram() {
    if (!other_) other_ = std::make_unique<platform::registry::RegistryStore>(store_.path());
    return *other_;
  }

  // Leaves the open store without its values table, so that every further read of it fails.
  void BreakStore() {
    // Raw SQLite is used to get beneath the registry layer. DROP TABLE fails when the table does
    // not exist, so a test writes a value before calling this.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store_.path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE reg_values", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Members are destroyed in reverse order, so other_ closes its connection before store_ goes
  // away. Keep this order.
  testsupport::TempStore store_;
  std::unique_ptr<platform::registry::RegistryStore> other_;
};

// Every reader, its result as text: called alone, and as its member of the whole mapping, which
// must always give the same.
struct Reader {
  std::function<std::string(const std::string&, const std::string&)> alone;
  std::function<std::string(const TDeviceBlock::TnaKeyMapping&)> member;

  // Reads twice: kUrl("7", "3") calls GetTnaKey_URL and then compares the result with
  // ReadTnaKey("7", "3").url. The stored value must not change between the two reads. EXPECT_EQ is
  // needed here because the ASSERT_ macros work only in functions returning void.
  std::string operator()(const std::string& device, const std::string& key) const {
    const std::string single = alone(device, key);
    EXPECT_EQ(member(TDeviceBlock::ReadTnaKey(device, key)), single) << device << "_tnakey_" << key;
    return single;
  }
};
const Reader kUrl{TDeviceBlock::GetTnaKey_URL, [](const TDeviceBlock::TnaKeyMapping& m) { return m.url; }};
const Reader kId{TDeviceBlock::GetTnaKey_ID, [](const TDeviceBlock::TnaKeyMapping& m) { return m.id; }};
const Reader kLeaveType{TDeviceBlock::GetTnaKey_LeaveTypeID,
                        [](const TDeviceBlock::TnaKeyMapping& m) { return m.leaveTypeId; }};
const Reader kLocation{TDeviceBlock::GetTnaKey_LocationID,
                       [](const TDeviceBlock::TnaKeyMapping& m) { return m.locationId; }};
// The observation is an integer, so both sides go through to_string to fit Reader. An absent one
// therefore shows as "0", where the text readers show "".
const Reader kObservation{
    [](const std::string& d, const std::string& k) { return std::to_string(TDeviceBlock::GetTnaKey_OBS(d, k)); },
    [](const TDeviceBlock::TnaKeyMapping& m) { return std::to_string(m.observation); }};

TEST_F(TDeviceBlockTest, AKeyNeverConfiguredReadsAsNoMapping) {
  EXPECT_EQ(TDeviceBlock::GetTnaKey_URL("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_ID("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_LeaveTypeID("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_LocationID("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_OBS("7", "3"), 0);
  EXPECT_TRUE(TDeviceBlock::TnaKeyFaults("7", "3").empty());
  EXPECT_FALSE(TDeviceBlock::IsDeviceSelected("7"));
  EXPECT_EQ(TDeviceBlock::GetLastRead("7"), "2020-01-01T00:00:00.000+00:00");
}

// One stored value and the text its reader must give for the device and key asked for, which need
// not be the ones in the value's name.
struct ReadCase {
  const char* what;
  Value stored;
  std::string device, key;
  Reader reader;
  std::string expected;
};

// Names follow device, "_tnakey_", key, suffix, and must match whole apart from case. Key "1" must
// not pick up 7_tnakey_13_url, nor device "7" pick up 17_tnakey_3_url. A stored "0" means none for
// leave type and location, so it reads as "".
TEST_F(TDeviceBlockTest, ReadsEachValueByTheNamingRule) {
  const ReadCase cases[] = {
      {"action", Value::String("7_tnakey_3_url", "pj-start"), "7", "3", kUrl, "pj-start"},
      {"identifier", Value::String("7_tnakey_3_id", "s40p12"), "7", "3", kId, "s40p12"},
      {"leave type", Value::String("7_tnakey_3_leave_type_id", "81"), "7", "3", kLeaveType, "81"},
      {"leave placeholder", Value::String("7_tnakey_3_leave_type_id", "%unify_leavetypes_2%"), "7", "3", kLeaveType,
       "%unify_leavetypes_2%"},
      {"location", Value::String("7_tnakey_3_location_id", "15"), "7", "3", kLocation, "15"},
      {"observation", Value::Dword("7_tnakey_3_observation", 2), "7", "3", kObservation, "2"},
      {"key 0", Value::String("7_tnakey_0_url", "io"), "7", "0", kUrl, "io"},
      {"key 16", Value::String("7_tnakey_16_url", "out"), "7", "16", kUrl, "out"},
      {"pseudo device", Value::String("DDBB_TYPE_002_tnakey_1_url", "in"), "DDBB_TYPE_002", "1", kUrl, "in"},
      {"name case", Value::String("7_TNAKEY_3_URL", "end"), "7", "3", kUrl, "end"},
      {"leave type none", Value::String("7_tnakey_3_leave_type_id", "0"), "7", "3", kLeaveType, ""},
      {"location none", Value::String("7_tnakey_3_location_id", "0"), "7", "3", kLocation, ""},
      {"other key", Value::String("7_tnakey_13_url", "in"), "7", "1", kUrl, ""},
      {"other device", Value::String("17_tnakey_3_url", "in"), "7", "3", kUrl, ""},
  };
  for (const auto& c : cases) {
    Store(c.stored);
    EXPECT_EQ(c.reader(c.device, c.key), c.expected) << c.what;
    // Rows share names, so each value is removed before the next row. Otherwise the "pj-start" of
    // the first row would still answer for device 7, key 3 in the "other device" row, which
    // expects "".
    OtherProgram().DeleteValue(kSettingsKey, c.stored.name);
  }
}

TEST_F(TDeviceBlockTest, WronglyKindedValuesReadAsTheirDefaultAndAreReportedAsFaults) {
  Store(Value::Dword("7_tnakey_3_url", 1));
  Store(Value::Dword("7_tnakey_3_id", 5));
  Store(Value::Binary("7_tnakey_3_leave_type_id", {1, 2}));
  // An integer 0 is a fault, although the string "0" is a valid way to say none: the kind is
  // judged before the content.
  Store(Value::Dword("7_tnakey_3_location_id", 0));
  Store(Value::String("7_tnakey_3_observation", "2"));

  EXPECT_EQ(TDeviceBlock::GetTnaKey_URL("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_ID("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_LeaveTypeID("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_LocationID("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_OBS("7", "3"), 0);
  // Vector equality also fixes the order of the faults: url, id, leave type, location,
  // observation. The message names the kind that was expected, not the one found.
  EXPECT_EQ(TDeviceBlock::TnaKeyFaults("7", "3"),
            (std::vector<std::string>{"\"7_tnakey_3_url\" string don't exists.", "\"7_tnakey_3_id\" string don't exists.",
                                      "\"7_tnakey_3_leave_type_id\" string don't exists.",
                                      "\"7_tnakey_3_location_id\" string don't exists.",
                                      "\"7_tnakey_3_observation\" integer don't exists."}));
  EXPECT_EQ(TDeviceBlock::ReadTnaKey("7", "3").faults, TDeviceBlock::TnaKeyFaults("7", "3"));
  for (const Reader& reader : {kUrl, kId, kLeaveType, kLocation}) EXPECT_EQ(reader("7", "3"), "");
  EXPECT_EQ(kObservation("7", "3"), "0");
  // Nothing is stored for key 4, and an absent value is not a fault, unlike one of the wrong kind.
  EXPECT_TRUE(TDeviceBlock::TnaKeyFaults("7", "4").empty());
  EXPECT_TRUE(TDeviceBlock::ReadTnaKey("7", "4").faults.empty());
}

// Guards against caching: a value kept from the first read would still give "in" after the change
// to "out" or after the deletion.
TEST_F(TDeviceBlockTest, EveryReadSeesTheOtherProgramsLastWrite) {
  Store(Value::String("7_tnakey_3_url", "in"));
  EXPECT_EQ(TDeviceBlock::GetTnaKey_URL("7", "3"), "in");
  Store(Value::String("7_tnakey_3_url", "out"));
  EXPECT_EQ(TDeviceBlock::GetTnaKey_URL("7", "3"), "out");
  OtherProgram().DeleteValue(kSettingsKey, "7_tnakey_3_url");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_URL("7", "3"), "");
}

TEST_F(TDeviceBlockTest, ReadersNeverWaitForAWriteOfTheOtherProgram) {
  Store(Value::String("7_tnakey_3_url", "in"));
  Store(Value::String("7_tnakey_3_id", "office"));
  Store(Value::String("7_tnakey_3_leave_type_id", "81"));
  Store(Value::String("7_tnakey_3_location_id", "0"));
  Store(Value::Dword("7_tnakey_3_observation", 2));
  // All values are stored before this point, since a write from the test would itself have to wait
  // for the lock.
  const testsupport::StoreWriteLock otherProgram(store_.path());  // held past the busy time-out
  const auto start = std::chrono::steady_clock::now();

  const std::pair<Reader, std::string> configured[] = {
      {kUrl, "in"}, {kId, "office"}, {kLeaveType, "81"}, {kLocation, ""}, {kObservation, "2"}};
  for (const auto& [reader, expected] : configured) EXPECT_EQ(reader("7", "3"), expected);
  // Key 4 has no values. A reader that stored a default on a miss would need the write lock and be
  // held up here.
  const std::pair<Reader, std::string> never[] = {
      {kUrl, ""}, {kId, ""}, {kLeaveType, ""}, {kLocation, ""}, {kObservation, "0"}};
  for (const auto& [reader, expected] : never) EXPECT_EQ(reader("7", "4"), expected);
  EXPECT_TRUE(TDeviceBlock::TnaKeyFaults("7", "3").empty());
  // The limit covers all twenty value reads and the fault check together. steady_clock keeps a
  // change of the system time from distorting it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(TDeviceBlockTest, WithoutTheSettingsKeyTheReadersGiveNoMappingAndCreateNothing) {
  for (const Reader& reader : {kUrl, kId, kLeaveType, kLocation}) EXPECT_EQ(reader("7", "3"), "");
  EXPECT_EQ(TDeviceBlock::GetTnaKey_OBS("7", "3"), 0);
  EXPECT_TRUE(TDeviceBlock::TnaKeyFaults("7", "3").empty());
  // Checked after the readers have run, so a key created by any of them would show up here.
  EXPECT_FALSE(OtherProgram().KeyExists(kSettingsKey));
}

// Device 9 holds the string "true" where an integer is expected, so it counts as not selected. An
// empty last-read text for device 8 gives the same start moment as an absent one.
TEST_F(TDeviceBlockTest, SelectionAndStartMoment) {
  Store(Value::Dword("device_7", 1));
  Store(Value::String("7_ultim_llegit", "2024-05-06T07:30:00.000+02:00"));
  Store(Value::String("8_ultim_llegit", ""));
  Store(Value::String("device_9", "true"));
  EXPECT_TRUE(TDeviceBlock::IsDeviceSelected("7"));
  EXPECT_FALSE(TDeviceBlock::IsDeviceSelected("9"));
  EXPECT_EQ(TDeviceBlock::GetLastRead("7"), "2024-05-06T07:30:00.000+02:00");
  EXPECT_EQ(TDeviceBlock::GetLastRead("8"), "2020-01-01T00:00:00.000+00:00");
}

TEST_F(TDeviceBlockTest, AFailingStoreIsNeverTakenForAnUnconfiguredKey) {
  Store(Value::String("7_tnakey_3_url", "in"));
  // Proves that the read works before the table is dropped, so the exceptions below come from the
  // broken store.
  ASSERT_EQ(TDeviceBlock::GetTnaKey_URL("7", "3"), "in");
  BreakStore();
  for (const Reader& reader : {kUrl, kId, kLeaveType, kLocation, kObservation}) {
    // Calls alone directly. Through operator() a getter that wrongly returned "" would go
    // unnoticed, because the ReadTnaKey call after it would throw anyway.
    EXPECT_THROW(reader.alone("7", "3"), std::runtime_error);
  }
  EXPECT_THROW(TDeviceBlock::ReadTnaKey("7", "3"), std::runtime_error);
  EXPECT_THROW(TDeviceBlock::TnaKeyFaults("7", "3"), std::runtime_error);
}

}  // namespace
