// Every reader of an id in a Factorial reply, fed the same reply with its ids written as JSON
// integers and as decimal texts: both forms read alike.
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Parameters.h"
#include "PunchPostFixture.h"
#include "TAPIRegistry.h"

namespace punchtest {
namespace {

using Service = TBS2_TemplateService_Service;

// The reply template with each "@<digits>" written as a number or as a decimal text.
std::string WithIds(const std::string& reply, bool asText) {
  // The marked digits are captured and written back with or without quotes: {"id":@12} becomes
  // {"id":12} or {"id":"12"}. Other numbers and texts of the reply stay as they are.
  return std::regex_replace(reply, std::regex("@([0-9]+)"), asText ? "\"$1\"" : "$1");
}

// The map is ordered by id, so the text is stable. Each entry ends in a space, and an empty name
// shows as "502= ".
std::string TableText(const std::map<std::int64_t, std::string>& table) {
  std::string text;
  for (const auto& [id, name] : table) text += std::to_string(id) + "=" + name + " ";
  return text;
}

class FactorialIdReadersTest : public PunchPostFixture {
 public:
  // The readers, each with what it read as text.
  std::string OpenShift() {
    // The flag and the id go into one text, so that a single comparison covers both.
    bool opened = false;
    std::string id, clockIn, clockOut;
    TUServiceProc::GetOpenShift("1", kEmployee, opened, id, clockIn, clockOut);
    return (opened ? "open " : "closed ") + id;
  }

  std::string TimeRecord() {
    bool opened = false;
    std::string subproject, clockIn, clockOut;
    // Asks for worker 9. The reply lists worker 19 first, so only an exact match on the worker
    // gives subproject 40 and not 41.
    TUServiceProc::GetProjectTimeRecord("1", "9", "7", opened, subproject, clockIn, clockOut);
    return (opened ? "open " : "closed ") + subproject;
  }

  std::string OpenedLeave() {
    service_->PostTimeOffLeave(kUser, kEmployee, "3", "2024-05-06T10:00:00.000+02:00", "", "", "");
    // The id of the created leave is read from the stored state, where the next punch would look
    // for it.
    return StateText(State());
  }

  std::string Sanctions() {
    SetString("absences_as_sanctions_selected_1", "3");
    return service_->GetDisciplinarySanctionsAbsences(reg_, 1);
  }

  std::string GroupTables() {
    SetBool("CB_legalentityname_to_biostarusergroups", true);
    SetBool("CB_locationname_to_biostarusergroups", true);
    SetBool("CB_link_factorial_teams_with_biostar_user_groups", true);
    // The three tables come back in one context, so their texts are joined with a label before
    // each.
    Service::UserGroupContext ctx;
    service_->LoadUserGroupTables(reg_, 1, false, ctx);
    return "legal entities " + TableText(ctx.legalEntities) + "locations " + TableText(ctx.locations) + "teams " +
           TableText(ctx.teams);
  }

 protected:
  // The values read are thrown away; the call is made for its deletion.
  void ForgetOpenLeave() {
    std::string type, leave, opened;
    ddbb_->GetAndDelete_timeOffLeaves(kUser, type, leave, opened);
  }

  TAPIRegistry reg_{Parameters::ConfigKey, true};
};

TEST_F(FactorialIdReadersTest, IdsReadAlikeAsNumbersAndAsTexts) {
  struct Reply {
    const char* method;
    const char* path;
    std::string body;
  };
  struct Case {
    const char* reader;
    std::vector<Reply> replies;
    // Takes the test as an argument, so the table can hold calls to its readers.
    std::function<std::string(FactorialIdReadersTest&)> read;
    std::string expected;
  };
  // In the first case 12 must win over 5, which needs a comparison as numbers: as texts, "5" would
  // come after "12". The team table is keyed by employee and not by team, and employee 502, who is
  // in two teams, gets an empty name.
  const std::vector<Case> cases = {
      {"open shift: the largest id",
       {{"GET", ".*/open_shifts", R"({"data":[{"id":@12,"employee_id":@501,"status":"opened","clock_in":"09:00"},
                                             {"id":@5,"employee_id":@501,"status":"opened","clock_in":"07:00"}]})"}},
       [](FactorialIdReadersTest& t) { return t.OpenShift(); }, "open 12"},
      {"project worker",
       {{"POST", ".*/project_workers", R"({"id":@77,"project_id":@12,"employee_id":@501})"}},
       [](FactorialIdReadersTest&) { return TUServiceProc::GetProjectWorkerId("1", "acme", kEmployee, "12"); }, "77"},
      {"time record of the worker and its subproject",
       {{"GET", ".*/time_records", R"({"data":[{"project_worker_id":@19,"subproject_id":@41,"clock_in":"08:00"},
                                               {"project_worker_id":@9,"subproject_id":@40,"clock_in":"09:00",
                                                "clock_out":null}]})"}},
       [](FactorialIdReadersTest& t) { return t.TimeRecord(); }, "open 40"},
      {"created leave",
       {{"POST", ".*/timeoff/leaves", R"({"id":@31,"employee_id":@501,"leave_type_id":@3})"}},
       [](FactorialIdReadersTest& t) { return t.OpenedLeave(); },
       "tnakey=- leave=3/31/2024-05-06T10:00:00.000+02:00 observation=-"},
      {"sanctioned employees",
       {{"GET", ".*/timeoff/leaves", R"({"data":[{"id":@1,"employee_id":@12},{"id":@2,"employee_id":@501}]})"}},
       [](FactorialIdReadersTest& t) { return t.Sanctions(); }, "#12#501#"},
      {"group name tables",
       {{"GET", ".*/legal_entities", R"({"data":[{"id":@2,"legal_name":"Acme SL"}]})"},
        {"GET", ".*/locations/locations", R"({"data":[{"id":@4,"name":"Port"}]})"},
        {"GET", ".*/teams/teams", R"({"data":[{"id":@1,"name":"Ops","employee_ids":[@501,@502]},
                                               {"id":@2,"name":"Night","employee_ids":[@502]}]})"}},
       [](FactorialIdReadersTest& t) { return t.GroupTables(); },
       "legal entities 2=Acme SL locations 4=Port teams 501=Ops 502= "},
  };
  for (const Case& c : cases) {
    for (const bool asText : {false, true}) {
      SCOPED_TRACE(std::string(c.reader) + (asText ? ", ids as texts" : ", ids as numbers"));
      // The prepared replies are set through the failure mechanism with status 200, so clearing
      // the failures removes those of the pass before.
      fake_.ClearFailures();
      // The leave reader stores an open leave for the user. Without this, its second pass would
      // start from the leave of the first.
      ForgetOpenLeave();
      for (const Reply& reply : c.replies) fake_.FailWith("acme", reply.method, reply.path, 200, WithIds(reply.body, asText));
      std::string read;
      try {
        read = c.read(*this);
      } catch (const std::exception& e) {
        // An exception becomes the text that was read, so it fails this comparison with its reason
        // and the remaining cases still run.
        read = std::string("raised: ") + e.what();
      }
      EXPECT_EQ(read, c.expected) << Log();
    }
  }
}

}  // namespace
}  // namespace punchtest
