// The data of one account of the fake Factorial server and the answers of its REST resources.
// FakeFactorial owns one per account and hands it the requests below "/api/<version>/resources"
// after authentication; tests seed and read it directly. All members are thread-safe.
//
// Records are JSON objects shaped as the public API answers them. Add() fills the members a
// record lacks with their defaults (in the API's member order, extra members kept after them)
// and gives it the next free "id" when it has none; ids are 64-bit integers, unique per
// collection, and so they stay in every read-back (Add, Update, Records, Record). Employees' "team_ids" are always the teams whose "employee_ids" list them (an
// employee added with "team_ids" is put into those teams).
//
// Resources (path below "/api/<version>/resources"; any version is accepted):
//   GET  /api_public/credentials               {"data":[company]} (SetCredentials)
//   GET  /employees/employees[/<id>]           filters ids[]
//   PUT|PATCH /employees/employees/<id>        changes the members given ("id" stays)
//   GET  /teams/teams, /locations/locations, /companies/legal_entities   filters ids[]
//   GET  /custom_fields/fields                 filters ids[]
//   GET  /custom_fields/values                 filters field_id, employee_ids[] (valuable_id)
//   POST /custom_fields/values {"field_id","valuable_type":"Employee","valuable_id","value"}
//        sets (or creates) the employee's value of the field
//        and answers the value record {"id","field_id","label","value",...}
//   POST /attendance/shifts/clock_in|clock_out|break_start|break_end|toggle_clock
//        {"now","clock_time","employee_id",["workplace_id"],["location_type"],
//        ["time_settings_break_configuration_id"],["project_worker_id"],["subproject_id"],
//        ["observations"]}: the shift state changes as Factorial's does (see Attendance)
//   GET  /attendance/shifts                    filters employee_ids[]
//   GET  /attendance/open_shifts               filters employee_ids[] (see Attendance)
//   GET  /attendance/estimated_times, /attendance/worked_times
//        ?start_on=<d>&end_on=<d>[&employee_ids[]=..]: one {"employee_id","date","minutes"}
//        per known employee and day; estimated minutes are a decimal number, worked minutes
//        an integer (SetWorkedMinutes, else the closed shifts of the day)
//   GET  /attendance/break_configurations      filters ids[], active
//   GET  /project_management/projects          filters ids[], status
//   GET  /project_management/subprojects       filters ids[], project_ids[]
//   GET  /project_management/project_workers   filters project_ids[], employee_ids[]
//   POST /project_management/project_workers {"project_id","employee_id"}: the
//        employee's worker of the project, created (201) or the existing one (200)
//   GET  /project_management/time_records      filters attendance_shift_ids[], project_worker_ids[]
//   GET  /timeoff/leave_types                  filters ids[], active
//   GET  /timeoff/leaves[/<id>]                filters ids[], employee_ids[], leave_type_id[],
//        from, to (the leaves that overlap the range), include_deleted_leaves (false: leaves
//        with a "deleted_at" are left out)
//   POST /timeoff/leaves {"employee_id","leave_type_id","start_on",["finish_on"],
//        ["start_time"],["hours_amount_in_cents"],["description"],["half_day"]} (201)
//   PUT|PATCH /timeoff/leaves/<id>             changes the members given; DELETE marks it deleted
// Lists answer {"data":[..],"meta":{"total","limit","has_next_page","has_previous_page"}}; with
// "limit" (1 to 100) or "page" (from 1) one page (limit 100, page 1 when not given), with neither
// every record. Empty filter values are ignored. A filter
// whose value is not a number, a date that is not yyyy-mm-dd or a limit out of range answers
// 400. Single records, creations and changes answer the record itself.
//
// Attendance: a shift is {"id","employee_id","date","reference_date","clock_in","clock_out",
// "status","minutes","location_type","workplace_id","observations",
// "time_settings_break_configuration_id","on_break","breaks":[{"start","end",
// "time_settings_break_configuration_id"}]}, times as "hh:mm" and "date" as "yyyy-mm-dd" taken
// from "clock_time" (else "now") as written, without converting zones. "status" is "opened"
// until clock out, then "closed". clock_in opens a shift (and, with "project_worker_id", a time
// record of that worker); clock_out closes the open shift, its break and its time records;
// break_start opens a break in the open shift, break_end closes it; toggle_clock is clock_out
// with an open shift and clock_in otherwise. With the attendance rules on (the default) a
// clock_in over an open shift, a clock_out or break_start without one, a second break_start and
// a break_end without a break are refused: 422 {"errors":{"exception":..,"messages":[..]}}
// unless SetRefusalStyle says otherwise. With the rules off every post is accepted and only the
// changes that make sense are applied. open_shifts lists, per employee, every shift still
// opened and the closed shifts of the day of its newest shift.
//
// Errors answer {"errors":{"messages":[<text>]}} with 400 (bad query or body), 404 (unknown
// record or path), 405 (method) or 422 (a body that names unknown records or holds values of
// the wrong kind).
//
// Ids, as the API version of the installation writes them: every reply (Handle) writes each id as
// a decimal text ("id": "12"): a record's own "id", every member whose name ends in "_id" and
// each element of a member whose name ends in "_ids", at any depth. Request bodies may write an
// id as a JSON integer or as a decimal text; any other value where an id is required is refused
// (422). AttendanceActions keeps the bodies as they were sent.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakes {

class FakeFactorialData {
 public:
  using Json = nlohmann::ordered_json;
  // A query's decoded parameters in the order received; names like "employee_ids[]" repeat.
  using Params = std::vector<std::pair<std::string, std::string>>;

  struct Reply {
    int status = 200;
    Json body;
  };

  enum class Collection {
    kEmployees,
    kTeams,
    kLocations,
    kLegalEntities,
    kCustomFields,
    kCustomFieldValues,
    kShifts,
    kBreakConfigurations,
    kProjects,
    kSubprojects,
    kProjectWorkers,
    kTimeRecords,
    kLeaveTypes,
    kLeaves,
  };

  // How a refused clock action answers.
  enum class RefusalStyle {
    kException422,  // 422 {"errors":{"exception":..,"messages":[..]}}
    kException409,  // 409 with the same body
    kMessages409,   // 409 {"errors":{"messages":[..]}}
  };

  // companyId and companyName make the default credentials record and the records'
  // "company_id".
  FakeFactorialData(std::int64_t companyId, std::string companyName);
  FakeFactorialData(const FakeFactorialData&) = delete;
  FakeFactorialData& operator=(const FakeFactorialData&) = delete;

  // Answers one request; resource is the path below "/api/<version>/resources"
  // ("/employees/employees/12").
  Reply Handle(const std::string& method, const std::string& resource, const Params& query,
               const std::string& body);

  // --- seeding (throw std::invalid_argument for a record that is not an object, an id that
  // is not an integer or already taken) ---
  // The stored record, defaults filled and "id" given.
  Json Add(Collection collection, Json record);
  // Changes the members given of a stored record; throws std::out_of_range for an unknown id.
  Json Update(Collection collection, std::int64_t id, const Json& members);
  // The "data" array of the credentials resource ("me").
  void SetCredentials(Json data);
  // Sets the employee's value of a custom field (the field must exist).
  Json SetCustomFieldValue(std::int64_t fieldId, std::int64_t employeeId, const std::string& value);
  void SetEstimatedMinutes(std::int64_t employeeId, const std::string& date, double minutes);
  // The estimated minutes of days without their own value (0 at the start).
  void SetDefaultEstimatedMinutes(double minutes);
  void SetWorkedMinutes(std::int64_t employeeId, const std::string& date, int minutes);
  void SetAttendanceRules(bool enforced);
  void SetRefusalStyle(RefusalStyle style);

  // --- read-back (copies, in the order stored) ---
  std::vector<Json> Records(Collection collection) const;
  std::optional<Json> Record(Collection collection, std::int64_t id) const;
  // Every clock post with a JSON object body, accepted or refused:
  // {"action":"clock_in",...,"body":{..},"status":200}.
  std::vector<Json> AttendanceActions() const;

 private:
  // An answer other than success, thrown by the resource handlers.
  struct ErrorReply {
    int status;
    Json body;
  };

  static ErrorReply Error(int status, const std::string& message);
  Reply Dispatch(const std::string& method, const std::vector<std::string>& segments,
                 const Params& query, const std::string& body);

  Reply ListReply(Collection collection, const Params& query) const;
  Reply GetOne(Collection collection, const std::string& idText) const;
  Reply Credentials() const;
  Reply UpdateEmployee(const std::string& idText, const std::string& body);
  Reply PostCustomFieldValue(const std::string& body);
  Reply ClockAction(const std::string& action, const std::string& body);
  Reply OpenShifts(const Params& query) const;
  Reply DailyMinutes(bool worked, const Params& query) const;
  Reply PostProjectWorker(const std::string& body);
  Reply PostLeave(const std::string& body);
  Reply ChangeLeave(const std::string& method, const std::string& idText, const std::string& body);

  // Helpers (mutex_ held).
  Json AddLocked(Collection collection, Json record);
  Json Present(Collection collection, const Json& record) const;
  std::vector<Json>& Items(Collection collection);
  const std::vector<Json>& Items(Collection collection) const;
  Json* Find(Collection collection, std::int64_t id);
  const Json* Find(Collection collection, std::int64_t id) const;
  Json* OpenShiftOf(std::int64_t employeeId);
  void ValidateLeave(const Json& leave) const;
  Json ApplyClock(const std::string& action, const Json& body, std::int64_t employeeId,
                  const std::string& date, const std::string& time);
  void OpenShift(const Json& body, std::int64_t employeeId, const std::string& date,
                 const std::string& time, Json& shift);
  void CloseShift(Json& shift, const std::string& time);
  int WorkedMinutesOf(std::int64_t employeeId, const std::string& date) const;
  void PlaceInTeams(std::int64_t employeeId, const Json& teamIds);

  mutable std::mutex mutex_;
  std::int64_t companyId_;
  std::string companyName_;
  Json credentials_;
  std::map<Collection, std::vector<Json>> items_;
  std::map<Collection, std::int64_t> nextId_;
  std::map<std::pair<std::int64_t, std::string>, double> estimated_;
  std::map<std::pair<std::int64_t, std::string>, int> worked_;
  double defaultEstimated_ = 0;
  bool rulesEnforced_ = true;
  RefusalStyle refusalStyle_ = RefusalStyle::kException422;
  std::vector<Json> attendanceActions_;
};

}  // namespace fakes
