// The job scheduler: next-run times, the tick's decisions and log lines, the log purge, and the
// service folder preparation.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TAppServiceLog.h"
#include "TCrypt.h"
#include "UService_FuncionsParticulars.h"
#include "eventloop/EventLoop.h"
#include "support/TestSupport.h"
#include "sys/Clock.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

namespace {

// Turns a local wall-clock time into an instant. std::mktime reads the process time zone, so
// UseMadridTime has to run before this is called; otherwise the same numbers give another instant.
TimePoint Local(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value makes mktime work out for itself whether summer time applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Sets the zone for the whole process and does not put the old one back. tzset makes the C library
// take up the changed variable.
void UseMadridTime() {
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
}

}  // namespace

// Times are local: they are turned into instants only once the test's time zone is set.
struct LocalTime {
  int y, mo, d, h, mi, s;
};

// start is counted in minutes from local midnight and period in minutes, so 480 and 720 mean 08:00
// and then 20:00. expected is the local stamp of the slot.
struct NextRunCase {
  int start;
  int period;
  LocalTime now;
  const char* expected;
};

class NextRunTimeTest : public ::testing::TestWithParam<NextRunCase> {
 protected:
  // Runs before the test body, so Local and LocalStamp both work in Madrid time there.
  void SetUp() override { UseMadridTime(); }
};

// The result is a minute of the day that differs from start by a whole number of periods and lies
// after the minute of now. Being in a slot minute therefore gives the following slot, never the
// current one.
TEST_P(NextRunTimeTest, IsTheFirstGridSlotAfterTheCurrentMinute) {
  const NextRunCase& c = GetParam();
  const TimePoint now = Local(c.now.y, c.now.mo, c.now.d, c.now.h, c.now.mi, c.now.s);
  EXPECT_EQ(dateutils::LocalStamp(TAppService::NextRunTime(c.start, c.period, now)), c.expected);
}

// Two rows worked through. Period 420 from 00:00 gives 00:00, 07:00, 14:00 and 21:00; after 23:00
// the next step is minute 1680, which is 04:00 of the next day, and from there the grid starts
// again at 00:00, so 07:00 follows. Start 1439 with period 60 leaves remainder 59, so at 00:10 the
// next slot is 00:59.
INSTANTIATE_TEST_SUITE_P(
    Schedule, NextRunTimeTest,
    ::testing::Values(
        // start 00:02 every 30 minutes
        NextRunCase{2, 30, LocalTime{2024, 3, 12, 10, 31, 0}, "2024-03-12 10:32:00"},
        NextRunCase{2, 30, LocalTime{2024, 3, 12, 10, 32, 0}, "2024-03-12 11:02:00"},
        // seconds do not count: 10:32:59 is still the slot minute
        NextRunCase{2, 30, LocalTime{2024, 3, 12, 10, 32, 59}, "2024-03-12 11:02:00"},
        // the grid runs before the start minute too
        NextRunCase{480, 60, LocalTime{2024, 3, 12, 1, 40, 0}, "2024-03-12 02:00:00"},
        // across midnight, then anchored again the next day
        NextRunCase{0, 420, LocalTime{2024, 3, 12, 23, 0, 0}, "2024-03-13 04:00:00"},
        NextRunCase{0, 420, LocalTime{2024, 3, 13, 4, 0, 0}, "2024-03-13 07:00:00"},
        // twice a day
        NextRunCase{480, 720, LocalTime{2024, 3, 12, 7, 59, 0}, "2024-03-12 08:00:00"},
        NextRunCase{480, 720, LocalTime{2024, 3, 12, 8, 0, 0}, "2024-03-12 20:00:00"},
        NextRunCase{480, 720, LocalTime{2024, 3, 12, 20, 0, 0}, "2024-03-13 08:00:00"},
        // every minute, and the last minute of the day
        NextRunCase{0, 1, LocalTime{2024, 3, 12, 23, 59, 0}, "2024-03-13 00:00:00"},
        NextRunCase{1439, 60, LocalTime{2024, 3, 12, 0, 10, 0}, "2024-03-12 00:59:00"}));

// A service folder with its registered program, a settings store and a loop, at a fixed time.
class SchedulerTest : public ::testing::Test {
 protected:
  // The order matters: constructing TAppService reads ImagePath, writes the description and logs
  // the start line. The parameters, the fixed clock, the folder and the registered path must
  // therefore be in place before it is created.
  void SetUp() override {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    platform::sys::SetCurrentClock(&clock_);
    serviceDir_ = store_.dir() / "service";
    fs::create_directories(serviceDir_);
    // The program path is stored in quotes here. The service folder is the part before the program
    // name, with the quotes gone, as the path test below expects.
    TAPIRegistry::SetString(Parameters::ServiceName, "ImagePath", "\"" + (serviceDir_ / "BS2_CLOCKVANE").string() + "\"");
    appService_ = std::make_unique<TAppService>(loop_);
  }
  // The service goes first, while the clock it may use is still installed. The global clock
  // pointer is then cleared because clock_ dies with the fixture and the pointer would otherwise
  // outlive it.
  void TearDown() override {
    appService_.reset();
    platform::sys::SetCurrentClock(nullptr);
  }

  // Picks the file by the day clock_ shows, so a test that moves the clock to another day reads
  // another file.
  std::string Log() { return testsupport::ReadFile(serviceDir_ / "logs" / ("log_" + dateutils::LocalDayStamp(clock_.Now()) + ".log")); }

  // Writes the values a job's tick needs, all prefixed with the job name. The next-run time is not
  // among them: registering the job stores that.
  void Schedule(const std::string& job, int start, int period) {
    TAPIRegistry::SetInteger(Parameters::ConfigKey, job + "-timer-periodically-start-time", start);
    TAPIRegistry::SetInteger(Parameters::ConfigKey, job + "-timer-periodically-repetitions", period);
    TAPIRegistry::SetString(Parameters::ConfigKey, job + "-timer-periodically-descripcio", "Refresh users");
  }

  // Reads back the next-run time from the settings, which is where the scheduler keeps it between
  // ticks.
  TimePoint StoredNext(const std::string& job) {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    return reg.ReadDateTime(job + "-timer-periodically-next");
  }

  // Members are initialised in declaration order and clock_ calls Local in its initialiser.
  // Setting the zone in SetUp would be too late for that, so a member constructor does it.
  struct MadridTime {
    MadridTime() { UseMadridTime(); }
  } madridTime_;  // first, so that the fixed times below are Madrid times
  testsupport::TempStore store_;
  // With start 2 and period 30, used by the tests below, the next slot after this time is
  // 10:32:00, 45 seconds ahead.
  platform::sys::ManualClock clock_{Local(2024, 3, 12, 10, 31, 15)};
  // Declared before appService_, which holds on to work in this loop, so the loop is destroyed
  // after it.
  platform::eventloop::EventLoop loop_;
  fs::path serviceDir_;
  std::unique_ptr<TAppService> appService_;
};

// Nothing is called here, since the constructor run in SetUp has already done all that is checked.
TEST_F(SchedulerTest, StartWritesDescriptionPreparesLogsAndLogsTheStartLine) {
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ServiceName, "Description"), "BioStar 2 - Factorial HR - V.2.8.00");
  EXPECT_EQ(TAppService::GetPathServei(), serviceDir_.string() + "/");
  EXPECT_EQ(TAppService::GetPathServeiLog(), serviceDir_.string() + "/logs/");
  // The mask keeps the nine read, write and execute bits, so a set-group-ID or sticky bit taken
  // from the parent folder does not disturb the comparison.
  EXPECT_EQ(fs::status(serviceDir_ / "logs").permissions() & fs::perms::all, fs::perms(0750));
  // Comparing the whole file, not searching it, also proves that starting writes nothing besides
  // this line and the blank one after it.
  EXPECT_EQ(Log(), "2024-03-12 10:31:15 - BS2_CLOCKVANE: Start - V.2.8.00\r\n\r\n");
}

// The start in SetUp has already written a description, so this also shows that AfterInstall
// replaces an existing one.
TEST_F(SchedulerTest, AfterInstallMarksTheServiceAsPreInstalled) {
  TAppService::AfterInstall();
  EXPECT_EQ(TAPIRegistry::GetString(Parameters::ServiceName, "Description"), "BS2_CLOCKVANE - PRE-INSTAL");
}

// Construction must fail when the service folder cannot be worked out and when the log folder
// cannot be created, so that a service without a place for its logs does not start.
TEST_F(SchedulerTest, StartFailsWithoutImagePathOrWithAFileWhereTheLogFolderGoes) {
  TAPIRegistry::SetString(Parameters::ServiceName, "ImagePath", "");
  // The braces are needed: as a statement, the same text with parentheses would declare a variable
  // named loop_ instead of constructing from the fixture's loop.
  EXPECT_THROW(TAppService{loop_}, std::runtime_error);

  const fs::path blocked = store_.dir() / "blocked";
  fs::create_directories(blocked);
  // A regular file already holds the name logs, so no folder of that name can be made.
  testsupport::WriteFile(blocked / "logs", "not a folder");
  TAPIRegistry::SetString(Parameters::ServiceName, "ImagePath", (blocked / "BS2_CLOCKVANE").string());
  EXPECT_THROW(TAppService{loop_}, std::exception);
}

// Storing the current time, not the first grid slot, makes a newly registered job due at its first
// tick.
TEST_F(SchedulerTest, RegistrationStoresNowAsTheNextRun) {
  appService_->TimerPeriodically_Afegir("refresh-users", [] {}, 5, false);
  EXPECT_EQ(dateutils::LocalStamp(StoredNext("refresh-users")), "2024-03-12 10:31:15");
}

// Neither Schedule nor registration has run, so the repetitions value is missing. The description
// is missing too, which is why the quotes in the log line are empty.
TEST_F(SchedulerTest, TickWithoutScheduleValuesLogsNotReady) {
  TTimerAppService timer(loop_, "refresh-users");
  int runs = 0;
  timer.OnTimerExecute = [&] { ++runs; };
  appService_->TimerPeriodically_OnTimer(timer);
  EXPECT_EQ(runs, 0);
  EXPECT_NE(Log().find("2024-03-12 10:31:15 - BS2_CLOCKVANE_Service: \"\" ERROR: BS2_CLOCKVANE_Service: \"\" NOT ready "
                       "(\"refresh-users-timer-periodically-repetitions\" integer don't exists.).\r\n"
                       "  --> Execute \"BS2_CLOCKVANE_Settings\" to finish installation\r\n\r\n"),
            std::string::npos)
      << Log();
  // The timer stays armed at one minute, so a later tick can succeed once the settings have been
  // written.
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 60s);
}

// The stored time equals the clock's time here, so a job is due when its next run is at or before
// now. The tick then stores the new slot, runs the job, and writes the Next and END lines after
// it.
TEST_F(SchedulerTest, DueTickStoresTheNextSlotRunsTheJobAndLogsItsBanners) {
  Schedule("refresh-users", 2, 30);
  appService_->TimerPeriodically_Afegir("refresh-users", [] {}, 5, false);
  TTimerAppService timer(loop_, "refresh-users");
  int runs = 0;
  // The job logs a line of its own, so the search below can prove that it ran between the opening
  // banner and the closing lines.
  timer.OnTimerExecute = [&] {
    ++runs;
    TAppService::GuardarLog("job ran");
  };
  appService_->TimerPeriodically_OnTimer(timer);

  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dateutils::LocalStamp(StoredNext("refresh-users")), "2024-03-12 10:32:00");
  EXPECT_NE(Log().find("10:31:15 - ************** Refresh users ****************\r\n"
                       "2024-03-12 10:31:15 - job ran\r\n"
                       "2024-03-12 10:31:15 - Next \"refresh-users\" day 12 at 10:32\r\n"
                       "2024-03-12 10:31:15 - ************ END. \"Refresh users\" *************\r\n\r\n"),
            std::string::npos)
      << Log();

  // Not due again until the stored slot has passed: nothing runs, nothing is logged.
  const std::string before = Log();
  // The stored slot is now 10:32:00 and the clock still shows 10:31:15, so the tick has to leave
  // both the job and the log alone.
  appService_->TimerPeriodically_OnTimer(timer);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Log(), before);

  // One second past the slot. The new next run is 11:02:00 and not 11:02:01, because slots come
  // from the grid and not from adding the period to the current time.
  clock_.Set(Local(2024, 3, 12, 10, 32, 1));
  appService_->TimerPeriodically_OnTimer(timer);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(dateutils::LocalStamp(StoredNext("refresh-users")), "2024-03-12 11:02:00");
}

// The tick catches the job's exception and writes its text after the job's description. The
// closing lines belong to a successful run.
TEST_F(SchedulerTest, FailingJobLogsTheErrorLineWithoutNextOrEnd) {
  Schedule("refresh-users", 2, 30);
  appService_->TimerPeriodically_Afegir("refresh-users", [] {}, 5, false);
  TTimerAppService timer(loop_, "refresh-users");
  timer.OnTimerExecute = [] { throw std::runtime_error("BioStar 2 said no"); };
  appService_->TimerPeriodically_OnTimer(timer);

  const std::string log = Log();
  EXPECT_NE(log.find("BS2_CLOCKVANE_Service: \"Refresh users\" ERROR: BioStar 2 said no\r\n\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Next \""), std::string::npos);
  EXPECT_EQ(log.find("END."), std::string::npos);
  // The slot was stored before the job ran, so it is not run again.
  EXPECT_EQ(dateutils::LocalStamp(StoredNext("refresh-users")), "2024-03-12 10:32:00");
  // A failing job must not stop its schedule, so the timer is armed again as after a good run.
  EXPECT_TRUE(timer.Enabled());
}

// An int has no message to quote, so the log gets a fixed text. The tick must not let the value
// escape, and it must still arm the timer.
TEST_F(SchedulerTest, JobThrowingWhatIsNoStandardExceptionIsLoggedAndItsTimerRearmed) {
  Schedule("refresh-users", 2, 30);
  appService_->TimerPeriodically_Afegir("refresh-users", [] {}, 5, false);
  TTimerAppService timer(loop_, "refresh-users");
  timer.OnTimerExecute = [] { throw 42; };
  EXPECT_NO_THROW(appService_->TimerPeriodically_OnTimer(timer));

  EXPECT_NE(Log().find("BS2_CLOCKVANE_Service: \"Refresh users\" ERROR: unknown exception\r\n\r\n"), std::string::npos)
      << Log();
  EXPECT_EQ(Log().find("END."), std::string::npos);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_EQ(timer.Interval(), 60s);
}

// A period of 0 gives no grid to step along. The check fails before the next run is stored and
// before the job starts, so the stored time stays at 10:31:15 and the job remains due.
TEST_F(SchedulerTest, PeriodBelowOneMinuteFailsAndKeepsTheNextRun) {
  Schedule("refresh-users", 2, 0);
  appService_->TimerPeriodically_Afegir("refresh-users", [] {}, 5, false);
  TTimerAppService timer(loop_, "refresh-users");
  int runs = 0;
  timer.OnTimerExecute = [&] { ++runs; };
  appService_->TimerPeriodically_OnTimer(timer);
  EXPECT_EQ(runs, 0);
  EXPECT_NE(Log().find("\"Refresh users\" ERROR: period must be at least 1 minute"), std::string::npos) << Log();
  EXPECT_EQ(dateutils::LocalStamp(StoredNext("refresh-users")), "2024-03-12 10:31:15");
}

// Accounts 0 and -1 read the setting names without a suffix, while 2 reads those ending in -2.
// Account 3 has no values and gives blanks, not those of the unsuffixed account.
TEST_F(SchedulerTest, BasicAuthenticatorReadsTheAccountsValuesAndUnscramblesThePassword) {
  const std::string sec = "Vq7Zc2xK9mPe+Rt4";
  auto set = [](const std::string& name, const std::string& value) {
    TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
  };
  set("crypt-security-string", sec);
  set("clock-api-url", "https://one.example/api");
  set("clock-api-basic-auth-username", "one");
  set("clock-api-basic-auth-password", TCrypt::EncodePWDEx("pw one", sec));
  set("clock-api-url-2", "https://two.example/api");
  set("clock-api-basic-auth-username-2", "two \"user\"");
  set("clock-api-basic-auth-password-2", TCrypt::EncodePWDEx("p\"2:\xc3\xa9", sec));
  // Typed by hand, not scrambled: it unscrambles to the failure text, which is passed on as it is.
  set("clock-api-basic-auth-password-12", "plain V");

  struct Case {
    int account;
    std::string url, username, password;
  };
  const Case cases[] = {
      {0, "https://one.example/api", "one", "pw one"},
      {-1, "https://one.example/api", "one", "pw one"},
      {2, "https://two.example/api", "two \"user\"", "p\"2:\xc3\xa9"},
      {3, "", "", ""},
      {12, "", "", "\x01"},
  };
  for (const auto& c : cases) {
    // The filler shows that outputs are overwritten even when the setting is missing: for account
    // 3 each x has to become blank.
    std::string url = "x", username = "x", password = "x";
    TAppService::API_BasicAuthenticator("clock", url, username, password, c.account);
    EXPECT_EQ(url, c.url) << c.account;
    EXPECT_EQ(username, c.username) << c.account;
    EXPECT_EQ(password, c.password) << c.account;
  }

  // Without the security string no password can be unscrambled. The call throws before it assigns
  // an output, so even the address, which needs no key, keeps its filler.
  TAPIRegistry::DelValue(Parameters::ConfigKey, "crypt-security-string");
  std::string url = "x", username = "x", password = "x";
  EXPECT_THROW(TAppService::API_BasicAuthenticator("clock", url, username, password, 2), std::runtime_error);
  EXPECT_EQ(url + username + password, "xxx");
}

TEST_F(SchedulerTest, PurgeDeletesFilesOlderThanTheGivenDays) {
  platform::sys::SetCurrentClock(nullptr);  // file times are real times
  const fs::path logs = serviceDir_ / "logs";
  const auto now = std::chrono::system_clock::now();
  // The content is written first because writing sets the modification time, which is then moved
  // back. The file clock's own now is used since its epoch need not be that of system_clock.
  auto age = [&](const fs::path& file, std::chrono::hours hours) {
    testsupport::WriteFile(file, "old\r\n");
    fs::last_write_time(file, fs::file_time_type::clock::now() - hours);
  };
  age(logs / "log_old.log", 8 * 24h);
  age(logs / "error_recent.log", 6 * 24h);
  fs::create_directories(logs / "sub");

  TAppService::EliminarLogFiles(7);

  EXPECT_FALSE(fs::exists(logs / "log_old.log"));
  EXPECT_TRUE(fs::exists(logs / "error_recent.log"));
  EXPECT_TRUE(fs::exists(logs / "sub"));
  // The date reported as the creation date is the backdated last write time. The first ten
  // characters of a stamp are the date, as in 2024-03-12.
  const std::string day = dateutils::LocalStamp(now - 8 * 24h).substr(0, 10);
  // Log() would look for the day of the fixed clock; the purge wrote its line under the real day.
  const std::string log = testsupport::ReadFile(logs / ("log_" + dateutils::LocalDayStamp(now) + ".log"));
  EXPECT_NE(log.find("Log File \"log_old.log\" DELETED (Creation Date=" + day + ")"), std::string::npos) << log;
  EXPECT_EQ(log.find("error_recent.log"), std::string::npos);
}

// The heartbeat's contact and the notices read their address settings through this: the word
// EMPTY that the settings program's prompt offers means "no address given".
struct MailAddressesCase {
  // The setting as stored, and below it the text the callers get.
  const char* stored;
  const char* used;
};

class MailAddressesTextTest : public ::testing::TestWithParam<MailAddressesCase> {};

// The word counts when it is the entire setting, in any letter case and with blanks around it.
// Other text comes back unchanged and untrimmed: a single space stays a space, and EMPTY followed
// by an address is kept whole.
TEST_P(MailAddressesTextTest, TheWordEmptyIsBlank) {
  EXPECT_EQ(MailAddressesText(GetParam().stored), GetParam().used);
}

INSTANTIATE_TEST_SUITE_P(Addresses, MailAddressesTextTest,
                         ::testing::Values(MailAddressesCase{"EMPTY", ""}, MailAddressesCase{"empty", ""},
                                           MailAddressesCase{" Empty\t", ""},
                                           MailAddressesCase{"ops@example.com", "ops@example.com"},
                                           MailAddressesCase{"EMPTY;ops@example.com", "EMPTY;ops@example.com"},
                                           MailAddressesCase{"EMPTYNESS", "EMPTYNESS"},
                                           MailAddressesCase{" ", " "}, MailAddressesCase{"", ""}));
