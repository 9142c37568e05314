#include "TdmDDBB.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OwnSideFailure.h"
#include "TAppService.h"

TdmDDBB* dmDDBB = nullptr;

namespace {

// ---- schema -------------------------------------------------------------------------------

constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS fitxatges ("
    "user_id TEXT NOT NULL, tnakey TEXT NOT NULL, datetime TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS fitxatges_agrupats_device ("
    "user_id TEXT NOT NULL, tnakey TEXT NOT NULL, datetime TEXT NOT NULL, device_id TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tnakey ("
    "user_id TEXT PRIMARY KEY NOT NULL, tipus TEXT NOT NULL, id TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS timeoffleaves ("
    "user_id TEXT PRIMARY KEY NOT NULL, type_id TEXT NOT NULL, leave_id TEXT NOT NULL, datahora TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS observations ("
    "user_id TEXT PRIMARY KEY NOT NULL, obs TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS user_pin ("
    "user_id TEXT PRIMARY KEY NOT NULL, pin TEXT NOT NULL DEFAULT '', pin_encrypted TEXT NOT NULL DEFAULT '')",
};

// Columns added after the first version of the file, in the order they were added.
constexpr const char* kAddColumns[] = {
    "ALTER TABLE fitxatges_agrupats_device ADD COLUMN user_group_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE fitxatges_agrupats_device ADD COLUMN user_title TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE fitxatges_agrupats_device ADD COLUMN user_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE fitxatges_agrupats_device ADD COLUMN user_email TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE fitxatges ADD COLUMN api_other_num INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE fitxatges_agrupats_device ADD COLUMN api_other_num INTEGER NOT NULL DEFAULT 0",
};

// The queue's order, but for the row number that ends it: the punch's instant, so that devices in
// other zones and the repeated hour of the autumn change keep the order in which the punches
// happened; texts that are no date-time by their text; the endpoint number.
const std::string kQueueOrderTerms =
    "julianday(datetime), CASE WHEN julianday(datetime) IS NULL THEN datetime END, api_other_num";

// The queue's indexes: the reading's look-up of a device's punch by its instant before it queues
// one, the drain's head read in the queue's order (every index ends with the row number) and the
// drain's deletion of a delivered punch.
const std::string kCreateQueueIndexes[] = {
    "CREATE INDEX IF NOT EXISTS fitxatges_agrupats_device_punch_instant "
    "ON fitxatges_agrupats_device (user_id, tnakey, device_id, api_other_num, julianday(datetime))",
    "CREATE INDEX IF NOT EXISTS fitxatges_agrupats_device_order ON fitxatges_agrupats_device (" + kQueueOrderTerms +
        ")",
    "CREATE INDEX IF NOT EXISTS fitxatges_agrupats_device_delivered "
    "ON fitxatges_agrupats_device (user_id, tnakey, datetime, api_other_num)",
};
// Indexes of earlier versions that those above replace.
constexpr const char* kDropReplacedIndexes[] = {
    "DROP INDEX IF EXISTS fitxatges_agrupats_device_punch",
};

// ---- statements ---------------------------------------------------------------------------

const std::string kFitxatgeInsert =
    "INSERT OR IGNORE INTO fitxatges (user_id, tnakey, datetime, api_other_num) "
    "VALUES (:user_id, :tnakey, :datetime, :api_other_num)";
const std::string kFitxatgeDelete =
    "DELETE FROM fitxatges WHERE user_id = :user_id AND tnakey = :tnakey AND datetime = :datetime "
    "AND api_other_num = :api_other_num";

const std::string kQueueInsert =
    "INSERT OR IGNORE INTO fitxatges_agrupats_device "
    "(user_id, user_name, user_email, tnakey, datetime, user_group_id, user_title, device_id, api_other_num) "
    "VALUES (:user_id, :user_name, :user_email, :tnakey, :datetime, :user_group_id, :user_title, :device_id, "
    ":api_other_num)";
const std::string kQueueSelect =
    "SELECT user_id, user_name, user_email, tnakey, datetime, user_group_id, user_title, device_id, api_other_num "
    "FROM fitxatges_agrupats_device ";
const std::string kQueueOrder = "ORDER BY " + kQueueOrderTerms + ", rowid LIMIT 1";
const std::string kQueueHead = kQueueSelect + kQueueOrder;

// ":<name>0, :<name>1, ..." for `count` bound values.
std::string Placeholders(const std::string& name, std::size_t count) {
  std::string placeholders;
  for (std::size_t i = 0; i < count; ++i) placeholders += (i == 0 ? ":" : ", :") + name + std::to_string(i);
  return placeholders;
}

// The head among the endpoint rows not of `heldEndpoints` endpoints (bound as :held0, ...) and
// the Factorial rows not of `heldUsers` users (bound as :user0, ...).
std::string QueueHeadExceptSql(std::size_t heldEndpoints, std::size_t heldUsers) {
  std::string where;
  if (heldEndpoints > 0) {
    where += "(api_other_num = 0 OR api_other_num NOT IN (" + Placeholders("held", heldEndpoints) + ")) ";
  }
  if (heldUsers > 0) {
    where += std::string(where.empty() ? "" : "AND ") + "(api_other_num <> 0 OR user_id NOT IN (" +
             Placeholders("user", heldUsers) + ")) ";
  }
  return where.empty() ? kQueueHead : kQueueSelect + "WHERE " + where + kQueueOrder;
}
const std::string kQueueDelete =
    "DELETE FROM fitxatges_agrupats_device WHERE user_id = :user_id AND tnakey = :tnakey "
    "AND datetime = :datetime AND api_other_num = :api_other_num";
// Equal instants may be written with other offsets; a text that is no date-time (no instant)
// equals itself only. The instant is the last term of the look-up index.
const std::string kQueueQueued =
    "SELECT COUNT(*) FROM fitxatges_agrupats_device WHERE user_id = :user_id AND tnakey = :tnakey "
    "AND device_id = :device_id AND api_other_num = :api_other_num "
    "AND julianday(datetime) IS julianday(:datetime) AND (julianday(:datetime) IS NOT NULL OR datetime = :datetime)";
const std::string kQueueLastRow = "SELECT COALESCE(MAX(rowid), 0) FROM fitxatges_agrupats_device";
const std::string kQueueDeleteAfter = "DELETE FROM fitxatges_agrupats_device WHERE rowid > :last_row";

const std::string kTnaKeySelect = "SELECT tipus, id FROM tnakey WHERE user_id = :user_id";
const std::string kTnaKeyUpsert =
    "INSERT INTO tnakey (user_id, tipus, id) VALUES (:user_id, :tipus, :id) "
    "ON CONFLICT (user_id) DO UPDATE SET tipus = excluded.tipus, id = excluded.id";
const std::string kTnaKeyUpdate = "UPDATE tnakey SET tipus = :tipus, id = :id WHERE user_id = :user_id";
const std::string kTnaKeyDelete = "DELETE FROM tnakey WHERE user_id = :user_id";

const std::string kLeaveSelect = "SELECT type_id, leave_id, datahora FROM timeoffleaves WHERE user_id = :user_id";
const std::string kLeaveDelete = "DELETE FROM timeoffleaves WHERE user_id = :user_id";
const std::string kLeaveInsertOrIgnore =
    "INSERT OR IGNORE INTO timeoffleaves (user_id, type_id, leave_id, datahora) "
    "VALUES (:user_id, :type_id, :leave_id, :datahora)";
const std::string kLeaveUpsert =
    "INSERT INTO timeoffleaves (user_id, type_id, leave_id, datahora) "
    "VALUES (:user_id, :type_id, :leave_id, :datahora) "
    "ON CONFLICT (user_id) DO UPDATE SET type_id = excluded.type_id, leave_id = excluded.leave_id, "
    "datahora = excluded.datahora";

const std::string kObsSelect = "SELECT obs FROM observations WHERE user_id = :user_id";
const std::string kObsDelete = "DELETE FROM observations WHERE user_id = :user_id";
const std::string kObsUpsert =
    "INSERT INTO observations (user_id, obs) VALUES (:user_id, :obs) "
    "ON CONFLICT (user_id) DO UPDATE SET obs = excluded.obs";

const std::string kPinSelect = "SELECT pin, pin_encrypted FROM user_pin WHERE user_id = :user_id";
const std::string kPinUpsert =
    "INSERT INTO user_pin (user_id, pin, pin_encrypted) VALUES (:user_id, :pin, :pin_encrypted) "
    "ON CONFLICT (user_id) DO UPDATE SET pin = excluded.pin, pin_encrypted = excluded.pin_encrypted";

// ---- failures -----------------------------------------------------------------------------

// The database's message without the access layer's context: that context repeats the bound
// values, which may be personal data and must not reach a log.
std::string CauseText(const std::exception& e) {
  const auto* dbError = dynamic_cast<const soci::soci_error*>(&e);
  if (dbError == nullptr) return e.what();
  std::string message = dbError->get_error_message();
  // "sqlite3_statement_backend::prepare: no such table: x" -> "no such table: x"
  if (message.rfind("sqlite3_", 0) == 0) {
    const auto colon = message.find(": ");
    if (colon != std::string::npos) message.erase(0, colon + 2);
  }
  return message;
}

bool IsBusy(const std::exception& e) {
  const auto* sqliteError = dynamic_cast<const soci::sqlite3_soci_error*>(&e);
  return sqliteError != nullptr && (sqliteError->result() & 0xff) == SQLITE_BUSY;
}

bool IsDuplicateColumn(const std::exception& e) {
  return CauseText(e).find("duplicate column name") != std::string::npos;
}

// Runs `body`; any failure is raised again as `prefix` followed by `more` and its cause, the text
// joined only then.
template <typename Body>
auto Guarded(const std::string& prefix, const char* more, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    throw LocalStoreError(prefix + more + CauseText(e));
  }
}
template <typename Body>
auto Guarded(const std::string& prefix, Body&& body) -> decltype(body()) {
  return Guarded(prefix, "", std::forward<Body>(body));
}

// ---- running prepared statements ----------------------------------------------------------

struct FinalizeStatement {
  void operator()(sqlite_api::sqlite3_stmt* statement) const { sqlite_api::sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite_api::sqlite3_stmt, FinalizeStatement>;

// One run of a prepared statement: values bound by position, rows stepped through and read. When
// the run ends the statement is reset and its values unbound, so that it holds no lock and no
// pointer into the caller's values. Failures are raised with the database's own message.
class StatementRun {
 public:
  StatementRun(sqlite_api::sqlite3* db, sqlite_api::sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  ~StatementRun() {
    sqlite_api::sqlite3_reset(statement_);
    sqlite_api::sqlite3_clear_bindings(statement_);
  }
  StatementRun(const StatementRun&) = delete;
  StatementRun& operator=(const StatementRun&) = delete;

  // The text stays the caller's: it must outlive the run.
  void Bind(int position, const std::string& text) {
    Check(sqlite_api::sqlite3_bind_text(statement_, position, text.data(), static_cast<int>(text.size()),
                                        SQLITE_STATIC));
  }
  void Bind(int position, std::int32_t number) { Check(sqlite_api::sqlite3_bind_int(statement_, position, number)); }
  void Bind(int position, std::int64_t number) {
    Check(sqlite_api::sqlite3_bind_int64(statement_, position, number));
  }
  // Binds one value to each of the statement's placeholders, in their order.
  template <typename... Values>
  void BindAll(const Values&... values) {
    if (sqlite_api::sqlite3_bind_parameter_count(statement_) != static_cast<int>(sizeof...(values)))
      throw std::logic_error(std::string("wrong number of values for ") + sqlite_api::sqlite3_sql(statement_));
    int position = 0;
    (Bind(++position, values), ...);
  }

  // Steps to the next row: false when there is none.
  bool Step() {
    const int rc = sqlite_api::sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) Fail();
    return false;
  }
  // Reads the current row's columns, in order.
  template <typename... Columns>
  void ReadAll(Columns&... columns) const {
    int column = 0;
    (Read(column++, columns), ...);
  }

 private:
  void Read(int column, std::string& text) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite_api::sqlite3_column_text(statement_, column));
    const auto size = static_cast<std::size_t>(sqlite_api::sqlite3_column_bytes(statement_, column));
    text.assign(bytes != nullptr ? bytes : "", size);
  }
  void Read(int column, std::int32_t& number) const { number = sqlite_api::sqlite3_column_int(statement_, column); }
  void Read(int column, std::int64_t& number) const { number = sqlite_api::sqlite3_column_int64(statement_, column); }
  void Check(int rc) const {
    if (rc != SQLITE_OK) Fail();
  }
  [[noreturn]] void Fail() const { throw LocalStoreError(sqlite_api::sqlite3_errmsg(db_)); }

  sqlite_api::sqlite3* db_;
  sqlite_api::sqlite3_stmt* statement_;
};

// ---- the file -----------------------------------------------------------------------------

constexpr mode_t kPrivateMode = S_IRUSR | S_IWUSR;

[[noreturn]] void ThrowFileError(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

// Creates the file with mode 0600 whatever the umask, or narrows an existing file (and its
// journal files) to that mode. SQLite gives the journal files it creates the mode of the file.
void MakePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateMode);
  if (fd >= 0) {
    const int rc = ::fchmod(fd, kPrivateMode);
    const int err = errno;
    ::close(fd);
    if (rc != 0) ThrowFileError("Cannot set the mode of the local store", path, err);
    return;
  }
  if (errno != EEXIST) ThrowFileError("Cannot create the local store", path, errno);
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
      if (errno == ENOENT && file != path) continue;
      ThrowFileError("Cannot read the local store", file, errno);
    }
    if (!S_ISREG(st.st_mode)) throw std::runtime_error("The local store " + file + " is not a file");
    if ((st.st_mode & 07777) != kPrivateMode && ::chmod(file.c_str(), kPrivateMode) != 0)
      ThrowFileError("Cannot set the mode of the local store", file, errno);
  }
}

sqlite_api::sqlite3* NativeHandle(soci::session& session) {
  return static_cast<soci::sqlite3_session_backend*>(session.get_backend())->conn_;
}

// Switching to WAL needs a moment of sole access to the file; another connection may hold it,
// so the switch is retried within the busy time-out.
void UseWriteAheadLog(soci::session& session, std::chrono::milliseconds busyTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + busyTimeout;
  for (;;) {
    try {
      std::string mode;
      session << "PRAGMA journal_mode = WAL", soci::into(mode);
      if (mode != "wal") throw std::runtime_error("cannot switch to the WAL journal (journal mode " + mode + ")");
      return;
    } catch (const std::exception& e) {
      if (!IsBusy(e) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One write transaction of one connection, whose statements `run` runs; rolled back unless
// committed.
template <typename Run>
class WriteTransaction {
 public:
  explicit WriteTransaction(Run run) : run_(std::move(run)) { run_("BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (committed_) return;
    try {
      run_("ROLLBACK");
    } catch (const std::exception&) {
      // The transaction ends with the connection at the latest.
    }
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void Commit() {
    run_("COMMIT");
    committed_ = true;
  }

 private:
  Run run_;
  bool committed_ = false;
};

// Creates the missing tables, adds the missing columns and creates the missing indexes, all or
// nothing.
void CreateOrUpgradeSchema(soci::session& session) {
  WriteTransaction transaction([&](const std::string& sql) { session << sql; });
  for (const char* sql : kCreateTables) session << sql;
  for (const char* sql : kAddColumns) {
    try {
      session << sql;
    } catch (const std::exception& e) {
      if (!IsDuplicateColumn(e)) throw;
    }
  }
  for (const char* sql : kDropReplacedIndexes) session << sql;
  for (const std::string& sql : kCreateQueueIndexes) session << sql;
  transaction.Commit();
}

// A savepoint's name goes into the statement's text: only letters, digits and "_" may.
const std::string& CheckedSavepointName(const std::string& name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_';
  });
  if (!plain) throw std::invalid_argument("A savepoint name must be letters, digits and \"_\": " + name);
  return name;
}

std::string Hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

// ---- the connection's statements ----------------------------------------------------------

// The statements of one connection, each prepared at its first use and kept until the connection
// closes. Failures are raised with the database's own message.
class TdmDDBB::Statements {
 public:
  explicit Statements(sqlite_api::sqlite3* db) : db_(db) {}
  sqlite_api::sqlite3* db() const { return db_; }

  // The statement of `sql`, prepared at its first use.
  sqlite_api::sqlite3_stmt* Of(const std::string& sql) {
    auto found = bySql_.find(sql);
    if (found == bySql_.end()) found = bySql_.emplace(sql, Prepare(sql)).first;
    return found->second.get();
  }
  // The statement of `sql` in a place that keeps one statement, for texts that take many shapes
  // over a connection's life: the statement of another text kept there is dropped.
  sqlite_api::sqlite3_stmt* OfLatestShape(const std::string& sql) {
    if (latest_ == nullptr || latestSql_ != sql) {
      latest_ = Prepare(sql);
      latestSql_ = sql;
    }
    return latest_.get();
  }

  // Runs a statement that returns no rows; gives the number of rows it changed.
  template <typename... Values>
  long long Execute(const std::string& sql, const Values&... values) {
    StatementRun run(db_, Of(sql));
    run.BindAll(values...);
    run.Step();
    return sqlite_api::sqlite3_changes(db_);
  }
  // Runs a query with `values` bound and reads its first row into `columns`; false, the columns
  // unchanged, when it gives no row.
  template <typename... Values, typename... Columns>
  bool QueryRow(const std::string& sql, const std::tuple<Values...>& values, Columns&... columns) {
    StatementRun run(db_, Of(sql));
    std::apply([&](const auto&... value) { run.BindAll(value...); }, values);
    if (!run.Step()) return false;
    run.ReadAll(columns...);
    return true;
  }

 private:
  StatementPtr Prepare(const std::string& sql) const {
    sqlite_api::sqlite3_stmt* statement = nullptr;
    if (sqlite_api::sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                       &statement, nullptr) != SQLITE_OK)
      throw LocalStoreError(sqlite_api::sqlite3_errmsg(db_));
    return StatementPtr(statement);
  }

  sqlite_api::sqlite3* db_;
  std::unordered_map<std::string, StatementPtr> bySql_;
  std::string latestSql_;
  StatementPtr latest_;
};

TdmDDBB::TdmDDBB() = default;

TdmDDBB::~TdmDDBB() {
  try {
    desconnectar();
  } catch (const std::exception&) {
    // Closing at the end of the program has no one left to tell.
  }
}

std::string TdmDDBB::PathInServiceFolder() { return TAppService::GetPathServei() + kFileName; }

void TdmDDBB::SetBusyTimeout(std::chrono::milliseconds timeout) {
  busyTimeout_ = timeout;
  if (session_) sqlite_api::sqlite3_busy_timeout(NativeHandle(*session_), static_cast<int>(busyTimeout_.count()));
}

// ---- connection ---------------------------------------------------------------------------

void TdmDDBB::connectar(const std::string& bbdd) {
  desconnectar();
  if (bbdd.empty()) throw std::runtime_error("The local store file name is empty");
  // The access layer reads the file name from a connection text in which it stands quoted.
  if (bbdd.find('"') != std::string::npos)
    throw std::runtime_error("The local store file name may not hold a double quote: " + bbdd);
  MakePrivateFile(bbdd);
  try {
    auto session = std::make_unique<soci::session>(*soci::factory_sqlite3(), "db=\"" + bbdd + "\"");
    sqlite_api::sqlite3_busy_timeout(NativeHandle(*session), static_cast<int>(busyTimeout_.count()));
    UseWriteAheadLog(*session, busyTimeout_);
    CreateOrUpgradeSchema(*session);
    statements_ = std::make_unique<Statements>(NativeHandle(*session));
    session_ = std::move(session);
  } catch (const std::exception& e) {
    throw LocalStoreError("Cannot open the local store " + bbdd + ": " + CauseText(e));
  }
}

void TdmDDBB::desconnectar() {
  if (!session_) return;
  statements_.reset();  // a connection closes only once its statements are gone
  auto session = std::move(session_);
  try {
    session->close();
  } catch (const std::exception& e) {
    throw LocalStoreError(CauseText(e));
  }
}

bool TdmDDBB::Connectat() const { return session_ != nullptr; }

TdmDDBB::Statements& TdmDDBB::Connection() {
  if (!statements_) throw LocalStoreError("The local store is not connected");
  return *statements_;
}

template <typename... Values>
long long TdmDDBB::execute(const std::string& sql, const Values&... values) {
  Statements& statements = Connection();
  try {
    return statements.Execute(sql, values...);
  } catch (const std::exception&) {
    throw LocalStoreError("ERROR on \"ddbb.execute\": " + sql);
  }
}

// ---- recorded punches ---------------------------------------------------------------------

void TdmDDBB::FitxatgeInsert(const std::string& _user_id, const std::string& _tnakey, const std::string& _datetime,
                             std::int32_t _api_other_num) {
  execute(kFitxatgeInsert, _user_id, _tnakey, _datetime, _api_other_num);
}

bool TdmDDBB::FitxatgeExistent(const std::string& _user_id, const std::string& _tnakey, const std::string& _datetime,
                               std::int32_t _api_other_num) {
  Guarded("-> ERROR: ", [&] { Connection(); });
  // One statement counts and consumes the equal rows.
  return Guarded(kFitxatgeDelete + "-> ERROR: ",
                 [&] { return execute(kFitxatgeDelete, _user_id, _tnakey, _datetime, _api_other_num) > 0; });
}

// ---- the punch queue ----------------------------------------------------------------------

void TdmDDBB::FitxatgeAgrupatDeviceInsert(const std::string& _user_id, const std::string& _user_name,
                                          const std::string& _user_email, const std::string& _tnakey,
                                          const std::string& _datetime, const std::string& _user_group_id,
                                          const std::string& _user_title, const std::string& _device_id,
                                          std::int32_t _api_other_num) {
  execute(kQueueInsert, _user_id, _user_name, _user_email, _tnakey, _datetime, _user_group_id, _user_title, _device_id,
          _api_other_num);
}

bool TdmDDBB::FitxatgeAgrupatDeviceGetFirst(std::string& _user_id, std::string& _user_name, std::string& _user_email,
                                            std::string& _tnakey, std::string& _datetime,
                                            std::string& _user_group_id, std::string& _user_title,
                                            std::string& _device_id, std::int32_t& _api_other_num) {
  return QueueHeadExcept({}, {}, "FitxatgeAgrupatDeviceGetFirst", _user_id, _user_name, _user_email, _tnakey, _datetime,
                         _user_group_id, _user_title, _device_id, _api_other_num);
}

bool TdmDDBB::FitxatgeAgrupatDeviceGetFirstExcept(const std::set<std::int32_t>& heldEndpoints,
                                                  const std::set<std::string>& heldUsers, std::string& _user_id,
                                                  std::string& _user_name, std::string& _user_email,
                                                  std::string& _tnakey, std::string& _datetime,
                                                  std::string& _user_group_id, std::string& _user_title,
                                                  std::string& _device_id, std::int32_t& _api_other_num) {
  return QueueHeadExcept(heldEndpoints, heldUsers, "FitxatgeAgrupatDeviceGetFirstExcept", _user_id, _user_name, _user_email,
                         _tnakey, _datetime, _user_group_id, _user_title, _device_id, _api_other_num);
}

bool TdmDDBB::QueueHeadExcept(const std::set<std::int32_t>& heldEndpoints, const std::set<std::string>& heldUsers,
                              const char* operation,
                              std::string& _user_id, std::string& _user_name, std::string& _user_email,
                              std::string& _tnakey, std::string& _datetime, std::string& _user_group_id,
                              std::string& _user_title, std::string& _device_id, std::int32_t& _api_other_num) {
  const std::string sql = QueueHeadExceptSql(heldEndpoints.size(), heldUsers.size());
  return Guarded(sql + "-> \"" + operation + "\" ERROR: ", [&] {
    Statements& statements = Connection();
    // The held rows grow during a drain, each time a new shape of the statement: only the
    // latest shape is kept.
    const bool holdsNone = heldEndpoints.empty() && heldUsers.empty();
    StatementRun run(statements.db(), holdsNone ? statements.Of(sql) : statements.OfLatestShape(sql));
    int position = 0;
    for (const std::int32_t endpoint : heldEndpoints) run.Bind(++position, endpoint);
    for (const std::string& user : heldUsers) run.Bind(++position, user);
    if (!run.Step()) return false;
    run.ReadAll(_user_id, _user_name, _user_email, _tnakey, _datetime, _user_group_id, _user_title, _device_id,
                _api_other_num);
    return true;
  });
}

void TdmDDBB::FitxatgeAgrupatDeviceDeleteFirst(const std::string& _user_id, const std::string& _tnakey,
                                               const std::string& _datetime, std::int32_t _api_other_num) {
  Guarded(kQueueDelete + "-> \"FitxatgeAgrupatDeviceDeleteFirst\" ERROR: ",
          [&] { execute(kQueueDelete, _user_id, _tnakey, _datetime, _api_other_num); });
}

bool TdmDDBB::FitxatgeAgrupatDeviceQueued(const std::string& _user_id, const std::string& _tnakey,
                                          const std::string& _datetime, const std::string& _device_id,
                                          std::int32_t _api_other_num) {
  return Guarded(kQueueQueued, "-> \"FitxatgeAgrupatDeviceQueued\" ERROR: ", [&] {
    std::int64_t count = 0;
    Connection().QueryRow(kQueueQueued, std::tie(_user_id, _tnakey, _device_id, _api_other_num, _datetime), count);
    return count > 0;
  });
}

std::int64_t TdmDDBB::FitxatgeAgrupatDeviceLastRow() {
  return Guarded("FitxatgeAgrupatDeviceLastRow ERROR: ", [&] {
    std::int64_t lastRow = 0;
    Connection().QueryRow(kQueueLastRow, std::tuple<>(), lastRow);
    return lastRow;
  });
}

void TdmDDBB::FitxatgeAgrupatDeviceDeleteAfter(std::int64_t _last_row) {
  Guarded("FitxatgeAgrupatDeviceDeleteAfter ERROR: ", [&] { execute(kQueueDeleteAfter, _last_row); });
}

// ---- transactions -------------------------------------------------------------------------

void TdmDDBB::BeginTransaction() { execute("BEGIN IMMEDIATE"); }

void TdmDDBB::CommitTransaction() { execute("COMMIT"); }

void TdmDDBB::RollbackTransaction() {
  // A failed statement may already have ended the transaction.
  if (sqlite_api::sqlite3_get_autocommit(Connection().db()) == 0) execute("ROLLBACK");
}

void TdmDDBB::Savepoint(const std::string& name) { execute("SAVEPOINT " + CheckedSavepointName(name)); }

void TdmDDBB::RollbackToSavepoint(const std::string& name) {
  execute("ROLLBACK TO SAVEPOINT " + CheckedSavepointName(name));
}

void TdmDDBB::ReleaseSavepoint(const std::string& name) {
  execute("RELEASE SAVEPOINT " + CheckedSavepointName(name));
}

// ---- last action --------------------------------------------------------------------------

bool TdmDDBB::SetGetAndDelete_tnaKey(const std::string& _user_id, const std::string& _tipus, const std::string& _id,
                                     std::string& _last_tipus, std::string& _last_id) {
  return Guarded("SetGetAndDelete_tnaKey ERROR: ", [&] {
    std::string lastTipus, lastId;
    Connection().QueryRow(kTnaKeySelect, std::tie(_user_id), lastTipus, lastId);
    execute(kTnaKeyUpsert, _user_id, _tipus, _id);
    _last_tipus = lastTipus;
    _last_id = lastId;
    return true;
  });
}

bool TdmDDBB::Set_tnaKey(const std::string& _user_id, const std::string& _tipus, const std::string& _id) {
  return Guarded("Set_tnaKey ERROR: ", [&] {
    execute(kTnaKeyUpdate, _tipus, _id, _user_id);
    return true;
  });
}

// ---- open leaves --------------------------------------------------------------------------

void TdmDDBB::GetAndDelete_timeOffLeaves(const std::string& _user_id, std::string& _type_id, std::string& _leave_id,
                                         std::string& _datahora) {
  Guarded("GetAndDelete_timeOffLeaves ERROR: ", [&] {
    std::string typeId, leaveId, datahora;
    if (!Connection().QueryRow(kLeaveSelect, std::tie(_user_id), typeId, leaveId, datahora)) return;
    execute(kLeaveDelete, _user_id);
    _type_id = typeId;
    _leave_id = leaveId;
    _datahora = datahora;
  });
}

void TdmDDBB::Set_timeOffLeaves(const std::string& _user_id, const std::string& _type_id,
                                const std::string& _leave_id, const std::string& _datahora) {
  Guarded("Set_timeOffLeaves ERROR: ",
          [&] { execute(kLeaveInsertOrIgnore, _user_id, _type_id, _leave_id, _datahora); });
}

// ---- pending observations -----------------------------------------------------------------

void TdmDDBB::Insert_Observations(const std::string& _user_id, const std::string& _observations) {
  Guarded("Insert observations ERROR: ", [&] { execute(kObsUpsert, _user_id, _observations); });
}

bool TdmDDBB::GetAndDelete_Observations(const std::string& _user_id, std::string& _obs) {
  return Guarded("GetAndDelete_Observations ERROR: ", [&] {
    std::string obs;
    if (!Connection().QueryRow(kObsSelect, std::tie(_user_id), obs)) return false;
    execute(kObsDelete, _user_id);
    _obs = obs;
    return true;
  });
}

// ---- PIN pairs ----------------------------------------------------------------------------

std::string TdmDDBB::DigestPin(const std::string& _user_id, const std::string& _pin) {
  const std::string text = _user_id + ":" + _pin;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 digest failed");
  return Hex(digest, size);
}

void TdmDDBB::Insert_UserPin(const std::string& _user_id, const std::string& _pin, const std::string& _pin_encrypted) {
  try {
    const std::string digest = DigestPin(_user_id, _pin);
    execute(kPinUpsert, _user_id, digest, _pin_encrypted);
  } catch (const std::exception& e) {
    throw LocalStoreError("Insert \"PIN\" on DDBB ERROR: " + CauseText(e) + "\r\n" + kPinUpsert);
  }
}

bool TdmDDBB::IsEqualUserPin(const std::string& _user_id, const std::string& _pin_actual_factorial,
                             const std::string& _pin_actual_biostar_encrypted) {
  return Guarded("", [&] {
    std::string pin, pinEncrypted;
    return Connection().QueryRow(kPinSelect, std::tie(_user_id), pin, pinEncrypted) &&
           pin == DigestPin(_user_id, _pin_actual_factorial) && pinEncrypted == _pin_actual_biostar_encrypted;
  });
}

void TdmDDBB::StoreUserPinAfterUpdate(const std::string& _user_id, const std::string& _pin_actual_factorial,
                                      const std::string& _pin_actual_biostar_encrypted) {
  std::string storedPin, storedEncrypted;
  bool stored = false;
  try {
    stored = Connection().QueryRow(kPinSelect, std::tie(_user_id), storedPin, storedEncrypted);
  } catch (const std::exception& e) {
    throw LocalStoreError("Insert \"PIN\" on DDBB ERROR: " + CauseText(e) + "\r\n" + kPinSelect);
  }
  const bool pinChanged = stored && storedPin != DigestPin(_user_id, _pin_actual_factorial);
  Insert_UserPin(_user_id, _pin_actual_factorial, pinChanged ? std::string() : _pin_actual_biostar_encrypted);
}

// ---- a user's state as a whole ------------------------------------------------------------

TdmDDBB::UserState TdmDDBB::GetUserState(const std::string& _user_id) {
  return Guarded("GetUserState ERROR: ", [&] {
    UserState state;
    Statements& statements = Connection();
    UserState::TnaKey tnaKey;
    if (statements.QueryRow(kTnaKeySelect, std::tie(_user_id), tnaKey.tipus, tnaKey.id)) state.tnaKey = tnaKey;
    UserState::TimeOffLeave leave;
    if (statements.QueryRow(kLeaveSelect, std::tie(_user_id), leave.type_id, leave.leave_id, leave.datahora))
      state.timeOffLeave = leave;
    std::string obs;
    if (statements.QueryRow(kObsSelect, std::tie(_user_id), obs)) state.observation = obs;
    return state;
  });
}

void TdmDDBB::RestoreUserState(const std::string& _user_id, const UserState& state) {
  Guarded("RestoreUserState ERROR: ", [&] {
    WriteTransaction transaction([this](const std::string& sql) { Connection().Execute(sql); });
    if (state.tnaKey)
      execute(kTnaKeyUpsert, _user_id, state.tnaKey->tipus, state.tnaKey->id);
    else
      execute(kTnaKeyDelete, _user_id);
    if (state.timeOffLeave)
      execute(kLeaveUpsert, _user_id, state.timeOffLeave->type_id, state.timeOffLeave->leave_id,
              state.timeOffLeave->datahora);
    else
      execute(kLeaveDelete, _user_id);
    if (state.observation)
      execute(kObsUpsert, _user_id, *state.observation);
    else
      execute(kObsDelete, _user_id);
    transaction.Commit();
  });
}
