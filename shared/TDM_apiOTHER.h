// The client of the numbered further REST endpoints. Endpoint i (i = 1, 2, ...) is the URL
// template in the setting other-api-url-<i> with bracketed placeholders, and its authentication
// other-api-auth-<i>: "BasicAuth" sends HTTP basic authentication with
// other-api-basic-auth-username-<i> and the unscrambled other-api-basic-auth-password-<i>; any
// other value (NoAuth, empty, missing) sends none. Settings are read at every call; nothing of one
// call (authentication included) carries over to the next.
//
// Filling a template, left to right: a placeholder is a "[" and the first "]" after it; it is
// replaced by the percent-encoded value of its key (ResolvePlaceholder) and the scan goes on after
// the inserted value, so values are never scanned again. A "[" without a "]" after it ends the
// filling, the rest being kept. Brackets inside the authority (between "<scheme>://" and the next
// "/", "?" or "#") are an IPv6 literal host, never a placeholder. In the template's own text the
// characters a URL cannot carry (spaces, controls, non-ASCII bytes, "\"<>\\^`{|}") are
// percent-encoded; everything else of it (brackets and "%" included) is sent as written.
//
// Reply rules of Get: a reply with status 500 or above fails; any other status is a reply whose
// body must be JSON (an empty or non-JSON body fails, as does one beyond the bounds of 64 MiB
// and 256 levels of nesting), and 4xx replies are replies too. Deliver,
// the punch drain's call, is Get with stricter rules: 429 fails like 5xx, and any other 4xx fails
// as an error of the punch.
//
// Every failure after the settings key was opened is a std::runtime_error whose text is
// "ERROR TDM_apiOTHER.Get: " followed by the cause; the failures after which the same punch may
// succeed later (no HTTP answer, a time-out, 5xx; with Deliver also 429) are
// OtherApiPassingFailure; a reply that came but cannot be read never is. An empty URL template
// or a password that cannot be unscrambled is a MissingSettingError (OwnSideFailure.h); a settings
// key that cannot be opened raises the store's own failure.
// Connect time-out 10 s and transfer time-out 60 s unless the constructor is given others.
// One thread at a time.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "http/HttpClient.h"

// A failure of a further endpoint after which the same call may succeed later: the drain keeps
// the punch for the next run.
class OtherApiPassingFailure : public std::runtime_error {
 public:
  OtherApiPassingFailure(int endpoint, const std::string& text)
      : std::runtime_error(text), endpoint_(endpoint) {}
  int Endpoint() const { return endpoint_; }

 private:
  int endpoint_;
};

// The data of one punch that a template can carry.
struct OtherApiPunch {
  std::string user_id;
  std::string tna_key;
  std::string observations;
  std::string user_group_id;
  std::string user_title;
  std::string device_id;
  std::chrono::system_clock::time_point datetime;  // formatted in local time
};

class TDM_apiOTHER {
 public:
  explicit TDM_apiOTHER(platform::http::Timeouts timeouts = {});

  // Fills the template of endpoint _i with the punch, sends a GET to it and returns the filled
  // URL + " --> " + the reply as compact JSON text. Reply rules and failures: see above.
  std::string Get(int _i, const std::string& _user_id, const std::string& _tna_key,
                  const std::string& _observations, const std::string& _user_group_id,
                  const std::string& _user_title, const std::string& _device_id,
                  std::chrono::system_clock::time_point _datetime);

  // The same call for a queued punch: also 429 is an OtherApiPassingFailure, and any other 4xx
  // fails (plain std::runtime_error, its text naming the status and the start of the body).
  std::string Deliver(int _i, const std::string& _user_id, const std::string& _tna_key,
                      const std::string& _observations, const std::string& _user_group_id,
                      const std::string& _user_title, const std::string& _device_id,
                      std::chrono::system_clock::time_point _datetime);

  // The value of one key, not encoded: "user_id", "tna_key", "observations", "user_group_id",
  // "user_title", "device_id" (exact case); a key beginning with "datetime" is the punch time
  // formatted with the text after the key's first ";" (the whole key when it has none); any other
  // key gives "".
  static std::string ResolvePlaceholder(const std::string& key, const OtherApiPunch& punch);

  // The template with its placeholders replaced and its text made sendable (see above).
  static std::string FillTemplate(const std::string& urlTemplate, const OtherApiPunch& punch);

  // Local time of `t` by a pattern: yyyy (yy) year, mm (m) month or, right after an hour, minutes,
  // dd (d) day, hh (h) hour, nn (n) minutes, ss (s) seconds, zzz (z) milliseconds, letters in any
  // case; text between double or single quotes copied as is; ":" and "/" are the time and date
  // separators ":" and "/"; every other character is copied.
  static std::string FormatDateTime(const std::string& format, std::chrono::system_clock::time_point t);

 private:
  enum class ReplyRules { Console, Drain };
  std::string Call(int endpoint, const OtherApiPunch& punch, ReplyRules rules);

  platform::http::HttpClient http_;
};

extern TDM_apiOTHER* DM_apiOTHER;
