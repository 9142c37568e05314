/*
 * Feeds settings to the service through TAPIRegistry, runs it as a child process and reads back
 * what it logged. A test first prepares the folder and writes the settings, then starts the child,
 * and uses the folder path it got back to find the day's log. Find and Count search that output,
 * and Stop ends the child and checks its exit status.
 */
#include "e2e/E2ESupport.h"

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace e2e {

fs::path ServiceProgram() { return testsupport::BinDir() / "BS2_CLOCKVANE"; }

fs::path PrepareServiceFolder(const fs::path& storeDir) {
  const fs::path serviceDir = storeDir / "service";
  fs::create_directories(serviceDir);
  // The double quotes are part of the stored value, the usual ImagePath form for a path that may
  // hold spaces.
  TAPIRegistry::SetString(Parameters::ServiceName, "ImagePath", "\"" + (serviceDir / "BS2_CLOCKVANE").string() + "\"");
  return serviceDir;
}

void Conf(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
}

void WriteCommonSettings(const std::string& cloudUrl, const std::string& cloudPassword) {
  Conf("crypt-security-string", kSecurity);
  Conf("cloud-api-url", cloudUrl);
  Conf("cloud-api-username", "clockvane");
  // Encoded with the same kSecurity that is stored above as crypt-security-string, so the two must
  // change together.
  Conf("cloud-api-password", TCrypt::EncodePWDEx(cloudPassword, kSecurity, 0, 5));
  Conf("installation_id", "ACME-0001");
}

void Schedule(const std::string& job, const std::string& description) {
  TAPIRegistry::SetInteger(Parameters::ConfigKey, job + "-timer-periodically-start-time", 0);
  TAPIRegistry::SetInteger(Parameters::ConfigKey, job + "-timer-periodically-repetitions", 30);
  Conf(job + "-timer-periodically-descripcio", description);
}

fs::path TodayLog(const fs::path& serviceDir) {
  return serviceDir / "logs" / ("log_" + dateutils::LocalDayStamp(std::chrono::system_clock::now()) + ".log");
}

std::string ReadTodayLog(const fs::path& serviceDir) { return testsupport::ReadFile(TodayLog(serviceDir)); }

int Find(const std::vector<std::string>& texts, const std::string& part, int from) {
  for (int i = from; i < static_cast<int>(texts.size()); ++i) {
    if (texts[i].find(part) != std::string::npos) return i;
  }
  return -1;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so "aa" in "aaa" counts 2.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::unique_ptr<testsupport::ChildProcess> StartService() {
  return std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{ServiceProgram().string()});
}

void Stop(testsupport::ChildProcess& service) {
  service.Signal(SIGTERM);
  const auto status = service.Wait(15s);
  // A failed ASSERT_TRUE returns from this function only: `*status` below is not reached without a
  // value, but the calling test runs on.
  ASSERT_TRUE(status.has_value()) << "the service did not stop";
  EXPECT_EQ(*status, 0) << service.Stderr();
}

}  // namespace e2e
