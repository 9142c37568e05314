/*
 * Copies punches from external databases into the local queue through dmDDBB, and can instead list
 * the same rows as a connection test. Both paths open the source's connection, pick a layout by
 * its code and read the unsent rows into memory; the import then converts, queues and marks them
 * one at a time. Cells are read without throwing and complain when they are used, so a bad value
 * costs its own row and not the whole import. A row is marked sent after its punch is queued, and
 * a failed marking undoes the queueing. UniConnection must be open before rows are read or marked.
 */
#include "TDM_ddbbToPunch.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <soci/soci.h>

#include "BS2_API2_CustomTypes.h"
#include "BS2_API_CustomTypes.h"
#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TCrypt.h"
#include "TDeviceBlock.h"
#include "TdmDDBB.h"
#include "UService_FuncionsParticulars.h"
#include "db/DbConnection.h"
#include "sys/Sys.h"

namespace {

constexpr const char* kConnectFailure = "---passem per aqui---";
// Both layouts share this column: ReadRows filters on it and MarkSent sets it, so a source table
// needs it whichever layout it uses.
constexpr const char* kSentColumn = "SentToFactorial";

void Log(const std::string& text) { TAppService::GuardarLog(text); }

// Builds the setting's name from its parts: name "server" and n "2" read "ddbb_to_punch-server-2".
std::string SourceValue(TAPIRegistry& reg, const std::string& name, const std::string& n) {
  return SettingTextOrEmpty(reg, "ddbb_to_punch-" + name + "-" + n);
}

// One column value of a row as read: its text (digits for numbers, "yyyy-mm-dd hh:nn:ss" for a
// date-time), and the date-time itself when the driver gave one.
struct Cell {
  bool null = false;
  bool integer = false;
  long long number = 0;
  std::string text;
  std::optional<std::tm> time;
  std::string error;  // the value could not be read
};

// The tm fields count years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is written
// as 2024-01.
std::string TmText(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

// A whole number is written without a decimal part, so that an id the driver hands over as a
// double still parses as an integer: 3045.0 gives "3045", while 2.5 stays "2.5".
std::string DoubleText(double value) {
  // The finite test comes first because NaN and infinity have no integer form. The 9e15 limit lies
  // just under 2^53, where a double still holds whole numbers exactly, and well within long long.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 9e15) {
    return std::to_string(static_cast<long long>(value));
  }
  return fmt::format("{}", value);
}

// Does not let a failed read escape: the message is kept in the cell and raised later by Readable,
// inside the guard of the row it belongs to. Thrown from here, it would end the reading of the
// whole table.
Cell CellOf(const soci::row& row, std::size_t column) {
  Cell cell;
  // Null has to be settled before the typed reads, since soci's get throws on a null column. A
  // null cell keeps an empty text and no time.
  if (row.get_indicator(column) == soci::i_null) {
    cell.null = true;
    return cell;
  }
  try {
    switch (row.get_properties(column).get_data_type()) {
      case soci::dt_string:
        cell.text = row.get<std::string>(column);
        break;
      case soci::dt_integer:
        cell.number = row.get<int>(column);
        cell.integer = true;
        break;
      case soci::dt_long_long:
        cell.number = row.get<long long>(column);
        cell.integer = true;
        break;
      case soci::dt_unsigned_long_long:
        // Kept as text and not as a number, because the upper half of the unsigned range does not
        // fit in the signed field.
        cell.text = std::to_string(row.get<unsigned long long>(column));
        break;
      case soci::dt_double:
        cell.text = DoubleText(row.get<double>(column));
        break;
      case soci::dt_date:
        cell.time = row.get<std::tm>(column);
        cell.text = TmText(*cell.time);
        break;
      default:
        cell.error = "the column \"" + row.get_properties(column).get_name() + "\" is of a type that cannot be read";
    }
  } catch (const std::exception& e) {
    cell.error = e.what();
  }
  // Fills the text for both integer cases at once, so that later code may use the text whatever
  // the column type was.
  if (cell.integer) cell.text = std::to_string(cell.number);
  return cell;
}

// Fails with the cell's own failure, naming the column.
const Cell& Readable(const Cell& cell, const char* column) {
  if (!cell.error.empty()) throw std::runtime_error(std::string(column) + ": " + cell.error);
  return cell;
}

// The user id of the column: an integer, or a text holding one ('0003045' is 3045), in decimal.
std::string UserIdOf(const Cell& cell, const char* column) {
  Readable(cell, column);
  if (cell.integer) return std::to_string(cell.number);
  return std::to_string(bs2json::IntegerOfText(cell.text, column));
}

// Key 0 for a false or zero InOut (whatever text the driver gives a false Bit: "False", "false",
// "FALSE", "f", "0"), key 1 otherwise.
std::string ClockKeyOf(const Cell& cell) {
  Readable(cell, "InOut");
  std::string t;
  for (char c : cell.text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "false" || t == "f" || t == "0" ? "0" : "1";
}

// The text of CheckType, which must be a key number.
std::string CheckTypeKeyOf(const Cell& cell) {
  Readable(cell, "CheckType");
  std::int32_t key = 0;
  if (!bs2json::TryIntegerOfText(cell.text, key)) {
    throw std::runtime_error("\"CheckType\" is not a key number: \"" + cell.text + "\"");
  }
  // Writes the parsed number and not the column's own text, so the key reaches the queue in plain
  // decimal form.
  return std::to_string(key);
}

// A local wall time "yyyy-mm-dd[ T]hh:nn[:ss[.fraction]]" read from a text column.
std::optional<std::tm> ParseLocalText(const std::string& text, int& milliseconds) {
  std::tm t{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int consumed = 0;
  const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d%n", &year, &month, &day, &separator, &hour,
                                 &minute, &consumed);
  // Six conversions are the five numbers and the separator, as %n is not counted. Reaching six
  // means the minutes matched, so consumed has been set and the substr below is valid. A bare date
  // stops at three and is refused.
  if (fields < 6 || (separator != ' ' && separator != 'T')) return std::nullopt;
  std::string rest = text.substr(static_cast<std::size_t>(consumed));
  milliseconds = 0;
  if (!rest.empty() && rest[0] == ':') {
    int more = 0;
    if (std::sscanf(rest.c_str(), ":%2d%n", &second, &more) != 1) return std::nullopt;
    rest = rest.substr(static_cast<std::size_t>(more));
    if (!rest.empty() && rest[0] == '.') {
      // The fraction is cut or padded to three digits: ".5" is 500 ms, ".1239" is 123 ms. The loop
      // below still skips the digits beyond the third, so that they do not count as leftover text.
      std::string digits = rest.substr(1, 3);
      while (digits.size() < 3) digits += '0';
      milliseconds = std::atoi(digits.c_str());
      std::size_t end = 1;
      while (end < rest.size() && std::isdigit(static_cast<unsigned char>(rest[end]))) ++end;
      rest = rest.substr(end);
    }
  }
  if (!rest.empty()) return std::nullopt;
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

// The punch time: the column's value taken as the machine's local time, in ISO 8601 with
// milliseconds and the UTC offset of that moment.
std::string PunchTimeOf(const Cell& cell, const char* column) {
  Readable(cell, column);
  int milliseconds = 0;
  std::optional<std::tm> local = cell.time;
  if (!local && !cell.null) local = ParseLocalText(cell.text, milliseconds);
  if (!local) throw std::runtime_error(std::string("\"") + column + "\" is not a date and time: \"" + cell.text + "\"");
  std::tm t = *local;
  // A negative value makes mktime work out whether summer time applied at that moment. A 0 left by
  // the driver or the parser would claim standard time and shift summer punches by the hour of
  // difference.
  t.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&t);
  if (seconds == static_cast<std::time_t>(-1)) {
    throw std::runtime_error(std::string("\"") + column + "\" is not a date and time: \"" + cell.text + "\"");
  }
  return dateutils::IsoLocalWithMs(std::chrono::system_clock::from_time_t(seconds) +
                                   std::chrono::milliseconds(milliseconds));
}

// The start moment of layout 001 as the machine's local time, to whole seconds.
std::tm StartMomentOf(TAPIRegistry& reg, const std::string& n) {
  const std::string name = "ddbb_to_punch-ultim-llegit-" + n;
  const std::string text = SettingTextOrEmpty(reg, name);
  const auto instant = bs2time::ParseIso8601(text);
  if (!instant) throw std::runtime_error("\"" + name + "\" is not an ISO 8601 date and time: \"" + text + "\"");
  const auto seconds = std::chrono::floor<std::chrono::seconds>(bs2time::ToSystemClock(*instant));
  return dateutils::LocalTm(seconds);
}

}  // namespace

// What tells the two layouts apart.
struct TDM_ddbbToPunch::Layout {
  const char* code;
  const char* idColumn;
  const char* userColumn;
  const char* keyColumn;
  const char* timeColumn;
  const char* device;
  std::vector<std::pair<const char*, const char*>> keyActions;  // key, action
  // When set, ReadRows also demands a time later than the stored start moment.
  bool fromStartMoment;
  // When set, ImportRow logs each queued punch and each unknown user.
  bool logsEachPunch;
  // Turns the key cell into the key's text, or throws when it cannot.
  std::string (*keyOf)(const Cell&);
};

// The members stand in the order of the columns in the SELECT of ReadRows, which fills them by
// position; a change to one needs the same change in the other.
struct TDM_ddbbToPunch::SourceRow {
  Cell id, user, key, time, sent;
};

namespace {

const std::vector<std::pair<const char*, const char*>> kClockActions = {{"0", "in"}, {"1", "out"}};
const std::vector<std::pair<const char*, const char*>> kToggleActions = {{"0", "io"}, {"1", "io"}, {"2", "io"}};

}  // namespace

// Defined here and not in the header because destroying the unique_ptr needs the complete
// connection type, which the header just declares in advance.
TDM_ddbbToPunch::TDM_ddbbToPunch() = default;
TDM_ddbbToPunch::~TDM_ddbbToPunch() = default;

void TDM_ddbbToPunch::ExternalDdbbPunchesToLocalDdbb(const TCall_UserExist& userExist) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // The first number without a provider ends the loop, so the sources must be numbered without
  // gaps: with 1, 2 and 4 set, 4 is not reached.
  for (int n = 1;; ++n) {
    const std::string number = std::to_string(n);
    if (SourceValue(reg, "bbdd-provider", number).empty()) break;
    TDM_ddbbToPunch instance;
    instance.FromDdbbToLocalDdbb(reg, number, userExist);
  }
}

void TDM_ddbbToPunch::FromDdbbToLocalDdbb(TAPIRegistry& _reg, const std::string& _ddbb_num,
                                          const TCall_UserExist& _UserExist) {
  Log("->DDBB from \"" + _ddbb_num + "\" to Local DDBB");
  // Stands outside the try because a failed connection leaves UniConnection empty, with nothing to
  // close.
  ConnectExternalDdbb(_reg, _ddbb_num);
  try {
    if (const Layout* layout = LayoutOf(SourceValue(_reg, "ddbb_type", _ddbb_num))) {
      ImportRows(_reg, _ddbb_num, *layout, _UserExist);
    }
  } catch (...) {
    DisconnectExternalDdbb();
    throw;
  }
  DisconnectExternalDdbb();
}

void TDM_ddbbToPunch::ExecuteToConnect(const std::string& ddbb_num, std::string& _resultat) {
  try {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    TDM_ddbbToPunch instance;
    instance.ConnectExternalDdbb(reg, ddbb_num);
    // The text is built in a local and handed over at the end, so a failure halfway gives its
    // message alone and not a partial list. On that path the connection is closed by the
    // destruction of the instance.
    std::string result = "->Connectat";
    if (const Layout* layout = LayoutOf(SourceValue(reg, "ddbb_type", ddbb_num))) {
      instance.ListRows(reg, ddbb_num, *layout, result);
    }
    instance.DisconnectExternalDdbb();
    _resultat = result;
  } catch (const std::exception& e) {
    _resultat = e.what();
  }
}

void TDM_ddbbToPunch::ConnectExternalDdbb(TAPIRegistry& reg, const std::string& n) {
  try {
    platform::sys::InitializeComponentModel();
    platform::db::ConnectionParameters parameters;
    parameters.provider = SourceValue(reg, "bbdd-provider", n);
    parameters.user = SourceValue(reg, "username", n);
    parameters.password = TCrypt::Decode(SourceValue(reg, "password", n));
    parameters.server = SourceValue(reg, "server", n);
    std::int32_t port = 0;
    // A port that does not parse as an integer is passed on as 0 and does not fail the connection
    // here.
    parameters.port = bs2json::TryIntegerOfText(SourceValue(reg, "port", n), port) ? port : 0;
    parameters.database = SourceValue(reg, "database", n);
    UniConnection = std::make_unique<platform::db::Connection>(parameters);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(kConnectFailure) + e.what());
  }
}

void TDM_ddbbToPunch::DisconnectExternalDdbb() { UniConnection.reset(); }

// Builds SELECT id, user, key, time, sent FROM table WHERE [time > :start AND] sent is false ORDER
// BY time. Table and column names go through the connection's quoting, since names cannot be bound
// as parameters; the start moment is bound. The rows are copied into a vector so that the rowset
// is finished before MarkSent runs updates on the same session.
std::vector<TDM_ddbbToPunch::SourceRow> TDM_ddbbToPunch::ReadRows(TAPIRegistry& reg, const std::string& n,
                                                                  const Layout& layout) {
  platform::db::Connection& db = *UniConnection;
  const std::string table = db.QuoteIdentifier(SourceValue(reg, "table", n));
  const std::string time = db.DateTimeExpression(db.QuoteIdentifier(layout.timeColumn));
  std::string sql = "SELECT ";
  for (const char* column : {layout.idColumn, layout.userColumn, layout.keyColumn, layout.timeColumn, kSentColumn}) {
    // Compares pointers, not texts; that is enough because the list holds this very constant as
    // its last item, which gets no comma.
    sql += db.SelectedValue(db.QuoteIdentifier(column)) + (column == kSentColumn ? "" : ", ");
  }
  sql += " FROM " + table + " WHERE ";
  // Declared outside the branch because soci binds a reference to it, which must stay valid while
  // the rowset is read.
  std::tm start{};
  if (layout.fromStartMoment) {
    start = StartMomentOf(reg, n);
    sql += time + " > " + db.DateTimeExpression(":start") + " AND ";
  }
  sql += db.IsFalseCondition(db.QuoteIdentifier(kSentColumn)) + " ORDER BY " + time;

  std::vector<SourceRow> rows;
  auto read = [&](soci::rowset<soci::row>& rowset) {
    for (const soci::row& row : rowset) {
      rows.push_back({CellOf(row, 0), CellOf(row, 1), CellOf(row, 2), CellOf(row, 3), CellOf(row, 4)});
    }
  };
  if (layout.fromStartMoment) {
    soci::rowset<soci::row> rowset = (db.Session().prepare << sql, soci::use(start, "start"));
    read(rowset);
  } else {
    soci::rowset<soci::row> rowset = (db.Session().prepare << sql);
    read(rowset);
  }
  return rows;
}

// The read itself is outside the per-row guard, so a failing query ends the source, while a
// failing row is counted and the next one goes on. Rows marked without being queued enter neither
// count: three queued, one of an unknown user and one failing give OK=3 / ERRORS=1.
void TDM_ddbbToPunch::ImportRows(TAPIRegistry& reg, const std::string& n, const Layout& layout,
                                 const TCall_UserExist& userExist) {
  for (const auto& [key, action] : layout.keyActions) {
    reg.WriteString(TDeviceBlock::TnaKeyValueName(layout.device, key, TDeviceBlock::kSuffixUrl), action);
  }
  int ok = 0;
  int errors = 0;
  for (const SourceRow& row : ReadRows(reg, n, layout)) {
    try {
      if (ImportRow(reg, n, layout, row, userExist)) ++ok;
    } catch (const std::exception& e) {
      Log(std::string("ERR: ") + e.what());
      ++errors;
    }
  }
  Log("->punch's DDBB to DDBB -> \"" + n + "\": OK=" + std::to_string(ok) + " / ERRORS=" + std::to_string(errors));
}

bool TDM_ddbbToPunch::ImportRow(TAPIRegistry& reg, const std::string& n, const Layout& layout, const SourceRow& row,
                                const TCall_UserExist& userExist) {
  // The three conversions come before any lookup or write, so a row with a bad value throws with
  // nothing to undo.
  const std::string userId = UserIdOf(row.user, layout.userColumn);
  const std::string key = layout.keyOf(row.key);
  const std::string datetime = PunchTimeOf(row.time, layout.timeColumn);
  std::string name, email, groupId, title;
  const bool exists = userExist(userId, name, email, groupId, title);
  bool consumed = false;
  bool queued = false;
  // Noted before the insert, as the undo below removes what was queued after this row. Taken
  // later, it would already include the new punch and the undo would miss it.
  const std::int64_t lastRow = dmDDBB->FitxatgeAgrupatDeviceLastRow();
  if (!exists) {
    if (layout.logsEachPunch) Log("DDBB -> User.Id=" + userId + " not Exist in Biostar");
  } else if (SettingBoolOr(reg, "userGroup_" + groupId, true)) {
    // A true result is remembered as consumed: the punch was recorded already, so it is not
    // queued, and the undo below inserts it again if the marking fails.
    consumed = dmDDBB->FitxatgeExistent(userId, key, datetime, 0);
    // A row whose marking failed after a crash may have queued its punch already.
    if (!consumed && !dmDDBB->FitxatgeAgrupatDeviceQueued(userId, key, datetime, layout.device, 0)) {
      dmDDBB->FitxatgeAgrupatDeviceInsert(userId, name, email, key, datetime, groupId, title, layout.device, 0);
      queued = true;
      if (layout.logsEachPunch) Log("DDBB -> User.Id=" + userId + " tna_key= " + key + " and datetiem=" + datetime);
    }
  }
  try {
    MarkSent(reg, n, layout, row);
  } catch (...) {
    // The row stays unsent and comes again: what it queued or consumed is put back.
    if (queued) dmDDBB->FitxatgeAgrupatDeviceDeleteAfter(lastRow);
    if (consumed) dmDDBB->FitxatgeInsert(userId, key, datetime, 0);
    throw;
  }
  // False also for a row that was marked without being queued, which is why such a row does not
  // raise the OK count.
  return queued;
}

void TDM_ddbbToPunch::MarkSent(TAPIRegistry& reg, const std::string& n, const Layout& layout, const SourceRow& row) {
  platform::db::Connection& db = *UniConnection;
  const Cell& id = Readable(row.id, layout.idColumn);
  // In SQL "= NULL" matches no row, so the update would change nothing and the same row would come
  // back at the next import.
  if (id.null) throw std::runtime_error(std::string("\"") + layout.idColumn + "\" is empty");
  const std::string sql = "UPDATE " + db.QuoteIdentifier(SourceValue(reg, "table", n)) + " SET " +
                          db.QuoteIdentifier(kSentColumn) + " = " + db.TrueLiteral() + " WHERE " +
                          db.QuoteIdentifier(layout.idColumn) + " = :id";
  // Its own transaction, committed at once: some drivers keep a statement's work open otherwise.
  soci::transaction marking(db.Session());
  // The id is bound in the kind it was read in, a number or a text, so that the database compares
  // it with the column as such.
  if (id.integer) {
    long long number = id.number;
    db.Session() << sql, soci::use(number, "id");
  } else {
    std::string text = id.text;
    db.Session() << sql, soci::use(text, "id");
  }
  marking.commit();
}

// Has no guard per row: the first row that cannot be converted throws, and the test then reports
// that failure in place of the list.
void TDM_ddbbToPunch::ListRows(TAPIRegistry& reg, const std::string& n, const Layout& layout, std::string& text) {
  for (const SourceRow& row : ReadRows(reg, n, layout)) {
    text += "\r\n" + UserIdOf(row.user, layout.userColumn) + " - " + Readable(row.key, layout.keyColumn).text + " - " +
            Readable(row.time, layout.timeColumn).text + " / " + PunchTimeOf(row.time, layout.timeColumn) + " - " +
            Readable(row.sent, kSentColumn).text;
  }
}

// The layouts are static, so the returned pointer stays valid for the whole run and the caller
// does not own it. The codes are compared as whole texts: "1" is not "001".
const TDM_ddbbToPunch::Layout* TDM_ddbbToPunch::LayoutOf(const std::string& code) {
  static const TDM_ddbbToPunch::Layout kLayout001{"001",        "IdEsdeveniment", "EnNo", "InOut", "DateTime",
                                                  TDM_ddbbToPunch::kPseudoDevice001, kClockActions, true, false,
                                                  &ClockKeyOf};
  static const TDM_ddbbToPunch::Layout kLayout002{"002",        "Logid", "userid", "CheckType", "CheckTime",
                                                  TDM_ddbbToPunch::kPseudoDevice002, kToggleActions, false, true,
                                                  &CheckTypeKeyOf};
  if (code == kLayout001.code) return &kLayout001;
  if (code == kLayout002.code) return &kLayout002;
  return nullptr;
}
