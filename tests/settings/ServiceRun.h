// One run of the real service on the current settings store, for the settings program's
// end-to-end tests: started, left running until its day's log holds `line`, then stopped.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "e2e/E2ESupport.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace guitest {

struct ServiceRun {
  bool sawLine = false;        // the line came within the time given
  std::optional<int> status;   // the exit status after SIGTERM; nullopt when it did not stop
  std::string log;             // the day's log and the service's stderr, for failure messages
};

// The log lines that end a job's run.
inline constexpr const char* kUserJobEnd = "************ END. \"Refresh users\" *************";
inline constexpr const char* kPunchJobEnd = " - END refresh-punch: (";

inline ServiceRun RunServiceUntil(const std::filesystem::path& serviceDir, const std::string& line,
                                  std::chrono::seconds within) {
  testsupport::ChildProcess service({e2e::ServiceProgram().string()});
  ServiceRun run;
  run.sawLine = testsupport::WaitFor([&] { return e2e::Count(e2e::ReadTodayLog(serviceDir), line) >= 1; }, within);
  service.Signal(SIGTERM);
  run.status = service.Wait(std::chrono::seconds(15));
  run.log = e2e::ReadTodayLog(serviceDir) + service.Stderr();
  return run;
}

}  // namespace guitest
