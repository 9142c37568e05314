#include "Base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct Sample {
  std::string plain;
  std::string encoded;
};

// RFC 4648 test vectors, plus bytes that use "+" and "/" and a UTF-8 text.
const Sample kSamples[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf", 3), "+/+/"},
    {std::string("a\0b", 3), "YQBi"},
    {"Caf\xc3\xa9 \"x\"", "Q2Fmw6kgIngi"},
};

TEST(Base64, EncodesAndDecodesTheStandardForm) {
  for (const auto& s : kSamples) {
    EXPECT_EQ(Base64::Encode(s.plain), s.encoded) << s.encoded;
    EXPECT_EQ(Base64::Decode(s.encoded), s.plain) << s.encoded;
  }
}

TEST(Base64, LongTextHasNoLineBreaks) {
  std::string plain(1000, 'x');
  std::string encoded = Base64::Encode(plain);
  EXPECT_EQ(encoded.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Base64::Decode(encoded), plain);
}

TEST(Base64, RejectsAnythingButPaddedBase64) {
  const char* invalid[] = {
      "Zg",          // missing padding
      "Zm9",         // length not a multiple of 4
      "Zg=a",        // text after "="
      "Z===",        // too much padding
      "====",        // padding only
      "Zm9v\n",      // line break
      " Zm9v",       // leading blank
      "Zm9vYmFy ",   // trailing blank
      "Zm-v",        // URL-safe alphabet
      "Zm9v====",    // a whole group of padding
      "@@@@",
  };
  for (const char* text : invalid) {
    EXPECT_THROW(Base64::Decode(text), std::invalid_argument) << '"' << text << '"';
  }
}

}  // namespace
