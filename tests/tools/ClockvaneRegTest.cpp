// clockvane-reg run as a subprocess from the build's bin folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "registry/RegistryStore.h"
#include "support/TestSupport.h"

extern char** environ;

namespace reg = platform::registry;

namespace {

// The full path of the key that the tool also accepts as plain BS2_CLOCKVANE_CONF; used where a
// test opens the store itself.
const std::string kConf = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF";

// The status stays -1 when the tool did not start or was ended by a signal, which matches none of
// the codes 0, 1 and 2 that the tests expect.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool against a store file of its own for each test. SetUp puts the store's path in the
// environment, which the child receives through environ. googletest builds a new fixture per test,
// so no values carry over. The store file is not created here, which lets a test check that the
// tool did not create it either.
class ClockvaneRegTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CLOCKVANE_REGISTRY", storePath_.c_str(), 1); }
  void TearDown() override { ::unsetenv("CLOCKVANE_REGISTRY"); }

  // Spawns the tool with args after its own path, waits for it without a time limit, and only then
  // reads what it printed. Every run truncates the same two output files, so the result holds
  // copies of their text.
  RunResult Run(const std::vector<std::string>& args) {
    const std::string tool = (testsupport::BinDir() / "clockvane-reg").string();
    const std::string outPath = (dir_.path() / "stdout").string();
    const std::string errPath = (dir_.path() / "stderr").string();
    // These pointers lead into tool and args, which both outlive the spawn call. The list has to
    // end with a null pointer.
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    RunResult result;
    // ADD_FAILURE marks the test as failed but does not leave the function; the ASSERT macros
    // cannot be used here because the function returns a value.
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << tool;
      return result;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = testsupport::ReadFile(outPath);
    result.err = testsupport::ReadFile(errPath);
    return result;
  }

  // Has to stay above storePath_, whose initializer calls dir_.path(); members are initialized in
  // the order of declaration.
  testsupport::TempDir dir_;
  std::string storePath_ = (dir_.path() / "registry.db").string();
};

TEST_F(ClockvaneRegTest, ImportedValuesAreQueriedWithTheirKinds) {
  const auto file = dir_.path() / "settings.reg";
  // The import has to accept a UTF-8 byte order mark, CR LF line ends and a hex value continued on
  // a second line after a backslash. The dword is two's complement: 0xffffffe2 is 4294967266, and
  // less 4294967296 that makes -30.
  testsupport::WriteFile(file,
                         "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
                         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF]\r\n"
                         "\"oauth2_grant_type\"=\"refresh_token\"\r\n"
                         "\"event_type_punches\"=\"'4867','4865'\"\r\n"
                         "\"added_seconds_between_equal_clocks\"=dword:ffffffe2\r\n"
                         "\"next\"=hex:00,00,\\\r\n  e5,40\r\n");
  RunResult imported = Run({"import", file.string()});
  ASSERT_EQ(0, imported.status) << imported.err;

  // Values are expected in the order of the file, with tabs between name, kind and data, and
  // binary data as plain hex digits without commas.
  const std::string all =
      "oauth2_grant_type\tREG_SZ\trefresh_token\n"
      "event_type_punches\tREG_SZ\t'4867','4865'\n"
      "added_seconds_between_equal_clocks\tREG_DWORD\t-30\n"
      "next\tREG_BINARY\t0000e540\n";
  // The short name, the HKLM abbreviation with the last part in lower case, and the full path must
  // all lead to the same key.
  for (const std::string key : {"BS2_CLOCKVANE_CONF", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\bs2_clockvane_conf",
                                "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF"}) {
    RunResult query = Run({"query", key});
    EXPECT_EQ(0, query.status) << key << query.err;
    EXPECT_EQ(all, query.out) << key;
  }
  // The name is found whatever its case, and the output shows the stored spelling, not the one
  // asked for.
  RunResult one = Run({"query", "BS2_CLOCKVANE_CONF", "ADDED_SECONDS_BETWEEN_EQUAL_CLOCKS"});
  EXPECT_EQ(0, one.status);
  EXPECT_EQ("added_seconds_between_equal_clocks\tREG_DWORD\t-30\n", one.out);
}

TEST_F(ClockvaneRegTest, AddReplacesTheValueAndAcceptsEveryDataForm) {
  struct Case {
    std::string kind, data, printed;
  };
  // Every case writes to the same value name, so each add replaces the one before, even when the
  // kind changes. Numbers may be decimal or hex (0x1E is 30), and empty REG_DWORD data means 0.
  // Bytes may be separated by commas, by spaces or not at all.
  const Case cases[] = {
      {"REG_SZ", "Factorial \"HR\" C:\\x", "REG_SZ\tFactorial \"HR\" C:\\x"},
      {"REG_SZ", "", "REG_SZ\t"},
      {"REG_DWORD", "-30", "REG_DWORD\t-30"},
      {"REG_DWORD", "0x1E", "REG_DWORD\t30"},
      {"REG_DWORD", "0xffffffe2", "REG_DWORD\t-30"},
      {"REG_DWORD", "2147483647", "REG_DWORD\t2147483647"},
      {"REG_DWORD", "", "REG_DWORD\t0"},
      {"REG_BINARY", "01,AB,ff", "REG_BINARY\t01abff"},
      {"REG_BINARY", "01 ab ff", "REG_BINARY\t01abff"},
      {"REG_BINARY", "01abff", "REG_BINARY\t01abff"},
      {"REG_BINARY", "", "REG_BINARY\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.data);
    RunResult add = Run({"add", "BS2_CLOCKVANE_CONF", "version", c.kind, c.data});
    ASSERT_EQ(0, add.status) << add.err;
    RunResult query = Run({"query", "BS2_CLOCKVANE_CONF", "version"});
    EXPECT_EQ(0, query.status);
    EXPECT_EQ("version\t" + c.printed + "\n", query.out);
  }
  // Eleven adds must have left a single value, with the kind of the last case.
  reg::RegistryStore store(storePath_);
  EXPECT_EQ(1u, store.Values(kConf).size());
  EXPECT_EQ(reg::ValueKind::Binary, store.Read(kConf, "version")->kind);
}

TEST_F(ClockvaneRegTest, DeleteRemovesAValueOrTheWholeKey) {
  ASSERT_EQ(0, Run({"add", "BS2_CLOCKVANE_CONF", "a", "REG_SZ", "1"}).status);
  ASSERT_EQ(0, Run({"add", "BS2_CLOCKVANE_CONF", "b", "REG_DWORD", "2"}).status);
  ASSERT_EQ(0, Run({"add", "BS2_CLOCKVANE_CONF\\Sub", "c", "REG_DWORD", "3"}).status);

  EXPECT_EQ(0, Run({"delete", "BS2_CLOCKVANE_CONF", "A"}).status);
  // The listing shows only the key's own values: c, which lies in Sub, is not in it.
  EXPECT_EQ("b\tREG_DWORD\t2\n", Run({"query", "BS2_CLOCKVANE_CONF"}).out);
  EXPECT_EQ(1, Run({"delete", "BS2_CLOCKVANE_CONF", "a"}).status);

  // Deleting a key takes its subkeys along, so the query of Sub below fails as well.
  EXPECT_EQ(0, Run({"delete", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF"}).status);
  EXPECT_EQ(1, Run({"query", "BS2_CLOCKVANE_CONF"}).status);
  EXPECT_EQ(1, Run({"query", "BS2_CLOCKVANE_CONF\\Sub"}).status);
  EXPECT_EQ(1, Run({"delete", "BS2_CLOCKVANE_CONF"}).status);
}

TEST_F(ClockvaneRegTest, MissingKeysAndValuesExitOneWithAMessage) {
  // Creates the key, so that the "absent" cases fail because of the value and not because of a
  // missing key.
  ASSERT_EQ(0, Run({"add", "BS2_CLOCKVANE_CONF", "present", "REG_SZ", "x"}).status);
  const std::vector<std::vector<std::string>> missing = {
      {"query", "BS2_CLOCKVANE_Service"},
      {"query", "BS2_CLOCKVANE_CONF", "absent"},
      {"delete", "BS2_CLOCKVANE_CONF", "absent"},
      {"delete", "BS2_CLOCKVANE_Service"},
      {"export", "BS2_CLOCKVANE_Service"},
  };
  for (const auto& args : missing) {
    RunResult result = Run(args);
    EXPECT_EQ(1, result.status) << args[0] << " " << args[1];
    EXPECT_EQ("", result.out);
    // Three arguments mean that a value was named, so the message must quote that value; with two
    // it must name the key.
    EXPECT_NE(result.err.find(args.size() == 3 ? "\"absent\"" : "BS2_CLOCKVANE_Service"), std::string::npos)
        << result.err;
  }
}

TEST_F(ClockvaneRegTest, UsageErrorsExitTwoAndLeaveTheStoreAlone) {
  // Wrong argument counts, unknown words and data that does not parse. 4294967296 is 2^32, one
  // more than 32 bits can hold; "0x" has no digits; "abc" has an odd number of hex digits, so it
  // does not make whole bytes.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"frobnicate"},
      {"query"},
      {"query", "k", "n", "extra"},
      {"add", "k", "n", "REG_SZ"},
      {"add", "k", "n", "REG_QWORD", "1"},
      {"add", "k", "n", "REG_DWORD", "12a"},
      {"add", "k", "n", "REG_DWORD", "4294967296"},
      {"add", "k", "n", "REG_DWORD", "0x"},
      {"add", "k", "n", "REG_BINARY", "abc"},
      {"add", "k", "n", "REG_BINARY", "zz"},
      {"add", "", "n", "REG_SZ", "x"},
      {"import"},
      {"export"},
      {"--store"},
      {"--bogus", "query", "k"},
  };
  for (const auto& args : usage) {
    RunResult result = Run(args);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_EQ(2, result.status) << joined;
    EXPECT_NE("", result.err) << joined;
  }
  // A usage error must not even leave an empty store file behind.
  EXPECT_FALSE(std::filesystem::exists(storePath_));
}

TEST_F(ClockvaneRegTest, ExportWritesRegTextThatImportsBack) {
  // Without the C++ escapes the text holds two backslashes between b and c. Export puts a
  // backslash before each quote and each backslash, so the .reg text has four there.
  ASSERT_EQ(0, Run({"add", "BS2_CLOCKVANE_CONF", "help", "REG_SZ", "[{\"a\":\"b\\\\c\"}]"}).status);
  ASSERT_EQ(0, Run({"add", "BS2_CLOCKVANE_CONF", "n", "REG_DWORD", "-30"}).status);

  RunResult toStdout = Run({"export", "BS2_CLOCKVANE_CONF"});
  ASSERT_EQ(0, toStdout.status) << toStdout.err;
  EXPECT_EQ(
      "Windows Registry Editor Version 5.00\r\n\r\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\BS2_CLOCKVANE_CONF]\r\n"
      "\"help\"=\"[{\\\"a\\\":\\\"b\\\\\\\\c\\\"}]\"\r\n"
      "\"n\"=dword:ffffffe2\r\n\r\n",
      toStdout.out);

  const auto file = dir_.path() / "out.reg";
  ASSERT_EQ(0, Run({"export", "BS2_CLOCKVANE_CONF", file.string()}).status);
  EXPECT_EQ(toStdout.out, testsupport::ReadFile(file));
  // With the key gone, the final query can only succeed on values that the import brought back.
  ASSERT_EQ(0, Run({"delete", "BS2_CLOCKVANE_CONF"}).status);
  ASSERT_EQ(0, Run({"import", file.string()}).status);
  EXPECT_EQ("help\tREG_SZ\t[{\"a\":\"b\\\\c\"}]\nn\tREG_DWORD\t-30\n", Run({"query", "BS2_CLOCKVANE_CONF"}).out);
}

TEST_F(ClockvaneRegTest, MalformedImportFailsNamingTheLine) {
  const auto file = dir_.path() / "bad.reg";
  testsupport::WriteFile(file, "Windows Registry Editor Version 5.00\r\n\r\n[HKLM\\x]\r\n\"a\"=hex(7):00\r\n");
  RunResult result = Run({"import", file.string()});
  EXPECT_EQ(1, result.status);
  EXPECT_NE(result.err.find("line 4"), std::string::npos) << result.err;
  // A file that does not exist is a failure with status 1, not a usage error with status 2.
  EXPECT_EQ(1, Run({"import", (dir_.path() / "none.reg").string()}).status);
}

TEST_F(ClockvaneRegTest, StoreOptionOverridesTheEnvironment) {
  // The folder "other" does not exist yet, so the add below succeeds only if it gets created on
  // the way.
  const std::string other = (dir_.path() / "other" / "registry.db").string();
  ASSERT_EQ(0, Run({"--store", other, "add", "BS2_CLOCKVANE_CONF", "where", "REG_SZ", "other"}).status);
  // Uses the --store=path spelling, while the add above gave the path as a separate argument.
  ASSERT_EQ(0, Run({"--store=" + other, "query", "BS2_CLOCKVANE_CONF", "where"}).status);
  EXPECT_EQ(1, Run({"query", "BS2_CLOCKVANE_CONF", "where"}).status);  // the environment's store
  reg::RegistryStore store(other);
  EXPECT_EQ("other", store.Read(kConf, "where")->text);
}

}  // namespace
