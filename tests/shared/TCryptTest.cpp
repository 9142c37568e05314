/*
 * Checks the reversible text scrambling of TCrypt. Each input byte becomes two characters of a
 * security string, and random filler from the rest of a 64-character set is strewn around them;
 * decoding drops the filler and maps the pairs back. Because the filler varies, tests compare the
 * extracted body, the limits or the round trip instead of the whole output. The last tests take
 * the security string from the settings store, which needs the application identity to be set
 * first.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "support/TestSupport.h"

namespace {

// The 64 characters that scrambled text may contain; what a security string does not use is left
// for filler.
const std::string kCharSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
const std::string kSec = "ABCDEFGHIJKLMNOP";
const std::string kSec2 = "7Kq2/ZxA9mPe+Rt4";
// What DecodePWDEx returns for input it cannot decode. It differs from the empty text, which is a
// valid result.
const std::string kFailure = "\x01";

// The security-string characters of a scrambled text: the part that does not depend on chance.
std::string BodyOf(const std::string& scrambled, const std::string& sec) {
  std::string body;
  for (char c : scrambled) {
    if (sec.find(c) != std::string::npos) body += c;
  }
  return body;
}

struct BodyCase {
  std::string sec;
  std::string input;
  std::string body;
};

TEST(TCrypt, ScrambledBodiesMatchKnownVectors) {
  // The body is a list of positions in the security string. For "abc" they are 1, 5, 0, 3, 15, 1,
  // which reads BFADPB in kSec and KZ724K in kSec2.
  const BodyCase cases[] = {
      {kSec, "abc", "BFADPB"},
      {kSec, "P@ss w0rd!", "AEOBPCNAIJNMEGEIEFPP"},
      {kSec2, "abc", "KZ724K"},
      {kSec, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyOf(TCrypt::EncodePWDEx(c.input, c.sec), c.sec), c.body) << c.input;
  }
}

TEST(TCrypt, ScramblesTheUtf8BytesOfNonAsciiText) {
  // "ñ" is the two bytes C3 B1: four body characters, where a single code would give two.
  std::string body = BodyOf(TCrypt::EncodePWDEx("ñ", kSec), kSec);
  EXPECT_EQ(body.size(), 4u);
  // A body without filler decodes as well, so filler carries no information.
  EXPECT_EQ(TCrypt::DecodePWDEx(body, kSec), "ñ");
}

struct DecodeCase {
  std::string scrambled;
  std::string plain;
};

TEST(TCrypt, DecodesKnownTexts) {
  // "Qx" is filler alone and decodes to no text. The last case leaves BFAPB, five characters,
  // which cannot be split into pairs.
  const DecodeCase cases[] = {
      {"QxBFz9AD+PqrsB", "abc"},
      {"Qx", ""},
      {"", ""},
      {"QxBFz9A+PqrsB", kFailure},  // one body character missing
  };
  for (const auto& c : cases) EXPECT_EQ(TCrypt::DecodePWDEx(c.scrambled, kSec), c.plain) << c.scrambled;
}

TEST(TCrypt, RoundTripsAnyText) {
  // Includes the zero byte and those above 127, so text must be handled by length and as raw
  // bytes.
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  for (const std::string& plain : {std::string("abc"), std::string("P@ss w0rd!"), std::string(""),
                                   std::string("contraseña €uro 😀"), allBytes}) {
    for (const auto& sec : {kSec, kSec2}) {
      std::string scrambled = TCrypt::EncodePWDEx(plain, sec, 0, 5);
      EXPECT_EQ(TCrypt::DecodePWDEx(scrambled, sec), plain);
      EXPECT_EQ(scrambled.find_first_not_of(kCharSet), std::string::npos) << scrambled;
    }
  }
}

TEST(TCrypt, FillerKeepsToItsLimits) {
  // The filler is random, so one run would prove little about its limits.
  for (int i = 0; i < 200; ++i) {
    std::string scrambled = TCrypt::EncodePWDEx("abc", kSec, 0, 5);
    // 1 to 5 filler characters before the body, 0 to 4 after each body character.
    std::size_t prefix = scrambled.find_first_of(kSec);
    ASSERT_GE(prefix, 1u);
    ASSERT_LE(prefix, 5u);
    // Six body characters with at least one before them make 7; with 5 before and 4 after each,
    // 35.
    ASSERT_GE(scrambled.size(), 6u + 1u);
    ASSERT_LE(scrambled.size(), 6u + 5u + 6u * 4u);
  }
  // Equal results could arise only by a chance match of the filler.
  EXPECT_NE(TCrypt::EncodePWDEx("abc", kSec), TCrypt::EncodePWDEx("abc", kSec));
}

TEST(TCrypt, OutOfRangeFillerBoundsAreClamped) {
  // Covers bounds that are too large, reversed, negative or equal. A security string of 16
  // characters leaves 64 - 16 = 48 for filler, hence the last pair.
  const std::pair<int, int> bounds[] = {{0, 100}, {200, 60}, {-3, -1}, {7, 7}, {48, 48}};
  for (auto [minV, maxV] : bounds) {
    std::string scrambled = TCrypt::EncodePWDEx("secret", kSec, minV, maxV);
    EXPECT_EQ(TCrypt::DecodePWDEx(scrambled, kSec), "secret") << minV << "," << maxV;
  }
  // A security string of the whole set leaves no filler at all.
  EXPECT_EQ(TCrypt::DecodePWDEx(TCrypt::EncodePWDEx("secret", kCharSet, 0, 5), kCharSet), "secret");
}

TEST(TCrypt, InvalidSecurityStringsScrambleToNothing) {
  // The first has 15 characters, the second repeats A, so a position could not be recovered from
  // its character, and the next two contain one outside the set.
  for (const std::string& sec : {std::string("ABCDEFGHIJKLMNO"), std::string("ABCDEFGHIJKLMNOA"),
                                 std::string("ABCDEFGHIJKLMNO-"), std::string("ABCDEFGHIJKLMNOñ"),
                                 std::string("")}) {
    EXPECT_FALSE(TCrypt::IsValidSecurityString(sec)) << sec;
    EXPECT_EQ(TCrypt::EncodePWDEx("abc", sec), "") << sec;
    // Encoding signals a bad security string with an empty result, decoding with the failure mark,
    // even for a text that kSec decodes.
    EXPECT_EQ(TCrypt::DecodePWDEx("QxBFz9AD+PqrsB", sec), kFailure) << sec;
  }
  EXPECT_TRUE(TCrypt::IsValidSecurityString(kSec2));
  // Sixteen is a minimum and not a fixed length.
  EXPECT_TRUE(TCrypt::IsValidSecurityString(kCharSet));
}

TEST(TCrypt, MakeRNDStringDrawsWithoutRepetition) {
  // 64 draws from 64 different characters must yield each of them once.
  std::string drawn = TCrypt::MakeRNDString(kCharSet, 64);
  EXPECT_EQ(std::set<char>(drawn.begin(), drawn.end()).size(), 64u);
  EXPECT_EQ(TCrypt::MakeRNDString("xyz", 10).size(), 3u);  // never more than there is
  EXPECT_EQ(TCrypt::MakeRNDString("xyz", -1), "");
  EXPECT_EQ(TCrypt::MakeRNDString("x", 1), "x");
}

TEST(TCrypt, GeneratedSecurityStringsAreValidAndDrawnFromTheWholeSet) {
  std::set<std::string> generated;
  std::set<char> used;
  for (int i = 0; i < 100; ++i) {
    std::string sec = TCrypt::GeneratePWDSecutityString();
    ASSERT_EQ(sec.size(), 16u) << sec;
    ASSERT_TRUE(TCrypt::IsValidSecurityString(sec)) << sec;
    ASSERT_EQ(TCrypt::DecodePWDEx(TCrypt::EncodePWDEx("P@ss w0rd!", sec), sec), "P@ss w0rd!") << sec;
    generated.insert(sec);
    used.insert(sec.begin(), sec.end());
  }
  EXPECT_EQ(generated.size(), 100u);
  // With even draws, a given character is missing from one string with a chance of 48/64, and from
  // all 100 with about 3 in 10^13, so a gap here points to a biased choice.
  EXPECT_EQ(used.size(), kCharSet.size());
}

TEST(TCrypt, EnDeCryptInvertsEveryBitOfEveryByte) {
  struct Case {
    std::string plain;
    std::string inverted;
  };
  // "A" is 41 hex, and its inverse is BE. The third case passes its length because a zero byte
  // would otherwise end the string.
  const Case cases[] = {
      {"", ""},
      {"A", "\xBE"},
      {std::string("\x00\xFF\x0F", 3), std::string("\xFF\x00\xF0", 3)},
      {"\xC3\xB1", "\x3C\x4E"},  // "ñ": its UTF-8 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TCrypt::EnDeCrypt(c.plain), c.inverted) << c.plain;
    EXPECT_EQ(TCrypt::EnDeCrypt(c.inverted), c.plain) << c.plain;
  }
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  // Inverting twice restores the input, so one function serves both directions.
  EXPECT_EQ(TCrypt::EnDeCrypt(TCrypt::EnDeCrypt(allBytes)), allBytes);
}

// Gives the tests a store and a ConfigKey, which Encode, Decode and SecurityString depend on; the
// functions that take the security string as an argument need neither.
class TCryptSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Parameters::SetAppParameters("CLOCKVANE", Parameters::kAppDescription, Parameters::kAppVersion, "", 0);
  }
  testsupport::TempStore store_;
};

TEST_F(TCryptSettingTest, UsesTheSecurityStringOfTheSettings) {
  TAPIRegistry::SetString(Parameters::ConfigKey, "crypt-security-string", kSec2);
  EXPECT_EQ(TCrypt::SecurityString(), kSec2);
  std::string scrambled = TCrypt::Encode("bs2 pass");
  // Decoding with the string given outright proves that Encode used the stored one; Decode alone
  // would also agree with some other shared string.
  EXPECT_EQ(TCrypt::DecodePWDEx(scrambled, kSec2), "bs2 pass");
  EXPECT_EQ(TCrypt::Decode(scrambled), "bs2 pass");
}

TEST_F(TCryptSettingTest, AMissingOrInvalidSecurityStringIsAnError) {
  for (const std::string& stored : {std::string(""), std::string("too-short")}) {
    TAPIRegistry::SetString(Parameters::ConfigKey, "crypt-security-string", stored);
    try {
      TCrypt::Encode("x");
      ADD_FAILURE() << "no error for \"" << stored << "\"";
    } catch (const std::runtime_error& e) {
      // The message has to name the setting, so that the reader knows what to correct.
      EXPECT_NE(std::string(e.what()).find("\"crypt-security-string\""), std::string::npos) << e.what();
    }
    // Here Decode throws, unlike DecodePWDEx, which answers a bad security string with the failure
    // mark.
    EXPECT_THROW(TCrypt::Decode("x"), std::runtime_error);
  }
}

}  // namespace
