// User groups of the user job against the BioStar 2 and Factorial fakes: the account's name
// tables, the group chain found and created level by level in each mode, a failing level that
// keeps the group reached so far, finding a group by name and parent, and whether an existing
// user changes group.
#include <algorithm>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BS2_API2_CustomTypes.h"
#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"

namespace {

using fakes::Bs2UserGroup;
using fakes::FakeBioStar2;
using fakes::FakeFactorial;
using Collection = fakes::FakeFactorialData::Collection;
using Json = nlohmann::ordered_json;
using Service = TBS2_TemplateService_Service;
using Path = std::vector<std::string>;

constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
// Longer than 48 UTF-16 units, with letters outside Latin-1 and an emoji (two units) at the cut.
constexpr const char* kLongLocation = "Barcelona Oficina Central del Distrito Tecnológico 22@ 🚀 Norte";
// The cleaning replaces each dot with a space and does not trim, so "S.L." becomes "S L " and the
// expected name ends in a space. Dropping that space here breaks the table and path comparisons.
constexpr const char* kAcmeIberia = "Acme Iberia S L ";  // "Acme Iberia S.L." cleaned

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One Factorial account whose three employees differ in the levels they can fill: 501 has a legal
// entity, a location and one team; 502 has the long location name and two teams; 503 has one team
// and no legal entity. Tests pick an employee by the gap they need, so a change to one record
// shifts the expected paths of several tests.
class UserGroupsTest : public servicetest::ServiceTestFixture {
 protected:
  UserGroupsTest() {
    SetString("factorial-api-name-1", "Acme");
    SetString("factorial-api-url-1", factorial_.AccountUrl("acme"));
    // Keep this the same text as the key that factorial_ is built with.
    SetScrambled("factorial-api-key-1", "acme-key");
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) SetString(name, path);

    acme_.Add(Collection::kLegalEntities, Json{{"id", 1}, {"legal_name", "Acme Iberia S.L."}});
    acme_.Add(Collection::kLocations, Json{{"id", 10}, {"name", "Madrid"}});
    acme_.Add(Collection::kLocations, Json{{"id", 11}, {"name", kLongLocation}});
    acme_.Add(Collection::kEmployees, Json{{"id", 501}, {"legal_entity_id", 1}, {"location_id", 10}});
    acme_.Add(Collection::kEmployees, Json{{"id", 502}, {"legal_entity_id", 1}, {"location_id", 11}});
    acme_.Add(Collection::kEmployees, Json{{"id", 503}, {"legal_entity_id", nullptr}, {"location_id", 10}});
    acme_.Add(Collection::kTeams, Json{{"id", 100}, {"name", "Night shift"}, {"employee_ids", {501, 502}}});
    // Employee 502 is in this team and in the one above, which leaves it with no usable team; 503
    // is only in this one.
    acme_.Add(Collection::kTeams, Json{{"id", 101}, {"name", "Audit"}, {"employee_ids", {502, 503}}});
    NewBioStar2();
  }

  // A BioStar 2 with only the root group, logged in.
  void NewBioStar2() {
    // The session id lives in DM_BS2API and outlasts the fake server, so it is emptied before the
    // login to keep the earlier server's id away from the new one.
    DM_BS2API->bs_session_id.clear();
    bs2_ = std::make_unique<FakeBioStar2>(kLoginId, kPassword);
    TResponse response;
    DM_BS2API->Login(response, bs2_->BaseUrl(), kLoginId, kPassword, "");
    // The login is dropped from the recorded requests, so later counts start at zero.
    bs2_->ClearRequests();
  }

  // Call this before Tables(), which loads the names for the levels switched on here. The account
  // level is not among them: it comes with the mode given to Chain(), where 2 adds it and 0 and 1
  // do not.
  void SetLevels(bool legalEntity, bool location, bool team) {
    SetBool("CB_legalentityname_to_biostarusergroups", legalEntity);
    SetBool("CB_locationname_to_biostarusergroups", location);
    SetBool("CB_link_factorial_teams_with_biostar_user_groups", team);
  }

  Service::UserGroupContext Tables(bool debug = false) {
    Service::UserGroupContext ctx;
    service_->LoadUserGroupTables(reg_, 1, debug, ctx);
    return ctx;
  }

  // The lookup is dereferenced unchecked, so the id must be one that the constructor added.
  Json Employee(std::int64_t id) { return *acme_.Record(Collection::kEmployees, id); }

  // The chain's group of the employee.
  std::string Chain(const Service::UserGroupContext& ctx, std::int64_t employee, int mode) {
    // The user carries only an id, and the group is read back from it once the chain has run.
    // Groups that are missing get created in the current fake on the way, so a call can change the
    // BioStar 2 side.
    TUser want;
    want.SetUserId(std::to_string(employee));
    service_->AssignUserGroupChain(want, Employee(employee), ctx, mode, false);
    return want.UserGroup().Id();
  }

  // The names from below the root down to the group.
  Path PathOf(const std::string& groupId) const {
    // Climbs by parent id through one snapshot of the groups and puts each name in front. For
    // Madrid below Acme the path grows from [Madrid] to [Acme, Madrid] and stops at id "1", so the
    // root itself gives an empty path. An unknown id returns a marker that names it, which makes
    // the comparison fail readably.
    const auto groups = bs2_->UserGroups();
    Path path;
    std::string id = groupId;
    while (id != "1") {
      const auto it = std::find_if(groups.begin(), groups.end(), [&](const Bs2UserGroup& g) { return g.id == id; });
      if (it == groups.end()) return {"<no group " + id + ">"};
      path.insert(path.begin(), it->name);
      id = it->parentId;
    }
    return path;
  }

  std::size_t GroupCreations() const { return bs2_->RequestsTo("POST", "user_groups").size(); }

  // The returned id can serve as the parent of the next call, which builds a branch from the top
  // down.
  std::string AddGroup(const std::string& name, const std::string& parent) {
    return bs2_->AddUserGroup(Bs2UserGroup{"", name, parent, std::nullopt});
  }

  // Must stay above acme_, which refers into it: members are initialised in declaration order.
  FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}}};
  fakes::FakeFactorialData& acme_ = factorial_.Data("acme");
  std::unique_ptr<FakeBioStar2> bs2_;
  TAPIRegistry reg_{Parameters::ConfigKey, true};
};

// ---- the name tables ----

TEST_F(UserGroupsTest, TheTablesHoldCleanedNamesAndAnEmployeeOfTwoTeamsHasNoTeam) {
  SetLevels(true, true, true);
  const Service::UserGroupContext ctx = Tables(/*debug=*/true);

  EXPECT_EQ(ctx.accountName, "Acme");
  EXPECT_TRUE(ctx.legalEntitiesOn && ctx.locationsOn && ctx.teamsOn);
  EXPECT_EQ(ctx.legalEntities, (std::map<std::int64_t, std::string>{{1, kAcmeIberia}}));
  EXPECT_EQ(ctx.locations.at(10), "Madrid");
  // Employee 502 stays in the table with an empty name instead of being left out, and the debug
  // listing shows it the same way.
  EXPECT_EQ(ctx.teams, (std::map<std::int64_t, std::string>{{501, "Night shift"}, {502, ""}, {503, "Audit"}}));
  const std::string log = Log();
  for (const char* line : {" - Teams: Name --> Value\r\n", " - =====================\r\n", " - 501 --> Night shift\r\n",
                           " - 502 --> \r\n", " - 503 --> Audit\r\n"}) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }

  TUser want;
  // The user id 7501 differs from the Factorial id 501, so the expected line shows which of the
  // two appears at which place.
  want.SetUserId("7501");
  service_->AssignUserGroupChain(want, Employee(501), ctx, 0, /*debug=*/true);
  EXPECT_TRUE(Contains(Log(), "TEST: TEAMS CREATEGROUP: UserId=7501 / UserGroup.Id=" + want.UserGroup().Id() +
                                  " / _user_team=Night shift || 501\r\n"));
}

TEST_F(UserGroupsTest, AFailingTableTurnsOnlyItsLevelOff) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    bool legalEntitiesOn, locationsOn, teamsOn;
    std::string line;
  };
  const std::string locations = "/api/2026-07-01/resources/locations/locations";
  const std::string legalEntities = "/api/2026-07-01/resources/companies/legal_entities";
  const std::string teams = "/api/2026-07-01/resources/teams/teams";
  const std::vector<Case> cases = {
      {"locations answer 500", [&] { factorial_.FailWith("acme", "GET", locations, 500); }, true, false, true,
       "ERROR \"" + locations + " (account 1\":"},
      {"a repeated legal entity",
       [&] {
         // Status 200 lets the request itself succeed. The two records share id 1, and the load
         // then gives up the whole legal entity level instead of choosing one of the names.
         factorial_.FailWith("acme", "GET", legalEntities, 200,
                             R"({"data":[{"id":1,"legal_name":"A"},{"id":1,"legal_name":"B"}]})");
       },
       false, true, true, "ERROR \"" + legalEntities + " (account 1\":"},
      {"a team without employee list",
       [&] { factorial_.FailWith("acme", "GET", teams, 200, R"({"data":[{"id":5,"name":"X"}]})"); }, true, true,
       false, "ERROR \"" + teams + " (account 1\":"},
  };
  SetLevels(true, true, true);
  for (const Case& c : cases) {
    factorial_.ClearFailures();
    c.fail();
    // The log grows through the loop, so its length before the load marks where this case's text
    // starts; otherwise a line of an earlier case could satisfy the check.
    const std::string before = Log();
    const Service::UserGroupContext ctx = Tables();
    EXPECT_EQ(ctx.legalEntitiesOn, c.legalEntitiesOn) << c.name;
    EXPECT_EQ(ctx.locationsOn, c.locationsOn) << c.name;
    EXPECT_EQ(ctx.teamsOn, c.teamsOn) << c.name;
    EXPECT_TRUE(Contains(Log().substr(before.size()), c.line)) << c.name << ":\n" << Log().substr(before.size());
  }

  factorial_.ClearFailures();
  SetLevels(false, false, false);
  // Clearing the requests of the cases above makes the empty list below prove that a load with the
  // three levels off asks Factorial for nothing.
  factorial_.ClearRequests();
  const Service::UserGroupContext off = Tables();
  EXPECT_FALSE(off.legalEntitiesOn || off.locationsOn || off.teamsOn);
  EXPECT_TRUE(factorial_.Requests().empty());
}

// ---- the chain ----

TEST_F(UserGroupsTest, EachModeFindsOrCreatesItsGroupsLevelByLevel) {
  struct Case {
    const char* name;
    int mode;
    bool legalEntity, location, team;
    std::int64_t employee;
    Path path;
  };
  // With the same settings, mode 2 gives the path [Acme] and mode 1 an empty one, which is the
  // root group. In the last case the team level drops out because 502 is in two teams, and the
  // location name is cut to the BioStar 2 length.
  const std::vector<Case> cases = {
      {"no grouping", 0, false, false, false, 501, {}},
      {"account", 2, false, false, false, 501, {"Acme"}},
      {"account name in mode 1 is no level", 1, false, false, false, 501, {}},
      {"legal entity", 0, true, false, false, 501, {kAcmeIberia}},
      {"location", 0, false, true, false, 501, {"Madrid"}},
      {"team", 0, false, false, true, 501, {"Night shift"}},
      {"all four", 2, true, true, true, 501, {"Acme", kAcmeIberia, "Madrid", "Night shift"}},
      {"a long name, two teams", 2, true, true, true, 502,
       {"Acme", kAcmeIberia, KeepFirstUtf16Units(kLongLocation, kBiostarNameUnits)}},
  };
  for (const Case& c : cases) {
    // Starting each case with only the root group makes the number of creations equal the path
    // length, for example four for "all four".
    NewBioStar2();
    SetLevels(c.legalEntity, c.location, c.team);
    const Service::UserGroupContext ctx = Tables();

    const std::string first = Chain(ctx, c.employee, c.mode);
    EXPECT_EQ(PathOf(first), c.path) << c.name;
    EXPECT_EQ(GroupCreations(), c.path.size()) << c.name;

    // The same employee again must give the same id with no further creation, which shows that the
    // groups are looked up before they are created.
    const std::string again = Chain(ctx, c.employee, c.mode);
    EXPECT_EQ(again, first) << c.name << ": found again";
    EXPECT_EQ(GroupCreations(), c.path.size()) << c.name << ": nothing created again";
  }
  EXPECT_FALSE(Contains(Log(), "ERROR Reading"));
}

TEST_F(UserGroupsTest, AFailingLevelKeepsTheGroupReachedSoFar) {
  struct Case {
    const char* name;
    std::int64_t employee;
    std::function<void()> prepare;
    Path path;
    std::string line;
  };
  // A level that cannot be resolved is skipped, and the next one hangs below the last group
  // reached. For 503 the legal entity is null, so Madrid goes directly below Acme, and Audit below
  // Madrid.
  const std::vector<Case> cases = {
      {"no legal entity", 503, [] {}, {"Acme", "Madrid", "Audit"},
       "ERROR Reading \"Legal Entity Name\" to add in \"UserGroups\":\"user.legal_entity_id\"=null"},
      {"location group refused", 501,
       [&] {
         // With these two groups in place, the first creation the chain asks for is Madrid. The
         // refusal is scripted for one request, so it hits Madrid, and Night shift is then created
         // below the legal entity.
         AddGroup(kAcmeIberia, AddGroup("Acme", "1"));
         bs2_->FailNotOk("POST", "user_groups", fakes::kCodeInvalidRequest, "No", 400, 1);
       },
       {"Acme", kAcmeIberia, "Night shift"},
       "ERROR Reading \"Location Name\" to add in \"UserGroups\":\"user.location_id\" error ==> "
       "user.UserGroup.Id = \"0\""},
      {"group list fails for the account", 501, [&] { bs2_->FailWith("GET", "user_groups", 500, "", 1); },
       {kAcmeIberia, "Madrid", "Night shift"},
       "ERROR Reading \"Account Name\" to add in \"UserGroups\":Error on finging/creating User Group: All "
       "Users/Acme\r\nHTTPProtocolError:500"},
  };
  SetLevels(true, true, true);
  for (const Case& c : cases) {
    NewBioStar2();
    const Service::UserGroupContext ctx = Tables();
    // Has to follow NewBioStar2(), because the preparation acts on the server that bs2_ holds at
    // that moment.
    c.prepare();
    const std::string before = Log();
    EXPECT_EQ(PathOf(Chain(ctx, c.employee, 2)), c.path) << c.name;
    EXPECT_TRUE(Contains(Log().substr(before.size()), c.line)) << c.name << ":\n" << Log().substr(before.size());
  }
}

TEST_F(UserGroupsTest, AGroupMatchesByItsFirst48UnitsBelowTheWantedParent) {
  T2UserGroups list;
  const auto add = [&](const char* id, const std::string& name, const char* parent) {
    auto group = std::make_unique<T2UserGroup>();
    group->SetId(id);
    group->SetName(name);
    group->SetParentId(parent);
    list.userGroup.push_back(std::move(group));
  };
  add("1", "All Users", "1");
  add("1025", "Acme", "1");
  add("1026", "Madrid", "1025");
  add("1027", "Madrid", "1");
  // The second Madrid below 1025. The expected result is this later row, 1028, not 1026, so the
  // order of the rows matters.
  add("1028", "Madrid", "1025");
  add("1029", kLongLocation, "1025");

  struct Case {
    std::string name;
    std::int32_t parent;
    std::int32_t id;
  };
  // An id of 0 means no match. The root is found even with the parent 999, "madrid" finds nothing
  // because case counts, and the long name leads to 1029 both whole and cut to 48 units.
  for (const Case& c : {Case{"Madrid", 1025, 1028}, Case{"Madrid", 1, 1027}, Case{"Madrid", 1026, 0},
                        Case{"Acme", 1, 1025}, Case{kLongLocation, 1025, 1029},
                        Case{KeepFirstUtf16Units(kLongLocation, 48), 1025, 1029}, Case{kLongLocation, 1, 0},
                        Case{"All Users", 999, 1}, Case{"madrid", 1025, 0}}) {
    EXPECT_EQ(Service::FindUserGroupId(list, c.name, c.parent), c.id) << c.name << " below " << c.parent;
  }
}

// ---- the group change of an existing user ----

TEST_F(UserGroupsTest, AnExistingUserChangesGroupOnlyWhenOutsideTheWantedBranch) {
  // The branch is A, then B, then C, with X beside it, and B is the wanted group in each case.
  // Being in B or C is fine; A is above the wanted group and therefore counts as outside.
  const std::string a = AddGroup("A", "1");
  const std::string b = AddGroup("B", a);
  const std::string c = AddGroup("C", b);
  const std::string x = AddGroup("X", "1");
  Service::UserGroupContext grouping;
  grouping.locationsOn = true;
  // No level is on here, so the mode decides alone: mode 2 still wants the change because the
  // account name is a level, while mode 1 wants none.
  const Service::UserGroupContext none;

  struct Case {
    const char* name;
    std::string current;
    const Service::UserGroupContext* ctx;
    int mode;
    bool change;
  };
  for (const Case& k : {Case{"below the wanted group", c, &grouping, 0, false},
                        Case{"the wanted group", b, &grouping, 0, false},
                        Case{"above the wanted group", a, &grouping, 0, true},
                        Case{"an unrelated group", x, &grouping, 0, true},
                        Case{"the root group", "1", &none, 2, true},
                        Case{"no group id", "", &grouping, 0, true},
                        Case{"no grouping in force", x, &none, 1, false}}) {
    TUser current, want;
    current.UserGroup().SetId(k.current);
    want.UserGroup().SetId(b);
    EXPECT_EQ(service_->UserGroupChangeWanted(current, want, *k.ctx, k.mode), k.change) << k.name;
  }
}

TEST_F(UserGroupsTest, TheBranchWalkEndsOnACycleAndRaisesAFailedRead) {
  // Status 200 turns the scripted failure into a scripted list, in which P and Q are each other's
  // parent. From 2000 the walk goes to 2001 and back to 2000 without meeting 1, so it has to
  // notice the cycle and answer false.
  bs2_->FailWith("GET", "user_groups", 200,
                 R"({"UserGroupCollection":{"total":"3","rows":[{"id":"1","name":"All Users"},)"
                 R"({"id":"2000","name":"P","parent_id":{"id":"2001"}},{"id":"2001","name":"Q","parent_id":{"id":"2000"}}]},)"
                 R"("Response":{"code":"0","message":"Success"}})");
  EXPECT_FALSE(service_->IsActualUserGroupId_in_the_SelectedTreeBranch(2000, 1));
  EXPECT_TRUE(service_->IsActualUserGroupId_in_the_SelectedTreeBranch(2000, 2001));

  bs2_->ClearFailures();
  bs2_->FailWith("GET", "user_groups", 503, "");
  // Caught by hand instead of with a throw assertion, because both the text and the passing() flag
  // of the error are checked.
  try {
    service_->IsActualUserGroupId_in_the_SelectedTreeBranch(2000, 1);
    ADD_FAILURE() << "nothing raised";
  } catch (const TBS2Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error on IsActualUserGroupId_in_the_SelectedTreeBranch->BS2_getUserGroups: Message=HTTPProtocolError:503");
    EXPECT_TRUE(e.passing());
  }
}

}  // namespace
