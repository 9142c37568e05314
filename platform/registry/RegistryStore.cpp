#include "registry/RegistryStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace platform::registry {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Kinds are stored under the Windows registry's type codes.
constexpr int kStoredString = 1;
constexpr int kStoredBinary = 3;
constexpr int kStoredDword = 4;

struct Root {
  const char* shortName;
  const char* longName;
};
constexpr Root kRoots[] = {
    {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"},
    {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys (
  id        INTEGER PRIMARY KEY AUTOINCREMENT,
  parent_id INTEGER REFERENCES reg_keys(id) ON DELETE CASCADE,
  path      TEXT NOT NULL UNIQUE COLLATE NOCASE
);
CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(parent_id);
CREATE TABLE IF NOT EXISTS reg_values (
  id     INTEGER PRIMARY KEY AUTOINCREMENT,
  key_id INTEGER NOT NULL REFERENCES reg_keys(id) ON DELETE CASCADE,
  name   TEXT NOT NULL COLLATE NOCASE,
  kind   INTEGER NOT NULL,
  data,
  UNIQUE (key_id, name)
);
)sql";

bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::vector<std::string> SplitKeyPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(std::move(part));
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

const Root* FindRoot(const std::string& name) {
  for (const Root& root : kRoots) {
    if (EqualsIgnoringAsciiCase(name, root.shortName) || EqualsIgnoringAsciiCase(name, root.longName)) return &root;
  }
  return nullptr;
}

[[noreturn]] void ThrowSqliteError(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  throw RegistryError(std::string("Settings store ") + (file ? file : "") + ": " + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ThrowSqliteError(db);
}

// One use of a statement prepared on a connection: reset and unbound when it goes out of scope,
// so that no read transaction outlives the call and the next use starts clean.
class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int index, const std::string& text) {
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Bind(int index, std::int64_t number) {
    Check(sqlite3_bind_int64(stmt_, index, number));
    return *this;
  }
  Statement& Bind(int index, const std::vector<std::uint8_t>& bytes) {
    // A null pointer would bind NULL; an empty blob must stay a blob.
    Check(bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                        : sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                                            SQLITE_TRANSIENT));
    return *this;
  }

  // True while a row is available.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    ThrowSqliteError(db_);
  }

  std::int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::string Text(int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))) : std::string();
  }
  std::vector<std::uint8_t> Blob(int column) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return data ? std::vector<std::uint8_t>(data, data + sqlite3_column_bytes(stmt_, column))
                : std::vector<std::uint8_t>();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) ThrowSqliteError(db_);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// An open SQLite file and the statements prepared on it: each is prepared at its first use and
// kept until the connection closes. Values are never kept: every use runs the statement again.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }

  // The read transaction of an open ReadGroup: begun at the first read inside the group, ended by
  // a write or by the group's end. Outside a group every read is a transaction of its own, and a
  // read inside a write transaction is part of that one.
  void JoinGroupRead() {
    if (groups_ == 0 || readOpen_ || sqlite3_get_autocommit(db_) == 0) return;
    Prepared("BEGIN").Step();
    readOpen_ = true;
  }
  void EndGroupRead() noexcept {
    if (!readOpen_) return;
    readOpen_ = false;
    // A failed statement may already have ended it.
    if (sqlite3_get_autocommit(db_) != 0) return;
    try {
      Prepared("COMMIT").Step();
    } catch (const std::exception&) {
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  void OpenGroup() { ++groups_; }
  void CloseGroup() noexcept {
    if (--groups_ == 0) EndGroupRead();
  }
  int Groups() const { return groups_; }
  void SetGroups(int groups) { groups_ = groups; }

  // The statement of `sql` (a text of static storage), ready to bind. One use of a statement
  // must end before the next use of the same text begins.
  Statement Prepared(const char* sql) {
    auto [it, added] = prepared_.try_emplace(sql, nullptr);
    if (added && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second, nullptr) != SQLITE_OK) {
      prepared_.erase(it);
      ThrowSqliteError(db_);
    }
    if (sqlite3_stmt_busy(it->second)) throw std::logic_error(std::string("Settings store: statement in use: ") + sql);
    return Statement(db_, it->second);
  }

 private:
  sqlite3* db_;
  std::unordered_map<std::string_view, sqlite3_stmt*> prepared_;
  int groups_ = 0;
  bool readOpen_ = false;
};

// BEGIN IMMEDIATE takes the write lock up front (waiting up to the busy time-out), so a write
// never fails half-way because another process wrote in between.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& connection) : connection_(connection) {
    connection_.EndGroupRead();
    connection_.Prepared("BEGIN IMMEDIATE").Step();
  }
  ~WriteTransaction() {
    if (!committed_) sqlite3_exec(connection_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void Commit() {
    connection_.Prepared("COMMIT").Step();
    committed_ = true;
  }

 private:
  Connection& connection_;
  bool committed_ = false;
};

void EnsureParentFolder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::exists(folder, ec)) {
    if (!std::filesystem::is_directory(folder, ec))
      throw RegistryError("Cannot open the settings store " + path + ": " + folder.string() + " is not a folder");
    return;
  }
  std::filesystem::create_directories(folder, ec);
  if (ec) throw RegistryError("Cannot create the folder of the settings store " + path + ": " + ec.message());
}

// Creates the file with mode 0600 whatever the umask; an existing file is left as it is.
void CreatePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw RegistryError("Cannot create the settings store " + path + ": " + std::strerror(errno));
  }
  int rc = ::fchmod(fd, S_IRUSR | S_IWUSR);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw RegistryError("Cannot set the mode of the settings store " + path + ": " + std::strerror(err));
}

// Switching to WAL needs a moment of exclusive access; another process opening the file at the
// same time may hold it, so retry within the busy time-out.
void UseWriteAheadLog(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    sqlite3_stmt* pragma = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &pragma, nullptr) != SQLITE_OK) ThrowSqliteError(db);
    int rc = sqlite3_step(pragma);
    const auto* text = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(pragma, 0)) : nullptr;
    std::string mode = text ? text : "";
    sqlite3_finalize(pragma);
    if (rc == SQLITE_ROW) {
      if (!EqualsIgnoringAsciiCase(mode, "wal"))
        throw RegistryError(std::string("Settings store ") + sqlite3_db_filename(db, "main") +
                            ": cannot switch to the WAL journal (mode " + mode + ")");
      return;
    }
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline) ThrowSqliteError(db);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// True when the file already holds the tables and the index of kSchema.
bool HasSchema(Connection& connection) {
  Statement query = connection.Prepared(
      "SELECT count(*) FROM sqlite_master WHERE name IN ('reg_keys', 'reg_values', 'reg_keys_parent')");
  return query.Step() && query.Int(0) == 3;
}

// Creates the schema of a new file. A file that has it is only read, so opening the store never
// waits for another program's write.
void CreateSchema(Connection& connection) {
  if (HasSchema(connection)) return;
  WriteTransaction tx(connection);
  Exec(connection.db(), kSchema);
  tx.Commit();
}

std::unique_ptr<Connection> OpenConnection(const std::string& path) {
  if (path.empty()) throw RegistryError("The settings store path is empty");
  EnsureParentFolder(path);
  CreatePrivateFile(path);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    throw RegistryError("Cannot open the settings store " + path + ": " +
                        (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  UseWriteAheadLog(db.get());
  Exec(db.get(), "PRAGMA foreign_keys=ON");
  auto connection = std::make_unique<Connection>(db.release());
  CreateSchema(*connection);
  return connection;
}

std::optional<std::pair<std::int64_t, std::string>> FindKey(Connection& connection, const std::string& canonicalPath) {
  connection.JoinGroupRead();
  Statement query = connection.Prepared("SELECT id, path FROM reg_keys WHERE path = ?1");
  query.Bind(1, canonicalPath);
  if (!query.Step()) return std::nullopt;
  return std::make_pair(query.Int(0), query.Text(1));
}

// The id of the key, creating it and every missing key above it. Each new key takes its
// parent's stored spelling followed by the caller's spelling of its own name.
std::int64_t EnsureKey(Connection& connection, const std::string& canonicalPath) {
  if (auto found = FindKey(connection, canonicalPath)) return found->first;
  std::optional<std::int64_t> parentId;
  std::string wanted, stored;
  for (const std::string& part : SplitKeyPath(canonicalPath)) {
    wanted += (wanted.empty() ? "" : "\\") + part;
    if (auto found = FindKey(connection, wanted)) {
      parentId = found->first;
      stored = found->second;
      continue;
    }
    stored += (stored.empty() ? "" : "\\") + part;
    Statement insert = connection.Prepared("INSERT INTO reg_keys(parent_id, path) VALUES(?1, ?2)");
    if (parentId) insert.Bind(1, *parentId);
    insert.Bind(2, stored);
    insert.Step();
    parentId = sqlite3_last_insert_rowid(connection.db());
  }
  return *parentId;
}

ValueKind KindFromStored(std::int64_t stored) {
  switch (stored) {
    case kStoredString: return ValueKind::String;
    case kStoredDword: return ValueKind::Dword;
    case kStoredBinary: return ValueKind::Binary;
  }
  throw RegistryError("Settings store: unknown stored value kind " + std::to_string(stored));
}

int StoredKind(ValueKind kind) {
  switch (kind) {
    case ValueKind::String: return kStoredString;
    case ValueKind::Dword: return kStoredDword;
    case ValueKind::Binary: return kStoredBinary;
  }
  return kStoredString;
}

// Columns: name, kind, data.
Value ValueFromRow(Statement& row) {
  Value value;
  value.name = row.Text(0);
  value.kind = KindFromStored(row.Int(1));
  switch (value.kind) {
    case ValueKind::String: value.text = row.Text(2); break;
    case ValueKind::Dword: value.number = static_cast<std::int32_t>(row.Int(2)); break;
    case ValueKind::Binary: value.bytes = row.Blob(2); break;
  }
  return value;
}

struct DefaultStoreState {
  std::mutex mutex;
  std::unique_ptr<RegistryStore> store;
  std::string path;
};

// Never destroyed: objects in other static storage may still hold the default store at exit.
DefaultStoreState& DefaultState() {
  static auto* state = new DefaultStoreState;
  return *state;
}

}  // namespace

std::string KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::String: return "REG_SZ";
    case ValueKind::Dword: return "REG_DWORD";
    case ValueKind::Binary: return "REG_BINARY";
  }
  return "REG_SZ";
}

ValueKind KindFromName(const std::string& name) {
  for (ValueKind kind : {ValueKind::String, ValueKind::Dword, ValueKind::Binary}) {
    if (EqualsIgnoringAsciiCase(name, KindName(kind))) return kind;
  }
  throw RegistryError("Unknown value kind \"" + name + "\": expected REG_SZ, REG_DWORD or REG_BINARY");
}

Value Value::String(std::string name, std::string text) {
  Value value;
  value.name = std::move(name);
  value.kind = ValueKind::String;
  value.text = std::move(text);
  return value;
}

Value Value::Dword(std::string name, std::int32_t number) {
  Value value;
  value.name = std::move(name);
  value.kind = ValueKind::Dword;
  value.number = number;
  return value;
}

Value Value::Binary(std::string name, std::vector<std::uint8_t> bytes) {
  Value value;
  value.name = std::move(name);
  value.kind = ValueKind::Binary;
  value.bytes = std::move(bytes);
  return value;
}

bool HasRootPrefix(const std::string& path) {
  auto parts = SplitKeyPath(path);
  return !parts.empty() && FindRoot(parts.front()) != nullptr;
}

// True when `path` is written as NormalizeKeyPath writes it: a root's long name, then names
// each after one backslash.
bool IsCanonical(const std::string& path) {
  for (const Root& root : kRoots) {
    const std::string_view name = root.longName;
    if (path.compare(0, name.size(), name) != 0) continue;
    if (path.size() == name.size()) return true;
    if (path[name.size()] != '\\' || path.back() == '\\') return false;
    return path.find("\\\\", name.size()) == std::string::npos;
  }
  return false;
}

std::string NormalizeKeyPath(const std::string& path) {
  if (IsCanonical(path)) return path;  // every settings access: no need to take it apart
  auto parts = SplitKeyPath(path);
  const Root* root = parts.empty() ? nullptr : FindRoot(parts.front());
  if (root == nullptr)
    throw RegistryError("Invalid key path \"" + path + "\": it must begin with a root such as HKEY_LOCAL_MACHINE or HKLM");
  std::string canonical = root->longName;
  for (std::size_t i = 1; i < parts.size(); ++i) canonical += "\\" + parts[i];
  return canonical;
}

std::string DefaultStorePath() {
  const char* env = std::getenv("CLOCKVANE_REGISTRY");
  return (env && *env) ? env : "/var/lib/clockvane/registry.db";
}

struct RegistryStore::Impl {
  // Recursive: a thread's ReadGroup holds it while that thread's reads lock it again.
  std::recursive_mutex mutex;
  std::string path;
  std::unique_ptr<Connection> connection;
  // The thread whose groups are open (the connection counts them): written only under the mutex.
  std::thread::id groupThread;
};

RegistryStore::RegistryStore(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->connection = OpenConnection(path);
  impl_->path = path;
}

RegistryStore::~RegistryStore() = default;

const std::string& RegistryStore::Path() const { return impl_->path; }

void RegistryStore::Reopen(const std::string& path) {
  std::unique_ptr<Connection> fresh = OpenConnection(path);
  std::lock_guard lock(impl_->mutex);
  fresh->SetGroups(impl_->connection->Groups());
  std::swap(impl_->connection, fresh);
  impl_->path = path;
}

RegistryStore::ReadGroup::ReadGroup(RegistryStore& store) : store_(store) {
  store_.impl_->mutex.lock();
  store_.impl_->connection->OpenGroup();
  store_.impl_->groupThread = std::this_thread::get_id();
}

RegistryStore::ReadGroup::~ReadGroup() {
  store_.impl_->connection->CloseGroup();
  if (store_.impl_->connection->Groups() == 0) store_.impl_->groupThread = {};
  store_.impl_->mutex.unlock();
}

RegistryStore::GroupPause::GroupPause(RegistryStore& store) : store_(store) {
  Impl& impl = *store_.impl_;
  // Immediate when this thread holds a group; otherwise no group of this thread is open.
  std::lock_guard lock(impl.mutex);
  if (impl.groupThread != std::this_thread::get_id()) return;
  pausedGroups_ = impl.connection->Groups();
  impl.connection->EndGroupRead();
  impl.connection->SetGroups(0);
  impl.groupThread = {};
  for (int i = 0; i < pausedGroups_; ++i) impl.mutex.unlock();
}

RegistryStore::GroupPause::~GroupPause() {
  if (pausedGroups_ == 0) return;
  Impl& impl = *store_.impl_;
  for (int i = 0; i < pausedGroups_; ++i) impl.mutex.lock();
  impl.connection->SetGroups(pausedGroups_);
  impl.groupThread = std::this_thread::get_id();
}

bool RegistryStore::KeyExists(const std::string& key) { return StoredKeyPath(key).has_value(); }

std::optional<std::string> RegistryStore::StoredKeyPath(const std::string& key) {
  const std::string canonical = NormalizeKeyPath(key);
  std::lock_guard lock(impl_->mutex);
  auto found = FindKey(*impl_->connection, canonical);
  if (!found) return std::nullopt;
  return found->second;
}

void RegistryStore::CreateKey(const std::string& key) {
  const std::string canonical = NormalizeKeyPath(key);
  std::lock_guard lock(impl_->mutex);
  Connection& connection = *impl_->connection;
  if (FindKey(connection, canonical)) return;
  WriteTransaction tx(connection);
  EnsureKey(connection, canonical);
  tx.Commit();
}

void RegistryStore::DeleteKey(const std::string& key) {
  const std::string canonical = NormalizeKeyPath(key);
  std::lock_guard lock(impl_->mutex);
  WriteTransaction tx(*impl_->connection);
  Statement remove = impl_->connection->Prepared("DELETE FROM reg_keys WHERE path = ?1");  // keys below and values cascade
  remove.Bind(1, canonical).Step();
  tx.Commit();
}

std::vector<std::string> RegistryStore::SubKeys(const std::string& parent) {
  const std::string canonical = NormalizeKeyPath(parent);
  std::lock_guard lock(impl_->mutex);
  impl_->connection->JoinGroupRead();
  Statement query = impl_->connection->Prepared(
      "SELECT child.path FROM reg_keys child JOIN reg_keys parent ON child.parent_id = parent.id "
      "WHERE parent.path = ?1 ORDER BY child.path");
  query.Bind(1, canonical);
  std::vector<std::string> keys;
  while (query.Step()) keys.push_back(query.Text(0));
  return keys;
}

std::optional<Value> RegistryStore::Read(const std::string& key, const std::string& name) {
  const std::string canonical = NormalizeKeyPath(key);
  std::lock_guard lock(impl_->mutex);
  impl_->connection->JoinGroupRead();
  Statement query = impl_->connection->Prepared(
      "SELECT v.name, v.kind, v.data FROM reg_values v JOIN reg_keys k ON v.key_id = k.id "
      "WHERE k.path = ?1 AND v.name = ?2");
  query.Bind(1, canonical).Bind(2, name);
  if (!query.Step()) return std::nullopt;
  return ValueFromRow(query);
}

std::optional<Value> RegistryStore::ReadAs(const std::string& key, const std::string& name, ValueKind kind) {
  auto value = Read(key, name);
  if (value && value->kind != kind) {
    throw RegistryError("Value \"" + value->name + "\" of " + NormalizeKeyPath(key) + " is " + KindName(value->kind) +
                        ", not " + KindName(kind));
  }
  return value;
}

void RegistryStore::Write(const std::string& key, const Value& value) {
  const std::string canonical = NormalizeKeyPath(key);
  std::lock_guard lock(impl_->mutex);
  Connection& connection = *impl_->connection;
  WriteTransaction tx(connection);
  const std::int64_t keyId = EnsureKey(connection, canonical);
  // An upsert keeps the row, so the value keeps its place and its first spelling.
  Statement upsert = connection.Prepared(
      "INSERT INTO reg_values(key_id, name, kind, data) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(key_id, name) DO UPDATE SET kind = excluded.kind, data = excluded.data");
  upsert.Bind(1, keyId).Bind(2, value.name).Bind(3, static_cast<std::int64_t>(StoredKind(value.kind)));
  switch (value.kind) {
    case ValueKind::String: upsert.Bind(4, value.text); break;
    case ValueKind::Dword: upsert.Bind(4, static_cast<std::int64_t>(value.number)); break;
    case ValueKind::Binary: upsert.Bind(4, value.bytes); break;
  }
  upsert.Step();
  tx.Commit();
}

bool RegistryStore::DeleteValue(const std::string& key, const std::string& name) {
  const std::string canonical = NormalizeKeyPath(key);
  std::lock_guard lock(impl_->mutex);
  Connection& connection = *impl_->connection;
  WriteTransaction tx(connection);
  Statement remove = connection.Prepared(
      "DELETE FROM reg_values WHERE key_id = (SELECT id FROM reg_keys WHERE path = ?1) AND name = ?2");
  remove.Bind(1, canonical).Bind(2, name).Step();
  const bool deleted = sqlite3_changes(connection.db()) > 0;
  tx.Commit();
  return deleted;
}

std::vector<Value> RegistryStore::Values(const std::string& key) {
  const std::string canonical = NormalizeKeyPath(key);
  std::lock_guard lock(impl_->mutex);
  impl_->connection->JoinGroupRead();
  Statement query = impl_->connection->Prepared(
      "SELECT v.name, v.kind, v.data FROM reg_values v JOIN reg_keys k ON v.key_id = k.id "
      "WHERE k.path = ?1 ORDER BY v.id");
  query.Bind(1, canonical);
  std::vector<Value> values;
  while (query.Step()) values.push_back(ValueFromRow(query));
  return values;
}

RegistryStore& DefaultStore() {
  DefaultStoreState& state = DefaultState();
  std::lock_guard lock(state.mutex);
  if (!state.store) state.store = std::make_unique<RegistryStore>(state.path.empty() ? DefaultStorePath() : state.path);
  return *state.store;
}

RegistryStore* OpenedDefaultStore() {
  DefaultStoreState& state = DefaultState();
  std::lock_guard lock(state.mutex);
  return state.store.get();
}

void SetDefaultStorePath(const std::string& path) {
  DefaultStoreState& state = DefaultState();
  std::lock_guard lock(state.mutex);
  if (state.store) state.store->Reopen(path);
  state.path = path;
}

}  // namespace platform::registry
