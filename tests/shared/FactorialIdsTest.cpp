// Reading ids out of Factorial replies: a JSON integer and its decimal text are the same id;
// every other value is none.
#include "FactorialIds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

TEST(FactorialIdsTest, AnIntegerAndItsDecimalTextAreTheSameIdAndNothingElseIsOne) {
  // The id is empty where the value is none; the text is expected in both cases.
  struct Case {
    const char* name;
    Json value;
    std::optional<std::int64_t> id;
    std::string text;
  };
  // The limit is 2^63 - 1. One more is still a valid unsigned JSON number, but read as a signed
  // 64-bit integer it would wrap to a negative id, so it has to be refused, as number and as text.
  const Case cases[] = {
      {"integer", Json(123), 123, "123"},
      {"decimal text", Json("123"), 123, "123"},
      {"zero as text", Json("0"), 0, "0"},
      {"largest integer", Json(9223372036854775807LL), 9223372036854775807LL, "9223372036854775807"},
      {"largest as text", Json("9223372036854775807"), 9223372036854775807LL, "9223372036854775807"},
      {"unsigned beyond 64-bit signed", Json(9223372036854775808ULL), std::nullopt, "9223372036854775808"},
      {"text beyond 64 bits", Json("9223372036854775808"), std::nullopt, "9223372036854775808"},
      {"negative integer", Json(-5), std::nullopt, "-5"},
      {"negative text", Json("-5"), std::nullopt, "-5"},
      {"text with a plus", Json("+5"), std::nullopt, "+5"},
      {"text with blanks", Json(" 5"), std::nullopt, " 5"},
      {"empty text", Json(""), std::nullopt, ""},
      {"text after digits", Json("7 OR 1"), std::nullopt, "7 OR 1"},
      {"placeholder", Json("%unify_breaks_3%"), std::nullopt, "%unify_breaks_3%"},
      {"fraction", Json(1.5), std::nullopt, "1.5"},
      {"Boolean", Json(true), std::nullopt, "true"},
      {"null", Json(nullptr), std::nullopt, "null"},
      {"array", Json::array({1}), std::nullopt, "[1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(factorialid::Of(c.value), c.id);
    // Strings come back bare and other values as JSON, so the number -5 and the text "-5" give the
    // same result here.
    EXPECT_EQ(factorialid::Text(c.value), c.text);
    EXPECT_EQ(factorialid::OfMember(Json{{"employee_id", c.value}}, "employee_id"), c.id);
    if (c.id) {
      EXPECT_EQ(factorialid::Required(c.value, "employee_id"), *c.id);
    } else {
      // Caught by hand because the message is compared too. It uses dump(), which keeps the quotes
      // of a string, so here the text "-5" and the number -5 can be told apart.
      try {
        factorialid::Required(c.value, "employee_id");
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "member \"employee_id\" is not an id: " + c.value.dump());
      }
    }
  }
}

// These give an empty result instead of an exception: an object without the member, an array whose
// element has it, and a bare string that would itself be a valid id.
TEST(FactorialIdsTest, AMemberOutsideAnObjectOrMissingIsNoId) {
  EXPECT_EQ(factorialid::OfMember(Json{{"id", "7"}}, "employee_id"), std::nullopt);
  EXPECT_EQ(factorialid::OfMember(Json::array({Json{{"id", "7"}}}), "id"), std::nullopt);
  EXPECT_EQ(factorialid::OfMember(Json("7"), "id"), std::nullopt);
}

}  // namespace
