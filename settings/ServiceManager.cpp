/*
 * Lists, starts, stops and configures services through a svc::ServiceControl that a manager opens
 * over the default settings store when it is made active. Each TServiceInfo borrows that control
 * from its manager, so a service is usable only while the manager lives and is active. A start or
 * stop yields a handle, kept in the service while a polling loop follows the change through it.
 * The pauses of the default sleeper share one switch for the whole process, so a single
 * EndServiceWaits call reaches the waits of all managers using it.
 */
#include "ServiceManager.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "registry/RegistryStore.h"
#include "service/InstanceLock.h"
#include "service/ServiceRegistration.h"

namespace {

namespace svc = platform::service;

constexpr unsigned kControlStop = 1;
constexpr unsigned kControlPauseContinue = 2;
constexpr unsigned kControlShutdown = 4;
constexpr std::chrono::milliseconds kWaitWithoutHint{5000};

const char* const kNoReaction = "Service did not react within timeframe given";
const char* const kOutOfBounds = "Index out of bounds";
const char* const kNotActive = "BuildServicesList only works when active";

// The default sleeper's end switch.
struct WaitsEnd {
  std::mutex mutex;
  std::condition_variable changed;
  bool ending = false;
};

// A function-local static is built on first use, and that is thread-safe, so the switch exists
// however early a wait or EndServiceWaits comes.
WaitsEnd& TheWaitsEnd() {
  static WaitsEnd end;
  return end;
}

void InterruptibleSleep(std::chrono::milliseconds duration) {
  WaitsEnd& end = TheWaitsEnd();
  std::unique_lock lock(end.mutex);
  // wait_for returns the predicate's value: false once the time is up, which is a normal pause,
  // and true when the switch is set, even before the wait began. A spurious wake-up only resumes
  // the wait.
  if (end.changed.wait_for(lock, duration, [&] { return end.ending; })) throw EServiceWaitsEnded();
}

// The enum counts from 0 and the codes from 1, so ssRunning (3) becomes code 4. State() does the
// reverse.
unsigned StateCode(TServiceState state) { return static_cast<unsigned>(state) + 1; }

// The state is cast without an offset, so svc's state values must already be the codes 1 to 7. A
// service that accepts a stop gets 1 | 4 = 5; the pause-continue bit is never set here, and
// ServicePause and ServiceContinue refuse because of that.
TServiceStatusRecord RecordOf(const svc::ServiceStatus& status) {
  TServiceStatusRecord record;
  record.currentState = static_cast<unsigned>(status.state);
  record.controlsAccepted = status.acceptsStop ? kControlStop | kControlShutdown : 0;
  record.checkPoint = status.checkPoint;
  record.waitHint = status.waitHintMs;
  return record;
}

// The sizes are compared first because std::equal would otherwise read past the end of a shorter
// b. The characters go through unsigned char since std::tolower is undefined for negative values.
bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Relies on the three start codes being consecutive in the enum's order: ssDisabled (2) gives
// kStartAutomatic + 2. QueryConfig subtracts the same base.
int StartTypeCode(TServiceStartup startType) { return static_cast<int>(startType) + svc::kStartAutomatic; }

// The state a pending state is heading for.
TServiceState Destination(TServiceState pending) {
  switch (pending) {
    case TServiceState::ssStartPending:
    case TServiceState::ssContinuePending: return TServiceState::ssRunning;
    case TServiceState::ssStopPending: return TServiceState::ssStopped;
    case TServiceState::ssPausePending: return TServiceState::ssPaused;
    // A settled state is its own destination, and IsPending depends on this to tell the two kinds
    // apart.
    default: return pending;
  }
}

bool IsPending(TServiceState state) { return Destination(state) != state; }

}  // namespace

void EndServiceWaits(bool ending) {
  WaitsEnd& end = TheWaitsEnd();
  {
    // The switch changes under the mutex so that a sleeper between its check and its wait cannot
    // miss it. The lock is released before the notification, so the woken threads can take it at
    // once.
    std::lock_guard lock(end.mutex);
    end.ending = ending;
  }
  end.changed.notify_all();
}

// There is no overall time limit: the wait goes on as long as each reading brings a different
// check-point. Readings of 1, 2, 3 continue, while 3 followed by 3 throws.
void WaitForServiceState(unsigned targetState, const std::function<TServiceStatusRecord()>& readStatus,
                         const TServiceSleeper& sleep) {
  TServiceStatusRecord status = readStatus();
  while (status.currentState != targetState) {
    const unsigned checkPoint = status.checkPoint;
    sleep(status.waitHint == 0 ? kWaitWithoutHint : std::chrono::milliseconds(status.waitHint));
    status = readStatus();
    // The target is tested before the check-point, because a service that has just arrived may
    // report the same check-point as before and would otherwise count as stuck.
    if (status.currentState == targetState) return;
    if (status.checkPoint == checkPoint) throw std::runtime_error(kNoReaction);
  }
}

// ---- TServiceInfo ----

TServiceInfo::TServiceInfo(TServiceManager& manager, int index, std::string name, std::string displayName,
                           TServiceStatusRecord status)
    : manager_(manager),
      index_(index),
      serviceName_(std::move(name)),
      displayName_(std::move(displayName)),
      status_(status) {}

TServiceInfo::~TServiceInfo() = default;

svc::ServiceControl& TServiceInfo::Control() { return manager_.Control(); }

TServiceStatusRecord TServiceInfo::ReadStatus() {
  // While a start or stop is under way its handle reports the status; otherwise the control is
  // asked by name. Either way status_ is replaced, so later checks of the accepted controls see
  // this reading.
  status_ = RecordOf(handle_ ? handle_->Status() : Control().Status(serviceName_));
  return status_;
}

const TServiceStatusRecord& TServiceInfo::StatusForRead() {
  if (live_) ReadStatus();
  return status_;
}

TServiceState TServiceInfo::State() {
  const unsigned code = StatusForRead().currentState;
  if (code < 1 || code > 7) throw std::runtime_error("Service State unknown");
  return static_cast<TServiceState>(code - 1);
}

TServiceAccepts TServiceInfo::Accepts() {
  const unsigned bits = StatusForRead().controlsAccepted;
  TServiceAccepts accepts;
  if (bits & kControlStop) accepts.insert(TServiceAccept::saStop);
  if (bits & kControlPauseContinue) accepts.insert(TServiceAccept::saPauseContinue);
  if (bits & kControlShutdown) accepts.insert(TServiceAccept::saShutdown);
  return accepts;
}

void TServiceInfo::QueryConfig() {
  std::optional<svc::ServiceInfo> info = Control().Lookup(serviceName_);
  if (!info) throw EServiceNotFound();
  // The range is checked before the cast below, and no field is written until both checks pass, so
  // a failed query leaves the earlier configuration in place.
  if (info->startType < svc::kStartAutomatic || info->startType > svc::kStartDisabled) {
    throw std::runtime_error("Service Start Type unknown");
  }
  ownProcess_ = true;  // every service is a program of its own
  interactive_ = false;
  startType_ = static_cast<TServiceStartup>(info->startType - svc::kStartAutomatic);
  binaryPath_ = info->imagePath;
  configQueried_ = true;
}

bool TServiceInfo::OwnProcess() {
  // The first call queries even when the service is not live; one query fills all four
  // configuration fields, so the other getters then answer from memory.
  if (live_ || !configQueried_) QueryConfig();
  return ownProcess_;
}

bool TServiceInfo::Interactive() {
  if (live_ || !configQueried_) QueryConfig();
  return interactive_;
}

TServiceStartup TServiceInfo::StartType() {
  if (live_ || !configQueried_) QueryConfig();
  return startType_;
}

std::string TServiceInfo::BinaryPath() {
  if (live_ || !configQueried_) QueryConfig();
  return binaryPath_;
}

void TServiceInfo::SetStartType(TServiceStartup startType) {
  // Queried afresh even when not live, so that the comparison is with the stored start type and
  // not with an old reading.
  QueryConfig();
  if (startType == startType_) return;
  // Stands before the try block: when the lock is refused there is nothing to release. It needs
  // AllowLocking, but only when the start type really changes.
  manager_.LockDatabase();
  try {
    Control().SetStartType(serviceName_, StartTypeCode(startType));
  } catch (...) {
    manager_.UnlockDatabase();
    throw;
  }
  manager_.UnlockDatabase();
  startType_ = startType;
}

int TServiceInfo::DependentCount() {
  // Nothing here fills dependents_, so the count is 0 and GetDependent refuses every index.
  dependentsSearched_ = true;  // services here depend on none
  return static_cast<int>(dependents_.size());
}

TServiceInfo& TServiceInfo::GetDependent(int index) {
  if (index < 0 || index >= DependentCount()) throw std::runtime_error(kOutOfBounds);
  return *dependents_[static_cast<std::size_t>(index)];
}

void TServiceInfo::WaitForState(TServiceState target) {
  WaitForServiceState(StateCode(target), [this] { return ReadStatus(); }, manager_.Sleeper());
}

void TServiceInfo::ServiceStart(bool wait) {
  // Kept in the member, not in a local, so that ReadStatus follows this start during the wait.
  // Every way out of the method resets it, and later readings go to the control again.
  handle_ = Control().BeginStart(serviceName_);
  try {
    if (wait) WaitForState(TServiceState::ssRunning);
  } catch (const EServiceWaitsEnded&) {
    handle_.reset();  // the program ends: the service goes on starting
    throw;
  } catch (...) {
    handle_->Abandon();  // a process that did not come up in time is not left behind
    handle_.reset();
    throw;
  }
  handle_.reset();
}

void TServiceInfo::ServiceStop(bool wait) {
  // Tests status_ directly, so even a live service is judged by its last reading. SetState
  // refreshes it beforehand through WaitForEndOfPending.
  if (status_.controlsAccepted & kControlStop) {
    handle_ = Control().BeginStop(serviceName_);
    try {
      if (wait) WaitForState(TServiceState::ssStopped);
    } catch (...) {
      handle_.reset();
      throw;
    }
    handle_.reset();
    return;
  }
  throw std::runtime_error("Service cannot be Stopped");
}

void TServiceInfo::ServicePause(bool /*wait*/) {
  if (!(status_.controlsAccepted & kControlPauseContinue)) throw std::runtime_error("Service cannot be paused");
}

void TServiceInfo::ServiceContinue(bool /*wait*/) {
  if (!(status_.controlsAccepted & kControlPauseContinue)) throw std::runtime_error("Service cannot be continued");
}

void TServiceInfo::WaitForEndOfPending() {
  ReadStatus();
  // For example, ssStopPending is first waited out to ssStopped, so that SetState chooses its
  // action from a settled state.
  const TServiceState now = State();
  if (IsPending(now)) WaitForState(Destination(now));
  ReadStatus();
}

void TServiceInfo::SetState(TServiceState target) {
  if (IsPending(target)) throw std::runtime_error("Cannot set a transitional state in TServiceInfo.");
  WaitForEndOfPending();
  // Read once for all the branches below: a service found stopped is started, and the ssPaused
  // test that follows still sees the old state.
  const TServiceState now = State();
  if (target == TServiceState::ssRunning) {
    if (now == TServiceState::ssStopped) ServiceStart(true);
    if (now == TServiceState::ssPaused) ServiceContinue(true);
  } else if (target == TServiceState::ssPaused) {
    if (now == TServiceState::ssStopped) {
      ServiceStart(true);
      // The start's handle is gone by now, so this reading comes from the control and supplies the
      // accepted controls that ServicePause checks.
      ReadStatus();
      try {
        ServicePause(true);
      } catch (...) {
        // A service that was stopped and then refuses the pause is stopped again, so the failed
        // request does not leave it running.
        ServiceStop(true);
        throw;
      }
    } else if (now == TServiceState::ssRunning) {
      ServicePause(true);
    }
  } else if (now != TServiceState::ssStopped) {
    ServiceStop(true);
  }
}

// ---- TServiceManager ----

// The service database lock: a lock file beside the store, held by one manager at a time.
class TServiceManager::DatabaseLock {
 public:
  explicit DatabaseLock(svc::InstanceLock lock) : lock_(std::move(lock)) {}

 private:
  svc::InstanceLock lock_;
};

TServiceManager::TServiceManager() : sleeper_(InterruptibleSleep) {}

TServiceManager::~TServiceManager() { SetActive(false); }

svc::ServiceControl& TServiceManager::Control() {
  if (!control_) throw std::runtime_error(kNotActive);
  return *control_;
}

void TServiceManager::SetActive(bool active) {
  if (active == Active()) return;
  if (active) {
    // Set before the list is built, because RebuildServicesList reaches the control through
    // Control(). If listing fails it is reset, and the manager stays inactive.
    control_ = std::make_unique<svc::ServiceControl>(platform::registry::DefaultStore());
    try {
      RebuildServicesList();
    } catch (...) {
      control_.reset();
      throw;
    }
    return;
  }
  // The services go first, since they and any handles they hold work through the control that is
  // closed last.
  services_.clear();
  lock_.reset();
  control_.reset();
}

void TServiceManager::SetMachineName(const std::string& name) {
  if (Active()) throw std::runtime_error("Cannot change machine name while active");
  machineName_ = name;
}

void TServiceManager::SetAllowLocking(bool allow) {
  if (Active()) throw std::runtime_error("Cannot change allow locking while active");
  allowLocking_ = allow;
}

void TServiceManager::RebuildServicesList() {
  svc::ServiceControl& control = Control();
  // Destroys the TServiceInfo objects, so references obtained from GetService or GetServiceByName
  // are invalid afterwards.
  services_.clear();
  for (const svc::ServiceInfo& info : control.List()) {
    // ServiceCount() is evaluated before the new entry is added, so it equals that entry's index:
    // 0 for the first, 1 for the second.
    services_.push_back(std::make_unique<TServiceInfo>(*this, ServiceCount(), info.name, info.displayName,
                                                       RecordOf(control.Status(info.name))));
  }
}

TServiceInfo& TServiceManager::GetService(int index) {
  if (index < 0 || index >= ServiceCount()) throw std::runtime_error(kOutOfBounds);
  return *services_[static_cast<std::size_t>(index)];
}

TServiceInfo& TServiceManager::GetServiceByName(const std::string& name) {
  for (const auto& service : services_) {
    if (SameName(service->ServiceName(), name)) return *service;
  }
  throw EServiceNotFound();
}

void TServiceManager::CreateService(const std::string& serviceName, const std::string& displayName,
                                    const std::string& programPath) {
  try {
    // Uses a control of its own, so it works while the manager is inactive; an active manager's
    // list shows the service only after a rebuild. Note that Create takes the program path before
    // the display name, unlike this method.
    svc::ServiceControl(platform::registry::DefaultStore()).Create(serviceName, programPath, displayName);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("ERROR Creating Service !\r\n") + e.what());
  }
}

void TServiceManager::DeleteService(const std::string& serviceName) {
  try {
    svc::ServiceControl(platform::registry::DefaultStore()).Delete(serviceName);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("ERROR Deleting Service !\r\n") + e.what());
  }
}

void TServiceManager::LockDatabase() {
  if (!allowLocking_) throw std::runtime_error("Locking of the service manager not allowed!");
  // Locking again while holding the lock does nothing. No count is kept, so one UnlockDatabase
  // releases it.
  if (lock_) return;
  const std::string path = platform::registry::DefaultStore().Path() + ".ServicesDatabase.lock";
  std::optional<svc::InstanceLock> lock = svc::InstanceLock::TryAcquire(path);
  if (!lock) throw std::runtime_error("The service database is locked by another process");
  lock_ = std::make_unique<DatabaseLock>(std::move(*lock));
}

void TServiceManager::UnlockDatabase() { lock_.reset(); }
