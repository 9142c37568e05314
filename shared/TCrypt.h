// The reversible scrambler for secrets kept in the settings store. It hides a value from a casual
// look; it is not encryption. Works on the UTF-8 bytes of the text.
#pragma once

#include <string>

class TCrypt {
 public:
  // The scrambled text; empty when the security string is not valid.
  static std::string EncodePWDEx(const std::string& data, const std::string& securityString,
                                 int minV = 0, int maxV = 5);
  // The plain text; "\x01" when the security string is not valid or the text is damaged.
  static std::string DecodePWDEx(const std::string& data, const std::string& securityString);
  // `count` characters drawn at random from `chars` without repetition.
  static std::string MakeRNDString(const std::string& chars, int count);
  static bool IsValidSecurityString(const std::string& securityString);
  // A new valid security string: 16 characters of 0-9, A-Z, a-z, "+" and "/" drawn at random
  // without repetition.
  static std::string GeneratePWDSecutityString();
  // The text with every bit of every byte inverted; applying it twice gives the text back.
  static std::string EnDeCrypt(const std::string& value);

  // The installation's security string: the setting crypt-security-string. Throws
  // std::runtime_error when it is missing or not valid.
  static std::string SecurityString();
  // Shorthands with SecurityString().
  static std::string Encode(const std::string& data);
  static std::string Decode(const std::string& data);
};
