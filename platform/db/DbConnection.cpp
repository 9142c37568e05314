/*
 * Turns a provider name and its parameters into a backend name and connection string, opens the
 * session, and then supplies SQL fragments in the form the reached database reads. The Connection
 * constructor drives it: BackendFor picks one string builder, the session opens directly or on a
 * worker thread, and the dialect and quote strings are settled last, because over ODBC the open
 * driver has to be asked for them. From then on those members stay fixed, and the const methods
 * build text from them without touching the session.
 */
#include "db/DbConnection.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <soci/soci.h>
#include <soci/odbc/soci-odbc.h>

namespace platform::db {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// '<value>' with backslashes and single quotes escaped by a backslash.
std::string SingleQuoted(const std::string& value) {
  // For example, a'b\c becomes 'a\'b\\c', and an empty value becomes ''.
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// The value of an ODBC connection-string attribute: as it is when it holds nothing that the
// string's syntax reads (some drivers keep braces they need not), else in braces with every "}"
// doubled.
std::string Braced(const std::string& value) {
  // Empty values and values with a space at either end are braced too, so that their exact extent
  // survives. For example, p;w}d becomes {p;w}}d}.
  const bool plain = !value.empty() && value.find_first_of(";{}=[](),") == std::string::npos &&
                     value.front() != ' ' && value.back() != ' ';
  if (plain) return value;
  std::string quoted = "{";
  for (char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  return quoted + "}";
}

std::string DoubleQuotedFirebird(const std::string& value) {
  if (value.find('"') != std::string::npos) {
    throw DbError("unsupported provider \"InterBase\" value: a double quote cannot be passed to Firebird");
  }
  return "\"" + value + "\"";
}

// The path as a "file:" URI that SQLite opens read-write and never creates.
std::string SqliteUri(const std::string& path) {
  // An empty path would give "file:?mode=rw", a URI that names no file.
  if (path.empty()) throw DbError("the SQLite database file is not named");
  static const char* kHex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    // A raw "?" or "#" would end the path within the URI, and "%" would start an escape. For
    // example, "a b?.db" becomes "file:a%20b%3F.db?mode=rw".
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0x0F];
    }
  }
  return uri + "?mode=rw";
}

std::string PortText(int port) { return std::to_string(port); }

BackendConnect PostgreSqlConnect(const ConnectionParameters& p) {
  // At least 1 is sent, since the client library takes 0 as no limit: a connectTimeout of 0 s
  // gives connect_timeout=1.
  std::string s = "connect_timeout=" + std::to_string(std::max<long long>(p.connectTimeout.count(), 1));
  if (!p.server.empty()) s += " host=" + SingleQuoted(p.server);
  if (p.port > 0) s += " port=" + PortText(p.port);
  if (!p.database.empty()) s += " dbname=" + SingleQuoted(p.database);
  if (!p.user.empty()) s += " user=" + SingleQuoted(p.user);
  // Unlike the keys above, which are left out when unset, the password is written even when empty.
  s += " password=" + SingleQuoted(p.password);
  return {"postgresql", s};
}

BackendConnect MySqlConnect(const ConnectionParameters& p) {
  std::string s = "connect_timeout=" + std::to_string(std::max<long long>(p.connectTimeout.count(), 1));
  if (!p.server.empty()) s += " host=" + SingleQuoted(p.server);
  if (p.port > 0) s += " port=" + PortText(p.port);
  // The database key is "db" here, where the PostgreSQL string has "dbname".
  if (!p.database.empty()) s += " db=" + SingleQuoted(p.database);
  if (!p.user.empty()) s += " user=" + SingleQuoted(p.user);
  s += " password=" + SingleQuoted(p.password);
  return {"mysql", s};
}

BackendConnect FirebirdConnect(const ConnectionParameters& p) {
  std::string service = p.database;
  // Server "dbhost", port 3051 and database "/data/a.fdb" give "dbhost/3051:/data/a.fdb". Without
  // a server the path stands alone and the port is ignored.
  if (!p.server.empty()) service = p.server + (p.port > 0 ? "/" + PortText(p.port) : "") + ":" + p.database;
  std::string s = "service=" + DoubleQuotedFirebird(service);
  if (!p.user.empty()) s += " user=" + DoubleQuotedFirebird(p.user);
  if (!p.password.empty()) s += " password=" + DoubleQuotedFirebird(p.password);
  return {"firebird", s};
}

// The database field is a data source name, or a whole connection string when it holds "=".
BackendConnect OdbcConnect(const ConnectionParameters& p) {
  std::string s;
  if (p.database.find('=') != std::string::npos) {
    // A whole connection string is taken unbraced, as its syntax must stay readable. Trailing
    // semicolons and spaces are cut so that the ";UID=" and ";PWD=" added below don't follow an
    // empty attribute.
    s = p.database;
    while (!s.empty() && (s.back() == ';' || s.back() == ' ')) s.pop_back();
  } else {
    s = "DSN=" + Braced(p.database);
  }
  if (!p.user.empty()) s += ";UID=" + Braced(p.user);
  if (!p.password.empty()) s += ";PWD=" + Braced(p.password);
  return {"odbc", s};
}

bool IsIdentifierPart(const std::string& part) {
  if (part.empty()) return false;
  const auto first = static_cast<unsigned char>(part.front());
  // Bytes from 0x80 up are refused explicitly, because in some locales isalpha accepts them. "_a1"
  // passes, "1st" does not.
  if (!(std::isalpha(first) || first == '_') || first >= 0x80) return false;
  return std::all_of(part.begin(), part.end(), [](unsigned char c) {
    return c < 0x80 && (std::isalnum(c) || c == '_');
  });
}

std::string OdbcInfo(soci::session& session, SQLUSMALLINT what) {
  // The cast holds only for a session opened on the "odbc" backend, which the constructor checks
  // before calling.
  auto* backend = static_cast<soci::odbc_session_backend*>(session.get_backend());
  SQLCHAR text[256] = {0};
  SQLSMALLINT length = 0;
  const SQLRETURN rc = SQLGetInfo(backend->hdbc_, what, text, sizeof(text), &length);
  // Callers read "" as unknown: DialectOfDbms then yields kOther, and the identifier quote falls
  // back to a double quote.
  if (!SQL_SUCCEEDED(rc)) return "";
  return std::string(reinterpret_cast<const char*>(text));
}

Dialect DialectOfDbms(const std::string& dbmsName) {
  const std::string name = Lower(dbmsName);
  if (name.find("postgres") != std::string::npos) return Dialect::kPostgreSql;
  if (name.find("mysql") != std::string::npos || name.find("mariadb") != std::string::npos) return Dialect::kMySql;
  if (name.find("sqlite") != std::string::npos) return Dialect::kSqlite;
  if (name.find("sql server") != std::string::npos) return Dialect::kSqlServer;
  if (name.find("access") != std::string::npos) return Dialect::kAccess;
  if (name.find("oracle") != std::string::npos) return Dialect::kOracle;
  // Only a name that starts with "db2" counts, where the other tests accept a match anywhere:
  // "DB2/NT" gives kDb2, "MyDB2" gives kOther.
  if (name.rfind("db2", 0) == 0) return Dialect::kDb2;
  if (name.find("firebird") != std::string::npos || name.find("interbase") != std::string::npos) {
    return Dialect::kFirebird;
  }
  return Dialect::kOther;
}

// Opens the session on a worker and waits for it at most `timeout`. A worker still connecting
// after that keeps running on its own and closes its connection when it gets one.
std::shared_ptr<soci::session> ConnectWithin(const soci::connection_parameters& parameters,
                                             std::chrono::seconds timeout) {
  // Shared by the waiting caller and the worker, and owned by both through a shared_ptr, since the
  // caller may leave on a time-out while the worker still needs it. The mutex guards every field.
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    std::shared_ptr<soci::session> session;
    std::string error;
  };
  auto outcome = std::make_shared<Outcome>();
  // The parameters are captured by copy because the detached thread can outlive the caller's
  // object.
  std::thread([outcome, parameters] {
    std::shared_ptr<soci::session> session;
    std::string error;
    try {
      session = std::make_shared<soci::session>(parameters);
    } catch (const std::exception& e) {
      error = e.what();
      // The waiter takes an empty error as success, so a failure without a message gets one here.
      if (error.empty()) error = "the connection failed";
    }
    std::unique_lock<std::mutex> lock(outcome->mutex);
    outcome->finished = true;
    // The lock makes the hand-over all or nothing: either the result is published before the
    // caller gives up, or the caller has set abandoned and the session stays with the worker.
    if (!outcome->abandoned) {
      outcome->session = std::move(session);
      outcome->error = std::move(error);
    }
    outcome->done.notify_all();
    lock.unlock();
    session.reset();  // an abandoned connection closes here, outside the lock
  }).detach();
  std::unique_lock<std::mutex> lock(outcome->mutex);
  // The predicate absorbs spurious wake-ups and is checked once more at the deadline, so a
  // connection finished by then still counts. The lock is held again when abandoned is set.
  if (!outcome->done.wait_for(lock, timeout, [&] { return outcome->finished; })) {
    outcome->abandoned = true;
    throw DbError("connection timed out after " + std::to_string(timeout.count()) + " s");
  }
  if (!outcome->error.empty()) throw DbError(outcome->error);
  return outcome->session;
}

Dialect DialectOfBackend(const std::string& backend) {
  if (backend == "sqlite3") return Dialect::kSqlite;
  if (backend == "postgresql") return Dialect::kPostgreSql;
  if (backend == "mysql") return Dialect::kMySql;
  if (backend == "firebird") return Dialect::kFirebird;
  // "odbc" ends here too; the constructor then replaces the value with what the driver reports.
  return Dialect::kOther;
}

}  // namespace

BackendConnect BackendFor(const ConnectionParameters& p) {
  const std::string provider = Lower(p.provider);
  // The URI needs no quoting in the connection string, as SqliteUri leaves no space or quote in
  // it.
  if (provider == "sqlite") return {"sqlite3", "db=" + SqliteUri(p.database) + " timeout=10"};
  if (provider == "postgresql") return PostgreSqlConnect(p);
  if (provider == "mysql") return MySqlConnect(p);
  if (provider == "interbase") return FirebirdConnect(p);
  if (provider == "odbc" || provider == "access" || provider == "db2" || provider == "oracle" ||
      provider == "sql server") {
    // The provider name goes no further than this: the dialect later comes from the database that
    // answers, not from the name chosen.
    return OdbcConnect(p);
  }
  throw DbError("unsupported provider \"" + p.provider + "\"");
}

bool IsIdentifier(const std::string& name) {
  const auto dot = name.find('.');
  if (dot == std::string::npos) return IsIdentifierPart(name);
  // The split is at the first dot, so "a.b.c" fails on its second part "b.c", and ".a" or "a." on
  // an empty part.
  return IsIdentifierPart(name.substr(0, dot)) && IsIdentifierPart(name.substr(dot + 1));
}

Connection::Connection(const ConnectionParameters& parameters) {
  const BackendConnect target = BackendFor(parameters);
  try {
    soci::connection_parameters soci(target.backend, target.connectString);
    if (target.backend == "odbc") soci.set_option("odbc.driver_complete", "0");  // never prompt
    const bool boundByDriver = target.backend == "postgresql" || target.backend == "mysql" ||
                               target.backend == "sqlite3";
    session_ = boundByDriver ? std::make_shared<soci::session>(soci)
                             : ConnectWithin(soci, parameters.connectTimeout);
  } catch (const DbError&) {
    // This handler must come before the next one, which would also catch DbError, as it derives
    // from std::exception.
    throw;
  } catch (const std::exception& e) {
    throw DbError(e.what());
  }
  dialect_ = DialectOfBackend(target.backend);
  if (target.backend == "odbc") {
    dialect_ = DialectOfDbms(OdbcInfo(*session_, SQL_DBMS_NAME));
    const std::string quote = OdbcInfo(*session_, SQL_IDENTIFIER_QUOTE_CHAR);
    // ODBC drivers report a single space when they don't support quoted identifiers, so names then
    // go out bare.
    openQuote_ = closeQuote_ = (quote == " " ? "" : quote.empty() ? "\"" : quote);
  } else if (dialect_ == Dialect::kMySql) {
    openQuote_ = closeQuote_ = "`";
  } else if (dialect_ == Dialect::kSqlite) {
    // SQLite reads a double-quoted name that names no column as a text; brackets never are one.
    openQuote_ = "[";
    closeQuote_ = "]";
  }
}

Connection::~Connection() = default;

soci::session& Connection::Session() { return *session_; }

std::string Connection::QuoteIdentifier(const std::string& name) const {
  // The check also makes escaping needless below: a valid name can't contain a quote character or
  // bracket. On SQLite, "main.t" becomes [main].[t].
  if (!IsIdentifier(name)) throw DbError("\"" + name + "\" is not a valid identifier");
  const auto dot = name.find('.');
  if (dot == std::string::npos) return openQuote_ + name + closeQuote_;
  return openQuote_ + name.substr(0, dot) + closeQuote_ + "." + openQuote_ + name.substr(dot + 1) + closeQuote_;
}

// Rows where the column is NULL don't match in any dialect, since comparing NULL is neither true
// nor false.
std::string Connection::IsFalseCondition(const std::string& column) const {
  switch (dialect_) {
    case Dialect::kPostgreSql:
    case Dialect::kMySql:
    case Dialect::kFirebird:
    case Dialect::kAccess:
      return column + " = FALSE";
    case Dialect::kSqlite:
      return column + " IN (0, 'False', 'false')";
    default:
      return column + " = 0";
  }
}

// The dialects listed must match those in IsFalseCondition, so that a row set to this literal no
// longer meets that condition. SQLite gets 1, which is not in its list of false values.
std::string Connection::TrueLiteral() const {
  switch (dialect_) {
    case Dialect::kPostgreSql:
    case Dialect::kMySql:
    case Dialect::kFirebird:
    case Dialect::kAccess:
      return "TRUE";
    default:
      return "1";
  }
}

std::string Connection::DateTimeExpression(const std::string& expression) const {
  // On SQLite, julianday gives NULL for a text it can't read as a date, so such a row meets no
  // comparison.
  return dialect_ == Dialect::kSqlite ? "julianday(" + expression + ")" : expression;
}

std::string Connection::SelectedValue(const std::string& column) const {
  if (dialect_ == Dialect::kSqlite) return "CAST(" + column + " AS TEXT)";
  // A value whose text is longer than 64 characters doesn't fit this cast.
  if (dialect_ == Dialect::kFirebird) return "CAST(" + column + " AS VARCHAR(64))";
  return column;
}

}  // namespace platform::db
