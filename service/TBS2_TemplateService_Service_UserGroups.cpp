// The user groups of the user job: each account's name tables (legal entities, locations, teams),
// the chain of groups below the root group that an employee belongs in, finding or creating a
// group by name and parent, and the rule that decides whether an existing user changes group.
#include "TBS2_TemplateService_Service.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "BS2_API2_CustomTypes.h"
#include "BS2_API_CustomTypes.h"
#include "FactorialIds.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TDM_BS2API.h"
#include "TDM_apiFACTORIAL.h"
#include "UService_FuncionsParticulars.h"

namespace {

using Json = nlohmann::ordered_json;
using Table = std::map<std::int64_t, std::string>;

constexpr const char* kCrLf = "\r\n";
// The starting point of every chain in AssignUserGroupChain; when no level succeeds, the
// employee's wanted group stays at this id.
constexpr std::int32_t kRootGroupId = 1;

void Log(const std::string& text) { TAppService::GuardarLog(text); }

const Json& Member(const Json& object, const char* name) {
  if (!object.is_object() || !object.contains(name)) {
    throw std::runtime_error(std::string("member \"") + name + "\" is missing in " + object.dump());
  }
  return object.at(name);
}

std::string TextMember(const Json& object, const char* name) {
  const Json& value = Member(object, name);
  if (!value.is_string()) throw std::runtime_error(std::string("member \"") + name + "\" is not a text");
  return value.get<std::string>();
}

std::string CleanName(const std::string& name) { return TDM_BS2API::BiostarFieldName_AllowedCharacters(name); }

// The "data" array of a Factorial list reply.
Json DataOf(const std::string& replyText) {
  Json reply = Json::parse(replyText, nullptr, false);
  if (!reply.is_object() || !reply.contains("data") || !reply.at("data").is_array()) {
    throw std::runtime_error("the reply has no \"data\" array: " + replyText);
  }
  // Returned by value, so the loops that run over the result own the array; a reference would
  // point into the local reply. The move spares copying the whole list.
  return std::move(reply.at("data"));
}

// id -> cleaned name of every element of the list; a repeated id is a failure.
Table LoadNames(int account, const std::string& endpoint, const char* nameMember) {
  Table table;
  for (const Json& element : DataOf(DM_apiFACTORIAL->Get(account, endpoint, false))) {
    const std::int64_t id = factorialid::Required(Member(element, "id"), "id");
    // emplace leaves an existing entry alone and reports it in second. A repeated id throws, so
    // the half-filled table is dropped and LoadLevel turns the level off.
    if (!table.emplace(id, CleanName(TextMember(element, nameMember))).second) {
      throw std::runtime_error("repeated id " + std::to_string(id));
    }
  }
  return table;
}

// employee id -> cleaned team name; an employee of more than one team gets an empty name.
Table LoadTeams(int account, const std::string& endpoint) {
  Table table;
  for (const Json& team : DataOf(DM_apiFACTORIAL->Get(account, endpoint, false))) {
    const std::string name = CleanName(TextMember(team, "name"));
    const Json& employees = Member(team, "employee_ids");
    if (!employees.is_array()) throw std::runtime_error("member \"employee_ids\" is not an array");
    for (const Json& employee : employees) {
      // The first team sets the name, and each further listing of the same employee empties it.
      // With employee 7 in teams A and B the entry ends as an empty text, which TeamOf treats as
      // no team, so the order of the teams does not matter.
      const auto [it, added] = table.emplace(factorialid::Required(employee, "employee_ids"), name);
      if (!added) it->second.clear();
    }
  }
  return table;
}

void LogTeams(const Table& teams) {
  Log("Teams: Name --> Value");
  Log("=====================");
  for (const auto& [employee, team] : teams) Log(std::to_string(employee) + " --> " + team);
}

// Runs one table load; a failure logs its line and turns the level off.
template <typename Load>
void LoadLevel(TAPIRegistry& reg, int account, const char* endpointSetting, bool& on, Load load) {
  const std::string endpoint = SettingTextOrEmpty(reg, endpointSetting);
  try {
    load(endpoint);
  } catch (const std::exception& e) {
    on = false;
    Log("ERROR \"" + endpoint + " (account " + std::to_string(account) + "\":" + e.what());
  }
}

// The table entry of the id in the employee's member; a missing entry is a failure naming the
// member.
const std::string& EntryOf(const Table& table, const Json& employee, const char* member) {
  // A missing or unusable id and an id without an entry both end in the same failure below, which
  // shows the value that was found or "missing". The returned reference is into the table and
  // lasts as long as the table does.
  if (const std::optional<std::int64_t> id = factorialid::OfMember(employee, member)) {
    const auto it = table.find(*id);
    if (it != table.end()) return it->second;
  }
  const bool present = employee.is_object() && employee.contains(member);
  const std::string shown = present ? factorialid::Text(employee.at(member)) : "missing";
  throw std::runtime_error(std::string("\"user.") + member + "\"=" + shown + " has no group name");
}

// Whether the team table names a team for the employee; its name in `team`.
bool TeamOf(const Table& teams, const Json& employee, std::string& team) {
  const std::optional<std::int64_t> id = factorialid::OfMember(employee, "id");
  if (!id) return false;
  const auto it = teams.find(*id);
  if (it == teams.end() || it->second.empty()) return false;
  team = it->second;
  return true;
}

std::string EmployeeIdText(const Json& employee) {
  if (!employee.is_object() || !employee.contains("id")) return "";
  return factorialid::Text(employee.at("id"));
}

// The group list of BioStar 2; a refused read is a failure.
Json ReadUserGroups(T2UserGroups& list) {
  TResponse response;
  Json reply = DM_BS2API->BS2_getUserGroups(response, list);
  // A refused read must not pass for an empty list: FindOrCreateUserGroup would then take the
  // group as missing and add it again.
  if (!response.ok) {
    throw TBS2Error("BS2_getUserGroups: code " + response.code + ", " + response.message, false);
  }
  return reply;
}

// Rethrows the failure in flight with `prefix` before its text, keeping whether it may pass.
[[noreturn]] void RethrowBs2WithPrefix(const std::string& prefix) {
  try {
    throw;
  } catch (const TBS2Error& e) {
    throw TBS2Error(prefix + e.what(), e.passing(), e.httpStatus());
  } catch (const std::exception& e) {
    throw std::runtime_error(prefix + e.what());
  }
}

}  // namespace

void TBS2_TemplateService_Service::LoadUserGroupTables(TAPIRegistry& reg, int account, bool debug,
                                                       UserGroupContext& ctx) {
  // Starts from a fresh context, so that no names or switches of a previously loaded account
  // remain.
  ctx = UserGroupContext{};
  ctx.account = account;
  ctx.accountName = SettingTextOrEmpty(reg, "factorial-api-name-" + std::to_string(account));
  ctx.legalEntitiesOn = SettingBoolOr(reg, "CB_legalentityname_to_biostarusergroups", false);
  ctx.locationsOn = SettingBoolOr(reg, "CB_locationname_to_biostarusergroups", false);
  ctx.teamsOn = SettingBoolOr(reg, "CB_link_factorial_teams_with_biostar_user_groups", false);
  if (ctx.legalEntitiesOn) {
    LoadLevel(reg, account, "endpoint_legal_entities", ctx.legalEntitiesOn, [&](const std::string& endpoint) {
      // Assigned only once the whole list has been read; a failed load leaves the table empty and
      // the switch off.
      ctx.legalEntities = LoadNames(account, endpoint, "legal_name");
    });
  }
  if (ctx.locationsOn) {
    LoadLevel(reg, account, "endpoint_locations", ctx.locationsOn, [&](const std::string& endpoint) {
      ctx.locations = LoadNames(account, endpoint, "name");
    });
  }
  if (ctx.teamsOn) {
    LoadLevel(reg, account, "endpoint_teams", ctx.teamsOn, [&](const std::string& endpoint) {
      ctx.teams = LoadTeams(account, endpoint);
      if (debug) LogTeams(ctx.teams);
    });
  }
}

// Builds the chain from the top down: account name (only in mode 2), legal entity, location, team.
// The group id in `want` serves as the running position, so each level hangs below the last one
// that succeeded. If the legal entity is group 12 below 1 and the location fails, the team is
// looked up or created below 12. Failures are logged and not raised, so the employee always ends
// up with some group, at worst the root.
void TBS2_TemplateService_Service::AssignUserGroupChain(TUser& want, const nlohmann::ordered_json& employee,
                                                        const UserGroupContext& ctx, int multiAccountMode,
                                                        bool debug) {
  want.UserGroup().SetId(std::to_string(kRootGroupId));
  // One level: the group named `name()` below the group reached so far, which it replaces; a
  // failure keeps the group reached so far.
  const auto level = [&](const char* levelName, const std::string& zeroFailure, auto name, auto afterFind) {
    try {
      const std::int32_t parent = bs2json::IntegerOfText(want.UserGroup().Id(), "UserGroup.Id");
      // name() is called inside the try, so an id without a table entry only skips this level.
      const std::int32_t id = FindOrCreateUserGroup(name(), parent);
      // Runs before the check for 0, so the debug line of the team level also appears when no
      // group was found.
      afterFind(id);
      if (id == 0) throw std::runtime_error(zeroFailure);
      want.UserGroup().SetId(std::to_string(id));
    } catch (const std::exception& e) {
      Log(std::string("ERROR Reading \"") + levelName + "\" to add in \"UserGroups\":" + e.what());
    }
  };
  const auto nothing = [](std::int32_t) {};

  if (multiAccountMode == 2) {
    level("Account Name", "Account Name \"" + ctx.accountName + "\" error ==> user.UserGroup.Id = \"0\"",
          [&] { return ctx.accountName; }, nothing);
  }
  if (ctx.legalEntitiesOn) {
    level("Legal Entity Name", "\"user.legal_entity_id\" error ==> user.UserGroup.Id = \"0\"",
          [&] { return EntryOf(ctx.legalEntities, employee, "legal_entity_id"); }, nothing);
  }
  if (ctx.locationsOn) {
    level("Location Name", "\"user.location_id\" error ==> user.UserGroup.Id = \"0\"",
          [&] { return EntryOf(ctx.locations, employee, "location_id"); }, nothing);
  }
  std::string team;
  // An employee without a single named team skips this level without a log line and stays in the
  // group reached so far.
  if (ctx.teamsOn && TeamOf(ctx.teams, employee, team)) {
    level("Teams Name", "\"user.team_id\" error ==> user.UserGroup.Id = \"0\"", [&] { return team; },
          [&](std::int32_t id) {
            if (debug) {
              Log("TEST: TEAMS CREATEGROUP: UserId=" + want.UserId() + " / UserGroup.Id=" + std::to_string(id) +
                  " / _user_team=" + team + " || " + EmployeeIdText(employee));
            }
          });
  }
}

// Looks the group up, and if it isn't there adds it and reads the list again to learn its id. The
// response of the add is not examined: the second read decides, and 0 is returned when the group
// still can't be found. AssignUserGroupChain turns that 0 into a failure of the level. Each call
// reads the complete group list at least once.
std::int32_t TBS2_TemplateService_Service::FindOrCreateUserGroup(const std::string& name, std::int32_t parentId) {
  try {
    T2UserGroups list;
    ReadUserGroups(list);
    std::int32_t id = FindUserGroupId(list, name, parentId);
    if (id == 0) {
      TResponse response;
      DM_BS2API->addUserGroups(response, name, std::to_string(parentId));
      // A new list object, so the second search sees only what the second read brought.
      T2UserGroups again;
      ReadUserGroups(again);
      id = FindUserGroupId(again, name, parentId);
    }
    return id;
  } catch (...) {
    RethrowBs2WithPrefix("Error on finging/creating User Group: All Users/" + name + kCrLf);
  }
}

std::int32_t TBS2_TemplateService_Service::FindUserGroupId(const T2UserGroups& list, const std::string& name,
                                                           std::int32_t parentId) {
  // The search uses the name cut to the length limit for BioStar names, while the add is given the
  // full name. Comparing with the uncut name would miss a group stored under its shortened name
  // and lead to adding it on each run.
  const std::string wantedName = KeepFirstUtf16Units(name, kBiostarNameUnits);
  const std::string parent = std::to_string(parentId);
  std::int32_t found = 0;
  for (const auto& group : list.userGroup) {
    std::int32_t id = 0;
    // Both name and parent must match, so equal names in different branches stay apart: "Office"
    // below 12 is not "Office" below 15. The group with id 1 is matched by name alone. Groups
    // whose id is not an integer are passed over, and if several match, the last one in the list
    // is returned.
    if (group->Name() == wantedName && (group->Id() == "1" || group->ParentId() == parent) &&
        bs2json::TryIntegerOfText(group->Id(), id)) {
      found = id;
    }
  }
  return found;
}

// True when the current group is the wanted one or lies anywhere below it. With 30 below 12 and 12
// below 1, current 30 and wanted 12 gives true, but current 12 and wanted 30 gives false. Equal
// ids are answered without reading the groups.
bool TBS2_TemplateService_Service::IsActualUserGroupId_in_the_SelectedTreeBranch(std::int32_t currentId,
                                                                                 std::int32_t wantedId) {
  if (currentId == wantedId) return true;
  std::map<std::string, std::string> parentOf;
  try {
    T2UserGroups list;
    const Json reply = ReadUserGroups(list);
    const Json* rows = bs2json::Find(reply, "UserGroupCollection.rows");
    if (rows != nullptr && rows->is_array()) {
      for (const Json& row : *rows) {
        const Json* parent = bs2json::Find(row, "parent_id.id");
        // A group without a parent is kept with an empty text, which ends the climb below. If the
        // reply has no rows the map stays empty and the answer is false.
        parentOf[bs2json::Text(row, "id")] = parent == nullptr ? "" : bs2json::TextOf(*parent, "parent_id.id");
      }
    }
  } catch (...) {
    RethrowBs2WithPrefix("Error on IsActualUserGroupId_in_the_SelectedTreeBranch->BS2_getUserGroups: Message=");
  }
  const std::string wanted = std::to_string(wantedId);
  std::string group = std::to_string(currentId);
  // Climbs one parent per step. A path without repeats can't have more steps than there are
  // groups, so this limit also ends the climb if the parents form a circle.
  for (std::size_t steps = 0; steps < parentOf.size(); ++steps) {
    const auto it = parentOf.find(group);
    if (it == parentOf.end() || it->second.empty()) return false;
    if (it->second == wanted) return true;
    group = it->second;
  }
  return false;
}

// Decides whether an existing user is moved. A user already in the wanted group or somewhere below
// it stays, so a finer placement made in BioStar 2 is kept.
bool TBS2_TemplateService_Service::UserGroupChangeWanted(const TUser& current, const TUser& want,
                                                         const UserGroupContext& ctx, int multiAccountMode) {
  // With every level off, the wanted group is just the root and says nothing about the user, so no
  // change is asked for. This also covers the case where the only level in use was turned off by a
  // failed load.
  const bool grouping = multiAccountMode == 2 || ctx.legalEntitiesOn || ctx.locationsOn || ctx.teamsOn;
  if (!grouping || current.UserGroup().Id() == want.UserGroup().Id()) return false;
  std::int32_t currentId = 0;
  std::int32_t wantedId = 0;
  if (!bs2json::TryIntegerOfText(current.UserGroup().Id(), currentId) ||
      !bs2json::TryIntegerOfText(want.UserGroup().Id(), wantedId)) {
    // An id that isn't an integer can't be placed in the tree; as the two texts already differ,
    // the change is wanted.
    return true;
  }
  return !IsActualUserGroupId_in_the_SelectedTreeBranch(currentId, wantedId);
}
