// Time-off leaves from punches: a key with a leave type opens a leave in Factorial at the punch,
// and the user's next punch closes it with the time the employee was away.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "BS2_API_CustomTypes.h"
#include "DateUtils.h"
#include "FactorialIds.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TBS2_TemplateService_Service.h"
#include "TDM_apiFACTORIAL.h"
#include "TMultiAccountUnify.h"
#include "TUServiceProc.h"
#include "TdmDDBB.h"
#include "UService_FuncionsParticulars.h"
#include "http/HttpClient.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kLeavesSetting = "endpoint_timeoff_leaves";
constexpr const char* kEstimatedSetting = "endpoint_attendance_estimated_times";
constexpr const char* kWorkedSetting = "endpoint_attendance_worked_times";

void Log(const std::string& text) { TAppService::GuardarLog(text); }

// A setting that can't be read means no debug lines; it must not stop the handling of the punch.
bool DebugEnabledOrFalse() {
  try {
    return TAPIRegistry::GetBool(Parameters::ConfigKey, "CB_use_debug_info_in_log_file");
  } catch (const std::exception&) {
    return false;
  }
}

bs2time::TimePoint InstantOf(const std::string& text) {
  auto instant = bs2time::ParseIso8601(text);
  if (!instant) throw std::runtime_error("\"" + text + "\" is not an ISO 8601 date and time");
  return *instant;
}

// The local day (this computer's zone) of an ISO 8601 date-time, as yyyy-mm-dd.
std::string LocalDayOf(const std::string& text) {
  // The text is first turned into an instant and then into local time, so an offset in the text
  // can move the day. 23:30 at offset +00:00 is already the next day on a computer two hours
  // ahead.
  const std::tm tm = dateutils::LocalTm(bs2time::ToSystemClock(InstantOf(text)));
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The whole minutes between two date-times, whichever comes first.
long long MinutesBetween(const std::string& from, const std::string& to) {
  const auto difference = InstantOf(to) - InstantOf(from);
  // The sign is removed first, then the cast drops the seconds: 08:00:00 to 08:45:59 gives 45, in
  // either order.
  return std::chrono::duration_cast<std::chrono::minutes>(difference < difference.zero() ? -difference : difference)
      .count();
}

// Rounds to the nearest integer, halves to the even neighbour.
long long RoundHalfEven(double value) {
  const double floor = std::floor(value);
  // floor goes downwards for negative values too, so the fraction is at least 0 and below 1. 2.5
  // stays at 2 because 2 is even, 3.5 goes from 3 to 4, and -2.5 goes from -3 to -2.
  const double fraction = value - floor;
  long long result = static_cast<long long>(floor);
  if (fraction > 0.5 || (fraction == 0.5 && result % 2 != 0)) ++result;
  return result;
}

// The "minutes" of the first element of the reply's "data" array; nullptr when it is empty.
const Json* FirstMinutes(const Json& reply, const std::string& setting) {
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
    throw std::runtime_error("the reply of \"" + setting + "\" has no \"data\" array");
  }
  const Json& data = reply["data"];
  if (data.empty()) return nullptr;
  if (!data[0].is_object() || !data[0].contains("minutes")) {
    throw std::runtime_error("the reply of \"" + setting + "\" has no \"minutes\"");
  }
  return &data[0]["minutes"];
}

// A decimal number with "." as separator, as a JSON number or text.
double DecimalMinutes(const Json& minutes) {
  if (minutes.is_number()) return minutes.get<double>();
  if (minutes.is_string()) {
    const std::string text = minutes.get<std::string>();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod alone would also accept exponents, hexadecimal, "inf", "nan" and leading blanks. The
    // character check rules these out, and the end check refuses a text that was read only in
    // part, such as "1.2.3".
    const bool plain = !text.empty() && text.find_first_not_of("+-0123456789.") == std::string::npos;
    if (plain && end == text.c_str() + text.size() && std::isfinite(value)) return value;
  }
  throw std::runtime_error("estimated minutes are not a number: " + minutes.dump());
}

long long WholeMinutes(const Json& minutes) {
  // A JSON number with a fraction part, even 12.0, is not of the integer kind and ends in the
  // failure below.
  if (minutes.is_number_integer()) return minutes.get<long long>();
  if (minutes.is_string()) {
    if (auto value = ParseDecimalId(minutes.get<std::string>())) return *value;
  }
  throw std::runtime_error("worked minutes are not an integer: " + minutes.dump());
}

// The leave's id in the reply of its creation, as text.
std::string LeaveIdOf(const std::string& reply) {
  // Bad JSON gives a discarded value here instead of a parse exception, so the failure can show
  // the raw reply.
  const std::optional<std::int64_t> id = factorialid::OfMember(Json::parse(reply, nullptr, false), "id");
  if (!id) throw std::runtime_error("the leave's reply has no \"id\": " + reply);
  return std::to_string(*id);
}

// One leave operation for one punch of a user of a known account.
class LeaveHandler {
 public:
  LeaveHandler(const std::string& user_id, const std::string& employee, const std::string& account,
               const std::string& accountName, bool debug)
      : user_(user_id), employee_(employee), account_(account), accountName_(accountName), debug_(debug) {}

  // Turns the time away into the final amount of the leave. The estimated and worked minutes are
  // read for the day the leave was opened, also when the closing punch falls on a later day. A
  // failure in any read leaves the method before the PUT, so the leave in Factorial is not changed
  // by a half-made calculation.
  void Close(const std::string& leave_id, const std::string& opened_at, const std::string& datetime) {
    Log("->ABSENCE: CALCUL TEMPS");
    const int account = AccountNumberOf(account_);
    const std::string day = LocalDayOf(opened_at);
    const std::string query = "?start_on=" + platform::http::UrlEncode(day) +
                              "&end_on=" + platform::http::UrlEncode(day) +
                              "&employee_ids[]=" + platform::http::UrlEncode(employee_);
    // The reply is held in a named variable because estimatedValue points into it.
    const Json estimatedReply = GetJson(account, RequiredEndpoint(kEstimatedSetting, account) + query);
    const Json* estimatedValue = FirstMinutes(estimatedReply, kEstimatedSetting);
    // No estimated entry for the day counts as 0 minutes. Then nothing can be missing, unless the
    // worked minutes are negative, and the amount is 1.
    const long long estimated = estimatedValue ? RoundHalfEven(DecimalMinutes(*estimatedValue)) : 0;
    const Json workedReply = GetJson(account, RequiredEndpoint(kWorkedSetting, account) + query);
    const Json* workedValue = FirstMinutes(workedReply, kWorkedSetting);
    const long long worked = workedValue ? WholeMinutes(*workedValue) : 0;
    const long long away = MinutesBetween(opened_at, datetime);

    const long long missing = estimated - worked;
    // 60 minutes are 100 hundredths of an hour, hence the factor 5/3, with the multiplication
    // first so that the integer division loses as little as possible. With 480 estimated, 420
    // worked and 45 away, 60 are missing, the smaller value is 45, and 45 * 5 / 3 = 75. With 480
    // worked nothing is missing and the amount is 1, the same value Open gives a new leave.
    const long long cents = missing <= 0 ? 1 : std::min(missing, away) * 5 / 3;
    const std::string body = Json{{"hours_amount_in_cents", cents}}.dump();
    const std::string path = RequiredEndpoint(kLeavesSetting, account) + "/" + platform::http::UrlEncode(leave_id);
    if (debug_) {
      Log("2r.body:" + body);
      Log("2r.url:" + path);
    }
    const std::string reply = DM_apiFACTORIAL->Put(account, path, body);
    if (debug_) Log("2r.r_json:" + reply);
    Log("->ABSENCE account:" + account_ + " --> Update a Leave: PUT " + path + ": " + body + " -> " + reply + "\r\n" +
        "  --> min.between punches:" + std::to_string(away) + " / min.estimated:" + std::to_string(estimated) +
        " / min.worked:" + std::to_string(worked) + " / result [hours amount in cents] (minutes*5/3) = " +
        std::to_string(cents));
  }

  // Creates the leave in Factorial first and stores it locally afterwards, because the store needs
  // the id that Factorial answers with. That stored entry carries the leave id and the opening
  // time that Close takes as arguments.
  void Open(const std::string& leave_type_id, const std::string& datetime) {
    Log("->ABSENCE: START");
    // A copy, because the check below takes it as a variable of its own; the body and the local
    // store both use the copy as it stands after the check.
    std::string leaveType = leave_type_id;
    std::string msg;
    if (!TMultiAccountUnify::VerifyExistsUnifyInBody(TMultiAccountUnify::kLeaveTypes, accountName_, leaveType, msg)) {
      Log("WARNING -> " + msg);
      // A leave type that fails the check is only a warning: nothing is created or stored, and
      // PostTimeOffLeave ends normally.
      return;
    }
    // 16 characters reach up to the minutes: "2024-05-06T07:08" gives the day from position 0 and
    // "07:08" from position 11. Only the length is checked here, and day and time are taken as
    // written, without changing the zone.
    if (datetime.size() < 16) throw std::runtime_error("\"" + datetime + "\" is not an ISO 8601 date and time");
    const std::string day = datetime.substr(0, 10);
    Json create = Json::object();
    create["employee_id"] = RequiredId(employee_, "employee_id");
    create["leave_type_id"] = RequiredId(leaveType, "leave_type_id");
    create["start_on"] = day;
    create["start_time"] = datetime.substr(11, 5);
    create["finish_on"] = day;
    // A provisional amount: the leave starts and finishes on the same day, and Close replaces this
    // figure.
    create["hours_amount_in_cents"] = 1;
    create["description"] = "---";
    const std::string body = create.dump();
    const int account = AccountNumberOf(account_);
    const std::string path = RequiredEndpoint(kLeavesSetting, account);
    if (debug_) {
      Log("1r.body:" + body);
      Log("1r.url:" + path);
    }
    const std::string reply = DM_apiFACTORIAL->Post(account, path, body);
    if (debug_) Log("1r.r_json:" + reply);
    // LeaveIdOf runs before the store is called, so a reply without an id throws and no entry
    // without an id is stored.
    dmDDBB->Set_timeOffLeaves(user_, leaveType, LeaveIdOf(reply), datetime);
    Log("->ABSENCE account:" + account_ + " --> Create a Leave: POST " + path + ": " + body + " -> " + reply);
  }

 private:
  static Json GetJson(int account, const std::string& suburl) {
    // This parse throws on bad JSON, and the exception goes up to the handler in PostTimeOffLeave.
    return Json::parse(DM_apiFACTORIAL->Get(account, suburl, false));
  }

  const std::string user_;
  const std::string employee_;
  const std::string account_;
  const std::string accountName_;
  const bool debug_;
};

// Used inside exception handling, where a failing log must not replace the failure being handled
// or skip the put-back of the open leave.
void LogQuietly(const std::string& text) {
  try {
    Log(text);
  } catch (const std::exception&) {
  }
}

// Stores back the open leave that was handed in (none when its type is empty), for a later punch
// to close.
void PutBackOpenLeave(const std::string& user_id, const std::string& type_id, const std::string& leave_id,
                      const std::string& datahora) {
  if (type_id.empty()) return;
  dmDDBB->Set_timeOffLeaves(user_id, type_id, leave_id, datahora);
}

}  // namespace

// Handles one punch as either a close or an open. The last_ arguments describe the user's open
// leave, and an empty last_leave_type_id means there is none. Returning normally means the punch
// is finished, even when an error was logged; an exception means it has to be tried again.
void TBS2_TemplateService_Service::PostTimeOffLeave(const std::string& user_id, const std::string& user_title,
                                                     const std::string& leave_type_id, const std::string& datetime,
                                                     const std::string& last_leave_type_id,
                                                     const std::string& last_leave_id,
                                                     const std::string& last_datetime) {
  // The account lookup takes this variable and the Factorial calls use its value afterwards. The
  // local store keeps working with user_id.
  std::string employee = user_id;
  try {
    const bool debug = DebugEnabledOrFalse();
    std::string account;
    std::string accountName;
    if (!TUServiceProc::GetAccountAndUserId(employee, user_title, account, accountName, "")) {
      Log("ERR PostTimeOffLeave->GetAccountAndUserId for \"UserId=" + user_id + "\" not found");
      PutBackOpenLeave(user_id, last_leave_type_id, last_leave_id, last_datetime);
      return;
    }
    RequireAccountNotHeld(account);
    LeaveHandler leave(user_id, employee, account, accountName, debug);
    // An open leave comes first: the punch that closes it does not open another one, even when its
    // own key has a leave type.
    if (!last_leave_type_id.empty()) {
      leave.Close(last_leave_id, last_datetime, datetime);
    } else if (!leave_type_id.empty()) {
      leave.Open(leave_type_id, datetime);
    }
  } catch (const std::exception& e) {
    LogQuietly("ERROR PostTimeOffLeave -> " + user_id + " [" + employee + "]" + " / tnaKey_LeaveType_id=" +
               leave_type_id + " / last_tnaKey_LeaveType_id=" + last_leave_type_id + " / last_id=" + last_leave_id +
               " / last_datahora_id=" + last_datetime + "\r\n" + "  --> " + e.what());
    // Factorial or BioStar 2 not answering, or this side failing: the punch stays queued, with the
    // user's open leave as it was.
    if (!IsPassingFailure(e)) return;
    try {
      PutBackOpenLeave(user_id, last_leave_type_id, last_leave_id, last_datetime);
    } catch (const std::exception& stored) {
      LogQuietly("ERROR PostTimeOffLeave -> " + user_id + ": " + stored.what());
    }
    // The inner handler has ended by now, so this rethrows the original failure, also when putting
    // the leave back failed.
    throw;
  }
}
