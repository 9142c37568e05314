/*
 * Reads typed values out of parsed JSON and fills the model classes with them. Find walks a dotted
 * path, TextOf turns the value into text, and the strict parsers turn that text into integers or
 * Booleans, so 5 and "5" read alike. The Load methods check for an object first, then take the
 * members that are present. Failures are thrown as std::runtime_error with the member or object
 * named.
 */
#include "BS2_API2_CustomTypes.h"

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace bs2json {

namespace {

// A value quoted into an error text, shortened so that a huge reply never floods a log line.
std::string Quoted(const std::string& text) {
  constexpr std::size_t kMax = 40;
  if (text.size() <= kMax) return "\"" + text + "\"";
  return "\"" + KeepFirstUtf16Units(text, kMax) + "...\"";
}

[[noreturn]] void Fail(std::string_view what, std::string_view problem) {
  throw std::runtime_error(fmt::format("member \"{}\" {}", what, problem));
}

const Json& Required(const Json& jv, std::string_view path) {
  const Json* value = Find(jv, path);
  if (value == nullptr) Fail(path, "is missing");
  return *value;
}

std::string_view WithoutPlus(std::string_view text) {
  // std::from_chars takes a minus but no plus, so "+5" is passed on as "5". "+-5" keeps its plus
  // and is refused instead of reading as -5.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

template <typename Int>
bool ParseStrict(const std::string& text, Int& out) {
  std::string_view digits = WithoutPlus(text);
  if (digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, out);
  // The whole text has to be used up: "12a" stops at the "a" and fails, though out already holds
  // 12. A value beyond the range of Int fails through ec and leaves out unchanged.
  return ec == std::errc{} && ptr == end;
}

}  // namespace

const Json* Find(const Json& jv, std::string_view path) {
  // For "parent_id.id", the first round enters "parent_id" and cuts the path to "id"; the second
  // finds no dot and returns that member. The pointer leads into jv and is valid only while jv
  // lives unchanged.
  const Json* current = &jv;
  while (true) {
    std::size_t dot = path.find('.');
    std::string_view step = path.substr(0, dot);
    if (!current->is_object()) return nullptr;
    auto it = current->find(step);
    if (it == current->end() || it->is_null()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    path.remove_prefix(dot + 1);
  }
}

bool Has(const Json& jv, std::string_view path) { return Find(jv, path) != nullptr; }

std::string TextOf(const Json& value, std::string_view what) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      // A float keeps its fraction, so 3.0 becomes "3.0" and is then refused as an integer.
      return value.dump();
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return {};
    default:
      Fail(what, value.is_array() ? "is an array, not a text" : "is an object, not a text");
  }
}

std::string Text(const Json& jv, std::string_view path) { return TextOf(Required(jv, path), path); }

bool TryIntegerOfText(const std::string& text, std::int32_t& out) { return ParseStrict(text, out); }

std::int32_t IntegerOfText(const std::string& text, std::string_view what) {
  std::int32_t value = 0;
  if (!ParseStrict(text, value)) Fail(what, "is not an integer: " + Quoted(text));
  return value;
}

std::int64_t Integer64OfText(const std::string& text, std::string_view what) {
  std::int64_t value = 0;
  if (!ParseStrict(text, value)) Fail(what, "is not an integer: " + Quoted(text));
  return value;
}

std::int32_t Integer(const Json& jv, std::string_view path) { return IntegerOfText(Text(jv, path), path); }

bool BooleanOfText(const std::string& text, std::string_view what) {
  // Only these lengths can spell a word, so long texts are not copied. "TRUE" gives true; "1234"
  // matches neither word and goes on to the number rule.
  if (text.size() == 4 || text.size() == 5) {
    std::string lower;
    for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "true") return true;
    if (lower == "false") return false;
  }
  std::int32_t number = 0;
  if (ParseStrict(text, number)) return number != 0;
  Fail(what, "is not a Boolean: " + Quoted(text));
}

bool Boolean(const Json& jv, std::string_view path) { return BooleanOfText(Text(jv, path), path); }

void RequireObject(const Json& jv, std::string_view what) {
  // Find returns null for a non-object, so without this check a Load given an array would read
  // nothing and report no failure.
  if (!jv.is_object()) throw std::runtime_error(fmt::format("{} is not a JSON object", what));
}

}  // namespace bs2json

namespace {

// Length of the UTF-8 sequence starting at `i` when it is well formed, else 0.
std::size_t Utf8SequenceLength(const std::string& s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string KeepFirstUtf16Units(const std::string& text, std::size_t units) {
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = Utf8SequenceLength(text, i);
    std::size_t cost = length == 4 ? 2 : 1;  // four-byte sequences are surrogate pairs in UTF-16
    // Moving on by one byte keeps the loop from standing still on malformed input.
    if (length == 0) length = 1;             // a stray byte is kept as one unit
    // With units = 2, "a" followed by a four-byte character ends here: 1 + 2 exceeds 2, and just
    // "a" is returned.
    if (used + cost > units) break;
    used += cost;
    i += length;
  }
  return text.substr(0, i);
}

void TIdName::Load(const bs2json::Json& JV) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(JV, "id and name");
    if (bs2json::Has(JV, "id")) FId = bs2json::Text(JV, "id");
    if (bs2json::Has(JV, "name")) FName = bs2json::Text(JV, "name");
  });
}

std::string TUserGroups::FindId(const std::string& t_name) const {
  for (const auto& group : userGroup) {
    if (group->Name() == t_name) return group->Id();
  }
  return {};
}

void T2UserGroup::SetName(const std::string& v) { FName = KeepFirstUtf16Units(v, kBiostarNameUnits); }

void T2UserGroup::Load(const bs2json::Json& JV) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(JV, "user group");
    if (bs2json::Has(JV, "id")) FId = bs2json::Text(JV, "id");
    if (bs2json::Has(JV, "name")) SetName(bs2json::Text(JV, "name"));
    // Leaves the lambda only; the id and name read above stay.
    if (!bs2json::Has(JV, "depth")) return;
    FDepth = bs2json::Integer(JV, "depth");
    if (bs2json::Has(JV, "parent_id.id")) {
      FParentId = bs2json::Text(JV, "parent_id.id");
      if (bs2json::Has(JV, "parent_id.name")) FParentName = bs2json::Text(JV, "parent_id.name");
    } else {
      // Uses the id read above, so a group with a depth but no parent points to itself.
      FParentId = FId;
    }
  });
}

// SetName has cut the stored names to 48 units, so a longer t_name finds nothing.
std::string T2UserGroups::FindId(const std::string& t_name) const {
  for (const auto& group : userGroup) {
    if (group->Name() == t_name) return group->Id();
  }
  return {};
}

void TWiegandFormat::Load(const bs2json::Json& JV) {
  bs2json::AsPlainError([&] {
    bs2json::RequireObject(JV, "Wiegand format");
    if (bs2json::Has(JV, "id")) FId = bs2json::Text(JV, "id");
    if (bs2json::Has(JV, "name")) FName = bs2json::Text(JV, "name");
    if (bs2json::Has(JV, "description")) FDescription = bs2json::Text(JV, "description");
    // Accepts 26 and "26"; a missing length keeps the earlier one, 0 at first.
    if (bs2json::Has(JV, "length")) FLength = bs2json::Integer(JV, "length");
  });
}
