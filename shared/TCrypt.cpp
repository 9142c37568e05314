/*
 * Scrambles text by writing each byte as two characters picked from a ring that starts as the
 * security string and turns after each pick, with random filler strewn between. Filler comes from
 * the characters the security string lacks, so decoding can discard it without knowing where it
 * was put. Both directions must turn the ring in the same steps. The short forms fetch the
 * security string from the settings on each call, so text encoded under one string needs that same
 * string to decode.
 */
#include "TCrypt.h"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

#include "OwnSideFailure.h"
#include "Parameters.h"
#include "TAPIRegistry.h"

namespace {

const std::string kCharSet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";
const std::string kFailure(1, '\x01');
constexpr const char* kSecuritySetting = "crypt-security-string";
constexpr int kSecurityStringLength = 16;

// One generator per thread, seeded at its first use, so concurrent callers need no lock.
std::mt19937& Generator() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

// A uniform integer in [low, high].
int RandomBetween(int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(Generator());
}

// The last character moves to the front.
void RotateRight(std::string& ring) { std::rotate(ring.rbegin(), ring.rbegin() + 1, ring.rend()); }

bool InCharSet(char c) { return kCharSet.find(c) != std::string::npos; }

std::string FillerSet(const std::string& securityString) {
  std::string filler;
  for (char c : kCharSet) {
    if (securityString.find(c) == std::string::npos) filler += c;
  }
  return filler;
}

// Two characters of the ring per byte, low four bits first; the ring turns after each one.
std::string ScrambledBody(const std::string& data, std::string ring) {
  std::string body;
  body.reserve(data.size() * 2);
  for (unsigned char byte : data) {
    // With ring 0123456789ABCDEF, byte 0x41 first takes index 1, the character 1; the ring turns
    // to F0123456789ABCDE and index 4 gives 3, so the body is 13.
    body += ring[byte % 16];
    RotateRight(ring);
    body += ring[byte / 16];
    RotateRight(ring);
  }
  return body;
}

}  // namespace

bool TCrypt::IsValidSecurityString(const std::string& securityString) {
  // Sixteen is the least, as four bits can point at index 15; a repeated character would make the
  // lookup in decoding ambiguous.
  if (securityString.size() <= 15) return false;
  for (std::size_t i = 0; i < securityString.size(); ++i) {
    char c = securityString[i];
    if (!InCharSet(c) || securityString.find(c, i + 1) != std::string::npos) return false;
  }
  return true;
}

std::string TCrypt::MakeRNDString(const std::string& chars, int count) {
  std::string pool = chars;
  std::string result;
  // Characters are drawn without return, so the pool limits the length; a negative count gives an
  // empty text.
  int wanted = std::clamp(count, 0, static_cast<int>(pool.size()));
  for (int i = 0; i < wanted; ++i) {
    auto p = static_cast<std::size_t>(RandomBetween(0, static_cast<int>(pool.size()) - 1));
    result += pool[p];
    pool.erase(p, 1);
  }
  return result;
}

std::string TCrypt::EncodePWDEx(const std::string& data, const std::string& securityString, int minV,
                                int maxV) {
  if (maxV < minV) std::swap(minV, maxV);
  if (minV < 0) minV = 0;
  if (maxV > 100) maxV = 100;
  if (!IsValidSecurityString(securityString)) return "";

  const std::string filler = FillerSet(securityString);
  // Keep every filler run within the filler set, and the range non-empty.
  maxV = std::clamp(maxV, 0, static_cast<int>(filler.size()));
  minV = std::min(minV, maxV);
  // For 0 and 5 this gives 0 to 4: the leading run has 1 to 5 filler characters and each later run
  // 0 to 4.
  auto extra = [&] { return maxV == minV ? 0 : RandomBetween(0, maxV - minV - 1); };

  std::string result = MakeRNDString(filler, minV + 1 + extra());
  for (char b : ScrambledBody(data, securityString)) {
    result += b;
    result += MakeRNDString(filler, minV + extra());
  }
  return result;
}

std::string TCrypt::DecodePWDEx(const std::string& data, const std::string& securityString) {
  if (!IsValidSecurityString(securityString)) return kFailure;
  std::string body;
  for (char c : data) {
    if (securityString.find(c) != std::string::npos) body += c;
  }
  if (body.size() % 2 != 0) return kFailure;

  std::string ring = securityString;
  std::string result;
  result.reserve(body.size() / 2);
  for (std::size_t i = 0; i < body.size(); i += 2) {
    // The lookup cannot fail: the body holds only characters of the security string, and turning
    // the ring keeps them all.
    std::size_t lo = ring.find(body[i]);
    RotateRight(ring);
    std::size_t hi = ring.find(body[i + 1]);
    RotateRight(ring);
    // Index 1, then index 4 after the turn, gives 1 + 64 = 65, the byte 0x41 again.
    std::size_t code = lo + 16 * hi;
    // Only a security string longer than 16 characters can point past a byte: a damaged text.
    if (code > 0xFF) return kFailure;
    result += static_cast<char>(static_cast<unsigned char>(code));
  }
  return result;
}

std::string TCrypt::GeneratePWDSecutityString() { return MakeRNDString(kCharSet, kSecurityStringLength); }

std::string TCrypt::EnDeCrypt(const std::string& value) {
  std::string inverted = value;
  for (char& c : inverted) c = static_cast<char>(~static_cast<unsigned char>(c));
  return inverted;
}

std::string TCrypt::SecurityString() {
  std::string value = TAPIRegistry::GetString(Parameters::ConfigKey, kSecuritySetting);
  // Checked apart from validity, so an absent setting and a malformed one give different messages.
  if (value.empty()) {
    throw MissingSettingError(std::string("The setting \"") + kSecuritySetting + "\" is missing from the settings key");
  }
  if (!IsValidSecurityString(value)) {
    throw MissingSettingError(std::string("The setting \"") + kSecuritySetting +
                              "\" is not valid: it must be at least 16 different characters of "
                              "0-9, A-Z, a-z, + and /");
  }
  return value;
}

std::string TCrypt::Encode(const std::string& data) { return EncodePWDEx(data, SecurityString(), 0, 5); }

std::string TCrypt::Decode(const std::string& data) { return DecodePWDEx(data, SecurityString()); }
