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
  // unknown, already running, cannot be spawned, or exits before it runs (or after `timeout`).
  void Start(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // SIGTERM, then waits until the process is gone; throws ServiceError when unknown or still
  // running after `timeout`. Stopping a stopped service is not an error.
  void Stop(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Writes ImagePath (quoted when not already), DisplayName and Start. Throws ServiceError when the
  // service is already registered.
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
