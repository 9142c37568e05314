/*
 * Keeps one company's HR records in memory as JSON and answers the API's resource requests from
 * them. Handle splits the path, takes the mutex and lets Dispatch pick a handler; a handler
 * reports a failure by throwing an ErrorReply, which Handle turns into the reply. Seeding calls
 * and creating requests meet in AddLocked, which fills in defaults and assigns ids. Private
 * helpers expect the mutex to be held and must not call the public methods, which lock it. Ids are
 * stored as integers and become texts when a reply leaves Handle. Team membership lives in the
 * teams, and Present derives an employee's team_ids from it.
 */
#include "fakes/FakeFactorialData.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string_view>

namespace fakes {

namespace {

using Json = FakeFactorialData::Json;
using Collection = FakeFactorialData::Collection;
using Params = FakeFactorialData::Params;

// The largest "limit" a list request may ask for, and the page size when a request gives "page"
// without "limit".
constexpr int kMaxLimit = 100;
// The most days a DailyMinutes range may cover, both ends counted, so that a whole leap year still
// fits.
constexpr int kMaxDays = 366;
constexpr const char* kDefaultCreatedAt = "2024-01-08T09:00:00.000+01:00";
// The "exception" text of a refused clock action; the kMessages409 style leaves it out.
constexpr const char* kRefusalException = "Attendance::UnableToClock";

// --- values ---

std::optional<std::int64_t> ParseInt(std::string_view text) {
  // std::from_chars accepts a leading minus but no plus sign and no spaces, and it stops at the
  // first foreign character. Without the test on end, "12a" would read as 12. A number too large
  // for 64 bits fails through ec, and leading zeros are fine: "05" gives 5.
  std::int64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An id as stored: a JSON integer (request bodies have their decimal texts turned into integers
// first, by WithNumberIds).
std::optional<std::int64_t> IdValue(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A missing member, a null and a non-integer all give std::nullopt, which compares unequal to any
// real id. Callers can therefore compare the result with an id directly, without testing first
// whether the record has the member.
std::optional<std::int64_t> IdMember(const Json& record, const char* member) {
  auto it = record.find(member);
  return it == record.end() ? std::nullopt : IdValue(*it);
}

// Throws when the record has no integer "id". Stored records have one, because AddLocked assigns
// or checks it and Update and the change handlers skip an "id" they are given.
std::int64_t IdOf(const Json& record) { return record.at("id").get<std::int64_t>(); }

// Guards the fixed-width date and time fields. ParseInt alone would let a sign through, so a month
// written "-5" would count as a number.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

std::optional<std::chrono::sys_days> ParseDate(const std::string& text) {
  // The exact length and the dash positions make this strict: "2024-5-6" is refused. That
  // strictness is what lets other code compare dates as plain texts, since fixed-width
  // year-month-day texts sort in calendar order.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string_view view(text);
  if (!AllDigits(view.substr(0, 4)) || !AllDigits(view.substr(5, 2)) || !AllDigits(view.substr(8, 2)))
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*ParseInt(view.substr(0, 4)))),
                                   std::chrono::month(static_cast<unsigned>(*ParseInt(view.substr(5, 2)))),
                                   std::chrono::day(static_cast<unsigned>(*ParseInt(view.substr(8, 2))))};
  // Digits in the right places can still spell a day that does not exist: 2024-02-30 passes the
  // tests above and is refused here, while 2024-02-29 is valid because 2024 is a leap year.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

std::string FormatDate(std::chrono::sys_days day) {
  std::chrono::year_month_day date(day);
  char text[16];
  // Zero padding matters because the result is looked up as a key among the seeded minutes and
  // compared with the shifts' dates: 6 May 2024 must come out as "2024-05-06".
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

bool IsTimeOfDay(const std::string& text) {
  // Two digits are required for the hour, so "8:15" is refused and "08:15" accepted; the range
  // check below stops at 23:59, so "24:00" is no time of day.
  if (text.size() != 5 || text[2] != ':') return false;
  std::string_view view(text);
  if (!AllDigits(view.substr(0, 2)) || !AllDigits(view.substr(3, 2))) return false;
  return *ParseInt(view.substr(0, 2)) < 24 && *ParseInt(view.substr(3, 2)) < 60;
}

// Needs a text that IsTimeOfDay accepts, since the parsed numbers are dereferenced unchecked.
// "08:15" gives 8 * 60 + 15 = 495.
int MinuteOfDay(const std::string& hhmm) {
  return static_cast<int>(*ParseInt(std::string_view(hhmm).substr(0, 2)) * 60 +
                          *ParseInt(std::string_view(hhmm).substr(3, 2)));
}

// Minutes from one "hh:mm" to a later one, across midnight when the second is earlier.
int MinutesBetween(const std::string& from, const std::string& to) {
  // Adding a day before the modulo keeps the value from going negative. From 22:00 to 06:00: 360 -
  // 1320 + 1440 = 480 minutes. Equal times give 0, so a span of exactly 24 hours cannot be told
  // from none.
  return (MinuteOfDay(to) - MinuteOfDay(from) + 24 * 60) % (24 * 60);
}

// The local date and "hh:mm" of an ISO 8601 date-time as written ("2024-05-06T08:15:00+02:00").
std::optional<std::pair<std::string, std::string>> SplitClockTime(const std::string& text) {
  // Sixteen characters are the date (10), the separator (1) and "hh:mm" (5). Seconds and the UTC
  // offset after them are neither checked nor applied: the example above yields "2024-05-06" and
  // "08:15", the sender's wall-clock time.
  if (text.size() < 16 || (text[10] != 'T' && text[10] != ' ')) return std::nullopt;
  std::string date = text.substr(0, 10);
  std::string time = text.substr(11, 5);
  if (!ParseDate(date) || !IsTimeOfDay(time)) return std::nullopt;
  return std::make_pair(date, time);
}

// Whole seconds with a fixed ".000" fraction. gmtime_r fills the caller's own struct, where
// std::gmtime would share a static one between threads.
std::string UtcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return text;
}

// Lower-cases letters and digits and folds each run of other characters into one underscore, with
// none at either end: "Sick leave (paid)" becomes "sick_leave_paid". AddLocked uses it for a leave
// type's missing identifier.
std::string Slug(const std::string& name) {
  std::string slug;
  for (char c : name) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes outside ASCII.
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) {
      slug += static_cast<char>(std::tolower(u));
    } else if (!slug.empty() && slug.back() != '_') {
      slug += '_';
    }
  }
  while (!slug.empty() && slug.back() == '_') slug.pop_back();
  return slug;
}

Json ParseObject(const std::string& body) {
  // With exceptions switched off, a syntax error yields a discarded value, which is no object
  // either. Broken JSON, an array and a bare number therefore all end as null, and callers need
  // just one is_object test.
  Json parsed = Json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed : Json();
}

bool EndsWith(const std::string& text, std::string_view ending) {
  // The length test comes first because the subtraction would wrap around for a text shorter than
  // the ending.
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// A member that holds an id: a record's own "id" or a reference such as "employee_id".
bool IsIdMember(const std::string& name) { return name == "id" || EndsWith(name, "_id"); }
// A member that holds a list of ids, such as "employee_ids".
bool IsIdListMember(const std::string& name) { return EndsWith(name, "_ids"); }

// Every id of `value` (at any depth) passed through `convert`, lists of ids element by element.
template <typename Convert>
Json MapIds(const Json& value, Convert convert) {
  // Arrays are walked so that nested records, such as the rows under "data" or a shift's breaks,
  // are converted too. A plain value at this point has no member name that marks it as an id and
  // is returned as it is.
  if (value.is_array()) {
    Json mapped = Json::array();
    for (const auto& item : value) mapped.push_back(MapIds(item, convert));
    return mapped;
  }
  if (!value.is_object()) return value;
  Json mapped = Json::object();
  for (const auto& [name, member] : value.items()) {
    // The name alone decides: "employee_id" is converted and "identifier" is not. The value under
    // an id name goes straight to convert and is not searched further, so convert has to cope with
    // null and with other types.
    if (IsIdMember(name)) {
      mapped[name] = convert(member);
    } else if (IsIdListMember(name) && member.is_array()) {
      Json ids = Json::array();
      for (const auto& id : member) ids.push_back(convert(id));
      mapped[name] = ids;
    } else {
      mapped[name] = MapIds(member, convert);
    }
  }
  return mapped;
}

// A reply as the API writes it: every id a decimal text ("id": "12").
Json WithTextIds(const Json& value) {
  // Null references stay null instead of turning into the text "null": {"id": 12, "manager_id":
  // null} becomes {"id": "12", "manager_id": null}.
  return MapIds(value, [](const Json& id) { return id.is_number_integer() ? Json(id.dump()) : id; });
}

// A request body with its ids as stored: a decimal text becomes the integer it spells, anything
// else stays as sent (and is refused where an id is required).
Json WithNumberIds(const Json& value) {
  // Undoes WithTextIds on the way in: "12" becomes 12, while "abc" stays a text that IdValue later
  // rejects. A client may thus send ids as texts or as numbers.
  return MapIds(value, [](const Json& id) {
    auto number = id.is_string() ? ParseInt(id.get<std::string>()) : std::nullopt;
    return number ? Json(*number) : id;
  });
}

// A request body that is a JSON object, its ids as stored; null otherwise.
Json ParseRequest(const std::string& body) { return WithNumberIds(ParseObject(body)); }

// --- records ---

// The members of a fresh record of a collection, in the API's order.
Json Defaults(Collection collection, std::int64_t companyId) {
  // Members without a value are listed as null rather than left out, so that a reply shows the
  // full set of members. Lists start as empty arrays, which the team and break code can walk or
  // extend at once.
  Json null;
  switch (collection) {
    case Collection::kEmployees:
      return Json{{"id", null},           {"access_id", null},         {"first_name", ""},
                  {"last_name", ""},      {"full_name", null},         {"preferred_name", null},
                  {"email", null},        {"login_email", null},       {"birthday_on", null},
                  {"terminated_on", null}, {"gender", null},           {"nationality", null},
                  {"identifier", null},   {"identifier_type", null},   {"company_identifier", null},
                  {"phone_number", null}, {"manager_id", null},        {"timeoff_manager_id", null},
                  {"company_id", companyId}, {"legal_entity_id", null}, {"location_id", null},
                  {"team_ids", Json::array()}, {"active", true},      {"created_at", kDefaultCreatedAt},
                  {"updated_at", kDefaultCreatedAt}};
    case Collection::kTeams:
      return Json{{"id", null},          {"name", ""},      {"description", null},
                  {"avatar", null},      {"employee_ids", Json::array()},
                  {"lead_ids", Json::array()}, {"company_id", companyId}};
    case Collection::kLocations:
      return Json{{"id", null},        {"name", ""},           {"company_id", companyId},
                  {"timezone", null},  {"country", null},      {"state", null},
                  {"city", null},      {"address_line_1", null}, {"address_line_2", null},
                  {"postal_code", null}, {"main", false}};
    case Collection::kLegalEntities:
      return Json{{"id", null}, {"company_id", companyId}, {"legal_name", ""},
                  {"country", null}, {"tin", null}, {"currency", "EUR"}};
    case Collection::kCustomFields:
      return Json{{"id", null},         {"label_text", ""}, {"field_type", "text"}, {"position", null},
                  {"required", false},  {"slug", null},     {"company_id", companyId}};
    case Collection::kCustomFieldValues:
      // The employee is the default owner of a value, so SetCustomFieldValue and
      // PostCustomFieldValue can leave out valuable_type when they add one.
      return Json{{"id", null}, {"field_id", null}, {"label", ""}, {"value", ""},
                  {"valuable_type", "Employee"}, {"valuable_id", null}};
    case Collection::kShifts:
      // "minutes" stays 0 while a shift is open; CloseShift works it out. "on_break" tells whether
      // the last entry of "breaks" is still running.
      return Json{{"id", null},           {"employee_id", null},  {"date", null},
                  {"reference_date", null}, {"clock_in", null},   {"clock_out", null},
                  {"status", null},       {"minutes", 0},         {"location_type", null},
                  {"workplace_id", null}, {"observations", null},
                  {"time_settings_break_configuration_id", null}, {"on_break", false},
                  {"breaks", Json::array()}};
    case Collection::kBreakConfigurations:
      return Json{{"id", null}, {"name", ""}, {"paid", false}, {"active", true}};
    case Collection::kProjects:
      return Json{{"id", null},          {"name", ""},           {"code", null},
                  {"status", "active"},  {"start_date", null},   {"due_date", null},
                  {"employees_assignment", "manual"}, {"is_billable", false},
                  {"inputed_minutes", 0}, {"company_id", companyId}};
    case Collection::kSubprojects:
      return Json{{"id", null}, {"name", ""}, {"project_id", null}, {"inputed_minutes", 0}};
    case Collection::kProjectWorkers:
      return Json{{"id", null}, {"project_id", null}, {"employee_id", null}, {"assigned", true},
                  {"inputed_minutes", 0}};
    case Collection::kTimeRecords:
      return Json{{"id", null},   {"project_worker_id", null}, {"attendance_shift_id", null},
                  {"subproject_id", null}, {"date", null},     {"clock_in", null},
                  {"clock_out", null}, {"minutes", 0}};
    case Collection::kLeaveTypes:
      return Json{{"id", null},           {"name", ""},          {"translated_name", null},
                  {"identifier", null},   {"active", true},      {"color", "#5ba7e8"},
                  {"approval_required", true}, {"accrues", false}, {"workable", false}};
    case Collection::kLeaves:
      // A null "deleted_at" marks a live leave. DELETE fills it in and keeps the record, and
      // ListReply and ChangeLeave test it.
      return Json{{"id", null},           {"employee_id", null},       {"employee_full_name", null},
                  {"leave_type_id", null}, {"leave_type_name", null},  {"start_on", null},
                  {"finish_on", null},    {"half_day", null},          {"start_time", null},
                  {"hours_amount_in_cents", null}, {"description", ""}, {"approved", true},
                  {"deleted_at", null}};
  }
  // Reached for a value without a case above. Leaving out a default label lets the compiler warn
  // when a new collection has no defaults yet.
  return Json::object();
}

// The defaults with the given members in their place, then the given members the defaults lack.
Json Merge(const Json& defaults, const Json& given) {
  // Walking the defaults first fixes the order of the members whatever order the caller used. A
  // given null counts as given and replaces the default.
  Json merged = Json::object();
  for (const auto& [key, value] : defaults.items()) merged[key] = given.contains(key) ? given[key] : value;
  for (const auto& [key, value] : given.items()) {
    if (!merged.contains(key)) merged[key] = value;
  }
  return merged;
}

// Ties a query parameter to the record member it filters on. Several parameters may name the same
// member, as IdFiltersOf does for "field_id" and "field_ids[]".
struct IdFilter {
  const char* param;
  const char* member;
};

std::vector<IdFilter> IdFiltersOf(Collection collection) {
  switch (collection) {
    case Collection::kCustomFieldValues:
      return {{"ids[]", "id"}, {"field_id", "field_id"}, {"field_ids[]", "field_id"},
              {"employee_ids[]", "valuable_id"}};
    case Collection::kShifts:
      return {{"ids[]", "id"}, {"employee_ids[]", "employee_id"}};
    case Collection::kSubprojects:
      return {{"ids[]", "id"}, {"project_ids[]", "project_id"}};
    case Collection::kProjectWorkers:
      return {{"ids[]", "id"}, {"project_ids[]", "project_id"}, {"employee_ids[]", "employee_id"}};
    case Collection::kTimeRecords:
      return {{"ids[]", "id"},
              {"attendance_shift_ids[]", "attendance_shift_id"},
              {"project_worker_ids[]", "project_worker_id"}};
    case Collection::kLeaves:
      return {{"ids[]", "id"}, {"employee_ids[]", "employee_id"}, {"leave_type_id[]", "leave_type_id"},
              {"leave_type_ids[]", "leave_type_id"}};
    default:
      return {{"ids[]", "id"}};
  }
}

// Collects a repeated parameter in the order sent: ids[]=3&ids[]=5 gives "3" and "5". An empty
// value is kept here, and the callers skip it.
std::vector<std::string> ValuesOf(const Params& query, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : query) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::optional<std::string> FirstOf(const Params& query, const std::string& name) {
  for (const auto& [key, value] : query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

// --- construction and seeding ---

FakeFactorialData::FakeFactorialData(std::int64_t companyId, std::string companyName)
    : companyId_(companyId), companyName_(std::move(companyName)) {
  // Built as an array of one object because Credentials answers this value as "data" unchanged.
  // SetCredentials can replace it with any other JSON.
  credentials_ = Json::array(
      {Json{{"company_id", companyId_}, {"name", companyName_}, {"legal_name", companyName_}}});
}

// Builds the error but does not throw it; callers write "throw Error(...)". A 404 reads
// {"errors":{"messages":["Record not found"]}}, and Json::array keeps the single text inside a
// list.
FakeFactorialData::ErrorReply FakeFactorialData::Error(int status, const std::string& message) {
  return ErrorReply{status, Json{{"errors", Json{{"messages", Json::array({message})}}}}};
}

// The locking entrance for seeding. Request handlers already hold the mutex and must call
// AddLocked instead, as locking a std::mutex twice in one thread is undefined. The returned copy
// has integer ids, unlike the replies of Handle.
Json FakeFactorialData::Add(Collection collection, Json record) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Present(collection, AddLocked(collection, std::move(record)));
}

// Throws std::invalid_argument for bad records. Handle catches ErrorReply, so the request handlers
// check their input first and answer 422 before they come here. A record that fails a check is not
// stored.
Json FakeFactorialData::AddLocked(Collection collection, Json given) {
  if (!given.is_object()) throw std::invalid_argument("a record must be a JSON object");
  Json record = Merge(Defaults(collection, companyId_), given);
  // Each collection counts its own ids from 1; try_emplace sets that start once and leaves a later
  // counter alone.
  std::int64_t& next = nextId_.try_emplace(collection, 1).first->second;
  if (record["id"].is_null()) {
    // A null id asks for the next free one, whether the caller left it out or gave null.
    record["id"] = next;
  } else if (!IdValue(record["id"]) || Find(collection, IdOf(record)) != nullptr) {
    throw std::invalid_argument("the id " + record["id"].dump() + " is not an integer or is taken");
  }
  // Keeps the counter above the highest id in use. After a record with the given id 40 the next is
  // 41, and a later given id of 3 leaves it at 41.
  next = std::max(next, IdOf(record) + 1);
  // Members the caller left out get a value derived from the others; given ones (null too) stay.
  auto missing = [&given](const char* member) { return !given.contains(member); };

  switch (collection) {
    case Collection::kEmployees: {
      if (missing("full_name")) {
        std::string first = record["first_name"].is_string() ? record["first_name"].get<std::string>() : "";
        std::string last = record["last_name"].is_string() ? record["last_name"].get<std::string>() : "";
        // The space is added just when both names are there, so a lone "Ana" does not become "Ana
        // " with a trailing blank.
        record["full_name"] = first.empty() || last.empty() ? first + last : first + " " + last;
      }
      if (missing("access_id")) record["access_id"] = record["id"];
      // The list moves into the teams and the stored record keeps an empty one, so membership has
      // a single source. PlaceInTeams throws for an unknown team, which means teams must be added
      // before the employees that name them.
      Json teams = record["team_ids"];
      record["team_ids"] = Json::array();
      PlaceInTeams(IdOf(record), teams);
      break;
    }
    case Collection::kTeams:
      // Present and PlaceInTeams compare these entries as integers; a text such as "12" would not
      // match any employee, so it is refused at once.
      for (const auto& member : record["employee_ids"]) {
        if (!IdValue(member)) throw std::invalid_argument("team employee_ids must be integers");
      }
      break;
    case Collection::kCustomFields:
      // The record is not stored yet, so the count is the zero-based place it will take: the first
      // field gets 0, the third gets 2.
      if (missing("position")) record["position"] = static_cast<std::int64_t>(Items(collection).size());
      break;
    case Collection::kCustomFieldValues: {
      // The field must be added before its values. The label is copied from it even if the caller
      // gave one, and a later change of the field's label_text does not reach values stored
      // earlier.
      auto fieldId = IdMember(record, "field_id");
      const Json* field = fieldId ? Find(Collection::kCustomFields, *fieldId) : nullptr;
      if (field == nullptr) throw std::invalid_argument("a custom field value needs a known field_id");
      record["label"] = (*field)["label_text"];
      break;
    }
    case Collection::kShifts:
      // A shift seeded with a clock_out counts as closed and one without as opened, which is what
      // OpenShiftOf looks for. Its minutes are not worked out here; a seeded closed shift has to
      // bring them or counts as 0.
      if (missing("status")) record["status"] = record["clock_out"].is_null() ? "opened" : "closed";
      if (missing("reference_date")) record["reference_date"] = record["date"];
      break;
    case Collection::kLeaveTypes:
      if (missing("translated_name")) record["translated_name"] = record["name"];
      if (missing("identifier") && record["name"].is_string())
        record["identifier"] = Slug(record["name"].get<std::string>());
      break;
    case Collection::kLeaves: {
      // A leave without an end lasts one day. A finish_on given as null stays null, and ListReply
      // then falls back to the start date.
      if (missing("finish_on")) record["finish_on"] = record["start_on"];
      // The names are copied at this moment, so renaming the employee or the leave type later
      // leaves existing leaves as they were. An unknown id is no error here and leaves the name
      // null; requests are held to known ids by ValidateLeave.
      auto employee = IdMember(record, "employee_id");
      const Json* person = employee ? Find(Collection::kEmployees, *employee) : nullptr;
      if (missing("employee_full_name") && person) record["employee_full_name"] = (*person)["full_name"];
      auto type = IdMember(record, "leave_type_id");
      const Json* leaveType = type ? Find(Collection::kLeaveTypes, *type) : nullptr;
      if (missing("leave_type_name") && leaveType) record["leave_type_name"] = (*leaveType)["name"];
      break;
    }
    default:
      break;
  }
  // Growing the vector may move its records, so pointers from Find or OpenShiftOf into this
  // collection must not be used after this call.
  Items(collection).push_back(record);
  return record;
}

// Writes the members without the checks of the request handlers, so a test can set up states that
// a request could not. Derived members are not refreshed: a new first_name leaves full_name as it
// was, unlike UpdateEmployee. Throws std::out_of_range for an unknown id.
Json FakeFactorialData::Update(Collection collection, std::int64_t id, const Json& members) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json* record = Find(collection, id);
  if (record == nullptr) throw std::out_of_range("no record " + std::to_string(id));
  for (const auto& [key, value] : members.items()) {
    if (key == "id") continue;
    // Written directly, team_ids would have no effect, because Present replaces the stored list
    // with the one it derives from the teams.
    if (collection == Collection::kEmployees && key == "team_ids") {
      PlaceInTeams(id, value);
      continue;
    }
    (*record)[key] = value;
  }
  return Present(collection, *record);
}

void FakeFactorialData::SetCredentials(Json data) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = std::move(data);
}

Json FakeFactorialData::SetCustomFieldValue(std::int64_t fieldId, std::int64_t employeeId,
                                            const std::string& value) {
  // Keeps one value per field and employee: an existing one is overwritten in place with its id,
  // otherwise a new record is added. AddLocked then throws for an unknown field, while the
  // employee's existence is not checked.
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& record : Items(Collection::kCustomFieldValues)) {
    if (IdMember(record, "field_id") == fieldId && IdMember(record, "valuable_id") == employeeId) {
      record["value"] = value;
      return record;
    }
  }
  return AddLocked(Collection::kCustomFieldValues,
                   Json{{"field_id", fieldId}, {"value", value}, {"valuable_id", employeeId}});
}

// The date is part of a lookup key and is not checked, so it has to be written the way FormatDate
// writes it; "2024-5-6" would not be found.
void FakeFactorialData::SetEstimatedMinutes(std::int64_t employeeId, const std::string& date, double minutes) {
  std::lock_guard<std::mutex> lock(mutex_);
  estimated_[{employeeId, date}] = minutes;
}

void FakeFactorialData::SetDefaultEstimatedMinutes(double minutes) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultEstimated_ = minutes;
}

// Replaces the sum of that day's closed shifts rather than adding to it; a seeded 0 hides the
// shifts as well.
void FakeFactorialData::SetWorkedMinutes(std::int64_t employeeId, const std::string& date, int minutes) {
  std::lock_guard<std::mutex> lock(mutex_);
  worked_[{employeeId, date}] = minutes;
}

// When enforced, ApplyClock refuses actions that do not fit the state, such as a second clock_in;
// otherwise it carries on as best it can and answers 200.
void FakeFactorialData::SetAttendanceRules(bool enforced) {
  std::lock_guard<std::mutex> lock(mutex_);
  rulesEnforced_ = enforced;
}

void FakeFactorialData::SetRefusalStyle(RefusalStyle style) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusalStyle_ = style;
}

// Returns copies, so a test can keep them while requests go on. Employees come with their derived
// team_ids, and ids are integers here, not the texts that Handle sends.
std::vector<Json> FakeFactorialData::Records(Collection collection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Json> records;
  for (const auto& record : Items(collection)) records.push_back(Present(collection, record));
  return records;
}

std::optional<Json> FakeFactorialData::Record(Collection collection, std::int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Json* record = Find(collection, id);
  if (record == nullptr) return std::nullopt;
  return Present(collection, *record);
}

// The clock actions in the order received, refused ones included, with the body as the client sent
// it and the status answered.
std::vector<Json> FakeFactorialData::AttendanceActions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attendanceActions_;
}

// --- storage helpers ---

std::vector<Json>& FakeFactorialData::Items(Collection collection) { return items_[collection]; }

// A const lookup cannot create the missing entry as the other overload does, so an unused
// collection is answered with a shared empty list.
const std::vector<Json>& FakeFactorialData::Items(Collection collection) const {
  static const std::vector<Json> kNone;
  auto it = items_.find(collection);
  return it == items_.end() ? kNone : it->second;
}

// The pointer leads into the stored vector: changes through it take effect at once, and it stays
// good until a record is added to the same collection.
Json* FakeFactorialData::Find(Collection collection, std::int64_t id) {
  for (auto& record : Items(collection)) {
    if (IdOf(record) == id) return &record;
  }
  return nullptr;
}

const Json* FakeFactorialData::Find(Collection collection, std::int64_t id) const {
  for (const auto& record : Items(collection)) {
    if (IdOf(record) == id) return &record;
  }
  return nullptr;
}

// Scans the teams for the employee and lists the ids of those that hold them, in the teams' stored
// order. Other collections are shown as stored.
Json FakeFactorialData::Present(Collection collection, const Json& record) const {
  if (collection != Collection::kEmployees) return record;
  Json shown = record;
  Json teams = Json::array();
  for (const auto& team : Items(Collection::kTeams)) {
    for (const auto& member : team["employee_ids"]) {
      if (IdValue(member) == IdOf(record)) {
        teams.push_back(team["id"]);
        break;
      }
    }
  }
  shown["team_ids"] = teams;
  return shown;
}

void FakeFactorialData::PlaceInTeams(std::int64_t employeeId, const Json& teamIds) {
  // All wanted teams are checked before the first one is changed, so a bad id throws with the
  // membership untouched. The set drops duplicates, and null means no team at all.
  std::set<std::int64_t> wanted;
  if (!teamIds.is_null()) {
    if (!teamIds.is_array()) throw std::invalid_argument("team_ids must be an array of team ids");
    for (const auto& id : teamIds) {
      auto team = IdValue(id);
      if (!team || Find(Collection::kTeams, *team) == nullptr)
        throw std::invalid_argument("unknown team " + id.dump());
      wanted.insert(*team);
    }
  }
  // Changes just the difference. An employee in teams 1 and 2 who is placed in [2, 3] leaves 1,
  // keeps their place in 2 and is appended to 3.
  for (auto& team : Items(Collection::kTeams)) {
    Json& members = team["employee_ids"];
    auto at = std::find_if(members.begin(), members.end(),
                           [&](const Json& member) { return IdValue(member) == employeeId; });
    bool listed = at != members.end();
    bool wantedHere = wanted.count(IdOf(team)) > 0;
    if (wantedHere && !listed) members.push_back(employeeId);
    if (!wantedHere && listed) members.erase(at);
  }
}

// --- requests ---

FakeFactorialData::Reply FakeFactorialData::Handle(const std::string& method, const std::string& resource,
                                                   const Params& query, const std::string& body) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // Empty parts are dropped, so "teams/teams/" and "teams//teams" both give the two segments
  // "teams" and "teams".
  while (start <= resource.size()) {
    std::size_t slash = resource.find('/', start);
    std::string part = resource.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) segments.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Held until the reply is built, so a request with several steps, such as closing one shift and
  // opening the next, is seen by other threads as a whole.
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    Reply reply = Dispatch(method, segments, query, body);
    // The one place where ids become texts; handlers can return stored records as they are.
    return Reply{reply.status, WithTextIds(reply.body)};
  } catch (const ErrorReply& error) {
    return Reply{error.status, error.body};
  }
}

FakeFactorialData::Reply FakeFactorialData::Dispatch(const std::string& method,
                                                     const std::vector<std::string>& segments,
                                                     const Params& query, const std::string& body) {
  static const std::map<std::string, Collection> kCollections = {
      {"employees/employees", Collection::kEmployees},
      {"teams/teams", Collection::kTeams},
      {"locations/locations", Collection::kLocations},
      {"companies/legal_entities", Collection::kLegalEntities},
      {"custom_fields/fields", Collection::kCustomFields},
      {"custom_fields/values", Collection::kCustomFieldValues},
      {"attendance/shifts", Collection::kShifts},
      {"attendance/break_configurations", Collection::kBreakConfigurations},
      {"project_management/projects", Collection::kProjects},
      {"project_management/subprojects", Collection::kSubprojects},
      {"project_management/project_workers", Collection::kProjectWorkers},
      {"project_management/time_records", Collection::kTimeRecords},
      {"timeoff/leave_types", Collection::kLeaveTypes},
      {"timeoff/leaves", Collection::kLeaves},
  };
  static const std::set<std::string> kClockActions = {"clock_in", "clock_out", "break_start", "break_end",
                                                      "toggle_clock"};
  // Two segments name a collection and three add an id or a clock action: "teams/teams" lists,
  // "teams/teams/7" is one team.
  if (segments.size() < 2 || segments.size() > 3) throw Error(404, "Not found");
  const std::string head = segments[0] + "/" + segments[1];
  const bool withId = segments.size() == 3;
  auto require = [&](const char* allowed) {
    if (method != allowed) throw Error(405, "Method not allowed");
  };

  if (!withId && head == "api_public/credentials") {
    require("GET");
    return Credentials();
  }
  if (!withId && head == "attendance/open_shifts") {
    require("GET");
    return OpenShifts(query);
  }
  if (!withId && (head == "attendance/estimated_times" || head == "attendance/worked_times")) {
    require("GET");
    return DailyMinutes(head == "attendance/worked_times", query);
  }
  // Must come before the collection lookup: "attendance/shifts" is also a collection, and
  // "clock_in" would be taken there for a record id.
  if (withId && head == "attendance/shifts" && kClockActions.count(segments[2]) > 0) {
    require("POST");
    return ClockAction(segments[2], body);
  }

  auto found = kCollections.find(head);
  if (found == kCollections.end()) throw Error(404, "Not found");
  const Collection collection = found->second;
  if (!withId) {
    if (method == "GET") return ListReply(collection, query);
    // Creating is open to these three collections alone. Shifts and time records come into being
    // through clock actions, and the rest is seeded by the test; a POST to those answers 405.
    if (method == "POST" && collection == Collection::kCustomFieldValues) return PostCustomFieldValue(body);
    if (method == "POST" && collection == Collection::kProjectWorkers) return PostProjectWorker(body);
    if (method == "POST" && collection == Collection::kLeaves) return PostLeave(body);
    throw Error(405, "Method not allowed");
  }
  if (method == "GET") return GetOne(collection, segments[2]);
  const bool change = method == "PUT" || method == "PATCH";
  if (change && collection == Collection::kEmployees) return UpdateEmployee(segments[2], body);
  if ((change || method == "DELETE") && collection == Collection::kLeaves)
    return ChangeLeave(method, segments[2], body);
  throw Error(405, "Method not allowed");
}

FakeFactorialData::Reply FakeFactorialData::ListReply(Collection collection, const Params& query) const {
  // One entry per filter in use. A record must pass them all, and within one filter any of its ids
  // will do: employee_ids[]=1&employee_ids[]=2&ids[]=9 keeps shift 9 if it belongs to employee 1
  // or 2.
  std::vector<std::pair<const char*, std::set<std::int64_t>>> idFilters;
  for (const auto& filter : IdFiltersOf(collection)) {
    std::set<std::int64_t> ids;
    for (const auto& text : ValuesOf(query, filter.param)) {
      // "ids[]=" sends no id. Skipping it leaves the set empty, and an empty set adds no filter,
      // so the list is not narrowed.
      if (text.empty()) continue;
      auto id = ParseInt(text);
      if (!id) throw Error(400, std::string("Invalid value for ") + filter.param + ": \"" + text + "\"");
      ids.insert(*id);
    }
    if (!ids.empty()) idFilters.emplace_back(filter.member, std::move(ids));
  }

  std::optional<bool> active;
  // Other collections ignore "active" altogether, even with a value that would be refused here.
  if (auto text = FirstOf(query, "active");
      text && (collection == Collection::kBreakConfigurations || collection == Collection::kLeaveTypes)) {
    if (*text != "true" && *text != "false") throw Error(400, "Invalid value for active: \"" + *text + "\"");
    active = *text == "true";
  }
  std::optional<std::string> status;
  if (collection == Collection::kProjects) status = FirstOf(query, "status");

  std::optional<std::string> from;
  std::optional<std::string> to;
  bool withDeleted = false;
  if (collection == Collection::kLeaves) {
    from = FirstOf(query, "from");
    to = FirstOf(query, "to");
    for (const auto* date : {&from, &to}) {
      if (*date && !ParseDate(**date)) throw Error(400, "Invalid date: \"" + **date + "\"");
    }
    auto deleted = FirstOf(query, "include_deleted_leaves");
    if (deleted && *deleted != "true" && *deleted != "false")
      throw Error(400, "Invalid value for include_deleted_leaves: \"" + *deleted + "\"");
    // A missing parameter compares unequal to "true", so deleted leaves stay hidden unless asked
    // for.
    withDeleted = deleted == "true";
  }

  // Stays empty when neither limit nor page is given; the reply then holds all matches on one page
  // and reports their number as the limit.
  std::optional<int> limit;
  int page = 1;
  if (auto text = FirstOf(query, "limit")) {
    auto value = ParseInt(*text);
    if (!value || *value < 1 || *value > kMaxLimit) throw Error(400, "Invalid value for limit: \"" + *text + "\"");
    limit = static_cast<int>(*value);
  }
  if (auto text = FirstOf(query, "page")) {
    auto value = ParseInt(*text);
    // The upper bound keeps the offset computed below small: at most 999999 * 100, far from
    // overflow.
    if (!value || *value < 1 || *value > 1000000) throw Error(400, "Invalid value for page: \"" + *text + "\"");
    page = static_cast<int>(*value);
    if (!limit) limit = kMaxLimit;
  }

  std::vector<Json> matching;
  for (const auto& record : Items(collection)) {
    bool keep = std::all_of(idFilters.begin(), idFilters.end(), [&](const auto& filter) {
      // A record whose member is null fails the filter; it does not slip through as unknown.
      auto value = IdMember(record, filter.first);
      return value && filter.second.count(*value) > 0;
    });
    if (active && record.value("active", true) != *active) keep = false;
    if (status && record.value("status", std::string()) != *status) keep = false;
    if (collection == Collection::kLeaves) {
      if (!withDeleted && !record["deleted_at"].is_null()) keep = false;
      // Keeps leaves that overlap the range from..to, both ends included. A leave from 2024-05-06
      // to 2024-05-10 matches from=2024-05-10 but not from=2024-05-11. Comparing texts works
      // because ParseDate has held the query dates to yyyy-mm-dd.
      std::string startOn = record["start_on"].is_string() ? record["start_on"].get<std::string>() : "";
      std::string finishOn = record["finish_on"].is_string() ? record["finish_on"].get<std::string>() : startOn;
      if (to && startOn > *to) keep = false;
      if (from && finishOn < *from) keep = false;
    }
    if (keep) matching.push_back(Present(collection, record));
  }

  const std::size_t total = matching.size();
  std::size_t first = 0;
  std::size_t count = total;
  if (limit) {
    // With 45 matches, limit 20 and page 3, first is 40 and count is 5, with no next page. A page
    // past the end is clamped to first = 45 and count = 0: an empty list with status 200, not an
    // error.
    first = std::min(total, static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(*limit));
    count = std::min(total - first, static_cast<std::size_t>(*limit));
  }
  Json data = Json::array();
  for (std::size_t i = first; i < first + count; ++i) data.push_back(matching[i]);
  Json meta{{"total", total},
            {"limit", limit ? *limit : static_cast<int>(total)},
            {"has_next_page", first + count < total},
            {"has_previous_page", limit.has_value() && page > 1}};
  return Reply{200, Json{{"data", data}, {"meta", meta}}};
}

// Answers the bare record, without the "data" wrapper of the lists. An id that is no number gives
// the same 404 as an unknown one. A deleted leave can still be read here, though ChangeLeave no
// longer finds it.
FakeFactorialData::Reply FakeFactorialData::GetOne(Collection collection, const std::string& idText) const {
  auto id = ParseInt(idText);
  const Json* record = id ? Find(collection, *id) : nullptr;
  if (record == nullptr) throw Error(404, "Record not found");
  return Reply{200, Present(collection, *record)};
}

FakeFactorialData::Reply FakeFactorialData::Credentials() const {
  return Reply{200, Json{{"data", credentials_}}};
}

FakeFactorialData::Reply FakeFactorialData::UpdateEmployee(const std::string& idText, const std::string& body) {
  auto id = ParseInt(idText);
  Json* employee = id ? Find(Collection::kEmployees, *id) : nullptr;
  if (employee == nullptr) throw Error(404, "Record not found");
  Json members = ParseRequest(body);
  if (!members.is_object()) throw Error(400, "The body is not a JSON object");
  // Null is let through and clears the reference. Just the type is checked for these four; whether
  // the location or manager exists is not, in contrast to team_ids.
  for (const char* member : {"location_id", "legal_entity_id", "manager_id", "timeoff_manager_id"}) {
    if (members.contains(member) && !members[member].is_null() && !IdValue(members[member]))
      throw Error(422, std::string(member) + " must be an integer");
  }
  if (members.contains("team_ids")) {
    try {
      // Done before any member is written: a bad team answers 422 and leaves the employee as it
      // was. The helper's std::invalid_argument has to be translated, because Handle catches
      // ErrorReply.
      PlaceInTeams(*id, members["team_ids"]);
    } catch (const std::invalid_argument& e) {
      throw Error(422, e.what());
    }
  }
  // A full_name in the body wins over the derived one, so it is rebuilt just when a part of the
  // name changes and no full_name comes along.
  const bool renamed = (members.contains("first_name") || members.contains("last_name")) &&
                       !members.contains("full_name");
  for (const auto& [key, value] : members.items()) {
    if (key != "id" && key != "team_ids") (*employee)[key] = value;
  }
  if (renamed) {
    std::string first = (*employee)["first_name"].is_string() ? (*employee)["first_name"].get<std::string>() : "";
    std::string last = (*employee)["last_name"].is_string() ? (*employee)["last_name"].get<std::string>() : "";
    (*employee)["full_name"] = first.empty() || last.empty() ? first + last : first + " " + last;
  }
  return Reply{200, Present(Collection::kEmployees, *employee)};
}

FakeFactorialData::Reply FakeFactorialData::PostCustomFieldValue(const std::string& body) {
  Json request = ParseRequest(body);
  if (!request.is_object()) throw Error(400, "The body is not a JSON object");
  // These checks also cover what AddLocked would throw for, an unknown field above all, so that a
  // bad request ends as a 422 with a message.
  auto fieldId = request.contains("field_id") ? IdValue(request["field_id"]) : std::nullopt;
  if (!fieldId) throw Error(422, "field_id must be an integer");
  const Json* field = Find(Collection::kCustomFields, *fieldId);
  if (field == nullptr) throw Error(422, "Custom field " + std::to_string(*fieldId) + " not found");
  if (request.value("valuable_type", Json()) != "Employee") throw Error(422, "valuable_type must be \"Employee\"");
  auto employeeId = request.contains("valuable_id") ? IdValue(request["valuable_id"]) : std::nullopt;
  if (!employeeId) throw Error(422, "valuable_id must be an integer");
  if (Find(Collection::kEmployees, *employeeId) == nullptr)
    throw Error(422, "Employee " + std::to_string(*employeeId) + " not found");
  const Json& value = request.contains("value") ? request["value"] : Json();
  // Values are stored as texts. A number is taken by its JSON spelling, so 12.5 becomes "12.5";
  // null or no value gives an empty text; true, lists and objects are refused.
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_number()) {
    text = value.dump();
  } else if (!value.is_null()) {
    throw Error(422, "value must be a text");
  }
  // One value per field and employee: posting again overwrites it, keeps its id and answers 200. A
  // first value answers 201.
  for (auto& record : Items(Collection::kCustomFieldValues)) {
    if (IdMember(record, "field_id") == *fieldId && IdMember(record, "valuable_id") == *employeeId) {
      record["value"] = text;
      return Reply{200, record};
    }
  }
  return Reply{201, AddLocked(Collection::kCustomFieldValues,
                              Json{{"field_id", *fieldId}, {"value", text}, {"valuable_id", *employeeId}})};
}

// --- attendance ---

FakeFactorialData::Reply FakeFactorialData::ClockAction(const std::string& action, const std::string& body) {
  const Json sent = ParseObject(body);
  if (!sent.is_object()) throw Error(400, "The body is not a JSON object");
  // Recorded before the checks, so that refused attempts show up in AttendanceActions too. The
  // status 0 is a placeholder until the outcome is known. The body is kept as sent, with its ids
  // not yet turned into integers.
  attendanceActions_.push_back(Json{{"action", action}, {"body", sent}, {"status", 0}});
  const Json request = WithNumberIds(sent);
  // The reference stays good because nothing below appends to attendanceActions_, and the mutex
  // keeps other requests out.
  Json& recorded = attendanceActions_.back()["status"];
  try {
    auto employeeId = IdMember(request, "employee_id");
    if (!employeeId) throw Error(422, "employee_id must be an integer");
    if (Find(Collection::kEmployees, *employeeId) == nullptr)
      throw Error(422, "Employee " + std::to_string(*employeeId) + " not found");
    // Both members are checked if present, though just one is used: clock_time goes before now. A
    // null counts as a wrong value here, not as a missing one.
    for (const char* member : {"now", "clock_time"}) {
      if (request.contains(member) && (!request[member].is_string() ||
                                       !SplitClockTime(request[member].get<std::string>())))
        throw Error(422, std::string(member) + " must be an ISO 8601 date and time");
    }
    const char* timeMember = request.contains("clock_time") ? "clock_time" : "now";
    if (!request.contains(timeMember)) throw Error(422, "clock_time is missing");
    auto [date, time] = *SplitClockTime(request[timeMember].get<std::string>());

    auto present = [&](const char* member) { return request.contains(member) && !request[member].is_null(); };
    // Absent and null references pass, since they are optional. An id that is given must exist,
    // because OpenShift and break_start copy it into records without looking it up.
    auto checkReference = [&](const char* member, Collection collection) {
      if (!present(member)) return;
      auto id = IdValue(request[member]);
      if (!id) throw Error(422, std::string(member) + " must be an integer");
      if (Find(collection, *id) == nullptr) throw Error(422, std::string(member) + " " + std::to_string(*id) + " not found");
    };
    checkReference("workplace_id", Collection::kLocations);
    checkReference("time_settings_break_configuration_id", Collection::kBreakConfigurations);
    checkReference("project_worker_id", Collection::kProjectWorkers);
    checkReference("subproject_id", Collection::kSubprojects);
    // Has to follow checkReference, which has made sure that the id is an integer and the worker
    // exists; both are dereferenced here without a test.
    if (present("project_worker_id") &&
        IdMember(*Find(Collection::kProjectWorkers, *IdValue(request["project_worker_id"])), "employee_id") != employeeId)
      throw Error(422, "project_worker_id belongs to another employee");
    if (present("location_type")) {
      static const std::set<std::string> kTypes = {"office", "business_trip", "work_from_home"};
      if (!request["location_type"].is_string() || kTypes.count(request["location_type"].get<std::string>()) == 0)
        throw Error(422, "location_type must be one of office, business_trip, work_from_home");
    }
    if (present("observations") && !request["observations"].is_string())
      throw Error(422, "observations must be a text");

    // Input errors have been answered with 422 by now. What ApplyClock refuses depends on the
    // shift's state, and the status it picks is recorded by the handler below.
    Json shift = ApplyClock(action, request, *employeeId, date, time);
    recorded = 200;
    return Reply{200, shift};
  } catch (const ErrorReply& error) {
    recorded = error.status;
    throw;
  }
}

// Searches from the newest record back, so the latest opened shift wins if seeding has left
// several. The pointer is no longer usable once another shift is added.
Json* FakeFactorialData::OpenShiftOf(std::int64_t employeeId) {
  auto& shifts = Items(Collection::kShifts);
  for (auto it = shifts.rbegin(); it != shifts.rend(); ++it) {
    if (IdMember(*it, "employee_id") == employeeId && (*it)["status"] == "opened") return &*it;
  }
  return nullptr;
}

Json FakeFactorialData::ApplyClock(const std::string& requested, const Json& body, std::int64_t employeeId,
                                   const std::string& date, const std::string& time) {
  // Shapes a refusal by style: kMessages409 gives 409 with messages alone, kException422 gives 422
  // with the exception name, and otherwise it is 409 with the exception name. Like Error, it
  // returns the reply for the caller to throw.
  auto refuse = [this](const std::string& message) {
    Json errors = Json::object();
    if (refusalStyle_ != RefusalStyle::kMessages409) errors["exception"] = kRefusalException;
    errors["messages"] = Json::array({message});
    return ErrorReply{refusalStyle_ == RefusalStyle::kException422 ? 422 : 409, Json{{"errors", errors}}};
  };
  const bool strict = rulesEnforced_;
  Json* open = OpenShiftOf(employeeId);
  std::string action = requested;
  // Resolved once against the current state, so the rest treats a toggle like the action it stands
  // for. A toggle during a break is a clock_out, which also ends the break.
  if (action == "toggle_clock") action = open ? "clock_out" : "clock_in";

  if (action == "clock_in") {
    if (open && strict) throw refuse("The employee already has an open shift");
    // Without enforced rules the old shift ends at the moment the new one starts. It must be
    // closed first: adding a shift may move the vector that open points into.
    if (open) CloseShift(*open, time);
    Json shift;
    OpenShift(body, employeeId, date, time, shift);
    return shift;
  }
  if (action == "clock_out") {
    if (!open && strict) throw refuse("The employee has no open shift");
    // Without enforced rules a shift is opened and closed at the same time, with 0 minutes, so
    // that there is a record to answer. OpenShift hands back a copy; the stored record is looked
    // up again so that CloseShift changes the real one.
    if (!open) {
      Json shift;
      OpenShift(body, employeeId, date, time, shift);
      open = Find(Collection::kShifts, IdOf(shift));
    }
    CloseShift(*open, time);
    // An empty text does not wipe the observations given at clock_in; a non-empty one replaces
    // them.
    if (body.contains("observations") && body["observations"].is_string() &&
        !body["observations"].get<std::string>().empty())
      (*open)["observations"] = body["observations"];
    return *open;
  }
  // False without an open shift, so the test of onBreak alone covers both cases in break_end.
  const bool onBreak = open && (*open)["on_break"] == true;
  if (action == "break_start") {
    if (strict && !open) throw refuse("The employee has no open shift to take a break in");
    if (strict && onBreak) throw refuse("The employee is already on a break");
    // The lenient answers: an empty object when there is no shift, and the unchanged shift when a
    // break is already running, so that a repeated call adds no second break.
    if (!open) return Json::object();
    if (onBreak) return *open;
    Json configuration = body.value("time_settings_break_configuration_id", Json());
    (*open)["breaks"].push_back(
        Json{{"start", time}, {"end", nullptr}, {"time_settings_break_configuration_id", configuration}});
    (*open)["on_break"] = true;
    (*open)["time_settings_break_configuration_id"] = configuration;
    return *open;
  }
  // break_end
  if (strict && !onBreak) throw refuse("The employee is not on a break");
  // On a break there is an open shift as well, which is why the lines below can use the pointer
  // without a test. Its last break is the running one, as break_start appends the entry before it
  // sets on_break.
  if (!onBreak) return open ? *open : Json::object();
  (*open)["breaks"].back()["end"] = time;
  (*open)["on_break"] = false;
  return *open;
}

void FakeFactorialData::OpenShift(const Json& body, std::int64_t employeeId, const std::string& date,
                                  const std::string& time, Json& shift) {
  // Dates and times are the client's wall-clock texts. The shift keeps the date of its clock_in
  // even if it ends after midnight, and AddLocked supplies the remaining members.
  Json record{{"employee_id", employeeId}, {"date", date},        {"reference_date", date},
              {"clock_in", time},          {"clock_out", nullptr}, {"status", "opened"}};
  for (const char* member : {"location_type", "workplace_id", "observations"}) {
    if (body.contains(member)) record[member] = body[member];
  }
  shift = AddLocked(Collection::kShifts, record);
  if (body.contains("project_worker_id") && !body["project_worker_id"].is_null()) {
    // Time booked on a project gets a record of its own, tied to the shift by attendance_shift_id.
    // The shift must be added first to have an id, and CloseShift uses that id to find the record
    // again.
    AddLocked(Collection::kTimeRecords,
              Json{{"project_worker_id", body["project_worker_id"]},
                   {"attendance_shift_id", shift["id"]},
                   {"subproject_id", body.value("subproject_id", Json())},
                   {"date", date},
                   {"clock_in", time},
                   {"clock_out", nullptr}});
  }
}

void FakeFactorialData::CloseShift(Json& shift, const std::string& time) {
  // A running break ends with the shift. It has to be closed before the sum below, which skips
  // breaks without an end and would count that time as work.
  if (shift["on_break"] == true) {
    shift["breaks"].back()["end"] = time;
    shift["on_break"] = false;
  }
  shift["clock_out"] = time;
  shift["status"] = "closed";
  const std::string clockIn = shift["clock_in"].is_string() ? shift["clock_in"].get<std::string>() : time;
  // From 08:00 to 17:00 is 540 minutes; a break from 12:00 to 12:30 leaves 510. Breaks are taken
  // off whether or not their configuration is paid, and the result is held at 0 if they add up to
  // more than the shift.
  int minutes = IsTimeOfDay(clockIn) ? MinutesBetween(clockIn, time) : 0;
  for (const auto& pause : shift["breaks"]) {
    if (pause["start"].is_string() && pause["end"].is_string())
      minutes -= MinutesBetween(pause["start"].get<std::string>(), pause["end"].get<std::string>());
  }
  shift["minutes"] = std::max(0, minutes);
  for (auto& record : Items(Collection::kTimeRecords)) {
    // Ends the project records of this shift that are still running and leaves finished ones
    // alone. Their minutes run from clock_in to clock_out without the breaks taken off: 540 in the
    // example above, against 510 for the shift.
    if (IdMember(record, "attendance_shift_id") == IdOf(shift) && record["clock_out"].is_null()) {
      record["clock_out"] = time;
      const std::string start = record["clock_in"].is_string() ? record["clock_in"].get<std::string>() : time;
      record["minutes"] = IsTimeOfDay(start) ? MinutesBetween(start, time) : 0;
    }
  }
}

FakeFactorialData::Reply FakeFactorialData::OpenShifts(const Params& query) const {
  std::set<std::int64_t> wanted;
  for (const auto& text : ValuesOf(query, "employee_ids[]")) {
    if (text.empty()) continue;
    auto id = ParseInt(text);
    if (!id) throw Error(400, "Invalid value for employee_ids[]: \"" + text + "\"");
    wanted.insert(*id);
  }
  // The date of each employee's newest shift.
  std::map<std::int64_t, std::pair<std::int64_t, Json>> newest;
  // The highest id counts as newest, not the latest date. The null test covers the entry that the
  // map has just created.
  for (const auto& shift : Items(Collection::kShifts)) {
    auto employee = IdMember(shift, "employee_id");
    if (!employee) continue;
    auto& entry = newest[*employee];
    if (entry.second.is_null() || IdOf(shift) > entry.first) entry = {IdOf(shift), shift["date"]};
  }
  Json data = Json::array();
  for (const auto& shift : Items(Collection::kShifts)) {
    auto employee = IdMember(shift, "employee_id");
    if (!employee || (!wanted.empty() && wanted.count(*employee) == 0)) continue;
    // Gives more than the opened shifts: closed ones are included if they share the date of the
    // employee's newest shift. With shift 5 on Monday and 6 and 7 on Tuesday, all closed, 6 and 7
    // are returned. The first loop has made an entry for each employee met here.
    if (shift["status"] == "opened" || shift["date"] == newest[*employee].second) data.push_back(shift);
  }
  Json meta{{"total", data.size()}, {"limit", data.size()}, {"has_next_page", false}, {"has_previous_page", false}};
  return Reply{200, Json{{"data", data}, {"meta", meta}}};
}

int FakeFactorialData::WorkedMinutesOf(std::int64_t employeeId, const std::string& date) const {
  auto seeded = worked_.find({employeeId, date});
  // The lookup, not the value, decides, so a seeded 0 is a real answer and not a reason to add up
  // the shifts.
  if (seeded != worked_.end()) return seeded->second;
  int minutes = 0;
  for (const auto& shift : Items(Collection::kShifts)) {
    // An open shift adds nothing until it is closed. A night shift counts in full on the day it
    // began, since its date is that of the clock_in.
    if (IdMember(shift, "employee_id") == employeeId && shift["date"] == date && shift["status"] == "closed" &&
        shift["minutes"].is_number_integer())
      minutes += shift["minutes"].get<int>();
  }
  return minutes;
}

FakeFactorialData::Reply FakeFactorialData::DailyMinutes(bool worked, const Params& query) const {
  auto startText = FirstOf(query, "start_on");
  auto endText = FirstOf(query, "end_on");
  auto startDate = startText ? ParseDate(*startText) : std::nullopt;
  auto endDate = endText ? ParseDate(*endText) : std::nullopt;
  if (!startDate || !endDate) throw Error(400, "start_on and end_on must be dates (yyyy-mm-dd)");
  const std::chrono::sys_days start = *startDate;
  const std::chrono::sys_days end = *endDate;
  // A range of one day has a difference of 0. From 2024-01-01 to 2024-12-31 the difference is 365,
  // which is accepted and makes 366 days; one day more is refused.
  if (end < start || (end - start).count() >= kMaxDays) throw Error(400, "Invalid date range");
  std::set<std::int64_t> wanted;
  for (const auto& text : ValuesOf(query, "employee_ids[]")) {
    if (text.empty()) continue;
    auto id = ParseInt(text);
    if (!id) throw Error(400, "Invalid value for employee_ids[]: \"" + text + "\"");
    wanted.insert(*id);
  }
  Json data = Json::array();
  // Makes a row for each chosen employee and each day, also where nothing was worked: 2 employees
  // over 7 days give 14 rows. An unknown id in the filter is no error and simply yields no rows.
  for (const auto& employee : Items(Collection::kEmployees)) {
    const std::int64_t id = IdOf(employee);
    if (!wanted.empty() && wanted.count(id) == 0) continue;
    for (auto day = start; day <= end; day += std::chrono::days(1)) {
      const std::string date = FormatDate(day);
      Json minutes;
      if (worked) {
        minutes = WorkedMinutesOf(id, date);
      } else {
        auto seeded = estimated_.find({id, date});
        minutes = seeded != estimated_.end() ? seeded->second : defaultEstimated_;
      }
      data.push_back(Json{{"employee_id", id}, {"date", date}, {"minutes", minutes}});
    }
  }
  Json meta{{"total", data.size()}, {"limit", data.size()}, {"has_next_page", false}, {"has_previous_page", false}};
  return Reply{200, Json{{"data", data}, {"meta", meta}}};
}

// --- projects ---

FakeFactorialData::Reply FakeFactorialData::PostProjectWorker(const std::string& body) {
  Json request = ParseRequest(body);
  if (!request.is_object()) throw Error(400, "The body is not a JSON object");
  auto projectId = IdMember(request, "project_id");
  if (!projectId) throw Error(422, "project_id must be an integer");
  if (Find(Collection::kProjects, *projectId) == nullptr)
    throw Error(422, "Project " + std::to_string(*projectId) + " not found");
  auto employeeId = IdMember(request, "employee_id");
  if (!employeeId) throw Error(422, "employee_id must be an integer");
  if (Find(Collection::kEmployees, *employeeId) == nullptr)
    throw Error(422, "Employee " + std::to_string(*employeeId) + " not found");
  // Assigning the same employee to the same project twice is no error: the existing record is
  // answered with 200 and stays as it is, where a new one gets 201.
  for (const auto& worker : Items(Collection::kProjectWorkers)) {
    if (IdMember(worker, "project_id") == projectId && IdMember(worker, "employee_id") == employeeId)
      return Reply{200, worker};
  }
  return Reply{201, AddLocked(Collection::kProjectWorkers,
                              Json{{"project_id", *projectId}, {"employee_id", *employeeId}})};
}

// --- leaves ---

void FakeFactorialData::ValidateLeave(const Json& leave) const {
  // Takes a whole leave, not just the changed members: PostLeave passes the request and
  // ChangeLeave the merged record. It throws at the first fault, so the order of the checks
  // decides which message a leave with several faults gets.
  auto employeeId = IdMember(leave, "employee_id");
  if (!employeeId) throw Error(422, "employee_id must be an integer");
  if (Find(Collection::kEmployees, *employeeId) == nullptr)
    throw Error(422, "Employee " + std::to_string(*employeeId) + " not found");
  auto typeId = IdMember(leave, "leave_type_id");
  if (!typeId) throw Error(422, "leave_type_id must be an integer");
  if (Find(Collection::kLeaveTypes, *typeId) == nullptr)
    throw Error(422, "Leave type " + std::to_string(*typeId) + " not found");
  auto dateOf = [&](const char* member) {
    // The contains test is needed because operator[] on a const JSON object must not be used with
    // a missing key. A missing member thus becomes null and fails the test below.
    const Json& value = leave.contains(member) ? leave[member] : Json();
    if (!value.is_string() || !ParseDate(value.get<std::string>()))
      throw Error(422, std::string(member) + " must be a date (yyyy-mm-dd)");
    return value.get<std::string>();
  };
  std::string startOn = dateOf("start_on");
  // The dates are valid fixed-width texts by now and compare as such. The same day is allowed, and
  // an absent or null finish_on is left for AddLocked or ListReply to handle.
  if (leave.contains("finish_on") && !leave["finish_on"].is_null() && dateOf("finish_on") < startOn)
    throw Error(422, "finish_on must not be before start_on");
  const Json& startTime = leave.contains("start_time") ? leave["start_time"] : Json();
  if (!startTime.is_null() && (!startTime.is_string() || !IsTimeOfDay(startTime.get<std::string>())))
    throw Error(422, "start_time must be hh:mm");
  const Json& cents = leave.contains("hours_amount_in_cents") ? leave["hours_amount_in_cents"] : Json();
  // A whole number is required: 400 passes, 4.5 and -1 do not. Null means that no amount is given.
  if (!cents.is_null() && (!cents.is_number_integer() || cents.get<std::int64_t>() < 0))
    throw Error(422, "hours_amount_in_cents must be a whole number not below 0");
  if (leave.contains("description") && !leave["description"].is_null() && !leave["description"].is_string())
    throw Error(422, "description must be a text");
}

FakeFactorialData::Reply FakeFactorialData::PostLeave(const std::string& body) {
  Json request = ParseRequest(body);
  if (!request.is_object()) throw Error(400, "The body is not a JSON object");
  // The server assigns the id: a given one that is taken would make AddLocked throw something that
  // Handle does not catch. Dropping deleted_at keeps a client from creating a leave that is
  // already deleted.
  request.erase("id");
  request.erase("deleted_at");
  ValidateLeave(request);
  return Reply{201, AddLocked(Collection::kLeaves, request)};
}

FakeFactorialData::Reply FakeFactorialData::ChangeLeave(const std::string& method, const std::string& idText,
                                                        const std::string& body) {
  auto id = ParseInt(idText);
  Json* leave = id ? Find(Collection::kLeaves, *id) : nullptr;
  // A deleted leave counts as gone for changes, so a second DELETE answers 404 and does not move
  // the time of the first.
  if (leave == nullptr || !(*leave)["deleted_at"].is_null()) throw Error(404, "Record not found");
  if (method == "DELETE") {
    (*leave)["deleted_at"] = UtcNow();
    return Reply{200, *leave};
  }
  Json members = ParseRequest(body);
  if (!members.is_object()) throw Error(400, "The body is not a JSON object");
  // Changes go into a copy that is validated as a whole, so a 422 leaves the stored leave
  // untouched. It also catches clashes with old members: a new start_on after the stored finish_on
  // is refused.
  Json changed = *leave;
  for (const auto& [key, value] : members.items()) {
    if (key != "id" && key != "deleted_at") changed[key] = value;
  }
  ValidateLeave(changed);
  // The stored names were copied when the leave was made and must follow a new id. ValidateLeave
  // has found both records, so the lookups cannot fail. A name sent along with the id is
  // overwritten.
  if (members.contains("employee_id"))
    changed["employee_full_name"] = (*Find(Collection::kEmployees, *IdMember(changed, "employee_id")))["full_name"];
  if (members.contains("leave_type_id"))
    changed["leave_type_name"] = (*Find(Collection::kLeaveTypes, *IdMember(changed, "leave_type_id")))["name"];
  *leave = changed;
  return Reply{200, *leave};
}

}  // namespace fakes
