/*
 * Wraps OpenSSL's block coder in a strict text check: Decode hands over only what PaddingOf has
 * passed, and the pad count found there also trims the result.
 */
#include "Base64.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace {

bool IsAlphabetChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Number of trailing "=" when `text` is a well-formed padded Base64 text, else -1.
int PaddingOf(const std::string& text) {
  if (text.size() % 4 != 0) return -1;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A "=" outside the last two places fails here, as it is not in the alphabet: "Z===" counts pad
  // 2, then stops at index 1.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    if (!IsAlphabetChar(text[i])) return -1;
  }
  return static_cast<int>(pad);
}

}  // namespace

std::string Base64::Encode(const std::string& bytes) {
  if (bytes.empty()) return {};
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 9. The resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Base64::Decode(const std::string& text) {
  if (text.empty()) return {};
  int pad = PaddingOf(text);
  if (pad < 0) throw std::invalid_argument("Invalid Base64 text");
  std::string out(3 * (text.size() / 4), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // Failure is -1, below every pad. "Zg==" gives n 3 and pad 2, leaving one byte.
  if (n < pad) throw std::invalid_argument("Invalid Base64 text");
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  out.resize(static_cast<std::size_t>(n - pad));
  return out;
}
