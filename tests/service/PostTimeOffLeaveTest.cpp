// Time-off leaves from punches against the fake Factorial: a leave-type key opens a leave, the
// user's next punch closes it with the time away bounded by the day's missing work time, and
// failures are logged without stopping the punch.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FactorialSignal.h"
#include "OwnSideFailure.h"
#include "PunchPostFixture.h"

namespace punchtest {
namespace {

using fakes::FakeFactorial;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Every closing time of the length cases is measured from this moment: 11:30 gives 90 minutes
// away, 10:00:40 gives 0 and 09:00 gives 60.
constexpr const char* kOpening = "2024-05-06T10:00:00.000+02:00";
constexpr const char* kDay = "2024-05-06";

// The body an opening punch must post. The leave starts and finishes on the same day, and the
// amount is 1 because the real length is known only when the leave is closed. The tests compare
// the dumped text, so a changed field or value fails them.
Json CreateBody(const std::string& start_on, const std::string& start_time, int employee = 501, int leaveType = 3) {
  return Json{{"employee_id", employee},     {"leave_type_id", leaveType},  {"start_on", start_on},
              {"start_time", start_time},    {"finish_on", start_on},       {"hours_amount_in_cents", 1},
              {"description", "---"}};
}

// The two reads that precede a closing PUT, estimated minutes first. They are joined with the same
// "|" that JoinedCalls uses, so comparing the two strings also checks the order of the calls.
std::string MinutesGets(const std::string& day) {
  const std::string query = "?start_on=" + day + "&end_on=" + day + "&employee_ids[]=501";
  return std::string("GET ") + FakeFactorial::kEstimatedTimes + query + "|GET " + FakeFactorial::kWorkedTimes + query;
}

class PostTimeOffLeaveTest : public PunchPostFixture {
 protected:
  // A leave of employee 501 as the punch that opened it created it; its id.
  std::string SeedLeave(const std::string& day = kDay) {
    // The record goes straight into the fake's data and not through a request, which keeps Calls()
    // free of a POST and lets the closing tests compare the whole list of calls.
    Json leave = fake_.Data("acme").Add(Collection::kLeaves, Json{{"employee_id", 501},
                                                                 {"leave_type_id", 3},
                                                                 {"start_on", day},
                                                                 {"finish_on", day},
                                                                 {"start_time", "10:00"},
                                                                 {"hours_amount_in_cents", 1}});
    return std::to_string(leave["id"].get<long long>());
  }

  // Hands the service an open leave of type 3. With the default empty leaveType the call can only
  // close that leave, as there is no type to open another with.
  void Close(const std::string& leaveId, const std::string& opening, const std::string& datetime,
             const std::string& leaveType = "") {
    service_->PostTimeOffLeave(kUser, kEmployee, leaveType, datetime, "3", leaveId, opening);
  }

  // The calls joined by "|".
  std::string JoinedCalls() const {
    std::string joined;
    // The separator is put in front of a call only when something is already there, so an empty
    // list gives an empty string and the text has no leading "|".
    for (const auto& call : Calls()) joined += (joined.empty() ? "" : "|") + call;
    return joined;
  }
};

TEST_F(PostTimeOffLeaveTest, LeaveTypeKeyWithoutActionOpensALeave) {
  // Key 2 has no action, just leave type 3. The single expected call below therefore also shows
  // that no clock in or clock out was posted.
  MapKey(2, "", "", "3");
  Punch(2, "2024-05-06T08:15:00.000+02:00");

  const std::string body = CreateBody("2024-05-06", "08:15").dump();
  EXPECT_THAT(Calls(), ElementsAre("POST " + std::string(FakeFactorial::kLeaves) + " " + body));
  const auto leaves = fake_.Data("acme").Records(Collection::kLeaves);
  // Stops the test when the number is wrong, because the next line reads leaves[0].
  ASSERT_EQ(leaves.size(), 1u);
  const std::string id = std::to_string(leaves[0]["id"].get<long long>());
  // The stored leave is its type, its id and the full opening time with its offset, which is what
  // the next punch needs to find the leave and measure it. The created record got only the day and
  // "08:15".
  EXPECT_EQ(StateText(State()), "tnakey=/ leave=3/" + id + "/2024-05-06T08:15:00.000+02:00 observation=-");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("->ABSENCE: START"));
  EXPECT_THAT(log, HasSubstr("->ABSENCE account:1 --> Create a Leave: POST " + std::string(FakeFactorial::kLeaves) +
                             ": " + body + " -> {\"id\":\"" + id + "\""));
}

// One closing of a leave opened at kOpening. The estimate is a double because two cases use half
// minutes; minutesLine is the text the log must show for the same figures after rounding.
struct CentsCase {
  const char* name;
  double estimated;
  int worked;
  const char* closing;
  long long cents;
  const char* minutesLine;
};

class LeaveLengthTest : public PostTimeOffLeaveTest, public ::testing::WithParamInterface<CentsCase> {};

// The closing reads both minute totals, takes the estimate rounded minus the worked minutes as the
// missing time, and uses the smaller of that and the time away. The minutes times 5/3 give
// hundredths of an hour, cut to a whole number.
TEST_P(LeaveLengthTest, IsTheTimeAwayBoundedByTheMissingWork) {
  const CentsCase& c = GetParam();
  fake_.Data("acme").SetEstimatedMinutes(501, kDay, c.estimated);
  fake_.Data("acme").SetWorkedMinutes(501, kDay, c.worked);
  const std::string id = SeedLeave();

  Close(id, kOpening, c.closing);

  const std::string path = std::string(FakeFactorial::kLeaves) + "/" + id;
  const std::string body = "{\"hours_amount_in_cents\":" + std::to_string(c.cents) + "}";
  // The whole list is compared, so both reads must come before the PUT, and a further request
  // would fail the test.
  EXPECT_EQ(JoinedCalls(), MinutesGets(kDay) + "|PUT " + path + " " + body);
  // Reads the record back from the fake, which shows that the PUT was applied to the seeded leave
  // and not merely sent.
  EXPECT_EQ(fake_.Data("acme").Record(Collection::kLeaves, std::stoll(id))->at("hours_amount_in_cents"), c.cents);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("->ABSENCE: CALCUL TEMPS"));
  EXPECT_THAT(log, HasSubstr("->ABSENCE account:1 --> Update a Leave: PUT " + path + ": " + body + " -> {"));
  EXPECT_THAT(log, HasSubstr(std::string("\r\n  --> ") + c.minutesLine +
                             " / result [hours amount in cents] (minutes*5/3) = " + std::to_string(c.cents)));
  // A closed leave is removed from the user's state; were it kept, the following punch would close
  // it a second time.
  EXPECT_EQ(StateText(State()), "tnakey=- leave=- observation=-");
}

// 480 estimated less 400 worked leaves 80 missing, below the 90 away: 80*5/3 = 133.3, sent as 133.
// With 300 worked, 180 are missing and the 90 away give 150. Nothing missing, or more worked than
// estimated, gives 1, while no time away gives 0. Halves go to the even minute: 480.5 becomes 480,
// and 481.5 becomes 482, where 82*5/3 = 136.7 is cut to 136. A closing one hour before the opening
// counts as 60 minutes, so 100.
INSTANTIATE_TEST_SUITE_P(
    Lengths, LeaveLengthTest,
    ::testing::Values(
        CentsCase{"MissingBelowAway", 480, 400, "2024-05-06T11:30:00.000+02:00", 133,
                  "min.between punches:90 / min.estimated:480 / min.worked:400"},
        CentsCase{"AwayBelowMissing", 480, 300, "2024-05-06T11:30:00.000+02:00", 150,
                  "min.between punches:90 / min.estimated:480 / min.worked:300"},
        CentsCase{"NothingMissing", 480, 480, "2024-05-06T11:30:00.000+02:00", 1,
                  "min.between punches:90 / min.estimated:480 / min.worked:480"},
        CentsCase{"MoreWorkedThanEstimated", 480, 500, "2024-05-06T11:30:00.000+02:00", 1,
                  "min.between punches:90 / min.estimated:480 / min.worked:500"},
        CentsCase{"SameMinute", 480, 400, "2024-05-06T10:00:40.000+02:00", 0,
                  "min.between punches:0 / min.estimated:480 / min.worked:400"},
        CentsCase{"HalfMinuteEstimateRoundsToEvenDown", 480.5, 400, "2024-05-06T11:30:00.000+02:00", 133,
                  "min.between punches:90 / min.estimated:480 / min.worked:400"},
        CentsCase{"HalfMinuteEstimateRoundsToEvenUp", 481.5, 400, "2024-05-06T11:30:00.000+02:00", 136,
                  "min.between punches:90 / min.estimated:482 / min.worked:400"},
        CentsCase{"ClosingBeforeOpeningCountsTheDistance", 480, 300, "2024-05-06T09:00:00.000+02:00", 100,
                  "min.between punches:60 / min.estimated:480 / min.worked:300"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PostTimeOffLeaveTest, NextPunchOfAnyKeyClosesTheLeaveAndOpensNone) {
  SetAttendanceRules(false);
  fake_.Data("acme").SetEstimatedMinutes(501, kDay, 480);
  fake_.Data("acme").SetWorkedMinutes(501, kDay, 400);
  MapKey(1, "out");
  MapKey(2, "", "", "3");
  // Key 1 has an action of its own and key 2 is the leave key itself. The second is the critical
  // one: pressed while a leave is open it must close it and not open another.
  for (int closingKey : {1, 2}) {
    SCOPED_TRACE("closing key " + std::to_string(closingKey));
    Punch(2, kOpening);
    const auto leaves = fake_.Data("acme").Records(Collection::kLeaves);
    // Each turn of the loop opens a leave and the closed one stays in the fake, so the leave of
    // this turn is the last record.
    const std::string id = std::to_string(leaves.back()["id"].get<long long>());
    // Drops the POST of the opening, so that the comparison below sees the closing punch alone.
    fake_.ClearRequests();

    Punch(closingKey, "2024-05-06T11:30:00.000+02:00");

    std::string expected = MinutesGets(kDay) + "|PUT " + FakeFactorial::kLeaves + "/" + id + " {\"hours_amount_in_cents\":133}";
    // A key with an action posts its clock out first, and the leave is closed after it. The leave
    // part is the same for both keys: 80 missing minutes, so 133.
    if (closingKey == 1) expected = Post(FakeFactorial::kClockOut, Json{{"now", "2024-05-06T11:30:00.000+02:00"},
                                                                        {"clock_time", "2024-05-06T11:30:00.000+02:00"},
                                                                        {"employee_id", 501}}) +
                                    "|" + expected;
    EXPECT_EQ(JoinedCalls(), expected);
    EXPECT_FALSE(State().timeOffLeave.has_value());
  }
}

TEST_F(PostTimeOffLeaveTest, DayOfTheMinutesIsTheOpeningsLocalDay) {
  // The leave is recorded for the 6th on purpose. The minutes must be asked for the 7th all the
  // same, since the day comes from the opening time turned into local time, neither from the
  // record nor from the date written in the string.
  const std::string id = SeedLeave("2024-05-06");
  // 23:30 UTC is 01:30 of the next day in Madrid.
  Close(id, "2024-05-06T23:30:00.000+00:00", "2024-05-07T00:10:00.000+00:00");
  EXPECT_THAT(JoinedCalls(), HasSubstr(MinutesGets("2024-05-07")));
}

TEST_F(PostTimeOffLeaveTest, DebugLinesShowBodiesUrlsAndReplies) {
  SetBool("CB_use_debug_info_in_log_file", true);
  MapKey(2, "", "", "3");
  Punch(2, kOpening);
  const std::string id = std::to_string(fake_.Data("acme").Records(Collection::kLeaves).at(0)["id"].get<long long>());
  // No minutes are set for this day, so the amount expected below is 1, although the 30 minutes
  // away would give 30*5/3 = 50.
  Punch(2, "2024-05-06T10:30:00.000+02:00");

  const std::string log = Log();
  // The lines of the opening begin with "1r" and those of the closing with "2r", so both punches
  // can be told apart in one log.
  EXPECT_THAT(log, HasSubstr("1r.body:" + CreateBody(kDay, "10:00").dump()));
  EXPECT_THAT(log, HasSubstr("1r.url:" + std::string(FakeFactorial::kLeaves)));
  EXPECT_THAT(log, HasSubstr("1r.r_json:{\"id\":\"" + id + "\""));
  EXPECT_THAT(log, HasSubstr("2r.body:{\"hours_amount_in_cents\":1}"));
  EXPECT_THAT(log, HasSubstr("2r.url:" + std::string(FakeFactorial::kLeaves) + "/" + id));
  EXPECT_THAT(log, HasSubstr("2r.r_json:{\"id\":\"" + id + "\""));
}

TEST_F(PostTimeOffLeaveTest, UnresolvedLeaveTypePlaceholderCreatesNothing) {
  // The placeholder names a setting that lists a leave type per account name. The entry for "acme"
  // is empty, so there is no type to send.
  SetString("unify_leavetypes_1", R"({"unify_name":"Medical","acme":""})");
  MapKey(2, "", "", "%unify_leavetypes_1%");
  Punch(2, kOpening);
  // Without a type nothing is posted, and the punch still ends normally: the test would fail on an
  // exception leaving Punch.
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("WARNING -> \"unify_leavetypes_1\" not defined in account \"acme\""));
  EXPECT_FALSE(State().timeOffLeave.has_value());
}

TEST_F(PostTimeOffLeaveTest, UserWithoutAccountLogsTheLookupAndKeepsTheOpenLeave) {
  AddSecondAccount();
  // Both a new leave type and the open leave 77 are handed in. With no account found for U9
  // neither can be acted on, yet leave 77 must go back to the store, or no later punch could close
  // it.
  service_->PostTimeOffLeave("U9", "", "3", kOpening, "3", "77", kOpening);
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(Log(), HasSubstr("ERR PostTimeOffLeave->GetAccountAndUserId for \"UserId=U9\" not found"));
  EXPECT_EQ(StateText(State("U9")), "tnakey=- leave=3/77/" + std::string(kOpening) + " observation=-");
}

// The leaves' path, and the account's address that every request of the close needs (its
// minutes are read first, by GET): the leave stays open and the account is held.
class MissingLeaveSettingTest : public PostTimeOffLeaveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingLeaveSettingTest, KeepsTheOpenLeaveAndHoldsTheAccount) {
  SetString(GetParam(), "");
  const std::string leaveId = SeedLeave();
  // Stays 0 if nothing is thrown, so a missing exception fails the comparison with account 1
  // below.
  int heldAccount = 0;
  try {
    Close(leaveId, kOpening, "2024-05-06T11:30:00.000+02:00");
  } catch (const MissingSettingError& e) {
    heldAccount = e.account();
  }
  EXPECT_EQ(heldAccount, 1);
  // Just the PUT is ruled out. With an empty leaves path the two minute reads may already have
  // been made when the gap is noticed.
  EXPECT_THAT(fake_.RequestsTo("acme", "PUT", std::string(FakeFactorial::kLeaves) + "/" + leaveId), IsEmpty());
  EXPECT_EQ(StateText(State()), "tnakey=- leave=3/" + leaveId + "/" + std::string(kOpening) + " observation=-");
}

INSTANTIATE_TEST_SUITE_P(Settings, MissingLeaveSettingTest,
                         ::testing::Values("endpoint_timeoff_leaves", "factorial-api-url-1"),
                         [](const auto& info) {
                           // Test names may not hold the hyphens of a setting's name, so a name is
                           // chosen by the first letter: "endpoint_timeoff_leaves" begins with 'e'
                           // and becomes LeavesPath.
                           return std::string(info.param[0] == 'e' ? "LeavesPath" : "AccountUrl");
                         });

// A failing request, whether it hits an opening or a closing, and what must remain of it: the open
// leave in the store, an exception for the caller, both or neither.
struct LeaveFailureCase {
  const char* name;
  const char* method;
  const char* pathPattern;
  int status;
  const char* body;
  bool closing;          // an open leave is handed in (else a leave type opens one)
  bool leaveStoredBack;  // the open leave is in the store afterwards
  bool raised;           // Factorial may answer later: the failure reaches the caller, whose punch stays queued
};

class LeaveFailureTest : public PostTimeOffLeaveTest, public ::testing::WithParamInterface<LeaveFailureCase> {};

TEST_P(LeaveFailureTest, IsLoggedAndRaisedOnlyWhenThePunchMustStayQueued) {
  const LeaveFailureCase& c = GetParam();
  fake_.FailWith("acme", c.method, c.pathPattern, c.status, c.body);
  // The three parts of an open leave are filled together or left empty together; the service gets
  // either a whole leave to close or none.
  const std::string lastType = c.closing ? "3" : "";
  const std::string lastId = c.closing ? "999" : "";
  const std::string lastAt = c.closing ? kOpening : "";

  // Only FactorialSignal is caught. Any other exception leaves the test body and fails it, so
  // "none" means that the service swallowed the failure.
  std::string signal = "none";
  try {
    service_->PostTimeOffLeave(kUser, kEmployee, c.closing ? "" : "3", "2024-05-06T11:30:00.000+02:00", lastType,
                               lastId, lastAt);
  } catch (const FactorialSignal& e) {
    signal = e.signal();
  }
  EXPECT_EQ(signal, c.raised ? FactorialSignal::kErrorCode50x : "none");

  // The line is expected in every case, including those where the failure is raised as well.
  EXPECT_THAT(Log(), HasSubstr("ERROR PostTimeOffLeave -> U1 [501] / tnaKey_LeaveType_id=" +
                               std::string(c.closing ? "" : "3") + " / last_tnaKey_LeaveType_id=" + lastType +
                               " / last_id=" + lastId + " / last_datahora_id=" + lastAt + "\r\n"));
  // A leave given up after a lasting failure must be gone, or each later punch would try to close
  // it again. One that met a 503 must still be there for the repeated punch.
  EXPECT_EQ(State().timeOffLeave.has_value(), c.leaveStoredBack);
  if (c.leaveStoredBack) {
    EXPECT_EQ(StateText(State()), "tnakey=- leave=3/999/" + std::string(kOpening) + " observation=-");
  }
}

// A 404 for the leave or minutes that are not a number would fail again, so the leave is dropped
// and the punch goes on. A 503 on the reads or on the PUT keeps the leave and is raised. A 503 on
// the create is raised too, but there is no leave to keep.
INSTANTIATE_TEST_SUITE_P(
    Failures, LeaveFailureTest,
    ::testing::Values(
        LeaveFailureCase{"UnknownLeaveOnClose", "PUT", "/api/.*/timeoff/leaves/[0-9]+", 404, "", true, false, false},
        LeaveFailureCase{"FactorialFailingOnClose", "GET", "/api/.*/attendance/estimated_times", 503, "", true, true,
                         true},
        LeaveFailureCase{"FactorialFailingOnTheClosingPut", "PUT", "/api/.*/timeoff/leaves/[0-9]+", 503, "", true,
                         true, true},
        LeaveFailureCase{"UnreadableMinutes", "GET", "/api/.*/attendance/worked_times", 200,
                         R"({"data":[{"minutes":"many"}]})", true, false, false},
        LeaveFailureCase{"CreateReplyWithoutId", "POST", "/api/.*/timeoff/leaves", 200, "{}", false, false, false},
        LeaveFailureCase{"FactorialFailingOnCreate", "POST", "/api/.*/timeoff/leaves", 503, "", false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace punchtest
