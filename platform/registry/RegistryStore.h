// The settings store: keys and typed values in the shape of the Windows registry, held in one
// SQLite file that several processes may use at once.
//
// Keys are backslash-separated paths below a root ("HKEY_LOCAL_MACHINE\SYSTEM\..."); "HKLM\" is
// accepted for the root. Key paths and value names compare case-insensitively (ASCII) and keep the
// spelling of their first writer. Every call goes to the file: a write is visible to every other
// process at its next read; nothing is cached (a store object keeps only its SQL statements
// prepared). Reads take no write lock; writes do. All members are safe to call from several
// threads. Each read is a read transaction of its own unless a ReadGroup is open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::registry {

enum class ValueKind { String, Dword, Binary };  // REG_SZ, REG_DWORD, REG_BINARY

// "REG_SZ", "REG_DWORD", "REG_BINARY"; KindFromName ignores ASCII case and throws RegistryError
// for any other name.
std::string KindName(ValueKind kind);
ValueKind KindFromName(const std::string& name);

struct Value {
  std::string name;
  ValueKind kind = ValueKind::String;
  std::string text;                 // String
  std::int32_t number = 0;          // Dword
  std::vector<std::uint8_t> bytes;  // Binary

  static Value String(std::string name, std::string text);
  static Value Dword(std::string name, std::int32_t number);
  static Value Binary(std::string name, std::vector<std::uint8_t> bytes);
};

// Any failure of the store (the file cannot be opened, a query fails, a bad key path).
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "HKLM\a\\b\" -> "HKEY_LOCAL_MACHINE\a\b": the canonical spelling of a key path. The first
// part must be a root (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS,
// HKEY_CURRENT_CONFIG or their short forms HKLM, HKCU, HKCR, HKU, HKCC); else RegistryError.
std::string NormalizeKeyPath(const std::string& path);
// True when the first part of `path` names a root (as above).
bool HasRootPrefix(const std::string& path);

// CLOCKVANE_REGISTRY when set and not empty, else /var/lib/clockvane/registry.db.
std::string DefaultStorePath();

class RegistryStore {
 public:
  // Opens (creating it with mode 0600, and its folder, when missing) the store file.
  explicit RegistryStore(const std::string& path);
  ~RegistryStore();
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  const std::string& Path() const;
  // Closes this store's file and opens `path` in its place; references to this object stay
  // valid. On failure the previous file stays open. Must not race with Path().
  void Reopen(const std::string& path);

  bool KeyExists(const std::string& key);
  // The key's path in its stored spelling; nullopt when the key is missing.
  std::optional<std::string> StoredKeyPath(const std::string& key);
  // Creates the key and any missing key above it. A key that exists is only looked up: no write
  // lock is taken, so this never waits for another process's write.
  void CreateKey(const std::string& key);
  // Deletes the key, its values and every key below it. Missing is not an error.
  void DeleteKey(const std::string& key);
  // Keys directly below `parent`, as full paths in their stored spelling.
  std::vector<std::string> SubKeys(const std::string& parent);

  std::optional<Value> Read(const std::string& key, const std::string& name);
  // As Read, but a value of another kind than `kind` throws RegistryError naming the value
  // ("Value "<name>" of <key> is REG_SZ, not REG_DWORD").
  std::optional<Value> ReadAs(const std::string& key, const std::string& name, ValueKind kind);
  // Creates the key when missing; replaces a value of the same name (whatever its kind).
  void Write(const std::string& key, const Value& value);
  // True when a value was deleted.
  bool DeleteValue(const std::string& key, const std::string& name);
  // The values of a key in the order they were first written.
  std::vector<Value> Values(const std::string& key);

  // While it lives, the reads this thread makes through the store share one read transaction, so
  // they cost one lock of the file instead of one each: the values they give are those of one
  // moment. A write ends that transaction (the write is made as usual and the reads after it see
  // it), and so does the group's end: the next read after it goes to the file afresh. Groups may
  // nest; the outermost one ends the transaction. The store serves no other thread meanwhile, so
  // a group holds only reads and local work; a request to a peer made inside one goes under a
  // GroupPause.
  class ReadGroup {
   public:
    explicit ReadGroup(RegistryStore& store);
    ~ReadGroup();
    ReadGroup(const ReadGroup&) = delete;
    ReadGroup& operator=(const ReadGroup&) = delete;

   private:
    RegistryStore& store_;
  };

  // While it lives, the groups this thread has open on the store are set aside: their read
  // transaction ends and other threads are served. When it ends they are back, and the next read
  // begins a new transaction, so the reads after the pause see the store as it is then. For the
  // wait on a peer's answer. Without an open group of this thread it does nothing.
  class GroupPause {
   public:
    explicit GroupPause(RegistryStore& store);
    ~GroupPause();
    GroupPause(const GroupPause&) = delete;
    GroupPause& operator=(const GroupPause&) = delete;

   private:
    RegistryStore& store_;
    int pausedGroups_ = 0;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide store at DefaultStorePath(), opened at first use.
RegistryStore& DefaultStore();
// The process-wide store when it has been opened, else nullptr; it is never opened here.
RegistryStore* OpenedDefaultStore();
// Points DefaultStore() at another file (tests, --store); closes the previous one. Once opened,
// DefaultStore() stays the same object (it is reopened in place), so references stay valid.
void SetDefaultStorePath(const std::string& path);

}  // namespace platform::registry
