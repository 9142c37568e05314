#include "UService_FuncionsParticulars.h"

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "BS2_API_CustomTypes.h"
#include "FactorialSignal.h"
#include "OwnSideFailure.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"

namespace {

bool IsOffsetSuffix(const std::string& tail) {
  return (tail[0] == '+' || tail[0] == '-') && tail[3] == ':';
}

}  // namespace

void AddSecondsToJSONDates(nlohmann::ordered_json& body, const std::vector<std::string>& members, int seconds) {
  if (seconds <= 0 || !body.is_object()) return;
  for (const auto& member : members) {
    auto it = body.find(member);
    if (it == body.end() || !it->is_string()) continue;
    *it = AddSecondsToISO8601(it->get<std::string>(), seconds);
  }
}

std::string AddSecondsToISO8601(const std::string& text, int seconds) {
  std::string rest = text;
  std::string suffix;
  if (!text.empty() && text.back() == 'Z') {
    suffix = "Z";
    rest.pop_back();
  } else if (text.size() >= 7 && IsOffsetSuffix(text.substr(text.size() - 6))) {
    suffix = text.substr(text.size() - 6);
    rest.resize(text.size() - 6);
  }
  // Without a zone the reader takes the text as UTC, which keeps the wall clock as written.
  auto wallClock = bs2time::ParseIso8601(rest);
  if (!wallClock || rest.size() < 10 || rest.back() == 'Z') {
    throw std::runtime_error("\"" + text + "\" is not an ISO 8601 date and time");
  }
  std::string shifted = bs2time::IsoUtcMs(*wallClock + std::chrono::seconds(seconds));
  shifted.pop_back();  // the "Z" of the UTC writer
  return shifted + suffix;
}

std::string TrimText(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= 0x20) --last;
  return text.substr(first, last - first);
}

std::optional<std::int64_t> ParseDecimalId(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (*begin == '+') return std::nullopt;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::int64_t RequiredId(const std::string& text, const std::string& member) {
  auto id = ParseDecimalId(TrimText(text));
  if (!id) throw std::runtime_error("\"" + member + "\" is not a valid id: \"" + text + "\"");
  return *id;
}

int AccountNumberOf(const std::string& account) {
  auto number = ParseDecimalId(account);
  if (!number || *number < 1 || *number > 1000000) {
    throw std::runtime_error("account number \"" + account + "\" is not valid");
  }
  return static_cast<int>(*number);
}

bool IsPassingFailure(const std::exception& e) {
  if (dynamic_cast<const FactorialSignal*>(&e) != nullptr || IsOwnSideFailure(e)) return true;
  const auto* bs2 = dynamic_cast<const TBS2Error*>(&e);
  return bs2 != nullptr && bs2->passing();
}

std::string HtmlEscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MailAddressesText(const std::string& text) {
  std::string word = TrimText(text);
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "EMPTY" ? std::string() : text;
}

std::string SettingTextOrEmpty(TAPIRegistry& reg, const std::string& name) {
  return reg.TryReadString(name).value_or("");
}

bool SettingBoolOr(TAPIRegistry& reg, const std::string& name, bool fallback) {
  return reg.TryReadBool(name).value_or(fallback);
}

std::string RequiredEndpoint(const std::string& setting, int account) {
  std::string value;
  try {
    value = TAPIRegistry::GetString(Parameters::ConfigKey, setting);
  } catch (const std::runtime_error& e) {
    if (IsLocalStoreFailure(e)) throw;
    throw MissingSettingError(e.what(), account);  // stored as another kind
  }
  return RequiredSettingValue(setting, value, account);
}
