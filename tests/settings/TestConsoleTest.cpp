// The API test console against the fake Factorial (two accounts), the fake BioStar 2 and a fake
// further endpoint: each request kind with the output it writes into M_test, the free requests
// that go nowhere but their own peer, the test punches' bodies, the CSN card test, and peers that
// refuse or fail.
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QtTest>

#include "DateUtils.h"
#include "TAppServiceLog.h"
#include "TDM_apiOTHER.h"
#include "TFTestConsole.h"
#include "settings/LoggedInBioStar2.h"
#include "fakes/FakeOtherApi.h"
#include "settings/TwoFactorialAccounts.h"
#include "support/gui/ScriptedDialogs.h"
#include "sys/Clock.h"

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;
using fakes::FakeFactorial;
using namespace std::chrono_literals;

namespace {

// Leaves cardId's record id unset: the tests use the id that AddCard returns. In this file type 1
// is passed for the Wiegand card and type 0 for CSN cards.
fakes::Bs2Card Card(const std::string& number, int type) {
  fakes::Bs2Card card;
  card.cardId = number;
  card.typeId = type;
  return card;
}

// The lines of a memo; the line break that ends the last line starts no line of its own.
QStringList Lines(const QPlainTextEdit* memo) {
  // An empty memo gives a list with one empty string, so callers may take [0] or last() without a
  // size check. "a\nb\n" gives "a" and "b"; a leading line break stays as an empty first line.
  QString text = memo->toPlainText();
  if (text.endsWith('\n')) text.chop(1);
  return text.split('\n');
}

// Requests of both accounts are searched, so a punch sent to the wrong account still counts. GET
// lookups made on the way to a punch are left out, which lets the tests demand an exact number of
// posts.
std::vector<fakes::FactorialRequest> Posts(FakeFactorial& factorial) {
  std::vector<fakes::FactorialRequest> posts;
  for (auto& request : factorial.Requests())
    if (request.method == "POST") posts.push_back(request);
  return posts;
}

}  // namespace

// Qt Test runs init before and cleanup after each test function and each data row, so every row
// gets new fakes and a new console. Outcomes are checked in three places: the requests the fakes
// recorded, the text of M_test, and the texts of the message dialogs.
class TestConsoleTest : public QObject {
  Q_OBJECT
 private slots:
  // The order matters: the log folder lies inside the accounts' store, the global DM_apiOTHER
  // needs its client, and the console comes last because it works on all of them.
  void init() {
    accounts_ = std::make_unique<guitest::TwoFactorialAccounts>();
    TAppServiceLog::SetLogFolder(accounts_->store.dir() / "logs");
    doubles_ = std::make_unique<guitest::InstalledDoubles>();
    bs2_ = std::make_unique<guitest::LoggedInBioStar2>();
    other_ = std::make_unique<fakes::FakeOtherApi>();
    otherClient_ = std::make_unique<TDM_apiOTHER>();
    DM_apiOTHER = otherClient_.get();
    // The console gets a function instead of a pointer; it reads bs2_ when called, so bs2_ has to
    // live as long as the console.
    console_ = std::make_unique<TFTestConsole>([this] { return &bs2_->api; });
    // Index 0 is acme, selected for all tests; the team test switches to index 1, globex.
    console_->cbx_select_account_test()->addItems({"acme", "globex"});
    console_->cbx_select_account_test()->setCurrentIndex(0);
    acme().SetAttendanceRules(false);
  }
  // Takes down in the reverse order of init. The console goes first because its function reads
  // bs2_, the global pointer is cleared before its client is destroyed, and the log folder is
  // released before the store that contains it.
  void cleanup() {
    console_.reset();
    DM_apiOTHER = nullptr;
    otherClient_.reset();
    other_.reset();
    bs2_.reset();
    doubles_.reset();
    TAppServiceLog::SetLogFolder({});
    accounts_.reset();
  }

  // Employees are read page after page while Factorial says there is a next page, each reply
  // shown with a line break before every record and every full name.
  void employeesArePagedAndFormatted() {
    // 101 employees are one more than the page limit of 100: page 1 is full and announces a next
    // page, page 2 holds the last record and ends the loop, hence exactly two requests.
    for (int k = 0; k < 101; ++k) acme().Add(Collection::kEmployees, Json{{"first_name", "E" + std::to_string(k)}});
    Click("Btn_test_get_employees");
    const auto requests = accounts_->factorial.RequestsTo("acme", "GET", FakeFactorial::kEmployees);
    QCOMPARE(requests.size(), std::size_t(2));
    QCOMPARE(requests[0].Param("page").value_or(""), std::string("1"));
    QCOMPARE(requests[1].Param("page").value_or(""), std::string("2"));
    QCOMPARE(requests[1].Param("limit").value_or(""), std::string("100"));
    const QString text = Memo();
    // One hit per record over both pages, so the second reply must be added to the first and not
    // replace it. The memo's plain text has "\n" where the formatter writes "\r\n".
    QCOMPARE(text.count("\n\"{\"id\""), 101);
    QVERIFY(text.contains("\n  \"full_name\""));
    QCOMPARE(Messages(), QStringList());
  }

  void formattingInsertsTheLineBreaks() {
    // Two insertions are expected: a line break and a quote before {"id", and a line break with
    // two spaces before "full_name". The added quote makes the result text for reading, no longer
    // JSON to parse.
    QCOMPARE(TFTestConsole::FormatReply(R"({"data":[{"id":"1","full_name":"Ann"}]})"),
             QString("{\"data\":[\r\n\"{\"id\":\"1\",\r\n  \"full_name\":\"Ann\"}]}"));
  }

  // An employee in two teams is listed with an empty team; the account chosen is the selected one.
  void teamsListEachEmployeeOnce() {
    // Employee 1 is only in Sales, 3 only in Ops and 2 in both. One team gives "All Users/<team>",
    // two give an empty team, so 2 appears once as "2 --> " rather than on two lines.
    globex().Add(Collection::kEmployees, Json{{"id", 1}});
    globex().Add(Collection::kEmployees, Json{{"id", 2}});
    globex().Add(Collection::kEmployees, Json{{"id", 3}});
    globex().Add(Collection::kTeams, Json{{"name", "Sales"}, {"employee_ids", Json::array({1, 2})}});
    globex().Add(Collection::kTeams, Json{{"name", "Ops"}, {"employee_ids", Json::array({2, 3})}});
    console_->cbx_select_account_test()->setCurrentIndex(1);
    Click("Btn_test_get_teams");
    QStringList lines = Lines(console_->M_test());
    // The output starts with a line break, so the first line is empty. It is taken off before
    // sorting; sorting makes the comparison independent of the order in which employees are
    // listed.
    QCOMPARE(lines.takeFirst(), QString());
    lines.sort();
    QCOMPARE(lines, (QStringList{"1 --> All Users/Sales", "2 --> ", "3 --> All Users/Ops"}));
    QVERIFY(accounts_->factorial.RequestsTo("acme", "", FakeFactorial::kTeams).empty());
  }

  void leaveTypesShowIdIdentifierAndName() {
    acme().Add(Collection::kLeaveTypes, Json{{"id", 55}, {"identifier", "vacation"}, {"translated_name", "Vacation"}});
    Click("Btn_test_get_leave");
    QCOMPARE(Lines(console_->M_test()), QStringList{"55 --> vacation / Vacation"});
    const auto requests = accounts_->factorial.RequestsTo("acme", "GET", FakeFactorial::kLeaveTypes);
    QCOMPARE(requests.size(), std::size_t(1));
    // The restriction to active leave types is part of the request, so Factorial does the
    // filtering.
    QCOMPARE(requests[0].Param("active").value_or(""), std::string("true"));
  }

  // A free request goes to its own peer only: FAC below the account's address (a GET, or a POST
  // of the body as typed when it is not blank), BS2 below the logged-in BioStar 2 address.
  void freeRequestsGoOnlyToTheirPeer_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("sent");  // "FAC GET", "FAC POST", "BS2 GET", "BS2 POST" or "-"
    QTest::addColumn<QString>("line");  // the first line of M_test, when it says something
    const QString leaveTypes = QString(FakeFactorial::kLeaveTypes) + "?active=true";
    QTest::newRow("FAC get") << "FAC:" + leaveTypes << "" << "FAC GET" << "";
    // Spaces and line breaks alone count as no body, so the request stays a GET.
    QTest::newRow("FAC blank body") << "FAC:" + leaveTypes << "  \n " << "FAC GET" << "";
    // The body ends with a space after the brace on purpose: it shows below that the text is sent
    // as typed, neither trimmed nor formatted again.
    QTest::newRow("FAC post") << QString("FAC:") + FakeFactorial::kLeaves
                              << R"({"employee_id":1,"leave_type_id":55,"start_on":"2024-03-01"} )" << "FAC POST"
                              << "";
    // Put straight after a bare scheme and host, text starting with "@" would turn that host into
    // user information and make other.invalid the host. The request must be refused before
    // anything is sent.
    QTest::newRow("FAC to another host") << "FAC:@other.invalid/api" << "" << "-" << "Refused: a \"FAC:\"";
    // Without the leading slash the text could run on into the host name of the account's address
    // instead of starting a path.
    QTest::newRow("FAC without slash") << "FAC:api/x" << "" << "-" << "Refused: a \"FAC:\"";
    QTest::newRow("BS2 get") << "BS2:<bs2>devices" << "" << "BS2 GET" << "";
    QTest::newRow("BS2 post") << "BS2:<bs2>v2/users/search" << R"({"limit":0,"search_text":"x"})" << "BS2 POST" << "";
    // A BS2 address is typed in full, so it is compared with the logged-in one; a different host
    // and port are refused.
    QTest::newRow("BS2 to another host") << "BS2:http://127.0.0.1:1/api/devices" << "" << "-" << "Refused: a \"BS2:\"";
    QTest::newRow("no prefix") << "XYZ:/api" << "" << "-" << "No \"FAC:\" & No \"BS2\" URL !";
  }
  void freeRequestsGoOnlyToTheirPeer() {
    QFETCH(QString, address);
    QFETCH(QString, body);
    QFETCH(QString, sent);
    QFETCH(QString, line);
    acme().Add(Collection::kEmployees, Json{{"id", 1}});
    acme().Add(Collection::kLeaveTypes, Json{{"id", 55}});
    auto* combo = console_->findChild<QComboBox*>("CE_test_endpoint_url");
    // The rows carry "<bs2>" because Qt Test runs the _data function before init, when the fake
    // and its address do not exist yet.
    combo->setCurrentText(address.replace("<bs2>", QString::fromStdString(bs2_->fake.BaseUrl())));
    console_->findChild<QPlainTextEdit*>("M_test_endpoint_body")->setPlainText(body);
    // Drops what the BioStar 2 fake recorded before the click, so that the list below holds only
    // what the button caused.
    bs2_->fake.ClearRequests();
    Click("Btn_test_endpoint_send");

    // Both fakes' requests go into one list, which must match exactly. A request to the wrong
    // peer, a second request or a wrong method all make it differ, and "-" demands an empty list.
    QStringList seen;
    for (const auto& r : accounts_->factorial.Requests()) seen << "FAC " + QString::fromStdString(r.method);
    for (const auto& r : bs2_->fake.Requests()) seen << "BS2 " + QString::fromStdString(r.method);
    QCOMPARE(seen, sent == "-" ? QStringList{} : QStringList{sent});
    if (sent == "FAC POST") QCOMPARE(accounts_->factorial.Requests()[0].body, body.toStdString());
    if (!line.isEmpty()) QVERIFY2(Lines(console_->M_test())[0].startsWith(line), qPrintable(Memo()));
    // More than two characters, so an empty "{}" would not pass as a shown reply.
    if (sent != "-") QVERIFY(Memo().size() > 2);
    // Refusals are lines in M_test; they open no message dialog.
    QCOMPARE(Messages(), QStringList());
  }

  // The entries offered name the logged-in BioStar 2 address.
  void theEndpointEntriesNameTheBioStarAddress() {
    // Called by hand because the address is known only after the login. Entries 2 and 3 are the
    // BioStar 2 ones, built from the address in use and not from a fixed one.
    console_->RefreshEndpointEntries();
    auto* combo = console_->findChild<QComboBox*>("CE_test_endpoint_url");
    QCOMPARE(combo->count(), 4);
    QCOMPARE(combo->itemText(2), QString::fromStdString("BS2:" + bs2_->fake.BaseUrl() + "devices"));
    QCOMPARE(combo->itemText(3), QString::fromStdString("BS2:" + bs2_->fake.BaseUrl() + "users"));
  }

  // The further endpoint is called with the BioStar 2 user's data and its basic authentication.
  void theFurtherEndpointGetsTheUsersData() {
    // User 7, title 1007 and the group id come from ConfigureEndpoint. The key "in" and the device
    // number are set nowhere in this test, so the console has to bring them itself.
    ConfigureEndpoint();
    Click("Btn_test_other_call");
    const auto requests = other_->RequestsTo("/punch");
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests[0].Param("u"), std::string("7"));
    QCOMPARE(requests[0].Param("k"), std::string("in"));
    QCOMPARE(requests[0].Param("g"), std::string(staff_));
    QCOMPARE(requests[0].Param("t"), std::string("1007"));
    QCOMPARE(requests[0].Param("d"), std::string("54130095"));
    // The memo line shows the address after filling, then " --> " and the reply as received, so
    // the values sent can be read there.
    QCOMPARE(Memo(), QString::fromStdString(other_->BaseUrl() + "/punch?u=7&k=in&g=" + staff_ +
                                            "&t=1007&d=54130095 --> {\"received\":true}"));
    QCOMPARE(Messages(), QStringList());
  }

  // Odd placeholders: keys in another letter case or unknown are removed, a "[" without "]" is
  // sent as it is, and a value is never read as a placeholder again.
  void oddPlaceholdersAreFilledAsTheClientSays() {
    ConfigureEndpoint();
    // Replaces the address ConfigureEndpoint stored, so it has to come after that call and before
    // the click. The filled query is a=&b=&o=observations&u=7&c=[user_id: the first two keys match
    // nothing exactly, and the last has no closing bracket.
    guitest::TwoFactorialAccounts::Conf("other-api-url-1",
                                        other_->BaseUrl() + "/punch?a=[User_Id]&b=[nope]&o=[observations]&u=[user_id]&c=[user_id");
    Click("Btn_test_other_call");
    const auto requests = other_->RequestsTo("/punch");
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests[0].Param("a"), std::string());
    QCOMPARE(requests[0].Param("b"), std::string());
    QCOMPARE(requests[0].Param("o"), std::string("observations"));
    QCOMPARE(requests[0].Param("u"), std::string("7"));
    QCOMPARE(requests[0].Param("c"), std::string("[user_id"));
    QCOMPARE(Messages(), QStringList());
  }

  // A failing endpoint or an unknown user is shown with the call's prefix; an unknown user sends
  // nothing to the endpoint.
  void aFailingFurtherCallIsShown_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("sent");
    QTest::addColumn<QString>("says");
    // The first two rows reach the endpoint once and fail on the status or on the reply. The third
    // fails while the user is looked up in BioStar 2, before the call, so its count is 0.
    QTest::newRow("endpoint fails") << "7" << 503 << 1 << "ERROR TDM_apiOTHER.Get: HTTP 503";
    QTest::newRow("endpoint answers no JSON") << "7" << 200 << 1 << "is not JSON";
    QTest::newRow("unknown user") << "99" << 200 << 0 << "BioStar 2 user \"99\"";
  }
  void aFailingFurtherCallIsShown() {
    QFETCH(QString, user);
    QFETCH(int, status);
    QFETCH(int, sent);
    QFETCH(QString, says);
    ConfigureEndpoint();
    other_->SetReply("/punch", status, status == 200 ? "<html>" : "{}");
    // Text put in beforehand shows that a failed call leaves M_test alone; the error appears only
    // in the message dialog.
    console_->M_test()->setPlainText("before");
    Edit("E_test_other_employee_id")->setText(user);
    Click("Btn_test_other_call");
    QCOMPARE(other_->Requests().size(), std::size_t(sent));
    QCOMPARE(Messages().size(), 1);
    // The "1" in the prefix is the endpoint chosen in the combo box, which ConfigureEndpoint
    // fills.
    QVERIFY2(Messages()[0].startsWith("ERROR \"test-other-call = 1\":"), qPrintable(Messages()[0]));
    QVERIFY2(Messages()[0].contains(says), qPrintable(Messages()[0]));
    QCOMPARE(Memo(), QString("before"));
  }

  void userGroupDepthNamesTheTopGroup() {
    // Supplies user 7 and the group Staff. The fake assigns the group id, so the expected line is
    // built from staff_ and not from a fixed number.
    ConfigureEndpoint();
    Click("Btn_test_usergroup_depth");
    QCOMPARE(Lines(console_->M_test()), QStringList{QString::fromStdString("user_group_id=" + staff_ + " / account_name=Staff")});
  }

  // Today's minutes: estimated (rounded), worked and what is left; an unknown employee counts 0.
  void attendanceInfoShowsTodaysMinutes_data() {
    QTest::addColumn<QString>("employee");
    QTest::addColumn<QStringList>("lines");
    // 480.4 estimated minutes are rounded to 480, and 480 - 200 leaves 280. For the unknown
    // employee both lookups report UNKNOWN and count 0, so 0 - 0 leaves 0.
    QTest::newRow("known") << "1007"
                           << QStringList{"Estimated.Minutes = 480", "Worked.Minutes = 200", "Left.Minutes = 280"};
    QTest::newRow("unknown") << "999"
                             << QStringList{"Employee Id.999 UNKNOWN", "Employee Id.999 UNKNOWN", "Left.Minutes = 0"};
  }
  void attendanceInfoShowsTodaysMinutes() {
    QFETCH(QString, employee);
    QFETCH(QStringList, lines);
    // The day is taken from the same clock interface the application uses, cut to its first ten
    // characters, the date. The fake's minutes and the expected start_on must name the same day.
    const std::string today = dateutils::LocalStamp(platform::sys::CurrentClock().Now()).substr(0, 10);
    acme().Add(Collection::kEmployees, Json{{"id", 1007}});
    acme().SetEstimatedMinutes(1007, today, 480.4);
    acme().SetWorkedMinutes(1007, today, 200);
    console_->M_test()->setPlainText("kept");
    Edit("E_test_employee_id")->setText(employee);
    Click("Btn_test_attendance_info");
    // The three lines are added below the existing text, unlike outputs that replace it.
    QCOMPARE(Lines(console_->M_test()), QStringList{"kept"} + lines);
    const auto requests = accounts_->factorial.RequestsTo("acme", "GET", FakeFactorial::kEstimatedTimes);
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests[0].Param("start_on").value_or(""), today);
    // The employee number goes out as the filter even when it is unknown; only the reply shows
    // that nobody has it.
    QCOMPARE(requests[0].Param("employee_ids[]").value_or(""), employee.toStdString());
  }

  // The service's lookups: the open shift, the project worker and the open time record.
  void openShiftAndProjectUseTheServiceLookups() {
    acme().Add(Collection::kEmployees, Json{{"id", 1007}});
    acme().Add(Collection::kProjects, Json{{"id", 12}, {"name", "Alpha"}, {"status", "active"}});
    Edit("E_test_employee_id")->setText("1007");
    Edit("E_test_project_id")->setText("12");
    // Opens the shift directly at the fake, without the console, so the lookup under test finds a
    // shift that started at 08:00 and has no end.
    acme().Handle("POST", "/attendance/shifts/clock_in", {},
                  R"({"now":"2024-03-01T08:00:00+01:00","clock_time":"2024-03-01T08:00:00+01:00","employee_id":1007})");
    Click("Btn_test_opens_shift_and_project");
    const QStringList lines = Lines(console_->M_test());
    // Checked before the lines are taken by index, since reading past the end of a QStringList is
    // not allowed.
    QVERIFY2(lines.size() >= 12, qPrintable(Memo()));
    QCOMPARE(lines[0], QString("GET OPEN SHIFTS"));
    QCOMPARE(lines[1], QString("  --> Opened"));
    QVERIFY(lines[2].startsWith("  --> id = "));
    QCOMPARE(lines[3], QString("  --> clock_in = 08:00"));
    QCOMPARE(lines[4], QString("  --> clock_out = null"));
    QVERIFY(lines[6].startsWith("project_worker_id="));
    // The fake assigns both ids, so they are cut from the printed lines: "  --> id = 5" gives "5".
    // They must return in the heading of the time record lookup, which shows that its filter uses
    // the results of the two earlier lookups.
    const QString shift = lines[2].mid(QString("  --> id = ").size());
    const QString worker = lines[6].mid(QString("project_worker_id=").size());
    QCOMPARE(lines[8], "GET PROJECT MANAGEMENT TIME RECORDS (for \"project_worker_id=" + worker +
                           "\" and  \"attendance_shift_ids[]=" + shift + "\")");
    // No time record was added for this worker and shift, so the lookup finds none open.
    QCOMPARE(lines[9], QString("  --> Closed"));
    QCOMPARE(Messages(), QStringList());
  }

  // Without an employee or a project nothing is asked.
  void theLookupsNeedAnEmployeeAndAProject_data() {
    QTest::addColumn<QString>("employee");
    QTest::addColumn<QString>("project");
    QTest::addColumn<QString>("line");
    // Each row leaves one of the two fields empty. The message is the only line, and no request
    // goes to either account, so both fields are checked before the first lookup.
    QTest::newRow("no employee") << "" << "12" << "employee_id is empty !";
    QTest::newRow("no project") << "1007" << "" << "project_id is empty !";
  }
  void theLookupsNeedAnEmployeeAndAProject() {
    QFETCH(QString, employee);
    QFETCH(QString, project);
    QFETCH(QString, line);
    Edit("E_test_employee_id")->setText(employee);
    Edit("E_test_project_id")->setText(project);
    Click("Btn_test_opens_shift_and_project");
    QCOMPARE(Lines(console_->M_test()), QStringList{line});
    QVERIFY(accounts_->factorial.Requests().empty());
  }

  // Each punch button and menu item posts its path with the body members it must carry; the
  // observations are escaped, so quotes in them still give valid JSON.
  void testPunchesPostTheirBodies_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("observations");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("members");
    // Clock-in sends the observations even when they are empty, while clock-out leaves the member
    // out; the two rows fix this difference.
    QTest::newRow("clock-in, no observations") << "Btn_test_post_clock_in" << "" << FakeFactorial::kClockIn
                                               << "now,clock_time,employee_id,observations=";
    QTest::newRow("clock-out, no observations") << "Btn_test_post_clock_out" << "" << FakeFactorial::kClockOut
                                                << "now,clock_time,employee_id";
    // "office" names a menu item and not a button; it is a clock-in with the location type added.
    QTest::newRow("office") << "office" << "" << FakeFactorial::kClockIn
                            << "now,clock_time,employee_id,location_type=office";
    // The spaces at both ends are trimmed, while the quotes and the backslash must arrive
    // unchanged after the JSON is read back.
    QTest::newRow("break start with quotes") << "Btn_test_port_break_start" << " He said \"hi\" \\ "
                                             << FakeFactorial::kBreakStart
                                             << "now,clock_time,employee_id,observations=He said \"hi\" \\";
    QTest::newRow("break end") << "Btn_test_port_break_end" << "" << FakeFactorial::kBreakEnd
                               << "now,clock_time,employee_id";
    QTest::newRow("toggle") << "Btn_test_post_clock_io" << "late" << FakeFactorial::kToggle
                            << "now,clock_time,employee_id,observations=late";
  }
  void testPunchesPostTheirBodies() {
    QFETCH(QString, control);
    QFETCH(QString, observations);
    QFETCH(QString, path);
    QFETCH(QString, members);
    // A fixed clock lets the times in the body be compared exactly; .375 of a day is 9 hours. The
    // clock is a local object behind a global pointer, so it must be uninstalled before this
    // function ends. No check stands in between, because a failing QCOMPARE returns at once and
    // would leave the pointer dangling.
    platform::sys::ManualClock clock(dateutils::FromDateTime(45352.375));  // 2024-03-01 09:00 local
    platform::sys::SetCurrentClock(&clock);
    acme().Add(Collection::kEmployees, Json{{"id", 1007}});
    Edit("E_test_employee_id")->setText("1007");
    Edit("E_test_observations")->setText(observations);
    // Only buttons are searched here, so a menu item's name gives null and the action is triggered
    // from the clock-in menu instead.
    if (auto* button = console_->findChild<QPushButton*>(control)) {
      QTest::mouseClick(button, Qt::LeftButton);
    } else {
      console_->PUpMnu_clock_in()->findChild<QAction*>(control)->trigger();
    }
    platform::sys::SetCurrentClock(nullptr);

    const auto posts = Posts(accounts_->factorial);
    QCOMPARE(posts.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(posts[0].subPath), path);
    QCOMPARE(posts[0].Header("User-Agent"), std::string("ORRINSET Test\\/1.0"));
    // Reading the body as JSON is itself the check of the escaping: an unescaped quote in the
    // observations would break it.
    const Json body = posts[0].BodyJson();
    // ordered_json keeps the members in the order sent, so the joined text checks order as well as
    // presence. Only observations and location_type show their values; the times and the employee
    // are compared below.
    QStringList seen;
    for (const auto& [name, value] : body.items()) {
      const bool shown = name == "observations" || name == "location_type";
      seen << QString::fromStdString(shown ? name + "=" + value.get<std::string>() : name);
    }
    QCOMPARE(seen.join(','), members);
    // Made from the same moment by the same helper family, so the expected offset follows the
    // machine's time zone.
    const std::string time = dateutils::IsoLocalWithMs(dateutils::FromDateTime(45352.375));
    QCOMPARE(body["now"].get<std::string>(), time);
    QCOMPARE(body["clock_time"].get<std::string>(), time);
    // The edit holds text, but the body has to carry the employee as a JSON number.
    QCOMPARE(body["employee_id"], Json(1007));
    QCOMPARE(Messages(), QStringList());
    QVERIFY(Memo().startsWith("{"));
  }

  // Without an employee nothing is posted; an unknown tag says so.
  void aPunchWithoutEmployeeIsRefused() {
    // The employee edit of a new console is empty, so the click stops at that check.
    Click("Btn_test_post_clock_in");
    QCOMPARE(Lines(console_->M_test()), QStringList{"employee_id is empty !"});
    Edit("E_test_employee_id")->setText("1007");
    // Called directly to pass a tag of the test's own choosing. The employee is filled in first,
    // otherwise the earlier check would answer instead of the one for the tag.
    console_->PostTestPunch(99, "", "2024-03-01T09:00:00.000+01:00");
    QCOMPARE(Lines(console_->M_test()).last(), QString("ERROR: Unknown Button"));
    QVERIFY(Posts(accounts_->factorial).empty());
  }

  // The time can be chosen in the date-time dialog; cancelling it posts nothing.
  void aPunchAtAChosenTime_data() {
    QTest::addColumn<bool>("accepted");
    QTest::newRow("accepted") << true;
    QTest::newRow("cancelled") << false;
  }
  void aPunchAtAChosenTime() {
    QFETCH(bool, accepted);
    acme().Add(Collection::kEmployees, Json{{"id", 1007}});
    Edit("E_test_employee_id")->setText("1007");
    // The script is queued before the action is triggered, because the dialog opens and is
    // answered inside that call.
    doubles_->dialogs().dialogScripts.push_back([accepted](QDialog& d) {
      d.findChild<QDateEdit*>("DateEdit")->setDate(QDate(2024, 3, 1));
      d.findChild<QTimeEdit*>("TimeEdit")->setTime(QTime(17, 30, 0));
      return accepted ? int(QDialog::Accepted) : int(QDialog::Rejected);
    });
    console_->PUpMnu_clock_out()->findChild<QAction*>("change_date_time")->trigger();
    const auto posts = Posts(accounts_->factorial);
    QCOMPARE(posts.size(), std::size_t(accepted ? 1 : 0));
    // After a cancel there is no post, and posts[0] below would not exist.
    if (!accepted) return;
    QCOMPARE(posts[0].subPath, std::string(FakeFactorial::kClockOut));
    // rfind from position 0 is a test for a prefix. The offset after the milliseconds is left out,
    // so the check holds in any time zone.
    QVERIFY2(posts[0].BodyJson()["clock_time"].get<std::string>().rfind("2024-03-01T17:30:00.000", 0) == 0,
             posts[0].body.c_str());
  }

  // A refused punch is shown with its path, and M_test keeps what it had.
  void aRefusedPunchIsShown() {
    // The refusal is set for POST only, so lookups by GET are not affected.
    accounts_->factorial.FailWith("acme", "POST", ".*/clock_in", 403);
    Edit("E_test_employee_id")->setText("1007");
    console_->M_test()->setPlainText("kept");
    Click("Btn_test_post_clock_in");
    QCOMPARE(Messages().size(), 1);
    QVERIFY(Messages()[0].startsWith(QString("ERROR \"") + FakeFactorial::kClockIn + "\":"));
    QCOMPARE(Memo(), QString("kept"));
  }

  // The CSN card test: the new card joins the user's cards that are not CSN cards; nothing is
  // written when the user holds the number already, BioStar 2 gives no card, or there is no
  // number; the success line only when BioStar 2 took the new cards.
  void theCsnCardTest_data() {
    QTest::addColumn<QString>("csn");
    QTest::addColumn<QString>("situation");
    QTest::addColumn<int>("cardsPosted");
    QTest::addColumn<QString>("putCards");  // record ids after the PUT, "-" for no PUT
    QTest::addColumn<QString>("lastLine");
    // User 7 holds 900 (Wiegand) and 4440001 (CSN). The new card 5550001 is created and the PUT
    // carries it with 900, which replaces the old CSN card. The text "new,w" only has to differ
    // from "-"; the cards are checked one by one below.
    QTest::newRow("new number") << "5550001" << "" << 1 << "new,w" << "MOD (CARD): User.Id=7 -> New UNIQUE CSN Card: 5550001";
    QTest::newRow("held already") << "4440001" << "" << 0 << "-" << "Id.=";
    // The card belongs to user 8. It is still posted once, but BioStar 2 hands back no card to
    // assign, so user 7 is not written.
    QTest::newRow("another user's number") << "3330001" << "" << 1 << "-" << " ->  User Id.:7 -> Can't assign card";
    // Here the card is created and only the write to the user fails, so the last line has to give
    // the refusal with its code and not the success text.
    QTest::newRow("put refused") << "5550001" << "refuse put" << 1 << "-" << "MOD (CARD) refused: User.Id=7 -> code 20";
    QTest::newRow("no number") << "" << "" << 0 << "-" << "kept";
  }
  void theCsnCardTest() {
    QFETCH(QString, csn);
    QFETCH(QString, situation);
    QFETCH(int, cardsPosted);
    QFETCH(QString, putCards);
    QFETCH(QString, lastLine);
    // The fake assigns the record ids. They are kept because the user's card list and the PUT
    // refer to cards by record id, not by number.
    const std::string wiegand = bs2_->fake.AddCard(Card("900", 1));
    const std::string oldCsn = bs2_->fake.AddCard(Card("4440001", 0));
    const std::string foreign = bs2_->fake.AddCard(Card("3330001", 0));
    fakes::Bs2User user;
    user.userId = "7";
    user.name = "Ann";
    user.cardIds = {wiegand, oldCsn};
    bs2_->fake.AddUser(user);
    fakes::Bs2User other;
    other.userId = "8";
    other.cardIds = {foreign};
    bs2_->fake.AddUser(other);
    if (situation == "refuse put") bs2_->fake.FailNotOk("PUT", "users/7", "20", "invalid card");
    // From here on only requests caused by the click are counted.
    bs2_->fake.ClearRequests();
    console_->M_test()->setPlainText("kept");
    Edit("E_test_employee_id")->setText("7");
    Edit("E_test_csn_card")->setText(csn);
    Click("Btn_test_add_csn_card");

    QCOMPARE(int(bs2_->fake.RequestsTo("POST", "cards").size()), cardsPosted);
    const auto puts = bs2_->fake.RequestsTo("PUT", "users/7");
    if (putCards == "-") {
      // A refused PUT was still sent, so the fake may have recorded it; in the other "-" rows
      // there must be none.
      QVERIFY(puts.empty() || situation == "refuse put");
    } else {
      QCOMPARE(puts.size(), std::size_t(1));
      const Json cards = puts[0].Json()["User"]["cards"];
      // The new card comes first and the kept Wiegand card second. Two entries, with the first not
      // oldCsn, mean that the old CSN card was dropped.
      QCOMPARE(cards.size(), std::size_t(2));
      QCOMPARE(cards[1]["id"].get<std::string>(), wiegand);
      QVERIFY(cards[0]["id"].get<std::string>() != oldCsn);
      QCOMPARE(bs2_->fake.User("7")->cardIds.size(), std::size_t(2));
    }
    // Where no PUT is made, user 7 must still hold both original cards in the original order.
    if (situation != "refuse put" && putCards == "-") QCOMPARE(bs2_->fake.User("7")->cardIds, (std::vector<std::string>{wiegand, oldCsn}));
    QVERIFY2(Lines(console_->M_test()).last().startsWith(lastLine), qPrintable(Memo()));
    // The cards held are listed whenever a number was entered, even if nothing is written; without
    // a number M_test keeps only "kept".
    if (!csn.isEmpty()) QVERIFY(Memo().contains(QString::fromStdString("Id.=" + wiegand + " / CardId_WIEGAND / 900 /")));
    QCOMPARE(Messages(), QStringList());
  }

  // A user without cards receives exactly one card.
  void aUserWithoutCardsGetsOneCard() {
    // With no cards to keep, the PUT list is the new card alone.
    fakes::Bs2User user;
    user.userId = "7";
    bs2_->fake.AddUser(user);
    Edit("E_test_employee_id")->setText("7");
    Edit("E_test_csn_card")->setText("5550001");
    Click("Btn_test_add_csn_card");
    const auto puts = bs2_->fake.RequestsTo("PUT", "users/7");
    QCOMPARE(puts.size(), std::size_t(1));
    QCOMPARE(puts[0].Json()["User"]["cards"].size(), std::size_t(1));
    QCOMPARE(bs2_->fake.User("7")->cardIds.size(), std::size_t(1));
  }

  // Factorial refusing, not answering or answering malformed JSON: one message with the
  // request's prefix.
  void factorialFailuresAreShown_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("refused") << "refused";
    QTest::newRow("malformed") << "malformed";
    QTest::newRow("server error") << "server error";
    QTest::newRow("no answer") << "no answer";
  }
  void factorialFailuresAreShown() {
    // Each row arms exactly one failure. All are limited to acme's leave types, the only request
    // this button is tested with.
    QFETCH(QString, failure);
    if (failure == "refused") accounts_->factorial.FailWith("acme", "GET", ".*/leave_types", 403);
    if (failure == "malformed") accounts_->factorial.FailMalformed("acme", "GET", ".*/leave_types");
    if (failure == "server error") accounts_->factorial.FailWith("acme", "GET", ".*/leave_types", 500);
    if (failure == "no answer") accounts_->factorial.FailNoAnswer("acme", "GET", ".*/leave_types", 3000ms);
    // With a leave type present, an empty memo can only come from the failure and not from an
    // empty list.
    acme().Add(Collection::kLeaveTypes, Json{{"id", 55}});
    Click("Btn_test_get_leave");
    QCOMPARE(Messages().size(), 1);
    QVERIFY2(Messages()[0].startsWith("ERROR \""), qPrintable(Messages()[0]));
    QCOMPARE(Memo(), QString());
  }

  // The three buttons sit in different places but all empty the same M_test, so the text is put
  // back before each click.
  void theClearButtonsEmptyTheOutput() {
    for (const char* name : {"Btn_test_clear", "Btn_test_2_clear", "Btn_test_other_clear"}) {
      console_->M_test()->setPlainText("something");
      Click(name);
      QCOMPARE(Memo(), QString());
    }
  }

 private:
  fakes::FakeFactorialData& acme() { return accounts_->factorial.Data("acme"); }
  fakes::FakeFactorialData& globex() { return accounts_->factorial.Data("globex"); }
  // A failing QVERIFY2 returns only from this helper: the test is marked as failed, but the
  // calling function runs on to its next check.
  void Click(const char* name) {
    auto* button = console_->findChild<QPushButton*>(name);
    QVERIFY2(button != nullptr, name);
    QTest::mouseClick(button, Qt::LeftButton);
  }
  // Gives null for a name that does not exist, and the callers use the result unchecked, so the
  // names must match the console's object names exactly.
  QLineEdit* Edit(const char* name) { return console_->findChild<QLineEdit*>(name); }
  QString Memo() const { return console_->M_test()->toPlainText(); }
  // An empty list is how the tests state that no message was shown.
  QStringList Messages() const { return doubles_->dialogs().Texts(); }

  // Endpoint 1 on the fake endpoint with basic authentication, and BioStar 2 user 7 of group Staff.
  void ConfigureEndpoint() {
    // The "-1" at the end of each setting is the endpoint number, the same "1" that is added to
    // the combo box below. The setting must be in place before the click.
    guitest::TwoFactorialAccounts::Conf(
        "other-api-url-1", other_->BaseUrl() + "/punch?u=[user_id]&k=[tna_key]&g=[user_group_id]&t=[user_title]&d=[device_id]");
    guitest::TwoFactorialAccounts::Conf("other-api-auth-1", "BasicAuth");
    guitest::TwoFactorialAccounts::Conf("other-api-basic-auth-username-1", "punch-user");
    // The password is stored encoded while the fake expects the plain one, so a successful call
    // also shows that it was decoded.
    guitest::TwoFactorialAccounts::Conf("other-api-basic-auth-password-1",
                                        TCrypt::EncodePWDEx("punch-pass", guitest::kSecurity, 0, 5));
    other_->RequireBasicAuth("punch-user", "punch-pass");
    // The group comes before the user because its id, assigned by the fake, goes into the user
    // record.
    staff_ = bs2_->fake.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    fakes::Bs2User user;
    user.userId = "7";
    user.name = "Ann";
    user.userTitle = "1007";
    user.userGroupId = staff_;
    bs2_->fake.AddUser(user);
    console_->cbx_select_account_test_other()->addItem("1");
    console_->cbx_select_account_test_other()->setCurrentIndex(0);
    Edit("E_test_other_employee_id")->setText("7");
  }

  // Declared in the order init creates them, so even without cleanup C++ would destroy them in
  // reverse, the console first.
  std::unique_ptr<guitest::TwoFactorialAccounts> accounts_;
  std::unique_ptr<guitest::InstalledDoubles> doubles_;
  std::unique_ptr<guitest::LoggedInBioStar2> bs2_;
  std::unique_ptr<fakes::FakeOtherApi> other_;
  std::unique_ptr<TDM_apiOTHER> otherClient_;
  std::unique_ptr<TFTestConsole> console_;
  // Group id set by ConfigureEndpoint. cleanup does not clear it, so a test that reads it has to
  // call ConfigureEndpoint first.
  std::string staff_;
};

// Supplies main with a QApplication, which the widgets need. The .moc file is included below
// because a class with Q_OBJECT defined in a .cpp file needs its generated code in the same file.
QTEST_MAIN(TestConsoleTest)
#include "TestConsoleTest.moc"
