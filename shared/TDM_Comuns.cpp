/*
 * Turns the values stored under the settings key into a one-line JSON status report, and swaps the
 * two attendance keys "in" and "out". For the report, all values are read once and indexed by
 * lower-case name; the stored counts then decide which numbered entries are collected. Info is the
 * outer layer that turns a failure in any of these steps into an error object. ChangeTnaKey uses
 * none of this state.
 */
#include "TDM_Comuns.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "sys/Clock.h"
#include "sys/Sys.h"

TDM_Comuns* DM_Comuns = nullptr;

namespace {

using nlohmann::ordered_json;
using platform::registry::Value;
using platform::registry::ValueKind;

std::string Dump(const ordered_json& j) {
  // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw on
  // one bad byte in a stored text.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The values of the settings key by lower-case name (names compare case-insensitively).
using ValueMap = std::map<std::string, Value>;

ValueMap ByName(std::vector<Value> values) {
  ValueMap map;
  for (auto& v : values) {
    std::string name = Lower(v.name);
    // emplace keeps the first value when two names differ only in case.
    map.emplace(std::move(name), std::move(v));
  }
  return map;
}

// A decimal whole number, with an optional sign and nothing else.
std::optional<std::int64_t> WholeNumber(const std::string& text) {
  std::string_view digits = text;
  // from_chars accepts a leading minus but no plus, so the plus is removed here, and "+-5" is
  // refused rather than read as -5.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Both tests are needed: "12a" stops before the end, while an empty text or a number beyond 64
  // bits sets ec.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// A stored count: 0 when it is missing, not a string or not a whole number.
std::int64_t Count(const ValueMap& values, const std::string& name) {
  // The lookup is exact, so callers must pass the name in lower case.
  auto it = values.find(name);
  if (it == values.end() || it->second.kind != ValueKind::String) return 0;
  return WholeNumber(it->second.text).value_or(0);
}

// The positive entry number that ends `name` after `prefix`, written as the writers write it.
std::optional<std::int64_t> EntryNumber(const std::string& name, const std::string& prefix) {
  // A name equal to the prefix is refused here, which keeps suffix.front() below valid.
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string suffix = name.substr(prefix.size());
  // Refusing a leading zero means "_01" cannot stand for entry 1 beside "_1".
  if (suffix.front() < '1' || suffix.front() > '9') return std::nullopt;
  if (!std::all_of(suffix.begin(), suffix.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return WholeNumber(suffix);
}

// The stored JSON objects name_1 .. name_count in order; missing, empty and non-object entries
// are left out.
ordered_json NumberedObjects(const ValueMap& values, const std::string& name, std::int64_t count) {
  // Keyed by number because the name order of ValueMap would put "_10" before "_2".
  std::map<std::int64_t, ordered_json> entries;
  const std::string prefix = name + "_";
  for (const auto& [lowerName, value] : values) {
    auto k = EntryNumber(lowerName, prefix);
    // With a count of 2, entries 1 and 2 pass and 3 is skipped; a count of 0 or less gives an
    // empty list.
    if (!k || *k > count || value.kind != ValueKind::String) continue;
    // With exceptions off, bad JSON yields a discarded value, which fails the is_object test.
    ordered_json entry = ordered_json::parse(value.text, nullptr, false);
    if (entry.is_object()) entries.emplace(*k, std::move(entry));
  }
  ordered_json list = ordered_json::array();
  for (auto& [k, entry] : entries) list.push_back(std::move(entry));
  return list;
}

std::string Report() {
  TAPIRegistry reg(Parameters::ConfigKey, false);
  ValueMap values = ByName(reg.Values());
  const std::string version = Parameters::AppVersion.empty() ? Parameters::kAppVersion : Parameters::AppVersion;
  std::int64_t numDevices = Count(values, "info_num_devices");
  std::int64_t numAccounts = Count(values, "info_num_accounts");

  ordered_json license;
  license["computername"] = platform::sys::ComputerName();
  license["version"] = version;
  license["last_access"] = dateutils::IsoLocalWithMs(platform::sys::CurrentClock().Now());

  ordered_json report;
  report["licenses"] = ordered_json::array({license});
  report["version"] = version;
  report["num_ta_devices"] = Count(values, "info_num_ta_devices");
  // This is the stored count, so it can exceed the length of the "devices" list when entries were
  // left out.
  report["num_devices"] = numDevices;
  report["devices"] = NumberedObjects(values, "info_num_devices", numDevices);
  report["num_accounts"] = numAccounts;
  report["accounts"] = NumberedObjects(values, "info_num_accounts", numAccounts);
  report["factorial_users"] = Count(values, "info_factorial_users");
  return Dump(report);
}

std::string ErrorForm(const std::string& text) {
  ordered_json error;
  error["error"] = text;
  return Dump(error);
}

}  // namespace

TDM_Comuns::TDM_Comuns() = default;

std::string TDM_Comuns::Info() const {
  try {
    return Report();
  } catch (const std::exception& e) {
    // Building the error object allocates and can throw too; the empty handler then lets control
    // reach the fixed text at the end.
    try {
      return ErrorForm(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      return ErrorForm("unknown error");
    } catch (...) {
    }
  }
  return "{\"error\":\"out of memory\"}";
}

std::string TDM_Comuns::ChangeTnaKey(const std::string& tnaKey) {
  if (tnaKey == "in") return "out";
  if (tnaKey == "out") return "in";
  throw std::runtime_error("Error: TNAKey \"" + tnaKey + "\" invalid in DM_Comuns.ChangeTnaKey");
}
