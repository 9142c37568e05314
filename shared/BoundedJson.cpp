#include "BoundedJson.h"

namespace boundedjson {

using Json = nlohmann::ordered_json;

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
