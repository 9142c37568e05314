/*
 * Checks the text files that TAppServiceLog writes: names, stamps, line ends, permissions and
 * errors. The log takes its folder and the current time from process-wide settings, so the fixture
 * installs a manual clock, a Madrid time zone and a temporary folder before each test. Tests then
 * log through the static functions and compare the file's bytes, which are predictable because the
 * clock moves only when told to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "TAppServiceLog.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"
#include "sys/Clock.h"

using namespace std::chrono;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadFile;

namespace {

class TAppServiceLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::sys::SetCurrentClock(&clock_);
    TAppServiceLog::SetLogFolder(folder_);
  }
  // The clock is reached through a global pointer, so it must be cleared before clock_ is
  // destroyed.
  void TearDown() override {
    platform::sys::SetCurrentClock(nullptr);
    TAppServiceLog::SetLogFolder({});
  }

  fs::path LogFile() const { return folder_ / "log_20240312.log"; }

  ScopedZone zone_{"Europe/Madrid"};
  // 2024-03-12 10:15:30.750 in Madrid.
  platform::sys::ManualClock clock_{time_point_cast<system_clock::duration>(
      sys_days{2024y / 3 / 12} + 9h + 15min + 30s + 750ms)};
  // Declared before folder_, whose initializer calls dir_.path(); members are initialized in this
  // order.
  testsupport::TempDir dir_;
  fs::path folder_ = dir_.path() / "service" / "logs";
};

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission and special bits. After a failed stat
  // the zeroed struct gives 0.
  return st.st_mode & 07777;
}

TEST_F(TAppServiceLogTest, AppendsStampedLinesToTheDaysFile) {
  TAppServiceLog::GuardarLog("Service Started");
  clock_.Advance(61s);
  TAppServiceLog::GuardarLog("contraseña ñ");
  EXPECT_EQ(ReadFile(LogFile()),
            "2024-03-12 10:15:30 - Service Started\r\n"
            "2024-03-12 10:16:31 - contraseña ñ\r\n");
}

TEST_F(TAppServiceLogTest, CreatesAPrivateFolderAndFiles) {
  ASSERT_FALSE(fs::exists(folder_));
  TAppServiceLog::GuardarLog("x");
  // These modes have to be asked for: with the common umask 022, a folder made with 0777 would end
  // up as 0755, open to all users.
  EXPECT_EQ(ModeOf(folder_), 0750u);
  EXPECT_EQ(ModeOf(LogFile()), 0640u);
}

TEST_F(TAppServiceLogTest, ErrorsGoToTheErrorFileAndANewDayToANewFile) {
  TAppServiceLog::GuardarError("debug note");
  // Still the 12th in UTC, so this shows that both the file name and the stamp use the local day.
  clock_.Set(time_point_cast<system_clock::duration>(sys_days{2024y / 3 / 12} + 23h + 1min));  // 00:01 on the 13th
  TAppServiceLog::GuardarLog("after midnight");
  EXPECT_EQ(ReadFile(folder_ / "error_20240312.log"), "2024-03-12 10:15:30 - debug note\r\n");
  EXPECT_EQ(ReadFile(folder_ / "log_20240313.log"), "2024-03-13 00:01:00 - after midnight\r\n");
  EXPECT_FALSE(fs::exists(LogFile()));
}

struct LineCase {
  std::string text;
  std::string written;
};

TEST_F(TAppServiceLogTest, EveryLineBreakBecomesCrLf) {
  // Only CR followed by LF counts as one break; LF followed by CR is two. The closing CR LF is
  // added even if the text already ends with one.
  const LineCase cases[] = {
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb", "a\r\nb\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n"},
      {"ends with CR LF\r\n", "ends with CR LF\r\n\r\n"},  // an empty line follows
      {"", "\r\n"},
  };
  for (const auto& c : cases) {
    // The log appends, so the line of the previous case has to go first.
    fs::remove(LogFile());
    TAppServiceLog::GuardarLog(c.text);
    EXPECT_EQ(ReadFile(LogFile()), "2024-03-12 10:15:30 - " + c.written);
  }
}

TEST_F(TAppServiceLogTest, AFileWhereTheFolderShouldBeIsAReadableError) {
  fs::create_directories(folder_.parent_path());
  testsupport::WriteFile(folder_, "not a folder");
  try {
    TAppServiceLog::GuardarLog("x");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    std::string text = e.what();
    // The message must name the log file as well as the cause.
    EXPECT_NE(text.find(LogFile().string()), std::string::npos) << text;
    EXPECT_NE(text.find("is not a folder"), std::string::npos) << text;
  }
  // A file in place of a folder further up fails as well.
  TAppServiceLog::SetLogFolder(folder_ / "deeper");
  EXPECT_THROW(TAppServiceLog::GuardarError("x"), std::runtime_error);
}

TEST_F(TAppServiceLogTest, WithoutAFolderNothingIsWritten) {
  TAppServiceLog::SetLogFolder({});
  EXPECT_THROW(TAppServiceLog::GuardarLog("x"), std::runtime_error);
}

TEST_F(TAppServiceLogTest, LinesFromSeveralThreadsStayWhole) {
  const std::string text(300, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) TAppServiceLog::GuardarLog(text);
    });
  }
  for (auto& t : threads) t.join();
  // The clock stands still, so all 400 lines are the same 324 bytes: 22 for the stamp and
  // separator, 300 of text and 2 for the line end. The size shows that none is lost, and the
  // comparison at each multiple of 324 that none is mixed with another.
  std::string line = "2024-03-12 10:15:30 - " + text + "\r\n";
  std::string content = ReadFile(LogFile());
  ASSERT_EQ(content.size(), 400 * line.size());
  for (std::size_t at = 0; at < content.size(); at += line.size()) {
    ASSERT_EQ(content.compare(at, line.size(), line), 0) << "line at byte " << at;
  }
}

}  // namespace
