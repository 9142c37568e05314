/*
 * Builds the value names of a device's settings and reads them from one settings key, turning
 * whatever is absent or of the wrong kind into a default. The single-value getters go through
 * ReadOr, which opens the key again at each call, so two getters called in a row may see different
 * states of the store. ReadTnaKey instead opens the key once for a whole mapping and also collects
 * a text for each value of the wrong kind. No state is kept between calls.
 */
#include "TDeviceBlock.h"

#include <optional>
#include <stdexcept>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "registry/RegistryStore.h"

namespace {

using platform::registry::RegistryError;

// The value `name` of the settings key read by `tryRead`; `fallback` when the key or the value is
// missing or of another kind. The key is only read, never created or written, so a reader never
// waits for the other program's write. A failing store is raised.
template <typename T>
T ReadOr(const std::string& name, T fallback, std::optional<T> (TAPIRegistry::*tryRead)(const std::string&)) {
  // Declared before reg, so it is destroyed after it and spans both the opening and the read.
  const TAPIRegistry::ReadGroup openingAndReading;
  std::optional<TAPIRegistry> reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  if (!reg) return fallback;
  // An empty optional stands for both a missing value and one of another kind; a stored "" or 0 is
  // returned as itself.
  return ((*reg).*tryRead)(name).value_or(std::move(fallback));
}

std::string ReadTextOrEmpty(const std::string& name) {
  return ReadOr<std::string>(name, "", &TAPIRegistry::TryReadString);
}

int ReadIntegerOrZero(const std::string& name) { return ReadOr<int>(name, 0, &TAPIRegistry::TryReadInteger); }

// Only the exact text "0" means none: "0" gives "", while "10", "00" and "" come back unchanged.
std::string NoneAsEmpty(std::string id) { return id == "0" ? std::string() : id; }

// The store's text for `name` when it exists but `read` rejects its kind.
void AddKindFault(TAPIRegistry& reg, const std::string& name, void (*read)(TAPIRegistry&, const std::string&),
                  std::vector<std::string>& faults) {
  if (!reg.ValueExists(name)) return;
  try {
    // Called only for the exception it raises; the value read is dropped, and a read that succeeds
    // adds no fault.
    read(reg, name);
  } catch (const RegistryError&) {
    // This handler must stay ahead of the std::runtime_error one, or a failing store would be
    // listed as a fault of the value.
    throw;
  } catch (const std::runtime_error& e) {
    faults.emplace_back(e.what());
  }
}

}  // namespace

std::string TDeviceBlock::TnaKeyValueName(const std::string& device_id, const std::string& code,
                                          const std::string& suffix) {
  // The parts are joined unchecked, so code "03" names "7_tnakey_03_url", a different value from
  // key 3's "7_tnakey_3_url".
  return device_id + "_tnakey_" + code + suffix;
}

std::string TDeviceBlock::LastReadValueName(const std::string& device_id) { return device_id + "_ultim_llegit"; }

std::string TDeviceBlock::SelectionValueName(const std::string& device_id) { return "device_" + device_id; }

std::string TDeviceBlock::GetTnaKey_URL(const std::string& _device_id, const std::string& _code) {
  return ReadTextOrEmpty(TnaKeyValueName(_device_id, _code, kSuffixUrl));
}

std::string TDeviceBlock::GetTnaKey_ID(const std::string& _device_id, const std::string& _code) {
  return ReadTextOrEmpty(TnaKeyValueName(_device_id, _code, kSuffixId));
}

int TDeviceBlock::GetTnaKey_OBS(const std::string& _device_id, const std::string& _code) {
  return ReadIntegerOrZero(TnaKeyValueName(_device_id, _code, kSuffixObservation));
}

std::string TDeviceBlock::GetTnaKey_LeaveTypeID(const std::string& _device_id, const std::string& _code) {
  return NoneAsEmpty(ReadTextOrEmpty(TnaKeyValueName(_device_id, _code, kSuffixLeaveTypeId)));
}

std::string TDeviceBlock::GetTnaKey_LocationID(const std::string& _device_id, const std::string& _code) {
  return NoneAsEmpty(ReadTextOrEmpty(TnaKeyValueName(_device_id, _code, kSuffixLocationId)));
}

std::vector<std::string> TDeviceBlock::TnaKeyFaults(const std::string& _device_id, const std::string& _code) {
  return ReadTnaKey(_device_id, _code).faults;
}

TDeviceBlock::TnaKeyMapping TDeviceBlock::ReadTnaKey(const std::string& _device_id, const std::string& _code) {
  const TAPIRegistry::ReadGroup readsOfTheKey;
  TnaKeyMapping mapping;
  std::optional<TAPIRegistry> existing = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  // A missing settings key gives empty texts, observation 0 and no faults.
  if (!existing) return mapping;
  TAPIRegistry& reg = *existing;
  auto readText = [&](const char* suffix) {
    const std::string name = TnaKeyValueName(_device_id, _code, suffix);
    if (std::optional<std::string> text = reg.TryReadString(name)) return std::move(*text);
    // Reached for a missing value as well as a mismatched one; AddKindFault tells them apart, and
    // both read as "".
    AddKindFault(reg, name, [](TAPIRegistry& r, const std::string& n) { r.ReadString(n); }, mapping.faults);
    return std::string();
  };
  mapping.url = readText(kSuffixUrl);
  mapping.id = readText(kSuffixId);
  mapping.leaveTypeId = NoneAsEmpty(readText(kSuffixLeaveTypeId));
  mapping.locationId = NoneAsEmpty(readText(kSuffixLocationId));
  const std::string observation = TnaKeyValueName(_device_id, _code, kSuffixObservation);
  // A stored 0 takes this branch too, since the test is whether a number was read, not its value.
  if (std::optional<int> number = reg.TryReadInteger(observation)) {
    mapping.observation = *number;
  } else {
    AddKindFault(reg, observation, [](TAPIRegistry& r, const std::string& n) { r.ReadInteger(n); }, mapping.faults);
  }
  return mapping;
}

bool TDeviceBlock::IsDeviceSelected(const std::string& device_id) {
  return TAPIRegistry::GetBool(Parameters::ConfigKey, SelectionValueName(device_id));
}

std::string TDeviceBlock::GetLastRead(const std::string& device_id) {
  std::string moment = ReadTextOrEmpty(LastReadValueName(device_id));
  // A non-empty text is returned as stored, without parsing it as a date.
  return moment.empty() ? std::string(kDefaultLastRead) : moment;
}
