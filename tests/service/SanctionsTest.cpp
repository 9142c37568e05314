// The sanction list of an account against the Factorial fake: today's leaves of the selected
// types (deleted ones included), the request's filter, paging, faulty elements, an empty
// selection, and the Factorial failures that reach the user job with their signals.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FactorialSignal.h"
#include "Parameters.h"
#include "ServiceTestFixture.h"
#include "TAPIRegistry.h"
#include "fakes/FakeFactorial.h"

namespace {

using fakes::FakeFactorial;
using Collection = fakes::FakeFactorialData::Collection;
using Json = nlohmann::ordered_json;
using Service = TBS2_TemplateService_Service;

// The manual clock's day in the fixture.
constexpr const char* kToday = "2024-03-12";
// The tests use this path twice: to pick the leave requests out of the recorded ones, and to build
// the start of the error text expected from a failed page.
constexpr const char* kLeavesSubPath = "/api/2026-07-01/resources/timeoff/leaves";

// Runs the sanction list of account 1 against a fake with one account. The base fixture is built
// first, so the temporary store exists when reg_ opens the settings key, and the fake is up before
// the constructor body asks it for its URL.
class SanctionsTest : public servicetest::ServiceTestFixture {
 protected:
  // The suffix 1 of the setting names must match the account number that Sanctions() passes. Leave
  // types 3, 5 and 7 and employees 1, 2, 12 and 501 are the ids that the tests' leaves refer to.
  SanctionsTest() {
    SetString("factorial-api-name-1", "Acme");
    SetString("factorial-api-url-1", factorial_.AccountUrl("acme"));
    SetScrambled("factorial-api-key-1", "acme-key");
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) SetString(name, path);
    for (std::int64_t type : {3, 5, 7}) acme_.Add(Collection::kLeaveTypes, Json{{"id", type}, {"name", "T"}});
    for (std::int64_t employee : {1, 2, 12, 501}) acme_.Add(Collection::kEmployees, Json{{"id", employee}});
  }

  // Adds a leave covering the days from start to finish. A deleted one is stamped 08:00 UTC of the
  // clock's day, earlier than the clock's 09:31:15 UTC, so the deletion already lies in the past
  // when the list is read.
  void AddLeave(std::int64_t employee, std::int64_t type, const std::string& from, const std::string& to,
                bool deleted = false) {
    Json leave{{"employee_id", employee}, {"leave_type_id", type}, {"start_on", from}, {"finish_on", to}};
    if (deleted) leave["deleted_at"] = std::string(kToday) + "T08:00:00.000Z";
    acme_.Add(Collection::kLeaves, leave);
  }

  std::string Sanctions() { return service_->GetDisciplinarySanctionsAbsences(reg_, 1); }
  std::vector<fakes::FactorialRequest> LeaveRequests() const {
    return factorial_.RequestsTo("acme", "GET", kLeavesSubPath);
  }

  FakeFactorial factorial_{{{"acme", "/acme", "acme-key"}}};
  // A reference into factorial_, so it has to stay declared after it.
  fakes::FakeFactorialData& acme_ = factorial_.Data("acme");
  TAPIRegistry reg_{Parameters::ConfigKey, true};
};

// Four leaves, each differing in one respect: a plain match, a deleted leave from the 10th to the
// 15th that spans the 12th, one that ended the day before, and one of type 5, which the selection
// "3,7" leaves out. The first two make up the list.
TEST_F(SanctionsTest, ListsTheEmployeesWithALeaveOfASelectedTypeToday) {
  SetString("absences_as_sanctions_selected_1", "3,7");
  AddLeave(12, 3, kToday, kToday);
  AddLeave(501, 7, "2024-03-10", "2024-03-15", /*deleted=*/true);  // deleted today: still counts
  AddLeave(1, 3, "2024-03-11", "2024-03-11");                      // yesterday
  AddLeave(2, 5, kToday, kToday);                                  // a type not selected

  const std::string list = Sanctions();

  EXPECT_EQ(list, "#12#501#");
  EXPECT_NE(Log().find("Absences of \"Disciplinary Sanctions\" = #12#501#"), std::string::npos);
  const auto requests = LeaveRequests();
  ASSERT_EQ(requests.size(), 1u);
  // The selection becomes one repeated leave_type_id[] parameter per type, and from and to are
  // both the clock's day. Deleted leaves have to be asked for explicitly.
  EXPECT_EQ(requests[0].query, std::string("leave_type_id[]=3&leave_type_id[]=7&from=") + kToday + "&to=" + kToday +
                                   "&include_deleted_leaves=true&limit=100&page=1");

  struct Case {
    const char* employee;
    bool sanctioned;
  };
  // The ids "1", "2" and "50" are parts of "12" and "501", so they prove that a whole id between
  // two # marks is compared and not a substring. An empty id is not sanctioned either.
  for (const Case& c : {Case{"12", true}, Case{"501", true}, Case{"1", false}, Case{"2", false},
                        Case{"50", false}, Case{"", false}}) {
    EXPECT_EQ(Service::IsSanctioned(list, c.employee), c.sanctioned) << "employee \"" << c.employee << "\"";
  }
}

TEST_F(SanctionsTest, NoSelectedTypeOrNoLeaveGivesAnEmptyListWithoutALine) {
  AddLeave(12, 3, kToday, kToday);
  struct Case {
    const char* selection;  // nullptr: the value is missing
    std::size_t requests;
  };
  // The missing value has to come first, because a setting written by one case stays for the next.
  // Blank entries such as " , ," count as no selection and send no request, while "5" sends one
  // that finds nothing, as the leave is of type 3.
  for (const Case& c : {Case{nullptr, 0}, Case{"", 0}, Case{" , ,", 0}, Case{"5", 1}}) {
    factorial_.ClearRequests();
    if (c.selection != nullptr) SetString("absences_as_sanctions_selected_1", c.selection);
    EXPECT_EQ(Sanctions(), "") << (c.selection ? c.selection : "(missing)");
    EXPECT_EQ(LeaveRequests().size(), c.requests) << (c.selection ? c.selection : "(missing)");
  }
  EXPECT_EQ(Log().find("Disciplinary Sanctions"), std::string::npos);
}

// With 100 leaves a page, 150 leaves take two requests (100 and 50). Repeated employees are not
// merged: 12 appears 150 times, and one closing # ends the list.
TEST_F(SanctionsTest, ReadsEveryPageAndSkipsAnElementWithoutEmployee) {
  SetString("absences_as_sanctions_selected_1", "3");
  for (int i = 0; i < 150; ++i) AddLeave(12, 3, kToday, kToday);

  const std::string list = Sanctions();

  EXPECT_EQ(LeaveRequests().size(), 2u);
  std::string expected;
  for (int i = 0; i < 150; ++i) expected += "#12";
  EXPECT_EQ(list, expected + "#");

  // A successful answer with a null employee and a has_next_page that is no boolean. The bad
  // element is written to the log as compact JSON and skipped, and the good one after it is still
  // listed once.
  factorial_.FailWith("acme", "GET", ".*/timeoff/leaves", 200,
                      R"({"data":[{"id":9,"employee_id":null},{"id":10,"employee_id":501}],)"
                      R"("meta":{"has_next_page":"nonsense"}})");
  EXPECT_EQ(Sanctions(), "#501#");
  EXPECT_NE(Log().find("ERR: {\"id\":9,\"employee_id\":null}\r\n"), std::string::npos);
}

TEST_F(SanctionsTest, AFailedPageIsRaisedWithItsSignal) {
  SetString("absences_as_sanctions_selected_1", "3");
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* signal;  // "" for an ordinary failure
  };
  // A 429 carries the same signal as a 500, and a closed connection has its own. A 403 and a 200
  // without "data" raise too, but with an empty signal.
  const std::vector<Case> cases = {
      {"500", [&] { factorial_.FailWith("acme", "GET", ".*/timeoff/leaves", 500); }, FactorialSignal::kErrorCode50x},
      {"429", [&] { factorial_.FailWith("acme", "GET", ".*/timeoff/leaves", 429); }, FactorialSignal::kErrorCode50x},
      {"no answer", [&] { factorial_.FailCloseConnection("acme", "GET", ".*/timeoff/leaves"); },
       FactorialSignal::kNoAnswer},
      {"403", [&] { factorial_.FailWith("acme", "GET", ".*/timeoff/leaves", 403); }, ""},
      {"no data", [&] { factorial_.FailWith("acme", "GET", ".*/timeoff/leaves", 200, R"({"meta":{}})"); }, ""},
  };
  for (const Case& c : cases) {
    // Removes the failure of the previous case, so that each case meets just its own.
    factorial_.ClearFailures();
    c.fail();
    try {
      Sanctions();
      ADD_FAILURE() << c.name << ": nothing raised";
    } catch (const std::exception& e) {
      // rfind with position 0 can match only at the start, so a result of 0 means that the text
      // begins with the quoted path.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("ERROR \"") + kLeavesSubPath + "\": ", 0), 0u)
          << c.name << ": " << e.what();
      EXPECT_EQ(FactorialSignal::SignalOf(e), c.signal) << c.name;
    }
  }
}

}  // namespace
