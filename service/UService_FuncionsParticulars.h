// Plain helpers of the service's punch path: the time shift of a recovery post, the small text
// rules the request bodies and notices need (trimming, identifiers written as numbers, HTML text),
// and the settings reads that fall back to a default for a missing value.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class TAPIRegistry;

// When seconds > 0, each listed top-level member of `body` that holds a string becomes
// AddSecondsToISO8601(value, seconds); every other member (the employee placeholder included)
// stays as it is. seconds <= 0 changes nothing. Throws as AddSecondsToISO8601.
void AddSecondsToJSONDates(nlohmann::ordered_json& body, const std::vector<std::string>& members, int seconds);

// `text` moved by `seconds` on its own wall clock, without converting zones: the zone suffix (a
// final "Z", or a final "+hh:mm" / "-hh:mm" when the text has at least 7 characters) is split off
// and put back unchanged, and the rest is written "yyyy-mm-ddThh:nn:ss.zzz".
// 2024-03-01T08:59:58.000+01:00 by 5 gives 2024-03-01T09:00:03.000+01:00. Throws
// std::runtime_error "\"<text>\" is not an ISO 8601 date and time" when the rest cannot be read.
std::string AddSecondsToISO8601(const std::string& text, int seconds);

// `text` without the characters up to U+0020 at both ends.
std::string TrimText(const std::string& text);

// A setting of e-mail addresses as the service uses it: its text, or "" when the text, trimmed, is
// the word EMPTY in any letter case (the settings program offers it for "the employee's own
// address", which the service takes when the setting is blank).
std::string MailAddressesText(const std::string& text);

// The value of a text that is a decimal integer (an optional "-" and digits only, within 64
// bits); std::nullopt for anything else, blanks included.
std::optional<std::int64_t> ParseDecimalId(const std::string& text);

// The identifier `text` (trimmed) as a JSON integer for the body member `member`; throws
// std::runtime_error "\"<member>\" is not a valid id: \"<text>\"" when it is not a decimal integer.
std::int64_t RequiredId(const std::string& text, const std::string& member);

// The Factorial account number of the decimal text `account` (1 to 1000000); throws
// std::runtime_error "account number \"<text>\" is not valid" otherwise.
int AccountNumberOf(const std::string& account);

// True for a failure that may go away by itself, after which a punch is kept for later: a
// Factorial stop signal, a passing BioStar 2 failure, or a failure of this side (a missing
// setting, a failing store; OwnSideFailure.h).
bool IsPassingFailure(const std::exception& e);

// The Factorial API path of the setting `setting` (e.g. "endpoint_clock_in") for a request of
// `account`; MissingSettingError for that account when it is empty or stored as another kind.
std::string RequiredEndpoint(const std::string& setting, int account);

// "&", "<", ">", "\"" and "'" written as HTML character references.
std::string HtmlEscapeText(const std::string& text);

// The text setting `name` of the open key; empty when it is missing or stored as another kind.
// A failing store (platform::registry::RegistryError) is raised.
std::string SettingTextOrEmpty(TAPIRegistry& reg, const std::string& name);

// The Boolean setting `name` of the open key; `fallback` when it is missing or stored as another
// kind. A failing store (platform::registry::RegistryError) is raised.
bool SettingBoolOr(TAPIRegistry& reg, const std::string& name, bool fallback);
