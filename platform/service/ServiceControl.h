// Service control over the settings store, in place of the Windows service control manager:
// list, look up, query, start, stop, create and delete services. A started service is the
// registered ImagePath spawned detached (argument vector, never a shell) with this process's
// environment (CLOCKVANE_REGISTRY set to this store); its state comes from its lock file.
// Failures of the store itself propagate as registry::RegistryError.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

#include "registry/RegistryStore.h"
#include "service/ServiceRegistration.h"

namespace platform::service {

enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING".
std::string StateName(ServiceState state);

class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DetachedProcess;

// A service's status as a caller that waits for a state reads it: the state, whether it accepts
// a stop, and the check-point and wait hint by which a waiter tells a service that proceeds from
// one that hangs.
struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  bool acceptsStop = false;
  unsigned checkPoint = 0;
  unsigned waitHintMs = 0;
};

// The wait hint of a start or stop in progress.
inline constexpr unsigned kPendingWaitHintMs = 1000;
// How long a started process may take to hold its lock: after this its check-point stands still.
inline constexpr std::chrono::seconds kPendingStartLimit{15};

// A start or a stop that was begun and is read until it ends. Status() looks at the service
// afresh at each call: Start Pending or Stop Pending while the change is in progress, with the
// wait hint kPendingWaitHintMs and a check-point that advances at each reading while the
// service's process lives and proceeds (neither stopped by a signal nor ended; a start for at
// most kPendingStartLimit); Running once a
// started service holds its lock, Stopped once a started service has ended before that (the
// reason in FailureText()) or a stopped one has released its lock.
class PendingControl {
 public:
  ~PendingControl();
  PendingControl(const PendingControl&) = delete;
  PendingControl& operator=(const PendingControl&) = delete;

  ServiceStatus Status();
  // Why a start ended before the service ran ("The service X exited with status 1 before it
  // was running: <its last stderr line>"); empty otherwise.
  const std::string& FailureText() const { return failure_; }
  // Gives up a start: the process that has not come up is sent SIGTERM.
  void Abandon();

 private:
  friend class ServiceControl;
  PendingControl(std::string serviceName, std::string lockPath, std::unique_ptr<DetachedProcess> started,
                 std::optional<pid_t> stopped);
  ServiceStatus StartStatus();
  ServiceStatus StopStatus();

  std::string serviceName_;
  std::string lockPath_;
  std::unique_ptr<DetachedProcess> started_;  // a start in progress
  std::optional<pid_t> stopped_;              // the process a stop was sent to
  std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
  unsigned checkPoint_ = 0;
  std::string failure_;
};

class ServiceControl {
 public:
  explicit ServiceControl(registry::RegistryStore& store);

  std::vector<ServiceInfo> List();
  // Case-insensitive; std::nullopt unless the key exists and has ImagePath.
  std::optional<ServiceInfo> Lookup(const std::string& name);
  // Throws ServiceError for an unknown service.
  ServiceState State(const std::string& name);
  // The controls a running service accepts: only stop.
  bool AcceptsStop(const std::string& name);
  // State and accepted controls of a service no change is in progress for (check-point and
  // wait hint 0). Throws ServiceError for an unknown service.
  ServiceStatus Status(const std::string& name);

  // Spawns the service and returns once it holds its lock; throws ServiceError when it is
  // unknown, disabled, already running, its ImagePath is not absolute, it cannot be spawned, or it
  // exits before it runs (the text then carries its last stderr line). After `timeout` without
  // the lock it is sent SIGTERM and "Service did not react within timeframe given" is thrown.
  // The child is reaped whenever it ends, so no zombie stays in the caller.
  void Start(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // SIGTERM to the PID in the lock file, then waits until the lock is released (the service has
  // run ServiceStop and left ServiceExecute); throws ServiceError when unknown or still running
  // after `timeout` ("Service did not react within timeframe given"). Stopping a stopped service
  // is not an error.
  void Stop(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Start and Stop without their waits: each makes the same checks and sends the same request,
  // then returns the change in progress for the caller to read. Stopping a stopped service gives
  // a change that reads Stopped at once.
  std::unique_ptr<PendingControl> BeginStart(const std::string& name);
  std::unique_ptr<PendingControl> BeginStop(const std::string& name);

  // Writes the Start value (2, 3 or 4) of a registered service; throws ServiceError when it is
  // unknown or the start type is another.
  void SetStartType(const std::string& name, int startType);

  // Writes ImagePath (made absolute against the current folder, quoted when not already),
  // DisplayName and Start. Throws ServiceError when the service is already registered, or for an
  // invalid name (IsValidServiceName), an empty path or a start type other than 2, 3 or 4.
  void Create(const std::string& name, const std::string& binPath, const std::string& displayName,
              int startType = kStartAutomatic);
  // Deletes the service key; throws ServiceError when unknown or running.
  void Delete(const std::string& name);

 private:
  ServiceInfo Require(const std::string& name);  // throws ServiceError "Service not found"
  std::string LockPath(const ServiceInfo& info) const;

  registry::RegistryStore& store_;
};

}  // namespace platform::service
