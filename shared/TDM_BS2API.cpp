// The BioStar 2 client's transport (requests, status rules, the new login after a 401, reply
// parsing), the login, the generic calls and the custom user field calls.
#include "TDM_BS2API.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "BoundedJson.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2APIDetail.h"

TDM_BS2API* DM_BS2API = nullptr;

namespace bs2api {

namespace {

constexpr std::size_t kQuotedReplyBytes = 200;

// The first bytes of a reply for an error text, not splitting a UTF-8 character.
std::string QuoteOf(const std::string& body) {
  if (body.size() <= kQuotedReplyBytes) return body;
  // If a three-byte character fills bytes 199 to 201, byte 200 is a continuation byte, so the cut
  // moves back to 199 and drops the character whole.
  std::size_t end = kQuotedReplyBytes;
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return body.substr(0, end) + "...";
}

}  // namespace

// Gives nothing instead of throwing, which lets Get and Post answer a reply that is not JSON with
// an empty string.
std::optional<Json> ParseReply(const std::string& body) { return boundedjson::TryParse(body); }

Json ParseReplyObject(const std::string& body, const std::string& callName) {
  const std::string failure = "BioStar 2 " + callName + ": ";
  Json parsed;
  try {
    parsed = boundedjson::Parse(body);
  } catch (const boundedjson::ParseError& e) {
    if (e.kind() == boundedjson::ParseError::Kind::TooLarge) {
      throw TBS2Error(failure + "the reply is too large (" + std::to_string(body.size()) + " bytes)", true);
    }
    throw TBS2Error(failure + "the reply is not a JSON object (" + e.what() + "): \"" + QuoteOf(body) + "\"", true);
  }
  // Text such as 5 or [] parses well yet has no members to look up, so it is refused too.
  if (!parsed.is_object()) {
    throw TBS2Error(failure + "the reply is not a JSON object: \"" + QuoteOf(body) + "\"", true);
  }
  return parsed;
}

// For display: bytes that are not UTF-8 become replacement characters, so building a message
// cannot itself throw for them.
std::string Shown(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Strict where Shown is lenient: a request must not go out with altered text, so a bad byte ends
// the call.
std::string Serialized(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& e) {
    throw TBS2Error(std::string("A BioStar 2 request holds text that is not UTF-8: ") + e.what(), false);
  }
}

// The reference points into jv, so jv must outlive it. The callers here run it inside
// bs2api::Guarded, since it throws plain runtime_errors.
const Json& RequiredArray(const Json& jv, std::string_view path) {
  const Json* found = bs2json::Find(jv, path);
  if (found == nullptr) throw std::runtime_error("member \"" + std::string(path) + "\" is missing");
  if (!found->is_array()) throw std::runtime_error("member \"" + std::string(path) + "\" is not an array");
  return *found;
}

const Json* Member(const Json& jv, std::string_view name) {
  if (!jv.is_object()) return nullptr;
  for (const auto& item : jv.items()) {
    if (item.key() == name) return &item.value();
  }
  return nullptr;
}

// The lenient counterpart of RequiredArray: an absent or misshapen step gives null instead of an
// exception.
const Json* RowsOf(const Json& reply, std::string_view collection) {
  const Json* found = Member(reply, collection);
  const Json* rows = found != nullptr ? Member(*found, "rows") : nullptr;
  return rows != nullptr && rows->is_array() ? rows : nullptr;
}

std::int64_t DecimalId(const std::string& text, const std::string& what) {
  const std::size_t digitsAt = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - digitsAt;
  // Eighteen digits stay below the 64-bit limit of about 9.22e18, so stoll cannot overflow; the
  // count above zero refuses an empty text and a lone minus.
  const bool decimal = digits > 0 && digits <= 18 &&
                       std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digitsAt), text.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!decimal) throw std::runtime_error(what + " \"" + text + "\" is not a decimal integer");
  return std::stoll(text);
}

std::string IsoUtcOf(const std::string& text, const std::string& what) {
  auto instant = bs2time::ParseIso8601(text);
  if (!instant) throw std::runtime_error(what + " \"" + text + "\" is not an ISO 8601 date-time");
  return bs2time::IsoUtcMs(*instant);
}

Json ValueList(const std::string& text, const std::string& what) {
  // The brackets make the list one JSON array: 1,"a" becomes [1,"a"]. Empty text gives an empty
  // list, which passes; null, true or a nested array does not.
  Json list = Json::parse("[" + text + "]", nullptr, /*allow_exceptions=*/false);
  const bool valid = list.is_array() && std::all_of(list.begin(), list.end(), [](const Json& item) {
                       return item.is_string() || item.is_number();
                     });
  if (!valid) {
    throw std::runtime_error(what + " \"" + text + "\" is not a comma-separated list of JSON strings or numbers");
  }
  return list;
}

std::string Masked(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  // The search goes on after the inserted mask; a mask that contained the secret would otherwise
  // be replaced without end.
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + std::string(kPinMask).size())) {
    text.replace(at, secret.size(), kPinMask);
  }
  return text;
}

}  // namespace bs2api

using bs2api::Json;

namespace {

constexpr const char* kAccept = "application/json, text/plain; q=0.9, text/html;q=0.8,";
constexpr const char* kAcceptCharset = "utf-8, *;q=0.8";
constexpr const char* kSessionHeader = "bs-session-id";
constexpr const char* kTaSessionHeader = "bs-ta-session-id";
constexpr const char* kCaFileSetting = "bs2-api-ca-file";
constexpr const char* kPinnedKeySetting = "bs2-api-pinned-key";
constexpr const char* kCustomFieldsPath = "setting/custom_fields";
constexpr const char* kAssignedCufPrefix = "ERROR assginedCUF: Biostar2 - /api/setting/custom_fields -> ";
constexpr const char* kGetCufPrefix = "ERROR getCUF: Biostar2 - /api/setting/custom_fields -> ";

TBS2Error HttpProtocolError(int status) {
  // Passing marks a failure that may clear by itself: 503 and 429 count as such, 404 does not.
  const bool passing = status >= 500 || status == 429 || status == 401;
  return TBS2Error("HTTPProtocolError:" + std::to_string(status), passing, status);
}

// 400 and 401 are read as replies; every other error status fails the call.
void CheckStatus(int status) {
  // Exchange and taCall deal with 401 before they get here; Login lets it through so the reply's
  // own code can be read.
  if (status >= 400 && status != 400 && status != 401) throw HttpProtocolError(status);
}

// "GET users/5" for a URL below the base URL, else the method and the URL without its query.
std::string CallNameOf(const std::string& method, const std::string& fullUrl, const std::string& baseUrl) {
  std::string shown = fullUrl.substr(0, fullUrl.find_first_of("?#"));
  if (!baseUrl.empty() && shown.rfind(baseUrl, 0) == 0) shown.erase(0, baseUrl.size());
  return method + " " + shown;
}

std::string UpperAscii(std::string text) {
  // The cast matters: toupper on a negative char is undefined, and bytes of UTF-8 letters are
  // negative where char is signed.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A TLS setting, read at every login.
std::string ReadTlsSetting(const char* name) {
  // Fails the login when the store cannot be read, instead of going on as if no such setting
  // existed; a setting that is merely absent comes back empty.
  try {
    return TAPIRegistry::GetString(Parameters::ConfigKey, name);
  } catch (const std::exception& e) {
    throw TBS2Error(std::string("BioStar 2 login: the setting \"") + name + "\" cannot be read: " + e.what(), false);
  }
}

}  // namespace

TDM_BS2API::TDM_BS2API(platform::http::Timeouts timeouts) : http_(timeouts) {}

// ---- Transport ----

TDM_BS2API::Reply TDM_BS2API::Send(const std::string& method, const std::string& fullUrl,
                                   const std::optional<std::string>& body, const platform::http::Headers& session) {
  platform::http::Request request;
  request.method = method;
  request.url = fullUrl;
  request.headers = {{"Accept", kAccept}, {"Accept-Charset", kAcceptCharset}};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.headers.insert(request.headers.end(), session.begin(), session.end());
  // These hold what the latest login read, so a changed setting takes effect at the next login.
  request.caFile = caFile_;
  request.pinnedPublicKey = pinnedKey_;
  try {
    // Sets this thread's read groups aside during the wait, so a slow answer does not keep the
    // settings store in a read transaction; leaving the block by return or throw ends the pause.
    const TAPIRegistry::GroupPause waitingForTheAnswer;
    platform::http::Response response = http_.Send(request);
    return Reply{response.status, response.Header(kSessionHeader), std::move(response.body)};
  } catch (const platform::http::TransportError& e) {
    // A transport failure counts as passing, while a request refused as invalid_argument below
    // does not.
    throw TBS2Error(e.what(), true);
  } catch (const platform::http::ReplyTooLarge&) {
    throw TBS2Error("BioStar 2 " + CallNameOf(method, fullUrl, url) + ": the reply is too large (more than " +
                        std::to_string(http_.maxReplyBytes()) + " bytes)",
                    true);
  } catch (const std::invalid_argument& e) {
    throw TBS2Error("BioStar 2 " + CallNameOf(method, fullUrl, url) + ": " + e.what(), false);
  }
}

void TDM_BS2API::LoginAgainAfter401() {
  if (url.empty() || login_id.empty()) throw HttpProtocolError(401);
  TResponse relogin;
  // Login uses Send, not Exchange, so a 401 during this login cannot start another one.
  Login(relogin);
  if (!relogin.ok) throw HttpProtocolError(401);
}

TDM_BS2API::Reply TDM_BS2API::Exchange(const std::string& method, const std::string& fullUrl,
                                       const std::optional<std::string>& body) {
  Reply reply = Send(method, fullUrl, body, {{kSessionHeader, bs_session_id}});
  if (reply.status == 401) {
    LoginAgainAfter401();
    // bs_session_id is read again here and now holds the id from the new login. The request is
    // repeated once only; a second 401 ends the call.
    reply = Send(method, fullUrl, body, {{kSessionHeader, bs_session_id}});
    if (reply.status == 401) throw HttpProtocolError(401);
  }
  CheckStatus(reply.status);
  return reply;
}

Json TDM_BS2API::CallUrl(const std::string& method, const std::string& fullUrl,
                         const std::optional<std::string>& body) {
  Reply reply = Exchange(method, fullUrl, body);
  return bs2api::ParseReplyObject(reply.body, CallNameOf(method, fullUrl, url));
}

Json TDM_BS2API::Call(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
  if (url.empty()) {
    throw TBS2Error("BioStar 2 " + method + " " + path.substr(0, path.find('?')) +
                        ": no BioStar 2 address (no login was made)",
                    false);
  }
  return CallUrl(method, url + path, body);
}

void TDM_BS2API::FillResponse(TResponse& response, const Json& reply) {
  // Cleared first, so a response object used before cannot carry over an old success when the
  // reply has no usable Response. The code and message keep their former text unless the reply
  // brings new ones.
  response.ok = false;
  response.ta_ok = false;
  const Json* outcome = bs2api::Member(reply, "Response");
  if (outcome == nullptr || !outcome->is_object()) return;
  for (const auto& item : outcome->items()) {
    if (item.key() == "code") {
      response.code = bs2json::TextOf(item.value(), "Response.code");
      // Success is the text 0 and nothing else, so a reply without a code leaves ok false.
      response.ok = response.code == "0";
    } else if (item.key() == "message") {
      response.message = bs2json::TextOf(item.value(), "Response.message");
    }
  }
}

// ---- Session and generic calls ----

Json TDM_BS2API::Login(TResponse& response, bool isHTTPS, const std::string& t_ip, const std::string& t_port,
                       const std::string& t_login_id, const std::string& t_password, const std::string& t_ta_port) {
  const std::string scheme = isHTTPS ? "https" : "http";
  // Both bases end in a slash because call paths are appended without one: port 443 and path login
  // give the host, then :443/api/login.
  const std::string apiUrl = scheme + "://" + t_ip + ":" + t_port + "/api/";
  const std::string taUrl = scheme + "://" + t_ip + ":" + t_ta_port + "/tna/";
  return Login(response, apiUrl, t_login_id, t_password, taUrl);
}

Json TDM_BS2API::Login(TResponse& response, const std::string& t_url, const std::string& t_login_id,
                       const std::string& t_password, const std::string& t_url_ta) {
  // Stored before the attempt and kept if it fails, since the login after a 401 reads them from
  // here.
  url = t_url;
  login_id = t_login_id;
  password = t_password;
  url_ta = t_url_ta;
  Json reply = Login(response);
  // The overload without credentials leaves a refusal to its caller in response.ok; this one
  // throws.
  if (!response.ok) throw TBS2Error("Invalid Login", false);
  return reply;
}

Json TDM_BS2API::Login(TResponse& response) {
  if (url.empty()) throw TBS2Error("BioStar 2 POST login: no BioStar 2 address", false);
  caFile_ = ReadTlsSetting(kCaFileSetting);
  pinnedKey_ = ReadTlsSetting(kPinnedKeySetting);
  Json body = {{"User", {{"login_id", login_id}, {"password", password}}}};
  Reply reply = Send("POST", url + "login", bs2api::Serialized(body), {});
  // Taken over before the status check, so a refused login also replaces the former session id.
  bs_session_id = reply.sessionHeader;
  CheckStatus(reply.status);
  Json parsed = bs2api::ParseReplyObject(reply.body, "POST login");
  bs2api::Guarded("POST login", [&] { FillResponse(response, parsed); });
  return parsed;
}

Json TDM_BS2API::Logout(TResponse& response) {
  Json reply = Call("POST", "logout", std::nullopt);
  // Reached only if the call succeeded; when it throws, the id is not cleared here. A 401 in
  // between means a new login and a logout of that new session.
  bs_session_id.clear();
  bs2api::Guarded("POST logout", [&] { FillResponse(response, reply); });
  return reply;
}

std::string TDM_BS2API::Get(const std::string& _url) {
  Reply reply = Exchange("GET", _url, std::nullopt);
  std::optional<Json> parsed = bs2api::ParseReply(reply.body);
  return parsed ? parsed->dump(4, ' ', false, Json::error_handler_t::replace) : std::string();
}

std::string TDM_BS2API::Post(const std::string& _url, const std::string& _body) {
  Reply reply = Exchange("POST", _url, _body);
  std::optional<Json> parsed = bs2api::ParseReply(reply.body);
  return parsed ? parsed->dump(4, ' ', false, Json::error_handler_t::replace) : std::string();
}

std::string TDM_BS2API::taCall(const std::string& _suburl, const std::string& _body, const std::string& _method,
                               bool _formated) {
  const std::string fullUrl = url_ta + _suburl;
  const std::string callName = CallNameOf(_method, fullUrl, url_ta);
  if (url_ta.empty()) throw TBS2Error("BioStar 2 T&A " + callName + ": no time-and-attendance address", false);
  const std::optional<std::string> body = _body.empty() ? std::nullopt : std::optional<std::string>(_body);
  // Goes through Send because Exchange would add the other session header and log in to the main
  // API on a 401.
  Reply reply = Send(_method, fullUrl, body, {{kTaSessionHeader, bs_ta_session_id}});
  // CheckStatus lets 401 pass as a reply, so it has to be caught here.
  if (reply.status == 401) throw HttpProtocolError(401);
  CheckStatus(reply.status);
  const Json parsed = bs2api::ParseReplyObject(reply.body, "T&A " + callName);
  return parsed.dump(_formated ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

// ---- Custom user fields and names ----

Json TDM_BS2API::CustomFields() {
  Json reply = Call("GET", kCustomFieldsPath);
  return reply;
}

bool TDM_BS2API::assignedCustomUserField(const std::string& _cuf_name, std::string& _cuf_id) {
  return bs2api::Reworded(
      [&] {
        Json reply = CustomFields();
        return bs2api::Guarded("GET setting/custom_fields", [&] {
          // A total of zero ends the search before rows is required, so a reply without that array
          // is no error then.
          if (bs2json::Integer(reply, "CustomFieldCollection.total") <= 0) return false;
          const std::string wanted = UpperAscii(_cuf_name);
          for (const Json& row : bs2api::RequiredArray(reply, "CustomFieldCollection.rows")) {
            const Json* name = bs2json::Find(row, "name");
            if (name == nullptr || UpperAscii(bs2json::TextOf(*name, "name")) != wanted) continue;
            // The first match wins; _cuf_id is written only here and keeps its value when the
            // result is false.
            _cuf_id = bs2json::Text(row, "id");
            return true;
          }
          return false;
        });
      },
      [](const std::string& text) { return kAssignedCufPrefix + text; });
}

std::string TDM_BS2API::getCustomUserFields_name_csv() {
  return bs2api::Reworded(
      [&] {
        Json reply = CustomFields();
        return bs2api::Guarded("GET setting/custom_fields", [&] {
          std::string names;
          // Returns the empty names string, not a literal, because both returns of the lambda must
          // have one type.
          if (bs2json::Integer(reply, "CustomFieldCollection.total") <= 0) return names;
          bool first = true;
          for (const Json& row : bs2api::RequiredArray(reply, "CustomFieldCollection.rows")) {
            if (!first) names += ";";
            names += bs2json::Text(row, "name");
            first = false;
          }
          return names;
        });
      },
      [](const std::string& text) { return kGetCufPrefix + text; });
}

std::string TDM_BS2API::BiostarFieldName_AllowedCharacters(const std::string& srcStr) {
  static const std::string kReplaced = ".'\"|\\/*?:\t";
  std::string result = srcStr;
  for (char& c : result) {
    // One space per character keeps the length: Dr. A/B becomes Dr, two spaces, A B. Bytes of
    // UTF-8 letters never match, as the list is plain ASCII.
    if (kReplaced.find(c) != std::string::npos) c = ' ';
  }
  return result;
}
