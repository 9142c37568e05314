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

// The queue's indexes: the reading's look-up of a device's punch before it queues one, the drain's
// head read in the queue's order (every index ends with the row number) and the drain's deletion
// of a delivered punch.
const std::string kCreateQueueIndexes[] = {
    "CREATE INDEX IF NOT EXISTS fitxatges_agrupats_device_punch "
    "ON fitxatges_agrupats_device (user_id, tnakey, device_id, api_other_num)",
    "CREATE INDEX IF NOT EXISTS fitxatges_agrupats_device_order ON fitxatges_agrupats_device (" + kQueueOrderTerms +
        ")",
    "CREATE INDEX IF NOT EXISTS fitxatges_agrupats_device_delivered "
    "ON fitxatges_agrupats_device (user_id, tnakey, datetime, api_other_num)",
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
// Equal instants may be written with other offsets; a text that is no date-time equals itself only.
const std::string kQueueQueued =
    "SELECT COUNT(*) FROM fitxatges_agrupats_device WHERE user_id = :user_id AND tnakey = :tnakey "
    "AND device_id = :device_id AND api_other_num = :api_other_num "
    "AND (datetime = :datetime OR julianday(datetime) = julianday(:instant))";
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

// Runs `body`; any failure is raised again as `prefix` followed by its cause.
template <typename Body>
auto Guarded(const std::string& prefix, Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    throw LocalStoreError(prefix + CauseText(e));
  }
}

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

// One write transaction of one connection; rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(soci::session& session) : session_(session) { session_ << "BEGIN IMMEDIATE"; }
  ~WriteTransaction() {
    if (committed_) return;
    try {
      session_ << "ROLLBACK";
    } catch (const std::exception&) {
      // The transaction ends with the connection at the latest.
    }
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void Commit() {
    session_ << "COMMIT";
    committed_ = true;
  }

 private:
  soci::session& session_;
  bool committed_ = false;
};

// Creates the missing tables, adds the missing columns and creates the missing indexes, all or
// nothing.
void CreateOrUpgradeSchema(soci::session& session) {
  WriteTransaction transaction(session);
  for (const char* sql : kCreateTables) session << sql;
  for (const char* sql : kAddColumns) {
    try {
      session << sql;
    } catch (const std::exception& e) {
      if (!IsDuplicateColumn(e)) throw;
    }
  }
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
    session_ = std::move(session);
  } catch (const std::exception& e) {
    throw LocalStoreError("Cannot open the local store " + bbdd + ": " + CauseText(e));
  }
}

void TdmDDBB::desconnectar() {
  if (!session_) return;
  auto session = std::move(session_);
  try {
    session->close();
  } catch (const std::exception& e) {
    throw LocalStoreError(CauseText(e));
  }
}

bool TdmDDBB::Connectat() const { return session_ != nullptr; }

soci::session& TdmDDBB::Session() {
  if (!session_) throw LocalStoreError("The local store is not connected");
  return *session_;
}

template <typename... Uses>
long long TdmDDBB::execute(const std::string& sql, const Uses&... uses) {
  soci::session& session = Session();
  try {
    soci::statement statement = ((session.prepare << sql), ..., uses);
    statement.execute(true);
    return statement.get_affected_rows();
  } catch (const std::exception&) {
    throw LocalStoreError("ERROR on \"ddbb.execute\": " + sql);
  }
}

// ---- recorded punches ---------------------------------------------------------------------

void TdmDDBB::FitxatgeInsert(const std::string& _user_id, const std::string& _tnakey, const std::string& _datetime,
                             std::int32_t _api_other_num) {
  execute(kFitxatgeInsert, soci::use(_user_id), soci::use(_tnakey), soci::use(_datetime), soci::use(_api_other_num));
}

bool TdmDDBB::FitxatgeExistent(const std::string& _user_id, const std::string& _tnakey, const std::string& _datetime,
                               std::int32_t _api_other_num) {
  Guarded("-> ERROR: ", [&] { Session(); });
  // One statement counts and consumes the equal rows.
  return Guarded(kFitxatgeDelete + "-> ERROR: ", [&] {
    return execute(kFitxatgeDelete, soci::use(_user_id), soci::use(_tnakey), soci::use(_datetime),
                   soci::use(_api_other_num)) > 0;
  });
}

// ---- the punch queue ----------------------------------------------------------------------

void TdmDDBB::FitxatgeAgrupatDeviceInsert(const std::string& _user_id, const std::string& _user_name,
                                          const std::string& _user_email, const std::string& _tnakey,
                                          const std::string& _datetime, const std::string& _user_group_id,
                                          const std::string& _user_title, const std::string& _device_id,
                                          std::int32_t _api_other_num) {
  execute(kQueueInsert, soci::use(_user_id), soci::use(_user_name), soci::use(_user_email), soci::use(_tnakey),
          soci::use(_datetime), soci::use(_user_group_id), soci::use(_user_title), soci::use(_device_id),
          soci::use(_api_other_num));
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
    std::string userId, userName, userEmail, tnakey, datetime, userGroupId, userTitle, deviceId;
    int apiOtherNum = 0;
    const std::vector<int> held(heldEndpoints.begin(), heldEndpoints.end());
    const std::vector<std::string> users(heldUsers.begin(), heldUsers.end());
    soci::statement statement(Session());
    for (std::string* column : {&userId, &userName, &userEmail, &tnakey, &datetime, &userGroupId, &userTitle,
                                &deviceId})
      statement.exchange(soci::into(*column));
    statement.exchange(soci::into(apiOtherNum));
    for (std::size_t i = 0; i < held.size(); ++i) statement.exchange(soci::use(held[i], "held" + std::to_string(i)));
    for (std::size_t i = 0; i < users.size(); ++i) statement.exchange(soci::use(users[i], "user" + std::to_string(i)));
    statement.alloc();
    statement.prepare(sql);
    statement.define_and_bind();
    if (!statement.execute(true)) return false;
    _user_id = userId;
    _user_name = userName;
    _user_email = userEmail;
    _tnakey = tnakey;
    _datetime = datetime;
    _user_group_id = userGroupId;
    _user_title = userTitle;
    _device_id = deviceId;
    _api_other_num = apiOtherNum;
    return true;
  });
}

void TdmDDBB::FitxatgeAgrupatDeviceDeleteFirst(const std::string& _user_id, const std::string& _tnakey,
                                               const std::string& _datetime, std::int32_t _api_other_num) {
  Guarded(kQueueDelete + "-> \"FitxatgeAgrupatDeviceDeleteFirst\" ERROR: ", [&] {
    execute(kQueueDelete, soci::use(_user_id), soci::use(_tnakey), soci::use(_datetime), soci::use(_api_other_num));
  });
}

bool TdmDDBB::FitxatgeAgrupatDeviceQueued(const std::string& _user_id, const std::string& _tnakey,
                                          const std::string& _datetime, const std::string& _device_id,
                                          std::int32_t _api_other_num) {
  return Guarded(kQueueQueued + "-> \"FitxatgeAgrupatDeviceQueued\" ERROR: ", [&] {
    int count = 0;
    Session() << kQueueQueued, soci::use(_user_id), soci::use(_tnakey), soci::use(_device_id),
        soci::use(_api_other_num), soci::use(_datetime), soci::use(_datetime), soci::into(count);
    return count > 0;
  });
}

std::int64_t TdmDDBB::FitxatgeAgrupatDeviceLastRow() {
  return Guarded("FitxatgeAgrupatDeviceLastRow ERROR: ", [&] {
    long long lastRow = 0;
    Session() << kQueueLastRow, soci::into(lastRow);
    return static_cast<std::int64_t>(lastRow);
  });
}

void TdmDDBB::FitxatgeAgrupatDeviceDeleteAfter(std::int64_t _last_row) {
  Guarded("FitxatgeAgrupatDeviceDeleteAfter ERROR: ", [&] {
    const long long lastRow = _last_row;
    execute(kQueueDeleteAfter, soci::use(lastRow));
  });
}

// ---- transactions -------------------------------------------------------------------------

void TdmDDBB::BeginTransaction() { execute("BEGIN IMMEDIATE"); }

void TdmDDBB::CommitTransaction() { execute("COMMIT"); }

void TdmDDBB::RollbackTransaction() {
  // A failed statement may already have ended the transaction.
  if (sqlite_api::sqlite3_get_autocommit(NativeHandle(Session())) == 0) execute("ROLLBACK");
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
    Session() << kTnaKeySelect, soci::use(_user_id), soci::into(lastTipus), soci::into(lastId);
    execute(kTnaKeyUpsert, soci::use(_user_id), soci::use(_tipus), soci::use(_id));
    _last_tipus = lastTipus;
    _last_id = lastId;
    return true;
  });
}

bool TdmDDBB::Set_tnaKey(const std::string& _user_id, const std::string& _tipus, const std::string& _id) {
  return Guarded("Set_tnaKey ERROR: ", [&] {
    execute(kTnaKeyUpdate, soci::use(_tipus), soci::use(_id), soci::use(_user_id));
    return true;
  });
}

// ---- open leaves --------------------------------------------------------------------------

void TdmDDBB::GetAndDelete_timeOffLeaves(const std::string& _user_id, std::string& _type_id, std::string& _leave_id,
                                         std::string& _datahora) {
  Guarded("GetAndDelete_timeOffLeaves ERROR: ", [&] {
    std::string typeId, leaveId, datahora;
    Session() << kLeaveSelect, soci::use(_user_id), soci::into(typeId), soci::into(leaveId), soci::into(datahora);
    if (!Session().got_data()) return;
    execute(kLeaveDelete, soci::use(_user_id));
    _type_id = typeId;
    _leave_id = leaveId;
    _datahora = datahora;
  });
}

void TdmDDBB::Set_timeOffLeaves(const std::string& _user_id, const std::string& _type_id,
                                const std::string& _leave_id, const std::string& _datahora) {
  Guarded("Set_timeOffLeaves ERROR: ", [&] {
    execute(kLeaveInsertOrIgnore, soci::use(_user_id), soci::use(_type_id), soci::use(_leave_id),
            soci::use(_datahora));
  });
}

// ---- pending observations -----------------------------------------------------------------

void TdmDDBB::Insert_Observations(const std::string& _user_id, const std::string& _observations) {
  Guarded("Insert observations ERROR: ",
          [&] { execute(kObsUpsert, soci::use(_user_id), soci::use(_observations)); });
}

bool TdmDDBB::GetAndDelete_Observations(const std::string& _user_id, std::string& _obs) {
  return Guarded("GetAndDelete_Observations ERROR: ", [&] {
    std::string obs;
    Session() << kObsSelect, soci::use(_user_id), soci::into(obs);
    if (!Session().got_data()) return false;
    execute(kObsDelete, soci::use(_user_id));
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
    execute(kPinUpsert, soci::use(_user_id), soci::use(digest), soci::use(_pin_encrypted));
  } catch (const std::exception& e) {
    throw LocalStoreError("Insert \"PIN\" on DDBB ERROR: " + CauseText(e) + "\r\n" + kPinUpsert);
  }
}

bool TdmDDBB::IsEqualUserPin(const std::string& _user_id, const std::string& _pin_actual_factorial,
                             const std::string& _pin_actual_biostar_encrypted) {
  return Guarded("", [&] {
    std::string pin, pinEncrypted;
    Session() << kPinSelect, soci::use(_user_id), soci::into(pin), soci::into(pinEncrypted);
    return Session().got_data() && pin == DigestPin(_user_id, _pin_actual_factorial) &&
           pinEncrypted == _pin_actual_biostar_encrypted;
  });
}

void TdmDDBB::StoreUserPinAfterUpdate(const std::string& _user_id, const std::string& _pin_actual_factorial,
                                      const std::string& _pin_actual_biostar_encrypted) {
  std::string storedPin, storedEncrypted;
  try {
    Session() << kPinSelect, soci::use(_user_id), soci::into(storedPin), soci::into(storedEncrypted);
  } catch (const std::exception& e) {
    throw LocalStoreError("Insert \"PIN\" on DDBB ERROR: " + CauseText(e) + "\r\n" + kPinSelect);
  }
  const bool pinChanged = Session().got_data() && storedPin != DigestPin(_user_id, _pin_actual_factorial);
  Insert_UserPin(_user_id, _pin_actual_factorial, pinChanged ? std::string() : _pin_actual_biostar_encrypted);
}

// ---- a user's state as a whole ------------------------------------------------------------

TdmDDBB::UserState TdmDDBB::GetUserState(const std::string& _user_id) {
  return Guarded("GetUserState ERROR: ", [&] {
    UserState state;
    soci::session& session = Session();
    UserState::TnaKey tnaKey;
    session << kTnaKeySelect, soci::use(_user_id), soci::into(tnaKey.tipus), soci::into(tnaKey.id);
    if (session.got_data()) state.tnaKey = tnaKey;
    UserState::TimeOffLeave leave;
    session << kLeaveSelect, soci::use(_user_id), soci::into(leave.type_id), soci::into(leave.leave_id),
        soci::into(leave.datahora);
    if (session.got_data()) state.timeOffLeave = leave;
    std::string obs;
    session << kObsSelect, soci::use(_user_id), soci::into(obs);
    if (session.got_data()) state.observation = obs;
    return state;
  });
}

void TdmDDBB::RestoreUserState(const std::string& _user_id, const UserState& state) {
  Guarded("RestoreUserState ERROR: ", [&] {
    WriteTransaction transaction(Session());
    if (state.tnaKey)
      execute(kTnaKeyUpsert, soci::use(_user_id), soci::use(state.tnaKey->tipus), soci::use(state.tnaKey->id));
    else
      execute(kTnaKeyDelete, soci::use(_user_id));
    if (state.timeOffLeave)
      execute(kLeaveUpsert, soci::use(_user_id), soci::use(state.timeOffLeave->type_id),
              soci::use(state.timeOffLeave->leave_id), soci::use(state.timeOffLeave->datahora));
    else
      execute(kLeaveDelete, soci::use(_user_id));
    if (state.observation)
      execute(kObsUpsert, soci::use(_user_id), soci::use(*state.observation));
    else
      execute(kObsDelete, soci::use(_user_id));
    transaction.Commit();
  });
}
