// Ids in Factorial replies. The API writes an id as a decimal text ("123"), a record's own "id"
// and its references alike ("employee_id", the elements of "employee_ids", ...); other versions
// write JSON integers. Every reader of a reply id takes both forms through these functions, so
// that "123" and 123 name the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace factorialid {

using Json = nlohmann::ordered_json;

// The id a decimal text spells: digits only (no sign, no blanks), within 64 bits.
std::optional<std::int64_t> ParseText(std::string_view text);

// The id `value` holds: a JSON integer from 0 to 2^63-1, or a decimal text as ParseText reads it.
// std::nullopt for anything else, JSON null included.
std::optional<std::int64_t> Of(const Json& value);

// Of the member `member` of `object`; std::nullopt when `object` is no object or lacks it.
std::optional<std::int64_t> OfMember(const Json& object, std::string_view member);

// Of(value) for an id that is used again (in a body, a table or a path): throws
// std::runtime_error "member \"<what>\" is not an id: <value as JSON>" when it is none.
std::int64_t Required(const Json& value, std::string_view what);

// An id as the readers compare and show it: a text as it is, the digits of a JSON integer, "null"
// for JSON null; any other value its JSON text.
std::string Text(const Json& value);

}  // namespace factorialid
