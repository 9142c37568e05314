// What the settings loader reads from Factorial for the devices tab and the unification tab:
// the company data of an account's "me" reply, and the choice lists of every account (break
// configurations, projects with their subprojects, leave types, locations).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class TDM_apiFACTORIAL;

struct TFactorialChoiceLists {
  using Json = nlohmann::ordered_json;
  // Arrays of objects whose members are strings: {"id","name"}; a subproject also has
  // "project_id" and follows its project; leave types and locations start with {"0","<none>"}.
  Json breaks = Json::array();
  Json projects = Json::array();
  Json leaveTypes = Json::array();
  Json locations = Json::array();
};

// The lists of the accounts 1..accountNames.size() (their names in account order), read through
// the client with the endpoint settings endpoint_break_configurations,
// endpoint_project_management_projects, endpoint_project_management_subprojects,
// endpoint_timeoff_leave_types and endpoint_locations (a missing one reads as empty). Only
// active projects are taken, page by page while "meta.has_next_page" reads true. With more than
// one account every name gets the suffix " [<account name>]", the lists hold the accounts' parts
// in account order, "<none>" comes once at the head of the leave types and of the locations, and
// the stored unified rows are appended once to the breaks, projects and leave types. A failing
// request or a reply without its "data" array raises (std::runtime_error with the client's text).
TFactorialChoiceLists ReadFactorialChoiceLists(TDM_apiFACTORIAL& api, const std::vector<std::string>& accountNames);

// The company data of account n from its "me" reply: the members "company_id", "company_name",
// "company_legal_name" of the first element of "data", then "id_to_biostar", "field_title",
// "csn_card" and "field_dept" from factorial_id_to_biostar_<n>, factorial_field_title_<n>,
// factorial_csn_card_<n> and factorial_field_dept_<n> when those are not empty; as JSON members
// with every value escaped, without the enclosing braces. std::nullopt when the reply is not JSON,
// has no "data" array or its first element lacks a member.
std::optional<std::string> CompanyDataOf(const std::string& meReply, int n);
