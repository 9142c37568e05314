// Connections to external databases by provider name, in place of a provider-based data access
// component. Providers (the names the settings store): "SQLite", "PostgreSQL", "MySQL" (MariaDB
// too), "InterBase" (Firebird), and "ODBC", "Access", "DB2", "Oracle", "SQL Server", which all go
// through the ODBC driver manager with the data source name or connection string in the
// database field. Statements take their values as bound parameters only; identifiers are checked
// and quoted here, per dialect.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace soci {
class session;
}

namespace platform::db {

// Every failure of this layer: a refused provider, identifier or value, a failed connection.
class DbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kind of database a connection reaches; through ODBC, the kind behind the driver.
enum class Dialect { kSqlite, kPostgreSql, kMySql, kFirebird, kSqlServer, kAccess, kOracle, kDb2, kOther };

struct ConnectionParameters {
  std::string provider;
  std::string server;    // host (or instance); empty: the provider's default (Firebird: local)
  int port = 0;          // 0: the provider's default
  std::string database;  // database name, SQLite file, ODBC data source name or connection string
  std::string user;
  std::string password;
  // How long connecting may take. PostgreSQL and MySQL bound it in their drivers; ODBC and
  // Firebird connect on a worker whose wait is bounded (a driver that hangs longer goes on in
  // the background until it gives up, and its connection is then closed).
  std::chrono::seconds connectTimeout{10};
};

// What SOCI is handed: the backend's name and its connection string, every value quoted as that
// backend reads it (SQLite: a "file:" URI opened read-write without creating the file;
// PostgreSQL and MySQL: single quotes with backslash escapes; ODBC: braces with "}" doubled
// wherever a value holds a character of the syntax). Throws DbError "unsupported provider
// \"<name>\"" for an unknown provider, and DbError for a Firebird value holding a double quote,
// which its connection string cannot carry.
struct BackendConnect {
  std::string backend;
  std::string connectString;
};
BackendConnect BackendFor(const ConnectionParameters& parameters);

// True for a plain identifier [A-Za-z_][A-Za-z0-9_]*, optionally preceded by one "schema.".
bool IsIdentifier(const std::string& name);

class Connection {
 public:
  // Connects; throws DbError with the driver's message (or "connection timed out after <n> s").
  explicit Connection(const ConnectionParameters& parameters);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Dialect dialect() const { return dialect_; }
  soci::session& Session();

  // `name` (IsIdentifier) quoted for the dialect, each part on its own ("a.b" -> "a"."b");
  // anything else throws DbError "\"<name>\" is not a valid identifier" before any statement.
  std::string QuoteIdentifier(const std::string& name) const;
  // A condition true for the rows whose Boolean `column` (already quoted) is false, and the
  // literal that sets such a column to true, as the dialect writes them: FALSE/TRUE where the
  // database has Booleans, 0/1 otherwise; SQLite also takes the texts 'False' and 'false'.
  std::string IsFalseCondition(const std::string& column) const;
  std::string TrueLiteral() const;
  // The column as a comparable date-time in a condition or an ORDER BY (SQLite compares texts
  // otherwise, so it goes through julianday there).
  std::string DateTimeExpression(const std::string& expression) const;
  // The column as it is to be selected: as its text on SQLite, which keeps values of any kind in
  // any column (a value unlike the column's declared type would fail the whole statement), and on
  // Firebird, whose Booleans cannot be read otherwise; elsewhere as it is.
  std::string SelectedValue(const std::string& column) const;

 private:
  std::shared_ptr<soci::session> session_;
  Dialect dialect_ = Dialect::kOther;
  std::string openQuote_ = "\"";
  std::string closeQuote_ = "\"";
};

}  // namespace platform::db
