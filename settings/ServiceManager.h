// A small object wrapper of the service control (platform/service, over the settings store):
// TServiceManager is one connection with the list of all services, TServiceInfo one service of
// that list. States, accepted controls and start types carry the codes of the service control
// manager they stand for (states 1 to 7, controls 1 stop / 2 pause-continue / 4 shutdown,
// start types 2, 3, 4). Services here accept only a stop: pause and continue are refused.
// Every failure is an exception (std::runtime_error) with its text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/ServiceControl.h"

enum class TServiceState { ssStopped, ssStartPending, ssStopPending, ssRunning, ssContinuePending, ssPausePending, ssPaused };
enum class TServiceAccept { saStop, saPauseContinue, saShutdown };
using TServiceAccepts = std::set<TServiceAccept>;
enum class TServiceStartup { ssAutomatic, ssManual, ssDisabled };

// The status of a service as last read: current state code (1 to 7), accepted controls (bits),
// check-point and wait hint in milliseconds.
struct TServiceStatusRecord {
  unsigned currentState = 1;
  unsigned controlsAccepted = 0;
  unsigned checkPoint = 0;
  unsigned waitHint = 0;
};

// How the state waits pause. The default pauses on the steady clock and is cut short by
// EndServiceWaits.
using TServiceSleeper = std::function<void(std::chrono::milliseconds)>;

// Thrown by a pause of the default sleeper that EndServiceWaits cut short.
class EServiceWaitsEnded : public std::runtime_error {
 public:
  EServiceWaitsEnded() : std::runtime_error("The program is ending") {}
};

// "Service not found".
class EServiceNotFound : public std::runtime_error {
 public:
  EServiceNotFound() : std::runtime_error("Service not found") {}
};

// ending true: every pause of the default sleeper, running or to come, throws
// EServiceWaitsEnded; false: pauses last their time again.
void EndServiceWaits(bool ending);

// The state wait: reads the status; while its state code differs from target, remembers the
// check-point, pauses for the wait hint (5000 ms when it is 0), reads again, and ends when the
// state is reached; a check-point equal to the remembered one throws "Service did not react
// within timeframe given".
void WaitForServiceState(unsigned targetState, const std::function<TServiceStatusRecord()>& readStatus,
                         const TServiceSleeper& sleep);

class TServiceManager;

class TServiceInfo {
 public:
  TServiceInfo(TServiceManager& manager, int index, std::string name, std::string displayName,
               TServiceStatusRecord status);
  ~TServiceInfo();
  TServiceInfo(const TServiceInfo&) = delete;
  TServiceInfo& operator=(const TServiceInfo&) = delete;

  const std::string& ServiceName() const { return serviceName_; }
  const std::string& DisplayName() const { return displayName_; }
  int Index() const { return index_; }
  // Live: every read of state, accepted controls and configuration asks again; otherwise they
  // come from the last reading (the list's, until an operation reads again).
  bool Live() const { return live_; }
  void SetLive(bool live) { live_ = live; }

  // Throws "Service State unknown" for a code outside 1 to 7.
  TServiceState State();
  // Waits for a pending state's end, then starts, stops (or refuses to pause) until the target
  // holds; a pending target throws "Cannot set a transitional state in TServiceInfo.".
  void SetState(TServiceState target);
  TServiceAccepts Accepts();
  bool OwnProcess();
  bool Interactive();
  TServiceStartup StartType();
  // Changes only the start type, under the manager's database lock, when it differs.
  void SetStartType(TServiceStartup startType);
  std::string BinaryPath();
  int DependentCount();
  TServiceInfo& GetDependent(int index);  // "Index out of bounds"

  // Starts the service (a refusal throws its text); with wait, until it runs.
  void ServiceStart(bool wait);
  // "Service cannot be Stopped" unless the last reading accepts a stop; with wait, until stopped.
  void ServiceStop(bool wait);
  // "Service cannot be paused" / "Service cannot be continued" unless pause-continue is accepted.
  void ServicePause(bool wait);
  void ServiceContinue(bool wait);
  void WaitForState(TServiceState target);

 private:
  TServiceStatusRecord ReadStatus();  // through the change in progress, if any
  const TServiceStatusRecord& StatusForRead();
  void QueryConfig();
  void SendControl(bool accepted, const char* refusal, TServiceState target, bool wait);
  void WaitForEndOfPending();
  platform::service::ServiceControl& Control();

  TServiceManager& manager_;
  int index_;
  std::string serviceName_;
  std::string displayName_;
  TServiceStatusRecord status_;
  std::unique_ptr<platform::service::PendingControl> handle_;  // a start or stop in progress
  bool dependentsSearched_ = false;
  std::vector<TServiceInfo*> dependents_;
  bool live_ = false;
  bool configQueried_ = false;
  bool ownProcess_ = false;
  bool interactive_ = false;
  TServiceStartup startType_ = TServiceStartup::ssAutomatic;
  std::string binaryPath_;
};

class TServiceManager {
 public:
  TServiceManager();  // inactive, empty list
  ~TServiceManager();  // sets Active to false
  TServiceManager(const TServiceManager&) = delete;
  TServiceManager& operator=(const TServiceManager&) = delete;

  int ServiceCount() const { return static_cast<int>(services_.size()); }
  bool Active() const { return control_ != nullptr; }
  // True opens the service control on the settings store and lists all services; false frees
  // the list, releases the database lock and closes.
  void SetActive(bool active);
  const std::string& MachineName() const { return machineName_; }
  void SetMachineName(const std::string& name);  // "Cannot change machine name while active"
  bool AllowLocking() const { return allowLocking_; }
  void SetAllowLocking(bool allow);  // "Cannot change allow locking while active"
  // The pause of the state waits of this manager's services (default: see TServiceSleeper).
  void SetSleeper(TServiceSleeper sleeper) { sleeper_ = std::move(sleeper); }
  const TServiceSleeper& Sleeper() const { return sleeper_; }

  // "BuildServicesList only works when active".
  void RebuildServicesList();
  TServiceInfo& GetService(int index);  // "Index out of bounds"
  // Letter case ignored; EServiceNotFound.
  TServiceInfo& GetServiceByName(const std::string& name);
  // Registers the program as a service starting automatically. Any failure throws
  // "ERROR Creating Service !" CR LF and its text.
  void CreateService(const std::string& serviceName, const std::string& displayName, const std::string& programPath);
  // Any failure throws "ERROR Deleting Service !" CR LF and its text.
  void DeleteService(const std::string& serviceName);
  // "Locking of the service manager not allowed!" without AllowLocking; a database another
  // manager holds throws.
  void LockDatabase();
  void UnlockDatabase();

  platform::service::ServiceControl& Control();  // "BuildServicesList only works when active"

 private:
  class DatabaseLock;
  std::unique_ptr<platform::service::ServiceControl> control_;
  std::unique_ptr<DatabaseLock> lock_;
  std::string machineName_;
  std::vector<std::unique_ptr<TServiceInfo>> services_;
  bool allowLocking_ = false;
  TServiceSleeper sleeper_;
};
