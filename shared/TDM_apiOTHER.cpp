/*
 * Turns one punch into a GET request to a configured endpoint and returns the filled URL together
 * with the reply as compact JSON. Get and Deliver both enter Call and differ only in how
 * CheckStatus treats 429 and the other 4xx replies. Call attaches the authentication, fills and
 * checks the URL, sends, judges the status and only then parses the body. A failure at one of
 * these steps leaves through Call's catch blocks, which add the prefix and keep the type that
 * tells whether a later attempt may succeed. Filling and date formatting are static and need
 * neither settings nor a connection.
 */
#include "TDM_apiOTHER.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string_view>

#include <nlohmann/json.hpp>

#include "BoundedJson.h"
#include "DateUtils.h"
#include "OwnSideFailure.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"

TDM_apiOTHER* DM_apiOTHER = nullptr;

namespace {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

constexpr const char* kErrorPrefix = "ERROR TDM_apiOTHER.Get: ";
constexpr const char* kDatetimeKey = "datetime";
// Longest part of a reply body quoted in an error text.
constexpr std::size_t kBodyQuoteLength = 200;

// The name already carries its closing hyphen: "other-api-url-" and 3 give "other-api-url-3".
std::string Numbered(const char* name, int endpoint) { return name + std::to_string(endpoint); }

// std::tolower is undefined for negative values, and a byte of a UTF-8 character can be negative
// as a plain char, hence the cast.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the text is folded to lower case, so the prefix has to be passed in lower case or it can
// never match.
bool StartsWithIgnoringCase(const std::string& text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (Lower(text[k]) != prefix[k]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Date-time patterns

std::string TwoDigits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// The width is a minimum, not a limit: 7 with width 3 gives "007", while a longer number keeps all
// its digits.
std::string Padded(int value, std::size_t width) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%0*d", static_cast<int>(width), value);
  return buffer;
}

// How often the letter at `at` repeats from there, in any case.
std::size_t RunLength(const std::string& text, std::size_t at) {
  // Starts at 1 because the character at `at` counts itself, so FormatDateTime moves forward on
  // every pass. "yyyy-mm" gives 4 at position 0.
  std::size_t n = 1;
  while (at + n < text.size() && Lower(text[at + n]) == Lower(text[at])) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Templates

// Characters of a template's own text that a URL cannot carry as they are.
bool MustEscapeInTemplate(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return true;
  // "%" is not in this list, so an escape such as "%20" already written in the template is not
  // encoded a second time.
  return std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos;
}

std::string Sendable(std::string_view text) {
  return http::PercentEncode(text, [](char c) { return !MustEscapeInTemplate(c); });
}

bool IsSchemeText(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Where the authority of the template lies ([begin, end)); empty when it has no "<scheme>://".
struct Span {
  // With both ends at 0 the span is empty and Contains is false for every position, which is how
  // "no authority" is expressed.
  std::size_t begin = 0;
  std::size_t end = 0;
  bool Contains(std::size_t at) const { return at >= begin && at < end; }
};

Span AuthorityOf(const std::string& text) {
  const auto mark = text.find("://");
  if (mark == std::string::npos || !IsSchemeText(std::string_view(text).substr(0, mark))) return {};
  const auto begin = mark + 3;
  const auto end = text.find_first_of("/?#", begin);
  return {begin, end == std::string::npos ? text.size() : end};
}

// ---------------------------------------------------------------------------------------------
// Replies

// At most kBodyQuoteLength bytes of `text`, not cutting a UTF-8 character.
std::string Quote(const std::string& text) {
  if (text.size() <= kBodyQuoteLength) return text;
  std::size_t cut = kBodyQuoteLength;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

std::string StatusText(const http::Response& response) {
  std::string text = "HTTP " + std::to_string(response.status);
  // HTTP/2 replies carry no reason phrase, so the text can be just "HTTP 503".
  if (!response.reason.empty()) text += " " + response.reason;
  return text;
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::string CompactJson(const http::Response& response) {
  if (IsBlank(response.body)) throw std::runtime_error("the reply (" + StatusText(response) + ") is empty");
  Json reply;
  try {
    reply = boundedjson::Parse(response.body);
  } catch (const boundedjson::ParseError& e) {
    if (e.OutOfBounds()) throw std::runtime_error("the reply (" + StatusText(response) + ") cannot be read: " + e.what());
    throw std::runtime_error("the reply (" + StatusText(response) + ") is not JSON: " + Quote(response.body));
  }
  // dump throws on invalid UTF-8 by default; the replace handler writes U+FFFD instead, so one bad
  // byte does not fail a reply that was parsed.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reply rules; throws for a status that fails the call.
void CheckStatus(int endpoint, const http::Response& response, bool drain) {
  const int status = response.status;
  // 429 also satisfies the 4xx test below, so it has to be picked out first. Under Drain a 429 is
  // a passing failure and a 404 a plain error; under Console both go on to be parsed as replies.
  if (status >= 500 || (drain && status == 429)) throw OtherApiPassingFailure(endpoint, StatusText(response));
  if (drain && status >= 400) throw std::runtime_error(StatusText(response) + ": " + Quote(response.body));
}

void AttachAuthentication(TAPIRegistry& settings, int endpoint, http::Request& request) {
  // The comparison is exact in case, and returning here leaves basicAuth unset, so the request
  // goes out without credentials.
  if (settings.ReadString(Numbered("other-api-auth-", endpoint)) != "BasicAuth") return;
  const std::string passwordName = Numbered("other-api-basic-auth-password-", endpoint);
  http::BasicAuth auth;
  auth.username = settings.ReadString(Numbered("other-api-basic-auth-username-", endpoint));
  auth.password = TCrypt::Decode(settings.ReadString(passwordName));
  // Decode signals failure with this one-character text; without the test it would be sent as the
  // password.
  if (auth.password == "\x01") throw MissingSettingError("The setting \"" + passwordName + "\" cannot be unscrambled");
  request.basicAuth = std::move(auth);
}

// Looks at the filled URL, not the template, so a template made only of a placeholder with an
// empty value also counts as empty.
void CheckAddress(int endpoint, const std::string& url) {
  if (url.empty()) {
    throw MissingSettingError("the URL of endpoint " + std::to_string(endpoint) + " (other-api-url-" +
                              std::to_string(endpoint) + ") is empty");
  }
  if (!StartsWithIgnoringCase(url, "http://") && !StartsWithIgnoringCase(url, "https://")) {
    throw std::runtime_error("the URL of endpoint " + std::to_string(endpoint) + " is not an http or https address");
  }
}

// What came back: the reply, or only its status when its body went past the client's limit.
struct Answer {
  // When tooLarge is set, only the status and reason are filled in and the body stays empty, so
  // the flag must be tested before the body is parsed.
  http::Response response;
  bool tooLarge = false;
};

Answer SendRequest(const http::HttpClient& client, int endpoint, const http::Request& request) {
  try {
    // It must be a named object: a temporary would be destroyed at the end of this line, before
    // Send starts.
    const TAPIRegistry::GroupPause waitingForTheAnswer;
    return {client.Send(request)};
  } catch (const http::TransportError& e) {
    throw OtherApiPassingFailure(endpoint, e.what());
  } catch (const http::ReplyTooLarge& e) {
    Answer answer{{}, true};
    // Keeping the status lets CheckStatus still see a 503 whose body was too large as a passing
    // failure.
    answer.response.status = e.status();
    answer.response.reason = e.reason();
    return answer;
  }
}

}  // namespace

TDM_apiOTHER::TDM_apiOTHER(platform::http::Timeouts timeouts) : http_(timeouts) {}

std::string TDM_apiOTHER::Get(int _i, const std::string& _user_id, const std::string& _tna_key,
                              const std::string& _observations, const std::string& _user_group_id,
                              const std::string& _user_title, const std::string& _device_id,
                              std::chrono::system_clock::time_point _datetime) {
  // The braces fill OtherApiPunch in its member order. Six members are strings, so two swapped
  // arguments would compile and send wrong data.
  return Call(_i, {_user_id, _tna_key, _observations, _user_group_id, _user_title, _device_id, _datetime},
              ReplyRules::Console);
}

std::string TDM_apiOTHER::Deliver(int _i, const std::string& _user_id, const std::string& _tna_key,
                                  const std::string& _observations, const std::string& _user_group_id,
                                  const std::string& _user_title, const std::string& _device_id,
                                  std::chrono::system_clock::time_point _datetime) {
  return Call(_i, {_user_id, _tna_key, _observations, _user_group_id, _user_title, _device_id, _datetime},
              ReplyRules::Drain);
}

std::string TDM_apiOTHER::Call(int endpoint, const OtherApiPunch& punch, ReplyRules rules) {
  // Stands outside the try block so that a failure to open the settings keeps its own type and
  // gets no prefix.
  TAPIRegistry settings(Parameters::ConfigKey, false);
  try {
    http::Request request;
    request.method = "GET";
    request.headers = {{"Accept", "application/json, text/plain; q=0.9, text/html;q=0.8,"},
                       {"Accept-Charset", "utf-8, *;q=0.8"}};
    AttachAuthentication(settings, endpoint, request);
    request.url = FillTemplate(settings.ReadString(Numbered("other-api-url-", endpoint)), punch);
    CheckAddress(endpoint, request.url);

    const Answer answer = SendRequest(http_, endpoint, request);
    // The status is judged before the size: an oversized 503 may succeed later, while an oversized
    // 200 is a plain failure.
    CheckStatus(endpoint, answer.response, rules == ReplyRules::Drain);
    if (answer.tooLarge) {
      throw std::runtime_error("the reply (" + StatusText(answer.response) + ") is larger than " +
                               std::to_string(http_.maxReplyBytes()) + " bytes");
    }
    return request.url + " --> " + CompactJson(answer.response);
  } catch (const OtherApiPassingFailure& e) {
    // This handler must precede the general one, which would turn the failure into a plain
    // runtime_error and lose the sign that the punch can be retried.
    throw OtherApiPassingFailure(endpoint, kErrorPrefix + std::string(e.what()));
  } catch (const std::exception& e) {
    // Gets the first chance to throw, so that a missing setting keeps its own type; only when it
    // returns does the cause become a plain runtime_error.
    ThrowIfOwnSide(e, kErrorPrefix + std::string(e.what()));
    throw std::runtime_error(kErrorPrefix + std::string(e.what()));
  }
}

std::string TDM_apiOTHER::ResolvePlaceholder(const std::string& key, const OtherApiPunch& punch) {
  if (key == "user_id") return punch.user_id;
  if (key.rfind(kDatetimeKey, 0) == 0) {
    const auto separator = key.find(';');
    // Only the first ";" separates: "datetime;hh;nn" is formatted with the pattern "hh;nn".
    return FormatDateTime(separator == std::string::npos ? key : key.substr(separator + 1), punch.datetime);
  }
  if (key == "tna_key") return punch.tna_key;
  if (key == "observations") return punch.observations;
  if (key == "user_group_id") return punch.user_group_id;
  if (key == "user_title") return punch.user_title;
  if (key == "device_id") return punch.device_id;
  // An unknown key disappears from the URL without an error: "?u=[foo]&x=1" becomes "?u=&x=1".
  return {};
}

std::string TDM_apiOTHER::FillTemplate(const std::string& urlTemplate, const OtherApiPunch& punch) {
  const Span authority = AuthorityOf(urlTemplate);
  std::string filled;
  std::size_t at = 0;
  while (at < urlTemplate.size()) {
    auto open = urlTemplate.find('[', at);
    if (open != std::string::npos && authority.Contains(open)) open = urlTemplate.find('[', authority.end);
    const auto close = open == std::string::npos ? std::string::npos : urlTemplate.find(']', open + 1);
    // Covers both a missing "[" and a "[" that is never closed, since close is npos in either
    // case.
    if (close == std::string::npos) {
      filled += Sendable(std::string_view(urlTemplate).substr(at));
      break;
    }
    filled += Sendable(std::string_view(urlTemplate).substr(at, open - at));
    // Values need UrlEncode rather than Sendable, which lets "&" and "=" through and would allow a
    // value to split the query.
    filled += http::UrlEncode(ResolvePlaceholder(urlTemplate.substr(open + 1, close - open - 1), punch));
    at = close + 1;
  }
  return filled;
}

std::string TDM_apiOTHER::FormatDateTime(const std::string& format, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const std::tm tm = dateutils::LocalTm(t);
  // Rounding down keeps the milliseconds within 0 to 999 before 1970 too: -250 ms lies in second
  // -1 and gives 750.
  const auto sinceEpoch = floor<milliseconds>(t).time_since_epoch();
  const int ms = static_cast<int>((sinceEpoch - floor<seconds>(sinceEpoch)).count());

  std::string out;
  bool afterHour = false;
  for (std::size_t at = 0; at < format.size();) {
    const char c = format[at];
    if (c == '"' || c == '\'') {
      const auto end = format.find(c, at + 1);
      // An unclosed quote takes the rest of the pattern as literal text; `at` then lies past the
      // end and the loop stops.
      const auto stop = end == std::string::npos ? format.size() : end;
      out += format.substr(at + 1, stop - at - 1);
      at = stop + 1;
      continue;
    }
    const std::size_t n = RunLength(format, at);
    const bool padded = n >= 2;
    bool specifier = true;
    switch (Lower(c)) {
      case 'y': out += n <= 2 ? TwoDigits((tm.tm_year + 1900) % 100) : Padded(tm.tm_year + 1900, 4); break;
      case 'm': {
        // In "yyyy-mm-dd hh:mm" the first "mm" follows a year and gives the month, the second
        // follows an hour and gives the minutes.
        const int value = afterHour ? tm.tm_min : tm.tm_mon + 1;
        out += padded ? TwoDigits(value) : std::to_string(value);
        break;
      }
      case 'd': out += padded ? TwoDigits(tm.tm_mday) : std::to_string(tm.tm_mday); break;
      case 'h': out += padded ? TwoDigits(tm.tm_hour) : std::to_string(tm.tm_hour); break;
      case 'n': out += padded ? TwoDigits(tm.tm_min) : std::to_string(tm.tm_min); break;
      case 's': out += padded ? TwoDigits(tm.tm_sec) : std::to_string(tm.tm_sec); break;
      case 'z': out += n >= 3 ? Padded(ms, 3) : std::to_string(ms); break;
      default:
        // Literal text, the separators ":" and "/" included.
        out += format.substr(at, n);
        specifier = false;
    }
    // Literal and quoted text leave the flag alone, so the ":" in "hh:mm" does not break the link
    // between hour and minutes; any other specifier clears it.
    if (specifier) afterHour = Lower(c) == 'h';
    at += n;
  }
  return out;
}
