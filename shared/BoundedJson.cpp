#include "BoundedJson.h"

#include <algorithm>

namespace boundedjson {

using Json = nlohmann::ordered_json;

namespace {

// The deepest nesting of arrays and objects in `text`, counting the brackets outside strings.
// Up to the first byte that is not JSON it is the depth a parser reaches; past it, more at most.
int DeepestNesting(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json Parse(std::string_view text) {
  if (text.size() > kMaxBytes) {
    throw ParseError(ParseError::Kind::TooLarge, "the JSON text is larger than " + std::to_string(kMaxBytes) +
                                                     " bytes (" + std::to_string(text.size()) + " bytes)");
  }
  // `depth` is the number of levels already open when a value starts.
  const Json::parser_callback_t depthGuard = [](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxDepth) {
      throw ParseError(ParseError::Kind::TooDeep,
                       "the JSON text nests deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    return true;
  };
  try {
    // A text that never nests too deep needs no guard on its way (the guarded parser is slower).
    if (DeepestNesting(text) <= kMaxDepth) return Json::parse(text.begin(), text.end());
    return Json::parse(text.begin(), text.end(), depthGuard);
  } catch (const Json::parse_error& e) {
    throw ParseError(ParseError::Kind::Malformed,
                     "the text is not JSON (syntax error at byte " + std::to_string(e.byte) + ")");
  }
}

std::optional<Json> TryParse(std::string_view text) {
  try {
    return Parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

}  // namespace boundedjson
