/*
 * Runs an HTTP or HTTPS server inside the test process that answers like BioStar 2 from lists held
 * in memory, which tests seed beforehand and read back afterwards. A request enters Handle, which
 * records it and applies scripted failures; otherwise Dispatch finds the route, checks the session
 * and calls one handler. Handlers read the JSON body through small checking functions that throw
 * Refusal, and Dispatch turns that into the error reply. One mutex guards the state: Dispatch
 * holds it during the whole handler, so code called from a handler must not lock it again.
 * Handlers that change data check first and store last, so a refused request leaves the data as it
 * was.
 */
#include "fakes/FakeBioStar2.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kSessionHeader = "bs-session-id";
// Marks a PIN in the encoded form of user replies. Text without this prefix is taken as a plain
// PIN.
constexpr const char* kPinPrefix = "$enc$";
// Counted in UTF-16 code units and not in bytes or characters: 48 letters fit, but of characters
// above U+FFFF just 24.
constexpr int kMaxNameUnits = 48;

// A refusal of the call: answered as {"Response":{"code":code,"message":what()}}.
struct Refusal : std::runtime_error {
  Refusal(int status, std::string code, const std::string& message)
      : std::runtime_error(message), status(status), code(std::move(code)) {}
  // The HTTP status is separate from the code in the body. A failed login, for instance, uses 401
  // with its own code, while the three helpers below all use 400.
  int status;
  std::string code;
};

// The noreturn mark matters to the callers: functions with a result can end in one of these calls,
// and code after a failed check can rely on the value being there.
[[noreturn]] void Invalid(const std::string& message) { throw Refusal(400, kCodeInvalidRequest, message); }
// A missing object is also answered with 400; just the code in the body tells it from an invalid
// request.
[[noreturn]] void NotFound(const std::string& message) { throw Refusal(400, kCodeNotFound, message); }
[[noreturn]] void Taken(const std::string& message) { throw Refusal(400, kCodeAlreadyExists, message); }

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII text can be where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Json ResponseMember(const std::string& code, const std::string& message) {
  return Json{{"code", code}, {"message", message}};
}

std::string RefusalBody(const std::string& code, const std::string& message) {
  return Json{{"Response", ResponseMember(code, message)}}.dump();
}

// The payload with the success "Response" after it, as BioStar 2 answers.
std::string SuccessBody(Json payload = Json::object()) {
  // Json keeps insertion order, so "Response" comes out behind the members of the payload. The
  // default payload is an empty object, which gives a reply with nothing but the response.
  payload["Response"] = ResponseMember(kCodeSuccess, "Success");
  return payload.dump();
}

// The number of UTF-16 code units of a UTF-8 text (a character above U+FFFF counts two).
std::size_t Utf16Units(const std::string& utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    // Bytes of the form 10xxxxxx continue a character and are skipped, so each character is
    // counted at its first byte. For "ñ", the bytes C3 B1, the first counts one and the second
    // nothing.
    if ((c & 0xC0) == 0x80) continue;
    // A first byte 11110xxx starts a four-byte character, which needs a surrogate pair in UTF-16
    // and so counts two.
    units += (c & 0xF8) == 0xF0 ? 2 : 1;
  }
  return units;
}

bool IsDigits(const std::string& text) {
  // Empty text is not a number here, and neither is one with a sign or blank. The test on '0' to
  // '9' does not depend on the locale.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<long long> ParseInteger(const std::string& text) {
  // At most 18 characters are accepted. The largest such value, eighteen nines, fits a long long,
  // so std::stoll below cannot overflow and throw.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t start = text[0] == '-' ? 1 : 0;
  // A lone "-" leaves an empty rest, which IsDigits refuses.
  if (!IsDigits(text.substr(start))) return std::nullopt;
  return std::stoll(text);
}

// The text of a JSON value as BioStar 2 compares it: a string's content, a number's digits.
std::string TextOf(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Numbers come out as their digits, so the JSON number 7 and the string "7" compare equal
  // afterwards. Null and nested values give their JSON text.
  return value.dump();
}

// Follows a path such as "device_id.id" one member at a time. The result points into the row, so
// it is valid only while the row is neither changed nor destroyed; a missing member or a value
// that is no object on the way gives nullptr.
const Json* Lookup(const Json& row, const std::string& dottedPath) {
  const Json* at = &row;
  std::size_t start = 0;
  while (true) {
    auto dot = dottedPath.find('.', start);
    std::string name = dottedPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so the leap day
// falls at the end of a year, and are grouped into eras of 400 years, which have 146097 days each.
// For 1970-01-01 the parts are era 4, year 369 of the era and day 306 of the year; that sums to
// 719468, and the subtraction leaves 0.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February belong to the previous year in this count.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 is added in unsigned arithmetic and wraps round to m - 3: March gives month 0, and
  // January with its +9 gives month 10.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The inverse of DaysFromCivil. Day 0 becomes 719468, which is era 4 with a rest of 135080 days,
// then year 369 and day 306 of it; month index 10 turns into January, and the last line adds the
// year back, giving 1970-01-01.
void CivilFromDays(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// ISO 8601 ("2024-03-01T09:05:00.00Z", "...+01:00", "...+0100", without seconds or fraction;
// no zone means UTC) as milliseconds since 1970 UTC.
std::optional<long long> ParseIsoMs(const std::string& text) {
  // Reads a fixed number of ASCII digits and checks the text's length first, so a text that ends
  // early is refused and not read past its end.
  auto digits = [&text](std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second = 0;
  // The order of these tests matters: the length of 16, as in "2024-03-01T09:05", is checked
  // before single positions are indexed, and || stops at the first failure.
  if (!digits(0, 4, year) || text.size() < 16 || text[4] != '-' || !digits(5, 2, month) ||
      text[7] != '-' || !digits(8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
      !digits(11, 2, hour) || text[13] != ':' || !digits(14, 2, minute)) {
    return std::nullopt;
  }
  std::size_t at = 16;
  if (at < text.size() && text[at] == ':') {
    if (!digits(at + 1, 2, second)) return std::nullopt;
    at += 3;
  }
  long long millis = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t start = ++at;
    // The digits of the fraction weigh 100, 10 and 1 milliseconds; after that the scale is 0, so
    // further digits are read but add nothing. ".5" gives 500 and ".1239" gives 123.
    long long scale = 100;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A point without a digit behind it is refused.
    if (at == start) return std::nullopt;
  }
  long long offsetMinutes = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      int oh, om = 0;
      if (!digits(at + 1, 2, oh)) return std::nullopt;
      // Minutes are optional and so is the colon, so "+01:00", "+0100" and "+01" all give 60
      // minutes.
      std::size_t next = at + 3;
      if (next < text.size() && text[next] == ':') ++next;
      if (next < text.size() && !digits(next, 2, om)) return std::nullopt;
      if (next < text.size()) next += 2;
      if (next != text.size() || oh > 23 || om > 59) return std::nullopt;
      offsetMinutes = (text[at] == '-' ? -1 : 1) * (oh * 60 + om);
      at = next;
    } else {
      return std::nullopt;
    }
  }
  // Anything left over after the zone makes the text invalid. Second 60, a leap second, is
  // accepted and lands on the start of the next minute.
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  // A zone ahead of UTC shows a later clock time, so its offset is subtracted: 09:05+01:00 is
  // 08:05 UTC.
  long long seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return seconds * 1000 + millis;
}

// BioStar 2's UTC form: "2024-03-01T09:05:00.00Z" (hundredths of a second).
std::string FormatBs2(long long ms) {
  // Integer division rounds towards zero, so negative values are rounded down by hand. For -1 ms
  // the seconds are -1, the rest 999, the day -1 and the second in the day 86399, which prints as
  // 1969-12-31T23:59:59.99Z.
  long long seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  long long rest = ms - seconds * 1000;
  long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  long long inDay = seconds - days * 86400;
  int y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char text[96];
  // Hundredths are cut and not rounded, so 999 ms prints as .99 and never carries into the
  // seconds.
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%02lldZ", y, m, d, inDay / 3600,
                inDay / 60 % 60, inDay % 60, rest / 10);
  return text;
}

// Brings accepted spellings of an instant to one text: "2024-03-01T10:05+01:00" is stored as
// "2024-03-01T09:05:00.00Z". The member name serves just for the refusal message.
std::string NormalizedDatetime(const std::string& text, const std::string& member) {
  auto ms = ParseIsoMs(text);
  if (!ms) Invalid("Invalid date-time in \"" + member + "\": " + text);
  return FormatBs2(*ms);
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The PIN as a user reply shows it: letters only, reversible.
std::string EncodePin(const std::string& pin) {
  std::string out = kPinPrefix;
  for (unsigned char c : pin) {
    // Each character becomes two letters from a to p, one for each half of the changed byte. '1'
    // is 0x31, becomes 0x6B and is written "gl".
    unsigned char x = c ^ 0x5A;
    out += static_cast<char>('a' + (x >> 4));
    out += static_cast<char>('a' + (x & 15));
  }
  return out;
}

std::optional<std::string> DecodePin(const std::string& text) {
  std::string prefix = kPinPrefix;
  // An empty result means "not in the encoded form" and is no error in itself. After the prefix
  // the letters must come in pairs, which also keeps text[i + 1] inside the text.
  if (text.rfind(prefix, 0) != 0 || (text.size() - prefix.size()) % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = prefix.size(); i < text.size(); i += 2) {
    int hi = text[i] - 'a', lo = text[i + 1] - 'a';
    if (hi < 0 || hi > 15 || lo < 0 || lo > 15) return std::nullopt;
    out += static_cast<char>(((hi << 4) | lo) ^ 0x5A);
  }
  return out;
}

Json ParseBody(const std::string& body) {
  // With exceptions switched off, broken JSON yields a discarded value, so an empty or cut body
  // ends in the ordinary refusal. Arrays and plain values are refused too.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) Invalid("The request body is not a JSON object");
  return parsed;
}

// Returns a reference into the given object, so callers have to keep the parsed body in a variable
// of their own while they use it.
const Json& ObjectMember(const Json& object, const std::string& name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_object()) Invalid("\"" + name + "\" must be an object");
  return *it;
}

std::string StringValue(const Json& value, const std::string& name) {
  if (!value.is_string()) Invalid("\"" + name + "\" must be a string");
  return value.get<std::string>();
}

// An id written as a number or as a decimal text.
std::string IdValue(const Json& value, const std::string& name) {
  // A JSON 7 and a JSON "7" both give the text 7, and ids are compared as text from here on.
  // Leading zeros stay, so "07" is not the same id as "7".
  if (value.is_number_integer()) return value.dump();
  if (value.is_string() && IsDigits(value.get<std::string>())) return value.get<std::string>();
  Invalid("\"" + name + "\" must be an id");
}

bool BoolValue(const Json& value, const std::string& name) {
  if (value.is_boolean()) return value.get<bool>();
  // Accepts the words as strings too, which is the way this fake writes truth values in its own
  // replies.
  if (value.is_string() && (value == "true" || value == "false")) return value == "true";
  Invalid("\"" + name + "\" must be true or false");
}

long long IntegerNumber(const Json& value, const std::string& name) {
  // Stricter than IdValue: a number written as a string is refused, and so is one with a fraction.
  if (!value.is_number_integer()) Invalid("\"" + name + "\" must be a number");
  return value.get<long long>();
}

std::string CheckedName(const Json& value, const std::string& member) {
  std::string name = StringValue(value, member);
  if (Utf16Units(name) > kMaxNameUnits) Invalid("\"" + member + "\" is longer than 48 characters");
  return name;
}

std::string CheckedPin(const std::string& given) {
  // The encoded form is tried first, so a client can send back the PIN of a user reply unchanged:
  // "$enc$glgigjgo" is stored as 1234. Text that does not decode is taken as it stands.
  std::string pin = DecodePin(given).value_or(given);
  // An empty PIN passes the check and removes the stored one.
  if (pin.empty()) return pin;
  if (!IsDigits(pin) || pin.size() < 4 || pin.size() > 16) Invalid("The PIN must be 4 to 16 digits");
  return pin;
}

std::string CardTypeName(int typeId) {
  static const char* const kNames[] = {"CSN", "WIEGAND", "SECURE_CREDENTIAL", "ACCESS_ON",
                                       "CSN_MOBILE", "WIEGAND_MOBILE", "QR", "QR_X", "CUSTOM_SMART_CARD"};
  // The id is the index into the table, so the upper bound has to move with the number of names.
  return typeId >= 0 && typeId <= 8 ? kNames[typeId] : "UNKNOWN";
}

std::string CsvField(const std::string& text) {
  // Just text with a comma, quote or line break needs quoting. Quotes inside are doubled, so a"b
  // is written as "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A glob where "*" stands for any text (also none).
bool GlobMatches(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Empty segments are kept: "users/" gives "users" and an empty text, so it has a different number
// of segments than the route "users".
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// Matches a route pattern segment by segment; "{}" takes one non-empty segment into captured.
bool RouteMatches(const std::string& pattern, const std::string& path, std::vector<std::string>& captured) {
  std::vector<std::string> want = Segments(pattern), have = Segments(path);
  // A "{}" stands for exactly one segment, so "users/{}" cannot take in "users/8/cards".
  if (want.size() != have.size()) return false;
  // After a mismatch captured may hold part of the values, so it has meaning only when the result
  // is true.
  captured.clear();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") {
      if (have[i].empty()) return false;
      captured.push_back(have[i]);
    } else if (want[i] != have[i]) {
      return false;
    }
  }
  return true;
}

bool IsPlainFileName(const std::string& name) {
  // Separators and colons are refused, so a name that passes, joined to the export folder, stays
  // directly in that folder.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

// The member of an event row that a search column names.
std::optional<std::string> EventColumnPath(const std::string& column) {
  // Short and full column names lead to the same place in the row: "device_id" and "device_id.id"
  // both read the id inside the device object. Conditions and orders go through this table,
  // whereas the columns of an export do not.
  static const std::map<std::string, std::string> kPaths = {
      {"id", "id"},
      {"datetime", "datetime"},
      {"server_datetime", "server_datetime"},
      {"device_id", "device_id.id"},
      {"device_id.id", "device_id.id"},
      {"event_type_id", "event_type_id.code"},
      {"event_type_id.code", "event_type_id.code"},
      {"user_id", "user_id.user_id"},
      {"user_id.user_id", "user_id.user_id"},
      {"user_group_id", "user_group_id.id"},
      {"user_group_id.id", "user_group_id.id"},
      {"door_id", "door_id.id"},
      {"door_id.id", "door_id.id"},
      {"tna_key", "tna_key"},
  };
  auto it = kPaths.find(column);
  if (it == kPaths.end()) return std::nullopt;
  return it->second;
}

bool IsTimeColumn(const std::string& path) { return path == "datetime" || path == "server_datetime"; }

// -1, 0, 1: instants for the time columns, numbers when both are integers, else texts.
int CompareValues(const std::string& path, const std::string& a, const std::string& b) {
  if (IsTimeColumn(path)) {
    auto x = ParseIsoMs(a), y = ParseIsoMs(b);
    // Instants are compared and not texts, so 10:00+01:00 equals 09:00Z. Text that is no date-time
    // counts as 0, the start of 1970.
    long long xv = x.value_or(0), yv = y.value_or(0);
    return xv < yv ? -1 : (xv > yv ? 1 : 0);
  }
  // Two integers are compared by value, which puts "9" before "10"; as texts they would be the
  // other way round. If one of them is no integer, both are compared as text.
  auto x = ParseInteger(a), y = ParseInteger(b);
  if (x && y) return *x < *y ? -1 : (*x > *y ? 1 : 0);
  return a < b ? -1 : (a > b ? 1 : 0);
}

// One checked search condition. The path is already translated to the place in the row, and the
// values are kept as text whatever their JSON type was.
struct Condition {
  std::string path;
  long long op = 0;
  std::vector<std::string> values;
};

Condition ReadCondition(const Json& item) {
  if (!item.is_object()) Invalid("A condition must be an object");
  Condition condition;
  auto column = item.find("column");
  if (column == item.end()) Invalid("\"column\" is missing");
  std::string name = StringValue(*column, "column");
  auto path = EventColumnPath(name);
  if (!path) Invalid("Unknown column: " + name);
  condition.path = *path;
  auto op = item.find("operator");
  if (op == item.end()) Invalid("\"operator\" is missing");
  condition.op = IntegerNumber(*op, "operator");
  if (condition.op < 0 || condition.op > 6) Invalid("Unknown operator: " + op->dump());
  auto values = item.find("values");
  if (values == item.end() || !values->is_array()) Invalid("\"values\" must be an array");
  for (const Json& value : *values) {
    if (!value.is_string() && !value.is_number()) Invalid("A condition value must be a string or a number");
    // Dates are checked while the request is read, so a bad one refuses the whole search and is
    // not silently compared as 1970.
    if (IsTimeColumn(condition.path) && (!value.is_string() || !ParseIsoMs(value.get<std::string>()))) {
      Invalid("Invalid date-time in the condition on " + name + ": " + value.dump());
    }
    condition.values.push_back(TextOf(value));
  }
  // Operator 3 is a range and needs two values; the others need at least one. Operators 4 to 6
  // look at the first value and ignore the rest.
  std::size_t needed = condition.op == 3 ? 2 : 1;
  if (condition.values.size() < needed) Invalid("Too few values for the condition on " + name);
  return condition;
}

bool Matches(const Condition& condition, const Json& row) {
  const Json* member = Lookup(row, condition.path);
  // A row without the member does not match, whatever the operator. An event without a T&A key is
  // therefore not found by "not equal" on tna_key either.
  if (member == nullptr || member->is_null() || member->is_object() || member->is_array()) return false;
  std::string value = TextOf(*member);
  // Rows added with AddRawEvent may hold anything as a date; such a row fails a time condition
  // instead of counting as 1970.
  if (IsTimeColumn(condition.path) && !ParseIsoMs(value)) return false;
  auto cmp = [&](const std::string& other) { return CompareValues(condition.path, value, other); };
  switch (condition.op) {
    case 0:  // equal to one of the values (the export sends several devices this way)
    case 2:
      return std::any_of(condition.values.begin(), condition.values.end(),
                         [&](const std::string& v) { return cmp(v) == 0; });
    case 1:
      return std::none_of(condition.values.begin(), condition.values.end(),
                          [&](const std::string& v) { return cmp(v) == 0; });
    // Both ends belong to the range, so an event exactly at the upper value is found.
    case 3: return cmp(condition.values[0]) >= 0 && cmp(condition.values[1]) <= 0;
    case 4: return value.find(condition.values[0]) != std::string::npos;
    // Operators 5 and 6 are strict: a row equal to the value matches neither.
    case 5: return cmp(condition.values[0]) > 0;
    case 6: return cmp(condition.values[0]) < 0;
  }
  return false;
}

// The column is used here as a path just as it was sent, so "user_id" finds the whole user object
// and not merely its id.
std::string ExportCell(const Json& row, const std::string& column) {
  const Json* member = Lookup(row, column);
  if (member == nullptr || member->is_null()) return {};
  if (member->is_object()) {
    // An object is shown by the first of these members that has text. An event type carries just a
    // code and shows that; a device whose name is empty falls back to its id.
    for (const char* name : {"name", "code", "user_id", "id"}) {
      auto it = member->find(name);
      if (it != member->end() && !TextOf(*it).empty()) {
        // A user is shown with id and name, as in "8(Biel Gil)". A user without a name is shown by
        // the id alone.
        if (std::string(name) == "name" && member->contains("user_id")) {
          return TextOf((*member)["user_id"]) + "(" + TextOf(*it) + ")";
        }
        return TextOf(*it);
      }
    }
    return {};
  }
  return TextOf(*member);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Bs2RecordedRequest

std::string Bs2RecordedRequest::SubPath() const {
  std::string base = FakeBioStar2::kBasePath;
  // For a path under the base this leaves the part that routes and failure patterns use, such as
  // "users/8". Other paths, such as those of the T&A interface, are returned whole.
  return path.rfind(base, 0) == 0 ? path.substr(base.size()) : path;
}

std::optional<std::string> Bs2RecordedRequest::Param(const std::string& name) const {
  return FirstValue(QueryParams(query), name);
}

// Parses the recorded body anew at each call and throws if it is not JSON, which includes an empty
// body.
nlohmann::ordered_json Bs2RecordedRequest::Json() const { return nlohmann::ordered_json::parse(body); }

// ---------------------------------------------------------------------------------------------
// Construction

FakeBioStar2::FakeBioStar2(std::string loginId, std::string password, bool https, int port,
                           std::string certFile, std::string keyFile)
    : loginId_(std::move(loginId)), password_(std::move(password)), https_(https), random_(std::random_device{}()) {
  std::unique_ptr<httplib::Server> server;
  // A missing certificate or key is replaced by the test pair, each on its own. A caller that
  // passes a certificate has to pass its matching key as well.
  if (https_) {
    if (certFile.empty()) certFile = TestCertificate();
    if (keyFile.empty()) keyFile = TestKey();
    server = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  // httplib reports a certificate or key it could not load through is_valid and not by an
  // exception, so it is checked before the server starts.
  if (!server->is_valid()) throw std::runtime_error("FakeBioStar2: cannot load the certificate " + certFile);

  // Dispatch tries the routes in the order of these calls and takes the first that matches.
  auto route = [this](const char* method, const char* pattern, Handler handler) {
    routes_.push_back({method, pattern, handler});
  };
  route("POST", "login", &FakeBioStar2::Login);
  route("POST", "logout", &FakeBioStar2::Logout);
  // Has to stand before "users/{}" for GET, or "next_user_id" would be looked up as the id of a
  // user.
  route("GET", "users/next_user_id", &FakeBioStar2::GetNextUserId);
  route("GET", "users", &FakeBioStar2::GetUsers);
  route("POST", "users", &FakeBioStar2::PostUser);
  route("DELETE", "users", &FakeBioStar2::DeleteUsers);
  route("GET", "users/{}", &FakeBioStar2::GetUser);
  route("PUT", "users/{}", &FakeBioStar2::PutUser);
  route("POST", "v2/users/search", &FakeBioStar2::SearchUsers);
  route("GET", "setting/custom_fields", &FakeBioStar2::GetCustomFields);
  route("GET", "user_groups", &FakeBioStar2::GetUserGroups);
  route("POST", "user_groups", &FakeBioStar2::PostUserGroup);
  route("POST", "v2/user_groups/search", &FakeBioStar2::SearchUserGroups);
  route("POST", "cards", &FakeBioStar2::PostCards);
  route("GET", "cards", &FakeBioStar2::GetCards);
  route("GET", "cards/wiegand_formats", &FakeBioStar2::GetWiegandFormats);
  route("GET", "event_types", &FakeBioStar2::GetEventTypes);
  route("POST", "v2/doors/search", &FakeBioStar2::SearchDoors);
  route("POST", "doors/open", &FakeBioStar2::OpenDoors);
  route("POST", "events/search", &FakeBioStar2::SearchEvents);
  route("POST", "events/export", &FakeBioStar2::ExportEvents);
  route("GET", "devices", &FakeBioStar2::GetDevices);
  // Answers the same as the route below. Their order does not matter, because they differ in the
  // number of segments.
  route("GET", "devices/{}/config", &FakeBioStar2::GetDevice);
  route("GET", "devices/{}", &FakeBioStar2::GetDevice);
  route("PUT", "devices/{}", &FakeBioStar2::PutDevice);

  // Group 1 is the root of the group tree: it has no parent and is the default group of the user
  // search.
  groups_.push_back({"1", "All Users", "", std::nullopt});
  Bs2User admin;
  admin.userId = "1";
  admin.name = "Administrator";
  admin.operatorPassword = true;
  // Called without the mutex, which is possible here because the server does not run yet and no
  // other thread knows this object.
  InsertUser(admin);

  // Starting comes last: from here on requests can arrive on other threads, and they use the
  // routes, groups and users set up above.
  server_.Start(std::move(server),
                [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); }, port,
                "FakeBioStar2");
}

// Stops the server before the members are destroyed, because running handlers use them.
FakeBioStar2::~FakeBioStar2() { Stop(); }

void FakeBioStar2::Stop() { server_.Stop(); }

std::string FakeBioStar2::TestCertificate() { return CLOCKVANE_TEST_CERT; }
std::string FakeBioStar2::TestKey() { return CLOCKVANE_TEST_KEY; }
std::string FakeBioStar2::OtherHostCertificate() { return CLOCKVANE_TEST_OTHER_HOST_CERT; }
std::string FakeBioStar2::OtherHostKey() { return CLOCKVANE_TEST_OTHER_HOST_KEY; }

// Computes the pin as "sha256//" followed by the Base64 form of the SHA-256 hash over the
// DER-encoded public key, the form libcurl takes for a pinned key. It covers the key and not the
// certificate, so a renewed certificate with the same key keeps its pin.
std::string FakeBioStar2::PublicKeyPin(const std::string& certFile) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(certFile.c_str(), "r"), &BIO_free);
  // If the file could not be opened, no read is tried and cert stays null, so both failures end in
  // the same exception.
  const std::unique_ptr<X509, decltype(&X509_free)> cert(
      file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) throw std::runtime_error("FakeBioStar2: cannot read the certificate " + certFile);
  unsigned char* der = nullptr;
  // With der set to null, i2d_PUBKEY allocates the buffer, which has to be released with
  // OPENSSL_free. The key from X509_get0_pubkey still belongs to the certificate and must not be
  // freed.
  const int length = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &der);
  if (length <= 0) throw std::runtime_error("FakeBioStar2: no public key in " + certFile);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  // The length is given explicitly because the digest is binary and may contain zero bytes.
  return "sha256//" + FakeBase64Encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string FakeBioStar2::BaseUrl() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + kBasePath;
}

std::string FakeBioStar2::TaBaseUrl() const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) + kTaBasePath;
}

// ---------------------------------------------------------------------------------------------
// Session

void FakeBioStar2::SetCredentials(const std::string& loginId, const std::string& password) {
  // Affects later logins alone; sessions that are already open stay valid until they are expired
  // or logged out.
  std::lock_guard<std::mutex> lock(mutex_);
  loginId_ = loginId;
  password_ = password;
}

void FakeBioStar2::SetServerVersion(const std::string& dbBiostarVersion) {
  std::lock_guard<std::mutex> lock(mutex_);
  serverVersion_ = dbBiostarVersion;
}

void FakeBioStar2::ExpireSessions() {
  std::lock_guard<std::mutex> lock(mutex_);
  // T&A sessions are kept in a set of their own and are not touched.
  sessions_.clear();
}

// The T&A interface has no login route in this fake, so a test opens the session here and hands
// the id to the client itself.
std::string FakeBioStar2::OpenTaSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string id = NewSessionId();
  taSessions_.insert(id);
  return id;
}

std::size_t FakeBioStar2::LiveSessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

// Draws from random_, which is shared state, so the callers hold the mutex. The result is 32
// hexadecimal digits.
std::string FakeBioStar2::NewSessionId() {
  static const char* kHex = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[random_() % 16];
  return id;
}

// Expects the mutex to be held, as Dispatch does; DropSessionOf below takes it itself because
// Handle calls it without the lock.
bool FakeBioStar2::SessionLive(const httplib::Request& req) const {
  return req.has_header(kSessionHeader) && sessions_.count(req.get_header_value(kSessionHeader)) > 0;
}

void FakeBioStar2::DropSessionOf(const httplib::Request& req) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (req.has_header(kSessionHeader)) sessions_.erase(req.get_header_value(kSessionHeader));
}

// ---------------------------------------------------------------------------------------------
// Seeding and read-back

void FakeBioStar2::InsertUser(Bs2User user) {
  user.startDatetime = NormalizedDatetime(user.startDatetime, "start_datetime");
  user.expiryDatetime = NormalizedDatetime(user.expiryDatetime, "expiry_datetime");
  users_.push_back(std::move(user));
}

std::string FakeBioStar2::AddUserGroup(Bs2UserGroup group) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty id is replaced by the next free number. The parent is not checked, so groups can be
  // seeded in an order of choice.
  if (group.id.empty()) group.id = NextGroupIdLocked();
  for (const auto& g : groups_) {
    if (g.id == group.id) throw std::invalid_argument("AddUserGroup: the id " + group.id + " is taken");
  }
  groups_.push_back(group);
  return group.id;
}

std::string FakeBioStar2::AddUser(Bs2User user) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& u : users_) {
    if (u.userId == user.userId) throw std::invalid_argument("AddUser: the id " + user.userId + " is taken");
  }
  // Cards have to be seeded before the user who owns them.
  for (const auto& cardId : user.cardIds) {
    if (std::none_of(cards_.begin(), cards_.end(), [&](const Bs2Card& c) { return c.id == cardId; })) {
      throw std::invalid_argument("AddUser: no card " + cardId);
    }
  }
  try {
    InsertUser(user);
  } catch (const Refusal& e) {
    throw std::invalid_argument(std::string("AddUser: ") + e.what());
  }
  // Ownership is stored on both sides, in the user's cardIds and in the card's userId. The cards
  // are marked after the user was accepted, so a failure above leaves them free.
  for (auto& card : cards_) {
    if (std::find(user.cardIds.begin(), user.cardIds.end(), card.id) != user.cardIds.end()) card.userId = user.userId;
  }
  return user.userId;
}

std::string FakeBioStar2::AddCard(Bs2Card card) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Members left empty get a default: the next internal id, the card number as the displayed
  // number, and the type name that belongs to the type id.
  if (card.id.empty()) card.id = std::to_string(nextCardId_++);
  if (card.displayCardId.empty()) card.displayCardId = card.cardId;
  if (card.typeName.empty()) card.typeName = CardTypeName(card.typeId);
  cards_.push_back(card);
  return card.id;
}

void FakeBioStar2::AddCustomField(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  customFields_.emplace_back(id, name);
}

void FakeBioStar2::AddDevice(Bs2Device device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(std::move(device));
}

std::string FakeBioStar2::AddDoor(Bs2Door door) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (door.id.empty()) {
    long long highest = 0;
    // The next id is one above the highest number in use, so the first door without an id gets 1.
    for (const auto& d : doors_) highest = std::max(highest, ParseInteger(d.id).value_or(0));
    door.id = std::to_string(highest + 1);
  }
  // The door search converts both ids to numbers, so other text is refused already here.
  if (!IsDigits(door.id) || !IsDigits(door.doorGroupId)) {
    throw std::invalid_argument("AddDoor: the ids " + door.id + " and " + door.doorGroupId + " must be numbers");
  }
  for (const auto& d : doors_) {
    if (d.id == door.id) throw std::invalid_argument("AddDoor: the id " + door.id + " is taken");
  }
  doors_.push_back(door);
  return door.id;
}

void FakeBioStar2::SetTaReply(const std::string& method, const std::string& subPath, nlohmann::ordered_json reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later reply for the same method and path replaces the earlier one.
  taReplies_[{method, subPath}] = std::move(reply);
}

// Builds the row a search returns and stores it as finished JSON. Names and the group of the user,
// and name and zone of the device, are copied at this moment, so users and devices have to be
// seeded first and later changes do not show in old events.
std::string FakeBioStar2::AddEvent(Bs2Event event) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event.id.empty()) event.id = std::to_string(nextEventId_);
  // The counter just moves forward: an event given the id 500 makes the next one 501, while a
  // lower id leaves the counter alone. An id that is no number is kept without counting.
  if (auto numeric = ParseInteger(event.id)) nextEventId_ = std::max(nextEventId_, *numeric + 1);
  auto device = std::find_if(devices_.begin(), devices_.end(), [&](const Bs2Device& d) { return d.id == event.deviceId; });
  auto user = std::find_if(users_.begin(), users_.end(), [&](const Bs2User& u) { return u.userId == event.userId; });
  // The event's own zone wins, then that of its device, then the default zone. The daylight-saving
  // mark below follows the same order.
  Bs2TimeZone zone = event.timeZone.value_or(device != devices_.end() ? device->timeZone : Bs2TimeZone{});
  int isDst = event.isDst.value_or(device != devices_.end() ? device->isDst : 0);

  Json row;
  row["id"] = event.id;
  // An event without a server time was received, for this fake, at the moment it happened. Both
  // texts are stored as given and are not brought to one form.
  row["server_datetime"] = event.serverDatetime.empty() ? event.datetime : event.serverDatetime;
  row["datetime"] = event.datetime;
  row["index"] = event.id;
  // An event without a user has no "user_id" member. For an id that no user has, the member is
  // there with an empty name.
  if (!event.userId.empty()) {
    row["user_id"] = {{"user_id", event.userId},
                      {"name", user != users_.end() ? user->name : std::string()},
                      {"photo_exists", user != users_.end() && !user->photo.empty() ? "true" : "false"}};
  }
  std::string groupId = event.userGroupId;
  if (groupId.empty() && user != users_.end()) groupId = user->userGroupId;
  if (!groupId.empty()) row["user_group_id"] = {{"id", groupId}, {"name", GroupName(groupId)}};
  row["device_id"] = {{"id", event.deviceId}, {"name", device != devices_.end() ? device->name : std::string()}};
  row["event_type_id"] = {{"code", std::to_string(event.eventTypeCode)}};
  row["is_dst"] = std::to_string(isDst);
  row["timezone"] = {{"half", std::to_string(zone.half)},
                     {"hour", std::to_string(zone.hour)},
                     {"negative", zone.negative ? "1" : "0"}};
  row["user_update_by_device"] = "false";
  row["hint"] = event.hint;
  // Without a key the member is left out, so conditions on tna_key do not match the event.
  if (event.tnaKey) row["tna_key"] = std::to_string(*event.tnaKey);
  events_.push_back(std::move(row));
  return event.id;
}

// Stores the row untouched, so a test can supply members that are missing or malformed. The id
// counter is not adjusted to it.
void FakeBioStar2::AddRawEvent(nlohmann::ordered_json row) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(row));
}

void FakeBioStar2::SetNextUserId(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Offered as the next id as long as no user has it; afterwards the id is computed again.
  nextUserIdOverride_ = id;
}

void FakeBioStar2::SetDuplicateCardReply(DuplicateCardReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Decides how PostCards treats a card that is assigned or blocked: refuse the whole request, or
  // leave that card out of the reply.
  duplicateCardReply_ = reply;
}

void FakeBioStar2::SetExportFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a folder an export still answers with a file name, but no file is written.
  exportFolder_ = folder;
}

void FakeBioStar2::SetNextExportFileName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds for one export and is then cleared.
  nextExportName_ = name;
}

// This and the other read-back methods return copies taken under the mutex, so a test can go
// through them while the server keeps answering.
std::vector<Bs2User> FakeBioStar2::Users() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_;
}

std::optional<Bs2User> FakeBioStar2::User(const std::string& userId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& u : users_) {
    if (u.userId == userId) return u;
  }
  return std::nullopt;
}

std::optional<std::string> FakeBioStar2::StoredPin(const std::string& userId) const {
  // User takes the mutex itself, so it must not be held here. No result means there is no such
  // user, whereas an empty text means a user without a PIN.
  auto user = User(userId);
  if (!user) return std::nullopt;
  return user->pin;
}

std::vector<Bs2UserGroup> FakeBioStar2::UserGroups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Bs2UserGroup> groups = groups_;
  // The depth is filled in on the copies. The stored groups keep theirs open, so it is worked out
  // again if the tree grows.
  for (auto& g : groups) g.depth = DepthOf(g);
  return groups;
}

std::vector<Bs2Card> FakeBioStar2::Cards() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cards_;
}

std::vector<Bs2Device> FakeBioStar2::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

std::optional<Bs2Device> FakeBioStar2::Device(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

std::vector<nlohmann::ordered_json> FakeBioStar2::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<std::string> FakeBioStar2::ExportedFiles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return exportedFiles_;
}

std::vector<std::string> FakeBioStar2::OpenedDoors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openedDoors_;
}

// ---------------------------------------------------------------------------------------------
// Failures and records

void FakeBioStar2::AddFailure(Failure failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(std::move(failure));
}

void FakeBioStar2::FailWith(const std::string& method, const std::string& pathPattern, int status,
                            const std::string& body, int times) {
  Failure failure{method, pathPattern, FailureKind::kAnswer, status, body, {}, times};
  // Without a body of its own the failure gets a regular refusal whose code is the HTTP status as
  // text.
  if (failure.body.empty()) failure.body = RefusalBody(std::to_string(status), "Scripted failure");
  AddFailure(std::move(failure));
}

void FakeBioStar2::FailNotOk(const std::string& method, const std::string& pathPattern,
                             const std::string& code, const std::string& message, int status, int times) {
  AddFailure({method, pathPattern, FailureKind::kAnswer, status, RefusalBody(code, message), {}, times});
}

void FakeBioStar2::FailMalformed(const std::string& method, const std::string& pathPattern, int times) {
  // The request is still carried out and just its reply is cut, so data may have changed although
  // the client cannot read the answer.
  AddFailure({method, pathPattern, FailureKind::kMalformed, 200, {}, {}, times});
}

void FakeBioStar2::FailUnauthorizedOnce(const std::string& method, const std::string& pathPattern) {
  // Counts for one request, but the session is dropped as well, so the client gets on only after a
  // new login.
  AddFailure({method, pathPattern, FailureKind::kUnauthorized, 401, {}, {}, 1});
}

void FakeBioStar2::DelayReply(const std::string& method, const std::string& pathPattern,
                              std::chrono::milliseconds delay, int times) {
  AddFailure({method, pathPattern, FailureKind::kDelay, 0, {}, delay, times});
}

void FakeBioStar2::ClearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.clear();
}

// Collects what is scripted for one request and uses it up. Matching delays add up, while of the
// other kinds the first match wins. Two single failures for the same path therefore hit two
// requests in a row, in the order they were added.
std::pair<std::chrono::milliseconds, std::optional<FakeBioStar2::Failure>> FakeBioStar2::TakeFailures(
    const std::string& method, const std::string& subPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::chrono::milliseconds delay{0};
  std::optional<Failure> answer;
  for (auto& failure : failures_) {
    // A count of 0 is used up. A negative count is never lowered further down, so such a failure
    // stays until ClearFailures.
    if (failure.remaining == 0) continue;
    if (!failure.method.empty() && failure.method != method) continue;
    if (!GlobMatches(failure.pattern, subPath)) continue;
    if (failure.kind == FailureKind::kDelay) {
      delay += failure.delay;
    } else if (answer) {
      // Skips the countdown below, so a failure that was not used now is kept for a later request.
      continue;
    } else {
      // Takes a copy, because the entry itself may be erased before the caller looks at the
      // result.
      answer = failure;
    }
    if (failure.remaining > 0) --failure.remaining;
  }
  failures_.erase(std::remove_if(failures_.begin(), failures_.end(), [](const Failure& f) { return f.remaining == 0; }),
                  failures_.end());
  return {delay, answer};
}

std::vector<Bs2RecordedRequest> FakeBioStar2::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<Bs2RecordedRequest> FakeBioStar2::RequestsTo(const std::string& method, const std::string& subPath) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Bs2RecordedRequest> found;
  for (const auto& r : requests_) {
    // An empty method stands for any. The path has to be equal as a whole; patterns are not
    // supported here as they are for failures.
    if ((method.empty() || r.method == method) && r.SubPath() == subPath) found.push_back(r);
  }
  return found;
}

void FakeBioStar2::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void FakeBioStar2::SetAnswerObserver(std::function<void(const Bs2RecordedRequest&, int)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

// ---------------------------------------------------------------------------------------------
// Request handling

void FakeBioStar2::Handle(const httplib::Request& req, httplib::Response& res) {
  const Bs2RecordedRequest recorded{RecordRequest(req)};
  const std::string subPath = recorded.SubPath();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before anything can refuse the request, so scripted failures, missing sessions and
    // unknown paths show up in the records as well. The block ends the lock, since TakeFailures
    // and Dispatch take it themselves.
    requests_.push_back(recorded);
  }

  auto [delay, failure] = TakeFailures(req.method, subPath);
  // Waits without holding the mutex, so other requests are answered during the delay.
  server_.Wait(delay);
  Reply reply;
  if (failure && failure->kind == FailureKind::kAnswer) {
    // A scripted answer replaces the handler, so the request changes nothing. It also comes before
    // the checks of route and session, so it can hit a login too.
    reply.status = failure->status;
    reply.body = failure->body;
  } else if (failure && failure->kind == FailureKind::kUnauthorized) {
    // Without this a retry with the old session id would succeed and the client would never have
    // to log in again.
    DropSessionOf(req);
    reply.status = 401;
    reply.body = RefusalBody(kCodeLoginRequired, "Login required.");
  } else {
    reply = Dispatch(req, subPath);
    // Half of a JSON object lacks its closing brace, so no parser accepts it. The handler has
    // already run at this point.
    if (failure && failure->kind == FailureKind::kMalformed) reply.body.resize(reply.body.size() / 2);
  }

  res.status = reply.status;
  for (const auto& [key, value] : reply.headers) res.set_header(key, value);
  res.set_content(reply.body, "application/json;charset=UTF-8");

  std::function<void(const Bs2RecordedRequest&, int)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The observer is copied under the mutex and called without it, so it may itself use the
    // public methods of the fake, which lock.
    observer = observer_;
  }
  if (observer) observer(recorded, reply.status);
}

FakeBioStar2::Reply FakeBioStar2::Dispatch(const httplib::Request& req, const std::string& subPath) {
  // Held until the handler has returned, so requests are worked off one at a time and handlers can
  // use pointers and iterators into the lists.
  std::lock_guard<std::mutex> lock(mutex_);
  if (req.path.rfind(kTaBasePath, 0) == 0) return DispatchTa(req);
  if (req.path.rfind(kBasePath, 0) == 0) {
    for (const auto& route : routes_) {
      // A fresh Call for each route, so values captured by a route that did not match are not
      // carried over.
      Call call{req, subPath, {}};
      if (route.method != req.method || !RouteMatches(route.pattern, subPath, call.match)) continue;
      // Login is the one route that works without a session. The check comes after the match, so
      // an unknown path gives 404 even to a client that is not logged in.
      if (route.handler != &FakeBioStar2::Login && !SessionLive(req)) {
        return {401, RefusalBody(kCodeLoginRequired, "Login required."), {}};
      }
      try {
        return (this->*route.handler)(call);
      } catch (const Refusal& refusal) {
        return {refusal.status, RefusalBody(refusal.code, refusal.what()), {}};
      } catch (const std::exception& e) {
        // Out-of-range numbers and other surprises of the body: a refusal, as BioStar 2 gives.
        return {400, RefusalBody(kCodeInvalidRequest, e.what()), {}};
      }
    }
  }
  // Also reached when the path is known but not for this method.
  return {404, RefusalBody(kCodeUnknownPath, "Not found: " + req.method + " " + req.path), {}};
}

FakeBioStar2::Reply FakeBioStar2::DispatchTa(const httplib::Request& req) {
  // A session of the ordinary login does not count here: the header is another one, and so is the
  // set of ids.
  const std::string sessionHeader = "bs-ta-session-id";
  if (!req.has_header(sessionHeader) || taSessions_.count(req.get_header_value(sessionHeader)) == 0) {
    return {401, RefusalBody(kCodeLoginRequired, "T&A login required."), {}};
  }
  // The reply is looked up by exact method and path; the query string is not part of req.path and
  // plays no role.
  auto reply = taReplies_.find({req.method, req.path.substr(std::string(kTaBasePath).size())});
  if (reply == taReplies_.end()) {
    return {404, RefusalBody(kCodeUnknownPath, "Not found: " + req.method + " " + req.path), {}};
  }
  return {200, reply->second.dump(), {}};
}

// ---------------------------------------------------------------------------------------------
// Login

FakeBioStar2::Reply FakeBioStar2::Login(const Call& call) {
  Json body = ParseBody(call.req.body);
  const Json& user = ObjectMember(body, "User");
  // Has to come before the members are read: operator[] on a constant JSON object must not be used
  // with a missing key.
  if (!user.contains("login_id") || !user.contains("password")) Invalid("\"login_id\" and \"password\" are required");
  std::string login = StringValue(user["login_id"], "login_id");
  std::string password = StringValue(user["password"], "password");
  if (login != loginId_ || password != password_) {
    throw Refusal(401, kCodeLoginFailed, "Login failed. Check the login id and the password.");
  }
  std::string session = NewSessionId();
  // Each login adds a session and leaves earlier ones alive, so several clients can be logged in
  // at once.
  sessions_.insert(session);
  Json payload;
  payload["User"] = {{"user_id", "1"},
                     {"name", "Administrator"},
                     {"login_id", loginId_},
                     {"user_group_id", {{"id", "1"}, {"name", GroupName("1")}}},
                     {"permission", {{"id", "1"}, {"name", "Administrator"}}}};
  payload["version"] = {{"dbBiostarVersion", serverVersion_}};
  // The session id travels in a response header and not in the body; the client sends it back in
  // the header of the same name.
  return {200, SuccessBody(payload), {{kSessionHeader, session}}};
}

FakeBioStar2::Reply FakeBioStar2::Logout(const Call& call) {
  // Dispatch has already checked that the header is there and names a live session.
  sessions_.erase(call.req.get_header_value(kSessionHeader));
  return {200, SuccessBody(), {}};
}

// ---------------------------------------------------------------------------------------------
// Users

std::string FakeBioStar2::NextUserIdLocked() const {
  auto taken = [this](const std::string& id) {
    return std::any_of(users_.begin(), users_.end(), [&](const Bs2User& u) { return u.userId == id; });
  };
  // The override counts while no user has it, and is returned again at each call until then.
  if (!nextUserIdOverride_.empty() && !taken(nextUserIdOverride_)) return nextUserIdOverride_;
  long long highest = 0;
  for (const auto& u : users_) {
    // Ids that are no integers are left out of the count. With the users 1, 7 and 9 the answer is
    // 10. Nothing is reserved, so two calls without a new user in between give the same id.
    if (auto n = ParseInteger(u.userId)) highest = std::max(highest, *n);
  }
  return std::to_string(highest + 1);
}

FakeBioStar2::Reply FakeBioStar2::GetNextUserId(const Call&) {
  return {200, SuccessBody(Json{{"User", {{"user_id", NextUserIdLocked()}}}}), {}};
}

// Truth values and numbers are written as text. Whether a card is assigned is derived from its
// userId and not stored separately.
FakeBioStar2::Json FakeBioStar2::CardJson(const Bs2Card& card) const {
  Json json;
  json["id"] = card.id;
  json["card_id"] = card.cardId;
  json["display_card_id"] = card.displayCardId;
  json["status"] = card.blocked ? "1" : "0";
  json["is_blocked"] = card.blocked ? "true" : "false";
  json["is_assigned"] = card.userId.empty() ? "false" : "true";
  json["mobile_card"] = card.mobile ? "true" : "false";
  json["card_type"] = {{"id", std::to_string(card.typeId)}, {"name", card.typeName}, {"type", std::to_string(card.typeKind)}};
  json["wiegand_format_id"] = {{"id", card.wiegandFormatId}};
  if (!card.userId.empty()) {
    std::string name;
    for (const auto& u : users_) {
      if (u.userId == card.userId) name = u.name;
    }
    // Present just for an assigned card; if no user has that id, the name is empty.
    json["user_id"] = {{"user_id", card.userId}, {"name", name}};
  }
  return json;
}

// withPhoto is true when a single user is asked for. The lists tell by "photo_exists" that there
// is a photo and leave out its data.
FakeBioStar2::Json FakeBioStar2::UserJson(const Bs2User& user, bool withPhoto) const {
  Json cards = Json::array();
  int cardCount = 0, qrCount = 0, mobileCount = 0;
  for (const auto& cardId : user.cardIds) {
    for (const auto& card : cards_) {
      // The cards appear in the order of the user's cardIds; an id without a stored card is passed
      // over.
      if (card.id != cardId) continue;
      cards.push_back(CardJson(card));
      // Each card counts in one of three groups, and QR is tested first, so a QR card marked as
      // mobile counts as QR. Cards of the types 0, 4 and 6 give one of each kind.
      if (card.typeId == 6 || card.typeId == 7) {
        ++qrCount;
      } else if (card.mobile || card.typeId == 4 || card.typeId == 5) {
        ++mobileCount;
      } else {
        ++cardCount;
      }
    }
  }
  Json customFields = Json::array();
  for (const auto& [fieldId, value] : user.customFields) {
    std::string fieldName;
    for (const auto& [id, name] : customFields_) {
      if (id == fieldId) fieldName = name;
    }
    customFields.push_back({{"item", value}, {"custom_field", {{"id", fieldId}, {"name", fieldName}}}});
  }
  auto expiry = ParseIsoMs(user.expiryDatetime);

  Json json;
  json["user_id"] = user.userId;
  json["name"] = user.name;
  json["user_group_id"] = {{"id", user.userGroupId}, {"name", GroupName(user.userGroupId)}};
  json["disabled"] = user.disabled ? "true" : "false";
  json["start_datetime"] = user.startDatetime;
  json["expiry_datetime"] = user.expiryDatetime;
  // Worked out against the current time at each reply, so a user can expire between two requests.
  json["expired"] = expiry && *expiry < NowMs() ? "true" : "false";
  // Empty texts are left out of the reply, so a client has to read a missing member as empty.
  if (!user.email.empty()) json["email"] = user.email;
  if (!user.phone.empty()) json["phone"] = user.phone;
  if (!user.userTitle.empty()) json["user_title"] = user.userTitle;
  if (!user.department.empty()) json["department"] = user.department;
  json["photo_exists"] = user.photo.empty() ? "false" : "true";
  json["pin_exists"] = user.pin.empty() ? "false" : "true";
  json["password_exists"] = user.operatorPassword ? "true" : "false";
  json["last_modified"] = std::to_string(user.lastModified);
  json["fingerprint_template_count"] = std::to_string(user.fingerprintTemplates.size());
  json["face_count"] = std::to_string(user.faces.size());
  json["visual_face_count"] = std::to_string(user.visualFaces.size());
  json["card_count"] = std::to_string(cardCount);
  json["qr_count"] = std::to_string(qrCount);
  json["mobile_count"] = std::to_string(mobileCount);
  json["cards"] = cards;
  json["user_custom_fields"] = customFields;
  json["fingerprint_templates"] = user.fingerprintTemplates;
  json["credentials"] = {{"faces", user.faces}, {"visualFaces", user.visualFaces}};
  // Sent in the encoded form, which CheckedPin accepts again when the client writes it back.
  if (!user.pin.empty()) json["pin"] = EncodePin(user.pin);
  if (withPhoto && !user.photo.empty()) json["photo"] = user.photo;
  return json;
}

// Changes just the members that the body names, in their order there; unknown names are ignored. A
// refusal in the middle leaves the earlier changes in place, so callers pass a copy or a new user
// and store it only after success.
void FakeBioStar2::ApplyUserMembers(Bs2User& user, const Json& members, bool creating) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "user_id") {
      // On an update the path decides which user is meant; an id in the body is passed over
      // without an error.
      if (!creating) continue;
      user.userId = StringValue(value, key);
      auto number = ParseInteger(user.userId);
      // The upper bound is two below 2 to the power of 32. IsDigits also rules out a minus sign,
      // which ParseInteger would accept.
      if (!IsDigits(user.userId) || user.userId.size() > 10 || !number || *number < 1 || *number > 4294967294LL) {
        Invalid("\"user_id\" must be a number from 1 to 4294967294");
      }
    } else if (key == "name") {
      user.name = CheckedName(value, key);
    } else if (key == "email") {
      user.email = StringValue(value, key);
    } else if (key == "phone") {
      user.phone = StringValue(value, key);
    } else if (key == "user_group_id") {
      if (!value.is_object() || !value.contains("id")) Invalid("\"user_group_id\" must be an object with \"id\"");
      std::string groupId = IdValue(value["id"], "user_group_id.id");
      // The group must already exist, so a client has to create it before it can put users there.
      if (std::none_of(groups_.begin(), groups_.end(), [&](const Bs2UserGroup& g) { return g.id == groupId; })) {
        NotFound("User group " + groupId + " not found");
      }
      user.userGroupId = groupId;
    } else if (key == "disabled") {
      user.disabled = BoolValue(value, key);
    } else if (key == "start_datetime") {
      user.startDatetime = NormalizedDatetime(StringValue(value, key), key);
    } else if (key == "expiry_datetime") {
      user.expiryDatetime = NormalizedDatetime(StringValue(value, key), key);
    } else if (key == "user_title") {
      user.userTitle = StringValue(value, key);
    } else if (key == "department") {
      user.department = StringValue(value, key);
    } else if (key == "pin") {
      user.pin = CheckedPin(StringValue(value, key));
    } else if (key == "photo") {
      user.photo = StringValue(value, key);
    } else if (key == "cards") {
      if (!value.is_array()) Invalid("\"cards\" must be an array");
      // The list replaces all cards of the user, so an empty array takes them all away.
      std::vector<std::string> ids;
      for (const Json& item : value) {
        if (!item.is_object() || !item.contains("id")) Invalid("Each card must be an object with \"id\"");
        std::string id = IdValue(item["id"], "cards.id");
        auto card = std::find_if(cards_.begin(), cards_.end(), [&](const Bs2Card& c) { return c.id == id; });
        if (card == cards_.end()) NotFound("Card " + id + " not found");
        // A card the user already has may be named again; a card of another user has to be taken
        // from that user first.
        if (!card->userId.empty() && card->userId != user.userId) Taken("Card " + id + " is assigned to another user");
        if (card->blocked) Taken("Card " + id + " is blocked");
        // A card named twice is kept once.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
      // Sets the user's side alone; the card's side follows in AssignCards when the whole body has
      // been accepted.
      user.cardIds = ids;
    } else if (key == "user_custom_fields") {
      if (!value.is_array()) Invalid("\"user_custom_fields\" must be an array");
      for (const Json& item : value) {
        if (!item.is_object() || !item.contains("custom_field") || !item["custom_field"].is_object() ||
            !item["custom_field"].contains("id")) {
          Invalid("Each custom field must be an object with \"custom_field\":{\"id\"}");
        }
        std::string fieldId = IdValue(item["custom_field"]["id"], "custom_field.id");
        if (std::none_of(customFields_.begin(), customFields_.end(), [&](const auto& f) { return f.first == fieldId; })) {
          NotFound("Custom field " + fieldId + " not found");
        }
        // A field without "item" is set to empty text.
        std::string text = item.contains("item") ? StringValue(item["item"], "item") : std::string();
        auto& fields = user.customFields;
        auto found = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == fieldId; });
        // Unlike the cards, custom fields are merged: a named field is replaced or added, and the
        // others keep their values.
        if (found != fields.end()) {
          found->second = text;
        } else {
          fields.emplace_back(fieldId, text);
        }
      }
    } else if (key == "fingerprint_templates") {
      if (!value.is_array()) Invalid("\"fingerprint_templates\" must be an array");
      user.fingerprintTemplates = value;
    } else if (key == "credentials") {
      if (!value.is_object()) Invalid("\"credentials\" must be an object");
      // The two kinds of faces are independent of each other; the one that is not named keeps its
      // templates.
      for (const char* kind : {"faces", "visualFaces"}) {
        if (!value.contains(kind)) continue;
        if (!value[kind].is_array()) Invalid(std::string("\"") + kind + "\" must be an array");
        (std::string(kind) == "faces" ? user.faces : user.visualFaces) = value[kind];
      }
    }
  }
}

// Brings both sides of card ownership into line. First every card of the user is set free, then
// the listed ones are marked: with 5 and 6 before and 6 and 7 given, card 5 becomes free and 7 is
// added. The caller still has to store the user.
void FakeBioStar2::AssignCards(Bs2User& user, const std::vector<std::string>& cardIds) {
  for (auto& card : cards_) {
    if (card.userId == user.userId) card.userId.clear();
  }
  for (auto& card : cards_) {
    if (std::find(cardIds.begin(), cardIds.end(), card.id) != cardIds.end()) card.userId = user.userId;
  }
  user.cardIds = cardIds;
}

FakeBioStar2::Reply FakeBioStar2::GetUser(const Call& call) {
  for (const auto& user : users_) {
    if (user.userId == call.match[0]) return {200, SuccessBody(Json{{"User", UserJson(user, true)}}), {}};
  }
  // No return is needed after it, because NotFound throws.
  NotFound("User " + call.match[0] + " not found");
}

// Climbs from the group to its parents until it meets the root asked for, which itself counts as
// inside. With Port below Acme below group 1, Port lies in the tree of all three.
bool FakeBioStar2::InGroupTree(const std::string& groupId, const std::string& rootId) const {
  std::string at = groupId;
  // The bound of 64 steps ends the climb if groups name each other as parents.
  for (int step = 0; step < 64 && !at.empty(); ++step) {
    if (at == rootId) return true;
    auto group = std::find_if(groups_.begin(), groups_.end(), [&](const Bs2UserGroup& g) { return g.id == at; });
    if (group == groups_.end()) return false;
    at = group->parentId;
  }
  return false;
}

namespace {

struct UserOrder {
  std::string column;
  bool descending = false;
};

// Reads an order such as "name:true email:false" into columns and directions. Anything but "true"
// after the colon, or no colon at all, means ascending.
std::vector<UserOrder> ParseUserOrder(const std::string& text) {
  std::vector<UserOrder> orders;
  std::string token;
  auto flush = [&] {
    // Nothing is added for empty pieces, so doubled separators have no effect.
    if (token.empty()) return;
    auto colon = token.find(':');
    orders.push_back({token.substr(0, colon), colon != std::string::npos && token.substr(colon + 1) == "true"});
    token.clear();
  };
  for (char c : text) {
    if (c == '+' || c == ' ' || c == ',') {
      flush();
    } else {
      token += c;
    }
  }
  // The last column has no separator behind it and would be lost without this call.
  flush();
  return orders;
}

}  // namespace

FakeBioStar2::Reply FakeBioStar2::GetUsers(const Call& call) {
  auto param = [&](const char* name) -> std::optional<std::string> {
    if (!call.req.has_param(name)) return std::nullopt;
    return call.req.get_param_value(name);
  };
  auto number = [&](const char* name) -> long long {
    auto text = param(name);
    // A missing parameter reads as 0, which means no limit and a start at the first row.
    if (!text) return 0;
    if (!IsDigits(*text)) Invalid(std::string("\"") + name + "\" must be a number");
    return std::stoll(*text);
  };
  long long limit = number("limit"), offset = number("offset");
  auto groupId = param("group_id");
  // An unknown group is refused here, whereas SearchUsers answers it with an empty list.
  if (groupId && std::none_of(groups_.begin(), groups_.end(), [&](const Bs2UserGroup& g) { return g.id == *groupId; })) {
    NotFound("User group " + *groupId + " not found");
  }
  // Pointers into users_ are enough, since the list cannot change while Dispatch holds the mutex.
  std::vector<const Bs2User*> found;
  for (const auto& user : users_) {
    if (!groupId || InGroupTree(user.userGroupId, *groupId)) found.push_back(&user);
  }
  std::vector<UserOrder> orders = ParseUserOrder(param("order_by").value_or(""));
  // Added as the last criterion, so users who are equal in the columns asked for come by id, 9
  // before 10. Without any order the list is sorted by id.
  orders.push_back({"user_id", false});
  auto valueOf = [this](const Bs2User& user, const std::string& column) {
    if (column == "name") return user.name;
    if (column == "email") return user.email;
    if (column == "user_group_id.name") return GroupName(user.userGroupId);
    if (column == "user_group_id" || column == "user_group_id.id") return user.userGroupId;
    // Unknown columns sort by user id instead of being refused.
    return user.userId;
  };
  std::stable_sort(found.begin(), found.end(), [&](const Bs2User* a, const Bs2User* b) {
    for (const auto& order : orders) {
      int cmp = CompareValues(order.column, valueOf(*a, order.column), valueOf(*b, order.column));
      if (cmp != 0) return order.descending ? cmp > 0 : cmp < 0;
    }
    return false;
  });
  Json rows = Json::array();
  // An offset behind the end gives no rows. The total below counts all users found and not just
  // this page, so a client can tell when it has read them all.
  for (std::size_t i = static_cast<std::size_t>(offset); i < found.size(); ++i) {
    if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
    rows.push_back(UserJson(*found[i], false));
  }
  return {200, SuccessBody(Json{{"UserCollection", {{"total", std::to_string(found.size())}, {"rows", rows}}}}), {}};
}

FakeBioStar2::Reply FakeBioStar2::SearchUsers(const Call& call) {
  Json body = ParseBody(call.req.body);
  std::string text = body.contains("search_text") ? Lower(StringValue(body["search_text"], "search_text")) : "";
  // Without a group the search starts at group 1 and so covers the users whose parents lead up to
  // the root.
  std::string groupId = body.contains("user_group_id") ? IdValue(body["user_group_id"], "user_group_id") : "1";
  long long limit = body.contains("limit") ? IntegerNumber(body["limit"], "limit") : 0;
  Json rows = Json::array();
  for (const auto& user : users_) {
    if (!InGroupTree(user.userGroupId, groupId)) continue;
    // The text may stand anywhere in the id or the name, and for the name upper and lower case are
    // the same.
    if (!text.empty() && user.userId.find(text) == std::string::npos && Lower(user.name).find(text) == std::string::npos) {
      continue;
    }
    if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
    rows.push_back(UserJson(user, false));
  }
  // The total is the number of rows returned, after the limit, and is a JSON number; GetUsers
  // writes the number of all matches as text.
  Json payload{{"UserCollection", {{"total", rows.size()}, {"rows", rows}}}};
  return {200, SuccessBody(payload), {}};
}

FakeBioStar2::Reply FakeBioStar2::PostUser(const Call& call) {
  Json body = ParseBody(call.req.body);
  const Json& members = ObjectMember(body, "User");
  if (!members.contains("user_id")) Invalid("\"user_id\" is required");
  if (!members.contains("user_group_id")) Invalid("\"user_group_id\" is required");
  Bs2User user;
  // Takes away the default group of a new user, so the group comes from the body alone.
  user.userGroupId.clear();
  ApplyUserMembers(user, members, true);
  // Can be checked only now, because ApplyUserMembers has read the id from the body.
  if (std::any_of(users_.begin(), users_.end(), [&](const Bs2User& u) { return u.userId == user.userId; })) {
    Taken("User ID " + user.userId + " already exists");
  }
  std::vector<std::string> cardIds = user.cardIds;
  user.cardIds.clear();
  // Marks the cards as owned after the last check, so a refused user leaves none assigned.
  AssignCards(user, cardIds);
  users_.push_back(user);
  return {200, SuccessBody(Json{{"UserCollection", {{"rows", Json::array({{{"user_id", user.userId}}})}}}}), {}};
}

FakeBioStar2::Reply FakeBioStar2::PutUser(const Call& call) {
  auto stored = std::find_if(users_.begin(), users_.end(), [&](const Bs2User& u) { return u.userId == call.match[0]; });
  if (stored == users_.end()) NotFound("User " + call.match[0] + " not found");
  Json body = ParseBody(call.req.body);
  const Json& members = ObjectMember(body, "User");
  // All changes go to a copy, so a refusal halfway through the body leaves the stored user
  // untouched.
  Bs2User changed = *stored;
  ApplyUserMembers(changed, members, false);
  // Also run when the body names no cards; the list is then the stored one and the same cards are
  // assigned again.
  AssignCards(changed, changed.cardIds);
  // Goes up with each accepted update, even if no value differs.
  ++changed.lastModified;
  *stored = changed;
  return {200, SuccessBody(), {}};
}

FakeBioStar2::Reply FakeBioStar2::DeleteUsers(const Call& call) {
  if (!call.req.has_param("id")) Invalid("\"id\" is required");
  std::vector<std::string> ids;
  std::string token;
  // The added blank ends the last id, so no extra step is needed after the loop. "7+8", "7 8" and
  // "7,8" all give two ids.
  for (char c : call.req.get_param_value("id") + " ") {
    if (c == '+' || c == ' ' || c == ',') {
      if (!token.empty()) ids.push_back(token);
      token.clear();
    } else {
      token += c;
    }
  }
  if (ids.empty()) Invalid("\"id\" is required");
  // All ids are checked before one user is removed, so a single unknown id means that nobody is
  // deleted.
  for (const auto& id : ids) {
    if (id == "1") Invalid("The administrator cannot be deleted");
    if (std::none_of(users_.begin(), users_.end(), [&](const Bs2User& u) { return u.userId == id; })) {
      NotFound("User " + id + " not found");
    }
  }
  for (const auto& id : ids) {
    // Cards outlive their owner and become free for another user.
    for (auto& card : cards_) {
      if (card.userId == id) card.userId.clear();
    }
    users_.erase(std::remove_if(users_.begin(), users_.end(), [&](const Bs2User& u) { return u.userId == id; }),
                 users_.end());
  }
  return {200, SuccessBody(), {}};
}

FakeBioStar2::Reply FakeBioStar2::GetCustomFields(const Call&) {
  Json rows = Json::array();
  int order = 0;
  for (const auto& [id, name] : customFields_) {
    // The order counts from 1 in the sequence in which the fields were added.
    rows.push_back({{"id", id}, {"name", name}, {"order", std::to_string(++order)}, {"data_type", "0"}});
  }
  Json payload{{"CustomFieldCollection", {{"total", std::to_string(rows.size())}, {"rows", rows}}}};
  return {200, SuccessBody(payload), {}};
}

// ---------------------------------------------------------------------------------------------
// User groups

std::string FakeBioStar2::GroupName(const std::string& id) const {
  for (const auto& g : groups_) {
    if (g.id == id) return g.name;
  }
  return {};
}

int FakeBioStar2::DepthOf(const Bs2UserGroup& group) const {
  // A depth set by the test wins over the tree, so a reply can show a depth that the parents do
  // not give.
  if (group.depth) return *group.depth;
  int depth = 0;
  std::string parent = group.parentId;
  // Counts the known parents: group 1 has depth 0, a group below it 1 and the next level 2. An
  // unknown parent ends the count, and the bound of 64 does so for groups in a circle.
  while (!parent.empty() && depth < 64) {
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Bs2UserGroup& g) { return g.id == parent; });
    if (it == groups_.end()) break;
    ++depth;
    parent = it->parentId;
  }
  return depth;
}

std::string FakeBioStar2::NextGroupIdLocked() const {
  // The first generated id is 1025. Later ones are one above the highest in use, so gaps are not
  // filled.
  long long highest = 1024;
  for (const auto& g : groups_) {
    if (auto n = ParseInteger(g.id)) highest = std::max(highest, *n);
  }
  return std::to_string(highest + 1);
}

// The two group calls differ in their types: with numbers set, as for the search, ids and depth
// are JSON numbers, otherwise text. An id that is no integer stays text in both.
FakeBioStar2::Json FakeBioStar2::UserGroupRow(const Bs2UserGroup& group, bool numbers) const {
  auto id = [numbers](const std::string& text) -> Json {
    auto n = ParseInteger(text);
    if (numbers && n) return *n;
    return text;
  };
  Json row;
  row["id"] = id(group.id);
  row["name"] = group.name;
  row["description"] = "";
  int depth = DepthOf(group);
  row["depth"] = numbers ? Json(depth) : Json(std::to_string(depth));
  // The root group has no parent and therefore no such member.
  if (!group.parentId.empty()) row["parent_id"] = {{"id", id(group.parentId)}, {"name", GroupName(group.parentId)}};
  return row;
}

FakeBioStar2::Reply FakeBioStar2::GetUserGroups(const Call&) {
  Json rows = Json::array();
  for (const auto& g : groups_) rows.push_back(UserGroupRow(g, false));
  Json payload{{"UserGroupCollection", {{"total", std::to_string(rows.size())}, {"rows", rows}}}};
  return {200, SuccessBody(payload), {}};
}

FakeBioStar2::Reply FakeBioStar2::PostUserGroup(const Call& call) {
  Json body = ParseBody(call.req.body);
  const Json& group = ObjectMember(body, "UserGroup");
  const Json& parent = ObjectMember(group, "parent_id");
  if (!parent.contains("id")) Invalid("\"parent_id.id\" is required");
  std::string parentId = IdValue(parent["id"], "parent_id.id");
  if (!group.contains("name")) Invalid("\"name\" is required");
  std::string name = CheckedName(group["name"], "name");
  if (name.empty()) Invalid("\"name\" is empty");
  if (std::none_of(groups_.begin(), groups_.end(), [&](const Bs2UserGroup& g) { return g.id == parentId; })) {
    NotFound("User group " + parentId + " not found");
  }
  for (const auto& g : groups_) {
    // A name has to be unique below one parent; the same name under another parent is accepted.
    if (g.parentId == parentId && g.name == name) Taken("User group name " + name + " already exists");
  }
  std::string id = NextGroupIdLocked();
  groups_.push_back({id, name, parentId, std::nullopt});
  // The reply does not tell the new id, so a client has to read the groups again to learn it.
  return {200, SuccessBody(), {}};
}

FakeBioStar2::Reply FakeBioStar2::SearchUserGroups(const Call& call) {
  Json body = ParseBody(call.req.body);
  Json rows = Json::array();
  if (body.contains("user_group_id_list")) {
    const Json& list = body["user_group_id_list"];
    if (!list.is_array()) Invalid("\"user_group_id_list\" must be an array");
    for (const Json& item : list) {
      std::string id = IdValue(item, "user_group_id_list");
      for (const auto& g : groups_) {
        // Ids without a group are passed over and not refused, so the reply can have fewer rows
        // than the list has ids. Without a list, all groups are returned.
        if (g.id == id) rows.push_back(UserGroupRow(g, true));
      }
    }
  } else {
    for (const auto& g : groups_) rows.push_back(UserGroupRow(g, true));
  }
  Json payload{{"UserGroupCollection", {{"total", rows.size()}, {"rows", rows}}}};
  return {200, SuccessBody(payload), {}};
}

// ---------------------------------------------------------------------------------------------
// Cards, formats, event types, doors

FakeBioStar2::Reply FakeBioStar2::PostCards(const Call& call) {
  Json body = ParseBody(call.req.body);
  const Json& collection = ObjectMember(body, "CardCollection");
  if (!collection.contains("rows") || !collection["rows"].is_array()) Invalid("\"rows\" must be an array");

  // The request is handled in two passes: all rows are read and judged first, and cards are stored
  // afterwards. A faulty row at the end thus leaves no earlier card behind.
  struct NewCard {
    Bs2Card card;
    std::optional<std::size_t> existing;  // index in cards_
    bool refused = false;
  };
  std::vector<NewCard> wanted;
  for (const Json& row : collection["rows"]) {
    if (!row.is_object()) Invalid("Each card must be an object");
    const Json& type = ObjectMember(row, "card_type");
    if (!type.contains("id") || !type.contains("type")) Invalid("\"card_type\" needs \"id\" and \"type\"");
    NewCard item;
    item.card.typeId = static_cast<int>(std::stoll(IdValue(type["id"], "card_type.id")));
    item.card.typeKind = static_cast<int>(std::stoll(IdValue(type["type"], "card_type.type")));
    if (!row.contains("card_id")) Invalid("\"card_id\" is required");
    item.card.cardId = StringValue(row["card_id"], "card_id");
    if (item.card.typeId == 0 && (!IsDigits(item.card.cardId) || item.card.cardId.size() > 32)) {
      Invalid("A CSN card id must be 1 to 32 digits");
    }
    item.card.displayCardId = row.contains("display_card_id") ? StringValue(row["display_card_id"], "display_card_id")
                                                              : item.card.cardId;
    if (row.contains("wiegand_format_id")) {
      const Json& format = ObjectMember(row, "wiegand_format_id");
      if (format.contains("id")) item.card.wiegandFormatId = TextOf(format["id"]);
    }
    for (std::size_t i = 0; i < cards_.size(); ++i) {
      if (cards_[i].cardId != item.card.cardId) continue;
      item.existing = i;
      // A known card is refused if it has an owner or is blocked. A free one is no error; the
      // reply then shows the stored card with its existing id.
      item.refused = !cards_[i].userId.empty() || cards_[i].blocked;
    }
    wanted.push_back(item);
  }
  bool anyRefused = std::any_of(wanted.begin(), wanted.end(), [](const NewCard& c) { return c.refused; });
  // In this mode one refused card stops the whole request. In the other, refused cards are missing
  // from the reply while the rest is stored, so a client has to compare the rows with what it
  // sent.
  if (anyRefused && duplicateCardReply_ == DuplicateCardReply::kNotOk) {
    Taken("The card is already assigned or blocked");
  }
  Json rows = Json::array();
  for (auto& item : wanted) {
    if (item.refused) continue;
    if (item.existing) {
      rows.push_back(CardJson(cards_[*item.existing]));
      continue;
    }
    item.card.id = std::to_string(nextCardId_++);
    item.card.typeName = CardTypeName(item.card.typeId);
    cards_.push_back(item.card);
    rows.push_back(CardJson(item.card));
  }
  Json payload{{"CardCollection", {{"total", std::to_string(rows.size())}, {"rows", rows}}}};
  return {200, SuccessBody(payload), {}};
}

FakeBioStar2::Reply FakeBioStar2::GetCards(const Call& call) {
  auto number = [&](const char* name, long long fallback) {
    if (!call.req.has_param(name)) return fallback;
    std::string text = call.req.get_param_value(name);
    if (!IsDigits(text)) Invalid(std::string("\"") + name + "\" must be a number");
    return std::stoll(text);
  };
  long long offset = number("offset", 0), limit = number("limit", 0);
  Json rows = Json::array();
  // Pages through the cards in the order they were added. The total is the number of all cards,
  // whatever limit and offset are.
  for (std::size_t i = static_cast<std::size_t>(offset); i < cards_.size(); ++i) {
    if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
    rows.push_back(CardJson(cards_[i]));
  }
  Json payload{{"CardCollection", {{"total", std::to_string(cards_.size())}, {"rows", rows}}}};
  return {200, SuccessBody(payload), {}};
}

FakeBioStar2::Reply FakeBioStar2::GetWiegandFormats(const Call&) {
  Json rows = Json::array({{{"id", "1"}, {"name", "26 bit standard"}, {"description", "26 bit with facility code"}, {"length", "26"}},
                           {{"id", "2"}, {"name", "37 bit standard"}, {"description", "37 bit with facility code"}, {"length", "37"}}});
  return {200, SuccessBody(Json{{"WiegandFormatCollection", {{"total", "2"}, {"rows", rows}}}}), {}};
}

FakeBioStar2::Reply FakeBioStar2::GetEventTypes(const Call&) {
  struct Type {
    int code;
    const char* name;
    bool alterable;
    bool alert;
  };
  // A fixed list, the same for each server object. The descriptions are the names in lower case.
  static const std::vector<Type> kTypes = {
      {4096, "VERIFY_SUCCESS", true, false},          {4097, "VERIFY_SUCCESS_ID_PIN", true, false},
      {4102, "VERIFY_SUCCESS_CARD", true, false},     {4865, "IDENTIFY_SUCCESS_FINGER", true, false},
      {4867, "IDENTIFY_SUCCESS_FINGER_PIN", true, false}, {4868, "IDENTIFY_SUCCESS_FACE", true, false},
      {6401, "VERIFY_FAIL", true, true},              {6913, "IDENTIFY_FAIL", true, true},
      {20480, "DOOR_OPENED", false, false}};
  Json rows = Json::array();
  for (const auto& type : kTypes) {
    rows.push_back({{"code", std::to_string(type.code)},
                    {"name", type.name},
                    {"description", Lower(type.name)},
                    {"alterable", type.alterable ? "true" : "false"},
                    {"enable_alert", type.alert ? "true" : "false"}});
  }
  return {200, SuccessBody(Json{{"EventTypeCollection", {{"total", std::to_string(rows.size())}, {"rows", rows}}}}), {}};
}

FakeBioStar2::Reply FakeBioStar2::SearchDoors(const Call& call) {
  Json body = ParseBody(call.req.body);
  const long long limit = body.contains("limit") ? IntegerNumber(body["limit"], "limit") : 0;
  const std::string text = body.contains("search_text") ? Lower(StringValue(body["search_text"], "search_text")) : "";
  const std::string group = body.contains("door_group_id") ? IdValue(body["door_group_id"], "door_group_id") : "1";
  std::string column = "name";
  bool descending = false;
  if (body.contains("order_by")) {
    const std::string order = StringValue(body["order_by"], "order_by");
    // The order is one column with an optional direction, as in "name:true" for descending. Unlike
    // in the user list, an unknown column or direction is refused.
    const auto colon = order.find(':');
    column = order.substr(0, colon);
    if (column != "name" && column != "id") Invalid("Unknown order column: " + column);
    if (colon != std::string::npos) descending = BoolValue(Json(order.substr(colon + 1)), "order_by");
  }
  std::vector<Bs2Door> found;
  for (const auto& door : doors_) {
    // Group 1 stands for all doors. Any other group has to be the door's own, because door groups
    // form no tree here.
    if (group != "1" && door.doorGroupId != group) continue;
    if (!text.empty() && Lower(door.name).find(text) == std::string::npos) continue;
    found.push_back(door);
  }
  std::stable_sort(found.begin(), found.end(), [&](const Bs2Door& a, const Bs2Door& b) {
    // Ids are compared by value and names byte by byte, so capital letters sort before small ones.
    const int cmp = column == "id" ? CompareValues("id", a.id, b.id) : a.name.compare(b.name);
    return descending ? cmp > 0 : cmp < 0;
  });
  Json rows = Json::array();
  for (const auto& door : found) {
    if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
    // The conversion needs digits, which AddDoor has made sure of.
    rows.push_back({{"id", std::stoll(door.id)},
                    {"name", door.name},
                    {"door_group_id", {{"id", std::stoll(door.doorGroupId)}}}});
  }
  // The total counts all matching doors, also those cut off by the limit.
  return {200, SuccessBody(Json{{"DoorCollection", {{"total", found.size()}, {"rows", rows}}}}), {}};
}

FakeBioStar2::Reply FakeBioStar2::OpenDoors(const Call& call) {
  Json body = ParseBody(call.req.body);
  const Json& collection = ObjectMember(body, "DoorCollection");
  if (!collection.contains("rows") || !collection["rows"].is_array() || collection["rows"].empty()) {
    Invalid("\"DoorCollection.rows\" must be a non-empty array");
  }
  // The ids are collected first and noted as opened after the loop, so one unknown door in the
  // request means that none is opened.
  std::vector<std::string> ids;
  for (const Json& row : collection["rows"]) {
    if (!row.is_object() || !row.contains("id")) Invalid("Each door needs an \"id\"");
    const std::string id = IdValue(row["id"], "id");
    if (std::none_of(doors_.begin(), doors_.end(), [&](const Bs2Door& d) { return d.id == id; })) {
      NotFound("Door " + id + " not found");
    }
    ids.push_back(id);
  }
  // Keeps the sequence of the requests, and a door opened twice appears twice.
  openedDoors_.insert(openedDoors_.end(), ids.begin(), ids.end());
  return {200, SuccessBody(), {}};
}

// ---------------------------------------------------------------------------------------------
// Events

std::vector<FakeBioStar2::Json> FakeBioStar2::MatchingEvents(const Json& query) const {
  auto limitIt = query.find("limit");
  // The limit has to be given, but 0 is allowed and means all rows.
  if (limitIt == query.end()) Invalid("\"limit\" is required");
  long long limit = IntegerNumber(*limitIt, "limit");
  long long offset = query.contains("offset") ? IntegerNumber(query["offset"], "offset") : 0;
  if (limit < 0 || offset < 0) Invalid("\"limit\" and \"offset\" must not be negative");

  std::vector<Condition> conditions;
  if (query.contains("conditions")) {
    if (!query["conditions"].is_array()) Invalid("\"conditions\" must be an array");
    for (const Json& item : query["conditions"]) conditions.push_back(ReadCondition(item));
  }
  std::vector<std::pair<std::string, bool>> orders;
  if (query.contains("orders")) {
    if (!query["orders"].is_array()) Invalid("\"orders\" must be an array");
    for (const Json& order : query["orders"]) {
      if (!order.is_object() || !order.contains("column")) Invalid("Each order needs a \"column\"");
      std::string column = StringValue(order["column"], "column");
      auto path = EventColumnPath(column);
      if (!path) Invalid("Unknown column: " + column);
      bool descending = order.contains("descending") ? BoolValue(order["descending"], "descending") : false;
      orders.emplace_back(*path, descending);
    }
  }

  std::vector<const Json*> found;
  for (const Json& row : events_) {
    // All conditions have to hold. Without conditions each event is taken.
    if (std::all_of(conditions.begin(), conditions.end(), [&](const Condition& c) { return Matches(c, row); })) {
      found.push_back(&row);
    }
  }
  auto valueOf = [](const Json& row, const std::string& path) {
    const Json* member = Lookup(row, path);
    // An event without the member sorts as empty text, which comes before other text.
    return member == nullptr ? std::string() : TextOf(*member);
  };
  // The sort is stable, so events that are equal, or all of them if no order is given, stay in the
  // sequence in which they were added.
  std::stable_sort(found.begin(), found.end(), [&](const Json* a, const Json* b) {
    for (const auto& [path, descending] : orders) {
      int cmp = CompareValues(path, valueOf(*a, path), valueOf(*b, path));
      if (cmp != 0) return descending ? cmp > 0 : cmp < 0;
    }
    return false;
  });
  std::vector<Json> rows;
  for (std::size_t i = static_cast<std::size_t>(offset); i < found.size(); ++i) {
    if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
    rows.push_back(*found[i]);
  }
  return rows;
}

FakeBioStar2::Reply FakeBioStar2::SearchEvents(const Call& call) {
  Json body = ParseBody(call.req.body);
  std::vector<Json> rows = MatchingEvents(ObjectMember(body, "Query"));
  // The reply carries no total, so a client learns that it has reached the end from the number of
  // rows.
  Json payload{{"EventCollection", {{"rows", Json(rows)}}}};
  return {200, SuccessBody(payload), {}};
}

FakeBioStar2::Reply FakeBioStar2::ExportEvents(const Call& call) {
  Json body = ParseBody(call.req.body);
  const Json& query = ObjectMember(body, "Query");
  auto texts = [&](const char* name) {
    if (!query.contains(name) || !query[name].is_array()) Invalid(std::string("\"") + name + "\" must be an array");
    std::vector<std::string> out;
    for (const Json& item : query[name]) out.push_back(StringValue(item, name));
    return out;
  };
  std::vector<std::string> columns = texts("columns");
  std::vector<std::string> headers = texts("headers");
  // The two lists belong together by position: the third header stands above the third column.
  if (columns.size() != headers.size()) Invalid("\"columns\" and \"headers\" differ in length");
  std::vector<Json> rows = MatchingEvents(query);
  // Without events the call succeeds but names no file, and a name set for the next export is
  // kept.
  if (rows.empty()) return {200, SuccessBody(), {}};

  // The counter goes up just for generated names, so these are numbered without gaps.
  std::string name = nextExportName_.empty() ? "event-export-" + std::to_string(++exportCount_) + ".csv" : nextExportName_;
  nextExportName_.clear();
  // The name is reported to the client even if it is not written, so a test can offer a path-like
  // name or a file that is not there.
  if (exportFolder_ && IsPlainFileName(name)) {
    std::string csv;
    for (std::size_t i = 0; i < headers.size(); ++i) csv += (i ? "," : "") + CsvField(headers[i]);
    csv += "\r\n";
    for (const Json& row : rows) {
      for (std::size_t i = 0; i < columns.size(); ++i) csv += (i ? "," : "") + CsvField(ExportCell(row, columns[i]));
      csv += "\r\n";
    }
    // Binary mode keeps the line ends as written. The stream is closed at the end of this block,
    // so the file is complete before the client learns its name.
    std::ofstream out(*exportFolder_ / name, std::ios::binary | std::ios::trunc);
    out << csv;
  }
  exportedFiles_.push_back(name);
  return {200, SuccessBody(Json{{"File", {{"uri", name}}}}), {}};
}

// ---------------------------------------------------------------------------------------------
// Devices

FakeBioStar2::Json FakeBioStar2::DeviceJson(const Bs2Device& device) const {
  Json json;
  json["id"] = device.id;
  json["name"] = device.name;
  json["device_type_id"] = {{"id", device.typeId}, {"name", device.typeName}};
  json["status"] = std::to_string(device.status);
  json["device_group_id"] = {{"id", device.groupId}, {"name", device.groupName}};
  // Parts that a test left null are missing from the reply, as is the whole "tna" part for a
  // device without T&A.
  if (!device.version.is_null()) json["version"] = device.version;
  if (!device.lan.is_null()) json["lan"] = device.lan;
  if (device.hasTna) {
    Json keys = Json::array();
    for (const auto& key : device.tnaKeys) {
      keys.push_back({{"enabled", key.enabled ? "true" : "false"}, {"label", key.label}});
    }
    json["tna"] = {{"mode", device.tnaMode},
                   {"fixed_code", std::to_string(device.tnaFixedCode)},
                   {"required", device.tnaRequired ? "true" : "false"},
                   {"tna_keys", keys}};
  }
  return json;
}

FakeBioStar2::Reply FakeBioStar2::GetDevices(const Call&) {
  Json rows = Json::array();
  for (const auto& d : devices_) rows.push_back(DeviceJson(d));
  Json payload{{"DeviceCollection", {{"total", std::to_string(rows.size())}, {"rows", rows}}}};
  return {200, SuccessBody(payload), {}};
}

FakeBioStar2::Reply FakeBioStar2::GetDevice(const Call& call) {
  for (const auto& d : devices_) {
    if (d.id == call.match[0]) return {200, SuccessBody(Json{{"Device", DeviceJson(d)}}), {}};
  }
  NotFound("Device " + call.match[0] + " not found");
}

FakeBioStar2::Reply FakeBioStar2::PutDevice(const Call& call) {
  auto device = std::find_if(devices_.begin(), devices_.end(), [&](const Bs2Device& d) { return d.id == call.match[0]; });
  if (device == devices_.end()) NotFound("Device " + call.match[0] + " not found");
  Json body = ParseBody(call.req.body);
  const Json& members = ObjectMember(body, "Device");
  // Works on a copy, so a refusal of a later member also discards the earlier changes.
  Bs2Device changed = *device;
  if (members.contains("name")) changed.name = StringValue(members["name"], "name");
  if (members.contains("tna")) {
    const Json& tna = ObjectMember(members, "tna");
    if (tna.contains("mode")) {
      std::string mode = IdValue(tna["mode"], "tna.mode");
      // After IdValue the mode is text, and just one character up to '4' is accepted. "04" is
      // refused although its value would fit.
      if (mode.size() != 1 || mode[0] > '4') Invalid("\"tna.mode\" must be 0 to 4");
      changed.tnaMode = mode;
      // Setting a mode gives a device that had no T&A part such a part, and its replies show it
      // from then on.
      changed.hasTna = true;
    }
    if (tna.contains("fixed_code")) {
      long long code = std::stoll(IdValue(tna["fixed_code"], "tna.fixed_code"));
      if (code > 16) Invalid("\"tna.fixed_code\" must be 0 to 16");
      changed.tnaFixedCode = static_cast<int>(code);
    }
    if (tna.contains("required")) changed.tnaRequired = BoolValue(tna["required"], "tna.required");
    if (tna.contains("tna_keys")) {
      const Json& keys = tna["tna_keys"];
      if (!keys.is_array() || keys.size() > 16) Invalid("\"tna.tna_keys\" must be an array of at most 16 keys");
      // Keys are matched by position: the first entry changes the first key. With three entries
      // for a device of five keys, the last two stay as they are.
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].is_object() || !keys[i].contains("label")) Invalid("Each T&A key needs a \"label\"");
        std::string label = StringValue(keys[i]["label"], "label");
        // A position the device does not have yet gets a new key, which is enabled if it has a
        // label. An "enabled" in the same entry then overrides that.
        if (i >= changed.tnaKeys.size()) changed.tnaKeys.push_back({!label.empty(), label});
        changed.tnaKeys[i].label = label;
        if (keys[i].contains("enabled")) changed.tnaKeys[i].enabled = BoolValue(keys[i]["enabled"], "enabled");
      }
    }
  }
  *device = changed;
  return {200, SuccessBody(), {}};
}

}  // namespace fakes
