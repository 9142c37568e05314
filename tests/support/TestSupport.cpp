/*
 * Gives tests temporary resources tied to object lifetime, plus small helpers for files,
 * exceptions, polling and logs. TempDir and StoreWriteLock throw when their set-up fails, while
 * clean-up ignores errors.
 */
#include "support/TestSupport.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "registry/RegistryStore.h"

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "clockvane-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempStore::TempStore() {
  platform::registry::SetDefaultStorePath(path());
  setenv("CLOCKVANE_REGISTRY", path().c_str(), 1);
}

TempStore::~TempStore() { unsetenv("CLOCKVANE_REGISTRY"); }

StoreWriteLock::StoreWriteLock(const std::string& storePath) {
  if (sqlite3_open(storePath.c_str(), &db_) != SQLITE_OK ||
      sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // The text is copied before sqlite3_close, which ends the connection that owns it. The handle
    // is closed here because the destructor does not run when the constructor throws.
    const std::string reason = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error("cannot lock the store " + storePath + ": " + reason);
  }
}

StoreWriteLock::~StoreWriteLock() {
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db_);
}

std::optional<std::filesystem::path> FolderOnAnotherFileSystem(const std::filesystem::path& near) {
  struct stat here {}, there {};
  if (stat(near.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev) return {};
  std::string name = "/dev/shm/clockvane-test-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) return {};
  return std::filesystem::path(name);
}

std::string ReadFile(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ExceptionText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}

std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find("\r\n", pos);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(pos, end - pos);
    // The stamp takes 19 characters and " - " three more, so the text starts at 22. Lines without
    // that separator stay whole.
    if (line.size() > 22 && line.compare(19, 3, " - ") == 0) line = line.substr(22);
    texts.push_back(line);
    // Steps over the CR LF. After a last line without one, pos passes the size and the loop ends.
    pos = end + 2;
  }
  return texts;
}

std::filesystem::path BinDir() { return CLOCKVANE_BIN_DIR; }

}  // namespace testsupport
