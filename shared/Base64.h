// Base64 as the vendor cloud exchanges it: the standard alphabet, "=" padding, no line breaks,
// over the bytes of the text (UTF-8 for texts).
#pragma once

#include <string>

class Base64 {
 public:
  static std::string Encode(const std::string& bytes);
  // Throws std::invalid_argument "Invalid Base64 text" for anything but a whole padded Base64 text
  // (a length that is not a multiple of 4, a character outside the alphabet, misplaced "=",
  // whitespace or line breaks). The empty text decodes to the empty text.
  static std::string Decode(const std::string& text);
};
