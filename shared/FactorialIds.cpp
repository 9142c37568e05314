/*
 * Reduces a JSON id, written as a number or as text, to one non-negative 64-bit value. Of chooses
 * by JSON type and passes strings to ParseText; OfMember and Required build on it. A value that is
 * no id comes back as std::nullopt, which Required alone turns into an exception.
 */
#include "FactorialIds.h"

#include <charconv>
#include <limits>
#include <stdexcept>

namespace factorialid {

namespace {

// The replace handler keeps invalid UTF-8 from making dump throw in place of the caller's own
// error.
std::string Dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::optional<std::int64_t> ParseText(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: "9223372036854775808" is refused here, while "007" reads as
  // 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> Of(const Json& value) {
  // Tested first because is_number_integer is also true for unsigned values.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    return number < 0 ? std::nullopt : std::optional<std::int64_t>(number);
  }
  if (value.is_string()) return ParseText(value.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<std::int64_t> OfMember(const Json& object, std::string_view member) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(member);
  return it == object.end() ? std::nullopt : Of(*it);
}

std::int64_t Required(const Json& value, std::string_view what) {
  const std::optional<std::int64_t> id = Of(value);
  if (!id) throw std::runtime_error("member \"" + std::string(what) + "\" is not an id: " + Dumped(value));
  return *id;
}

std::string Text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return Dumped(value);
}

}  // namespace factorialid
