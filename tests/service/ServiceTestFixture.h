// A fixture for in-process tests of the service's jobs: Madrid local time, a temporary settings
// store with the program's identity, a service folder with its registered program and logs/,
// the scheduler, the global modules (HTTP clients with short time-outs), and a manual clock that
// makes the jobs' pauses instantaneous. The fakes are the tests' own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "TAppService.h"
#include "TBS2_TemplateService_Service.h"
#include "TDM_BS2API.h"
#include "TDM_Comuns.h"
#include "TDM_apiFACTORIAL.h"
#include "TDM_apiOTHER.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "TdmDDBB.h"
#include "eventloop/EventLoop.h"
#include "support/TestSupport.h"
#include "sys/Clock.h"

namespace servicetest {

// Short time-outs, so that a peer that never answers fails a test quickly.
inline constexpr platform::http::Timeouts kShortTimeouts{std::chrono::milliseconds(2000),
                                                         std::chrono::milliseconds(3000)};
// The scrambler's security string of the test stores.
inline constexpr const char* kSecurityString = "Vq7Zc2xK9mPe+Rt4";

// Sets TZ before anything else of the fixture is built.
struct MadridTime {
  MadridTime();
};

class ServiceTestFixture : public ::testing::Test {
 protected:
  ServiceTestFixture();
  ~ServiceTestFixture() override;

  // Settings of the settings key.
  void SetString(const std::string& name, const std::string& value);
  void SetInteger(const std::string& name, int value);
  void SetBool(const std::string& name, bool value);
  // Stores the text scrambled, as the settings program stores passwords.
  void SetScrambled(const std::string& name, const std::string& plain);

  // The day's log and error file of the manual clock's day ("" while missing).
  std::string Log();
  std::string ErrorLog();

  MadridTime madridTime_;
  testsupport::TempStore store_;
  std::filesystem::path serviceDir_;
  platform::sys::ManualClock clock_;
  platform::eventloop::EventLoop loop_;
  std::unique_ptr<TAppService> appService_;
  std::unique_ptr<TDM_BS2API> bs2api_;
  std::unique_ptr<TDM_Comuns> comuns_;
  std::unique_ptr<TDM_apiFACTORIAL> factorial_;
  std::unique_ptr<TDM_apiOTHER> other_;
  std::unique_ptr<TDM_apiOrrinsetKeepAlive> keepAlive_;
  std::unique_ptr<TBS2_TemplateService_Service> service_;
  std::unique_ptr<TdmDDBB> ddbb_;
};

}  // namespace servicetest
