/*
 * Checks the settings access of TAPIRegistry against a temporary SQLite-backed store. Most tests
 * act from two sides: TAPIRegistry reads or writes under the short key name, while a second
 * RegistryStore connection, OtherProcess, changes or inspects the same file under the full path.
 * That shows what was really stored and whether a read is fresh. The identity must be set before a
 * key is opened, since it fills the shared Parameters::ConfigKey. Further tests hold a write lock
 * or drop a table to see how store failures are reported.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "OwnSideFailure.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "registry/RegistryStore.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using platform::registry::Value;
using platform::registry::ValueKind;

namespace {

// The full path that ConfigKey stands for once SetUp has set the identity. Writes through
// OtherProcess must use it, or TAPIRegistry would look under another key.
const std::string kSettingsKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF";

// other_ is declared after store_, so it is destroyed first and its connection is gone before the
// temporary store is.
class TAPIRegistryTest : public ::testing::Test {
 protected:
  // ConfigKey is shared by the whole process and one test clears it, so it is set again before
  // each test.
  void SetUp() override {
    Parameters::SetAppParameters("CLOCKVANE", Parameters::kAppDescription, Parameters::kAppVersion, "", 0);
  }

  // Another connection to the same file, as the other program would have.
  platform::registry::RegistryStore& OtherProcess() {
    // Opened on first use, so that a test can still check that the store file does not exist yet.
    if (!other_) other_ = std::make_unique<platform::registry::RegistryStore>(store_.path());
    return *other_;
  }

  testsupport::TempStore store_;
  std::unique_ptr<platform::registry::RegistryStore> other_;
};

// The message of the exception `call` throws, or "" when it throws none.
std::string ErrorOf(const std::function<void()>& call) {
  // Exceptions not derived from std::exception pass through and fail the test. One with an empty
  // message would look like no exception.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(TAPIRegistryTest, OpensTheKeyBelowTheServicesKey) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  EXPECT_EQ(reg.KeyPath(), kSettingsKey);
  // Asked over the other connection, so the key must have reached the file and not just the
  // object.
  EXPECT_TRUE(OtherProcess().KeyExists(kSettingsKey));
}

TEST_F(TAPIRegistryTest, AMissingKeyOpenedWithoutCreateFailsWithItsName) {
  // The message starts at \SYSTEM, without the root key that KeyPath includes. The failed attempt
  // must not leave the key behind either.
  EXPECT_EQ(ErrorOf([] { TAPIRegistry("BS2_NOTHING", false); }),
            "Error opening \\SYSTEM\\CurrentControlSet\\Services\\BS2_NOTHING");
  EXPECT_FALSE(OtherProcess().KeyExists("HKLM\\SYSTEM\\CurrentControlSet\\Services\\BS2_NOTHING"));
}

TEST_F(TAPIRegistryTest, AKeyThatCannotBeOpenedKeepsTheStoresReason) {
  // The key does not exist yet, so opening it with create needs a write, and that is what the lock
  // blocks. The store's own text must follow the usual message.
  testsupport::StoreWriteLock otherProgram(store_.path());  // held past the busy time-out
  const std::string expected = "Error opening \\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF: Settings store " +
                               store_.path() + ": database is locked";
  EXPECT_EQ(ErrorOf([] { TAPIRegistry(Parameters::ConfigKey, true); }), expected);
}

// Opening a key that exists is a read: it neither waits for nor fails on another program's write.
TEST_F(TAPIRegistryTest, AnExistingKeyOpensAndReadsWhileAnotherProgramHoldsAWrite) {
  // Both writes come before the lock; after it, this connection would be shut out as well. They
  // also create the key, so the later open with create has nothing to write.
  OtherProcess().Write(kSettingsKey, Value::String("bs2-api-url", "https://bs2.example"));
  OtherProcess().Write(kSettingsKey, Value::Dword("CB_enable_multi_account", 2));
  const testsupport::StoreWriteLock otherProgram(store_.path());  // held past the busy time-out
  const auto start = steady_clock::now();

  const auto& key = Parameters::ConfigKey;
  EXPECT_EQ(TAPIRegistry::GetString(key, "bs2-api-url"), "https://bs2.example");
  EXPECT_EQ(TAPIRegistry::GetInteger(key, "CB_enable_multi_account"), 2);
  EXPECT_TRUE(TAPIRegistry::GetBool(key, "CB_enable_multi_account"));
  EXPECT_FALSE(TAPIRegistry::GetBool(key, "absent"));
  EXPECT_EQ(TAPIRegistry(key, true).ReadString("bs2-api-url"), "https://bs2.example");
  // Without this limit, a read that first waited for the lock and then succeeded would pass
  // unnoticed.
  EXPECT_LT(steady_clock::now() - start, 2s);
}

TEST_F(TAPIRegistryTest, AnEmptyKeyNameMeansTheIdentityWasNotSet) {
  // The failure is a std::logic_error, which a handler for std::runtime_error, the type used for
  // missing values, does not catch.
  Parameters::ConfigKey.clear();
  EXPECT_THROW(TAPIRegistry::GetString(Parameters::ConfigKey, "x"), std::logic_error);
  EXPECT_THROW(TAPIRegistry(Parameters::ConfigKey, true), std::logic_error);
}

// What a missing value gives depends on the function: GetString and GetBool fall back to a
// default, GetInteger, GetBoolExcept and ReadDateTime throw, and DelValue accepts it silently.
// Messages are compared in full, so their wording is fixed as it stands.
TEST_F(TAPIRegistryTest, MissingValues) {
  const auto& key = Parameters::ConfigKey;
  EXPECT_EQ(TAPIRegistry::GetString(key, "absent"), "");
  EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetInteger(key, "absent"); }), "\"absent\" integer don't exists.");
  EXPECT_FALSE(TAPIRegistry::GetBool(key, "absent"));
  EXPECT_EQ(ErrorOf([&] { TAPIRegistry::GetBoolExcept(key, "absent"); }), "\"absent\" boolean don't exists.");
  EXPECT_EQ(ErrorOf([] { TAPIRegistry(Parameters::ConfigKey, true).ReadDateTime("absent"); }),
            "\"absent\" datetime don't exists.");
  EXPECT_NO_THROW(TAPIRegistry::DelValue(key, "absent"));
}

struct KindCase {
  Value stored;
  std::function<void(TAPIRegistry&)> read;
  std::string error;  // "" when the read succeeds
};

TEST_F(TAPIRegistryTest, AValueIsReadableOnlyUnderTheKindItWasWrittenWith) {
  // A value of another kind is reported just like a missing one, and nothing is converted: the
  // text "1" is neither an integer nor true. A date needs binary data of the right length, so four
  // bytes are refused; eight bytes have the length of a date but are still no integer.
  const KindCase cases[] = {
      {Value::String("v", "1"), [](TAPIRegistry& r) { r.ReadInteger("v"); }, "\"v\" integer don't exists."},
      {Value::String("v", "1"), [](TAPIRegistry& r) { r.ReadBool("v"); }, "\"v\" boolean don't exists."},
      {Value::String("v", "1"), [](TAPIRegistry& r) { r.ReadDateTime("v"); }, "\"v\" datetime don't exists."},
      {Value::Dword("v", 7), [](TAPIRegistry& r) { r.ReadString("v"); }, "\"v\" string don't exists."},
      {Value::Dword("v", 7), [](TAPIRegistry& r) { r.ReadDateTime("v"); }, "\"v\" datetime don't exists."},
      {Value::Binary("v", {1, 2, 3, 4}), [](TAPIRegistry& r) { r.ReadDateTime("v"); },
       "\"v\" datetime don't exists."},
      {Value::Binary("v", std::vector<std::uint8_t>(8, 0)), [](TAPIRegistry& r) { r.ReadInteger("v"); },
       "\"v\" integer don't exists."},
  };
  for (const auto& c : cases) {
    // The same name is written in each round, so the new value has to replace the old one together
    // with its kind.
    OtherProcess().Write(kSettingsKey, c.stored);
    TAPIRegistry reg(Parameters::ConfigKey, true);
    EXPECT_EQ(ErrorOf([&] { c.read(reg); }), c.error) << platform::registry::KindName(c.stored.kind);
  }
}

// An empty stored means that no value is written; the other three are what the matching TryRead
// function should give.
struct TryReadCase {
  std::optional<Value> stored;
  std::optional<std::string> text;
  std::optional<int> number;
  std::optional<bool> flag;
};

// The reads of callers with a default of their own tell "missing or of another kind" by an empty
// result; the store's value otherwise.
TEST_F(TAPIRegistryTest, TryReadsGiveNothingForAMissingOrOtherKindedValue) {
  // A number serves as integer and as flag, where anything but zero is true: -7 gives -7 and true.
  // A stored 0 gives false, which is a result and not the empty optional of a missing value.
  const TryReadCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {Value::String("v", "1"), "1", std::nullopt, std::nullopt},
      {Value::String("v", ""), "", std::nullopt, std::nullopt},
      {Value::Dword("v", -7), std::nullopt, -7, true},
      {Value::Dword("v", 0), std::nullopt, 0, false},
      {Value::Binary("v", std::vector<std::uint8_t>(8, 0)), std::nullopt, std::nullopt, std::nullopt},
  };
  TAPIRegistry reg(Parameters::ConfigKey, true);
  for (const auto& c : cases) {
    // Removes what the round before left, or the case without a value would find it. In the first
    // round there is nothing to delete, which is accepted.
    OtherProcess().DeleteValue(kSettingsKey, "v");
    if (c.stored) OtherProcess().Write(kSettingsKey, *c.stored);
    const std::string what = c.stored ? platform::registry::KindName(c.stored->kind) : "missing";
    EXPECT_EQ(reg.TryReadString("v"), c.text) << what;
    EXPECT_EQ(reg.TryReadInteger("v"), c.number) << what;
    EXPECT_EQ(reg.TryReadBool("v"), c.flag) << what;
    // GetBool cannot report absence, so the empty result turns into false here.
    EXPECT_EQ(TAPIRegistry::GetBool(Parameters::ConfigKey, "v"), c.flag.value_or(false)) << what;
  }
}

// A store that fails is never taken for a missing value: every read raises it as a store failure.
TEST_F(TAPIRegistryTest, AFailingStoreIsRaisedByEveryRead) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // Written while the store still works, so the key and the value exist and the failures below can
  // come only from the dropped table.
  reg.WriteInteger("CB_enable_multi_account", 1);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_.path().c_str(), &other), SQLITE_OK);
  // Dropped through a plain SQLite handle, behind the back of the connection that reg uses.
  ASSERT_EQ(sqlite3_exec(other, "DROP TABLE reg_values", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  // "absent" is included on purpose: without the table nobody can tell whether a value is missing,
  // so even the reads that would otherwise give an empty result or false must throw.
  const std::function<void()> reads[] = {
      [&] { reg.TryReadString("CB_enable_multi_account"); },
      [&] { reg.TryReadInteger("CB_enable_multi_account"); },
      [&] { reg.TryReadBool("absent"); },
      [&] { reg.ReadString("absent"); },
      [&] { TAPIRegistry::GetBool(Parameters::ConfigKey, "CB_enable_multi_account"); },
      [&] { TAPIRegistry::GetInteger(Parameters::ConfigKey, "CB_enable_multi_account"); },
  };
  for (const auto& read : reads) {
    try {
      read();
      ADD_FAILURE() << "a read of a failing store gave a value";
    } catch (const std::exception& e) {
      // Callers sort failures with IsLocalStoreFailure, so the type or content it looks at has to
      // survive each of these paths. The table's name shows that SQLite's own reason was kept.
      EXPECT_TRUE(IsLocalStoreFailure(e)) << e.what();
      EXPECT_NE(std::string(e.what()).find("reg_values"), std::string::npos) << e.what();
    }
  }
}

TEST_F(TAPIRegistryTest, BooleansShareTheIntegerKind) {
  const auto& key = Parameters::ConfigKey;
  // The text "1" does not count as true. GetBool treats it as missing and gives false, while
  // GetBoolExcept throws.
  TAPIRegistry::SetString(key, "text_one", "1");
  EXPECT_FALSE(TAPIRegistry::GetBool(key, "text_one"));
  EXPECT_THROW(TAPIRegistry::GetBoolExcept(key, "text_one"), std::runtime_error);

  TAPIRegistry::SetInteger(key, "two", 2);
  EXPECT_TRUE(TAPIRegistry::GetBool(key, "two"));
  TAPIRegistry::SetBool(key, "flag", true);
  EXPECT_EQ(TAPIRegistry::GetInteger(key, "flag"), 1);
  TAPIRegistry::SetBool(key, "flag", false);
  // GetBool would give false for a missing value too, so the raw record is read to prove that
  // false is stored as the number 0.
  auto stored = OtherProcess().Read(kSettingsKey, "flag");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->kind, ValueKind::Dword);
  EXPECT_EQ(stored->number, 0);
  EXPECT_FALSE(TAPIRegistry::GetBoolExcept(key, "flag"));
}

TEST_F(TAPIRegistryTest, EveryReadSeesTheOtherProgramsLastWrite) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  reg.WriteString("bs2-api-ip", "10.0.0.1");
  OtherProcess().Write(kSettingsKey, Value::String("BS2-API-IP", "10.0.0.2"));
  EXPECT_EQ(reg.ReadString("bs2-api-ip"), "10.0.0.2");
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ConfigKey, "bs2-api-ip"), "10.0.0.2");

  OtherProcess().DeleteValue(kSettingsKey, "bs2-api-ip");
  EXPECT_FALSE(reg.ValueExists("bs2-api-ip"));
  // Deleting what is already gone returns false and does not throw; true means that a value was
  // removed.
  EXPECT_FALSE(reg.DeleteValue("bs2-api-ip"));
  reg.WriteInteger("n", -30);
  // The number keeps its sign on the way through the store.
  EXPECT_EQ(OtherProcess().Read(kSettingsKey, "n")->number, -30);
  EXPECT_TRUE(reg.DeleteValue("n"));
}

// A group's reads are of one moment; the class functions and every read after the group see the
// other program's latest write, and a key missing when the group began is created within it.
TEST_F(TAPIRegistryTest, AReadGroupLastsOnlyWhileItLives) {
  {
    // Needs a name: an unnamed temporary would end at the semicolon, and the group with it.
    const TAPIRegistry::ReadGroup together;
    TAPIRegistry reg(Parameters::ConfigKey, true);
    EXPECT_FALSE(reg.TryReadBool("device_7").has_value());
    OtherProcess().Write(kSettingsKey, Value::Dword("device_7", 1));
    // The other program's value is already in the file, but the group still shows the moment of
    // its first read.
    EXPECT_FALSE(reg.TryReadBool("device_7").has_value());
    // A write by the group itself ends that moment, so the next read sees device_7 as 1.
    reg.WriteString("7_ultim_llegit", "2024-03-01T08:00:00.00Z");
    EXPECT_EQ(reg.TryReadBool("device_7"), true);
  }
  // Written as 0 and then as 1, so that neither a leftover view nor a default could satisfy both
  // checks.
  OtherProcess().Write(kSettingsKey, Value::Dword("device_7", 0));
  EXPECT_FALSE(TAPIRegistry::GetBool(Parameters::ConfigKey, "device_7"));
  OtherProcess().Write(kSettingsKey, Value::Dword("device_7", 1));
  EXPECT_TRUE(TAPIRegistry::GetBool(Parameters::ConfigKey, "device_7"));
  // What was written inside the group is visible to the other program after the group has ended.
  EXPECT_EQ(OtherProcess().Read(kSettingsKey, "7_ultim_llegit")->text, "2024-03-01T08:00:00.00Z");
}

// The pause every client makes around its wait for a peer: the reads after it see the other
// program's write, and a process that has not opened the store yet neither opens nor creates it.
TEST_F(TAPIRegistryTest, APauseForAPeerEndsTheGroupsReadAndNeverOpensTheStore) {
  {
    // No group is alive and nothing has touched the store, so the pause has nothing to release.
    const TAPIRegistry::GroupPause beforeTheStoreIsOpened;
  }
  EXPECT_FALSE(std::filesystem::exists(store_.path()));

  const TAPIRegistry::ReadGroup together;
  TAPIRegistry reg(Parameters::ConfigKey, true);
  EXPECT_FALSE(reg.TryReadBool("device_7").has_value());
  OtherProcess().Write(kSettingsKey, Value::Dword("device_7", 1));
  // Still absent, which proves that the change seen after the pause is due to the pause and not to
  // the write.
  EXPECT_FALSE(reg.TryReadBool("device_7").has_value());
  {
    // Both ends of the pause matter: its start gives up the group's view, and after its end the
    // still living group reads from a new moment.
    const TAPIRegistry::GroupPause waitingForTheAnswer;
  }
  EXPECT_EQ(reg.TryReadBool("device_7"), true);
}

// Creating the missing key within a group waits for the other program's write as it would
// without one, and fails with the same text.
TEST_F(TAPIRegistryTest, AKeyThatCannotBeCreatedWithinAGroupKeepsTheStoresReason) {
  testsupport::StoreWriteLock otherProgram(store_.path());  // held past the busy time-out
  const std::string expected = "Error opening \\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF: Settings store " +
                               store_.path() + ": database is locked";
  // The group starts inside the call, after the lock is taken, so the creation of the key is the
  // first thing it has to write.
  EXPECT_EQ(ErrorOf([] {
              const TAPIRegistry::ReadGroup together;
              TAPIRegistry(Parameters::ConfigKey, true);
            }),
            expected);
}

// Rebuilds the number from the highest byte down, so bytes[0] ends up lowest whatever the byte
// order of the machine. For 1.0, bits 3FF0000000000000, the store holds six zero bytes, then F0
// and 3F. EXPECT does not stop on a wrong size, but at() throws instead of reading past the end.
double StoredDouble(const Value& v) {
  EXPECT_EQ(v.kind, ValueKind::Binary);
  EXPECT_EQ(v.bytes.size(), 8u);
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | v.bytes.at(i);
  return std::bit_cast<double>(bits);
}

// The reverse of StoredDouble: round i appends bits 8*i to 8*i+7, lowest byte first.
std::vector<std::uint8_t> LittleEndian(double d) {
  auto bits = std::bit_cast<std::uint64_t>(d);
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return bytes;
}

struct DateTimeCase {
  system_clock::time_point t;
  double days;
  const char* what;
};

TEST_F(TAPIRegistryTest, DateTimesAreLittleEndianDaysSince18991230LocalTime) {
  ScopedZone zone("Europe/Madrid");
  auto utc = [](year_month_day d, hours h, minutes m) {
    return time_point_cast<system_clock::duration>(sys_days{d} + h + m);
  };
  // Both noon cases end in .5 although their UTC hours differ: 11:00 at UTC+1 and 10:00 at UTC+2
  // are 12:00 in Madrid. On 31 March the fraction is 3.5 hours by the clock, though only 2.5 hours
  // have passed since midnight.
  const DateTimeCase cases[] = {
      {utc(2024y / 1 / 15, 11h, 0min), 45306.5, "winter, UTC+1"},
      {utc(2024y / 7 / 1, 10h, 0min), 45474.5, "summer, UTC+2"},
      {utc(2024y / 3 / 31, 1h, 30min), 45382.0 + 3.5 / 24.0, "03:30 just after the spring jump"},
  };
  TAPIRegistry reg(Parameters::ConfigKey, true);
  for (const auto& c : cases) {
    reg.WriteDateTime("refresh-punch-timer-periodically-next", c.t);
    auto stored = OtherProcess().Read(kSettingsKey, "refresh-punch-timer-periodically-next");
    ASSERT_TRUE(stored) << c.what;
    // The stored number may differ in its last bits, but the instant read back has to match
    // exactly.
    EXPECT_DOUBLE_EQ(StoredDouble(*stored), c.days) << c.what;
    EXPECT_EQ(reg.ReadDateTime("refresh-punch-timer-periodically-next"), c.t) << c.what;

    // A value written by another tool reads as the same instant.
    OtherProcess().Write(kSettingsKey, Value::Binary("written-elsewhere", LittleEndian(c.days)));
    // These bytes come from the test's own number. A write followed by a read would also succeed
    // if both made the same mistake.
    EXPECT_EQ(reg.ReadDateTime("written-elsewhere"), c.t) << c.what;
  }
}

struct EscapeCase {
  std::string text;
  std::string expected;
};

TEST(TAPIRegistryEscape, AddJSONEscapeCodesDoublesBackslashesThenEscapesQuotes) {
  // The order matters: if quotes came first, the backslash added for a quote would be doubled in
  // turn, and the quote would no longer be escaped. Line breaks, tabs and multi-byte characters
  // pass unchanged.
  const EscapeCase cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"C:\\logs", "C:\\\\logs"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"\\\"", "\\\\\\\""},  // a backslash before a quote is doubled as well
      {"line\r\nbreak\ttab", "line\r\nbreak\ttab"},
      {"ñ€", "ñ€"},
  };
  for (const auto& c : cases) EXPECT_EQ(TAPIRegistry::AddJSONEscapeCodes(c.text), c.expected) << c.text;
}

}  // namespace
