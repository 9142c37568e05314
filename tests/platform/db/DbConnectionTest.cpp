// The connection layer without servers: what each provider hands SOCI (every value quoted so that
// it cannot add an attribute), which names pass as identifiers, and SQLite sources, which are
// opened without ever being created.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <soci/soci.h>

#include "db/DbConnection.h"
#include "support/TestSupport.h"

using platform::db::BackendFor;
using platform::db::Connection;
using platform::db::ConnectionParameters;
using platform::db::DbError;

namespace {

ConnectionParameters Parameters(const std::string& provider, const std::string& database,
                                const std::string& password) {
  ConnectionParameters p;
  p.provider = provider;
  p.server = "db.example";
  p.port = 5433;
  p.database = database;
  p.user = "clock";
  p.password = password;
  return p;
}

}  // namespace

TEST(DbConnection, EachProviderGetsItsBackendWithEveryValueQuoted) {
  struct Case {
    std::string provider, database, password, backend, connectString;
  };
  const Case cases[] = {
      {"PostgreSQL", "punches", "a'b\\c; host=evil",
       "postgresql",
       "connect_timeout=10 host='db.example' port=5433 dbname='punches' user='clock' password='a\\'b\\\\c; host=evil'"},
      {"MySQL", "punches", "x' db='other",
       "mysql", "connect_timeout=10 host='db.example' port=5433 db='punches' user='clock' password='x\\' db=\\'other'"},
      {"ODBC", "site_dsn", "p;w}d", "odbc", "DSN=site_dsn;UID=clock;PWD={p;w}}d}"},
      {"SQL Server", "Driver={FreeTDS};Server=h;", " s", "odbc", "Driver={FreeTDS};Server=h;UID=clock;PWD={ s}"},
      {"Access", "access_dsn", "", "odbc", "DSN=access_dsn;UID=clock"},
      {"InterBase", "/data/punch.fdb", "pw", "firebird",
       "service=\"db.example/5433:/data/punch.fdb\" user=\"clock\" password=\"pw\""},
      {"SQLite", "/srv/time clock/p?#%.db", "", "sqlite3", "db=file:/srv/time%20clock/p%3F%23%25.db?mode=rw timeout=10"},
  };
  for (const Case& c : cases) {
    const auto target = BackendFor(Parameters(c.provider, c.database, c.password));
    EXPECT_EQ(target.backend, c.backend) << c.provider;
    EXPECT_EQ(target.connectString, c.connectString) << c.provider;
  }
}

TEST(DbConnection, UnknownProvidersAndUnquotableFirebirdValuesAreRefused) {
  EXPECT_THROW(BackendFor(Parameters("Paradox", "x", "")), DbError);
  EXPECT_THROW(BackendFor(Parameters("InterBase", "x", "a\"b")), DbError);
  try {
    BackendFor(Parameters("Paradox", "x", ""));
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "unsupported provider \"Paradox\"");
  }
}

TEST(DbConnection, OnlyPlainNamesWithAtMostOneSchemaAreIdentifiers) {
  for (const char* name : {"punches", "_p1", "dbo.Punches", "Fitxatges_2024"}) {
    EXPECT_TRUE(platform::db::IsIdentifier(name)) << name;
  }
  for (const char* name : {"", "1punches", "p; DROP TABLE p", "a.b.c", "p--", "\"p\"", "p`", "a.", ".a", "caf\xc3\xa9",
                           "p p", "p[0]"}) {
    EXPECT_FALSE(platform::db::IsIdentifier(name)) << name;
  }
}

TEST(DbConnection, SqliteIdentifiersAreQuotedAndInvalidOnesRefusedBeforeAnyStatement) {
  testsupport::TempDir dir;
  const std::string file = (dir.path() / "source.db").string();
  { soci::session create("sqlite3", "db=" + file); }
  Connection connection(Parameters("SQLite", file, ""));
  EXPECT_EQ(connection.QuoteIdentifier("main.punches"), "[main].[punches]");
  EXPECT_EQ(connection.IsFalseCondition("[s]"), "[s] IN (0, 'False', 'false')");
  EXPECT_EQ(connection.TrueLiteral(), "1");
  try {
    connection.QuoteIdentifier("punches; DROP TABLE punches");
    FAIL() << "an invalid identifier was quoted";
  } catch (const DbError& e) {
    EXPECT_STREQ(e.what(), "\"punches; DROP TABLE punches\" is not a valid identifier");
  }
}

TEST(DbConnection, AMissingSqliteFileIsReportedAndNotCreated) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "missing.db";
  EXPECT_THROW(Connection(Parameters("SQLite", file.string(), "")), DbError);
  EXPECT_FALSE(std::filesystem::exists(file));
}
