// The job scheduler and log writer of the service: finds the service folder (from the
// registered ImagePath), prepares its logs/ folder, writes the day's log and error files,
// deletes old log files, and runs named periodic jobs on the service thread. A job's timer
// ticks once a minute; a tick runs the job only when the job's next-run value has passed, after
// storing the next slot, sending the heartbeat and carrying out the cloud's queued requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "eventloop/EventLoop.h"

class TAPIRegistry;

// One job's timer.
class TTimerAppService {
 public:
  TTimerAppService(platform::eventloop::EventLoop& loop, std::string nom);
  ~TTimerAppService();
  TTimerAppService(const TTimerAppService&) = delete;
  TTimerAppService& operator=(const TTimerAppService&) = delete;

  std::string TagName;                  // the job name: prefix of its schedule values
  int Tag = 0;                          // 1 when the heartbeat and the cloud requests go with the job
  std::function<void()> OnTimerExecute;  // the job
  std::function<void(TTimerAppService&)> OnTimer;  // the tick

  void SetEnabled(bool enabled);
  bool Enabled() const;
  void SetInterval(std::chrono::milliseconds interval);
  std::chrono::milliseconds Interval() const;

 private:
  platform::eventloop::EventLoop& loop_;
  platform::eventloop::TimerId id_;
};

class TAppService {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Writes the service key's Description, finds the service folder from ImagePath, prepares
  // logs/ and logs the start line. Throws std::runtime_error with the failure's text.
  explicit TAppService(platform::eventloop::EventLoop& loop);
  ~TAppService();

  // Writes the service key's Description as AppName + " - PRE-INSTAL".
  static void AfterInstall();

  static std::string GetPathServei();     // with a trailing "/"
  static std::string GetPathServeiLog();  // GetPathServei() + "logs/"

  static void GuardarLog(const std::string& s);
  static void GuardarError(const std::string& s);

  // Deletes the files of the log folder last modified more than n days ago, each after its
  // DELETED line; a failure ends the purge with an ERROR line.
  static void EliminarLogFiles(int fitxersCreatsFaNDies);

  // Reads <nom>-api-url, <nom>-api-basic-auth-username and <nom>-api-basic-auth-password
  // (unscrambled as it comes back, failure text included), each name followed by "-" + accountId
  // when accountId > 0; missing values read as "". Throws when the settings key cannot be opened
  // or the scrambler's security string is missing, leaving the three unchanged.
  static void API_BasicAuthenticator(const std::string& nom, std::string& url, std::string& basicAuthUsername,
                                     std::string& basicAuthPassword, int accountId);

  // Registers a job: writes its next-run value as now and lets its first tick come after
  // iniciarSeg seconds.
  void TimerPeriodically_Afegir(const std::string& nom, std::function<void()> procedureToExecute,
                                int iniciarSeg, bool notificarKeepAlive);

  // The tick of every job timer. Never throws.
  void TimerPeriodically_OnTimer(TTimerAppService& timer);

  // The first run time of the grid start + k * period (minutes of the local day, k any whole
  // number) strictly after the current minute.
  static TimePoint NextRunTime(int start, int period);
  static TimePoint NextRunTime(int start, int period, TimePoint now);

  // Runs of both jobs since the service started.
  static int RunCount;

 private:
  void RunDueJob(TTimerAppService& timer, TAPIRegistry& reg, const std::string& description);
  void SendKeepAliveAndRequests(TimePoint next);

  platform::eventloop::EventLoop& loop_;
  std::vector<std::unique_ptr<TTimerAppService>> Timer_Control;
};

extern TAppService* AppService;
