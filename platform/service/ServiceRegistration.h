// Where registered services live in the settings store: one key per service directly below
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services, holding ImagePath (the quoted absolute
// program path), DisplayName, Start (REG_DWORD, 2 = automatic) and Description. A key counts as a
// registered service only when it has ImagePath.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "registry/RegistryStore.h"

namespace platform::service {

inline constexpr const char* kServicesKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services";
inline constexpr int kStartAutomatic = 2;
inline constexpr int kStartManual = 3;
inline constexpr int kStartDisabled = 4;

std::string ServiceKeyPath(const std::string& serviceName);

struct ServiceInfo {
  std::string name;         // key name as stored
  std::string displayName;
  std::string imagePath;    // as stored (quoted)
  int startType = kStartAutomatic;
  std::string description;
};

// The lock file a running service holds: "<store file>.<service name>.lock".
std::string LockFilePath(const std::string& storePath, const std::string& serviceName);

// A service name must be usable as a key name and inside a file name: not empty, not "." or
// "..", without a backslash, "/" or control characters.
bool IsValidServiceName(const std::string& serviceName);

// `path` in double quotes, unless it is quoted already.
std::string QuoteImagePath(const std::string& path);
// ImagePath without one leading and one trailing double quote: the program's path.
std::string UnquoteImagePath(const std::string& imagePath);

// The registered service of that name (case-insensitive), with its key name as stored.
std::optional<ServiceInfo> FindService(registry::RegistryStore& store, const std::string& serviceName);
// The stored spelling of the service's key when the key exists, else `serviceName` as given: the
// name both the host and the service control use for the lock file.
std::string StoredServiceName(registry::RegistryStore& store, const std::string& serviceName);
// Writes ImagePath (quoted), DisplayName and Start (REG_DWORD) in the service's key, and nothing else.
void WriteServiceRegistration(registry::RegistryStore& store, const std::string& serviceName,
                              const std::string& programPath, const std::string& displayName,
                              int startType);

}  // namespace platform::service
