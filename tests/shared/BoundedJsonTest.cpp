/*
 * Checks the bounded JSON reader from two sides: it must refuse text that nests too deep, is too
 * large or is malformed, and otherwise read like nlohmann's own parser. RefusalOf turns a parse
 * into an optional error kind plus message, which the bound and syntax tests compare with fixed
 * expectations. LibraryReading and BoundedReading instead reduce both parsers' results to strings,
 * so documents and failures can be compared directly.
 */
#include "BoundedJson.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using Kind = boundedjson::ParseError::Kind;

std::string NestedArrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The innermost member needs a value, and the number used for it adds no level: 2 gives
// {"k":{"k":1}}.
std::string NestedObjects(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"k":)";
  return text + "1" + std::string(levels, '}');
}

// The kind Parse refused the text with, or nothing when it was read.
std::optional<Kind> RefusalOf(const std::string& text, std::string* message = nullptr) {
  try {
    boundedjson::Parse(text);
    return std::nullopt;
  } catch (const boundedjson::ParseError& e) {
    // Written only on refusal, so the caller's string keeps its old value when the text is read.
    if (message != nullptr) *message = e.what();
    return e.kind();
  }
}

TEST(BoundedJsonTest, NestingUpToTheBoundIsReadAndOneLevelMoreIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Kind> refusal;
  };
  // The first problem met from the left decides the kind. After 256 closed arrays the document is
  // complete, so the next bracket is a syntax error before any depth counts; 257 open brackets
  // ahead of "1 2" hit the bound first. Brackets inside strings add no level: that case has one
  // outer array plus 255 nested ones, exactly 256.
  const std::vector<Case> cases = {
      {"256 arrays", NestedArrays(256), std::nullopt},
      {"257 arrays", NestedArrays(257), Kind::TooDeep},
      {"256 objects", NestedObjects(256), std::nullopt},
      {"257 objects", NestedObjects(257), Kind::TooDeep},
      {"a value inside 256 arrays", std::string(256, '[') + "1" + std::string(256, ']'), std::nullopt},
      {"100000 arrays", NestedArrays(100000), Kind::TooDeep},
      {"100000 open arrays, never closed", std::string(100000, '['), Kind::TooDeep},
      {"brackets in strings, escaped quotes among them",
       "[\"" + std::string(300, '[') + "\\\"" + std::string(300, '{') + "\"," + NestedArrays(255) + "]", std::nullopt},
      {"256 arrays closed, then 257 more", NestedArrays(256) + NestedArrays(257), Kind::Malformed},
      {"257 arrays after a syntax error", "[1 2," + NestedArrays(257) + "]", Kind::Malformed},
      {"257 arrays before a syntax error", std::string(257, '[') + "1 2" + std::string(257, ']'), Kind::TooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    EXPECT_EQ(RefusalOf(c.text, &message), c.refusal);
    if (c.refusal == Kind::TooDeep) {
      EXPECT_EQ(message, "the JSON text nests deeper than 256 levels");
    }
  }
}

TEST(BoundedJsonTest, TextOverTheSizeBoundIsRefusedUnread) {
  const std::string huge = std::string(64u * 1024u * 1024u, ' ') + "{}";
  std::string message;
  EXPECT_EQ(RefusalOf(huge, &message), Kind::TooLarge);
  EXPECT_EQ(message, "the JSON text is larger than 67108864 bytes (67108866 bytes)");
  // Dropping two blanks leaves 67108862 blanks plus "{}", exactly 67108864 bytes, so the bound
  // itself is still allowed.
  EXPECT_EQ(RefusalOf(huge.substr(2)), std::nullopt) << "64 MiB of blanks and an object fit the bound";
}

TEST(BoundedJsonTest, MalformedTextIsNamedByPositionWithoutItsContent) {
  for (const std::string& text : std::vector<std::string>{R"({"secret":"s3cr3t")", R"({"token":abc})", ""}) {
    SCOPED_TRACE(text);
    std::string message;
    EXPECT_EQ(RefusalOf(text, &message), Kind::Malformed);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check; the byte number after it is left open.
    EXPECT_EQ(message.rfind("the text is not JSON (syntax error at byte ", 0), 0u) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("abc"), std::string::npos) << message;
  }
  EXPECT_EQ(boundedjson::TryParse("[1,"), std::nullopt);
}

// What the library's own reader makes of a text: its document, or the failure it raises.
std::string LibraryReading(const std::string& text) {
  try {
    return Json::parse(text).dump();
  } catch (const Json::exception& e) {
    return "failure " + std::to_string(e.id);
  }
}

std::string BoundedReading(const std::string& text) {
  try {
    return boundedjson::Parse(text).dump();
  } catch (const boundedjson::ParseError& e) {
    // 101 is the library's id for syntax errors, so a malformed text matches LibraryReading. Any
    // other refusal returns its message, which cannot equal a "failure" string and so fails the
    // comparison.
    return e.kind() == Kind::Malformed ? "failure 101" : e.what();
  } catch (const Json::exception& e) {
    // Failures other than syntax errors arrive here, such as the number overflow in "[1e999]", and
    // must carry the library's own id.
    return "failure " + std::to_string(e.id);
  }
}

TEST(BoundedJsonTest, ReadsEveryTextWithinBoundsAsTheLibraryReaderDoes) {
  const std::vector<std::string> texts = {
      R"({"b":1,"a":2,"b":3})",
      R"({"k":{"x":1},"j":[],"k":"now a text"})",
      R"({"o":{"p":{"q":[{"r":1,"r":[2]},{}]}},"o":{"s":null}})",
      R"([[],{},[[]],{"":{}},""])",
      R"({"n":[-0,-12,18446744073709551615,9223372036854775807,-9223372036854775808,1.5e3,2E-2,0.1]})",
      R"({"long member name over sixteen bytes":"and a long text value over sixteen bytes","s":"\u00e9\ud83d\ude00\n\"\\"})",
      " \t\r\n{ \"spaced\" : [ 1 , true , false , null ] } \n",
      "\"a lone text\"",
      "-3",
      "[1e999]",
      "{\"a\":1}}",
      "{\"a\":1,}",
      "[\"\xff\"]",
      "{\"a\" 1}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BoundedReading(text), LibraryReading(text));
  }
}

TEST(BoundedJsonTest, ReadTextKeepsMemberOrderAndValues) {
  const Json value = boundedjson::Parse(R"({"z":1,"a":[true,null,"x"],"m":{"n":2.5}})");
  EXPECT_EQ(value.dump(), R"({"z":1,"a":[true,null,"x"],"m":{"n":2.5}})");
  EXPECT_EQ(boundedjson::TryParse("7"), Json(7));
}

}  // namespace
