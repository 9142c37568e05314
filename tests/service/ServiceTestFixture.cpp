/*
 * Builds the surroundings that the service's jobs expect and takes them down again. The
 * constructor installs the manual clock, fills the settings store, then creates each module and
 * publishes it through its global pointer, with the scheduler last. The destructor clears those
 * pointers before the members are destroyed. The setting helpers write to the same key, and the
 * log readers find the day's file through the manual clock.
 */
#include "ServiceTestFixture.h"

#include <cstdlib>
#include <ctime>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"

namespace servicetest {

namespace fs = std::filesystem;

namespace {
// 2024-03-12 10:31:15 in Madrid (CET, +01:00).
std::chrono::system_clock::time_point FixedStart() {
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March. With tm_isdst at -1, mktime takes
  // daylight saving from the TZ in force, which must therefore be Madrid already; the result is
  // 09:31:15 UTC.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 12;
  tm.tm_hour = 10;
  tm.tm_min = 31;
  tm.tm_sec = 15;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
}  // namespace

MadridTime::MadridTime() {
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
}

// madridTime_ is declared before clock_, so the zone is set when FixedStart() runs.
ServiceTestFixture::ServiceTestFixture() : clock_(FixedStart()) {
  Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  platform::sys::SetCurrentClock(&clock_);
  serviceDir_ = store_.dir() / "service";
  fs::create_directories(serviceDir_);
  // The registered program path is quoted and lies in serviceDir_, under which Log() and
  // ErrorLog() look for logs/.
  TAPIRegistry::SetString(Parameters::ServiceName, "ImagePath", "\"" + (serviceDir_ / "BS2_CLOCKVANE").string() + "\"");
  SetString("crypt-security-string", kSecurityString);

  bs2api_ = std::make_unique<TDM_BS2API>(kShortTimeouts);
  DM_BS2API = bs2api_.get();
  comuns_ = std::make_unique<TDM_Comuns>();
  DM_Comuns = comuns_.get();
  factorial_ = std::make_unique<TDM_apiFACTORIAL>(kShortTimeouts);
  DM_apiFACTORIAL = factorial_.get();
  other_ = std::make_unique<TDM_apiOTHER>();
  DM_apiOTHER = other_.get();
  keepAlive_ = std::make_unique<TDM_apiOrrinsetKeepAlive>(kShortTimeouts);
  DM_apiOrrinsetKeepAlive = keepAlive_.get();
  service_ = std::make_unique<TBS2_TemplateService_Service>();
  service_->ServiceCreate();
  BS2_TemplateService_Service = service_.get();
  ddbb_ = std::make_unique<TdmDDBB>();
  dmDDBB = ddbb_.get();

  appService_ = std::make_unique<TAppService>(loop_);
  AppService = appService_.get();
}

// The scheduler is released by hand while the modules still exist; left to member order, it would
// outlive them, being declared earlier. The clock is detached because clock_ is about to go.
ServiceTestFixture::~ServiceTestFixture() {
  AppService = nullptr;
  appService_.reset();
  dmDDBB = nullptr;
  BS2_TemplateService_Service = nullptr;
  DM_apiOrrinsetKeepAlive = nullptr;
  DM_apiOTHER = nullptr;
  DM_apiFACTORIAL = nullptr;
  DM_Comuns = nullptr;
  DM_BS2API = nullptr;
  platform::sys::SetCurrentClock(nullptr);
}

void ServiceTestFixture::SetString(const std::string& name, const std::string& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name, value);
}

void ServiceTestFixture::SetInteger(const std::string& name, int value) {
  TAPIRegistry::SetInteger(Parameters::ConfigKey, name, value);
}

void ServiceTestFixture::SetBool(const std::string& name, bool value) {
  TAPIRegistry::SetBool(Parameters::ConfigKey, name, value);
}

// Uses the same security string that the constructor stored, so the service can read the value
// back.
void ServiceTestFixture::SetScrambled(const std::string& name, const std::string& plain) {
  SetString(name, TCrypt::EncodePWDEx(plain, kSecurityString, 0, 5));
}

std::string ServiceTestFixture::Log() {
  return testsupport::ReadFile(serviceDir_ / "logs" / ("log_" + dateutils::LocalDayStamp(clock_.Now()) + ".log"));
}

std::string ServiceTestFixture::ErrorLog() {
  return testsupport::ReadFile(serviceDir_ / "logs" / ("error_" + dateutils::LocalDayStamp(clock_.Now()) + ".log"));
}

}  // namespace servicetest
