/*
 * Sends requests to the Factorial API for numbered accounts, authenticated by an API key or by
 * OAuth tokens, and turns failures into signals or descriptive errors. Get, Post and Put first
 * load the account's credentials and URL into the object, then send; a 401 or a reply whose
 * "errors" is null leads to a token refresh and a repeat of the request. Token requests and API
 * requests both end in Send, which records the last status and reply that the error texts quote.
 * OAuth2 must run before the first request if a proxy is to be used. Credentials, proxy and last
 * outcome are shared members, so one call's state replaces that of the call before.
 */
#include "TDM_apiFACTORIAL.h"

#include <charconv>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "BoundedJson.h"
#include "OwnSideFailure.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TCrypt.h"

TDM_apiFACTORIAL* DM_apiFACTORIAL = nullptr;

namespace {

using Json = nlohmann::ordered_json;
namespace http = platform::http;

constexpr const char* kNoAnswer = FactorialSignal::kNoAnswer;
constexpr const char* kErrorCode50x = FactorialSignal::kErrorCode50x;
constexpr const char* kErrorAuth = FactorialSignal::kErrorAuth;
constexpr const char* kTokenExpired = "TOKEN_EXPIRED";
constexpr const char* kUnableToClock = "UNABLE_TO_CLOCK";
constexpr const char* kMessageUnableToClock = "MESSAGE_UNABLE_TO_CLOCK";
constexpr const char* kTokenPath = "/oauth/token";

constexpr const char* kRefreshFailurePrefix = "ERROR FACTORIAL (token - refresh_token) -> POST: /oauth/token: ";
constexpr const char* kRefreshMissingTokens = "ERROR FACTORIAL -> POST \"token - refresh_token\": JSON Return = \"";
constexpr const char* kInitialFailurePrefix =
    "ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: ";
constexpr const char* kInitialMissingTokens =
    "ERROR FACTORIAL -> POST \"token - authorization_code\": JSON Return = \"\r\n";
constexpr const char* kCompanyCodePrefix = "ERROR FACTORIAL \"GetURLToGetCompanyCode\" -> ";

// The request got no HTTP answer.
class NoAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The request was answered with an error status; the text is the mapped one.
class StatusFailure : public std::runtime_error {
 public:
  StatusFailure(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  // 429 counts as a server failure, so a throttled request gives the same signal as a 503, while a
  // 404 does not.
  bool IsServerFailure() const { return status_ >= 500 || status_ == 429; }

 private:
  int status_;
};

// A 401: the tokens may have expired.
class TokenExpired : public StatusFailure {
 public:
  // Being a StatusFailure, it must be caught before that type, or the refresh would be skipped.
  TokenExpired() : StatusFailure(401, kTokenExpired) {}
};

// A text setting; one stored as another kind cannot be used for a request either.
std::string TextSetting(const std::string& name, int account) {
  try {
    return TAPIRegistry::GetString(Parameters::ConfigKey, name);
  } catch (const std::runtime_error& e) {
    // A failing store keeps its own exception type; the other runtime errors become a missing
    // setting tied to the account.
    if (IsLocalStoreFailure(e)) throw;
    throw MissingSettingError(e.what(), account);
  }
}

std::string AccountSetting(const char* name, int account) {
  // The account number is appended directly, so "factorial-api-url-" and 3 give
  // "factorial-api-url-3".
  return TextSetting(std::string(name) + std::to_string(account), account);
}

std::string Setting(const std::string& name) { return TextSetting(name, 0); }

std::string RequiredSetting(const std::string& name) { return RequiredSettingValue(name, Setting(name), 0); }

// Removes every character up to U+0020 at both ends.
std::string TrimControls(const std::string& text) {
  // Without the cast, bytes above 0x7F could be negative and would be trimmed as blanks, cutting
  // UTF-8 text.
  auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  // For a text of blanks only, first has reached last and the result is empty.
  return text.substr(first, last - first);
}

std::string RequiredScrambledSetting(const std::string& name) {
  const std::string plain = TCrypt::Decode(RequiredSetting(name));
  // A decoded text of just U+0001 is taken as a failed decoding. This test comes before the blank
  // test, which would trim that character and report the setting as missing.
  if (plain == "\x01") throw MissingSettingError("The setting \"" + name + "\" cannot be unscrambled");
  if (TrimControls(plain).empty()) throw MissingSettingError("The setting \"" + name + "\" is missing or empty");
  // Trimming serves only the emptiness test; the value is returned with its outer blanks intact.
  return plain;
}

std::string Compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool HasValueAt(const Json& reply, const char* member, const char* inner) {
  if (!reply.is_object()) return false;
  const auto outer = reply.find(member);
  if (outer == reply.end() || !outer->is_object()) return false;
  const auto value = outer->find(inner);
  // A null inner value counts as absent, so {"errors":{"exception":null}} gives false.
  return value != outer->end() && !value->is_null();
}

bool HasNullErrors(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto errors = reply.find("errors");
  // Only an explicit null counts: {"errors":null} is true, while {} and {"errors":[]} are false.
  return errors != reply.end() && errors->is_null();
}

std::string MapErrorStatus(int status, const Json* reply, const std::string& replyText) {
  // The order decides the text: server failures and 401 are settled by status alone, before the
  // body is looked at. After that, a 409 with errors.exception gives UNABLE_TO_CLOCK, a 409 with
  // only errors.messages gives MESSAGE_UNABLE_TO_CLOCK, and a 422 with only errors.messages falls
  // through to the general text.
  if (status >= 500 || status == 429) return kErrorCode50x;
  if (status == 401) return kTokenExpired;
  if (reply != nullptr && (status == 422 || status == 409) && HasValueAt(*reply, "errors", "exception")) {
    return kUnableToClock;
  }
  if (reply != nullptr && status == 409 && HasValueAt(*reply, "errors", "messages")) return kMessageUnableToClock;
  return "HTTPProtocolError = " + replyText;
}

bool DeclaresJson(const http::Response& response) {
  // A substring match also accepts types such as "application/problem+json".
  return response.Header("Content-Type").find("json") != std::string::npos;
}

bool IsBlank(const std::string& text) { return TrimControls(text).empty(); }

// A 2xx reply's JSON value: "{}" when it has none. A body that is not JSON is "{}" too (a POST
// or PUT was taken whatever its reply says), except for a GET declared as JSON, where an empty
// object would read as "nothing there". A body beyond the bounds fails whatever the method.
// Failure texts never quote the body: it may be anything.
Json ReadReplyJson(const http::Response& response, const std::string& method) {
  if (IsBlank(response.body)) return Json::object();
  try {
    return boundedjson::Parse(response.body);
  } catch (const boundedjson::ParseError& e) {
    const std::string answered = "Factorial answered " + std::to_string(response.status);
    // Tested before the method, so that an oversized or too complex reply to a POST is not taken
    // as "{}".
    if (e.OutOfBounds()) throw std::runtime_error(answered + " with a reply that cannot be read: " + e.what());
    if (method == "GET" && DeclaresJson(response)) {
      throw std::runtime_error(answered + " with a malformed JSON body (" + std::to_string(response.body.size()) +
                               " bytes)");
    }
    return Json::object();
  }
}

bool IsNonEmptyString(const Json& reply, const char* member) {
  const auto value = reply.find(member);
  // An empty string or a value of another type counts as no token.
  return value != reply.end() && value->is_string() && !value->get<std::string>().empty();
}

bool CarriesTokens(const Json& reply, bool refreshTokenRequired) {
  return reply.is_object() && IsNonEmptyString(reply, "access_token") &&
         (!refreshTokenRequired || IsNonEmptyString(reply, "refresh_token"));
}

// The reply as it may appear in an error text: the token values replaced by "***".
std::string MaskedTokenReply(const Json& reply) {
  Json masked = reply;
  if (masked.is_object()) {
    for (const char* member : {"access_token", "refresh_token", "id_token"}) {
      // Only members that are present are masked, so the error text still shows which token was
      // missing.
      if (masked.contains(member)) masked[member] = "***";
    }
  }
  return Compact(masked);
}

std::string MemberText(const Json& reply, const char* member) {
  const auto value = reply.find(member);
  if (value == reply.end()) return {};
  // Strings are returned without JSON quotes; other values keep their JSON form, so null reads
  // "null".
  if (value->is_string()) return value->get<std::string>();
  return Compact(*value);
}

// The reply's "created_at" (Unix seconds) as the UTC "yyyy-mm-dd hh:nn:ss", or
// "Invalid Value = " + its text.
std::string CreatedAtText(const Json& reply) {
  const auto value = reply.find("created_at");
  if (value != reply.end() && value->is_number_integer()) {
    // is_number_integer is also true for unsigned values, and one above the signed 64-bit maximum
    // would turn negative in the conversion below.
    bool fits = value->is_number_unsigned()
                    ? value->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    : true;
    if (fits) {
      const auto seconds = static_cast<std::time_t>(value->get<std::int64_t>());
      std::tm utc{};
      char text[32];
      // The length test demands exactly "yyyy-mm-dd hh:nn:ss". 86400 gives "1970-01-02 00:00:00";
      // a five-digit year makes 20 characters and is reported as invalid.
      if (gmtime_r(&seconds, &utc) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc) == 19) {
        return text;
      }
    }
  }
  return "Invalid Value = " + MemberText(reply, "created_at");
}

// Writes the account's tokens and the creation text; returns the creation text. Without a new
// refresh token in the reply the stored one stays.
std::string StoreTokens(int account, const Json& reply, const std::string& createdPrefix) {
  const std::string created = createdPrefix + CreatedAtText(reply);
  const std::string n = std::to_string(account);
  TAPIRegistry key(Parameters::ConfigKey, true);
  // at() relies on the caller having checked the reply with CarriesTokens; a missing member would
  // throw here.
  key.WriteString("factorial-api-access-token-" + n, reply.at("access_token").get<std::string>());
  if (IsNonEmptyString(reply, "refresh_token")) {
    key.WriteString("factorial-api-refresh-token-" + n, reply.at("refresh_token").get<std::string>());
  }
  key.WriteString("factorial-api-created-at-" + n, created);
  return created;
}

// A port number 1..65535 written in decimal, else 0 (no port).
int ProxyPort(const std::string& text) {
  int port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  // "8080" gives 8080, whereas "8080x", " 8080", "0" and "70000" all give 0, because the whole
  // text must be a number in range.
  if (error != std::errc() || stop != end || port < 1 || port > 65535) return 0;
  return port;
}

// RefreshToken calls this inside its catch block, where an exception from the log would replace
// the signal about to be thrown.
void LogQuietly(const std::string& line) {
  try {
    TAppServiceLog::GuardarLog(line);
  } catch (const std::exception&) {
    // A log that cannot be written must not fail the preparation of the client.
  }
}

http::HttpVersion ProxyVersion() {
  int stored = 0;
  try {
    stored = TAPIRegistry::GetInteger(Parameters::ConfigKey, "CB_proxy_protocol_version");
  } catch (const std::exception&) {
    // An unreadable setting is treated like an unset one and ends in the default case.
    stored = 0;
  }
  switch (stored) {
    case 1: return http::HttpVersion::Http1_0;
    case 2: return http::HttpVersion::Http1_1;
    case 3: return http::HttpVersion::Http2;
    case 4:
      LogQuietly("Factorial proxy: HTTP/3 is not available, the HTTP version is left to the HTTP layer");
      return http::HttpVersion::Unknown;
    default: return http::HttpVersion::Unknown;
  }
}

// The failure of a token refresh as one of the stop signals: no answer and 50x keep their own
// signal; every other failure means the account's credentials are not usable.
FactorialSignal RefreshSignal(const std::exception& cause) {
  const std::string text = kRefreshFailurePrefix + std::string(cause.what());
  // The exception type is tested, not the text. The short signal is also the visible message, and
  // the long text travels as the detail.
  if (dynamic_cast<const NoAnswer*>(&cause) != nullptr) return FactorialSignal(kNoAnswer, kNoAnswer, text);
  const auto* status = dynamic_cast<const StatusFailure*>(&cause);
  if (status != nullptr && status->IsServerFailure()) return FactorialSignal(kErrorCode50x, kErrorCode50x, text);
  // A 400 or a 401 from the token endpoint ends here, and so does a reply without tokens or an
  // account with no stored refresh token.
  return FactorialSignal(kErrorAuth, kErrorAuth, text);
}

// A refresh that could not be made because a setting it needs is missing holds the account (no
// request about it was answered); a failing store stays a failing store. Returns otherwise.
void ThrowIfRefreshCouldNotBeMade(const std::exception& cause, int account) {
  const std::string text = kRefreshFailurePrefix + std::string(cause.what());
  if (dynamic_cast<const MissingSettingError*>(&cause) != nullptr) throw MissingSettingError(text, account);
  if (IsLocalStoreFailure(cause)) throw LocalStoreError(text);
}

}  // namespace

// Sets the outcome to "no answer", so an error text built before any request has a defined status.
TDM_apiFACTORIAL::TDM_apiFACTORIAL(http::Timeouts timeouts) : http_(timeouts) { ResetOutcome(); }

void TDM_apiFACTORIAL::OAuth2() {
  // Filled locally and moved at the end, so a setting that cannot be read leaves the previous
  // proxy in place. Requests copy proxy_, hence changed settings take effect only when this method
  // runs again.
  http::Proxy proxy;
  const std::string server = TrimControls(Setting("E_proxy_server"));
  // A blank server name skips the other settings and replaces any earlier proxy with a default
  // one.
  if (!server.empty()) {
    proxy.server = server;
    proxy.version = ProxyVersion();
    proxy.port = ProxyPort(Setting("E_proxy_port"));
    proxy.username = Setting("E_proxy_username");
    proxy.password = Setting("E_proxy_password");
  }
  proxy_ = std::move(proxy);
}

std::string TDM_apiFACTORIAL::GetURLToGetCompanyCode(int _account_num) {
  try {
    const std::string base = AccountUrl(_account_num, "");
    // Both parameters are percent-encoded because characters such as "&" or ":" would otherwise
    // break the query. Nothing is sent here; the caller gets the address to open.
    return base + "/oauth/authorize?client_id=" + http::UrlEncode(RequiredScrambledSetting("oauth2_client_id")) +
           "&redirect_uri=" + http::UrlEncode(RequiredSetting("oauth2_redirect_uri")) +
           "&response_type=code&resource_owner_type=company";
  } catch (const std::exception& e) {
    throw std::runtime_error(kCompanyCodePrefix + std::string(e.what()));
  }
}

std::string TDM_apiFACTORIAL::InitialToken(int _account_num, const std::string& _code) {
  try {
    Json body;
    body["client_id"] = RequiredScrambledSetting("oauth2_client_id");
    body["client_secret"] = RequiredScrambledSetting("oauth2_client_secret");
    body["code"] = _code;
    body["grant_type"] = "authorization_code";
    body["redirect_uri"] = RequiredSetting("oauth2_redirect_uri");
    // The last argument demands a refresh token: on a first authorization there may be no stored
    // one to fall back on.
    const Json reply = PostTokenRequest(_account_num, body, kInitialMissingTokens, true);
    const std::string created = StoreTokens(_account_num, reply, "TOKEN CREATED AT ");
    // The token in memory is replaced only if this account is the selected one and works without
    // an API key; otherwise another account's requests would carry it.
    if (_account_num == currentAccount_ && currentKey_.empty()) accessToken_ = reply.at("access_token").get<std::string>();
    return created + "\r\n" + Compact(reply);
  } catch (const std::exception& e) {
    throw std::runtime_error(kInitialFailurePrefix + std::string(e.what()));
  }
}

std::string TDM_apiFACTORIAL::Get(int _account_num, const std::string& _suburl, bool json_format) {
  ResetOutcome();
  // Declared outside the try so that the handlers can name the URL; it stays empty if reading the
  // settings fails.
  std::string url;
  Json reply;
  try {
    ReadCredentialsAndUrl(_account_num, _suburl, url);
    reply = FirstExchange("GET", url, "");
  } catch (const TokenExpired&) {
    // Exceptions thrown inside this handler are not seen by the one below, so RepeatAfterRefresh
    // has to map its failures itself, and they leave without the wrapped text.
    reply = RepeatAfterRefresh("GET", url, "");
  } catch (const std::exception& e) {
    const auto* signal = dynamic_cast<const FactorialSignal*>(&e);
    // A signal coming from a refresh has only its short code as text, so the detail with the real
    // cause is preferred.
    const std::string message = signal != nullptr && !signal->detail().empty() ? signal->detail() : e.what();
    const std::string text = WrappedFailure(message, "  --> GET: " + url);
    // The signal kind is kept while the visible text becomes the long one; PostPut leaves the
    // short code as the text instead.
    if (signal != nullptr) throw FactorialSignal(signal->signal(), text, message);
    if (dynamic_cast<const NoAnswer*>(&e) != nullptr) throw FactorialSignal(kNoAnswer, text, message);
    const auto* status = dynamic_cast<const StatusFailure*>(&e);
    if (status != nullptr && status->IsServerFailure()) throw FactorialSignal(kErrorCode50x, text, message);
    // Comes before the general throw, which would reduce each remaining failure to a plain
    // runtime_error.
    ThrowIfOwnSide(e, text);
    throw std::runtime_error(text);
  }
  // json_format selects two-space indentation; otherwise the reply is one line.
  return json_format ? reply.dump(2, ' ', false, Json::error_handler_t::replace) : Compact(reply);
}

std::string TDM_apiFACTORIAL::Post(int _account_num, const std::string& _suburl, const std::string& _json) {
  return PostPut(_account_num, _suburl, _json, "POST");
}

std::string TDM_apiFACTORIAL::Put(int _account_num, const std::string& _suburl, const std::string& _json) {
  return PostPut(_account_num, _suburl, _json, "PUT");
}

std::string TDM_apiFACTORIAL::PostPut(int _account_num, const std::string& _suburl, const std::string& _json,
                                      const std::string& reqMethod) {
  ResetOutcome();
  std::string url;
  Json reply;
  try {
    ReadCredentialsAndUrl(_account_num, _suburl, url);
    reply = FirstExchange(reqMethod, url, _json);
  } catch (const TokenExpired&) {
    reply = RepeatAfterRefresh(reqMethod, url, _json);
  } catch (const FactorialSignal&) {
    // Signals from a refresh pass unchanged; without this handler the last one would wrap them
    // into a plain error.
    throw;
  } catch (const NoAnswer& e) {
    throw FactorialSignal(kNoAnswer, kNoAnswer, e.what());
  } catch (const StatusFailure& e) {
    if (e.IsServerFailure()) throw FactorialSignal(kErrorCode50x, kErrorCode50x, e.what());
    const std::string text = e.what();
    // These two codes go out bare, without status or body, so a caller can compare the text
    // exactly.
    if (text == kUnableToClock || text == kMessageUnableToClock) throw std::runtime_error(text);
    throw std::runtime_error(
        WrappedFailure(text, "  --> " + reqMethod + ": " + url + "\r\n" + " --> Body: " + _json));
  } catch (const std::exception& e) {
    const std::string text = WrappedFailure(e.what(), "  --> " + reqMethod + ": " + url + "\r\n" + " --> Body: " + _json);
    ThrowIfOwnSide(e, text);
    throw std::runtime_error(text);
  }
  return Compact(reply);
}

void TDM_apiFACTORIAL::ResetOutcome() {
  lastStatusCode_ = kNoAnswer;
  lastStatusText_.clear();
  lastReply_.clear();
}

void TDM_apiFACTORIAL::ChooseAuthentication(int account) {
  currentAccount_ = account;
  // Cleared before reading, so a failed read cannot leave the previous account's credentials in
  // use.
  currentKey_.clear();
  accessToken_.clear();
  try {
    const std::string scrambledKey = AccountSetting("factorial-api-key-", account);
    if (!scrambledKey.empty()) currentKey_ = TrimControls(TCrypt::Decode(scrambledKey));
    // The API key has priority: the access token is read only if no key is stored or the decoded
    // key is blank.
    if (currentKey_.empty()) accessToken_ = AccountSetting("factorial-api-access-token-", account);
  } catch (const MissingSettingError& e) {
    throw MissingSettingError(e.what(), account);
  }
}

void TDM_apiFACTORIAL::ReadCredentialsAndUrl(int account, const std::string& suburl, std::string& url) {
  // The group stays open until the method returns, so the credentials and the URL are read within
  // the same one.
  const TAPIRegistry::ReadGroup together;
  ChooseAuthentication(account);
  url = AccountUrl(account, suburl);
}

std::string TDM_apiFACTORIAL::AccountUrl(int account, const std::string& suburl) const {
  const std::string base = AccountSetting("factorial-api-url-", account);
  // Called only for its check; the returned value is not needed because base already holds it.
  RequiredSettingValue("factorial-api-url-" + std::to_string(account), base, account);
  // Anything else could change the host the credentials go to ("@other.host/...").
  if (!suburl.empty() && suburl[0] != '/' && suburl[0] != '?') {
    throw std::runtime_error("The Factorial sub-URL \"" + suburl + "\" must begin with \"/\" or \"?\"");
  }
  return base + suburl;
}

http::Request TDM_apiFACTORIAL::NewRequest(const std::string& method, const std::string& url,
                                           const std::string& body) const {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"cache-control", "no-cache"}, {"User-Agent", userAgent_}};
  // A request without a body, such as a GET, carries no Content-Type.
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  request.proxy = proxy_;
  return request;
}

Json TDM_apiFACTORIAL::ExecuteRequest(const std::string& method, const std::string& url, const std::string& body) {
  // An account with only a refresh token passes this test. Its request goes out without
  // credentials, and a 401 answer then makes the caller fetch an access token.
  if (currentKey_.empty() && accessToken_.empty() &&
      AccountSetting("factorial-api-refresh-token-", currentAccount_).empty()) {
    throw MissingSettingError("The Factorial account " + std::to_string(currentAccount_) +
                                  " has neither an API key (\"factorial-api-key-" + std::to_string(currentAccount_) +
                                  "\") nor tokens",
                              currentAccount_);
  }
  http::Request request = NewRequest(method, url, body);
  // Key and bearer token are never sent together.
  if (!currentKey_.empty()) {
    request.headers.emplace_back("x-api-key", currentKey_);
  } else if (!accessToken_.empty()) {
    request.bearerToken = accessToken_;
  }
  return Send(request);
}

Json TDM_apiFACTORIAL::FirstExchange(const std::string& method, const std::string& url, const std::string& body) {
  Json reply = ExecuteRequest(method, url, body);
  // A null "errors" in a successful reply is handled like an expired token. The second reply is
  // returned even if it has the same form, so this cannot loop; a 401 on the repeat leaves as
  // TokenExpired and makes the caller refresh once more.
  if (!HasNullErrors(reply)) return reply;
  RefreshToken();
  return ExecuteRequest(method, url, body);
}

Json TDM_apiFACTORIAL::RepeatAfterRefresh(const std::string& method, const std::string& url, const std::string& body) {
  // Outside the try, so the signals and setting errors of the refresh leave unchanged.
  RefreshToken();
  try {
    return ExecuteRequest(method, url, body);
  } catch (const TokenExpired& e) {
    // A second 401 becomes an authorization signal instead of another refresh, which ends the
    // retries.
    throw FactorialSignal(kErrorAuth, kErrorAuth, std::string(e.what()) + " after the token refresh");
  } catch (const NoAnswer& e) {
    throw FactorialSignal(kNoAnswer, kNoAnswer, e.what());
  } catch (const StatusFailure& e) {
    if (e.IsServerFailure()) throw FactorialSignal(kErrorCode50x, kErrorCode50x, e.what());
    // The mapped text is kept as it is, so codes such as UNABLE_TO_CLOCK reach the caller bare
    // here too.
    throw std::runtime_error(e.what());
  }
}

void TDM_apiFACTORIAL::RefreshToken() {
  const int account = currentAccount_;
  Json reply;
  try {
    // Read from the settings each time, since StoreTokens may have replaced it in an earlier
    // refresh.
    const std::string refreshToken = AccountSetting("factorial-api-refresh-token-", account);
    if (refreshToken.empty()) {
      // Caught below and turned into the authorization signal, without a request being sent.
      throw std::runtime_error("no refresh token is stored for the account " + std::to_string(account));
    }
    Json body;
    body["client_id"] = RequiredScrambledSetting("oauth2_client_id");
    body["client_secret"] = RequiredScrambledSetting("oauth2_client_secret");
    body["refresh_token"] = refreshToken;
    body["grant_type"] = RequiredSetting("oauth2_grant_type");
    // A reply without a new refresh token is accepted here, since StoreTokens then keeps the
    // stored one.
    reply = PostTokenRequest(account, body, kRefreshMissingTokens, false);
    StoreTokens(account, reply, "");
  } catch (const std::exception& e) {
    // Must come before RefreshSignal, which would report a missing setting or a failing store as
    // bad credentials.
    ThrowIfRefreshCouldNotBeMade(e, account);
    const FactorialSignal signal = RefreshSignal(e);
    // Only credential failures are logged; no answer and server failures just travel as signals.
    if (signal.signal() == kErrorAuth) {
      LogQuietly(std::string(kErrorAuth) + ": the token refresh of the Factorial account " + std::to_string(account) +
                 " failed: " + signal.detail());
    }
    throw signal;
  }
  // With an API key in use the new token is stored but not loaded, because ExecuteRequest would
  // ignore it.
  if (currentKey_.empty()) accessToken_ = reply.at("access_token").get<std::string>();
}

Json TDM_apiFACTORIAL::PostTokenRequest(int account, const Json& body, const std::string& missingTokensPrefix,
                                        bool refreshTokenRequired) {
  // The token endpoint knows the client by its id and secret: no key and no bearer go with it.
  const http::Request request = NewRequest("POST", AccountUrl(account, kTokenPath), Compact(body));
  // The true flag makes an error reply pass through the token mask before it is kept for error
  // texts.
  Json reply = Send(request, true);
  // Checked before the reply is handed back, because StoreTokens and the callers read access_token
  // without testing for it.
  if (!CarriesTokens(reply, refreshTokenRequired)) {
    throw std::runtime_error(missingTokensPrefix + MaskedTokenReply(reply) + "\"");
  }
  return reply;
}

Json TDM_apiFACTORIAL::Send(const http::Request& request, bool tokenRequest) {
  // Clears the outcome of the previous request, so a transport failure is not reported with an old
  // status.
  ResetOutcome();
  http::Response response;
  bool tooLarge = false;
  try {
    // Lives only for the try block, so the pause covers the wait for the answer and ends before
    // the reply is processed.
    const TAPIRegistry::GroupPause waitingForTheAnswer;
    response = http_.Send(request);
  } catch (const http::TransportError& e) {
    throw NoAnswer(e.what());
  } catch (const http::ReplyTooLarge& e) {
    // An answer came: its status counts, its body is not there to read.
    response.status = e.status();
    response.reason = e.reason();
    tooLarge = true;
  }
  // Recorded before the status is judged, because WrappedFailure reads these members after the
  // exception has left.
  lastStatusCode_ = std::to_string(response.status);
  lastStatusText_ = response.reason;
  // This call always throws, so the lines below see only 2xx answers. An oversized reply with
  // status 503 therefore fails as a server failure, and one with status 200 fails for its size.
  if (response.status < 200 || response.status >= 300) FailOnErrorStatus(response, tokenRequest);
  if (tooLarge) {
    throw std::runtime_error("Factorial answered " + lastStatusCode_ + " with a reply larger than " +
                             std::to_string(http_.maxReplyBytes()) + " bytes");
  }
  return ReadReplyJson(response, request.method);
}

void TDM_apiFACTORIAL::FailOnErrorStatus(const http::Response& response, bool tokenRequest) {
  // Every status outside 2xx (redirects included, which are not followed) is an error status.
  if (lastStatusText_.empty()) lastStatusText_ = "<status-text-error>";
  const std::optional<Json> parsed = IsBlank(response.body) ? std::nullopt : boundedjson::TryParse(response.body);
  // A blank or unparsable body is replaced by a fixed object, so raw non-JSON content does not
  // enter the error texts.
  lastReply_ = !parsed ? "{\"status_response\":\"error\"}" : tokenRequest ? MaskedTokenReply(*parsed) : Compact(*parsed);
  // Thrown as its own type before the general failure, since the refresh in Get and PostPut
  // depends on catching it.
  if (response.status == 401) throw TokenExpired();
  throw StatusFailure(response.status, MapErrorStatus(response.status, parsed ? &*parsed : nullptr, lastReply_));
}

std::string TDM_apiFACTORIAL::WrappedFailure(const std::string& message, const std::string& tail) const {
  // Describes the last request sent, which after a failed refresh is the token request and not the
  // one named in the tail. It must run before another Send, which resets these members.
  return "ERROR FACTORIAL -> \r\n  -->Status Code / Text: " + lastStatusCode_ + " / " + lastStatusText_ + "\r\n" +
         lastReply_ + "\r\n" + "  -->Message: " + message + "\r\n" + tail;
}
