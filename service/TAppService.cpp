/*
 * Runs named jobs from event-loop timers, with each job's period, start and next-run time held in
 * the settings store. A tick passes from the timer's callback to TimerPeriodically_OnTimer, which
 * disarms the timer, and on to RunDueJob, which reads the schedule afresh, so changed settings
 * count from the next tick. A due job goes through the heartbeat when its Tag asks for it, then
 * through its own callback. The constructor has to run before the path functions are used, because
 * it sets the folder path they share.
 */
#include "TAppService.h"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include <fmt/format.h>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TCrypt.h"
#include "TDM_Comuns.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "UService_FuncionsParticulars.h"
#include "sys/Clock.h"
#include "sys/Sys.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TAppService* AppService = nullptr;
int TAppService::RunCount = 0;

namespace {

const char* const kCrLf = "\r\n";

// Empty until the TAppService constructor fills it; before that GetPathServeiLog gives the
// relative path "logs/".
std::string PathServei;

// Job "refresh-punch" with field "next" gives "refresh-punch-timer-periodically-next".
std::string ScheduleValue(const std::string& job, const char* field) {
  return job + "-timer-periodically-" + field;
}

std::string StripOneQuotePair(std::string path) {
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  if (!path.empty() && path.back() == '"') path.pop_back();
  return path;
}

// The job's description; an unreadable value counts as none.
std::string ReadDescription(TAPIRegistry& reg, const std::string& job) {
  try {
    return reg.ReadString(ScheduleValue(job, "descripcio"));
  } catch (const std::exception&) {
    return "";
  }
}

// A log line that must not end a tick: when even the log cannot be written, stderr is all
// that is left.
void LogQuietly(const std::string& s) noexcept {
  try {
    TAppServiceLog::GuardarLog(s);
  } catch (...) {
    std::cerr << Parameters::AppName << ": cannot write the log (" << platform::eventloop::CurrentExceptionText()
              << "): " << s << std::endl;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TTimerAppService

TTimerAppService::TTimerAppService(platform::eventloop::EventLoop& loop, std::string nom)
    : TagName(std::move(nom)), loop_(loop) {
  // The callback holds this object's address, so the timer object must not move while it lives;
  // TAppService therefore keeps each one behind a unique_ptr.
  id_ = loop_.CreateTimer([this] {
    if (OnTimer) OnTimer(*this);
  });
}

TTimerAppService::~TTimerAppService() { loop_.DestroyTimer(id_); }

void TTimerAppService::SetEnabled(bool enabled) { loop_.SetEnabled(id_, enabled); }
bool TTimerAppService::Enabled() const { return loop_.Enabled(id_); }
void TTimerAppService::SetInterval(std::chrono::milliseconds interval) { loop_.SetInterval(id_, interval); }
std::chrono::milliseconds TTimerAppService::Interval() const { return loop_.Interval(id_); }

// ---------------------------------------------------------------------------------------------
// TAppService

TAppService::TAppService(platform::eventloop::EventLoop& loop) : loop_(loop) {
  TAPIRegistry serviceKey(Parameters::ServiceName, true);
  serviceKey.WriteString("Description", Parameters::AppDescription + " - " + Parameters::AppVersion);
  const std::string program = StripOneQuotePair(serviceKey.ReadString("ImagePath"));
  if (program.empty()) {
    throw std::runtime_error("\"ImagePath\" of " + Parameters::ServiceName + " is empty");
  }
  fs::path folder = fs::path(program).parent_path();
  // A bare program name has no parent path; "." then makes PathServei "./", relative to the
  // working directory.
  if (folder.empty()) folder = ".";
  PathServei = folder.string() + "/";
  // The log creates its folder (and any missing parent) with its first line.
  TAppServiceLog::SetLogFolder(folder / "logs");
  GuardarLog(Parameters::AppName + ": Start - " + Parameters::AppVersion + kCrLf);
}

// Destroying the timers calls into the event loop, so the loop must outlive this object.
TAppService::~TAppService() { Timer_Control.clear(); }

void TAppService::AfterInstall() {
  TAPIRegistry serviceKey(Parameters::ServiceName, true);
  serviceKey.WriteString("Description", Parameters::AppName + " - PRE-INSTAL");
}

std::string TAppService::GetPathServei() { return PathServei; }
std::string TAppService::GetPathServeiLog() { return PathServei + "logs/"; }

void TAppService::GuardarLog(const std::string& s) { TAppServiceLog::GuardarLog(s); }
void TAppService::GuardarError(const std::string& s) { TAppServiceLog::GuardarError(s); }

void TAppService::EliminarLogFiles(int fitxersCreatsFaNDies) {
  try {
    const auto limit = platform::sys::CurrentClock().Now() - std::chrono::hours(24) * fitxersCreatsFaNDies;
    for (const fs::path& file : platform::sys::ListFiles(GetPathServeiLog())) {
      const auto modified = platform::sys::FileModificationTime(file);
      // A file modified exactly at the limit is kept. With 30 days, the limit is 720 hours before
      // now, not a midnight.
      if (modified >= limit) continue;
      GuardarLog("Log File \"" + file.filename().string() + "\" DELETED (Creation Date=" +
                 dateutils::LocalStamp(modified).substr(0, 10) + ")");
      // The error code overload does not throw on a failed removal, so one file that is in use
      // does not end the purge for the rest.
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } catch (const std::exception& e) {
    GuardarLog(std::string("ERROR on TAppService.EliminarLogFile: ") + e.what());
  }
}

void TAppService::API_BasicAuthenticator(const std::string& nom, std::string& url, std::string& basicAuthUsername,
                                         std::string& basicAuthPassword, int accountId) {
  const std::string suffix = accountId > 0 ? "-" + std::to_string(accountId) : "";
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // The URL and user name wait in locals until the password is decoded: whatever can throw runs
  // before the first output is assigned.
  std::string readUrl = reg.ReadString(nom + "-api-url" + suffix);
  std::string readUsername = reg.ReadString(nom + "-api-basic-auth-username" + suffix);
  basicAuthPassword = TCrypt::Decode(reg.ReadString(nom + "-api-basic-auth-password" + suffix));
  url = std::move(readUrl);
  basicAuthUsername = std::move(readUsername);
}

void TAppService::TimerPeriodically_Afegir(const std::string& nom, std::function<void()> procedureToExecute,
                                           int iniciarSeg, bool notificarKeepAlive) {
  auto timer = std::make_unique<TTimerAppService>(loop_, nom);
  // The reference stays valid when Timer_Control grows, since the vector moves the pointers and
  // not the timers.
  TTimerAppService& t = *timer;
  Timer_Control.push_back(std::move(timer));
  t.SetEnabled(false);
  t.Tag = notificarKeepAlive ? 1 : 0;
  t.OnTimer = [this](TTimerAppService& fired) { TimerPeriodically_OnTimer(fired); };
  t.OnTimerExecute = std::move(procedureToExecute);
  t.SetInterval(std::chrono::seconds(iniciarSeg));

  TAPIRegistry reg(Parameters::ConfigKey, true);
  try {
    // Makes the job due at its first tick, whatever an earlier run had stored. If the write fails,
    // the timer is still armed and the job goes by the value already there.
    reg.WriteDateTime(ScheduleValue(nom, "next"), platform::sys::CurrentClock().Now());
  } catch (const std::exception& e) {
    GuardarLog(Parameters::ServiceName + ": \"TimerPeriodically_Afegir\" ERROR: " + e.what());
  }
  t.SetEnabled(true);
}

void TAppService::TimerPeriodically_OnTimer(TTimerAppService& timer) {
  // Off while the job runs, so a job longer than a minute is not entered a second time. The
  // interval set next replaces the start delay given at registration.
  timer.SetEnabled(false);
  timer.SetInterval(60s);
  // Whatever the job throws, standard exception or not, is logged here and the timer re-armed.
  try {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    // The inner handler still has the open settings key and can name the job by its description;
    // the outer one covers a key that cannot be opened and falls back to the job name.
    try {
      RunDueJob(timer, reg, ReadDescription(reg, timer.TagName));
    } catch (...) {
      const std::string text = platform::eventloop::CurrentExceptionText();
      LogQuietly(Parameters::ServiceName + ": \"" + ReadDescription(reg, timer.TagName) + "\" ERROR: " + text + kCrLf);
    }
  } catch (...) {
    LogQuietly(Parameters::ServiceName + ": \"" + timer.TagName + "\" ERROR: " +
               platform::eventloop::CurrentExceptionText() + kCrLf);
  }
  // Reached after success and after either handler; without it one failure would stop the job
  // until the service restarts.
  timer.SetEnabled(true);
}

void TAppService::RunDueJob(TTimerAppService& timer, TAPIRegistry& reg, const std::string& description) {
  const std::string& job = timer.TagName;
  int period = 0;
  int start = 0;
  try {
    period = reg.ReadInteger(ScheduleValue(job, "repetitions"));
    start = reg.ReadInteger(ScheduleValue(job, "start-time"));
  } catch (const std::exception& e) {
    throw std::runtime_error(Parameters::ServiceName + ": \"" + description + "\" NOT ready (" + e.what() + ")." +
                             kCrLf + "  --> Execute \"" + Parameters::AppName + "_Settings\" to finish installation");
  }
  // Ticks that come too early leave without a log line.
  if (reg.ReadDateTime(ScheduleValue(job, "next")) > platform::sys::CurrentClock().Now()) return;

  GuardarLog("************** " + description + " ****************");
  // Checked before NextRunTime divides by the period. As the next slot is not stored yet, the job
  // stays due and the error is logged again at each tick.
  if (period < 1) throw std::runtime_error("period must be at least 1 minute");
  const TimePoint next = NextRunTime(start, period);
  // Stored before the work starts, so a job that fails waits for its next slot instead of running
  // again a minute later.
  reg.WriteDateTime(ScheduleValue(job, "next"), next);

  // A failure here leaves the function, so the job itself is not run in this slot.
  if (timer.Tag == 1) SendKeepAliveAndRequests(next);
  if (timer.OnTimerExecute) timer.OnTimerExecute();

  const std::tm n = dateutils::LocalTm(next);
  GuardarLog(fmt::format("Next \"{}\" day {:02d} at {:02d}:{:02d}", job, n.tm_mday, n.tm_hour, n.tm_min));
  GuardarLog("************ END. \"" + description + "\" *************" + kCrLf);
}

void TAppService::SendKeepAliveAndRequests(TimePoint next) {
  bool sendContact = false;
  try {
    sendContact = TAPIRegistry::GetBool(Parameters::ConfigKey, "CB_send_email_on_service_not_working");
  } catch (const std::exception&) {
    sendContact = false;
  }
  const std::string contact =
      sendContact ? MailAddressesText(TAPIRegistry::GetString(Parameters::ConfigKey, "E_send_email_on_service_not_working"))
                  : "";
  if (DM_Comuns->id_license.empty()) {
    throw std::runtime_error("the setting \"installation_id\" is empty: the vendor cloud cannot be called");
  }
  // The time handed over is one minute past the next slot, which allows for the minute between
  // ticks.
  const std::string keepAlive = DM_apiOrrinsetKeepAlive->KeepAlive(
      DM_Comuns->id_license, Parameters::kAppCode, Parameters::kAppVersion, contact, next + 60s, DM_Comuns->Info());
  GuardarLog("Keep Alive: " + keepAlive);
  const std::string requests =
      DM_apiOrrinsetKeepAlive->GestionarPeticions(DM_Comuns->id_license, Parameters::kAppCode, GetPathServeiLog());
  GuardarLog("Gestionar Peticions: " + requests);
}

TAppService::TimePoint TAppService::NextRunTime(int start, int period) {
  return NextRunTime(start, period, platform::sys::CurrentClock().Now());
}

TAppService::TimePoint TAppService::NextRunTime(int start, int period, TimePoint now) {
  const std::tm local = dateutils::LocalTm(now);
  const int m = local.tm_hour * 60 + local.tm_min;
  // The quotient is held in single precision, as the schedule has always computed it.
  const float q = static_cast<float>(m - start) / static_cast<float>(period);
  const float whole = std::trunc(q);
  const int steps = static_cast<int>(whole) + ((q - whole) > 0.0f ? 1 : 0);
  int slot = start + steps * period;
  // On an exact slot the quotient has no fraction and would give the current minute, making the
  // job due again at once; at 11:00 the slot 660 becomes 720.
  if (slot == m) slot = m + period;
  // The slot may reach 1440 or more: start 0 and period 60 at 23:30 give 1440, the midnight that
  // ends the day.
  return dateutils::LocalMidnightPlusMinutes(now, slot);
}
