/*
 * Fills the choice lists account by account: one reader per account requests each list, turns the
 * reply's elements into id and name texts and appends them to the shared result. Placeholder
 * entries go in before the first reader and unified rows after the last, so the append order fixes
 * the final order. A separate function turns an account's own reply and its stored settings into a
 * fragment of JSON members. List requests raise on failure, while an unusable reply to that
 * function gives an empty optional.
 */
#include "TFactorialChoiceLists.h"

#include <stdexcept>

#include "BoundedJson.h"
#include "FactorialIds.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_apiFACTORIAL.h"
#include "TMultiAccountUnify.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kNone = "<none>";

std::string Endpoint(TAPIRegistry& reg, const char* name) { return reg.TryReadString(name).value_or(""); }

Json ReplyOf(TDM_apiFACTORIAL& api, int account, const std::string& subUrl) {
  return boundedjson::Parse(api.Get(account, subUrl, false));
}

// Returns a reference into the reply, so callers keep the reply in a named local for as long as
// they loop over the list.
const Json& DataOf(const Json& reply, const std::string& subUrl) {
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array())
    throw std::runtime_error("the reply of " + subUrl + " holds no \"data\" list");
  return reply["data"];
}

// A member read as text, whether the reply writes it as a string or a number.
std::string TextOf(const Json& element, const char* member) {
  // The membership test must come first, because operator[] on a const JSON object requires the
  // key to exist. An absent member and a null both give "".
  if (!element.is_object() || !element.contains(member)) return "";
  const Json& value = element[member];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return factorialid::Text(value);
}

Json Entry(const std::string& id, const std::string& name) { return Json{{"id", id}, {"name", name}}; }

// Appends one account's entries to the shared lists. It holds references only, so the client,
// registry and lists must outlive it.
struct AccountReader {
  TDM_apiFACTORIAL& api;
  TAPIRegistry& reg;
  int account;
  std::string suffix;
  TFactorialChoiceLists& lists;

  void Breaks() {
    std::string url = Endpoint(reg, "endpoint_break_configurations") + "?active=true";
    const Json reply = ReplyOf(api, account, url);
    for (const Json& e : DataOf(reply, url))
      lists.breaks.push_back(Entry(TextOf(e, "id"), TextOf(e, "name") + suffix));
  }

  void Projects() {
    const std::string projects = Endpoint(reg, "endpoint_project_management_projects");
    const std::string subprojects = Endpoint(reg, "endpoint_project_management_subprojects");
    // Pages start at 1 and the count is not known beforehand: with 230 projects and the flag true
    // on the first two pages, pages 1, 2 and 3 are read. An exception on a later page leaves the
    // whole read.
    for (int page = 1;; ++page) {
      std::string url = projects + "?limit=100&page=" + std::to_string(page);
      Json reply = ReplyOf(api, account, url);
      for (const Json& project : DataOf(reply, url)) {
        // Skipping here also saves the subproject request, so the subprojects of a project that is
        // not active never appear.
        if (TextOf(project, "status") != "active") continue;
        const std::string id = TextOf(project, "id");
        lists.projects.push_back(Entry(id, TextOf(project, "name") + suffix));
        // Requested inside the loop, directly after its project was appended. Collecting the
        // subprojects later would break the order in which they follow their project.
        Subprojects(subprojects, id);
      }
      if (!HasNextPage(reply)) break;
    }
  }

  void Subprojects(const std::string& endpoint, const std::string& projectId) {
    std::string url = endpoint + "?project_ids[]=" + projectId;
    const Json reply = ReplyOf(api, account, url);
    for (const Json& sub : DataOf(reply, url)) {
      Json entry = Entry(TextOf(sub, "id"), TextOf(sub, "name") + suffix);
      entry["project_id"] = projectId;
      lists.projects.push_back(std::move(entry));
    }
  }

  static bool HasNextPage(const Json& reply) {
    const Json* meta = reply.contains("meta") ? &reply["meta"] : nullptr;
    // A missing or non-Boolean flag counts as the last page, which keeps the page loop from
    // running on without an end signal.
    if (!meta || !meta->is_object() || !meta->contains("has_next_page")) return false;
    const Json& next = (*meta)["has_next_page"];
    return next.is_boolean() && next.get<bool>();
  }

  void LeaveTypes() {
    std::string url = Endpoint(reg, "endpoint_timeoff_leave_types") + "?active=true";
    const Json reply = ReplyOf(api, account, url);
    for (const Json& e : DataOf(reply, url))
      lists.leaveTypes.push_back(Entry(TextOf(e, "id"), TextOf(e, "translated_name") + suffix));
  }

  void Locations() {
    std::string url = Endpoint(reg, "endpoint_locations");
    const Json reply = ReplyOf(api, account, url);
    for (const Json& e : DataOf(reply, url))
      lists.locations.push_back(Entry(TextOf(e, "id"), TextOf(e, "name") + suffix));
  }
};

}  // namespace

TFactorialChoiceLists ReadFactorialChoiceLists(TDM_apiFACTORIAL& api, const std::vector<std::string>& accountNames) {
  TFactorialChoiceLists lists;
  lists.leaveTypes.push_back(Entry("0", kNone));
  lists.locations.push_back(Entry("0", kNone));
  TAPIRegistry reg(Parameters::ConfigKey, true);
  const bool several = accountNames.size() > 1;
  for (std::size_t i = 0; i < accountNames.size(); ++i) {
    // Account numbers start at 1 while the names are indexed from 0. With the names "A" and "B",
    // index 1 reads account 2 and adds " [B]" to its names; a single account gets no suffix.
    AccountReader reader{api, reg, static_cast<int>(i) + 1, several ? " [" + accountNames[i] + "]" : "", lists};
    reader.Breaks();
    reader.Projects();
    reader.LeaveTypes();
    reader.Locations();
  }
  // Runs after every account has been read, so the unified rows come behind all account entries.
  // Locations get none.
  if (several) {
    TMultiAccountUnify::AddUnifyInJSON(TMultiAccountUnify::kBreaks, lists.breaks);
    TMultiAccountUnify::AddUnifyInJSON(TMultiAccountUnify::kProjects, lists.projects);
    TMultiAccountUnify::AddUnifyInJSON(TMultiAccountUnify::kLeaveTypes, lists.leaveTypes);
  }
  return lists;
}

std::optional<std::string> CompanyDataOf(const std::string& meReply, int n) {
  Json company;
  try {
    Json reply = boundedjson::Parse(meReply);
    // at() throws when "data" is missing or its list is empty, and the handler below turns that
    // into std::nullopt.
    const Json& first = reply.at("data").at(0);
    company["company_id"] = TextOf(first, "company_id");
    company["company_name"] = TextOf(first, "name");
    company["company_legal_name"] = TextOf(first, "legal_name");
    // TextOf gives "" for an absent member as well as for null, so presence needs its own test: a
    // null name passes as "", a missing one rejects the reply.
    if (!first.contains("company_id") || !first.contains("name") || !first.contains("legal_name")) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  TAPIRegistry reg(Parameters::ConfigKey, true);
  const std::string suffix = std::to_string(n);
  const std::pair<const char*, const char*> mappings[] = {{"id_to_biostar", "factorial_id_to_biostar_"},
                                                          {"field_title", "factorial_field_title_"},
                                                          {"csn_card", "factorial_csn_card_"},
                                                          {"field_dept", "factorial_field_dept_"}};
  for (const auto& [member, value] : mappings) {
    // For n = 2 the card setting is read from "factorial_csn_card_2". An empty or missing value
    // leaves the member out instead of writing "".
    std::string stored = reg.TryReadString(value + suffix).value_or("");
    if (!stored.empty()) company[member] = stored;
  }
  std::string text = company.dump();
  // Cuts the first and last character, the braces of the dumped object: {"company_id":"7"} becomes
  // "company_id":"7". The three company members are present by now, so the text is never just the
  // braces.
  return text.substr(1, text.size() - 2);
}
