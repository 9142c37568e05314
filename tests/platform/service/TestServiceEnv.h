// The surroundings of cv_test_service in a test: a temporary store (also exported to children),
// the service's log file and mode, its program path and its lock file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "service/ServiceRegistration.h"
#include "support/TestSupport.h"

namespace testsupport {

class TestServiceEnv {
 public:
  static constexpr const char* kName = "CV_Test_Service";

  explicit TestServiceEnv(const std::string& mode = "") {
    setenv("CV_TEST_SERVICE_LOG", log.c_str(), 1);
    SetMode(mode);
  }
  ~TestServiceEnv() {
    unsetenv("CV_TEST_SERVICE_LOG");
    unsetenv("CV_TEST_SERVICE_MODE");
  }
  TestServiceEnv(const TestServiceEnv&) = delete;
  TestServiceEnv& operator=(const TestServiceEnv&) = delete;

  void SetMode(const std::string& mode) { setenv("CV_TEST_SERVICE_MODE", mode.c_str(), 1); }

  // Lets a service in mode "slow-stop" finish its ServiceStop.
  void ReleaseStop() const { WriteFile(log + ".release", ""); }

  std::string LockPath() const { return platform::service::LockFilePath(store.path(), kName); }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempStore store;
  TempDir dir;
  std::string log = (dir.path() / "service.log").string();
  std::string program = std::filesystem::canonical(BinDir() / "cv_test_service").string();
};

}  // namespace testsupport
