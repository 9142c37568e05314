/*
 * Reads and writes typed values under one key of the shared settings store, turning store failures
 * while a key is opened into errors that name the key. The key name is checked first, then the
 * store is opened and the key looked up or created; later accesses hand the kept path to the store
 * again. The throwing reads and the optional ones rest on the same lookup and differ in how they
 * treat a missing or wrongly kinded value. The static shorthands open a key for a single access,
 * the reading ones inside a read group.
 */
#include "TAPIRegistry.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "DateUtils.h"
#include "OwnSideFailure.h"
#include "Parameters.h"

namespace {

using platform::registry::RegistryStore;
using platform::registry::Value;
using platform::registry::ValueKind;

// Carries a backslash at both ends, so root, this text and a key name join directly:
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\BS2_CLOCKVANE_CONF.
const std::string kServicesKey = "\\SYSTEM\\CurrentControlSet\\Services\\";

std::runtime_error NotExists(const std::string& name, const char* kind) {
  return std::runtime_error("\"" + name + "\" " + kind + " don't exists.");
}

// The key does not exist and may not be created.
std::runtime_error OpeningError(const std::string& carpeta) {
  return std::runtime_error("Error opening " + kServicesKey + carpeta);
}

// The key could not be opened because the store failed or was busy; `reason` is the store's own
// text of what went wrong.
LocalStoreError StoreOpeningError(const std::string& carpeta, const std::string& reason) {
  return LocalStoreError("Error opening " + kServicesKey + carpeta + ": " + reason);
}

// An empty name would make the path end at the Services key itself, so it is refused as a mistake
// in call order, apart from store failures.
void RequireKeyName(const std::string& carpeta) {
  if (carpeta.empty()) {
    throw std::logic_error(
        "TAPIRegistry: no key name given (Parameters::SetAppParameters has not been called before "
        "the first settings access)");
  }
}

// The store, opened at first use; a store that cannot be opened is a key that cannot be opened.
RegistryStore& OpenStore(const std::string& carpeta) {
  // Checked ahead of the store, so a forgotten SetAppParameters is not reported as a failure to
  // open the store.
  RequireKeyName(carpeta);
  try {
    return platform::registry::DefaultStore();
  } catch (const platform::registry::RegistryError& e) {
    throw StoreOpeningError(carpeta, e.what());
  }
}

// Whether the key exists (a read only); a failing store is the key's opening failure.
bool KeyExists(RegistryStore& store, const std::string& key, const std::string& carpeta) {
  try {
    return store.KeyExists(key);
  } catch (const platform::registry::RegistryError& e) {
    throw StoreOpeningError(carpeta, e.what());
  }
}

std::string KeyPathOf(const std::string& carpeta) {
  RequireKeyName(carpeta);
  return Parameters::RegistryRoot + kServicesKey + carpeta;
}

// Shifting the bit pattern fixes the byte order whatever the machine's own: 1.0 is
// 0x3FF0000000000000 and is stored as six zero bytes, then F0, 3F.
std::vector<std::uint8_t> DoubleBytesLE(double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  std::vector<std::uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  return bytes;
}

// Reads indexes 0 to 7 without a check, so the caller must have made sure of eight bytes; the cast
// comes before the shift because a byte promoted to int could not be shifted by 56.
double DoubleFromBytesLE(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

}  // namespace

// Members are initialised in declaration order, store_ before key_, so the name check and the
// opening of the store come before the path is built.
TAPIRegistry::TAPIRegistry(const std::string& carpeta, bool canCreate)
    : store_(OpenStore(carpeta)), key_(KeyPathOf(carpeta)) {
  if (canCreate) {
    try {
      store_.CreateKey(key_);
    } catch (const platform::registry::RegistryError& e) {
      throw StoreOpeningError(carpeta, e.what());
    }
  } else if (!KeyExists(store_, key_, carpeta)) {
    // No reason is appended here: the store answered, and the key is simply absent.
    throw OpeningError(carpeta);
  }
}

// Does no lookup of its own; OpenExisting calls it once the key is known to exist.
TAPIRegistry::TAPIRegistry(RegistryStore& store, std::string key) : store_(store), key_(std::move(key)) {}

std::optional<TAPIRegistry> TAPIRegistry::OpenExisting(const std::string& carpeta) {
  RegistryStore& store = OpenStore(carpeta);
  std::string key = KeyPathOf(carpeta);
  if (!KeyExists(store, key, carpeta)) return std::nullopt;
  return TAPIRegistry(store, std::move(key));
}

std::optional<Value> TAPIRegistry::Find(const std::string& name) { return store_.Read(key_, name); }

std::string TAPIRegistry::ReadString(const std::string& name) {
  auto value = Find(name);
  if (!value) return "";
  // Only absence reads as empty text; a number or binary value under this name is an error.
  if (value->kind != ValueKind::String) throw NotExists(name, "string");
  return value->text;
}

int TAPIRegistry::ReadInteger(const std::string& name) {
  if (auto number = TryReadInteger(name)) return *number;
  throw NotExists(name, "integer");
}

bool TAPIRegistry::ReadBool(const std::string& name) {
  if (auto flag = TryReadBool(name)) return *flag;
  throw NotExists(name, "boolean");
}

std::optional<std::string> TAPIRegistry::TryReadString(const std::string& name) {
  auto value = Find(name);
  if (!value || value->kind != ValueKind::String) return std::nullopt;
  return std::move(value->text);
}

std::optional<int> TAPIRegistry::TryReadInteger(const std::string& name) {
  auto value = Find(name);
  if (!value || value->kind != ValueKind::Dword) return std::nullopt;
  return value->number;
}

std::optional<bool> TAPIRegistry::TryReadBool(const std::string& name) {
  auto number = TryReadInteger(name);
  if (!number) return std::nullopt;
  return *number != 0;
}

std::chrono::system_clock::time_point TAPIRegistry::ReadDateTime(const std::string& name) {
  auto value = Find(name);
  if (!value || value->kind != ValueKind::Binary || value->bytes.size() != 8) {
    throw NotExists(name, "datetime");
  }
  try {
    // A number the date conversion rejects is reported like a missing value. The lookup stays
    // outside this try, so a store failure keeps its own error.
    return dateutils::FromDateTime(DoubleFromBytesLE(value->bytes));
  } catch (const std::runtime_error&) {
    throw NotExists(name, "datetime");
  }
}

bool TAPIRegistry::ValueExists(const std::string& name) { return Find(name).has_value(); }

std::vector<Value> TAPIRegistry::Values() { return store_.Values(key_); }

void TAPIRegistry::WriteString(const std::string& name, const std::string& value) {
  store_.Write(key_, Value::String(name, value));
}

void TAPIRegistry::WriteInteger(const std::string& name, int value) {
  store_.Write(key_, Value::Dword(name, value));
}

void TAPIRegistry::WriteBool(const std::string& name, bool value) {
  store_.Write(key_, Value::Dword(name, value ? 1 : 0));
}

void TAPIRegistry::WriteDateTime(const std::string& name, std::chrono::system_clock::time_point value) {
  store_.Write(key_, Value::Binary(name, DoubleBytesLE(dateutils::ToDateTime(value))));
}

bool TAPIRegistry::DeleteValue(const std::string& name) { return store_.DeleteValue(key_, name); }

std::string TAPIRegistry::GetString(const std::string& carpeta, const std::string& name) {
  // Declared before the key is opened, so looking the key up and reading the value fall in one
  // group, which ends after the temporary object is gone.
  const ReadGroup openingAndReading;
  return TAPIRegistry(carpeta, true).ReadString(name);
}

void TAPIRegistry::SetString(const std::string& carpeta, const std::string& name, const std::string& value) {
  TAPIRegistry(carpeta, true).WriteString(name, value);
}

int TAPIRegistry::GetInteger(const std::string& carpeta, const std::string& name) {
  const ReadGroup openingAndReading;
  return TAPIRegistry(carpeta, true).ReadInteger(name);
}

void TAPIRegistry::SetInteger(const std::string& carpeta, const std::string& name, int value) {
  TAPIRegistry(carpeta, true).WriteInteger(name, value);
}

bool TAPIRegistry::GetBool(const std::string& carpeta, const std::string& name) {
  const ReadGroup openingAndReading;
  return TAPIRegistry(carpeta, true).TryReadBool(name).value_or(false);
}

bool TAPIRegistry::GetBoolExcept(const std::string& carpeta, const std::string& name) {
  const ReadGroup openingAndReading;
  return TAPIRegistry(carpeta, true).ReadBool(name);
}

void TAPIRegistry::SetBool(const std::string& carpeta, const std::string& name, bool value) {
  TAPIRegistry(carpeta, true).WriteBool(name, value);
}

void TAPIRegistry::DelValue(const std::string& carpeta, const std::string& name) {
  TAPIRegistry(carpeta, true).DeleteValue(name);
}

TAPIRegistry::ReadGroup::ReadGroup() {
  try {
    // Opens the default store if nothing has yet, which is why this can fail; group_ then stays
    // empty.
    group_.emplace(platform::registry::DefaultStore());
  } catch (const platform::registry::RegistryError&) {
    // The reads meet the failure themselves and tell it as they always do.
  }
}

TAPIRegistry::GroupPause::GroupPause() {
  // A store not opened yet holds no group, and a request must not open it.
  if (platform::registry::RegistryStore* store = platform::registry::OpenedDefaultStore()) pause_.emplace(*store);
}

std::string TAPIRegistry::AddJSONEscapeCodes(const std::string& text) {
  std::string doubled;
  doubled.reserve(text.size());
  // Backslashes go first. In the other order the backslash put before a quote would itself be
  // doubled. A backslash followed by a quote becomes two backslashes and a quote, then three
  // backslashes and a quote.
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string quoted;
  quoted.reserve(doubled.size());
  for (char c : doubled) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted;
}
