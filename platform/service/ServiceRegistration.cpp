/*
 * Looks up and writes service entries in the settings store, and builds the key path, lock file
 * path and quoted program path that go with them. A lookup scans the services key for the stored
 * spelling of the name, then reads that key's values once and picks from the list; both steps
 * ignore case. Writing does neither a lookup nor a name check, so the caller settles the spelling
 * first.
 */
#include "service/ServiceRegistration.h"

#include <algorithm>
#include <cctype>

namespace platform::service {

namespace {

using registry::RegistryStore;
using registry::Value;
using registry::ValueKind;

// The size test comes first because std::equal reads as many characters of `b` as `a` has. The
// lambda takes unsigned char since std::tolower is undefined for negative values.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string LastComponent(const std::string& keyPath) {
  auto pos = keyPath.rfind('\\');
  return pos == std::string::npos ? keyPath : keyPath.substr(pos + 1);
}

// The stored spelling of the key directly below the services key, when it exists.
std::optional<std::string> StoredKeyName(RegistryStore& store, const std::string& serviceName) {
  for (const std::string& key : store.SubKeys(kServicesKey)) {
    std::string name = LastComponent(key);
    if (EqualsIgnoreCase(name, serviceName)) return name;
  }
  return std::nullopt;
}

const Value* FindValue(const std::vector<Value>& values, const char* name) {
  for (const Value& value : values) {
    if (EqualsIgnoreCase(value.name, name)) return &value;
  }
  return nullptr;
}

std::string TextOf(const std::vector<Value>& values, const char* name) {
  const Value* value = FindValue(values, name);
  // A value of another kind reads as empty, just like a missing one, so optional texts cannot make
  // FindService fail.
  return value != nullptr && value->kind == ValueKind::String ? value->text : std::string();
}

}  // namespace

std::string ServiceKeyPath(const std::string& serviceName) {
  return std::string(kServicesKey) + "\\" + serviceName;
}

std::string LockFilePath(const std::string& storePath, const std::string& serviceName) {
  return storePath + "." + serviceName + ".lock";
}

bool IsValidServiceName(const std::string& serviceName) {
  if (serviceName.empty() || serviceName == "." || serviceName == "..") return false;
  // With a signed char, UTF-8 bytes from 0x80 up would be negative and fall under the `< 0x20`
  // test.
  return std::none_of(serviceName.begin(), serviceName.end(), [](unsigned char c) {
    return c == '\\' || c == '/' || c < 0x20 || c == 0x7f;
  });
}

std::string QuoteImagePath(const std::string& path) {
  // The size test keeps a lone quote, which is both front and back, from passing as quoted.
  if (path.size() >= 2 && path.front() == '"' && path.back() == '"') return path;
  return "\"" + path + "\"";
}

std::string UnquoteImagePath(const std::string& imagePath) {
  std::string path = imagePath;
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  // The second empty test matters for a text of one quote, which the line above has just emptied.
  if (!path.empty() && path.back() == '"') path.pop_back();
  return path;
}

std::optional<ServiceInfo> FindService(RegistryStore& store, const std::string& serviceName) {
  if (!IsValidServiceName(serviceName)) return std::nullopt;
  std::optional<std::string> stored = StoredKeyName(store, serviceName);
  if (!stored) return std::nullopt;
  std::vector<Value> values = store.Values(ServiceKeyPath(*stored));
  const Value* imagePath = FindValue(values, "ImagePath");
  if (imagePath == nullptr || imagePath->kind != ValueKind::String) return std::nullopt;

  ServiceInfo info;
  info.name = *stored;
  info.imagePath = imagePath->text;
  info.displayName = TextOf(values, "DisplayName");
  info.description = TextOf(values, "Description");
  const Value* start = FindValue(values, "Start");
  if (start != nullptr && start->kind == ValueKind::Dword) info.startType = start->number;
  return info;
}

std::string StoredServiceName(RegistryStore& store, const std::string& serviceName) {
  // Unlike FindService, this accepts a key without ImagePath.
  return StoredKeyName(store, serviceName).value_or(serviceName);
}

void WriteServiceRegistration(RegistryStore& store, const std::string& serviceName,
                              const std::string& programPath, const std::string& displayName,
                              int startType) {
  const std::string key = ServiceKeyPath(serviceName);
  store.Write(key, Value::String("ImagePath", QuoteImagePath(programPath)));
  store.Write(key, Value::String("DisplayName", displayName));
  store.Write(key, Value::Dword("Start", startType));
}

}  // namespace platform::service
