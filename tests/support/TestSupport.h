// Helpers for tests (support/ChildProcess.h runs programs): a temporary folder removed at the
// end, a temporary settings store made the process's default store, reading a whole file,
// waiting for a condition.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh store file in its own temporary folder, set as platform::registry::DefaultStore()
// and exported as CLOCKVANE_REGISTRY for child processes while it lives.
class TempStore {
 public:
  TempStore();
  ~TempStore();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::string path() const { return (dir_.path() / "registry.db").string(); }

 private:
  TempDir dir_;
};

// Another program's write transaction on a store file, held while the object lives: writers of
// the store wait for it up to their busy time-out and then fail.
class StoreWriteLock {
 public:
  explicit StoreWriteLock(const std::string& storePath);
  ~StoreWriteLock();
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// A fresh folder on another file system than `near` (below /dev/shm), when the machine has one;
// the caller removes it.
std::optional<std::filesystem::path> FolderOnAnotherFileSystem(const std::filesystem::path& near);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// The text of the exception that `action` throws, or "" when it throws none.
std::string ExceptionText(const std::function<void()>& action);

// Polls `condition` every 20 ms until it holds or `timeout` passes; returns its last value.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The texts of a log's lines without their "yyyy-mm-dd hh:nn:ss - " stamps (CR LF line ends).
std::vector<std::string> LogTexts(const std::string& log);

// The build's bin folder (where the programs are).
std::filesystem::path BinDir();

}  // namespace testsupport
