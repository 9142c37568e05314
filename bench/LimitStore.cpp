/*
 * Reads the punch queue from the service's SQLite file and writes it again into a fresh file with
 * the same schema. ReadQueue gives the rows, DevicePages the sizes of the groups to insert and
 * RowsGone the row numbers to delete; LimitStore then does the writing. Insert must get groups
 * made for the same queue, and DeleteEach needs rows inserted with their numbers kept. SQLite
 * errors on opening, preparing and stepping become std::runtime_error, with SQLite's own message.
 */
#include "LimitStore.h"

#include <sqlite3.h>

#include <memory>
#include <set>
#include <stdexcept>

namespace bench {

namespace {

constexpr const char* kQueueTable = "fitxatges_agrupats_device";
constexpr const char* kDeviceColumn = "device_id";
constexpr const char* kLimitFile = "DDBB-limit.db";

struct StatementFinalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

struct DatabaseClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseClose>;

[[noreturn]] void Fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

sqlite3* Open(const std::filesystem::path& file, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. The message belongs to that
    // handle, so it is copied before the close.
    const std::string text = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string() + ": " + text);
  }
  return db;
}

Statement PrepareOn(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) Fail(db, sql);
  return Statement(statement);
}

// Runs a statement to its end, giving the text of each row's first column.
std::vector<std::string> FirstColumnTexts(sqlite3* db, const std::string& sql) {
  const Statement statement = PrepareOn(db, sql);
  std::vector<std::string> texts;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement.get(), 0);
    texts.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
  }
  // The loop ends on an error as well as after the last row; SQLITE_DONE tells the two apart.
  if (rc != SQLITE_DONE) Fail(db, sql);
  return texts;
}

Value ColumnValue(sqlite3_stmt* statement, int column) {
  // The type is that of the value stored in this row, since SQLite lets rows of one column hold
  // different types.
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(statement, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(statement, column);
    case SQLITE_NULL:
      return std::monostate{};
    default:
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }
}

// Positions count from 1. SQLITE_STATIC means that SQLite does not copy the text, so the value
// must stay alive and unchanged until the statement has been stepped.
int BindValue(sqlite3_stmt* statement, int at, const Value& value) {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return sqlite3_bind_int64(statement, at, *n);
  if (const auto* x = std::get_if<double>(&value)) return sqlite3_bind_double(statement, at, *x);
  if (const auto* text = std::get_if<std::string>(&value)) {
    return sqlite3_bind_text(statement, at, text->data(), static_cast<int>(text->size()), SQLITE_STATIC);
  }
  return sqlite3_bind_null(statement, at);
}

// For the columns user_id and device_id with row numbers kept, the names become "rowid, user_id,
// device_id" and the marks "?, ?, ?". Insert binds in this same order, the row number first.
std::string InsertStatement(const QueueRows& queue, bool keepRowids) {
  std::string names = keepRowids ? "rowid" : "";
  std::string marks = keepRowids ? "?" : "";
  for (const auto& column : queue.columns) {
    names += (names.empty() ? "" : ", ") + column;
    marks += marks.empty() ? "?" : ", ?";
  }
  return std::string("INSERT INTO ") + kQueueTable + " (" + names + ") VALUES (" + marks + ")";
}

std::filesystem::path LimitFileBeside(const std::filesystem::path& ddbb) {
  const auto file = ddbb.parent_path() / kLimitFile;
  // The write-ahead log and shared-memory files go with the database, since a log left behind does
  // not belong to the new file. Removing a file that does not exist is not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  return file;
}

}  // namespace

QueueRows ReadQueue(const std::filesystem::path& ddbb) {
  // Declared before the statement, so it is closed after the statement is finalized; sqlite3_close
  // refuses a connection that still has statements.
  const Database db(Open(ddbb, SQLITE_OPEN_READONLY));
  const Statement statement = PrepareOn(db.get(), std::string("SELECT rowid, * FROM ") + kQueueTable + " ORDER BY rowid");
  QueueRows queue;
  const int columns = sqlite3_column_count(statement.get());
  // Column 0 is the row number, kept in Row::rowid, so the table's own columns start at 1.
  for (int c = 1; c < columns; ++c) queue.columns.emplace_back(sqlite3_column_name(statement.get(), c));
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    QueueRows::Row row;
    row.rowid = sqlite3_column_int64(statement.get(), 0);
    for (int c = 1; c < columns; ++c) row.values.push_back(ColumnValue(statement.get(), c));
    queue.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) Fail(db.get(), "reading the punch queue of " + ddbb.string());
  return queue;
}

std::vector<std::size_t> DevicePages(const QueueRows& queue, std::size_t pageSize) {
  std::size_t device = 0;
  while (device < queue.columns.size() && queue.columns[device] != kDeviceColumn) ++device;
  if (device == queue.columns.size()) throw std::runtime_error("the punch queue has no device column");
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i < queue.rows.size(); ++i) {
    const bool sameDevice = i > 0 && queue.rows[i].values[device] == queue.rows[i - 1].values[device];
    // The first row never counts as the same device, so a page exists before pages.back() is read.
    // With a page size of 2, devices 541, 541, 541, 542, 542 give 2, 1, 2: the third row finds a
    // full page and the fourth a new device.
    if (!sameDevice || pages.back() == pageSize) pages.push_back(0);
    ++pages.back();
  }
  return pages;
}

// The result keeps the order of `before`; rows found only in `after` are ignored.
std::vector<std::int64_t> RowsGone(const QueueRows& before, const QueueRows& after) {
  std::set<std::int64_t> kept;
  for (const auto& row : after.rows) kept.insert(row.rowid);
  std::vector<std::int64_t> gone;
  for (const auto& row : before.rows) {
    if (kept.count(row.rowid) == 0) gone.push_back(row.rowid);
  }
  return gone;
}

LimitStore::LimitStore(const std::filesystem::path& ddbb) {
  std::vector<std::string> schema;
  std::string journalMode;
  {
    // The inner block closes the service's file before the new one is created.
    const Database source(Open(ddbb, SQLITE_OPEN_READONLY));
    // Indexes that SQLite makes for constraints have no sql, and names starting with sqlite_ are
    // reserved for its own tables, so neither can be created by statement. Row order puts a table
    // before the indexes created on it.
    schema = FirstColumnTexts(source.get(),
                              "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE 'sqlite_%' "
                              "ORDER BY rowid");
    journalMode = FirstColumnTexts(source.get(), "PRAGMA journal_mode").at(0);
  }
  db_ = Open(LimitFileBeside(ddbb), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Set before the schema, so that the tables are already written in the service's journal mode.
  FirstColumnTexts(db_, "PRAGMA journal_mode = " + journalMode);
  for (const auto& sql : schema) Execute(sql);
}

LimitStore::~LimitStore() { sqlite3_close(db_); }

void LimitStore::Insert(const QueueRows& queue, const std::vector<std::size_t>& groups, bool keepRowids) {
  const Statement insert = PrepareOn(db_, InsertStatement(queue, keepRowids));
  std::size_t next = 0;
  for (const std::size_t size : groups) {
    Execute("BEGIN IMMEDIATE");
    // `next` runs on across groups: sizes {3, 2} take rows 0 to 2, then 3 and 4. Sizes adding up
    // to more than the rows make at() throw std::out_of_range; a smaller sum leaves the last rows
    // out.
    for (std::size_t end = next + size; next < end; ++next) {
      const auto& row = queue.rows.at(next);
      int at = 1;
      // Taking the number moves the column values on by one position, to match the statement's
      // leading rowid.
      if (keepRowids) sqlite3_bind_int64(insert.get(), at++, row.rowid);
      for (const auto& value : row.values) {
        if (BindValue(insert.get(), at++, value) != SQLITE_OK) Fail(db_, "binding a queue row");
      }
      if (sqlite3_step(insert.get()) != SQLITE_DONE) Fail(db_, "inserting a queue row");
      // A stepped statement must be reset before new values can be bound; this is what lets one
      // prepared statement serve all the rows.
      sqlite3_reset(insert.get());
    }
    Execute("COMMIT");
  }
}

// No transaction is opened here, so SQLite commits after each statement. A number that matches no
// row deletes nothing and is not an error.
void LimitStore::DeleteEach(const std::vector<std::int64_t>& rowids) {
  const Statement remove = PrepareOn(db_, std::string("DELETE FROM ") + kQueueTable + " WHERE rowid = ?");
  for (const std::int64_t rowid : rowids) {
    sqlite3_bind_int64(remove.get(), 1, rowid);
    if (sqlite3_step(remove.get()) != SQLITE_DONE) Fail(db_, "deleting a queue row");
    sqlite3_reset(remove.get());
  }
}

void LimitStore::Execute(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The message is SQLite's own allocation, so it is copied first and then released with
    // sqlite3_free.
    const std::string text = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + text);
  }
}

}  // namespace bench
