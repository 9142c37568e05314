/*
 * Pins down the behaviour of RegistryStore, a registry-like tree of keys and typed values kept in
 * an SQLite file. The early cases cover values, spelling, order, deletion, path rules and file
 * permissions through one store. The later ones open several stores, a raw SQLite connection,
 * threads or a second process on the same file, to fix what a reader sees and when a caller may
 * wait. ReadGroup holds a reader to one moment of the file, and GroupPause lifts that hold for a
 * while. The last cases cover the process-wide default store and where its path comes from.
 */
#include "registry/RegistryStore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "support/TestSupport.h"

namespace reg = platform::registry;
using testsupport::TempDir;

namespace {

const std::string kConf = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF";

// Keeps the order of the list, which the ordering tests depend on.
std::vector<std::string> NamesOf(const std::vector<reg::Value>& values) {
  std::vector<std::string> names;
  for (const auto& value : values) names.push_back(value.name);
  return names;
}

void ExpectSameValue(const reg::Value& expected, const std::optional<reg::Value>& actual) {
  // Returns from this helper before the dereferences below when the value is absent; the calling
  // test goes on with its next value.
  ASSERT_TRUE(actual.has_value()) << expected.name;
  EXPECT_EQ(expected.name, actual->name);
  EXPECT_EQ(expected.kind, actual->kind) << expected.name;
  EXPECT_EQ(expected.text, actual->text) << expected.name;
  EXPECT_EQ(expected.number, actual->number) << expected.name;
  EXPECT_EQ(expected.bytes, actual->bytes) << expected.name;
}

// Gives only the permission bits, without the file type. A failed stat is recorded as a test
// failure and yields 0, since a fatal assertion cannot be used in a function that returns a value.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
  return info.st_mode & 0777;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  // Declared before path_, whose initialiser reads it.
  TempDir dir_;
  // The folder does not exist yet: the store creates it.
  std::string path_ = (dir_.path() / "state" / "registry.db").string();
};

TEST_F(RegistryStoreTest, EveryKindRoundTripsThroughTheFile) {
  const std::vector<reg::Value> values = {
      reg::Value::String("text", "plain"),
      reg::Value::String("empty", ""),
      reg::Value::String("utf8", "Añó € 😀 \"q\" \\ \r\n end"),
      reg::Value::Dword("negative", -30),
      reg::Value::Dword("min", INT32_MIN),
      reg::Value::Dword("max", INT32_MAX),
      reg::Value::Binary("bytes", {0x00, 0xff, 0x10, 0x00}),
      reg::Value::Binary("none", {}),
  };
  {
    // This scope closes the first store, so the reads below come from the file through a new one.
    reg::RegistryStore store(path_);
    for (const auto& value : values) store.Write(kConf, value);
  }
  reg::RegistryStore reopened(path_);
  // Compares the fields a kind does not use as well, so an empty string and an empty binary differ
  // by kind alone.
  for (const auto& value : values) ExpectSameValue(value, reopened.Read(kConf, value.name));
  // A missing value and a missing key both read as an empty optional, not as an error.
  EXPECT_FALSE(reopened.Read(kConf, "missing").has_value());
  EXPECT_FALSE(reopened.Read(kConf + "\\Nowhere", "text").has_value());
}

TEST_F(RegistryStoreTest, ReadUnderAnotherKindFailsNamingTheValue) {
  reg::RegistryStore store(path_);
  store.Write(kConf, reg::Value::String("info_num_devices", "5"));
  store.Write(kConf, reg::Value::Dword("CB_enable_multi_account", 1));

  // The text "5" could be taken for a number, but the store does not convert between kinds. The
  // message has to name the value and the kind it really has.
  try {
    store.ReadAs(kConf, "info_num_devices", reg::ValueKind::Dword);
    FAIL() << "a string read as a dword";
  } catch (const reg::RegistryError& e) {
    EXPECT_NE(std::string(e.what()).find("\"info_num_devices\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("REG_SZ"), std::string::npos) << e.what();
  }
  EXPECT_THROW(store.ReadAs(kConf, "CB_enable_multi_account", reg::ValueKind::String), reg::RegistryError);
  EXPECT_THROW(store.ReadAs(kConf, "CB_enable_multi_account", reg::ValueKind::Binary), reg::RegistryError);
  EXPECT_EQ("5", store.ReadAs(kConf, "info_num_devices", reg::ValueKind::String)->text);
  // Absence is not a kind mismatch, so the typed read returns an empty optional here too.
  EXPECT_FALSE(store.ReadAs(kConf, "missing", reg::ValueKind::Dword).has_value());
}

TEST_F(RegistryStoreTest, KeysAndNamesIgnoreAsciiCaseAndKeepTheFirstSpelling) {
  reg::RegistryStore store(path_);
  store.Write("HKLM\\System\\CurrentControlSet\\Services\\Conf", reg::Value::String("MyName", "one"));
  // Reaches the same key and value through other spellings. The kind and the data are replaced,
  // while the names keep the form of the first write.
  store.Write("hkey_local_machine\\SYSTEM\\currentcontrolset\\SERVICES\\CONF", reg::Value::Dword("MYNAME", 2));

  auto values = store.Values("HKLM\\SYSTEM\\CURRENTCONTROLSET\\services\\conf");
  ASSERT_EQ(1u, values.size());
  EXPECT_EQ("MyName", values[0].name);
  EXPECT_EQ(reg::ValueKind::Dword, values[0].kind);
  EXPECT_EQ(2, values[0].number);
  EXPECT_EQ(2, store.Read("HKLM\\SYSTEM\\CurrentControlSet\\Services\\conf", "myname")->number);

  EXPECT_EQ(std::vector<std::string>{"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Conf"},
            store.SubKeys("HKLM\\SYSTEM\\CurrentControlSet\\SERVICES"));
  EXPECT_EQ("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Conf",
            store.StoredKeyPath("HKLM\\system\\currentcontrolset\\services\\CONF"));
  // A new key below takes the stored spelling of its parents and its own writer's spelling.
  store.CreateKey("HKLM\\SYSTEM\\CURRENTCONTROLSET\\SERVICES\\CONF\\Sub");
  // The parents appear as System and Conf, as first stored, although the call that created Sub
  // wrote them in capitals.
  EXPECT_EQ(std::vector<std::string>{"HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\Conf\\Sub"},
            store.SubKeys(kConf.substr(0, kConf.rfind('\\')) + "\\conf"));
}

TEST_F(RegistryStoreTest, ValuesKeepTheOrderOfTheirFirstWrite) {
  reg::RegistryStore store(path_);
  for (const char* name : {"b", "a", "c"}) store.Write(kConf, reg::Value::String(name, name));
  store.Write(kConf, reg::Value::Dword("A", 7));  // replaced in place, whatever the kind
  EXPECT_EQ((std::vector<std::string>{"b", "a", "c"}), NamesOf(store.Values(kConf)));
  EXPECT_EQ(reg::ValueKind::Dword, store.Values(kConf)[1].kind);

  EXPECT_TRUE(store.DeleteValue(kConf, "B"));
  // The result tells whether something was removed, so a second delete returns false.
  EXPECT_FALSE(store.DeleteValue(kConf, "b"));
  EXPECT_FALSE(store.DeleteValue(kConf + "\\Nowhere", "b"));
  // Deletion gives up the value's place, so the same name written again goes to the end.
  store.Write(kConf, reg::Value::String("b", "again"));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "b"}), NamesOf(store.Values(kConf)));
}

TEST_F(RegistryStoreTest, DeleteKeyRemovesItsValuesAndKeysBelowButNoSibling) {
  reg::RegistryStore store(path_);
  const std::string top = "HKLM\\Soft\\App";
  store.Write(top, reg::Value::String("v", "top"));
  // Deep gets no value of its own, yet it has to go along with Deeper when App is deleted.
  store.Write(top + "\\Deep\\Deeper", reg::Value::Dword("v", 3));
  store.Write("HKLM\\Soft\\AppX", reg::Value::String("v", "sibling sharing the prefix"));
  store.Write("HKLM\\Soft\\App_", reg::Value::String("v", "sibling with a LIKE wildcard"));

  store.DeleteKey("hklm\\soft\\APP");
  EXPECT_FALSE(store.KeyExists(top));
  EXPECT_FALSE(store.KeyExists(top + "\\Deep"));
  EXPECT_FALSE(store.KeyExists(top + "\\Deep\\Deeper"));
  // App_ comes first although it was written second. The underscore (0x5F) sorts before a
  // lower-case x (0x78) but after a capital X (0x58), so this is the order with letters compared
  // in lower case.
  EXPECT_EQ((std::vector<std::string>{"HKEY_LOCAL_MACHINE\\Soft\\App_", "HKEY_LOCAL_MACHINE\\Soft\\AppX"}),
            store.SubKeys("HKLM\\Soft"));
  EXPECT_EQ("sibling sharing the prefix", store.Read("HKLM\\Soft\\AppX", "v")->text);

  // Recreated keys start empty: no value survived the deletion.
  store.CreateKey(top + "\\Deep\\Deeper");
  EXPECT_TRUE(store.Values(top).empty());
  EXPECT_TRUE(store.Values(top + "\\Deep\\Deeper").empty());
  // Deleting a key that never existed is allowed and does nothing.
  EXPECT_NO_THROW(store.DeleteKey("HKLM\\Never\\There"));
}

TEST(NormalizeKeyPathTest, GivesTheCanonicalSpellingOrRejects) {
  // Short root names are expanded and roots put in capitals, while the case of the other parts is
  // kept. Extra backslashes at the start, at the end or in a row are dropped; a forward slash is
  // an ordinary character of a name.
  const std::pair<std::string, std::string> cases[] = {
      {"HKLM\\a\\\\b\\", "HKEY_LOCAL_MACHINE\\a\\b"},
      {"\\hkey_local_machine\\SYSTEM", "HKEY_LOCAL_MACHINE\\SYSTEM"},
      {"hklm", "HKEY_LOCAL_MACHINE"},
      {"HKCU\\x", "HKEY_CURRENT_USER\\x"},
      {"HKEY_USERS\\.DEFAULT\\a/b", "HKEY_USERS\\.DEFAULT\\a/b"},
      {"HKEY_LOCAL_MACHINE\\SYSTEM\\x", "HKEY_LOCAL_MACHINE\\SYSTEM\\x"},
      {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
      {"HKEY_LOCAL_MACHINE\\SYSTEM\\", "HKEY_LOCAL_MACHINE\\SYSTEM"},
      {"HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\x", "HKEY_LOCAL_MACHINE\\SYSTEM\\x"},
      {"HKEY_LOCAL_MACHINE\\", "HKEY_LOCAL_MACHINE"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(expected, reg::NormalizeKeyPath(input)) << input;
  // The root must match a whole path part, so HKLMX is no root even though it begins with HKLM.
  // Both functions have to agree on what they reject.
  for (const char* bad : {"", "\\\\", "SYSTEM\\CurrentControlSet", "HKLMX\\a", "BS2_CLOCKVANE_CONF", "HKEY_USERSX\\a"}) {
    EXPECT_THROW(reg::NormalizeKeyPath(bad), reg::RegistryError) << bad;
    EXPECT_FALSE(reg::HasRootPrefix(bad)) << bad;
  }
  EXPECT_TRUE(reg::HasRootPrefix("hkLM\\x"));
}

TEST_F(RegistryStoreTest, BadKeyPathsAreErrorsOfEveryCall) {
  reg::RegistryStore store(path_);
  EXPECT_THROW(store.Write("SYSTEM\\x", reg::Value::Dword("n", 1)), reg::RegistryError);
  EXPECT_THROW(store.Read("SYSTEM\\x", "n"), reg::RegistryError);
  // A path without a root must throw even here, where deleting a merely absent key would pass in
  // silence.
  EXPECT_THROW(store.DeleteKey(""), reg::RegistryError);
}

TEST(KindNameTest, NamesTheThreeKindsAndRejectsOthers) {
  // Converts each kind to its name and back, so the two functions cannot drift apart.
  for (auto kind : {reg::ValueKind::String, reg::ValueKind::Dword, reg::ValueKind::Binary})
    EXPECT_EQ(kind, reg::KindFromName(reg::KindName(kind)));
  EXPECT_EQ("REG_SZ", reg::KindName(reg::ValueKind::String));
  EXPECT_EQ("REG_DWORD", reg::KindName(reg::ValueKind::Dword));
  EXPECT_EQ("REG_BINARY", reg::KindName(reg::ValueKind::Binary));
  for (const char* other : {"REG_QWORD", "REG_EXPAND_SZ", "", "SZ"})
    EXPECT_THROW(reg::KindFromName(other), reg::RegistryError) << other;
}

TEST_F(RegistryStoreTest, FileIsPrivateWhateverTheUmask) {
  // With a umask of 0 the system strips no permission bits, so the 0600 seen below must come from
  // the store itself. The umask belongs to the whole process, hence the restore after the block.
  const mode_t previous = ::umask(0);
  {
    reg::RegistryStore store(path_);
    store.Write(kConf, reg::Value::String("secret", "x"));
    EXPECT_EQ(0600u, ModeOf(path_));
    // SQLite may keep recent writes in a separate -wal file, which holds the same data and so
    // needs the same mode. It is checked only if it exists.
    if (std::filesystem::exists(path_ + "-wal")) {
      EXPECT_EQ(0600u, ModeOf(path_ + "-wal"));
    }
  }
  ::umask(previous);
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "state"));
}

TEST_F(RegistryStoreTest, OpeningFailsClearlyWhenThePathIsUnusable) {
  // A plain file stands where the parent folder would have to be, so the store can neither create
  // nor use that folder.
  testsupport::WriteFile(dir_.path() / "blocker", "a file where a folder should be");
  EXPECT_THROW(reg::RegistryStore((dir_.path() / "blocker" / "registry.db").string()), reg::RegistryError);

  // SQLite does not read a file merely on opening it, so the constructor has to touch the content
  // for this to fail at once and not at the first read.
  testsupport::WriteFile(dir_.path() / "junk.db", std::string(4096, 'x'));
  EXPECT_THROW(reg::RegistryStore((dir_.path() / "junk.db").string()), reg::RegistryError);
  EXPECT_THROW(reg::RegistryStore(""), reg::RegistryError);
}

// Two store objects on one file behave as two processes do: nothing is cached.
TEST_F(RegistryStoreTest, TwoStoresSeeEachOthersLastWrite) {
  reg::RegistryStore service(path_);
  reg::RegistryStore settings(path_);

  service.Write(kConf, reg::Value::String("D1_ultim_llegit", "2024-01-01T00:00:00+01:00"));
  EXPECT_EQ("2024-01-01T00:00:00+01:00", settings.Read(kConf, "D1_ultim_llegit")->text);
  // The other spelling must update the one existing value, which the service then reads under its
  // own spelling.
  settings.Write(kConf, reg::Value::String("d1_ULTIM_llegit", "2024-02-02T00:00:00+01:00"));
  EXPECT_EQ("2024-02-02T00:00:00+01:00", service.Read(kConf, "D1_ultim_llegit")->text);
  service.DeleteValue(kConf, "D1_ultim_llegit");
  EXPECT_FALSE(settings.Read(kConf, "D1_ultim_llegit").has_value());
  settings.DeleteKey(kConf);
  EXPECT_FALSE(service.KeyExists(kConf));
}

// Statements stay prepared between calls, but no read is answered from an earlier one: each
// change another connection commits is seen by the very next read of the same statement.
TEST_F(RegistryStoreTest, EachReadSeesWhatAnotherConnectionCommittedSinceTheLastOne) {
  reg::RegistryStore store(path_);
  store.Write(kConf, reg::Value::String("7_ultim_llegit", "first"));
  store.Write(kConf, reg::Value::Dword("device_7", 1));
  // This read and the next one run the store's statements once before the file changes behind its
  // back.
  ASSERT_EQ("first", store.Read(kConf, "7_ultim_llegit")->text);
  ASSERT_EQ(2u, store.Values(kConf).size());

  // A plain SQLite connection changes the tables directly, so the store gets no hint through its
  // own methods.
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path_.c_str(), &other));
  auto otherWrites = [other](const char* sql) {
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(other);
  };
  // Two rounds, so the same read is repeated after a change more than once.
  for (const char* marker : {"second", "third"}) {
    otherWrites((std::string("UPDATE reg_values SET data = '") + marker + "' WHERE name = '7_ultim_llegit'").c_str());
    EXPECT_EQ(marker, store.Read(kConf, "7_ultim_llegit")->text);
  }
  otherWrites("DELETE FROM reg_values WHERE name = 'device_7'");
  EXPECT_FALSE(store.Read(kConf, "device_7").has_value());
  EXPECT_EQ(std::vector<std::string>{"7_ultim_llegit"}, NamesOf(store.Values(kConf)));
  // Removes the key's row too. The write further down must then create the key again, not rely on
  // having seen it before.
  otherWrites("DELETE FROM reg_values; DELETE FROM reg_keys");
  EXPECT_FALSE(store.KeyExists(kConf));
  EXPECT_FALSE(store.Read(kConf, "7_ultim_llegit").has_value());
  sqlite3_close(other);

  store.Write(kConf, reg::Value::String("7_ultim_llegit", "again"));
  // Reads through a new store, which shows that the write reached the file.
  EXPECT_EQ("again", reg::RegistryStore(path_).Read(kConf, "7_ultim_llegit")->text);
}

TEST_F(RegistryStoreTest, OpeningAndReadingNeverWaitForAnotherProgramsWrite) {
  // This temporary store is closed at the end of the statement, before the lock is taken, so the
  // file and its key already exist.
  reg::RegistryStore(path_).Write(kConf, reg::Value::String("7_tnakey_3_url", "in"));
  const testsupport::StoreWriteLock otherProgram(path_);  // held past the busy time-out
  const auto start = std::chrono::steady_clock::now();

  // Opening an existing store must get by without the write lock, or it would wait here for the
  // other program.
  reg::RegistryStore reader(path_);
  EXPECT_TRUE(reader.KeyExists(kConf));
  EXPECT_NO_THROW(reader.CreateKey(kConf));  // it exists: only looked up
  EXPECT_EQ("in", reader.Read(kConf, "7_tnakey_3_url")->text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A group's reads are one read transaction: they see the file as of its first read, while the
// other program writes freely; the group's own write and its end let the next read see the file
// afresh.
TEST_F(RegistryStoreTest, AGroupsReadsSeeOneMomentUntilItsOwnWriteOrItsEnd) {
  reg::RegistryStore service(path_);
  reg::RegistryStore settings(path_);
  service.Write(kConf, reg::Value::String("7_ultim_llegit", "first"));
  auto marker = [&service] { return service.Read(kConf, "7_ultim_llegit")->text; };
  {
    reg::RegistryStore::ReadGroup group(service);
    // The first read, not the creation of the group, fixes the moment that the later reads see.
    EXPECT_EQ("first", marker());
    const auto start = std::chrono::steady_clock::now();
    settings.Write(kConf, reg::Value::String("7_ultim_llegit", "second"));  // not held up by the group
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ("first", marker());
    EXPECT_FALSE(service.Read(kConf, "device_7").has_value());

    // The group's own write ends its moment. The next reads start a new one, which brings in both
    // device_7 and the "second" that the other store committed earlier.
    service.Write(kConf, reg::Value::Dword("device_7", 1));
    EXPECT_EQ(1, service.Read(kConf, "device_7")->number);
    EXPECT_EQ("second", marker());
    settings.Write(kConf, reg::Value::String("7_ultim_llegit", "third"));
    // The new moment holds in its turn, so "third" stays hidden until the group ends.
    EXPECT_EQ("second", marker());
  }
  EXPECT_EQ("third", marker());
  settings.DeleteKey(kConf);
  EXPECT_FALSE(service.KeyExists(kConf));
}

TEST_F(RegistryStoreTest, NestedGroupsEndTheirTransactionWithTheOutermost) {
  reg::RegistryStore service(path_);
  reg::RegistryStore settings(path_);
  service.Write(kConf, reg::Value::Dword("device_7", 1));
  auto selected = [&service] { return service.Read(kConf, "device_7")->number; };
  {
    reg::RegistryStore::ReadGroup outer(service);
    EXPECT_EQ(1, selected());
    {
      reg::RegistryStore::ReadGroup inner(service);
      settings.Write(kConf, reg::Value::Dword("device_7", 0));
      EXPECT_EQ(1, selected());
    }
    // The end of the inner group must not release the snapshot, so the change made inside it
    // remains hidden while the outer group lives.
    EXPECT_EQ(1, selected());
  }
  EXPECT_EQ(0, selected());
  {
    // A group without any reads must also end properly and leave nothing open that would hold
    // later reads to an old state.
    reg::RegistryStore::ReadGroup unused(service);
  }
  settings.Write(kConf, reg::Value::Dword("device_7", 1));
  EXPECT_EQ(1, selected());
}

// Another thread's call waits for the group to end, then reads the file afresh.
TEST_F(RegistryStoreTest, AGroupHasTheStoreToItselfUntilItEnds) {
  reg::RegistryStore store(path_);
  reg::RegistryStore settings(path_);
  store.Write(kConf, reg::Value::Dword("device_7", 1));
  // Starts at a number that is never stored, so -1 means that the other thread has not finished
  // its read.
  std::atomic<int> seen{-1};
  // Declared outside the block because it can be joined only after the group has ended; a join
  // inside would wait for a thread that is itself waiting for the group.
  std::thread other;
  {
    reg::RegistryStore::ReadGroup group(store);
    EXPECT_EQ(1, store.Read(kConf, "device_7")->number);
    other = std::thread([&] { seen = store.Read(kConf, "device_7")->number; });
    // Gives the other thread time to reach its read. If it is slow to start, the check below still
    // holds, so a busy machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(-1, seen.load());
    // Written while the thread waits. It must then read 2 and not the 1 that the group saw.
    settings.Write(kConf, reg::Value::Dword("device_7", 2));
  }
  other.join();
  EXPECT_EQ(2, seen.load());
}

// A pause inside nested groups (the wait on a peer) lets another thread's call through and ends
// the groups' moment: the reads after it see the file as it is then, and the groups go on
// together until the outermost ends.
TEST_F(RegistryStoreTest, APauseInsideGroupsServesOtherThreadsAndReadsAfreshAfterIt) {
  reg::RegistryStore store(path_);
  reg::RegistryStore settings(path_);
  store.Write(kConf, reg::Value::Dword("device_7", 1));
  auto selected = [&store] { return store.Read(kConf, "device_7")->number; };
  {
    reg::RegistryStore::ReadGroup outer(store);
    // Two levels, because the pause has to release all the groups of this thread, not just the
    // innermost.
    reg::RegistryStore::ReadGroup inner(store);
    EXPECT_EQ(1, selected());
    settings.Write(kConf, reg::Value::Dword("device_7", 2));
    EXPECT_EQ(1, selected());
    {
      reg::RegistryStore::GroupPause waitingForAPeer(store);
      std::atomic<int> seen{-1};
      std::thread other([&] { seen = store.Read(kConf, "device_7")->number; });
      other.join();  // would wait forever if the pause kept the store
      EXPECT_EQ(2, seen.load());
      // Destroyed before the outer pause, so the groups are taken up again only when
      // waitingForAPeer ends.
      reg::RegistryStore::GroupPause nested(store);  // nothing left to set aside
    }
    // The groups are active again, but this read starts a new moment and so sees the 2 written
    // before the pause.
    EXPECT_EQ(2, selected());
    settings.Write(kConf, reg::Value::Dword("device_7", 3));
    EXPECT_EQ(2, selected());  // one moment again until the groups end
  }
  EXPECT_EQ(3, selected());
  {
    // Without a group a pause has nothing to release, and both stores go on working as usual.
    reg::RegistryStore::GroupPause withoutGroup(store);
    settings.Write(kConf, reg::Value::Dword("device_7", 4));
    EXPECT_EQ(4, selected());
  }
}

// Another thread's pause does not touch this thread's group.
TEST_F(RegistryStoreTest, APauseOnAnotherThreadLeavesTheGroupAlone) {
  reg::RegistryStore store(path_);
  reg::RegistryStore settings(path_);
  store.Write(kConf, reg::Value::Dword("device_7", 1));
  std::thread other;
  std::atomic<bool> paused{false};
  {
    reg::RegistryStore::ReadGroup group(store);
    EXPECT_EQ(1, store.Read(kConf, "device_7")->number);
    other = std::thread([&] {
      // The constructor has to wait for the group held by the main thread, so the flag after it is
      // set only once that group is gone.
      reg::RegistryStore::GroupPause pause(store);
      paused = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(paused.load());  // it waits for the group like any other call
    settings.Write(kConf, reg::Value::Dword("device_7", 2));
    // Still the old value: the waiting pause has not ended this thread's snapshot.
    EXPECT_EQ(1, store.Read(kConf, "device_7")->number);
  }
  other.join();
  EXPECT_TRUE(paused.load());
  EXPECT_EQ(2, store.Read(kConf, "device_7")->number);
}

TEST_F(RegistryStoreTest, ThreadsSharingOneStoreLoseNoWrite) {
  reg::RegistryStore store(path_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread writes names of its own, t0_0 to t3_24, so 4 * 25 = 100 values must remain.
        // The read after each write mixes both kinds of call on the shared connection.
        store.Write(kConf, reg::Value::Dword("t" + std::to_string(t) + "_" + std::to_string(i), i));
        store.Read(kConf, "t0_0");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(100u, store.Values(kConf).size());
}

// Both processes open a fresh file at the same moment and then write as fast as they can; every
// write must land, none may fail with "database is locked".
TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceAllSucceed) {
  constexpr int kWrites = 150;
  // The pipe serves as a starting gate: both sides block in read until the parent writes.
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  auto writeAll = [&](const std::string& prefix) {
    char go = 0;
    if (::read(ready[0], &go, 1) != 1) throw std::runtime_error("no start signal");
    // Opened only after the start signal. Both processes thus create the file together, and no
    // open SQLite connection is carried across the fork, which SQLite does not allow.
    reg::RegistryStore store(path_);
    for (int i = 0; i < kWrites; ++i) {
      store.Write(kConf, reg::Value::Dword(prefix + std::to_string(i), i));
      // Both sides also fight over one shared value, besides the names that are their own.
      store.Write(kConf, reg::Value::String("shared", prefix));
    }
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not return into the test runner. It reports through its exit status and
    // leaves by _exit, which skips destructors and exit handlers, so the parent's fixture is left
    // alone.
    int status = 0;
    try {
      writeAll("child");
    } catch (const std::exception& e) {
      std::cerr << "child: " << e.what() << "\n";
      status = 1;
    }
    ::_exit(status);
  }
  ASSERT_EQ(2, ::write(ready[1], "gg", 2));  // one byte for each side
  // Kept for later instead of failing at once, so that the child is always waited for and the pipe
  // closed first.
  std::string parentError;
  try {
    writeAll("parent");
  } catch (const std::exception& e) {
    parentError = e.what();
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ("", parentError);
  // The exit status means something only if the child ended normally and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  reg::RegistryStore store(path_);
  // 150 values from each side plus the single shared one make 301.
  EXPECT_EQ(2u * kWrites + 1, store.Values(kConf).size());
  EXPECT_EQ(kWrites - 1, store.Read(kConf, "child" + std::to_string(kWrites - 1))->number);
  EXPECT_EQ(kWrites - 1, store.Read(kConf, "parent" + std::to_string(kWrites - 1))->number);
}

TEST_F(RegistryStoreTest, DefaultStoreFollowsSetDefaultStorePathAndStaysTheSameObject) {
  const std::string first = (dir_.path() / "first.db").string();
  const std::string second = (dir_.path() / "second.db").string();
  reg::SetDefaultStorePath(first);
  // Held across both path changes below: the default store switches files in place and is not
  // replaced by a new object.
  reg::RegistryStore& store = reg::DefaultStore();
  EXPECT_EQ(first, store.Path());
  store.Write(kConf, reg::Value::String("where", "first"));

  reg::SetDefaultStorePath(second);
  EXPECT_EQ(&store, &reg::DefaultStore());  // references held elsewhere stay valid
  EXPECT_EQ(second, store.Path());
  EXPECT_FALSE(store.Read(kConf, "where").has_value());

  // Going back finds the old value again, so a switch neither moves nor clears the file it leaves.
  reg::SetDefaultStorePath(first);
  EXPECT_EQ("first", reg::DefaultStore().Read(kConf, "where")->text);
}

TEST(DefaultStorePathTest, ComesFromTheEnvironmentWhenSet) {
  const char* saved = std::getenv("CLOCKVANE_REGISTRY");
  // Copied at once, because the pointer from getenv may not survive the setenv calls below.
  const std::string savedValue = saved ? saved : "";
  ::setenv("CLOCKVANE_REGISTRY", "/tmp/elsewhere.db", 1);
  EXPECT_EQ("/tmp/elsewhere.db", reg::DefaultStorePath());
  ::setenv("CLOCKVANE_REGISTRY", "", 1);
  // A variable that is set but empty counts as not set, so the built-in path applies.
  EXPECT_EQ("/var/lib/clockvane/registry.db", reg::DefaultStorePath());
  ::unsetenv("CLOCKVANE_REGISTRY");
  EXPECT_EQ("/var/lib/clockvane/registry.db", reg::DefaultStorePath());
  // Restores the caller's setting for later tests. If there was none, the unsetenv above already
  // left things as they were.
  if (saved) ::setenv("CLOCKVANE_REGISTRY", savedValue.c_str(), 1);
}

}  // namespace
