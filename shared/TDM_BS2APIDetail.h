// Helpers shared by the source files of the BioStar 2 client (TDM_BS2API*.cpp); not for callers.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "TDM_BS2API.h"

namespace bs2api {

using Json = nlohmann::ordered_json;

// Stands in for a PIN wherever a request is copied.
inline constexpr const char* kPinMask = "****";

// The reply as JSON, or nothing when it is not JSON, is larger than 64 MiB or nests deeper than
// 256 levels.
std::optional<Json> ParseReply(const std::string& body);
// The reply as a JSON object, or a passing TBS2Error naming the call (a quoted start of the body).
Json ParseReplyObject(const std::string& body, const std::string& callName);

// Compact JSON for copies shown in texts (bytes that are not UTF-8 shown as U+FFFD).
std::string Shown(const Json& value);
// Compact JSON to send; bytes that are not UTF-8 fail with a TBS2Error.
std::string Serialized(const Json& value);

// The array at `path`; throws when it is missing or not an array.
const Json& RequiredArray(const Json& jv, std::string_view path);
// The object member `name` of `jv` (the first one), or nullptr.
const Json* Member(const Json& jv, std::string_view name);

// The "rows" of the reply's first member `collection` (both walked as the first of their name), or
// nullptr when either is missing or "rows" is not an array.
const Json* RowsOf(const Json& reply, std::string_view collection);

// For each element of `rows`, in order: appends a new T to `holder`, then fills it with
// `load(item, row)`. A row that is not an object fails as `what` ("A user row"); an item whose
// load fails stays in the holder.
template <typename T, typename Load>
void AppendLoaded(std::vector<std::unique_ptr<T>>& holder, const Json& rows, std::string_view what, Load&& load) {
  for (const Json& row : rows) {
    holder.push_back(std::make_unique<T>());
    bs2json::RequireObject(row, what);
    load(*holder.back(), row);
  }
}

// The rows of the reply's `collection` (RowsOf) appended to `holder` and each loaded with its
// Load(row), as AppendLoaded; nothing when there are no rows.
template <typename T>
void AppendCollection(const Json& reply, std::string_view collection, std::vector<std::unique_ptr<T>>& holder,
                      std::string_view what) {
  if (const Json* rows = RowsOf(reply, collection)) {
    AppendLoaded(holder, *rows, what, [](T& item, const Json& row) { item.Load(row); });
  }
}

// A decimal integer (optional "-", digits) as a number for a body; otherwise throws
// "<what> \"<text>\" is not a decimal integer".
std::int64_t DecimalId(const std::string& text, const std::string& what);
// The ISO 8601 text written back as UTC with milliseconds ("...Z"); throws naming `what`.
std::string IsoUtcOf(const std::string& text, const std::string& what);
// "[" + text + "]" as a JSON array of strings or numbers; throws naming `what` otherwise.
Json ValueList(const std::string& text, const std::string& what);

// Every occurrence of `secret` in `text` replaced by the PIN mask (nothing when it is empty).
std::string Masked(std::string text, const std::string& secret);

// Runs `call`; a failure is raised again as a TBS2Error with the text `reword(its text)`, keeping
// whether it may pass and its HTTP status.
template <typename Call, typename Reword>
auto Reworded(Call&& call, Reword&& reword) -> decltype(call()) {
  try {
    return call();
  } catch (const TBS2Error& e) {
    throw TBS2Error(reword(std::string(e.what())), e.passing(), e.httpStatus());
  } catch (const std::exception& e) {
    throw TBS2Error(reword(std::string(e.what())), false);
  }
}

// Runs `call`; a failure that is not yet a TBS2Error (a reply lacking a member, a load that
// failed) becomes one whose text names the call: "BioStar 2 <callName>: <text>".
template <typename Call>
auto Guarded(const std::string& callName, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const TBS2Error&) {
    throw;
  } catch (const std::exception& e) {
    throw TBS2Error("BioStar 2 " + callName + ": " + e.what(), false);
  }
}

}  // namespace bs2api
