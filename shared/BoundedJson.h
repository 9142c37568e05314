// JSON from peers read within bounds, so that no reply can exhaust memory or the stack: at most
// 64 MiB of text (the HTTP client's reply limit) and 256 levels of nesting. A deeper document is
// refused while it is read, before its tree grows past the bound, so nothing that walks a tree
// read here (serialising, copying, comparing) can recurse too deep.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/HttpClient.h"

namespace boundedjson {

inline constexpr std::size_t kMaxBytes = platform::http::kDefaultMaxReplyBytes;
inline constexpr int kMaxDepth = 256;

// Why a text was not read. what() quotes nothing of the text (it may hold anything):
//   TooLarge   "the JSON text is larger than 67108864 bytes (<n> bytes)"
//   TooDeep    "the JSON text nests deeper than 256 levels"
//   Malformed  "the text is not JSON (syntax error at byte <n>)"
class ParseError : public std::runtime_error {
 public:
  enum class Kind { TooLarge, TooDeep, Malformed };
  ParseError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }
  // Too large or too deep: the text may be JSON, but it is not read.
  bool OutOfBounds() const { return kind_ != Kind::Malformed; }

 private:
  Kind kind_;
};

// The text as JSON, members in document order. Throws ParseError; an empty text is Malformed.
nlohmann::ordered_json Parse(std::string_view text);
// The same, or nothing where Parse throws.
std::optional<nlohmann::ordered_json> TryParse(std::string_view text);

}  // namespace boundedjson
