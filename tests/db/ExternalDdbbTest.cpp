// The external-database import and its connection test against real databases: SQLite files,
// embedded Firebird files, the PostgreSQL and MariaDB servers of the db_servers fixture, and both
// servers again through ODBC data sources. Every server connection uses the fixture's password, which holds ";", both
// quotes, a brace and a blank, so each kind also shows that such a password connects. Madrid
// local time: a source row at 09:15 is queued as 09:15 +01:00.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include "BS2_API2_CustomTypes.h"
#include "Parameters.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TDM_ddbbToPunch.h"
#include "support/TestSupport.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The database that holds the source table. Whether the import reaches it natively or through ODBC
// is a separate matter, kept in Kind::odbc.
enum class Engine { kSqlite, kPostgreSql, kMariaDb, kFirebird };

// One parameter of the suites. The label becomes the end of the test name, so it must be unique
// within a suite and made of letters, digits or underscores.
struct Kind {
  std::string label;
  Engine engine;
  bool odbc;
};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) { return info.param.label; }
// googletest finds this by its name and prints the label in failure messages instead of the raw
// bytes of the struct.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.label; }

// The NAME=VALUE lines the fixture script wrote.
std::map<std::string, std::string> ServersEnv() {
  std::map<std::string, std::string> env;
  std::ifstream in(CLOCKVANE_DB_SERVERS_ENV);
  std::string line;
  while (std::getline(in, line)) {
    // Split at the first "=", so a value may contain further ones. A missing file gives an empty
    // map, which SetUp reports through the empty "pg_port".
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Quotes a value for a connection string: backslash and single quote get a backslash in front, so
// a'b becomes 'a\'b'. Blanks and semicolons need nothing more inside the quotes.
std::string Quoted(const std::string& value) {
  std::string q = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') q += '\\';
    q += c;
  }
  return q + "'";
}

// The users BioStar 2 knows, by id: name, group. The check of a failing id fails as BioStar 2
// not answering; every other id is unknown.
struct Users {
  // Group 9 is the one SetUp switches off, so "14" is a known user whose punches must not be
  // queued.
  std::map<std::string, std::pair<std::string, std::string>> known{
      {"12", {"Ann Lee", "5"}}, {"3045", {"Bob Ray", "5"}}, {"14", {"Carl Sanz", "9"}}};
  std::set<std::string> failing{"13"};
  std::vector<std::string> asked;

  // The callback holds `this`, so the Users object must outlive every import that uses it.
  TCall_UserExist Callback() {
    return [this](const std::string& id, std::string& name, std::string& email, std::string& group,
                  std::string& title) {
      // Recorded before the outcome is decided, so `asked` lists failing and unknown ids too, in
      // the order in which the import checked them.
      asked.push_back(id);
      if (failing.count(id) != 0) throw TBS2Error("Error on UserExist: no answer", true);
      const auto user = known.find(id);
      if (user == known.end()) return false;
      name = user->second.first;
      // Email and title are derived from the id, which lets the expected queue lines be written by
      // hand: user 12 has title "T12".
      email = id + "@example.com";
      group = user->second.second;
      title = "T" + id;
      return true;
    };
  }
};

}  // namespace

class ExternalDdbb : public servicetest::ServiceTestFixture, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    env_ = ServersEnv();
    // SQLite kinds run without the servers; every other kind needs the environment file, and the
    // ODBC driver manager finds its data sources through ODBCINI.
    if (GetParam().engine != Engine::kSqlite) {
      ASSERT_FALSE(env_["pg_port"].empty()) << "the db_servers fixture did not run: " << CLOCKVANE_DB_SERVERS_ENV;
      setenv("ODBCINI", env_["odbcini"].c_str(), 1);
    }
    sqliteFile_ = (store_.dir() / "source.db").string();
    firebirdFile_ = (store_.dir() / "source.fdb").string();
    // The servers are shared by the tests running at once; files are each test's own.
    table_ = "punch_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The name of a parameterised test contains a slash (".../SQLite"), and the import accepts
    // only a plain identifier as table name.
    for (char& c : table_) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    // PostgreSQL cuts identifiers at 63 bytes, so a longer name would differ from the one
    // configured. The process id stands near the front and survives the cut.
    table_ = table_.substr(0, 60);
    // Each Firebird test has a file of its own, so a fixed short name cannot collide. The file has
    // to be created by a script first, because the sessions below only attach to an existing
    // database.
    if (engine() == Engine::kFirebird) {
      table_ = "punches";
      const auto script = store_.dir() / "create.sql";
      testsupport::WriteFile(script, "CREATE DATABASE '" + firebirdFile_ + "' USER 'SYSDBA' PASSWORD 'x';\n");
      ASSERT_EQ(std::system(("isql-fb -q -i '" + script.string() + "' >/dev/null 2>&1").c_str()), 0);
    }
    dmDDBB->connectar((serviceDir_ / "DDBB.db").string());
    // Users of group 9 count as not selected: their rows are marked as sent without being queued.
    SetBool("userGroup_9", false);
  }
  // Several tests never create the table, so a failing DROP is ignored. The admin session is
  // closed afterwards, releasing its hold on the database.
  void TearDown() override {
    try {
      Exec("DROP TABLE " + Q(table_));
    } catch (const std::exception&) {
    }
    admin_.reset();
    dmDDBB->desconnectar();
  }

  Engine engine() const { return GetParam().engine; }
  // MariaDB quotes identifiers with backticks, the others with double quotes. Without quotes
  // PostgreSQL would fold "EnNo" to lower case and Firebird to upper case, and the mixed-case
  // columns would not be found.
  std::string Q(const std::string& name) const {
    return engine() == Engine::kMariaDb ? "`" + name + "`" : "\"" + name + "\"";
  }
  std::string Bool(bool value) const {
    if (engine() == Engine::kSqlite) return value ? "1" : "0";
    return value ? "TRUE" : "FALSE";
  }

  // Runs a statement of the test in its own committed transaction.
  void Exec(const std::string& sql) {
    soci::session& admin = Admin();
    // If the statement throws, commit is not reached and the transaction rolls back on leaving the
    // scope.
    soci::transaction work(admin);
    admin << sql;
    work.commit();
  }

  // The test's own session on the database behind the source; on Firebird a fresh one each time,
  // so that it sees what the import committed meanwhile.
  soci::session& Admin() {
    if (engine() == Engine::kFirebird) admin_.reset();
    if (!admin_) {
      const std::string password = Quoted(env_["password"]);
      // Chosen by engine alone: the ODBC kinds also prepare and inspect their table through the
      // native driver, so only the import itself goes through ODBC.
      switch (engine()) {
        case Engine::kSqlite:
          // Opening creates the file when it is missing, which matters to the test that expects no
          // file.
          admin_ = std::make_unique<soci::session>("sqlite3", "db=" + sqliteFile_);
          break;
        case Engine::kPostgreSql:
          admin_ = std::make_unique<soci::session>(
              "postgresql", "host=127.0.0.1 port=" + env_["pg_port"] + " dbname=cv_test user=cv_test password=" + password);
          break;
        case Engine::kMariaDb:
          admin_ = std::make_unique<soci::session>(
              "mysql", "host=127.0.0.1 port=" + env_["my_port"] + " db=cv_test user=cv_test password=" + password);
          break;
        case Engine::kFirebird:
          admin_ = std::make_unique<soci::session>("firebird",
                                                   "service=\"" + firebirdFile_ + "\" user=\"SYSDBA\" password=\"x\"");
          break;
      }
    }
    return *admin_;
  }

  // Source n as the external databases tab stores it.
  void Configure(int n, const std::string& layout, const std::string& table) {
    // Every setting of a source ends in its number, so source 1 has "ddbb_to_punch-table-1".
    const std::string s = "-" + std::to_string(n);
    SetString("ddbb_to_punch-ddbb_type" + s, layout);
    SetString("ddbb_to_punch-table" + s, table);
    SetString("ddbb_to_punch-ultim-llegit" + s, "2024-03-01T07:00:00.000Z");  // 08:00 in Madrid
    // A file source needs only provider and path; the server settings stay unset.
    if (engine() == Engine::kSqlite) {
      SetString("ddbb_to_punch-bbdd-provider" + s, "SQLite");
      SetString("ddbb_to_punch-database" + s, sqliteFile_);
      return;
    }
    if (engine() == Engine::kFirebird) {
      // Firebird sources go by the provider name "InterBase".
      SetString("ddbb_to_punch-bbdd-provider" + s, "InterBase");
      SetString("ddbb_to_punch-database" + s, firebirdFile_);
      SetString("ddbb_to_punch-username" + s, "SYSDBA");
      SetScrambled("ddbb_to_punch-password" + s, "x");
      return;
    }
    SetString("ddbb_to_punch-username" + s, env_["user"]);
    SetScrambled("ddbb_to_punch-password" + s, env_["password"]);
    const bool pg = engine() == Engine::kPostgreSql;
    // For ODBC the database setting holds the name of a data source in the ini file, which
    // supplies host and port; only user and password come from the settings.
    if (GetParam().odbc) {
      SetString("ddbb_to_punch-bbdd-provider" + s, "ODBC");
      SetString("ddbb_to_punch-database" + s, pg ? "cv_pg" : "cv_my");
      return;
    }
    SetString("ddbb_to_punch-bbdd-provider" + s, pg ? "PostgreSQL" : "MySQL");
    SetString("ddbb_to_punch-server" + s, "127.0.0.1");
    SetString("ddbb_to_punch-port" + s, env_[pg ? "pg_port" : "my_port"]);
    SetString("ddbb_to_punch-database" + s, "cv_test");
  }

  std::string TimeType() const {
    return engine() == Engine::kPostgreSql || engine() == Engine::kFirebird ? "timestamp" : "datetime";
  }
  std::string BoolType() const { return engine() == Engine::kSqlite ? "integer" : "boolean"; }

  // Layout 001 keeps the user id as text and the direction as a Boolean, so ids such as "0003045"
  // or "A12" can be stored.
  void CreateTable001() {
    Exec("CREATE TABLE " + Q(table_) + " (" + Q("IdEsdeveniment") + " integer PRIMARY KEY, " + Q("EnNo") +
                   " varchar(20), " + Q("InOut") + " " + BoolType() + ", " + Q("DateTime") + " " + TimeType() + ", " +
                   Q("SentToFactorial") + " " + BoolType() + ")");
  }
  // enNo "NULL" inserts a NULL.
  void Insert001(int id, const std::string& enNo, bool out, const std::string& time, bool sent = false) {
    // Only real values are put in quotes; a quoted NULL would be the text "NULL" and not a missing
    // user id.
    const std::string user = enNo == "NULL" ? enNo : "'" + enNo + "'";
    Exec("INSERT INTO " + Q(table_) + " VALUES (" + std::to_string(id) + ", " + user + ", " + Bool(out) + ", '" +
                   time + "', " + Bool(sent) + ")");
  }
  // Layout 002 keeps the user id as a number and has a numeric key in CheckType, so more than two
  // keys are possible.
  void CreateTable002() {
    Exec("CREATE TABLE " + Q(table_) + " (" + Q("Logid") + " integer PRIMARY KEY, " + Q("userid") + " integer, " +
                   Q("CheckTime") + " " + TimeType() + ", " + Q("CheckType") + " integer, " + Q("SentToFactorial") +
                   " " + BoolType() + ")");
  }
  void Insert002(int id, int user, const std::string& time, int key, bool sent = false) {
    Exec("INSERT INTO " + Q(table_) + " VALUES (" + std::to_string(id) + ", " + std::to_string(user) + ", '" +
                   time + "', " + std::to_string(key) + ", " + Bool(sent) + ")");
  }

  // The ids of the rows marked sent, ascending.
  std::vector<int> SentIds(const std::string& idColumn) {
    // PostgreSQL does not compare a boolean with 1, so there the column itself is the condition;
    // SQLite and MariaDB hold the flag as a number.
    const bool booleans = engine() == Engine::kPostgreSql || engine() == Engine::kFirebird;
    const std::string sent = booleans ? Q("SentToFactorial") : Q("SentToFactorial") + " = 1";
    soci::rowset<int> ids = (Admin().prepare << "SELECT " + Q(idColumn) + " FROM " + Q(table_) + " WHERE " + sent +
                                                    " ORDER BY " + Q(idColumn));
    // The rowset fetches while it is iterated, so the ids are copied out here, before the
    // statement goes out of scope.
    return {ids.begin(), ids.end()};
  }

  // The queue as "user key datetime device name group title", in the drain's order.
  std::vector<std::string> Queue() {
    // A separate session on the queue file, so the tests see what was really written and not a
    // state held by dmDDBB.
    soci::session db("sqlite3", "db=" + (serviceDir_ / "DDBB.db").string());
    // julianday orders by moment rather than by text, so differing offsets would still sort
    // correctly; rowid settles equal moments by order of insertion.
    soci::rowset<soci::row> rows = (db.prepare << "SELECT user_id, tnakey, datetime, device_id, user_name, "
                                                  "user_group_id, user_title FROM fitxatges_agrupats_device "
                                                  "ORDER BY julianday(datetime), api_other_num, rowid");
    std::vector<std::string> queue;
    for (const soci::row& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) line += (i ? " " : "") + row.get<std::string>(i);
      queue.push_back(line);
    }
    return queue;
  }
  std::size_t QueueSize() {
    soci::session db("sqlite3", "db=" + (serviceDir_ / "DDBB.db").string());
    int count = 0;
    db << "SELECT count(*) FROM fitxatges_agrupats_device", soci::into(count);
    return static_cast<std::size_t>(count);
  }

  std::vector<std::string> ImportLines() {
    std::vector<std::string> lines;
    for (const auto& text : testsupport::LogTexts(Log())) {
      // rfind with position 0 tests for a prefix. Other log lines are dropped, so exact
      // comparisons do not depend on what else the service logs.
      if (text.rfind("->DDBB", 0) == 0 || text.rfind("->punch's", 0) == 0 || text.rfind("ERR", 0) == 0 ||
          text.rfind("DDBB ->", 0) == 0) {
        lines.push_back(text);
      }
    }
    return lines;
  }

  // Runs over all configured sources, not just one, with the fake users in place of BioStar 2.
  void Import() { TDM_ddbbToPunch::ExternalDdbbPunchesToLocalDdbb(users_.Callback()); }

  std::map<std::string, std::string> env_;
  std::string sqliteFile_;
  std::string firebirdFile_;
  std::string table_;
  std::unique_ptr<soci::session> admin_;
  Users users_;
};

TEST_P(ExternalDdbb, Layout001QueuesUnsentRowsAfterTheStartMomentInOrderAndMarksThem) {
  if (engine() == Engine::kSqlite) { soci::session create("sqlite3", "db=" + sqliteFile_); }
  CreateTable001();
  Insert001(1, "0003045", false, "2024-03-01 08:00:00");  // at the start moment: never read
  Insert001(2, "0003045", true, "2024-03-01 17:30:00");   // clock out of Bob
  Insert001(3, "12", false, "2024-03-01 09:15:00");       // clock in of Ann
  Insert001(4, "12", false, "2024-03-01 10:00:00", true);  // sent before
  Insert001(5, "A12", false, "2024-03-01 11:00:00");      // not a user id: fails, stays unsent
  Insert001(6, "99", false, "2024-03-01 12:00:00");       // unknown to BioStar 2: marked only
  Insert001(7, "13", false, "2024-03-01 12:30:00");       // user check fails: stays unsent
  Insert001(8, "14", false, "2024-03-01 13:00:00");       // group not selected: marked only
  Insert001(9, "NULL", false, "2024-03-01 14:00:00");     // no user id: fails, stays unsent
  Configure(1, "001", table_);

  Import();

  // Sorted by time, so row 3 comes before row 2. The leading zeros of "0003045" are gone, and
  // InOut true has become key 1.
  EXPECT_THAT(Queue(), ElementsAre("12 0 2024-03-01T09:15:00.000+01:00 DDBB_TYPE_001 Ann Lee 5 T12",
                                   "3045 1 2024-03-01T17:30:00.000+01:00 DDBB_TYPE_001 Bob Ray 5 T3045"));
  // Rows 2 and 3 were queued, 4 was marked from the start, and 6 and 8 were settled without a
  // punch. Row 1 was never read; 5, 7 and 9 failed and can be tried again.
  EXPECT_THAT(SentIds("IdEsdeveniment"), ElementsAre(2, 3, 4, 6, 8));
  // Checked in time order from 09:15 to 17:30. "A12" and the NULL are missing because they fail
  // before anyone is asked.
  EXPECT_THAT(users_.asked, ElementsAre("12", "99", "13", "14", "3045"));
  const auto lines = ImportLines();
  // The opening line, one error each for rows 5, 7 and 9 in time order, and the closing count.
  // Rows 6 and 8 appear in neither figure of the count.
  ASSERT_EQ(lines.size(), 5u) << Log();
  EXPECT_EQ(lines[0], "->DDBB from \"1\" to Local DDBB");
  EXPECT_THAT(lines[1], StartsWith("ERR: "));
  EXPECT_EQ(lines[2], "ERR: Error on UserExist: no answer");
  EXPECT_THAT(lines[3], StartsWith("ERR: "));
  EXPECT_EQ(lines[4], "->punch's DDBB to DDBB -> \"1\": OK=2 / ERRORS=3");
  // After the import the layout's device name has a key mapping of its own: key 0 is "in" and key
  // 1 is "out".
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ConfigKey, "DDBB_TYPE_001_tnakey_0_url"), "in");
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ConfigKey, "DDBB_TYPE_001_tnakey_1_url"), "out");
}

TEST_P(ExternalDdbb, ASecondImportReadsOnlyTheRowsLeftUnsent) {
  if (engine() == Engine::kSqlite) { soci::session create("sqlite3", "db=" + sqliteFile_); }
  CreateTable001();
  Insert001(1, "12", false, "2024-03-01 09:15:00");
  Insert001(2, "13", true, "2024-03-01 09:20:00");  // its user check fails this time
  Configure(1, "001", table_);
  Import();
  ASSERT_EQ(QueueSize(), 1u);

  // The user check now succeeds for "13"; clearing `asked` limits the next expectation to the
  // second run.
  users_.failing.clear();
  users_.known["13"] = {"Dan Roy", "5"};
  users_.asked.clear();
  Import();
  // Row 1 would have caused a question about "12" if it had been read again.
  EXPECT_THAT(users_.asked, ElementsAre("13"));
  EXPECT_THAT(Queue(), ElementsAre("12 0 2024-03-01T09:15:00.000+01:00 DDBB_TYPE_001 Ann Lee 5 T12",
                                   "13 1 2024-03-01T09:20:00.000+01:00 DDBB_TYPE_001 Dan Roy 5 T13"));
  EXPECT_THAT(SentIds("IdEsdeveniment"), ElementsAre(1, 2));
}

TEST_P(ExternalDdbb, Layout002QueuesEveryKeyForTheToggleAndLogsEachUser) {
  if (engine() == Engine::kSqlite) { soci::session create("sqlite3", "db=" + sqliteFile_); }
  CreateTable002();
  // Inserted first but later in the day than row 11, so the expected order shows sorting by time
  // and not by id.
  Insert002(10, 12, "2024-03-01 12:00:00", 2);
  Insert002(11, 12, "2024-03-01 07:00:00", 0);  // layout 002 has no start moment
  Insert002(12, 99, "2024-03-01 08:00:00", 1);
  Insert002(13, 3045, "2024-03-01 09:00:00", 1, true);
  Configure(1, "002", table_);

  Import();

  EXPECT_THAT(Queue(), ElementsAre("12 0 2024-03-01T07:00:00.000+01:00 DDBB_TYPE_002 Ann Lee 5 T12",
                                   "12 2 2024-03-01T12:00:00.000+01:00 DDBB_TYPE_002 Ann Lee 5 T12"));
  // Row 12 is marked although its user is unknown, and row 13 was marked from the start.
  EXPECT_THAT(SentIds("Logid"), ElementsAre(10, 11, 12, 13));
  // Each user gets a line, in time order 07:00, 08:00, 12:00. The unknown user is logged but not
  // counted as an error, hence ERRORS=0; user 3045 has no line because that row was already sent.
  EXPECT_THAT(ImportLines(), ElementsAre("->DDBB from \"1\" to Local DDBB",
                                         "DDBB -> User.Id=12 tna_key= 0 and datetiem=2024-03-01T07:00:00.000+01:00",
                                         "DDBB -> User.Id=99 not Exist in Biostar",
                                         "DDBB -> User.Id=12 tna_key= 2 and datetiem=2024-03-01T12:00:00.000+01:00",
                                         "->punch's DDBB to DDBB -> \"1\": OK=2 / ERRORS=0"));
  // All three keys are mapped to "io", even key 1, which only the unknown user pressed.
  for (const char* key : {"0", "1", "2"}) {
    EXPECT_EQ(TAPIRegistry::GetString(Parameters::ConfigKey, std::string("DDBB_TYPE_002_tnakey_") + key + "_url"), "io");
  }
}

TEST_P(ExternalDdbb, TheConnectionTestListsWhatTheImportWouldReadAndChangesNothing) {
  if (engine() == Engine::kSqlite) { soci::session create("sqlite3", "db=" + sqliteFile_); }
  CreateTable001();
  Insert001(1, "0003045", true, "2024-03-01 17:30:00");
  Insert001(2, "12", false, "2024-03-01 08:00:00");  // at the start moment
  Configure(1, "001", table_);

  std::string result;
  TDM_ddbbToPunch::ExecuteToConnect("1", result);

  // The success text comes first, then one line per row, separated by CR LF and starting with the
  // user id without leading zeros.
  EXPECT_THAT(result, StartsWith("->Connectat\r\n3045 - "));
  // The driver's own texts of the time and of the Boolean.
  const bool firebird = engine() == Engine::kFirebird;
  // Firebird renders a timestamp with four decimals and a Boolean as a word; the other drivers
  // give whole seconds and 0. The ISO text after the slash is the same for all.
  const std::string driverTime = firebird ? "2024-03-01 17:30:00.0000" : "2024-03-01 17:30:00";
  const std::string sentText = firebird ? "FALSE" : "0";
  EXPECT_THAT(result, HasSubstr(" - " + driverTime + " / 2024-03-01T17:30:00.000+01:00 - " + sentText));
  // 08:00 in Madrid equals the stored 07:00 UTC, and a row at exactly the start moment is left
  // out.
  EXPECT_EQ(result.find("\r\n12 "), std::string::npos) << result;
  EXPECT_THAT(SentIds("IdEsdeveniment"), IsEmpty());
  EXPECT_EQ(QueueSize(), 0u);
}

TEST_P(ExternalDdbb, ATableNameThatIsNoIdentifierIsRefusedBeforeAnyStatement) {
  if (engine() == Engine::kSqlite) { soci::session create("sqlite3", "db=" + sqliteFile_); }
  CreateTable002();
  Insert002(1, 12, "2024-03-01 09:00:00", 0);
  // A text that starts with a real table name but goes on with a second statement; it has to be
  // refused as a whole.
  const std::string evil = table_ + "; DROP TABLE " + table_;
  Configure(1, "002", evil);

  try {
    Import();
    FAIL() << "the import went on";
  } catch (const std::exception& e) {
    // The full text is compared, so the refusal must come from the identifier check and not from a
    // database error.
    EXPECT_EQ(std::string(e.what()), "\"" + evil + "\" is not a valid identifier");
  }
  EXPECT_THAT(SentIds("Logid"), IsEmpty());  // the table is still there, untouched
  EXPECT_EQ(QueueSize(), 0u);
}

TEST_P(ExternalDdbb, AMissingTableOrColumnEndsTheSourceAndTheLaterSourcesWait) {
  // The empty file must exist, otherwise SQLite would fail on the missing file instead of the
  // missing table.
  if (engine() == Engine::kSqlite) { soci::session create("sqlite3", "db=" + sqliteFile_); }
  Configure(1, "002", table_);
  Configure(2, "002", table_);
  // The second pass creates the table without SentToFactorial, so the same source now fails on a
  // column.
  for (const bool tableExists : {false, true}) {
    SCOPED_TRACE(tableExists ? "a column is missing" : "the table is missing");
    if (tableExists) {
      Exec("CREATE TABLE " + Q(table_) + " (" + Q("Logid") + " integer, " + Q("userid") + " integer, " +
           Q("CheckTime") + " " + TimeType() + ", " + Q("CheckType") + " integer)");
    }
    std::string result;
    TDM_ddbbToPunch::ExecuteToConnect("1", result);
    EXPECT_THAT(result, Not(HasSubstr("->Connectat")));
    EXPECT_THAT(result, Not(IsEmpty()));
    EXPECT_THROW(Import(), std::exception);
  }
  // One line for each of the two imports, both from source 1: the exception ended the run before
  // source 2 was opened.
  EXPECT_THAT(ImportLines(), ElementsAre("->DDBB from \"1\" to Local DDBB", "->DDBB from \"1\" to Local DDBB"));
  EXPECT_EQ(QueueSize(), 0u);
}

// Sources on a server, which asks for a password.
class ServerSource : public ExternalDdbb {};

TEST_P(ServerSource, AWrongPasswordStopsTheImportBeforeTheLaterSources) {
  CreateTable002();
  Insert002(1, 12, "2024-03-01 09:00:00", 0);
  Configure(1, "002", table_);
  Configure(2, "002", table_);
  // Only source 1 gets the wrong password. Source 2 could still connect, so its missing log line
  // shows that the run stopped.
  SetScrambled("ddbb_to_punch-password-1", "wrong");

  try {
    Import();
    FAIL() << "the import went on";
  } catch (const std::exception& e) {
    // The same prefix opens the text of every connection failure in these tests, whether thrown by
    // the import or returned by the connection test.
    EXPECT_THAT(e.what(), StartsWith("---passem per aqui---"));
  }
  EXPECT_THAT(ImportLines(), ElementsAre("->DDBB from \"1\" to Local DDBB"));
  EXPECT_EQ(QueueSize(), 0u);
}

// SQLite and embedded Firebird are left out, as they do not check a password. The tests of the
// base class are not repeated here: TEST_P binds them to ExternalDdbb.
INSTANTIATE_TEST_SUITE_P(Sources, ServerSource,
                         ::testing::Values(Kind{"PostgreSQL", Engine::kPostgreSql, false},
                                           Kind{"MariaDB", Engine::kMariaDb, false},
                                           Kind{"OdbcPostgreSQL", Engine::kPostgreSql, true},
                                           Kind{"OdbcMariaDB", Engine::kMariaDb, true}),
                         KindName);
INSTANTIATE_TEST_SUITE_P(Sources, ExternalDdbb,
                         ::testing::Values(Kind{"SQLite", Engine::kSqlite, false},
                                           Kind{"Firebird", Engine::kFirebird, false},
                                           Kind{"PostgreSQL", Engine::kPostgreSql, false},
                                           Kind{"MariaDB", Engine::kMariaDb, false},
                                           Kind{"OdbcPostgreSQL", Engine::kPostgreSql, true},
                                           Kind{"OdbcMariaDB", Engine::kMariaDb, true}),
                         KindName);

// What SQLite sources show best: a refused marking, a missing file, the list of sources, the start
// moment, odd values.
class SqliteSource : public ExternalDdbb {
 protected:
  // The session is a temporary that closes at once; opening it is what creates the file.
  void CreateFile() { soci::session create("sqlite3", "db=" + sqliteFile_); }
};

TEST_P(SqliteSource, AFailedMarkTakesItsPunchOutOfTheQueueAndTheNextImportQueuesItOnce) {
  CreateFile();
  CreateTable001();
  Insert001(1, "12", false, "2024-03-01 09:00:00");
  Insert001(2, "3045", false, "2024-03-01 09:30:00");
  Insert001(3, "12", true, "2024-03-01 10:00:00");
  // Makes the marking of row 2 fail while its reading and queueing still work; rows 1 and 3 are
  // unaffected.
  Exec("CREATE TRIGGER refuse BEFORE UPDATE ON " + Q(table_) +
                 " WHEN old.IdEsdeveniment = 2 BEGIN SELECT RAISE(ABORT, 'marking refused'); END");
  Configure(1, "001", table_);

  Import();
  // Row 2 is out of the queue again because its mark failed, and row 3 was still handled after it.
  EXPECT_THAT(Queue(), ElementsAre("12 0 2024-03-01T09:00:00.000+01:00 DDBB_TYPE_001 Ann Lee 5 T12",
                                   "12 1 2024-03-01T10:00:00.000+01:00 DDBB_TYPE_001 Ann Lee 5 T12"));
  EXPECT_THAT(SentIds("IdEsdeveniment"), ElementsAre(1, 3));
  EXPECT_THAT(ImportLines(), ::testing::Contains(HasSubstr("marking refused")));

  // A run that stopped after queueing row 2 and before marking it left its punch queued.
  dmDDBB->FitxatgeAgrupatDeviceInsert("3045", "Bob Ray", "3045@example.com", "0", "2024-03-01T09:30:00.000+01:00", "5",
                                      "T3045", "DDBB_TYPE_001", 0);
  Exec("DROP TRIGGER refuse");
  Import();
  // The punch of row 2 was already queued before this import, yet it is there once, and the row is
  // now marked.
  EXPECT_THAT(Queue(), ElementsAre("12 0 2024-03-01T09:00:00.000+01:00 DDBB_TYPE_001 Ann Lee 5 T12",
                                   "3045 0 2024-03-01T09:30:00.000+01:00 DDBB_TYPE_001 Bob Ray 5 T3045",
                                   "12 1 2024-03-01T10:00:00.000+01:00 DDBB_TYPE_001 Ann Lee 5 T12"));
  EXPECT_THAT(SentIds("IdEsdeveniment"), ElementsAre(1, 2, 3));
}

TEST_P(SqliteSource, AMissingFileIsReportedAndNotCreated) {
  Configure(1, "001", table_);
  std::string result;
  TDM_ddbbToPunch::ExecuteToConnect("1", result);
  EXPECT_THAT(result, StartsWith("---passem per aqui---"));
  try {
    Import();
    FAIL() << "the import went on";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), StartsWith("---passem per aqui---"));
  }
  // SQLite creates a missing file on opening by default. No helper that opens the source may run
  // before this line, or the file would exist.
  EXPECT_FALSE(std::filesystem::exists(sqliteFile_));
}

TEST_P(SqliteSource, NoSourceIsReadWhenTheFirstProviderIsEmpty) {
  CreateFile();
  CreateTable002();
  Insert002(1, 12, "2024-03-01 09:00:00", 0);
  // Source 1 has no provider, which ends the list of sources, so the complete source 2 is not
  // reached. The import logs nothing and does not throw.
  Configure(2, "002", table_);
  Import();
  EXPECT_THAT(ImportLines(), IsEmpty());
  EXPECT_THAT(SentIds("Logid"), IsEmpty());
}

TEST_P(SqliteSource, AMissingOrInvalidStartMomentFailsTheWholeSource) {
  CreateFile();
  CreateTable001();
  Insert001(1, "12", false, "2024-03-01 09:00:00");
  Configure(1, "001", table_);
  // An empty setting, a word, and a well-formed text with month 13: all three must be refused, not
  // only those of the wrong shape.
  for (const std::string moment : {"", "yesterday", "2024-13-01T00:00:00Z"}) {
    SetString("ddbb_to_punch-ultim-llegit-1", moment);
    try {
      Import();
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining values are still
      // tried.
      ADD_FAILURE() << "the import went on with \"" << moment << "\"";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "\"ddbb_to_punch-ultim-llegit-1\" is not an ISO 8601 date and time: \"" + moment + "\"");
    }
  }
  EXPECT_THAT(SentIds("IdEsdeveniment"), IsEmpty());
  EXPECT_EQ(QueueSize(), 0u);
}

TEST_P(SqliteSource, AnotherLayoutTextConnectsAndReadsNothing) {
  CreateFile();
  CreateTable002();
  Insert002(1, 12, "2024-03-01 09:00:00", 0);
  Configure(1, "003", table_);
  Import();
  // The source is opened and logged, but there is no closing count, since no layout matched.
  EXPECT_THAT(ImportLines(), ElementsAre("->DDBB from \"1\" to Local DDBB"));
  std::string result;
  TDM_ddbbToPunch::ExecuteToConnect("1", result);
  EXPECT_EQ(result, "->Connectat");
  EXPECT_THAT(SentIds("Logid"), IsEmpty());
}

TEST_P(SqliteSource, RowsWithEmptyOrOddValuesFailAloneAndStayUnsent) {
  CreateFile();
  CreateTable002();
  // SQLite accepts text in integer and datetime columns, which allows all these rows: no time, a
  // key "x", a time "soon", no user id, and one good row whose flag is the text 'False'.
  Exec("INSERT INTO " + Q(table_) + " VALUES (1, 12, NULL, 0, 0)");
  Exec("INSERT INTO " + Q(table_) + " VALUES (2, 12, '2024-03-01 09:00:00', 'x', 0)");
  Exec("INSERT INTO " + Q(table_) + " VALUES (3, 12, 'soon', 1, 0)");
  Exec("INSERT INTO " + Q(table_) + " VALUES (4, NULL, '2024-03-01 09:10:00', 1, 0)");
  Exec("INSERT INTO " + Q(table_) + " VALUES (5, 12, '2024-03-01 09:20:00.250', 1, 'False')");
  Configure(1, "002", table_);

  Import();

  // Row 5 counts as unsent despite its text flag, and its fraction .250 reaches the queue
  // unrounded.
  EXPECT_THAT(Queue(), ElementsAre("12 1 2024-03-01T09:20:00.250+01:00 DDBB_TYPE_002 Ann Lee 5 T12"));
  EXPECT_THAT(SentIds("Logid"), ElementsAre(5));
  // The four errors are rows 1 to 4; each failed by itself and did not stop row 5.
  EXPECT_THAT(ImportLines(), ::testing::Contains("->punch's DDBB to DDBB -> \"1\": OK=1 / ERRORS=4"));
}

TEST_P(SqliteSource, AnUnknownProviderIsAConnectionFailure) {
  CreateFile();
  Configure(1, "002", table_);
  SetString("ddbb_to_punch-bbdd-provider-1", "Paradox");
  std::string result;
  TDM_ddbbToPunch::ExecuteToConnect("1", result);
  // The connection test returns the failure as text instead of throwing, with the provider's name
  // in it.
  EXPECT_EQ(result, "---passem per aqui---unsupported provider \"Paradox\"");
}

INSTANTIATE_TEST_SUITE_P(Sources, SqliteSource, ::testing::Values(Kind{"SQLite", Engine::kSqlite, false}), KindName);

// A server that takes the connection and never answers: each provider gives up within its
// connect time-out of 10 s.
class UnreachableSource : public servicetest::ServiceTestFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname below tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing ever calls accept. The system completes the TCP connection from the backlog, so the
    // client connects and then waits for an answer that does not come.
    ASSERT_EQ(listen(listener_, 8), 0);
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = std::to_string(ntohs(address.sin_port));
    const auto ini = store_.dir() / "odbc.ini";
    // The data source "silent" points at the same port, so the ODBC case meets the same listener.
    testsupport::WriteFile(ini, "[silent]\nDriver = PostgreSQL Unicode\nServername = 127.0.0.1\nPort = " + port_ +
                                    "\nDatabase = x\n");
    setenv("ODBCINI", ini.c_str(), 1);
  }
  void TearDown() override { close(listener_); }

  int listener_ = -1;
  std::string port_;
};

TEST_P(UnreachableSource, FailsWithinTheConnectTimeout) {
  SetString("ddbb_to_punch-bbdd-provider-1", GetParam());
  SetString("ddbb_to_punch-ddbb_type-1", "002");
  SetString("ddbb_to_punch-table-1", "punches");
  SetString("ddbb_to_punch-username-1", "x");
  SetScrambled("ddbb_to_punch-password-1", "x");
  SetString("ddbb_to_punch-server-1", "127.0.0.1");
  SetString("ddbb_to_punch-port-1", port_);
  // ODBC takes the data source name here and finds the port in the ini file; the others use the
  // server and port settings.
  SetString("ddbb_to_punch-database-1", GetParam() == "ODBC" ? "silent" : "x");

  const auto start = std::chrono::steady_clock::now();
  std::string result;
  TDM_ddbbToPunch::ExecuteToConnect("1", result);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_THAT(result, StartsWith("---passem per aqui---"));
  // The lower bound shows that the provider really waited and was not turned away at once. The
  // upper one leaves 3 s over the 10 s time-out for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(13));
}

INSTANTIATE_TEST_SUITE_P(Providers, UnreachableSource, ::testing::Values("PostgreSQL", "MySQL", "ODBC"));
