// The Factorial client's stop signals as a type of their own, so that a caller which adds its own
// prefix to a failure text keeps the signal for the layers above it.
//
// Three signals exist, each meaning "Factorial cannot be used now; keep the work and try later":
//   kNoAnswer      the request got no HTTP answer (no connection, a time-out, a broken transfer)
//   kErrorCode50x  Factorial is failing or limiting (status 500 or higher, or 429)
//   kErrorAuth     the account's credentials are not accepted after the one token refresh
// what() is the text to show or log (the signal itself, or a longer text that contains the
// cause); signal() is always one of the three texts; detail() is the cause behind the signal
// (a transport error, the token refresh's own failure text, ...), for the log.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

class FactorialSignal : public std::runtime_error {
 public:
  static constexpr const char* kNoAnswer = "no_ha_passat_per_restrequesthttpprtocolerror";
  static constexpr const char* kErrorCode50x = "error_code_50x";
  static constexpr const char* kErrorAuth = "error_auth";

  FactorialSignal(std::string signal, const std::string& text, std::string detail = {});

  const std::string& signal() const { return signal_; }
  const std::string& detail() const { return detail_; }

  // True when `e` is a FactorialSignal carrying `signal`.
  static bool Is(const std::exception& e, std::string_view signal);
  // The signal carried by `e`, or empty when `e` is no FactorialSignal.
  static std::string SignalOf(const std::exception& e);

  // Must be called inside a catch block. Throws the exception in flight again with `prefix`
  // before its text: a FactorialSignal stays a FactorialSignal with the same signal and detail, a
  // BioStar 2 failure (TBS2Error) and a failure of this side (OwnSideFailure.h) keep their kind;
  // any other std::exception becomes std::runtime_error(prefix + what()); anything else is
  // rethrown unchanged.
  [[noreturn]] static void RethrowWithPrefix(const std::string& prefix);

 private:
  std::string signal_;
  std::string detail_;
};
