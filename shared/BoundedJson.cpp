#include "BoundedJson.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace boundedjson {

using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void RefuseTooDeep() {
  throw ParseError(ParseError::Kind::TooDeep, "the JSON text nests deeper than " + std::to_string(kMaxDepth) + " levels");
}

// Builds the document from the reader's events, refusing a level deeper than the bound when it
// opens. The values of an open array or object gather in a list of their level and become the
// container when it closes, so that no container grows by copying what it holds; a repeated
// member name keeps its first place and takes the last value, as the library's own builder does.
// The lists of a level are reused by the containers opened later at that depth.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json Take() { return std::move(root_); }

  bool null() { return Add(Json(nullptr)); }
  bool boolean(bool value) { return Add(Json(value)); }
  bool number_integer(number_integer_t value) { return Add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return Add(Json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return Add(Json(value)); }
  bool string(string_t& value) { return Add(Json(value)); }
  bool binary(binary_t& value) { return Add(Json::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return Open(true); }
  bool key(string_t& name) {
    levels_[open_ - 1].name = name;
    return true;
  }
  bool end_object() {
    Level& level = levels_[open_ - 1];
    Json object(Json::value_t::object);
    Json::object_t& members = *object.get_ptr<Json::object_t*>();
    members.reserve(level.members.size());
    for (auto& [name, value] : level.members) {
      auto same = std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.first == name; });
      if (same == members.end()) {
        members.emplace_back(std::move(name), std::move(value));
      } else {
        same->second = std::move(value);
      }
    }
    level.members.clear();
    --open_;
    return Add(std::move(object));
  }

  bool start_array(std::size_t /*size*/) { return Open(false); }
  bool end_array() {
    Level& level = levels_[open_ - 1];
    Json array(Json::array_t(std::make_move_iterator(level.elements.begin()),
                             std::make_move_iterator(level.elements.end())));
    level.elements.clear();
    --open_;
    return Add(std::move(array));
  }

  // Raised as the library raises it, so that the caller tells a syntax error from the rest.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& failure) {
    throw failure;
  }

 private:
  struct Level {
    bool isObject = false;
    std::string name;  // of the member whose value comes next
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> elements;
  };

  bool Open(bool isObject) {
    if (open_ >= static_cast<std::size_t>(kMaxDepth)) RefuseTooDeep();
    if (levels_.size() == open_) levels_.emplace_back();
    levels_[open_++].isObject = isObject;
    return true;
  }

  bool Add(Json&& value) {
    if (open_ == 0) {
      root_ = std::move(value);
    } else if (Level& level = levels_[open_ - 1]; level.isObject) {
      level.members.emplace_back(std::move(level.name), std::move(value));
    } else {
      level.elements.push_back(std::move(value));
    }
    return true;
  }

  Json root_;
  std::vector<Level> levels_;
  std::size_t open_ = 0;
};

}  // namespace

Json Parse(std::string_view text) {
  if (text.size() > kMaxBytes) {
    throw ParseError(ParseError::Kind::TooLarge, "the JSON text is larger than " + std::to_string(kMaxBytes) +
                                                     " bytes (" + std::to_string(text.size()) + " bytes)");
  }
  DocumentBuilder builder;
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::parse_error& e) {
    throw ParseError(ParseError::Kind::Malformed,
                     "the text is not JSON (syntax error at byte " + std::to_string(e.byte) + ")");
  }
  return builder.Take();
}

std::optional<Json> TryParse(std::string_view text) {
  try {
    return Parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

}  // namespace boundedjson
