// Service control over the settings store, in place of the Windows service control manager:
// list, look up, query, start, stop, create and delete services. A started service is the
// registered ImagePath spawned detached (argument vector, never a shell) with this process's
// environment (CLOCKVANE_REGISTRY set to this store); its state comes from its lock file.
// Failures of the store itself propagate as registry::RegistryError.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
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
