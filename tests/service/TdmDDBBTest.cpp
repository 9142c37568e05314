// The local punch store on a real SQLite file: schema and its upgrade, the punch queue's order
// and deletion and the indexes they use, statements prepared once, the per-user tables, PIN
// digests, file mode, a second reader, and corrupt or locked files.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "TdmDDBB.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Drives the store through its public calls and checks the outcome from outside it: through a
// second SQLite connection, the files' bytes and modes, or a trace of the statements run. QueueRow
// carries the nine values of a queued punch between Insert, Head and HeadExcept, and the drains
// turn a queue into the list of device ids in the order the rows left it, which is what most order
// checks compare. The fixtures connect a store in a temporary folder for each test. A
// StatementRecord has to be alive before the connection it watches opens and until that connection
// closes. The short time-out keeps the tests that wait for a lock down to 200 ms a wait.
constexpr auto kShortBusyTimeout = 200ms;

// A connection of its own to the store file, as another program would open it.
class OtherConnection {
 public:
  // The quotes around the path keep one with spaces a single value of the connection string.
  // Opening a path that has no file creates it, and the tests use that to write a store file by
  // hand before the store sees it.
  explicit OtherConnection(const fs::path& file) : session_(*soci::factory_sqlite3(), "db=\"" + file.string() + "\"") {}
  soci::session& sql() { return session_; }
  // The start value of -1 is no possible row count, so a query that delivers nothing cannot pass
  // for a count of zero.
  int Count(const std::string& query) {
    int n = -1;
    session_ << query, soci::into(n);
    return n;
  }
  // Field 1 of each table_info row is the column's name, and the rows come in the table's column
  // order, so callers can compare whole lists. A table that does not exist gives no rows and so an
  // empty list, not an error.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> names;
    soci::rowset<soci::row> rows = (session_.prepare << "PRAGMA table_info(" + table + ")");
    for (const soci::row& r : rows) names.push_back(r.get<std::string>(1));
    return names;
  }
  // Field 2 of index_info is NULL where the index holds an expression instead of a plain column.
  // The default passed to get stands in for that NULL, so such a part shows as "<expression>" in
  // its place in the list.
  std::vector<std::string> IndexColumns(const std::string& index) {
    std::vector<std::string> names;
    soci::rowset<soci::row> rows = (session_.prepare << "PRAGMA index_info(" + index + ")");
    for (const soci::row& r : rows) names.push_back(r.get<std::string>(2, "<expression>"));
    return names;
  }
  // The lines of the statement's query plan, its placeholders unbound.
  std::vector<std::string> QueryPlan(const std::string& sql) {
    // Field 3 of each plan row is the readable detail, such as "SEARCH ... USING INDEX ...".
    // EXPLAIN QUERY PLAN describes the statement without running it, so a DELETE can be passed
    // here and no row goes.
    std::vector<std::string> lines;
    soci::rowset<soci::row> rows = (session_.prepare << "EXPLAIN QUERY PLAN " + sql);
    for (const soci::row& r : rows) lines.push_back(r.get<std::string>(3));
    return lines;
  }

 private:
  soci::session session_;
};

// What SQLite itself records of the statements of the connections opened while it watches: each
// run of a statement (its text, placeholders unbound, and how many runs of the same prepared
// statement came before), and the statements a connection holds prepared.
class StatementRecord {
 public:
  // The counter belongs to the prepared statement, not to its text. Three runs of one prepared
  // statement give 0, 1, 2, while preparing the same text afresh each time gives 0, 0, 0; the
  // tests tell reuse from re-preparing by this.
  struct Run {
    std::string sql;
    int earlierRuns;
  };

  // current_ is set before the registration because Watch reads it as soon as a connection opens.
  // The registration holds for the whole process, so an OtherConnection opened now would be
  // watched too, and only one record can exist at a time.
  StatementRecord() {
    current_ = this;
    sqlite_api::sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Watch));
  }
  // The registration goes first, so that no connection opened later can call Watch once current_
  // is null.
  ~StatementRecord() {
    StopWatchingNewConnections();
    current_ = nullptr;
  }
  // SQLite keeps this object's address as the trace argument, so a copy would get none of the
  // later runs.
  StatementRecord(const StatementRecord&) = delete;
  StatementRecord& operator=(const StatementRecord&) = delete;

  // Connections opened from now on are not watched; those watched stay so while they are open,
  // which must end before this record does.
  void StopWatchingNewConnections() { sqlite_api::sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Watch)); }

  const std::vector<Run>& runs() const { return runs_; }
  // A text counts only when the prefix stands at its very start: rfind with position 0 looks
  // nowhere else. The runs are copied in the order they happened, repeats included, so the
  // result's size is the number of runs.
  std::vector<Run> RunsStartingWith(const std::string& prefix) const {
    std::vector<Run> found;
    for (const Run& run : runs_)
      if (run.sql.rfind(prefix, 0) == 0) found.push_back(run);
    return found;
  }
  // The texts of the statements the latest watched connection holds prepared.
  std::vector<std::string> PreparedStatements() const {
    // Walks SQLite's own list of the statements open on db_. That pointer is not cleared when the
    // connection closes, so this may be called only while the connection is open. A text prepared
    // twice appears twice, and the tests rely on that to find duplicates.
    std::vector<std::string> texts;
    for (auto* s = sqlite_api::sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite_api::sqlite3_next_stmt(db_, s))
      texts.push_back(sqlite_api::sqlite3_sql(s));
    return texts;
  }

 private:
  // SQLite calls this during the opening of each connection while the registration stands. The
  // entry point gets no user pointer, which is why the record is reached through the static
  // current_. Any result other than SQLITE_OK would make the opening itself fail.
  static int Watch(sqlite_api::sqlite3* db, const char**, const sqlite_api::sqlite3_api_routines*) {
    // The last connection opened replaces the earlier one here, although the traces of both are
    // kept. Stopping the watch right after the store connects keeps db_ on the store.
    current_->db_ = db;
    sqlite_api::sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Traced, current_);
    return SQLITE_OK;
  }
  // The trace fires as a run begins, before SQLite counts it, so the first run reads 0. The last
  // argument of sqlite3_stmt_status is 0 so that reading the counter does not reset it, and
  // sqlite3_sql gives the text with its placeholders, which makes runs with different values
  // compare equal.
  static int Traced(unsigned, void* record, void* statement, void*) {
    auto* s = static_cast<sqlite_api::sqlite3_stmt*>(statement);
    static_cast<StatementRecord*>(record)->runs_.push_back(
        {sqlite_api::sqlite3_sql(s), sqlite_api::sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0)});
    return 0;
  }

  static inline StatementRecord* current_ = nullptr;
  sqlite_api::sqlite3* db_ = nullptr;
  std::vector<Run> runs_;
};

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600. A file that cannot be examined gives 0, which no expectation here accepts.
mode_t ModeOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The field order is that of the store's insert call, not of the table's columns, and the tests
// fill it by position: user, name, email, key, time, group, title, device, endpoint. Moving a
// field would silently shift the values in each of those lists.
struct QueueRow {
  std::string user_id, user_name, user_email, tnakey, datetime, user_group_id, user_title, device_id;
  std::int32_t api_other_num = 0;
};

void Insert(TdmDDBB& db, const QueueRow& r) {
  db.FitxatgeAgrupatDeviceInsert(r.user_id, r.user_name, r.user_email, r.tnakey, r.datetime, r.user_group_id,
                                 r.user_title, r.device_id, r.api_other_num);
}

// The row's fields are passed as the outputs themselves, so a false result leaves in r whatever
// was there before. Tests fill r beforehand to check exactly that.
bool Head(TdmDDBB& db, QueueRow& r) {
  return db.FitxatgeAgrupatDeviceGetFirst(r.user_id, r.user_name, r.user_email, r.tnakey, r.datetime,
                                          r.user_group_id, r.user_title, r.device_id, r.api_other_num);
}

// The empty second argument is the set of held users; tests that hold users call the store
// directly.
bool HeadExcept(TdmDDBB& db, const std::set<std::int32_t>& held, QueueRow& r) {
  return db.FitxatgeAgrupatDeviceGetFirstExcept(held, {}, r.user_id, r.user_name, r.user_email, r.tnakey, r.datetime,
                                                r.user_group_id, r.user_title, r.device_id, r.api_other_num);
}

// Drains the queue as the punch job does: head, then delete-first of the head's punch. A head
// that a deletion does not remove ends the drain as a failure.
std::vector<std::string> DrainWith(TdmDDBB& db, const std::function<bool(QueueRow&)>& head) {
  std::vector<std::string> order;
  QueueRow r;
  // The deletion is given no device, so one step also removes equal punches read on other devices,
  // and those do not appear in the returned order.
  while (head(r)) {
    // Without this check a deletion that matches nothing would return the same head for ever. It
    // compares device ids alone, so the rows that follow each other in a drain need different ids:
    // two users' punches both marked "dev-A" side by side would be reported as a failure.
    if (!order.empty() && order.back() == r.device_id) {
      ADD_FAILURE() << "the head " << r.device_id << " stayed after its deletion";
      break;
    }
    order.push_back(r.device_id);
    db.FitxatgeAgrupatDeviceDeleteFirst(r.user_id, r.tnakey, r.datetime, r.api_other_num);
  }
  return order;
}

std::vector<std::string> Drain(TdmDDBB& db) {
  return DrainWith(db, [&](QueueRow& r) { return Head(db, r); });
}

// Drains past the rows of the held endpoints, which stay.
std::vector<std::string> DrainExcept(TdmDDBB& db, const std::set<std::int32_t>& held) {
  return DrainWith(db, [&](QueueRow& r) { return HeadExcept(db, held, r); });
}

// Members are built in this order and destroyed in reverse. The file path needs dir to exist
// already, and the store goes before the folder does.
class DDBBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before connecting because connecting can itself meet a lock, and would otherwise wait
    // for a time-out other than the short one.
    db.SetBusyTimeout(kShortBusyTimeout);
    db.connectar(file.string());
  }
  // Each call opens and closes its own connection. It therefore sees committed work only, and
  // leaves no read snapshot open that could affect the store's next step.
  int Count(const std::string& query) { return OtherConnection(file).Count(query); }

  testsupport::TempDir dir;
  fs::path file = dir.path() / TdmDDBB::kFileName;
  TdmDDBB db;
};

// ---- the file and its schema ---------------------------------------------------------------

TEST(DDBBFileTest, NewFileIsPrivateInWalModeWithAllTables) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "DDBB.db";
  // With the mask at zero, the file modes are what their creation and the store make of them; a
  // strict mask such as 0077 could give 0600 without the store doing anything. The mask belongs to
  // the whole process, so it is put back once the files exist.
  const mode_t oldMask = ::umask(0);
  TdmDDBB db;
  db.connectar(file.string());
  // A write is needed for the write-ahead log to be there, and the store stays connected during
  // the checks because closing the last connection removes the log.
  db.FitxatgeAgrupatDeviceInsert("1", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "7", 0);
  ::umask(oldMask);

  EXPECT_EQ(ModeOf(file), 0600u);
  ASSERT_TRUE(fs::exists(file.string() + "-wal"));
  EXPECT_EQ(ModeOf(file.string() + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(file.string() + "-shm"), 0600u);

  OtherConnection other(file);
  std::string mode;
  // WAL mode is recorded in the database file, so a connection that asked for nothing reports it
  // as well.
  other.sql() << "PRAGMA journal_mode", soci::into(mode);
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(other.Count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('fitxatges', "
                        "'fitxatges_agrupats_device', 'tnakey', 'timeoffleaves', 'observations', 'user_pin')"),
            6);
  // The first four are the columns WriteFirstVersionFile gives its table; the other five are those
  // an upgrade has to add. The same split for the recorded punches is three and one.
  EXPECT_EQ(other.Columns("fitxatges_agrupats_device"),
            (std::vector<std::string>{"user_id", "tnakey", "datetime", "device_id", "user_group_id", "user_title",
                                      "user_name", "user_email", "api_other_num"}));
  EXPECT_EQ(other.Columns("fitxatges"), (std::vector<std::string>{"user_id", "tnakey", "datetime", "api_other_num"}));
  // The last part is an expression and has no column name. It is the punch's instant, which lets a
  // look-up find a time written with another offset.
  EXPECT_EQ(other.IndexColumns("fitxatges_agrupats_device_punch_instant"),
            (std::vector<std::string>{"user_id", "tnakey", "device_id", "api_other_num", "<expression>"}));
}

// The mode is set to 0644 by hand, so the starting point does not depend on the mask of whoever
// runs the tests.
TEST(DDBBFileTest, ExistingFileIsNarrowedToOwnerOnly) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "DDBB.db";
  { OtherConnection create(file); create.sql() << "CREATE TABLE x (a TEXT)"; }
  ::chmod(file.c_str(), 0644);
  TdmDDBB db;
  db.connectar(file.string());
  EXPECT_EQ(ModeOf(file), 0600u);
}

// A file written by the first version: the two punch tables without the added columns, with a
// punch in each, and none of the per-user tables.
void WriteFirstVersionFile(const fs::path& file) {
  // The connection ends with the function, so the file is closed when the store opens it for the
  // upgrade.
  OtherConnection old(file);
  old.sql() << "CREATE TABLE fitxatges (user_id TEXT NOT NULL, tnakey TEXT NOT NULL, datetime TEXT NOT NULL)";
  old.sql() << "CREATE TABLE fitxatges_agrupats_device (user_id TEXT NOT NULL, tnakey TEXT NOT NULL, "
               "datetime TEXT NOT NULL, device_id TEXT NOT NULL)";
  // Both tables get the same punch, so that one upgrade can be checked for lost rows in the queue
  // and in the recorded punches alike.
  old.sql() << "INSERT INTO fitxatges VALUES ('5', '1', '2023-01-02T08:00:00.000+01:00')";
  old.sql() << "INSERT INTO fitxatges_agrupats_device VALUES ('5', '1', '2023-01-02T08:00:00.000+01:00', '9')";
}

TEST(DDBBFileTest, OlderSchemaGainsColumnsAndTablesAndKeepsItsRows) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "DDBB.db";
  WriteFirstVersionFile(file);
  TdmDDBB db;
  db.connectar(file.string());

  QueueRow head;
  // The old row has no name column. A start value other than empty shows that the store really
  // writes "" for the added column and does not just leave the output alone.
  head.user_name = "unchanged";
  ASSERT_TRUE(Head(db, head));
  EXPECT_EQ(head.user_id, "5");
  EXPECT_EQ(head.device_id, "9");
  EXPECT_EQ(head.user_name, "");
  EXPECT_EQ(head.user_group_id, "");
  EXPECT_EQ(head.api_other_num, 0);
  // The old row was written without an endpoint, and asking for endpoint 0 finds it: the added
  // column has to default to 0 or punches recorded earlier would no longer be recognised.
  EXPECT_TRUE(db.FitxatgeExistent("5", "1", "2023-01-02T08:00:00.000+01:00", 0));
  std::string lastTipus, lastId;
  // The old file had no tnakey table, so this write succeeds only if connecting created it.
  EXPECT_TRUE(db.SetGetAndDelete_tnaKey("5", "in", "", lastTipus, lastId));

  // Up to date now: every column addition fails as a duplicate, and connecting still works.
  db.desconnectar();
  TdmDDBB again;
  ASSERT_NO_THROW(again.connectar(file.string()));
  // Four original columns and five added make nine. A second connection must leave it at nine, and
  // the index at its five parts.
  EXPECT_EQ(OtherConnection(file).Columns("fitxatges_agrupats_device").size(), 9u);
  EXPECT_EQ(OtherConnection(file).IndexColumns("fitxatges_agrupats_device_punch_instant").size(), 5u);
}

TEST(DDBBFileTest, UpgradeFailureOtherThanDuplicateColumnFailsAndChangesNothing) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "DDBB.db";
  {
    // The queue name taken by a view: columns cannot be added to it.
    OtherConnection odd(file);
    // This table is sound and could take its extra column, so it can show whether a failed upgrade
    // leaves part of its work behind.
    odd.sql() << "CREATE TABLE fitxatges (user_id TEXT NOT NULL, tnakey TEXT NOT NULL, datetime TEXT NOT NULL)";
    odd.sql() << "CREATE VIEW fitxatges_agrupats_device AS SELECT user_id, tnakey, datetime, '' AS device_id "
                 "FROM fitxatges";
  }
  TdmDDBB db;
  try {
    db.connectar(file.string());
    FAIL() << "connectar succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(file.string()));
    EXPECT_THAT(e.what(), HasSubstr("Cannot add a column to a view"));
  }
  EXPECT_FALSE(db.Connectat());
  OtherConnection after(file);
  EXPECT_EQ(after.Count("SELECT count(*) FROM sqlite_master WHERE name = 'tnakey'"), 0);
  // Three columns mean that no addition to this table was kept. Together with the missing tnakey
  // table this shows the upgrade taken back as a whole, so a later attempt starts from the file as
  // it was.
  EXPECT_EQ(after.Columns("fitxatges").size(), 3u);
}

TEST(DDBBFileTest, CorruptFileIsAClearErrorAndStaysAsItWas) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "DDBB.db";
  std::string garbage;
  // The bytes follow a fixed pattern, starting 13, 151, so each run uses the same file. The start
  // is not SQLite's header, which is what makes the file "not a database".
  for (int i = 0; i < 8192; ++i) garbage += static_cast<char>((i * 7919 + 13) % 251);
  testsupport::WriteFile(file, garbage);

  TdmDDBB db;
  try {
    db.connectar(file.string());
    FAIL() << "connectar succeeded";
  } catch (const std::runtime_error& e) {
    // The whole text is compared, so the path and SQLite's own reason must both be there and
    // nothing else.
    EXPECT_EQ(std::string(e.what()), "Cannot open the local store " + file.string() + ": file is not a database");
  }
  EXPECT_FALSE(db.Connectat());
  EXPECT_EQ(testsupport::ReadFile(file), garbage);
  // After a failed connection the operations must throw; a punch accepted here would be lost
  // without a word.
  EXPECT_THROW(db.FitxatgeAgrupatDeviceInsert("1", "", "", "0", "t", "", "", "7", 0), std::runtime_error);

  // The same object connects to a sound file afterwards.
  const fs::path good = dir.path() / "other" / "DDBB.db";
  fs::create_directories(good.parent_path());
  ASSERT_NO_THROW(db.connectar(good.string()));
  EXPECT_TRUE(db.Connectat());
}

TEST(DDBBFileTest, FolderInPlaceOfTheFileIsAClearError) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "DDBB.db";
  fs::create_directories(file);
  TdmDDBB db;
  // The inner catch checks the text and throws again, because the outer check needs to see the
  // exception to know there was one.
  EXPECT_THROW(
      {
        try {
          db.connectar(file.string());
        } catch (const std::runtime_error& e) {
          EXPECT_THAT(e.what(), HasSubstr("is not a file"));
          throw;
        }
      },
      std::runtime_error);
}

// Another program holds the whole file (rollback journal, exclusive transaction): connecting
// waits for the busy time-out, then fails and writes nothing.
TEST(DDBBFileTest, FileLockedByAnotherProgramFailsToConnect) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "DDBB.db";
  OtherConnection holder(file);
  holder.sql() << "CREATE TABLE fitxatges (user_id TEXT NOT NULL, tnakey TEXT NOT NULL, datetime TEXT NOT NULL)";
  // An exclusive transaction on a file with a rollback journal shuts out readers too. On a WAL
  // file others could still read, and connecting would not be stopped in the same way.
  holder.sql() << "BEGIN EXCLUSIVE";
  holder.sql() << "INSERT INTO fitxatges VALUES ('1', '0', 'x')";
  // Taken after the holder's insert, so that a difference found later can come only from the
  // attempt to connect.
  const std::string before = testsupport::ReadFile(file);

  TdmDDBB db;
  db.SetBusyTimeout(kShortBusyTimeout);
  const auto start = std::chrono::steady_clock::now();
  try {
    db.connectar(file.string());
    FAIL() << "connectar succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("database is locked"));
  }
  // An elapsed time under 200 ms would mean that connecting gave up at once and ignored the
  // time-out set before it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kShortBusyTimeout);
  EXPECT_FALSE(db.Connectat());
  EXPECT_EQ(testsupport::ReadFile(file), before);
  holder.sql() << "ROLLBACK";

  ASSERT_NO_THROW(db.connectar(file.string()));
  // The holder's row went with its rollback, while the table, created before the transaction
  // began, stays. Zero therefore also shows that the store could read the file it had just been
  // refused.
  EXPECT_EQ(OtherConnection(file).Count("SELECT count(*) FROM fitxatges"), 0);
}

// ---- the punch queue -----------------------------------------------------------------------

TEST_F(DDBBTest, QueueRowRoundTripsEveryFieldAsGiven) {
  // No two fields hold the same value, so a pair of swapped columns shows up. The quotes and the
  // semicolon in the name would break the insert if values were spliced into the SQL text and not
  // bound.
  const QueueRow row{"42", "Anna O'Brien \"AB\"; DROP TABLE x; --", "anna@example.com", "3",
                     "2024-03-01T10:05:00.000+01:00", "1001", "E-77", "541234567", 2};
  Insert(db, row);
  QueueRow got;
  ASSERT_TRUE(Head(db, got));
  EXPECT_EQ(got.user_id, row.user_id);
  EXPECT_EQ(got.user_name, row.user_name);
  EXPECT_EQ(got.user_email, row.user_email);
  EXPECT_EQ(got.tnakey, row.tnakey);
  EXPECT_EQ(got.datetime, row.datetime);
  EXPECT_EQ(got.user_group_id, row.user_group_id);
  EXPECT_EQ(got.user_title, row.user_title);
  EXPECT_EQ(got.device_id, row.device_id);
  EXPECT_EQ(got.api_other_num, row.api_other_num);
}

TEST_F(DDBBTest, EmptyQueueGivesFalseAndLeavesTheOutputs) {
  // Each output starts with a value of its own, so one overwritten by an empty result would be
  // noticed.
  QueueRow r{"u", "n", "e", "k", "d", "g", "t", "dev", 9};
  EXPECT_FALSE(Head(db, r));
  EXPECT_EQ(r.user_id, "u");
  EXPECT_EQ(r.device_id, "dev");
  EXPECT_EQ(r.api_other_num, 9);
}

// Each row has its own user, so deleting one head removes only that row; the device id names
// the row in the drain order.
TEST_F(DDBBTest, DrainsByInstantThenFactorialFirstThenInsertionOrder) {
  // Four rows fall on 09:00Z: u1 and u7 as 10:00+01:00, u3 likewise, and u5 as 04:00-05:00. Among
  // them endpoint 0 comes first, u3 before u7 as inserted, then endpoint 1, then 2. Sorting by
  // text would put u5 ahead of them all. The autumn rows are 00:30Z for 02:30+02:00 and 01:15Z for
  // 02:15+01:00.
  const std::vector<QueueRow> inserted = {
      {"u1", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "endpoint2-at-09:00Z", 2},
      {"u2", "", "", "0", "2024-03-01T09:30:00.000+00:00", "", "", "utc-09:30Z", 0},
      {"u3", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "factorial-at-09:00Z", 0},
      {"u4", "", "", "0", "2024-03-01T08:59:59.999Z", "", "", "zulu-08:59:59.999", 0},
      {"u5", "", "", "0", "2024-03-01T04:00:00.000-05:00", "", "", "endpoint1-at-09:00Z", 1},
      {"u6", "", "", "0", "2024-03-01T10:00:00.001+01:00", "", "", "one-ms-later", 0},
      {"u7", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "factorial-at-09:00Z-second", 0},
      // The autumn change: 02:15+01:00 comes an hour after 02:30+02:00 although its text is smaller.
      {"u8", "", "", "0", "2024-10-27T02:15:00.000+01:00", "", "", "autumn-second-02:15", 0},
      {"u9", "", "", "0", "2024-10-27T02:30:00.000+02:00", "", "", "autumn-first-02:30", 0},
  };
  for (const QueueRow& r : inserted) Insert(db, r);
  EXPECT_EQ(Drain(db), (std::vector<std::string>{"zulu-08:59:59.999", "factorial-at-09:00Z",
                                                 "factorial-at-09:00Z-second", "endpoint1-at-09:00Z",
                                                 "endpoint2-at-09:00Z", "one-ms-later", "utc-09:30Z",
                                                 "autumn-first-02:30", "autumn-second-02:15"}));
}

// Such rows come before any dated one, and among them the text decides before the endpoint: "not a
// time a" at endpoint 1 leaves ahead of "not a time b" at endpoint 0. For dated rows it is the
// instant and then the endpoint that count.
TEST_F(DDBBTest, TextThatIsNoDateTimeComesFirstByItsText) {
  Insert(db, {"u1", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "dated", 0});
  Insert(db, {"u2", "", "", "0", "not a time b", "", "", "b", 0});
  Insert(db, {"u3", "", "", "0", "not a time a", "", "", "a-endpoint", 1});
  EXPECT_EQ(Drain(db), (std::vector<std::string>{"a-endpoint", "b", "dated"}));
}

// Draining past held endpoints keeps the queue's order for the other rows, leaves the held rows
// in the queue in their own order, and never skips a Factorial row.
TEST_F(DDBBTest, HeadExceptHeldEndpointsKeepsTheOrderAndSkipsOnlyEndpointRows) {
  const std::vector<QueueRow> queue = {
      {"u1", "", "", "0", "2024-03-01T09:00:00.000Z", "", "", "e1-first", 1},
      {"u2", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "f-first", 0},
      {"u3", "", "", "0", "2024-03-01T09:01:00.000Z", "", "", "e2", 2},
      {"u4", "", "", "0", "2024-03-01T09:02:00.000Z", "", "", "e1-second", 1},
      {"u5", "", "", "0", "2024-03-01T09:03:00.000Z", "", "", "f-second", 0},
      {"u6", "", "", "0", "not a time", "", "", "e3-untimed", 3},
      {"u7", "", "", "0", "2024-03-01T09:04:00.000Z", "", "", "e10", 10},
  };
  struct Case {
    std::set<std::int32_t> held;
    std::vector<std::string> drained;  // in this order
    std::vector<std::string> left;     // what a drain holding nothing then finds, in this order
  };
  // Holding 0 changes nothing: the fourth case still drains both rows of endpoint 0. The last case
  // holds 4 and 11, which no row has, so nothing is skipped; 11 must not be taken for the 1 or the
  // 10 that are queued.
  const std::vector<Case> cases = {
      {{}, {"e3-untimed", "f-first", "e1-first", "e2", "e1-second", "f-second", "e10"}, {}},
      {{1}, {"e3-untimed", "f-first", "e2", "f-second", "e10"}, {"e1-first", "e1-second"}},
      {{1, 3}, {"f-first", "e2", "f-second", "e10"}, {"e3-untimed", "e1-first", "e1-second"}},
      {{0, 1, 2, 3, 10}, {"f-first", "f-second"}, {"e3-untimed", "e1-first", "e2", "e1-second", "e10"}},
      {{4, 11}, {"e3-untimed", "f-first", "e1-first", "e2", "e1-second", "f-second", "e10"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.held));
    // The queue is filled again for each case. The unrestricted drain at the end of a case empties
    // it, so no case sees rows left by the one before.
    for (const QueueRow& r : queue) Insert(db, r);
    EXPECT_EQ(DrainExcept(db, c.held), c.drained);
    EXPECT_EQ(Drain(db), c.left);
  }
}

TEST_F(DDBBTest, HeadExceptGivesFalseAndLeavesTheOutputsWhenOnlyHeldRowsRemain) {
  Insert(db, {"u1", "", "", "0", "2024-03-01T09:00:00.000Z", "", "", "e2", 2});
  QueueRow r{"u", "n", "e", "k", "d", "g", "t", "dev", 9};
  EXPECT_FALSE(HeadExcept(db, {2}, r));
  EXPECT_EQ(r.user_id, "u");
  EXPECT_EQ(r.device_id, "dev");
  EXPECT_EQ(r.api_other_num, 9);
  // The same row comes out as soon as another endpoint is held, so the false result above came
  // from the holding and not from an empty queue.
  ASSERT_TRUE(HeadExcept(db, {1}, r));
  EXPECT_EQ(r.device_id, "e2");
}

TEST_F(DDBBTest, DeleteFirstRemovesEveryEqualRowOfAnyDeviceAndNoOther) {
  const std::string t = "2024-03-01T10:00:00.000+01:00";
  Insert(db, {"7", "Ann", "", "1", t, "", "", "dev-A", 0});
  Insert(db, {"7", "Ann", "", "1", t, "", "", "dev-A", 0});  // the same punch read twice
  Insert(db, {"7", "Ann", "", "1", t, "", "", "dev-B", 0});  // the same punch on another device
  // Each of these differs from the deleted punch in one part. The fourth is the same instant,
  // 10:00+01:00 being 09:00Z, and still has to stay: deletion goes by the text as stored, unlike
  // FitxatgeAgrupatDeviceQueued, which goes by the instant.
  const std::vector<QueueRow> near = {
      {"8", "", "", "1", t, "", "", "other-user", 0},
      {"7", "", "", "2", t, "", "", "other-key", 0},
      {"7", "", "", "1", "2024-03-01T10:00:00.001+01:00", "", "", "other-time", 0},
      {"7", "", "", "1", "2024-03-01T09:00:00.000Z", "", "", "same-instant-other-text", 0},
      {"7", "", "", "1", t, "", "", "other-endpoint", 1},
  };
  for (const QueueRow& r : near) Insert(db, r);
  // Three equal punches and five near ones. The count of eight also shows that the queue keeps a
  // punch read twice as two rows.
  EXPECT_EQ(Count("SELECT count(*) FROM fitxatges_agrupats_device"), 8);

  db.FitxatgeAgrupatDeviceDeleteFirst("7", "1", t, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM fitxatges_agrupats_device WHERE device_id IN ('dev-A', 'dev-B')"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM fitxatges_agrupats_device"), static_cast<int>(near.size()));
}

// The call answers whether the punch was recorded and removes it in the same step, so it is no
// harmless query: asking twice gives true and then false.
TEST_F(DDBBTest, FitxatgeExistentConsumesEqualRecordedPunchesOnly) {
  const std::string t = "2024-03-01T09:00:00.000Z";
  db.FitxatgeInsert("7", "1", t, 0);
  db.FitxatgeInsert("7", "1", t, 0);
  db.FitxatgeInsert("7", "1", t, 3);
  db.FitxatgeInsert("7", "2", t, 0);
  db.FitxatgeInsert("8", "1", t, 0);
  db.FitxatgeInsert("7", "1", "2024-03-01T10:00:00.000+01:00", 0);

  EXPECT_TRUE(db.FitxatgeExistent("7", "1", t, 0));
  EXPECT_FALSE(db.FitxatgeExistent("7", "1", t, 0));
  // Six rows went in and the first call took both equal ones, which leaves four. The row for the
  // same instant written as 10:00+01:00 is among them, since the match is by text.
  EXPECT_EQ(Count("SELECT count(*) FROM fitxatges"), 4);
  EXPECT_FALSE(db.FitxatgeExistent("9", "1", t, 0));
  EXPECT_TRUE(db.FitxatgeExistent("7", "1", t, 3));
}

TEST_F(DDBBTest, QueuedFindsTheSamePunchOfTheSameDeviceWrittenWithAnyOffset) {
  Insert(db, {"7", "Ann", "ann@example.com", "1", "2024-03-01T10:00:00.000+01:00", "G", "T", "dev-A", 0});
  // This row has no instant at all. It makes sure that such texts are compared as they are, and
  // that two different ones do not count as equal for both lacking a time.
  Insert(db, {"7", "", "", "1", "not a time", "", "", "dev-A", 2});
  struct Case {
    const char* what;
    std::string user, key, datetime, device;
    std::int32_t endpoint;
    bool queued;
  };
  // The stored 10:00+01:00 is 09:00Z and also 04:00-05:00, and the fraction may be missing or
  // shorter. Every other case changes one part of the look-up, down to a single millisecond, and
  // has to miss.
  const std::vector<Case> cases = {
      {"the same row", "7", "1", "2024-03-01T10:00:00.000+01:00", "dev-A", 0, true},
      {"the same instant in UTC", "7", "1", "2024-03-01T09:00:00.00Z", "dev-A", 0, true},
      {"the same instant at -05:00", "7", "1", "2024-03-01T04:00:00-05:00", "dev-A", 0, true},
      {"one millisecond later", "7", "1", "2024-03-01T10:00:00.001+01:00", "dev-A", 0, false},
      {"another device", "7", "1", "2024-03-01T10:00:00.000+01:00", "dev-B", 0, false},
      {"another user", "8", "1", "2024-03-01T10:00:00.000+01:00", "dev-A", 0, false},
      {"another key", "7", "2", "2024-03-01T10:00:00.000+01:00", "dev-A", 0, false},
      {"another endpoint", "7", "1", "2024-03-01T10:00:00.000+01:00", "dev-A", 1, false},
      {"the same text that is no time", "7", "1", "not a time", "dev-A", 2, true},
      {"another text that is no time", "7", "1", "not a time either", "dev-A", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(db.FitxatgeAgrupatDeviceQueued(c.user, c.key, c.datetime, c.device, c.endpoint), c.queued);
  }
}

TEST_F(DDBBTest, RowsAfterTheLastRowNumberAreTheOnesDeletedAfterIt) {
  // An empty queue gives 0, which is below any row number the inserts here receive, so a later
  // "delete after" with it would take every row added since.
  EXPECT_EQ(db.FitxatgeAgrupatDeviceLastRow(), 0);
  Insert(db, {"1", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "before-1", 0});
  Insert(db, {"2", "", "", "0", "2024-03-01T08:00:00.000+01:00", "", "", "before-2", 0});
  const std::int64_t lastRow = db.FitxatgeAgrupatDeviceLastRow();
  Insert(db, {"3", "", "", "0", "2024-03-01T07:00:00.000+01:00", "", "", "after-1", 0});
  // The same user, key, time and endpoint as "before-1". Deleting by the punch's values would take
  // both, so it has to be the row number that separates old from new.
  Insert(db, {"1", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "after-2", 0});

  db.FitxatgeAgrupatDeviceDeleteAfter(lastRow);
  // The two earlier rows are drained by time, 08:00 before 10:00, although they were inserted the
  // other way round.
  EXPECT_EQ(Drain(db), (std::vector<std::string>{"before-2", "before-1"}));
}

// Work in a transaction is seen by others only once committed; a savepoint takes back what came
// after it, recorded punches consumed included, and the marks nest.
TEST_F(DDBBTest, TransactionShowsItsWorkWhenCommittedAndSavepointsTakeBackTheirPart) {
  const std::string t = "2024-03-01T09:00:00.000Z";
  db.FitxatgeInsert("7", "1", t, 0);
  OtherConnection other(file);
  // The query ends with each call, so the other connection holds no snapshot between calls and the
  // next one sees whatever has been committed by then.
  auto queued = [&] {
    std::vector<std::string> devices;
    soci::rowset<std::string> rows =
        (other.sql().prepare << "SELECT device_id FROM fitxatges_agrupats_device ORDER BY rowid");
    for (const std::string& device : rows) devices.push_back(device);
    return devices;
  };

  db.BeginTransaction();
  Insert(db, {"1", "", "", "0", t, "", "", "a", 0});
  db.Savepoint("second");
  Insert(db, {"2", "", "", "0", t, "", "", "b", 0});
  db.Savepoint("event");
  // Removes the recorded punch inside the "event" mark. The rollback to that mark has to bring it
  // back, which the final count of 1 confirms.
  EXPECT_TRUE(db.FitxatgeExistent("7", "1", t, 0));
  Insert(db, {"3", "", "", "0", t, "", "", "c", 0});
  // Rolling back to a mark undoes what came after it but leaves the mark in place, so a release
  // must follow to drop it. Here c and the consumed punch are taken back, while b and the outer
  // mark remain.
  db.RollbackToSavepoint("event");
  db.ReleaseSavepoint("event");
  Insert(db, {"4", "", "", "0", t, "", "", "d", 0});
  EXPECT_THAT(queued(), ::testing::IsEmpty());
  // The transaction holds the write lock from its beginning.
  other.sql() << "PRAGMA busy_timeout = 0";
  EXPECT_THROW(other.sql() << "INSERT INTO fitxatges_agrupats_device (user_id, tnakey, datetime, device_id) "
                              "VALUES ('9', '0', 'x', 'other')",
               soci::soci_error);
  // Takes back b, and d as well, although the inner mark was already released: releasing a nested
  // mark only hands its work to the one around it. With e added afterwards, a and e are what the
  // commit shows.
  db.RollbackToSavepoint("second");
  Insert(db, {"5", "", "", "0", t, "", "", "e", 0});
  db.ReleaseSavepoint("second");
  db.CommitTransaction();

  EXPECT_EQ(queued(), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(Count("SELECT count(*) FROM fitxatges"), 1);
}

TEST_F(DDBBTest, RolledBackOrDisconnectedTransactionLeavesNothing) {
  const std::string t = "2024-03-01T09:00:00.000Z";
  db.BeginTransaction();
  Insert(db, {"1", "", "", "0", t, "", "", "a", 0});
  db.RollbackTransaction();
  EXPECT_NO_THROW(db.RollbackTransaction());  // none open: nothing to do

  db.BeginTransaction();
  Insert(db, {"2", "", "", "0", t, "", "", "b", 0});
  // Disconnecting with a transaction open must discard it. If it were committed instead, row "2"
  // would be counted after the reconnection.
  db.desconnectar();
  db.connectar(file.string());
  EXPECT_EQ(Count("SELECT count(*) FROM fitxatges_agrupats_device"), 0);
  // A savepoint's name cannot be bound as a value and becomes part of the SQL text, so the store
  // refuses names that are not plain. The exception is invalid_argument, which a handler for
  // runtime_error does not catch.
  EXPECT_THROW(db.Savepoint("a; DROP TABLE fitxatges"), std::invalid_argument);
  EXPECT_THROW(db.Savepoint(""), std::invalid_argument);
}

// ---- statements and indexes ----------------------------------------------------------------

// The store watched from its connection on.
class DDBBStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db.connectar(file.string());
    record.StopWatchingNewConnections();
    // Connecting runs statements of its own for the schema. Their number is kept so that a test
    // can skip them and judge the later ones alone.
    runsOfConnecting = record.runs().size();
  }

  // Declared before the store, so it is registered before the connection opens and destroyed after
  // it has closed. The other way round, the open connection would hold the address of a dead
  // record.
  StatementRecord record;
  std::size_t runsOfConnecting = 0;
  testsupport::TempDir dir;
  fs::path file = dir.path() / TdmDDBB::kFileName;
  TdmDDBB db;
};

// The drain reads the queue's head and deletes it at every step: both reach their rows through an
// index, the head without sorting the queue, whether rows are held or not, in a new file and in
// one the schema upgrade brought up to date.
TEST(DDBBIndexTest, DrainReachesItsRowsThroughIndexesWithoutSorting) {
  for (const bool firstVersionFile : {false, true}) {
    SCOPED_TRACE(firstVersionFile ? "upgraded file" : "new file");
    StatementRecord record;
    testsupport::TempDir dir;
    const fs::path file = dir.path() / TdmDDBB::kFileName;
    if (firstVersionFile) WriteFirstVersionFile(file);
    TdmDDBB db;
    db.connectar(file.string());
    record.StopWatchingNewConnections();
    // Four punches a minute apart, with users u0 to u3 and endpoints 0, 1, 0, 1, so that each of
    // the three drains below has something to hold back or to find.
    for (int i = 0; i < 4; ++i)
      Insert(db, {"u" + std::to_string(i), "", "", "0", "2024-03-01T10:0" + std::to_string(i) + ":00.000+01:00", "",
                  "", "d" + std::to_string(i), i % 2});
    // Holding u0 drains d1, d2 and d3 and leaves d0, which the drain holding endpoint 1 then
    // takes. The last drain finds nothing, but its head select still runs, and that is enough to
    // record the third shape.
    DrainWith(db, [&](QueueRow& r) {
      return db.FitxatgeAgrupatDeviceGetFirstExcept({}, {"u0"}, r.user_id, r.user_name, r.user_email, r.tnakey,
                                                    r.datetime, r.user_group_id, r.user_title, r.device_id,
                                                    r.api_other_num);
    });
    DrainExcept(db, {1});
    Drain(db);

    std::set<std::string> heads, deletes;
    for (const auto& run : record.RunsStartingWith("SELECT user_id,")) heads.insert(run.sql);
    for (const auto& run : record.RunsStartingWith("DELETE FROM fitxatges_agrupats_device WHERE user_id"))
      deletes.insert(run.sql);
    ASSERT_EQ(heads.size(), 3u);  // users held, endpoints held, none held
    ASSERT_EQ(deletes.size(), 1u);
    OtherConnection other(file);
    for (const std::string& head : heads) {
      SCOPED_TRACE(head);
      // The plan is asked for on another connection to the same file, so it reflects the indexes
      // the store really left there, for a new and for an upgraded file.
      const std::vector<std::string> plan = other.QueryPlan(head);
      EXPECT_THAT(plan, ::testing::Each(HasSubstr("USING INDEX")));
      // A temporary B-tree in the plan is SQLite's sign of sorting, which would mean reading all
      // waiting rows again for every punch drained.
      EXPECT_THAT(plan, ::testing::Each(Not(HasSubstr("TEMP B-TREE"))));
    }
    // Exactly one plan step is accepted, with all four values used to seek. An index used for
    // fewer of them would still walk through rows that do not match.
    EXPECT_THAT(other.QueryPlan(*deletes.begin()),
                ::testing::ElementsAre(::testing::AllOf(StartsWith("SEARCH"), HasSubstr("USING INDEX"),
                                                        HasSubstr("(user_id=? AND tnakey=? AND datetime=? AND "
                                                                  "api_other_num=?)"))));
  }
}

// The reading looks up a device's punch before it queues one: its statement reaches the rows of
// that instant alone through the index, in a new file and in one whose look-up index, of an
// earlier version, stopped at the endpoint (that index is dropped, so inserts no longer keep it).
TEST(DDBBIndexTest, ReadingLooksUpAQueuedPunchThroughTheIndexDownToItsInstant) {
  for (const bool earlierIndex : {false, true}) {
    SCOPED_TRACE(earlierIndex ? "file with the earlier index" : "new file");
    testsupport::TempDir dir;
    const fs::path file = dir.path() / TdmDDBB::kFileName;
    if (earlierIndex) {
      { TdmDDBB earlier; earlier.connectar(file.string()); }
      OtherConnection old(file);
      // A store has just made a current file; swapping the index turns it into one of the earlier
      // kind without writing out the whole schema. This connection closes at the end of the block,
      // before the watched one opens.
      old.sql() << "DROP INDEX fitxatges_agrupats_device_punch_instant";
      old.sql() << "CREATE INDEX fitxatges_agrupats_device_punch "
                   "ON fitxatges_agrupats_device (user_id, tnakey, device_id, api_other_num)";
    }
    StatementRecord record;
    TdmDDBB db;
    db.connectar(file.string());
    record.StopWatchingNewConnections();
    Insert(db, {"7", "", "", "1", "2024-03-01T10:00:00.000+01:00", "", "", "dev-A", 0});
    // The punch is stored with +01:00 and looked up in UTC, so a hit shows the index expression
    // and the look-up reduce both texts to the same instant.
    EXPECT_TRUE(db.FitxatgeAgrupatDeviceQueued("7", "1", "2024-03-01T09:00:00.00Z", "dev-A", 0));

    const auto lookups = record.RunsStartingWith("SELECT COUNT(*) FROM fitxatges_agrupats_device");
    ASSERT_EQ(lookups.size(), 1u);
    OtherConnection other(file);
    // "<expr>=?" at the end is the point: the search goes down to the instant. Ending at
    // api_other_num would read every punch the user has queued on that device with that key.
    EXPECT_THAT(other.QueryPlan(lookups.front().sql),
                ::testing::ElementsAre(::testing::AllOf(
                    StartsWith("SEARCH"), HasSubstr("USING INDEX fitxatges_agrupats_device_punch_instant"),
                    HasSubstr("(user_id=? AND tnakey=? AND device_id=? AND api_other_num=? AND <expr>=?)"))));
    EXPECT_EQ(other.Count("SELECT count(*) FROM sqlite_master WHERE name = 'fitxatges_agrupats_device_punch'"), 0);
  }
}

// A few punches' work, over and over on one connection: every statement that runs again is the
// one prepared at its first run, and the connection holds one prepared statement per text.
TEST_F(DDBBStatementsTest, EachStatementIsPreparedOnceAndRunAgain) {
  const std::string t = "2024-03-01T10:00:00.000+01:00";
  // Each round binds another user to the same statements, so a text that contained the value would
  // show up as three texts with one run each.
  for (const std::string user : {"7", "8", "9"}) {
    db.BeginTransaction();
    const std::int64_t lastRow = db.FitxatgeAgrupatDeviceLastRow();
    db.Savepoint("second");
    db.Savepoint("event");
    EXPECT_FALSE(db.FitxatgeAgrupatDeviceQueued(user, "1", t, "dev-A", 0));
    Insert(db, {user, "Ann", "", "1", t, "", "", "dev-A", 0});
    db.FitxatgeExistent(user, "1", t, 0);
    db.RollbackToSavepoint("event");
    db.ReleaseSavepoint("event");
    Insert(db, {user, "Ann", "", "1", t, "", "", "dev-A", 0});
    db.ReleaseSavepoint("second");
    db.CommitTransaction();
    db.BeginTransaction();
    db.FitxatgeAgrupatDeviceDeleteAfter(lastRow);
    db.FitxatgeInsert(user, "1", t, 0);
    // Brings back the punch deleted just above and drops the recorded one, so each round leaves
    // fitxatges empty and FitxatgeExistent takes the same path for each user.
    db.RollbackTransaction();
    Insert(db, {user, "Ann", "", "1", t, "", "", "dev-A", 0});

    // Two equal rows are waiting, the committed one and the one inserted after the rollback. One
    // deletion takes both, so the drain lists the device once.
    EXPECT_EQ(Drain(db), (std::vector<std::string>{"dev-A"}));
    const TdmDDBB::UserState before = db.GetUserState(user);
    std::string a, b, c;
    db.SetGetAndDelete_tnaKey(user, "in", "", a, b);
    db.Set_tnaKey(user, "out", "");
    db.Set_timeOffLeaves(user, "31", "9001", t);
    db.GetAndDelete_timeOffLeaves(user, a, b, c);
    db.Insert_Observations(user, "late");
    db.GetAndDelete_Observations(user, a);
    db.RestoreUserState(user, before);
    db.IsEqualUserPin(user, "1234", "enc");
    db.StoreUserPinAfterUpdate(user, "1234", "enc");
    db.Insert_UserPin(user, "1234", "enc");
  }

  // Groups the earlier-run counts by text, in the order of the runs. A statement prepared once and
  // reused must then read 0, 1, 2 and so on without a restart.
  std::map<std::string, std::vector<int>> earlierRuns;
  for (auto run = record.runs().begin() + runsOfConnecting; run != record.runs().end(); ++run)
    earlierRuns[run->sql].push_back(run->earlierRuns);
  std::set<std::string> texts;
  for (const auto& [sql, counts] : earlierRuns) {
    texts.insert(sql);
    // The expected list has at least three entries, so a statement that ran less than once per
    // round fails as well. Counts of 0, 0, 0 differ from 0, 1, 2 and reveal a statement prepared
    // for each run.
    std::vector<int> expected(std::max<std::size_t>(counts.size(), 3));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(counts, expected) << sql;
  }
  // A floor on the number of different texts, so that the checks cannot pass because the trace
  // recorded next to nothing.
  EXPECT_GE(texts.size(), 25u);
  const std::vector<std::string> prepared = record.PreparedStatements();
  // Equal sizes mean that no text is held prepared twice. The comparison after it also shows that
  // none of the statements run since connecting was dropped, and that none used just for
  // connecting is still held.
  EXPECT_EQ(std::set<std::string>(prepared.begin(), prepared.end()).size(), prepared.size());
  EXPECT_EQ(std::set<std::string>(prepared.begin(), prepared.end()), texts);
}

// The held rows grow one user or endpoint at a time during a drain, each a new shape of the head
// select: the connection keeps only the latest shape prepared, and runs it again while the held
// rows stay as they are.
TEST_F(DDBBStatementsTest, HeadOfHeldRowsKeepsOnlyItsLatestShapePrepared) {
  // Neither this user nor endpoint 0 is held at any point, so the select finds the row at every
  // step and each call has to return true.
  Insert(db, {"u0", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "d0", 0});
  std::set<std::string> heldUsers;
  QueueRow r;
  for (int i = 1; i <= 20; ++i) {
    heldUsers.insert("held" + std::to_string(i));
    // Each shape is asked for twice: the first call has to prepare it, the second should find it
    // prepared.
    for (int again = 0; again < 2; ++again)
      ASSERT_TRUE(db.FitxatgeAgrupatDeviceGetFirstExcept({i}, heldUsers, r.user_id, r.user_name, r.user_email,
                                                         r.tnakey, r.datetime, r.user_group_id, r.user_title,
                                                         r.device_id, r.api_other_num));
  }
  std::vector<std::string> heads;
  for (const std::string& sql : record.PreparedStatements())
    if (sql.find("NOT IN") != std::string::npos) heads.push_back(sql);
  ASSERT_EQ(heads.size(), 1u);
  // The placeholders count from 0, so the twentieth held user is user19. Seeing it proves that the
  // statement kept is the newest and not the first.
  EXPECT_THAT(heads.front(), HasSubstr(":user19)"));
  std::vector<int> latestRuns;
  for (const auto& run : record.RunsStartingWith(heads.front())) latestRuns.push_back(run.earlierRuns);
  // One preparation and one reuse for the last shape; 0, 0 would mean that it was prepared twice.
  EXPECT_EQ(latestRuns, (std::vector<int>{0, 1}));
}

// Disconnecting lets go of the prepared statements: the connection really closes, which folds
// the write-ahead log back into the file and removes it.
TEST_F(DDBBStatementsTest, DisconnectingDropsTheStatementsAndClosesTheFile) {
  Insert(db, {"u0", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "d0", 0});
  QueueRow r;
  ASSERT_TRUE(Head(db, r));
  // Checked before disconnecting, since the log's absence afterwards proves nothing unless it was
  // there.
  ASSERT_TRUE(fs::exists(file.string() + "-wal"));
  db.desconnectar();
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));
  db.connectar(file.string());
  // The head select works again on the new connection, so nothing is left over from statements of
  // the closed one, and the row survived the folding of the log.
  ASSERT_TRUE(Head(db, r));
  EXPECT_EQ(r.device_id, "d0");
}

// ---- per-user tables ------------------------------------------------------------------------

TEST_F(DDBBTest, LastActionRoundTrip) {
  // The start value differs from the empty string, so a first call that finds no earlier action
  // has to write "" into both outputs, unlike the leave and observation calls, which leave theirs
  // alone.
  std::string lastTipus = "untouched", lastId = "untouched";
  EXPECT_TRUE(db.SetGetAndDelete_tnaKey("7", "in", "", lastTipus, lastId));
  EXPECT_EQ(lastTipus, "");
  EXPECT_EQ(lastId, "");
  EXPECT_TRUE(db.SetGetAndDelete_tnaKey("7", "start", "b12", lastTipus, lastId));
  EXPECT_EQ(lastTipus, "in");
  EXPECT_EQ(lastId, "");

  db.Set_tnaKey("7", "end", "");
  db.Set_tnaKey("8", "out", "x");  // no row for 8: nothing is created
  EXPECT_EQ(Count("SELECT count(*) FROM tnakey WHERE user_id = '8'"), 0);

  // Returns what Set_tnaKey stored, "end", and not the "start" from the call before it: the update
  // replaced the type and cleared the id too.
  EXPECT_TRUE(db.SetGetAndDelete_tnaKey("7", "out", "", lastTipus, lastId));
  EXPECT_EQ(lastTipus, "end");
  EXPECT_EQ(lastId, "");
  // User 8 gets an empty earlier action, which confirms that the update without a row left nothing
  // behind to be read now.
  EXPECT_TRUE(db.SetGetAndDelete_tnaKey("8", "in", "", lastTipus, lastId));
  EXPECT_EQ(lastTipus, "");
}

TEST_F(DDBBTest, OpenLeaveRoundTripKeepsTheFirstOneOpened) {
  std::string type = "t0", leave = "l0", when = "w0";
  db.GetAndDelete_timeOffLeaves("7", type, leave, when);
  EXPECT_EQ(type, "t0");
  EXPECT_EQ(leave, "l0");
  EXPECT_EQ(when, "w0");

  // The second call is ignored while a leave is stored, so the leave that gets closed is the one
  // opened first, with its own start time.
  db.Set_timeOffLeaves("7", "31", "9001", "2024-03-01T10:00:00.000+01:00");
  db.Set_timeOffLeaves("7", "32", "9002", "2024-03-01T11:00:00.000+01:00");
  db.GetAndDelete_timeOffLeaves("7", type, leave, when);
  EXPECT_EQ(type, "31");
  EXPECT_EQ(leave, "9001");
  EXPECT_EQ(when, "2024-03-01T10:00:00.000+01:00");

  // The read above also removed the leave, so a second read finds nothing and leaves its argument
  // as it was.
  std::string again = "kept";
  db.GetAndDelete_timeOffLeaves("7", again, again, again);
  EXPECT_EQ(again, "kept");
}

TEST_F(DDBBTest, PendingObservationRoundTripKeepsTheLatest) {
  std::string obs = "untouched";
  EXPECT_FALSE(db.GetAndDelete_Observations("7", obs));
  EXPECT_EQ(obs, "untouched");

  // Unlike the open leave, a later observation replaces the earlier one, and each user has one of
  // their own.
  db.Insert_Observations("7", "first");
  db.Insert_Observations("7", "second 'quoted' \"text\"");
  db.Insert_Observations("8", "other user");
  EXPECT_TRUE(db.GetAndDelete_Observations("7", obs));
  EXPECT_EQ(obs, "second 'quoted' \"text\"");
  obs = "untouched";
  EXPECT_FALSE(db.GetAndDelete_Observations("7", obs));
  EXPECT_EQ(obs, "untouched");
  EXPECT_TRUE(db.GetAndDelete_Observations("8", obs));
  EXPECT_EQ(obs, "other user");
}

TEST_F(DDBBTest, UserStateRestoredExactlyAsTakenPresentOrAbsent) {
  db.Insert_Observations("7", "pending");
  db.Set_timeOffLeaves("7", "31", "9001", "2024-03-01T10:00:00.000+01:00");
  std::string a, b, c;
  db.SetGetAndDelete_tnaKey("7", "in", "i1", a, b);
  db.Insert_Observations("9", "someone else's");

  // The snapshot also records absence: for a user without rows all three parts are empty, and
  // restoring that has to delete whatever has appeared since.
  const TdmDDBB::UserState full = db.GetUserState("7");
  const TdmDDBB::UserState empty = db.GetUserState("8");
  // An assertion and not an expectation, because the state has to be complete for the comparisons
  // further down to mean anything.
  ASSERT_TRUE(full.tnaKey && full.timeOffLeave && full.observation);
  EXPECT_FALSE(empty.tnaKey || empty.timeOffLeave || empty.observation);

  // An attempt that changes every table of both users ...
  db.SetGetAndDelete_tnaKey("7", "out", "", a, b);
  db.GetAndDelete_timeOffLeaves("7", a, b, c);
  db.GetAndDelete_Observations("7", a);
  db.SetGetAndDelete_tnaKey("8", "start", "b1", a, b);
  db.Set_timeOffLeaves("8", "1", "2", "3");
  db.Insert_Observations("8", "new");
  // ... leaves no trace once both states are put back.
  db.RestoreUserState("7", full);
  db.RestoreUserState("8", empty);

  const TdmDDBB::UserState seven = db.GetUserState("7");
  ASSERT_TRUE(seven.tnaKey && seven.timeOffLeave && seven.observation);
  EXPECT_EQ(seven.tnaKey->tipus, "in");
  EXPECT_EQ(seven.tnaKey->id, "i1");
  EXPECT_EQ(seven.timeOffLeave->leave_id, "9001");
  EXPECT_EQ(seven.timeOffLeave->datahora, "2024-03-01T10:00:00.000+01:00");
  EXPECT_EQ(*seven.observation, "pending");
  // The three counts are added up, so one zero shows user 8 without a row in any of the tables,
  // just as the empty snapshot had it.
  EXPECT_EQ(Count("SELECT (SELECT count(*) FROM tnakey WHERE user_id = '8') + "
                  "(SELECT count(*) FROM timeoffleaves WHERE user_id = '8') + "
                  "(SELECT count(*) FROM observations WHERE user_id = '8')"),
            0);
  EXPECT_EQ(Count("SELECT count(*) FROM observations WHERE user_id = '9'"), 1);
}

TEST_F(DDBBTest, FailedRestoreChangesNothing) {
  std::string a, b;
  db.SetGetAndDelete_tnaKey("7", "in", "i1", a, b);
  // The table disappears after the state was written, so the restore runs into an error on its way
  // through the three tables.
  OtherConnection(file).sql() << "DROP TABLE observations";
  TdmDDBB::UserState state;
  state.tnaKey = TdmDDBB::UserState::TnaKey{"out", "o1"};
  EXPECT_THROW(db.RestoreUserState("7", state), std::runtime_error);
  // The old action is still there although the state to restore held "out". The restore has to be
  // one unit, or a failure half-way would leave a user with a mixture of old and new.
  EXPECT_EQ(Count("SELECT count(*) FROM tnakey WHERE user_id = '7' AND tipus = 'in' AND id = 'i1'"), 1);
}

// ---- PIN pairs ------------------------------------------------------------------------------

TEST(DDBBPinDigestTest, IsLowerHexSha256OfUserColonPin) {
  // sha256("u1:1234")
  EXPECT_EQ(TdmDDBB::DigestPin("u1", "1234"), "c5d9ee73b0308926687f7eb5ffe2cac24ee06a496220a3aac95c934391af4a7c");
  // The user id is part of what is hashed, so two users with the same PIN do not share a digest.
  EXPECT_NE(TdmDDBB::DigestPin("u1", "1234"), TdmDDBB::DigestPin("u2", "1234"));
}

// The steps of the user job over a few runs: compare, and store only after an accepted update.
TEST_F(DDBBTest, PinComparisonNeverWritesAndTheStoreCallFollowsTheChange) {
  struct Step {
    const char* what;
    const char* factorialPin;
    const char* biostarPin;
    bool equal;             // IsEqualUserPin's answer
    bool store;             // the update was accepted: StoreUserPinAfterUpdate runs
    const char* storedPin;  // the pair stored afterwards (PIN as given, digested here)
    const char* storedEncrypted;
  };
  // When the PIN changes, the encrypted value on hand belongs to the old one, so "" is stored in
  // its place. The next comparison then fails once more, the new encrypted value "enc-C" is
  // stored, and the pair settles. When only the encrypted value changes, the new one is stored
  // directly.
  const std::vector<Step> steps = {
      {"no pair yet", "1234", "enc-A", false, true, "1234", "enc-A"},
      {"same pair", "1234", "enc-A", true, false, "1234", "enc-A"},
      {"BioStar value changed", "1234", "enc-B", false, true, "1234", "enc-B"},
      {"Factorial PIN changed", "5678", "enc-B", false, true, "5678", ""},
      {"after the change, BioStar re-encrypted", "5678", "enc-C", false, true, "5678", "enc-C"},
      {"settled", "5678", "enc-C", true, false, "5678", "enc-C"},
      {"update refused: nothing stored", "9999", "enc-C", false, false, "5678", "enc-C"},
  };
  auto storedPair = [&] {
    OtherConnection other(file);
    std::string pin, enc;
    other.sql() << "SELECT pin, pin_encrypted FROM user_pin WHERE user_id = '7'", soci::into(pin), soci::into(enc);
    return other.sql().got_data() ? pin + "|" + enc : std::string("none");
  };
  // Holds the pair as the last step left it. It is compared after IsEqualUserPin and before any
  // storing, which is how a comparison that wrote something would be caught.
  std::string before = "none";
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(db.IsEqualUserPin("7", s.factorialPin, s.biostarPin), s.equal);
    EXPECT_EQ(storedPair(), before);
    if (s.store) db.StoreUserPinAfterUpdate("7", s.factorialPin, s.biostarPin);
    // Filled in for steps that store nothing as well: after the refused update it still describes
    // the pair of PIN 5678.
    before = TdmDDBB::DigestPin("7", s.storedPin) + "|" + s.storedEncrypted;
    EXPECT_EQ(storedPair(), before);
  }
}

TEST_F(DDBBTest, InsertUserPinReplacesThePairWithTheDigest) {
  db.Insert_UserPin("7", "1111", "enc-1");
  // An empty encrypted value is a value like any other: it replaces "enc-1" and compares equal to
  // "" afterwards.
  db.Insert_UserPin("7", "2222", "");
  EXPECT_TRUE(db.IsEqualUserPin("7", "2222", ""));
  EXPECT_FALSE(db.IsEqualUserPin("7", "1111", "enc-1"));
  EXPECT_FALSE(db.IsEqualUserPin("8", "2222", ""));
  EXPECT_EQ(Count("SELECT count(*) FROM user_pin"), 1);
}

TEST_F(DDBBTest, ThePinItselfNeverReachesTheFileNorAnErrorText) {
  const std::string pin = "7319046285";
  db.Insert_UserPin("7", pin, "enc-1");
  db.StoreUserPinAfterUpdate("8", pin, "enc-2");
  db.IsEqualUserPin("7", pin, "enc-1");
  // Both files are read because committed rows can sit in the write-ahead log before they reach
  // the main file.
  auto bytesOfFiles = [&] {
    std::string all;
    for (const std::string& f : {file.string(), file.string() + "-wal"}) all += testsupport::ReadFile(f);
    return all;
  };
  // Finding the digest shows that stored text is visible in these bytes. Without that, not finding
  // the PIN would say nothing.
  EXPECT_THAT(bytesOfFiles(), HasSubstr(TdmDDBB::DigestPin("7", pin)));
  EXPECT_THAT(bytesOfFiles(), Not(HasSubstr(pin)));

  OtherConnection(file).sql() << "DROP TABLE user_pin";
  try {
    db.Insert_UserPin("7", pin, "enc-1");
    FAIL() << "Insert_UserPin succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Insert \"PIN\" on DDBB ERROR: ERROR on \"ddbb.execute\": INSERT INTO user_pin"));
    // The statement in the message carries placeholders and not values, so neither the PIN nor its
    // digest can reach a log through the error text.
    EXPECT_THAT(e.what(), HasSubstr("\r\nINSERT INTO user_pin"));
    EXPECT_THAT(e.what(), Not(HasSubstr(pin)));
    EXPECT_THAT(e.what(), Not(HasSubstr(TdmDDBB::DigestPin("7", pin))));
  }
  // Disconnecting folds the log into the main file, so the search is repeated on the final state.
  db.desconnectar();
  EXPECT_THAT(bytesOfFiles(), Not(HasSubstr(pin)));
}

// ---- failures -------------------------------------------------------------------------------

// Every table gone under the store's feet: each operation fails with its own text.
TEST_F(DDBBTest, EachOperationFailsWithItsOwnText) {
  {
    OtherConnection other(file);
    for (const char* table :
         {"fitxatges", "fitxatges_agrupats_device", "tnakey", "timeoffleaves", "observations", "user_pin"})
      other.sql() << std::string("DROP TABLE ") + table;
  }
  std::string s1, s2, s3;
  QueueRow r;
  struct Case {
    const char* name;
    std::function<void()> call;
    // The first part is checked as the beginning of the text and again with the others as
    // contained in it, so it must be the very start of the message.
    std::vector<std::string> parts;  // the text starts with the first, then holds the others
  };
  // Messages have two layers: the operation's own wording, and inside it the cause. A failed write
  // names "ddbb.execute" with its SQL, while a failed read gives SQLite's "no such table".
  // Anything that searches logs for these texts depends on them, so a change of wording in the
  // store has to be made here as well.
  const std::vector<Case> cases = {
      {"FitxatgeInsert", [&] { db.FitxatgeInsert("1", "0", "t", 0); },
       {"ERROR on \"ddbb.execute\": INSERT OR IGNORE INTO fitxatges ("}},
      {"FitxatgeExistent", [&] { db.FitxatgeExistent("1", "0", "t", 0); },
       {"DELETE FROM fitxatges WHERE", "-> ERROR: ERROR on \"ddbb.execute\": DELETE FROM fitxatges WHERE"}},
      {"FitxatgeAgrupatDeviceInsert", [&] { Insert(db, r); },
       {"ERROR on \"ddbb.execute\": INSERT OR IGNORE INTO fitxatges_agrupats_device"}},
      {"FitxatgeAgrupatDeviceGetFirst", [&] { Head(db, r); },
       {"SELECT user_id,", "LIMIT 1-> \"FitxatgeAgrupatDeviceGetFirst\" ERROR: no such table: fitxatges_agrupats_device"}},
      {"FitxatgeAgrupatDeviceGetFirstExcept", [&] { HeadExcept(db, {1, 2}, r); },
       {"SELECT user_id,", "NOT IN (:held0, :held1)",
        "LIMIT 1-> \"FitxatgeAgrupatDeviceGetFirstExcept\" ERROR: no such table: fitxatges_agrupats_device"}},
      {"FitxatgeAgrupatDeviceDeleteFirst", [&] { db.FitxatgeAgrupatDeviceDeleteFirst("1", "0", "t", 0); },
       {"DELETE FROM fitxatges_agrupats_device WHERE",
        "-> \"FitxatgeAgrupatDeviceDeleteFirst\" ERROR: ERROR on \"ddbb.execute\": DELETE FROM fitxatges_agrupats_device"}},
      {"FitxatgeAgrupatDeviceQueued", [&] { db.FitxatgeAgrupatDeviceQueued("1", "0", "t", "7", 0); },
       {"SELECT COUNT(*) FROM fitxatges_agrupats_device WHERE",
        "-> \"FitxatgeAgrupatDeviceQueued\" ERROR: no such table: fitxatges_agrupats_device"}},
      {"FitxatgeAgrupatDeviceLastRow", [&] { db.FitxatgeAgrupatDeviceLastRow(); },
       {"FitxatgeAgrupatDeviceLastRow ERROR: no such table: fitxatges_agrupats_device"}},
      {"FitxatgeAgrupatDeviceDeleteAfter", [&] { db.FitxatgeAgrupatDeviceDeleteAfter(0); },
       {"FitxatgeAgrupatDeviceDeleteAfter ERROR: ERROR on \"ddbb.execute\": DELETE FROM fitxatges_agrupats_device"}},
      {"SetGetAndDelete_tnaKey", [&] { db.SetGetAndDelete_tnaKey("1", "in", "", s1, s2); },
       {"SetGetAndDelete_tnaKey ERROR: no such table: tnakey"}},
      {"Set_tnaKey", [&] { db.Set_tnaKey("1", "in", ""); },
       {"Set_tnaKey ERROR: ERROR on \"ddbb.execute\": UPDATE tnakey"}},
      {"GetAndDelete_timeOffLeaves", [&] { db.GetAndDelete_timeOffLeaves("1", s1, s2, s3); },
       {"GetAndDelete_timeOffLeaves ERROR: no such table: timeoffleaves"}},
      {"Set_timeOffLeaves", [&] { db.Set_timeOffLeaves("1", "a", "b", "c"); },
       {"Set_timeOffLeaves ERROR: ERROR on \"ddbb.execute\": INSERT OR IGNORE INTO timeoffleaves"}},
      {"Insert_Observations", [&] { db.Insert_Observations("1", "o"); },
       {"Insert observations ERROR: ERROR on \"ddbb.execute\": INSERT INTO observations"}},
      {"GetAndDelete_Observations", [&] { db.GetAndDelete_Observations("1", s1); },
       {"GetAndDelete_Observations ERROR: no such table: observations"}},
      {"Insert_UserPin", [&] { db.Insert_UserPin("1", "1", ""); },
       {"Insert \"PIN\" on DDBB ERROR: ERROR on \"ddbb.execute\": INSERT INTO user_pin", "\r\nINSERT INTO user_pin"}},
      {"IsEqualUserPin", [&] { db.IsEqualUserPin("1", "1", ""); }, {"no such table: user_pin"}},
      {"StoreUserPinAfterUpdate", [&] { db.StoreUserPinAfterUpdate("1", "1", ""); },
       {"Insert \"PIN\" on DDBB ERROR: no such table: user_pin\r\nSELECT pin, pin_encrypted FROM user_pin"}},
      {"GetUserState", [&] { db.GetUserState("1"); }, {"GetUserState ERROR: no such table: tnakey"}},
      {"RestoreUserState", [&] { db.RestoreUserState("1", {}); },
       {"RestoreUserState ERROR: ERROR on \"ddbb.execute\": DELETE FROM tnakey"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), StartsWith(c.parts.front()));
      for (const std::string& part : c.parts) EXPECT_THAT(e.what(), HasSubstr(part));
    }
  }
}

TEST(DDBBNotConnectedTest, OperationsFailClearly) {
  TdmDDBB db;
  EXPECT_FALSE(db.Connectat());
  EXPECT_NO_THROW(db.desconnectar());
  try {
    db.FitxatgeExistent("1", "0", "t", 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    // The part before the arrow is where a connected store puts the SQL. It is empty here because
    // the call fails before there is a statement to show.
    EXPECT_STREQ(e.what(), "-> ERROR: The local store is not connected");
  }
  try {
    std::string s;
    db.GetAndDelete_Observations("1", s);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "GetAndDelete_Observations ERROR: The local store is not connected");
  }
}

// Another program holds the write lock: writes fail after the busy time-out with their texts,
// reads still work, and nothing of the queue or the user's state is lost or half-written.
TEST_F(DDBBTest, WriteLockHeldElsewhereFailsWritesAndLosesNothing) {
  const std::string t = "2024-03-01T10:00:00.000+01:00";
  Insert(db, {"7", "Ann", "", "1", t, "", "", "dev-A", 0});
  db.Set_timeOffLeaves("7", "31", "9001", t);
  std::string lastTipus, lastId;
  db.SetGetAndDelete_tnaKey("7", "in", "", lastTipus, lastId);

  OtherConnection holder(file);
  // Takes the write lock at once, before anything is written. In WAL mode this keeps out other
  // writers but not readers, which is why the head can still be read below.
  holder.sql() << "BEGIN IMMEDIATE";
  holder.sql() << "INSERT INTO fitxatges_agrupats_device (user_id, tnakey, datetime, device_id) "
                  "VALUES ('9', '0', 'x', 'held')";

  EXPECT_THROW(Insert(db, {"8", "", "", "0", t, "", "", "dev-B", 0}), std::runtime_error);
  EXPECT_THROW(db.FitxatgeAgrupatDeviceDeleteFirst("7", "1", t, 0), std::runtime_error);
  std::string type = "unchanged", leave = "unchanged", when = "unchanged";
  EXPECT_THROW(db.GetAndDelete_timeOffLeaves("7", type, leave, when), std::runtime_error);
  // The output is unchanged although the row could have been read. A leave handed out while its
  // deletion fails would be handed out a second time later.
  EXPECT_EQ(type, "unchanged");
  lastTipus = "unchanged";
  EXPECT_THROW(db.SetGetAndDelete_tnaKey("7", "out", "", lastTipus, lastId), std::runtime_error);
  EXPECT_EQ(lastTipus, "unchanged");
  QueueRow head;
  ASSERT_TRUE(Head(db, head));
  EXPECT_EQ(head.device_id, "dev-A");
  holder.sql() << "ROLLBACK";

  // The holder's own row went with its rollback and dev-B was never stored, so the first punch is
  // the one left, still there after the failed deletion.
  EXPECT_EQ(Drain(db), (std::vector<std::string>{"dev-A"}));
  db.GetAndDelete_timeOffLeaves("7", type, leave, when);
  EXPECT_EQ(leave, "9001");
  EXPECT_TRUE(db.SetGetAndDelete_tnaKey("7", "out", "", lastTipus, lastId));
  // The earlier action is still "in": the refused call did not put its "out" in place.
  EXPECT_EQ(lastTipus, "in");
}

// ---- a second program reading ----------------------------------------------------------------

TEST_F(DDBBTest, ReaderWithAnOpenSnapshotNeitherBlocksNorSeesHalfWork) {
  Insert(db, {"1", "", "", "0", "2024-03-01T10:00:00.000+01:00", "", "", "d1", 0});
  Insert(db, {"2", "", "", "0", "2024-03-01T10:01:00.000+01:00", "", "", "d2", 0});
  OtherConnection reader(file);
  reader.sql() << "BEGIN";
  // A plain BEGIN takes no snapshot yet; the first read does. This count therefore does two jobs,
  // and without it the later reads would see the store's changes.
  EXPECT_EQ(reader.Count("SELECT count(*) FROM fitxatges_agrupats_device"), 2);

  const auto start = std::chrono::steady_clock::now();
  Insert(db, {"3", "", "", "0", "2024-03-01T10:02:00.000+01:00", "", "", "d3", 0});
  db.FitxatgeAgrupatDeviceDeleteFirst("1", "0", "2024-03-01T10:00:00.000+01:00", 0);
  // Finishing within the busy time-out shows that the writes did not have to wait for the reader.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShortBusyTimeout);

  // d1 is already deleted, but the reader's snapshot still has it until its transaction ends.
  EXPECT_EQ(reader.Count("SELECT count(*) FROM fitxatges_agrupats_device WHERE device_id = 'd1'"), 1);
  reader.sql() << "COMMIT";
  EXPECT_EQ(reader.Count("SELECT count(*) FROM fitxatges_agrupats_device WHERE device_id = 'd1'"), 0);
  EXPECT_EQ(reader.Count("SELECT count(*) FROM fitxatges_agrupats_device"), 2);
}

// A child process reads the queue the whole time while this one fills it and drains it; at two
// checkpoints it must see the queue full and empty.
TEST_F(DDBBTest, SecondProcessReadsTheQueueWhileTheStoreWrites) {
  // The loop below uses the row number as the minute of the time, so 60 rows, minutes 00 to 59, is
  // the most that gives valid times.
  constexpr int kRows = 60;
  // One pipe for each direction. The child sends 'r' once it is connected and 'a' when it has seen
  // the full queue; the parent sends 'f' when all rows are in and 'd' when they are drained.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens a connection of its own, since a SQLite connection must not be used across a
  // fork. It leaves through _exit, so the inherited store, the temporary folder and the test
  // framework are not torn down a second time.
  if (child == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    // Exit codes: 2 a read failed, 3 a count out of range or falling while filled, 4 not full
    // at the first checkpoint, 5 not empty at the second, 6 no checkpoint came.
    int status = 0;
    try {
      soci::session reader(*soci::factory_sqlite3(), "db=\"" + file.string() + "\"");
      auto count = [&] {
        int n = -1;
        reader << "SELECT count(*) FROM fitxatges_agrupats_device", soci::into(n);
        return n;
      };
      auto signalled = [&](char& c) {
        // A zero time-out makes this a glance at the pipe and not a wait, so the child goes on
        // counting while the parent writes.
        pollfd p{toChild[0], POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && ::read(toChild[0], &c, 1) == 1;
      };
      bool filled = false;
      int last = 0;
      const auto giveUp = std::chrono::steady_clock::now() + 10s;
      if (::write(toParent[1], "r", 1) != 1) status = 2;
      for (char c = 0; status == 0;) {
        // Setting a status ends the loop at its next check, so a parent that stops signalling
        // cannot keep the child running beyond ten seconds.
        if (std::chrono::steady_clock::now() > giveUp) status = 6;
        const int n = count();
        // While the queue is being filled the count can only stay or rise; a fall would mean that
        // a commit vanished from view. Once 'f' has come the rows are being deleted, and only the
        // range still holds.
        if (n < 0 || n > kRows || (!filled && n < last)) status = 3;
        last = n;
        if (!signalled(c)) continue;
        if (c == 'f') {
          filled = true;
          // The count is taken anew: n may date from before the last insert, while everything sent
          // ahead of 'f' was already committed.
          if (count() != kRows) status = 4;
          // The parent waits for this answer before it drains, so the queue is still full at the
          // count above.
          if (::write(toParent[1], "a", 1) != 1) status = 2;
        } else {
          if (count() != 0) status = 5;
          break;
        }
      }
    } catch (const std::exception&) {
      status = 2;
    }
    ::_exit(status);
  }
  // Whatever ends this test, the child does not outlive it.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // A result of 0 with WNOHANG means the child is still running, so it is killed and then
      // collected. If it had already ended, this call has collected it and nothing more is needed.
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reaper{child};
  ::close(toChild[0]);
  ::close(toParent[1]);
  auto await = [&](char expected) {
    char c = 0;
    // If the child dies, the read returns 0 and the test fails instead of hanging. That works only
    // because the parent has closed its own copy of the writing end.
    return ::read(toParent[0], &c, 1) == 1 && c == expected;
  };
  ASSERT_TRUE(await('r'));
  for (int i = 0; i < kRows; ++i) {
    char when[40];
    // The text is 29 characters long, so it fits the buffer with its terminator. The two-digit
    // minute keeps it a valid time for the low numbers too.
    std::snprintf(when, sizeof when, "2024-03-01T10:%02d:00.000+01:00", i);
    Insert(db, {std::to_string(i), "", "", "0", when, "", "", "d" + std::to_string(i), 0});
  }
  ASSERT_EQ(::write(toChild[1], "f", 1), 1);
  ASSERT_TRUE(await('a'));
  // Each row has its own user and device, so one deletion takes one row and the drain takes 60
  // steps, with the child reading all the while.
  EXPECT_EQ(Drain(db).size(), static_cast<std::size_t>(kRows));
  ASSERT_EQ(::write(toChild[1], "d", 1), 1);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child has been collected, so its number may be given to another process. The negative
  // value keeps the reaper from touching it.
  reaper.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
