/*
 * Checks the host and file helpers against the real machine: its environment, host name, network
 * addresses and temporary folders, without fakes. Each file test builds its own folder, calls one
 * helper and reads the result back through the standard library. Moves are checked on both sides,
 * because a refused move must leave source and destination as they were. The move between file
 * systems runs where a second one is found and is skipped elsewhere.
 */
#include "sys/Sys.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace platform::sys;
using testsupport::FolderOnAnotherFileSystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied at once, because the pointer from getenv may no longer be valid after the next
    // setenv.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value removes the variable, while an empty text sets it to empty. The two are
    // different inputs for ComputerName.
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_.c_str(), old_->c_str(), 1) : unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string HostName() {
  // The buffer is zeroed and its last byte is never offered to gethostname, so the text ends
  // properly even when a name is cut.
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

std::vector<std::string> Names(const std::vector<fs::path>& paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename().string());
  return names;
}

}  // namespace

TEST(SysTest, ComputerNameIsTheEnvironmentVariableElseTheHostName) {
  const struct {
    const char* value;
    std::string expected;
  } cases[] = {{"RECEPTION-PC", "RECEPTION-PC"}, {"", HostName()}, {nullptr, HostName()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env("COMPUTERNAME", c.value);
    EXPECT_EQ(ComputerName(), c.expected);
  }
  EXPECT_FALSE(HostName().empty());
}

TEST(SysTest, LocalIPv4AddressesAreDottedAndNotLoopback) {
  const auto addresses = LocalIPv4Addresses();
  for (const auto& address : addresses) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
    EXPECT_FALSE(address.starts_with("127.")) << address;
  }
  // A set drops duplicates, so equal sizes mean that no address is listed twice. A machine without
  // addresses passes too.
  EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(), addresses.size());
}

TEST(SysTest, FileModificationTimeIsTheLastWriteTime) {
  TempDir dir;
  const fs::path file = dir.path() / "log_20240102.log";
  WriteFile(file, "x");
  const std::chrono::sys_seconds when = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours{13};
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));

  EXPECT_EQ(FileModificationTime(file), when);
  EXPECT_THROW(FileModificationTime(dir.path() / "missing.log"), fs::filesystem_error);
}

TEST(SysTest, ListFilesGivesVisibleRegularFilesSortedAndSkipsFoldersAndDotFiles) {
  TempDir dir;
  // The order expected below is by byte value, which puts "C.txt" before "a.log".
  for (const char* name : {"b.log", "a.log", "C.txt", ".hidden", "with space.log"}) WriteFile(dir.path() / name, "x");
  fs::create_directory(dir.path() / "folder");
  WriteFile(dir.path() / "folder" / "inner.log", "x");
  fs::create_directory(dir.path() / ".dotfolder");
  // The link's target does not exist. Listing must pass over it without raising an error.
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");

  const auto files = ListFiles(dir.path());

  EXPECT_EQ(Names(files), (std::vector<std::string>{"C.txt", "a.log", "b.log", "with space.log"}));
  EXPECT_EQ(files.front().parent_path(), dir.path());
  EXPECT_THROW(ListFiles(dir.path() / "missing"), fs::filesystem_error);
  EXPECT_THROW(ListFiles(dir.path() / "a.log"), fs::filesystem_error);
}

TEST(SysTest, MoveFileRenamesWithinAFileSystem) {
  TempDir dir;
  fs::create_directory(dir.path() / "done");
  WriteFile(dir.path() / "events.csv", "1;2;3\n");

  MoveFile(dir.path() / "events.csv", dir.path() / "done" / "events.csv");

  EXPECT_FALSE(fs::exists(dir.path() / "events.csv"));
  EXPECT_EQ(ReadFile(dir.path() / "done" / "events.csv"), "1;2;3\n");
}

TEST(SysTest, MoveFileNeverReplacesAnExistingDestination) {
  TempDir dir;
  WriteFile(dir.path() / "new.csv", "new");
  WriteFile(dir.path() / "old.csv", "old");

  try {
    MoveFile(dir.path() / "new.csv", dir.path() / "old.csv");
    ADD_FAILURE() << "the destination was replaced";
  } catch (const fs::filesystem_error& error) {
    EXPECT_EQ(error.code(), std::errc::file_exists);
  }
  EXPECT_EQ(ReadFile(dir.path() / "new.csv"), "new");
  EXPECT_EQ(ReadFile(dir.path() / "old.csv"), "old");
}

TEST(SysTest, MoveFileOfAMissingSourceFails) {
  TempDir dir;
  EXPECT_THROW(MoveFile(dir.path() / "missing.csv", dir.path() / "to.csv"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir.path() / "to.csv"));
}

TEST(SysTest, MoveFileAcrossFileSystemsCopiesKeepsTheTimeAndRemovesTheSource) {
  TempDir dir;
  const auto other = FolderOnAnotherFileSystem(dir.path());
  if (!other) GTEST_SKIP() << "no second file system";
  // This folder lies outside TempDir, so it needs its own removal, which also runs when a check
  // throws.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{*other};
  const std::string content(100000, 'e');
  WriteFile(dir.path() / "big.csv", content);
  // With a date in the past, a copy that merely got the current time would fail the comparison.
  const std::chrono::sys_seconds when = std::chrono::sys_days{std::chrono::year{2023} / 6 / 30};
  fs::last_write_time(dir.path() / "big.csv", std::chrono::file_clock::from_sys(when));
  WriteFile(*other / "taken.csv", "taken");
  WriteFile(dir.path() / "second.csv", "second");

  MoveFile(dir.path() / "big.csv", *other / "big.csv");

  EXPECT_FALSE(fs::exists(dir.path() / "big.csv"));
  EXPECT_EQ(ReadFile(*other / "big.csv"), content);
  EXPECT_EQ(FileModificationTime(*other / "big.csv"), when);

  // The destination is taken, so the move must fail here as it does within one file system, with
  // both files unchanged.
  EXPECT_THROW(MoveFile(dir.path() / "second.csv", *other / "taken.csv"), fs::filesystem_error);
  EXPECT_EQ(ReadFile(dir.path() / "second.csv"), "second");
  EXPECT_EQ(ReadFile(*other / "taken.csv"), "taken");

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(*other)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"big.csv", "taken.csv"}));  // no half-copied file stays
}
