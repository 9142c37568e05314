/*
 * Ties the service host to the job scheduler. ServiceCreate sets the application parameters that
 * the later steps read; ServiceExecute then builds the scheduler on the thread's event loop,
 * prepares the Factorial client and registers both jobs, and handles requests until the service
 * ends. The global AppService points to the scheduler only during that run.
 */
#include "TBS2_TemplateService_Service.h"

#include <chrono>
#include <memory>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TDM_Comuns.h"
#include "TDM_apiFACTORIAL.h"

TBS2_TemplateService_Service* BS2_TemplateService_Service = nullptr;

namespace {
const char* const kCrLf = "\r\n";
// How often a failed preparation is tried again.
constexpr std::chrono::seconds kPrepareRetry{60};
}  // namespace

void TBS2_TemplateService_Service::ServiceCreate() {
  Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
  name_ = Parameters::ServiceName;
  displayName_ = Parameters::ServiceDisplayName;
}

void TBS2_TemplateService_Service::ServiceAfterInstall() { TAppService::AfterInstall(); }

void TBS2_TemplateService_Service::ServiceExecute(platform::service::ServiceThread& thread) {
  auto appService = std::make_unique<TAppService>(thread.Loop());
  AppService = appService.get();

  // A preparation that failed is tried again each minute, so the service never idles while it
  // looks alive.
  platform::eventloop::EventLoop& loop = thread.Loop();
  // The callback refers to the variable that receives this call's result, so it may run only once
  // the id is assigned, and the timer must be destroyed before the variable goes out of scope.
  const platform::eventloop::TimerId retry = loop.CreateTimer([this, &loop, &retry] {
    if (PrepareAndRegisterJobs()) loop.SetEnabled(retry, false);
  });
  loop.SetInterval(retry, kPrepareRetry);
  if (!PrepareAndRegisterJobs()) loop.SetEnabled(retry, true);

  thread.ProcessRequests();

  // The retry callback uses AppService, so its timer goes first.
  loop.DestroyTimer(retry);
  AppService = nullptr;
  appService.reset();
}

bool TBS2_TemplateService_Service::PrepareAndRegisterJobs() {
  try {
    DM_apiFACTORIAL->OAuth2();
    DM_Comuns->id_license = TAPIRegistry::GetString(Parameters::ConfigKey, "installation_id");
    // The flags keep a retry after a partial failure from adding a second timer for the same job.
    if (!punchRegistered_) {
      AppService->TimerPeriodically_Afegir("refresh-punch", [this] { TimerRefreshPunch(); }, 20, true);
      punchRegistered_ = true;
    }
    if (!usersRegistered_) {
      AppService->TimerPeriodically_Afegir("refresh-users", [this] { TimerRefreshUsers(); }, 5, true);
      usersRegistered_ = true;
    }
    return true;
  } catch (const std::exception& e) {
    try {
      TAppService::GuardarLog(Parameters::AppName + ": ERROR on \"ServiceExecute: \"" + e.what() + kCrLf);
    } catch (const std::exception&) {
    }
    return false;
  }
}

void TBS2_TemplateService_Service::ServiceStop() {
  TAppService::GuardarLog("Service Stopped");
  TAppService::GuardarLog(Parameters::AppName + ": End" + kCrLf);
}
