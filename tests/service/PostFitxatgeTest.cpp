// Posting a queued punch to Factorial against the fake Factorial and vendor cloud: each mapping
// action's request, the observations, project starts, the recovery of refused clock actions, the
// notice mails, unified placeholders per account, the stop signals and the per-user state, and
// the time shift of the recovery posts.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FactorialSignal.h"
#include "OwnSideFailure.h"
#include "TDM_BS2API.h"
#include "fakes/FakeBioStar2.h"
#include "PunchPostFixture.h"
#include "UService_FuncionsParticulars.h"

namespace punchtest {
namespace {

using fakes::FakeFactorial;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The time of most punches here. It is compared as text, so its milliseconds and zone must come
// through unchanged.
constexpr const char* kT = "2024-03-12T10:30:00.000+01:00";
// Five seconds after the time above: where a repeated clock action lands when the recovery is set
// to add 5 seconds.
constexpr const char* kT5 = "2024-03-12T10:30:05.000+01:00";
// With the "exception" member a refusal counts as UNABLE_TO_CLOCK and starts the recovery of the
// action.
constexpr const char* kRefusedWithException =
    R"({"errors":{"exception":"Attendance::Shifts::Error","messages":["refused"]}})";
// Without that member the same refusal counts as MESSAGE_UNABLE_TO_CLOCK, which takes a different
// path.
constexpr const char* kRefusedWithMessages = R"({"errors":{"messages":["refused"]}})";

// The body of a punch at `t` with the members that follow the employee.
Json Body(const std::string& t, std::initializer_list<std::pair<const char*, Json>> rest = {}, int employee = 501) {
  // The members go in in the order the punch is expected to write them, because the requests are
  // compared as text. Further members follow the employee, and 501 is the employee of the usual
  // test user.
  Json body = Json::object();
  body["now"] = t;
  body["clock_time"] = t;
  body["employee_id"] = employee;
  for (const auto& [name, value] : rest) body[name] = value;
  return body;
}

class PostFitxatgeTest : public PunchPostFixture {};

// --- each mapping action ---

struct ActionCase {
  const char* name;
  const char* action;
  // What it means depends on the action: a location type for "in", a break configuration for
  // "start", a project for "pj-start".
  const char* id;
  const char* location;
  const char* lastAction;  // "" for none
  const char* lastId;
  const char* option;      // a rule's option switched on, or ""
  std::string expected;    // the one request
  // The action and id left in the user's state, written "action/id". It can differ from the key
  // that was pressed.
  const char* storedTnaKey;
};

class MappingActionTest : public PostFitxatgeTest, public ::testing::WithParamInterface<ActionCase> {};

// Plants the previous action in the store, makes one punch and compares the single request and the
// state left behind.
TEST_P(MappingActionTest, PostsItsEndpointAndBody) {
  const ActionCase& c = GetParam();
  SetAttendanceRules(false);
  MapKey(1, c.action, c.id, "", c.location);
  // Written straight to the store and not punched, so that the punch under test is the only one
  // that makes a request.
  if (*c.lastAction != '\0') SetLastAction(c.lastAction, c.lastId);
  if (*c.option != '\0') SetBool(c.option, true);

  Punch(1, kT);

  EXPECT_THAT(Calls(), ElementsAre(c.expected));
  // The stored key is what the next punch is judged by, so it is checked together with the
  // request.
  EXPECT_EQ(StateText(State()), std::string("tnakey=") + c.storedTnaKey + " leave=- observation=-");
}

// With this option a clock-in that follows a break start is posted as a break end, without
// location type or observations. The state still records the key as pressed, "in/office".
constexpr const char* kRule1 = "CB_change_clockin_to_breakend_if_last_punch_was_breakstart";
// With this option a break start that repeats the running configuration is posted as a break end
// and stored as "end/". Configuration 7 after 8 is no repeat and stays a break start.
constexpr const char* kRule6 = "settings_break_start_over_break_start";

// A blank id counts as no location type but is stored as it was written. A clock-out, a break end
// and a toggle carry no "observations" member when there is no text, while a clock-in and a break
// start send it empty. The last five cases turn on the previous action and the options.
INSTANTIATE_TEST_SUITE_P(
    Actions, MappingActionTest,
    ::testing::Values(
        ActionCase{"ClockIn", "in", "", "", "", "", "", Post(FakeFactorial::kClockIn, Body(kT, {{"observations", ""}})),
                   "in/"},
        ActionCase{"ClockInBlankIdSendsNoLocationType", "in", "  ", "", "", "", "",
                   Post(FakeFactorial::kClockIn, Body(kT, {{"observations", ""}})), "in/  "},
        ActionCase{"ClockInWithLocationTypeAndWorkplace", "in", "office", "4", "", "", "",
                   Post(FakeFactorial::kClockIn,
                        Body(kT, {{"workplace_id", 4}, {"location_type", "office"}, {"observations", ""}})),
                   "in/office"},
        ActionCase{"ClockOut", "out", "", "", "in", "", "", Post(FakeFactorial::kClockOut, Body(kT)), "out/"},
        ActionCase{"BreakStartWithConfiguration", "start", "7", "", "", "", "",
                   Post(FakeFactorial::kBreakStart,
                        Body(kT, {{"time_settings_break_configuration_id", 7}, {"observations", ""}})),
                   "start/7"},
        ActionCase{"BreakStartDefault", "start", "", "", "", "", "",
                   Post(FakeFactorial::kBreakStart, Body(kT, {{"observations", ""}})), "start/"},
        ActionCase{"BreakEnd", "end", "", "", "start", "7", "", Post(FakeFactorial::kBreakEnd, Body(kT)), "end/"},
        ActionCase{"Toggle", "io", "", "4", "", "", "", Post(FakeFactorial::kToggle, Body(kT, {{"workplace_id", 4}})),
                   "io/"},
        ActionCase{"ProjectEndIsAClockOut", "pj-end", "", "", "", "", "", Post(FakeFactorial::kClockOut, Body(kT)),
                   "pj-end/"},
        ActionCase{"ClockInAfterBreakStartEndsTheBreak", "in", "office", "", "start", "7", kRule1,
                   Post(FakeFactorial::kBreakEnd, Body(kT)), "in/office"},
        ActionCase{"ClockInAfterBreakStartWithTheOptionOff", "in", "office", "", "start", "7", "",
                   Post(FakeFactorial::kClockIn, Body(kT, {{"location_type", "office"}, {"observations", ""}})),
                   "in/office"},
        ActionCase{"SecondBreakStartOfTheSameConfigurationEndsTheBreak", "start", "7", "", "start", "7", kRule6,
                   Post(FakeFactorial::kBreakEnd,
                        Body(kT, {{"time_settings_break_configuration_id", 7}, {"observations", ""}})),
                   "end/"},
        ActionCase{"BreakStartOverAnotherConfigurationStaysABreakStart", "start", "7", "", "start", "8", kRule6,
                   Post(FakeFactorial::kBreakStart,
                        Body(kT, {{"time_settings_break_configuration_id", 7}, {"observations", ""}})),
                   "start/7"}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored state goes from "start/7" to "end/" at the third punch, so the fourth punch finds no
// break start before it and opens a new break.
TEST_F(PostFitxatgeTest, ThirdBreakStartOfTheSameConfigurationIsABreakStartAgain) {
  SetBool(kRule6, true);
  MapKey(1, "in");
  MapKey(2, "start", "7");
  Punch(1, "2024-03-12T08:00:00.000+01:00");
  Punch(2, "2024-03-12T10:00:00.000+01:00");
  Punch(2, "2024-03-12T10:15:00.000+01:00");
  Punch(2, "2024-03-12T12:00:00.000+01:00");

  std::vector<std::string> paths;
  // The statuses come from the fake's own attendance rules, so the sequence is also shown to be
  // one that it accepts.
  for (const auto& action : fake_.Data("acme").AttendanceActions()) {
    paths.push_back(action["action"].get<std::string>() + " " + std::to_string(action["status"].get<int>()));
  }
  EXPECT_THAT(paths, ElementsAre("clock_in 200", "break_start 200", "break_end 200", "break_start 200"));
  EXPECT_EQ(StateText(State()), "tnakey=start/7 leave=- observation=-");
}

TEST_F(PostFitxatgeTest, UnknownActionIsLoggedAndNothingPosted) {
  MapKey(1, "lunch-break");
  Punch(1, kT);
  EXPECT_THAT(Calls(), IsEmpty());
  // The body that would have been sent goes to the log, so the punch can be traced by hand.
  EXPECT_THAT(Log(), HasSubstr("**** UNKNOWN TNAKEY_URL = \"lunch-break\": BODY=" + Body(kT).dump()));
}

TEST_F(PostFitxatgeTest, MappingValueOfAnotherKindIsLoggedAndReadAsUnset) {
  SetAttendanceRules(false);
  MapKey(1, "in");
  // The location is read as a text. An integer under its name is treated as not set, so the body
  // has no "workplace_id" and the punch still goes out.
  SetInteger("10_tnakey_1_location_id", 4);
  Punch(1, kT);
  EXPECT_THAT(Calls(), ElementsAre(Post(FakeFactorial::kClockIn, Body(kT, {{"observations", ""}}))));
  EXPECT_THAT(Log(), HasSubstr("WARNING: \"10_tnakey_1_location_id\" string don't exists."));
}

TEST_F(PostFitxatgeTest, DebugLinesShowTheBodyBeforeAndAfterTheEmployeeId) {
  SetBool("CB_use_debug_info_in_log_file", true);
  SetAttendanceRules(false);
  MapKey(1, "in", "office");
  Punch(1, kT);

  // The first debug line is written before the employee is known, with the placeholder in its
  // place. Assigning to an existing member keeps its position, so the texts differ in that value
  // only.
  Json placeholder = Body(kT, {{"location_type", "office"}, {"observations", ""}});
  placeholder["employee_id"] = "%FACTORIAL_ID%";
  const std::string sent = Body(kT, {{"location_type", "office"}, {"observations", ""}}).dump();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("DEGUB \"PostFitxatge:\": user_id=U1 ==> /in Body: \r\n" + placeholder.dump()));
  EXPECT_THAT(log, HasSubstr("##clock in## [account_num=1] " + std::string(FakeFactorial::kClockIn) + ": " + sent));
  EXPECT_THAT(log, HasSubstr("clock_in: " + sent + " -> {"));
}

// A clock action of a user without an account is dropped with a log line and no failure. A project
// start of the same user does fail, as a later test shows.
TEST_F(PostFitxatgeTest, UserWithoutAccountIsLoggedAndDropped) {
  AddSecondAccount();
  SetBool("CB_use_debug_info_in_log_file", true);
  MapKey(1, "in");
  EXPECT_EQ(PunchFailure(1, kT, "", "U9"), "");
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("ERR PostFitxatge - User.Id. U9 without assigned account"));
  EXPECT_THAT(ErrorLog(),
              HasSubstr("##_account_assigned=False## [account_num=1] ERR PostFitxatge - User.Id. U9 without assigned account"));
}

// --- identifiers written as numbers ---

struct BadIdCase {
  const char* name;
  const char* title;
  const char* action;
  const char* id;
  const char* location;
  const char* cause;
};

class BadIdentifierTest : public PostFitxatgeTest, public ::testing::WithParamInterface<BadIdCase> {};

// The employee id, the workplace and the break configuration are written into the body as JSON
// numbers, so a text that is no number must stop the punch before a request is made.
TEST_P(BadIdentifierTest, FailsThePunchWithoutPosting) {
  const BadIdCase& c = GetParam();
  MapKey(1, c.action, c.id, "", c.location);
  std::string failure;
  try {
    Punch(1, kT, "", kUser, c.title);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The failure names the user, the time and the action before the cause, so that it can be
  // understood apart from the queue.
  EXPECT_EQ(failure, std::string("[User Id. U1] - ") + kT + " - tnakey=" + c.action + ": " + c.cause);
  EXPECT_THAT(Calls(), IsEmpty());
}

// The whole text must be a number. A title that starts with "5" and goes on with more members is
// refused and quoted in full, and an empty title is refused too.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, BadIdentifierTest,
    ::testing::Values(
        BadIdCase{"EmployeeTitleIsText", "abc", "in", "", "",
                  "User.Id. U1: the Factorial employee id \"abc\" is not a decimal integer"},
        BadIdCase{"EmployeeTitleInjectsMembers", "5, \"clock_time\": \"2000-01-01T00:00:00Z\"", "out", "", "",
                  "User.Id. U1: the Factorial employee id \"5, \"clock_time\": \"2000-01-01T00:00:00Z\"\" is not a "
                  "decimal integer"},
        BadIdCase{"EmptyTitle", "", "out", "", "", "User.Id. U1: the Factorial employee id \"\" is not a decimal integer"},
        BadIdCase{"WorkplaceIsText", "501", "in", "", "port", "\"workplace_id\" is not a valid id: \"port\""},
        BadIdCase{"BreakConfigurationIsText", "501", "start", "lunch", "",
                  "\"time_settings_break_configuration_id\" is not a valid id: \"lunch\""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- observations ---

TEST_F(PostFitxatgeTest, ObservationsFollowTheUsersPunches) {
  // One user makes all the punches in order, so each step starts from the observation the step
  // before left pending.
  SetAttendanceRules(false);
  MapKey(1, "in");
  MapKey(2, "out");
  MapKey(3, "end");
  MapKey(4, "start");
  struct Step {
    int key;
    const char* observation;
    std::optional<std::string> sent;  // the "observations" member, or none
    const char* pending;               // "-" for none
  };
  // Step 1 trims the text, sends it and keeps it pending. A clock-out without text leaves it
  // pending and sends none. The clock-out with "Gate \"B\"" sends both joined by " / " and clears
  // it. After that a break end sends only its own text, a break start without text sends an empty
  // member, and a break end without text sends no member.
  const std::vector<Step> steps = {
      {1, "  Morning shift ", "Morning shift", "Morning shift"},
      {2, "", std::nullopt, "Morning shift"},
      {2, "Gate \"B\"\t\n", "Morning shift / Gate \"B\"", "-"},
      {3, "Dock", "Dock", "-"},
      {4, "", "", "-"},
      {3, "", std::nullopt, "-"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i + 1));
    // Each step may make one request, so those of the earlier steps have to go first.
    fake_.ClearRequests();
    Punch(steps[i].key, kT, steps[i].observation);
    auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    Json body = requests[0].BodyJson();
    if (steps[i].sent) {
      // A missing member reads as null here and so fails the comparison instead of passing as an
      // empty text.
      EXPECT_EQ(body.value("observations", Json()), *steps[i].sent);
      EXPECT_EQ(body.items().begin().key(), "now");
      // The observation is added last, after the members that belong to the action.
      EXPECT_EQ((--body.end()).key(), "observations");
    } else {
      EXPECT_FALSE(body.contains("observations"));
    }
    // "-" stands for nothing pending, which sets it apart from an empty text that is pending.
    EXPECT_EQ(State().observation.value_or("-"), steps[i].pending);
  }
}

// --- project start ---

struct ProjectCase {
  const char* name;
  // Punched in order before the one under test, to open a project through the service itself.
  std::vector<const char*> earlierIds;  // earlier "pj-start" punches of the user
  bool earlierPlainClockIn;
  // Decides what a second start of the same project does: clock out when on, fail when off.
  bool projectOverProject;
  const char* id;
  std::vector<std::string> expected;  // the requests of the last punch
  const char* failure;                // its failure after "[User Id. U1] - <T> - tnakey=pj-start: ", or ""
};

constexpr const char* kT2 = "2024-03-12T12:00:00.000+01:00";

// A project start first posts the pair of project and employee to get the worker's id, which is
// 900 in the bodies expected below.
std::string ProjectWorkerPost(int project, int employee = 501) {
  return Post(FakeFactorial::kProjectWorkers, Json{{"project_id", project}, {"employee_id", employee}});
}
std::string OpenShiftsGet() { return std::string("GET ") + FakeFactorial::kOpenShifts + "?employee_ids[]=501"; }
// Time records are asked for by shift, so this request is made only once an open shift was found.
std::string TimeRecordsGet(int shift) {
  return std::string("GET ") + FakeFactorial::kTimeRecords + "?attendance_shift_ids[]=" + std::to_string(shift);
}

class ProjectStartTest : public PostFitxatgeTest, public ::testing::WithParamInterface<ProjectCase> {};

// Builds the user's history with real punches, forgets their requests, then makes the project
// start and compares every request it sends in order.
TEST_P(ProjectStartTest, FindsWorkerShiftAndRecord) {
  const ProjectCase& c = GetParam();
  SetAttendanceRules(false);
  SetBool("settings_project_id_over_project_id", c.projectOverProject);
  MapKey(1, "in");
  if (c.earlierPlainClockIn) Punch(1, "2024-03-12T08:00:00.000+01:00");
  for (const char* id : c.earlierIds) {
    // The same key is mapped anew for each earlier project, and once more below for the punch
    // under test.
    MapKey(2, "pj-start", id);
    Punch(2, "2024-03-12T08:00:00.000+01:00");
  }
  // Drops the requests of the history, which would otherwise stand before the expected ones.
  fake_.ClearRequests();
  MapKey(2, "pj-start", c.id);

  const std::string failure = PunchFailure(2, kT2);

  EXPECT_THAT(Calls(), ElementsAreArray(c.expected));
  EXPECT_EQ(failure, *c.failure == '\0' ? "" : std::string("[User Id. U1] - ") + kT2 + " - tnakey=pj-start: " + c.failure);
}

// In "s40p12" the subproject is 40 and the project 12. Without an open shift the time records are
// not asked for. A shift without a record of worker 900 leads to a clock-in. An open record leads
// to a clock-out with the subproject of that record, so a record without one sends null although
// the key says 40. With the option off the lookups are made but nothing is clocked. "s40" names no
// project and fails before the first request.
INSTANTIATE_TEST_SUITE_P(
    Projects, ProjectStartTest,
    ::testing::Values(
        ProjectCase{"SubprojectWithoutOpenShiftClocksIn", {}, false, false, "s40p12",
                    {ProjectWorkerPost(12), OpenShiftsGet(),
                     Post(FakeFactorial::kClockIn,
                          Body(kT2, {{"project_worker_id", 900}, {"subproject_id", 40}, {"observations", ""}}))},
                    ""},
        ProjectCase{"OpenShiftWithoutRecordOfTheWorkerClocksIn", {}, true, false, "p12",
                    {ProjectWorkerPost(12), OpenShiftsGet(), TimeRecordsGet(1),
                     Post(FakeFactorial::kClockIn, Body(kT2, {{"project_worker_id", 900}, {"observations", ""}}))},
                    ""},
        ProjectCase{"OpenRecordWithTheOptionOnClocksOut", {"s40p12"}, false, true, "s40p12",
                    {ProjectWorkerPost(12), OpenShiftsGet(), TimeRecordsGet(1),
                     Post(FakeFactorial::kClockOut, Body(kT2, {{"project_worker_id", 900}, {"subproject_id", 40}}))},
                    ""},
        ProjectCase{"OpenRecordWithoutSubprojectSendsNull", {"p12"}, false, true, "s40p12",
                    {ProjectWorkerPost(12), OpenShiftsGet(), TimeRecordsGet(1),
                     Post(FakeFactorial::kClockOut,
                          Body(kT2, {{"project_worker_id", 900}, {"subproject_id", nullptr}}))},
                    ""},
        ProjectCase{"OpenRecordWithTheOptionOffFails", {"s40p12"}, false, false, "s40p12",
                    {ProjectWorkerPost(12), OpenShiftsGet(), TimeRecordsGet(1)},
                    "\"pj_start\" over same \"pj_start\" from userId=501, project_id=12, subproject_id=40, "
                    "project_worker_id=900"},
        ProjectCase{"IdWithoutProjectFails", {}, false, false, "s40",
                    {}, "pj-start ==> project_id not defined: t_tnaKey_id=\"s40\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Factorial answers every id as a text; what the punches read from its replies (the leave, the
// project worker, the open shift and its time record) goes back as numbers, as does a break
// configuration unified from such a text.
TEST_F(PostFitxatgeTest, IdsAnsweredAsTextsGoBackAsNumbers) {
  SetBool("settings_project_id_over_project_id", true);
  SetString("unify_breaks_1", R"({"unify_name":"Lunch","acme":"7"})");
  fake_.Data("acme").SetWorkedMinutes(501, "2024-03-12", 0);
  // This key has no action, only a leave type, so its punch opens a leave and clocks nothing.
  MapKey(1, "", "", "3");
  MapKey(2, "pj-start", "s40p12");
  MapKey(3, "start", "%unify_breaks_1%");

  Punch(1, "2024-03-12T08:00:00.000+01:00");
  // Read before the next punch, because that one closes the leave and removes it from the state.
  const auto opened = State().timeOffLeave;
  ASSERT_TRUE(opened);
  const std::string leaveId = opened->leave_id;
  Punch(2, "2024-03-12T09:00:00.000+01:00");
  Punch(3, "2024-03-12T12:00:00.000+01:00");
  // The project opened at 09:00 still has an open record, so with the option on this second start
  // becomes a clock-out.
  Punch(2, "2024-03-12T13:00:00.000+01:00");

  const auto leaves = fake_.Data("acme").Records(Collection::kLeaves);
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaveId, std::to_string(leaves[0]["id"].get<std::int64_t>()));
  // The id kept as text must lead to the right leave when it is closed, and the leave must be
  // closed once.
  EXPECT_EQ(fake_.RequestsTo("acme", "PUT", std::string(FakeFactorial::kLeaves) + "/" + leaveId).size(), 1u);
  std::vector<std::string> posted;
  for (const Json& action : fake_.Data("acme").AttendanceActions()) {
    Json body = action["body"];
    // The times differ from punch to punch. Without them the comparison is about the ids, which
    // must appear without quotes.
    body.erase("now");
    body.erase("clock_time");
    posted.push_back(action["action"].get<std::string>() + " " + body.dump() + " " + action["status"].dump());
  }
  EXPECT_THAT(posted,
              ElementsAre(R"(clock_in {"employee_id":501,"project_worker_id":900,"subproject_id":40,"observations":""} 200)",
                          R"(break_start {"employee_id":501,"time_settings_break_configuration_id":7,"observations":""} 200)",
                          R"(clock_out {"employee_id":501,"project_worker_id":900,"subproject_id":40} 200)"));
  EXPECT_EQ(StateText(State()), "tnakey=pj-start/s40p12 leave=- observation=-");
}

// A project start needs the account for its lookups, so here the missing account is the punch's
// failure and not just a dropped punch.
TEST_F(PostFitxatgeTest, ProjectStartOfAUserWithoutAccountFails) {
  AddSecondAccount();
  SetBool("CB_use_debug_info_in_log_file", true);
  MapKey(1, "pj-start", "p12");
  EXPECT_EQ(PunchFailure(1, kT, "", "U9"),
            std::string("[User Id. U9] - ") + kT + " - tnakey=pj-start: User.Id. U9 without assigned account");
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(ErrorLog(),
              HasSubstr("##_account_assigned=False## [account_num=1] ERR PostFitxatge - User.Id. U9 without assigned account"));
}

// --- refused clock actions ---

struct Failure {
  // A pattern, so ".*" covers the part of the path between "/api/" and the endpoint.
  const char* pathPattern;
  int status;
  const char* body;
};

struct RefusalCase {
  const char* name;
  const char* action;
  bool autodefine;
  // Added to the time of the repeated action, so that it does not fall on the same moment as the
  // forced one.
  int seconds;
  bool projectOverProject;
  std::vector<Failure> failures;
  std::vector<std::string> expected;
  // Otherwise the beginning of the failure text, so a case can leave out what follows.
  const char* failure;  // "" when the punch is done
  const char* logLine;
};

// A clock-in is first tried again as a break end. Only when both are refused does the recovery
// force a clock-out.
const std::vector<Failure> kClockInAndBreakEndRefused = {{"/api/.*/shifts/clock_in", 422, kRefusedWithException},
                                                         {"/api/.*/shifts/break_end", 422, kRefusedWithException}};

class RefusalTest : public PostFitxatgeTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RecoversOrFailsAsConfigured) {
  const RefusalCase& c = GetParam();
  SetAttendanceRules(false);
  SetBool("REC_autodefine_in_out", c.autodefine);
  SetInteger("added_seconds_between_equal_clocks", c.seconds);
  SetBool("settings_project_id_over_project_id", c.projectOverProject);
  // Each refusal is used up by one request. The second clock-in of a recovery therefore goes
  // through, where a lasting refusal would end it.
  for (const auto& f : c.failures) fake_.FailWith("acme", "POST", f.pathPattern, f.status, f.body, 1);
  MapKey(1, c.action);

  const std::string failure = PunchFailure(1, kT, "Gate");

  EXPECT_THAT(Calls(), ElementsAreArray(c.expected));
  EXPECT_THAT(failure, StartsWith(c.failure));
  // An empty prefix matches every text, so a punch that should be done needs this stricter check.
  if (*c.failure == '\0') {
    EXPECT_EQ(failure, "");
  }
  EXPECT_THAT(Log(), HasSubstr(c.logLine));
}

// The refused action and its repetition carry the observation "Gate". The actions forced in
// between are sent without it.
const Json kInFull = Body(kT, {{"observations", "Gate"}});
const Json kOutFull = Body(kT, {{"observations", "Gate"}});

// A refused clock-in tries a break end, then a clock-out at 10:30:00 and the clock-in again at
// 10:30:05; with 0 seconds both have the same time. A refused clock-out forces a clock-in and
// repeats itself 5 seconds later. A refused break is logged as invalid and the punch counts as
// done, while a refused toggle fails. A refusal with only messages turns a clock-out into a
// clock-in when the project option is on. Status 400 is no refusal and fails the punch directly.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusalTest,
    ::testing::Values(
        RefusalCase{"ClockInWithoutAutodefine", "in", false, 5, false,
                    {{"/api/.*/shifts/clock_in", 422, kRefusedWithException}},
                    {Post(FakeFactorial::kClockIn, kInFull)},
                    "UNABLE_TO_CLOCK and NOT AUTODEFINE INOUT --> [User Id. U1] - 2024-03-12T10:30:00.000+01:00 - "
                    "tnakey=in: UNABLE_TO_CLOCK",
                    ""},
        RefusalCase{"ClockInEndsABreakInstead", "in", true, 5, false,
                    {{"/api/.*/shifts/clock_in", 422, kRefusedWithException}},
                    {Post(FakeFactorial::kClockIn, kInFull), Post(FakeFactorial::kBreakEnd, Body(kT))}, "",
                    "==> UNABLE_TO_CLOCK \"clock_in\" ==> \"breaks/end\" -->"},
        RefusalCase{"ClockInForcesAClockOut", "in", true, 5, false, kClockInAndBreakEndRefused,
                    {Post(FakeFactorial::kClockIn, kInFull), Post(FakeFactorial::kBreakEnd, Body(kT)),
                     Post(FakeFactorial::kClockOut, Body(kT)),
                     Post(FakeFactorial::kClockIn, Body(kT5, {{"observations", "Gate"}}))},
                    "", "==> UNABLE_TO_CLOCK \"clock_in\" ==> UNABLE_TO_CLOCK \"breaks/end\" ==> \"clock_out\" -->"},
        RefusalCase{"ClockInForcedWithoutSecondsKeepsEqualTimes", "in", true, 0, false, kClockInAndBreakEndRefused,
                    {Post(FakeFactorial::kClockIn, kInFull), Post(FakeFactorial::kBreakEnd, Body(kT)),
                     Post(FakeFactorial::kClockOut, Body(kT)), Post(FakeFactorial::kClockIn, kInFull)},
                    "", "==> UNABLE_TO_CLOCK \"clock_in\" ==> UNABLE_TO_CLOCK \"breaks/end\" ==> \"clock_out\" -->"},
        RefusalCase{"ClockOutForcesAClockIn", "out", true, 5, false,
                    {{"/api/.*/shifts/clock_out", 409, kRefusedWithException}},
                    {Post(FakeFactorial::kClockOut, kOutFull), Post(FakeFactorial::kClockIn, Body(kT)),
                     Post(FakeFactorial::kClockOut, Body(kT5, {{"observations", "Gate"}}))},
                    "", "==> UNABLE_TO_CLOCK \"clock_out\" ==> \"clock_in\" -->"},
        RefusalCase{"BreakStartIsAnInvalidBreak", "start", true, 5, false,
                    {{"/api/.*/shifts/break_start", 422, kRefusedWithException}},
                    {Post(FakeFactorial::kBreakStart, Body(kT, {{"observations", "Gate"}}))}, "",
                    "[User Id. U1] - INVALID \"break_start\" at 2024-03-12T10:30:00.000+01:00"},
        RefusalCase{"BreakEndIsAnInvalidBreak", "end", true, 5, false,
                    {{"/api/.*/shifts/break_end", 422, kRefusedWithException}},
                    {Post(FakeFactorial::kBreakEnd, Body(kT, {{"observations", "Gate"}}))}, "",
                    "[User Id. U1] - INVALID \"break_end\" at 2024-03-12T10:30:00.000+01:00"},
        RefusalCase{"ToggleIsInvalid", "io", true, 5, false,
                    {{"/api/.*/shifts/toggle_clock", 422, kRefusedWithException}},
                    {Post(FakeFactorial::kToggle, Body(kT, {{"observations", "Gate"}}))},
                    "Error: TNAKey \"io\" at 2024-03-12T10:30:00.000+01:00, INVALID", ""},
        RefusalCase{"ClockOutRefusedWithAMessageBecomesAClockIn", "out", true, 5, true,
                    {{"/api/.*/shifts/clock_out", 409, kRefusedWithMessages}},
                    {Post(FakeFactorial::kClockOut, kOutFull), Post(FakeFactorial::kClockIn, kOutFull)}, "",
                    "==> MESSAGE_UNABLE_TO_CLOCK_OUT ==> \"clock_in\""},
        RefusalCase{"ClockOutRefusedWithAMessageWithoutTheOption", "out", true, 5, false,
                    {{"/api/.*/shifts/clock_out", 409, kRefusedWithMessages}},
                    {Post(FakeFactorial::kClockOut, kOutFull)},
                    "[User Id. U1] - 2024-03-12T10:30:00.000+01:00 - tnakey=out: MESSAGE_UNABLE_TO_CLOCK", ""},
        RefusalCase{"OtherFailureIsThePunchsFailure", "out", true, 5, false,
                    {{"/api/.*/shifts/clock_out", 400, ""}},
                    {Post(FakeFactorial::kClockOut, kOutFull)},
                    "[User Id. U1] - 2024-03-12T10:30:00.000+01:00 - tnakey=out: ERROR FACTORIAL -> \r\n"
                    "  -->Status Code / Text: 400",
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The log is never emptied, so the punch without debug lines has to come first. The refusal has no
// count and meets both punches.
TEST_F(PostFitxatgeTest, RefusalShowsItsActionInTheDebugLines) {
  SetAttendanceRules(false);
  MapKey(1, "out");
  fake_.FailWith("acme", "POST", "/api/.*/shifts/clock_out", 409, kRefusedWithException);
  PunchFailure(1, kT);
  EXPECT_THAT(Log(), Not(HasSubstr("##UnableToClock##")));

  SetBool("CB_use_debug_info_in_log_file", true);
  PunchFailure(1, kT);
  EXPECT_THAT(Log(), HasSubstr("##UnableToClock## \"out\""));
}

// No refusal is prepared here. The fake itself rejects the second clock-in because the shift of
// 08:00 is open, and the break end because no break is running. The forced clock-out at 10:30:00
// and the clock-in at 10:30:02 then succeed.
TEST_F(PostFitxatgeTest, RealRefusalOfAClockInOverAnOpenShiftIsRecovered) {
  SetBool("REC_autodefine_in_out", true);
  SetInteger("added_seconds_between_equal_clocks", 2);
  MapKey(1, "in");
  Punch(1, "2024-03-12T08:00:00.000+01:00");
  Punch(1, kT);

  std::vector<std::string> actions;
  for (const auto& action : fake_.Data("acme").AttendanceActions()) {
    actions.push_back(action["action"].get<std::string>() + " " + std::to_string(action["status"].get<int>()) + " " +
                      action["body"]["clock_time"].get<std::string>());
  }
  EXPECT_THAT(actions, ElementsAre("clock_in 200 2024-03-12T08:00:00.000+01:00",
                                   "clock_in 422 2024-03-12T10:30:00.000+01:00",
                                   "break_end 422 2024-03-12T10:30:00.000+01:00",
                                   "clock_out 200 2024-03-12T10:30:00.000+01:00",
                                   "clock_in 200 2024-03-12T10:30:02.000+01:00"));
}

// --- notices ---

struct NoticeCase {
  const char* name;
  const char* action;          // the refused action
  const char* enableSetting;
  const char* addressSetting;
  // An address given here goes before the employee's own. A blank text or the word EMPTY leaves
  // the choice to the employee's address.
  const char* configured;
  const char* userEmail;
  const char* to;              // "" when no mail is sent
  const char* subject;
  const char* body;
  const char* logLine;
};

class NoticeTest : public PostFitxatgeTest, public ::testing::WithParamInterface<NoticeCase> {};

// Causes one refusal, lets the punch recover and looks at the mail that the vendor cloud received.
TEST_P(NoticeTest, MailsTheRightPeople) {
  const NoticeCase& c = GetParam();
  SetAttendanceRules(false);
  SetBool("REC_autodefine_in_out", true);
  SetBool(c.enableSetting, true);
  SetString(c.addressSetting, c.configured);
  fake_.FailWith("acme", "POST", std::string("/api/.*/shifts/") + c.action, 422, kRefusedWithException, 1);
  // Only two actions are refused here: a clock-out leads to the forced attendance notice, a break
  // start to the invalid break notice.
  MapKey(1, std::string(c.action) == "clock_out" ? "out" : "start");

  // A notice without an address to go to is only logged and must not fail a punch that was already
  // recovered.
  EXPECT_NO_THROW(Punch(1, kT, "", kUser, kEmployee, c.userEmail));

  auto mails = cloud_.Mails();
  if (*c.to == '\0') {
    EXPECT_THAT(mails, IsEmpty());
  } else {
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].to, c.to);
    EXPECT_EQ(mails[0].subject, c.subject);
    EXPECT_EQ(mails[0].body, c.body);
  }
  EXPECT_THAT(Log(), HasSubstr(c.logLine));
}

// The employee's name contains "<", ">" and "&". The mail is HTML and must show them escaped,
// while the log lines below have the name as it is.
constexpr const char* kForcedBody =
    "<p><b><u>Forced Attendance</b></u><br>User: Ona &lt;Mas&gt; &amp; Co (Id.U1)<br>'/clock_in' at "
    "2024-03-12T10:30:00.000+01:00' to enable 'clock_out'</p>";
constexpr const char* kInvalidBody =
    "<p><b><u>Invalid break_start</b></u><br>User: Ona &lt;Mas&gt; &amp; Co (Id.U1)<br>break_start at "
    "2024-03-12T10:30:00.000+01:00</p>";

// The word is accepted in any case and with spaces around it: " empty " works like "EMPTY". If the
// employee has no address either, no mail goes out and the log has the text of the notice instead.
INSTANTIATE_TEST_SUITE_P(
    Notices, NoticeTest,
    ::testing::Values(
        NoticeCase{"ForcedAttendanceToTheUser", "clock_out", "CB_send_email_on_forced_attendance",
                   "E_send_email_on_forced_attendance", " ", "ona@example.com", "ona@example.com",
                   "Dodadir 2 ed Aveduzozo - Forced Attendance", kForcedBody,
                   "+ Send Email to \"ona@example.com\" on \"Forced Attendance\""},
        NoticeCase{"ForcedAttendanceToTheConfiguredAddress", "clock_out", "CB_send_email_on_forced_attendance",
                   "E_send_email_on_forced_attendance", "boss@example.com", "ona@example.com", "boss@example.com",
                   "Dodadir 2 ed Aveduzozo - Forced Attendance", kForcedBody,
                   "+ Send Email to \"boss@example.com\" on \"Forced Attendance\""},
        NoticeCase{"ForcedAttendanceWithoutAnyAddress", "clock_out", "CB_send_email_on_forced_attendance",
                   "E_send_email_on_forced_attendance", "", " ", "", "", "",
                   "ERROR: \"Employee eMail NOT FOUND\" on sending \"Forced Attendance\" eMail to Ona <Mas> & Co "
                   "(Id.U1): '/clock_in' at 2024-03-12T10:30:00.000+01:00' to enable 'clock_out'"},
        NoticeCase{"InvalidBreakToTheUser", "break_start", "CB_send_email_on_invalid_break",
                   "E_send_email_on_invalid_break", "", "ona@example.com", "ona@example.com",
                   "Dodadir 2 ed Aveduzozo - Invalid break_start", kInvalidBody,
                   "Send Email to \"ona@example.com\" on \"Invalid break_start\""},
        // The prompt offers the word EMPTY for the employee's own address.
        NoticeCase{"ForcedAttendanceWordEmptyToTheUser", "clock_out", "CB_send_email_on_forced_attendance",
                   "E_send_email_on_forced_attendance", "EMPTY", "ona@example.com", "ona@example.com",
                   "Dodadir 2 ed Aveduzozo - Forced Attendance", kForcedBody,
                   "+ Send Email to \"ona@example.com\" on \"Forced Attendance\""},
        NoticeCase{"InvalidBreakWordEmptyInAnyCaseToTheUser", "break_start", "CB_send_email_on_invalid_break",
                   "E_send_email_on_invalid_break", " empty ", "ona@example.com", "ona@example.com",
                   "Dodadir 2 ed Aveduzozo - Invalid break_start", kInvalidBody,
                   "Send Email to \"ona@example.com\" on \"Invalid break_start\""},
        NoticeCase{"ForcedAttendanceWordEmptyWithoutUserAddress", "clock_out", "CB_send_email_on_forced_attendance",
                   "E_send_email_on_forced_attendance", "Empty", "", "", "", "",
                   "ERROR: \"Employee eMail NOT FOUND\" on sending \"Forced Attendance\" eMail to Ona <Mas> & Co "
                   "(Id.U1): '/clock_in' at 2024-03-12T10:30:00.000+01:00' to enable 'clock_out'"},
        NoticeCase{"InvalidBreakWithoutAnyAddress", "break_start", "CB_send_email_on_invalid_break",
                   "E_send_email_on_invalid_break", "", "", "", "", "",
                   "ERROR: \"Employee eMail NOT FOUND\" on sending \"Invalid break_start\" eMail to Ona <Mas> & Co "
                   "(Id.U1) at 2024-03-12T10:30:00.000+01:00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both kinds of refusal happen, so both notices would be due. Neither a mail nor a request to the
// mail endpoint may follow.
TEST_F(PostFitxatgeTest, NoticesSwitchedOffSendNoMail) {
  SetAttendanceRules(false);
  SetBool("REC_autodefine_in_out", true);
  fake_.FailWith("acme", "POST", "/api/.*/shifts/clock_out", 422, kRefusedWithException, 1);
  fake_.FailWith("acme", "POST", "/api/.*/shifts/break_start", 422, kRefusedWithException, 1);
  MapKey(1, "out");
  MapKey(2, "start");
  Punch(1, kT);
  Punch(2, kT2);
  EXPECT_THAT(cloud_.Mails(), IsEmpty());
  EXPECT_THAT(cloud_.RequestsTo("/send_email"), IsEmpty());
}

// The notice is sent after the recovery, so its failure comes when the clock actions are already
// posted.
TEST_F(PostFitxatgeTest, RefusedMailFailsThePunchAfterItsPosts) {
  SetAttendanceRules(false);
  SetBool("REC_autodefine_in_out", true);
  SetBool("CB_send_email_on_forced_attendance", true);
  cloud_.SetRefusal("/send_email", "KO", "relay down");
  fake_.FailWith("acme", "POST", "/api/.*/shifts/clock_out", 422, kRefusedWithException, 1);
  MapKey(1, "out");

  EXPECT_THAT(PunchFailure(1, kT), StartsWith("ERROR POST-> apiOrrinsetKeepAlive.send_email:"));
  // The refused clock-out, the forced clock-in and the repeated clock-out.
  EXPECT_EQ(Calls().size(), 3u);
}

// --- unified placeholders ---

struct UnifyCase {
  const char* name;
  const char* user;
  const char* action;
  const char* id;
  const char* leaveType;
  // Needed for the option that turns a repeated break start into a break end.
  bool earlierSameStart;  // the user's last punch was this same break start
  const char* account;
  std::string expected;   // the first request to the account, "" for none at all
  const char* logLine;
};

class UnifiedPlaceholderTest : public PostFitxatgeTest, public ::testing::WithParamInterface<UnifyCase> {};

// Gives two accounts different ids for the same unified names, punches for a user of one of them
// and checks that the id of that account is sent, and sent nowhere else.
TEST_P(UnifiedPlaceholderTest, ResolvesForTheUsersAccount) {
  const UnifyCase& c = GetParam();
  AddSecondAccount();
  SetAttendanceRules(false);
  SetBool(kRule6, true);
  SetString("unify_breaks_1", R"({"unify_name":"Lunch","acme":"7","globex":"70"})");
  // Known by name in the second account but without an id there, which is the case that must not
  // be posted.
  SetString("unify_breaks_2", R"({"unify_name":"Coffee","acme":"8","globex":""})");
  // The accounts stand in the other order here, so a lookup by position instead of by name would
  // pick the wrong id.
  SetString("unify_projects_1", R"({"unify_name":"Dock","globex":"120","acme":"12"})");
  SetString("unify_leavetypes_1", R"({"unify_name":"Medical","acme":"3","globex":"30"})");
  MapKey(1, c.action, c.id, c.leaveType);
  // Stored with the placeholder, not with the id it stands for, so the repeat has to be recognised
  // in that form.
  if (c.earlierSameStart) SetLastAction(c.action, c.id, c.user);

  const std::string failure = PunchFailure(1, kT, "", c.user);

  const auto calls = Calls(c.account);
  if (c.expected.empty()) {
    EXPECT_THAT(Calls(), IsEmpty());
  } else {
    ASSERT_FALSE(calls.empty()) << failure;
    // Only the first request is compared, since a project start goes on with lookups after it.
    EXPECT_EQ(calls[0], c.expected);
    // The calls of the one account must be all the calls there are.
    EXPECT_EQ(calls.size(), Calls().size()) << "a request went to another account";
  }
  EXPECT_THAT(Log(), HasSubstr(c.logLine));
}

// User U2 is employee 601 of "globex", so "%unify_breaks_1%" becomes 70 there and 7 for U1 in
// "acme". A placeholder may also be part of an id: "p%unify_projects_1%" becomes project 120. The
// leave takes its date and its start time 10:30 from the time of the punch. The break without an
// id for the account leaves only a warning.
INSTANTIATE_TEST_SUITE_P(
    Unified, UnifiedPlaceholderTest,
    ::testing::Values(
        UnifyCase{"BreakOfTheSecondAccount", "U2", "start", "%unify_breaks_1%", "", false, "globex",
                  Post(FakeFactorial::kBreakStart,
                       Body(kT, {{"time_settings_break_configuration_id", 70}, {"observations", ""}}, 601)),
                  "break_start: "},
        UnifyCase{"BreakOfTheFirstAccount", "U1", "start", "%unify_breaks_1%", "", false, "acme",
                  Post(FakeFactorial::kBreakStart,
                       Body(kT, {{"time_settings_break_configuration_id", 7}, {"observations", ""}})),
                  "break_start: "},
        UnifyCase{"BreakEndOfASecondBreakStart", "U2", "start", "%unify_breaks_1%", "", true, "globex",
                  Post(FakeFactorial::kBreakEnd,
                       Body(kT, {{"time_settings_break_configuration_id", 70}, {"observations", ""}}, 601)),
                  "break_end: "},
        UnifyCase{"ProjectOfTheSecondAccount", "U2", "pj-start", "p%unify_projects_1%", "", false, "globex",
                  ProjectWorkerPost(120, 601), ""},
        UnifyCase{"LeaveTypeOfTheSecondAccount", "U2", "", "", "%unify_leavetypes_1%", false, "globex",
                  Post(FakeFactorial::kLeaves, Json{{"employee_id", 601},
                                                    {"leave_type_id", 30},
                                                    {"start_on", "2024-03-12"},
                                                    {"start_time", "10:30"},
                                                    {"finish_on", "2024-03-12"},
                                                    {"hours_amount_in_cents", 1},
                                                    {"description", "---"}}),
                  "->ABSENCE account:2 --> Create a Leave: POST "},
        UnifyCase{"BreakWithoutIdForTheAccountIsNotPosted", "U2", "start", "%unify_breaks_2%", "", false, "globex", "",
                  "WARNING: break_start -> \"unify_breaks_2\" not defined in account \"globex\" (body = "}),
    [](const auto& info) { return std::string(info.param.name); });

// With one account nothing has to be chosen, but the placeholder still needs the account's name to
// find its id, 7 and not 70.
TEST_F(PostFitxatgeTest, SingleAccountResolvesPlaceholdersByItsConfiguredName) {
  SetAttendanceRules(false);
  SetString("unify_breaks_1", R"({"unify_name":"Lunch","acme":"7","globex":"70"})");
  MapKey(1, "start", "%unify_breaks_1%");
  Punch(1, kT);
  EXPECT_THAT(Calls(), ElementsAre(Post(FakeFactorial::kBreakStart,
                                        Body(kT, {{"time_settings_break_configuration_id", 7}, {"observations", ""}}))));
}

// --- stop signals and the per-user state ---

struct SignalCase {
  const char* name;
  const char* action;
  const char* id;
  // Each is answered once. They lead the punch into a recovery, so that the failure strikes in the
  // middle of it.
  std::vector<Failure> refusals;  // answered before the failing call
  const char* failingPath;
  int status;                     // 0: the connection is closed without an answer
  const char* signal;
};

class StopSignalTest : public PostFitxatgeTest, public ::testing::WithParamInterface<SignalCase> {};

// Such a failure concerns Factorial as a whole and not this punch, which may be tried again later.
// The user's state must then be what it was before, or the next attempt would be judged by a punch
// that was not completed.
TEST_P(StopSignalTest, PropagatesAndLeavesTheUsersStateAsBefore) {
  const SignalCase& c = GetParam();
  SetAttendanceRules(false);
  SetBool("REC_autodefine_in_out", true);
  SetBool(kRule6, true);
  // The key also has a leave type, so a punch that got through would deal with the open leave as
  // well.
  MapKey(1, c.action, c.id, "3");
  // Last action, open leave and pending observation are all filled, so a change to one of them
  // shows in the comparison.
  SetLastAction("start", "7");
  ddbb_->Set_timeOffLeaves(kUser, "3", "77", "2024-03-12T09:00:00.000+01:00");
  ddbb_->Insert_Observations(kUser, "Morning");
  const std::string before = StateText(State());
  for (const auto& f : c.refusals) fake_.FailWith("acme", "POST", f.pathPattern, f.status, f.body, 1);
  if (c.status == 0) {
    // The method is left empty because the failing path belongs to a POST for the clock actions
    // and to a GET for the lookups.
    fake_.FailCloseConnection("acme", "", c.failingPath, 1);
  } else {
    fake_.FailWith("acme", "", c.failingPath, c.status, "", -1);
  }

  std::string signal;
  try {
    Punch(1, kT, "Gate");
  } catch (const std::exception& e) {
    signal = FactorialSignal::SignalOf(e);
  }

  EXPECT_EQ(signal, c.signal);
  EXPECT_EQ(StateText(State()), before);
  // The open leave 77 was neither closed nor followed by a new one.
  EXPECT_THAT(fake_.RequestsTo("acme", "PUT", std::string(FakeFactorial::kLeaves) + "/77"), IsEmpty());
  EXPECT_THAT(fake_.RequestsTo("acme", "POST", FakeFactorial::kLeaves), IsEmpty());
}

// A rate limit, 429, gives the same signal as a server failure. Its case fails on break_end
// because the stored "start/7" turns the repeated break start into a break end. In the last case
// the clock-out has already been accepted when the closing of the leave fails, and the state must
// still be as before.
INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalTest,
    ::testing::Values(
        SignalCase{"ServerFailure", "out", "", {}, "/api/.*/shifts/clock_out", 503, FactorialSignal::kErrorCode50x},
        SignalCase{"RateLimit", "start", "7", {}, "/api/.*/shifts/break_end", 429, FactorialSignal::kErrorCode50x},
        SignalCase{"NoAnswer", "out", "", {}, "/api/.*/shifts/clock_out", 0, FactorialSignal::kNoAnswer},
        SignalCase{"CredentialsRefused", "out", "", {}, "/api/.*/shifts/clock_out", 401, FactorialSignal::kErrorAuth},
        SignalCase{"ForcedClockInOfARecovery", "out", "",
                   {{"/api/.*/shifts/clock_out", 422, kRefusedWithException}}, "/api/.*/shifts/clock_in", 503,
                   FactorialSignal::kErrorCode50x},
        SignalCase{"BreakEndTriedForARefusedClockIn", "in", "",
                   {{"/api/.*/shifts/clock_in", 422, kRefusedWithException}}, "/api/.*/shifts/break_end", 503,
                   FactorialSignal::kErrorCode50x},
        SignalCase{"OpenShiftLookupOfAProjectStart", "pj-start", "p12", {}, "/api/.*/attendance/open_shifts", 503,
                   FactorialSignal::kErrorCode50x},
        SignalCase{"LeaveCloseOfALeaveOnlyKey", "", "", {}, "/api/.*/attendance/estimated_times", 503,
                   FactorialSignal::kErrorCode50x},
        SignalCase{"LeaveCloseAfterTheClockOut", "out", "", {}, "/api/.*/attendance/worked_times", 0,
                   FactorialSignal::kNoAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

// The account lookup asks BioStar 2, which is gone: for a clock action and for a key that only
// handles a leave, the punch fails as passing and the user's state is as before.
class BioStar2OutageTest : public PostFitxatgeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BioStar2OutageTest, LeavesTheUsersStateAsBefore) {
  const std::string action = GetParam();
  AddSecondAccount();
  // An account remembered from an earlier test would answer the lookup without asking BioStar 2.
  TUServiceProc::ClearAccountCache();
  SetInteger("CB_enable_multi_account", 1);
  fakes::FakeBioStar2 bs2("admin", "secret");
  TResponse response;
  DM_BS2API->Login(response, bs2.BaseUrl(), "admin", "secret", "");
  // Stopped only after the login, so the failure comes from the lookup made by the punch and not
  // from a missing session.
  bs2.Stop();
  MapKey(1, action, "", "3");
  ddbb_->Set_timeOffLeaves(kUser, "3", "77", "2024-03-12T09:00:00.000+01:00");
  ddbb_->Insert_Observations(kUser, "Morning");
  const std::string before = StateText(State());

  bool passing = false;
  std::string text;
  try {
    Punch(1, kT, "Gate");
  } catch (const TBS2Error& e) {
    passing = e.passing();
    text = e.what();
  }

  // Marks the failure as one that will pass, so the punch is not given up for good.
  EXPECT_TRUE(passing);
  EXPECT_THAT(text, StartsWith(std::string("[User Id. U1] - ") + kT + " - tnakey=" + action + ": "));
  EXPECT_THAT(text, HasSubstr("ERR UServiceProc.LocalitzarAccount on Reading User.Id. U1 - "));
  EXPECT_EQ(StateText(State()), before);
  // Without an account no request may go to Factorial, since it could reach the wrong one.
  EXPECT_THAT(Calls(), IsEmpty());
}

// The parameter of the second case is empty and cannot serve as a test name, so the names are
// chosen here.
INSTANTIATE_TEST_SUITE_P(Actions, BioStar2OutageTest, ::testing::Values("out", ""),
                         [](const auto& info) { return std::string(*info.param ? "ClockOut" : "LeaveOnly"); });

struct MissingSettingCase {
  const char* name;
  const char* action;
  const char* id;
  const char* setting;  // emptied
};

class MissingSettingTest : public PostFitxatgeTest, public ::testing::WithParamInterface<MissingSettingCase> {};

// A setting that is missing concerns the account and not the punch. The error therefore carries
// the account's number, and it has to come before the first request so that nothing is half done.
TEST_P(MissingSettingTest, HoldsTheAccountBeforeAnyRequestAndLeavesTheUsersState) {
  const MissingSettingCase& c = GetParam();
  MapKey(1, c.action, c.id, "3");
  SetLastAction("in", "");
  ddbb_->Insert_Observations(kUser, "Morning");
  // Emptied after the key is mapped and the state is filled, so the punch is the first to meet the
  // gap.
  SetString(c.setting, "");
  const std::string before = StateText(State());

  int account = 0;
  std::string text;
  try {
    // Both the account number and the name of the setting are needed from the error, so it is
    // caught by its own type.
    Punch(1, kT, "Gate");
  } catch (const MissingSettingError& e) {
    account = e.account();
    text = e.what();
  }

  EXPECT_EQ(account, 1);
  EXPECT_THAT(text, HasSubstr(c.setting));
  EXPECT_EQ(StateText(State()), before);
  EXPECT_THAT(Calls(), IsEmpty());
}

// The settings are read at different points: for the account, for a clock action, for a project
// lookup and for a leave. The last key has no action, so only the path for leaves can stop it.
INSTANTIATE_TEST_SUITE_P(
    Settings, MissingSettingTest,
    ::testing::Values(MissingSettingCase{"AccountUrl", "out", "", "factorial-api-url-1"},
                      MissingSettingCase{"ClockOutPath", "out", "", "endpoint_clock_out"},
                      MissingSettingCase{"ProjectWorkersPath", "pj-start", "p12",
                                         "endpoint_project_management_project_workers"},
                      MissingSettingCase{"LeavesPathOfALeaveOnlyKey", "", "", "endpoint_timeoff_leaves"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the stop signals. Status 400 is final for this punch, so the state moves on:
// "out/" is recorded and the pending "Morning" is gone. The leave 77 stays open, because the punch
// failed before it could be closed.
TEST_F(PostFitxatgeTest, FinalFailureRecordsTheActionAndKeepsTheOpenLeaveForTheNextPunch) {
  SetAttendanceRules(false);
  MapKey(1, "out");
  ddbb_->Set_timeOffLeaves(kUser, "3", "77", "2024-03-12T09:00:00.000+01:00");
  ddbb_->Insert_Observations(kUser, "Morning");
  fake_.FailWith("acme", "POST", "/api/.*/shifts/clock_out", 400, "", 1);

  EXPECT_THAT(PunchFailure(1, kT, "Gate"), StartsWith("[User Id. U1] - "));
  EXPECT_EQ(StateText(State()), "tnakey=out/ leave=3/77/2024-03-12T09:00:00.000+01:00 observation=-");
}

// --- the time shift of recovery posts ---

TEST(AddSecondsToISO8601Test, MovesTheWallClockAndKeepsTheZone) {
  struct Case {
    const char* text;
    int seconds;
    const char* expected;
  };
  // The time moves as written and the zone is only carried along: 08:59:58 plus 5 gives 09:00:03.
  // The carry goes through day, leap day and year. Missing milliseconds are added as ".000", given
  // ones are kept, a missing zone stays missing, and negative seconds go back.
  const Case cases[] = {
      {"2024-03-01T08:59:58.000+01:00", 5, "2024-03-01T09:00:03.000+01:00"},
      {"2024-03-01T23:59:59.500Z", 1, "2024-03-02T00:00:00.500Z"},
      {"2024-02-28T23:59:59.000-05:30", 1, "2024-02-29T00:00:00.000-05:30"},
      {"2024-12-31T23:59:30+00:00", 45, "2025-01-01T00:00:15.000+00:00"},
      {"2024-03-31T01:59:59.000+01:00", 1, "2024-03-31T02:00:00.000+01:00"},  // no zone rules applied
      {"2024-03-01T10:00:00", 60, "2024-03-01T10:01:00.000"},
      {"2024-03-01T10:00:00.000+01:00", -30, "2024-03-01T09:59:30.000+01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(AddSecondsToISO8601(c.text, c.seconds), c.expected) << c.text;
  // A text that is no time raises an error, so it cannot be sent on as if it had been moved.
  EXPECT_THROW(AddSecondsToISO8601("yesterday", 5), std::runtime_error);
  EXPECT_THROW(AddSecondsToISO8601("", 5), std::runtime_error);
}

TEST(AddSecondsToJSONDatesTest, ShiftsOnlyTheListedTextMembers) {
  Json body = Json::parse(R"({"now":"2024-03-01T08:00:00.000+01:00","clock_time":"2024-03-01T08:00:00.000+01:00",)"
                          R"("employee_id":"%FACTORIAL_ID%","observations":"2024-03-01T08:00:00.000+01:00"})");
  Json unchanged = body;
  // Zero seconds must leave the body exactly as it was, including how its times are written.
  AddSecondsToJSONDates(body, {"now", "clock_time"}, 0);
  EXPECT_EQ(body.dump(), unchanged.dump());
  // A listed name that the body does not have is passed over and not added. The observation looks
  // like a time but is not listed, so it stays at 08:00:00.
  AddSecondsToJSONDates(body, {"now", "clock_time", "employee_id_missing"}, 3);
  EXPECT_EQ(body.dump(), R"({"now":"2024-03-01T08:00:03.000+01:00","clock_time":"2024-03-01T08:00:03.000+01:00",)"
                         R"("employee_id":"%FACTORIAL_ID%","observations":"2024-03-01T08:00:00.000+01:00"})");
  // A listed member that is not a text is left alone and raises nothing.
  Json number = Json{{"now", 5}};
  AddSecondsToJSONDates(number, {"now"}, 3);
  EXPECT_EQ(number["now"], 5);
}

}  // namespace
}  // namespace punchtest
