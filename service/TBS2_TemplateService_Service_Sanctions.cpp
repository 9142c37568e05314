// Disciplinary sanctions: the employees of an account who have, today, a Factorial time-off leave
// of one of the leave types chosen as sanctions. The user job disables their BioStar 2 users.
#include "TBS2_TemplateService_Service.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "BS2_API2_CustomTypes.h"
#include "DateUtils.h"
#include "FactorialIds.h"
#include "FactorialSignal.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TDM_apiFACTORIAL.h"
#include "UService_FuncionsParticulars.h"
#include "http/HttpClient.h"
#include "sys/Clock.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCrLf = "\r\n";
// Reaching this limit ends the loop with a log line, not a failure: the employees collected from
// the first 10000 pages are still returned.
constexpr int kMaxPages = 10000;

void Log(const std::string& text) { TAppService::GuardarLog(text); }

std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  // A text of blanks alone has no first character to keep; without this return, substr would be
  // called with npos and throw.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The selected leave-type ids, blanks and empty entries left out.
std::vector<std::string> SelectedLeaveTypes(const std::string& selection) {
  std::vector<std::string> types;
  std::size_t start = 0;
  // Each pass cuts out the piece before the next comma, and the last piece ends at the end of the
  // text. For "12, ,7" the pieces are "12", " " and "7", and the result is {"12", "7"}. An empty
  // selection makes one pass and gives no types.
  while (start <= selection.size()) {
    std::size_t comma = selection.find(',', start);
    if (comma == std::string::npos) comma = selection.size();
    const std::string type = Trimmed(selection.substr(start, comma - start));
    if (!type.empty()) types.push_back(type);
    start = comma + 1;
  }
  return types;
}

// leave_type_id[]=a&leave_type_id[]=b&from=<today>&to=<today>&include_deleted_leaves=true
std::string LeaveFilter(const std::vector<std::string>& types) {
  // Expects at least one type, because the text added after the loop begins with "&".
  // GetDisciplinarySanctionsAbsences returns before calling this when no type is selected.
  std::string filter;
  for (const std::string& type : types) {
    if (!filter.empty()) filter += "&";
    filter += "leave_type_id[]=" + platform::http::UrlEncode(type);
  }
  const std::string today = dateutils::LocalStamp(platform::sys::CurrentClock().Now()).substr(0, 10);
  return filter + "&from=" + today + "&to=" + today + "&include_deleted_leaves=true";
}

// A missing or unreadable flag counts as the last page, so a malformed "meta" ends the paging
// instead of failing the account.
bool HasNextPage(const Json& reply) {
  const Json* flag = bs2json::Find(reply, "meta.has_next_page");
  if (flag == nullptr) return false;
  try {
    return bs2json::BooleanOfText(bs2json::TextOf(*flag, "meta.has_next_page"), "meta.has_next_page");
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The "employee_id" of a leave as text.
std::string EmployeeIdOf(const Json& leave) {
  const Json* id = bs2json::Find(leave, "employee_id");
  if (id == nullptr) throw std::runtime_error("member \"employee_id\" is missing");
  // Called only for its check of the id; the number it returns is dropped, and the text put in the
  // list comes from Text.
  factorialid::Required(*id, "employee_id");
  return factorialid::Text(*id);
}

}  // namespace

// Returns the ids joined and enclosed by "#", such as "#15#28#", or an empty text when no type is
// selected or no leave is found. An employee with two leaves appears twice, which does no harm to
// the lookup in IsSanctioned. A page that can't be fetched or has no "data" array raises, so a
// partial list isn't returned in that case.
std::string TBS2_TemplateService_Service::GetDisciplinarySanctionsAbsences(TAPIRegistry& reg, int account) {
  const std::vector<std::string> types =
      SelectedLeaveTypes(SettingTextOrEmpty(reg, "absences_as_sanctions_selected_" + std::to_string(account)));
  if (types.empty()) return "";
  const std::string filter = LeaveFilter(types);
  std::string list;
  bool hasNextPage = true;
  for (int page = 1; hasNextPage; ++page) {
    if (page > kMaxPages) {
      Log("ERROR \"" + SettingTextOrEmpty(reg, "endpoint_timeoff_leaves") + "\": more than " + std::to_string(kMaxPages) +
          " pages of leaves; the rest is left out");
      break;
    }
    // GetTimeOffLeavesPage sets hasNextPage, which the loop condition reads after this page's
    // leaves have been handled.
    const Json reply = Json::parse(GetTimeOffLeavesPage(reg, account, filter, page, hasNextPage), nullptr, false);
    const Json* data = bs2json::Find(reply, "data");
    if (data == nullptr || !data->is_array()) {
      throw std::runtime_error("ERROR \"" + SettingTextOrEmpty(reg, "endpoint_timeoff_leaves") +
                               "\": the reply has no \"data\" array");
    }
    for (const Json& leave : *data) {
      // One leave without a usable employee id is logged and passed over; the others on the page
      // still count.
      try {
        list += "#" + EmployeeIdOf(leave);
      } catch (const std::exception& e) {
        Log("ERR: " + leave.dump() + kCrLf + e.what());
      }
    }
  }
  if (!list.empty()) {
    // The closing "#" lets the last id match too, since IsSanctioned looks for an id with "#" on
    // both sides.
    list += "#";
    Log("Absences of \"Disciplinary Sanctions\" = " + list);
  }
  return list;
}

std::string TBS2_TemplateService_Service::GetTimeOffLeavesPage(TAPIRegistry& reg, int account,
                                                               const std::string& filter, int page,
                                                               bool& hasNextPage) {
  // Cleared before the request, so that the caller's flag is false if the request or the check of
  // the reply throws.
  hasNextPage = false;
  const std::string endpoint = SettingTextOrEmpty(reg, "endpoint_timeoff_leaves");
  const std::string prefix = "ERROR \"" + endpoint + "\": ";
  std::string reply;
  try {
    reply = DM_apiFACTORIAL->Get(account, endpoint + "?" + filter + "&limit=100&page=" + std::to_string(page), false);
  } catch (...) {
    FactorialSignal::RethrowWithPrefix(prefix);
  }
  // Parsing without exceptions gives a discarded value for bad JSON. That value isn't an object,
  // so the next check reports it together with the reply text.
  const Json parsed = Json::parse(reply, nullptr, false);
  if (!parsed.is_object()) throw std::runtime_error(prefix + "the reply is not a JSON object: " + reply);
  hasNextPage = HasNextPage(parsed);
  return reply;
}

// The "#" on both sides make the match exact: in "#15#28#", "15" is found but "5" and "1" are not.
// An empty id is refused first, and an empty list matches nobody.
bool TBS2_TemplateService_Service::IsSanctioned(const std::string& sanctionList, const std::string& employeeId) {
  return !employeeId.empty() && sanctionList.find("#" + employeeId + "#") != std::string::npos;
}
