/*
 * Serves a fake OAuth2 provider and JSON resource API over HTTP for several accounts, each mounted
 * under its own base path. A request is first recorded, then checked against scripted failures,
 * and only then routed to the token grant, the authorize page or the account's data object; its
 * final status goes back into the record before the observer runs. One non-recursive mutex guards
 * accounts, tokens, failures, records and the observer. Public methods take it themselves, while
 * helpers that receive or return an Account expect the caller to hold it. Waiting, data handling
 * and the observer call run without it.
 */
#include "fakes/FakeFactorial.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

// Invalid UTF-8 is swapped for the replacement character; with the default handler dump() would
// throw on it. An indent of -1 keeps the output on one line.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string OAuthError(const std::string& error, const std::string& description) {
  return Dump(Json{{"error", error}, {"error_description", description}});
}

std::string ReasonOf(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error " + std::to_string(status);
  }
}

std::string HtmlEscape(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Exactly one segment may stand between "/api/" and "/resources", and group 1 keeps its leading
// slash: "/api/v1/resources/teams/7" yields "/teams/7". The static local compiles the pattern
// once, on first use.
const std::regex& ApiPath() {
  static const std::regex kApiPath("^/api/[^/]+/resources(/.*)$");
  return kApiPath;
}

}  // namespace

// --- FactorialRequest ---

std::optional<std::string> FactorialRequest::Param(const std::string& name) const {
  return FirstValue(params, name);
}

// Collects repeated parameters in the order they are stored in params; an absent name gives an
// empty vector.
std::vector<std::string> FactorialRequest::ParamValues(const std::string& name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : params) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// Parses anew on each call and throws a parse_error when the body is empty or not JSON.
nlohmann::ordered_json FactorialRequest::BodyJson() const { return nlohmann::ordered_json::parse(body); }

// --- construction ---

std::vector<std::pair<std::string, std::string>> FakeFactorial::EndpointSettings() {
  return {{"endpoint_me", kMe},
          {"endpoint_employees", kEmployees},
          {"endpoint_teams", kTeams},
          {"endpoint_locations", kLocations},
          {"endpoint_legal_entities", kLegalEntities},
          {"endpoint_custom_fields_fields", kCustomFieldsFields},
          {"endpoint_custom_fields_values", kCustomFieldsValues},
          {"endpoint_clock_in", kClockIn},
          {"endpoint_clock_out", kClockOut},
          {"endpoint_break_start", kBreakStart},
          {"endpoint_break_end", kBreakEnd},
          {"endpoint_toggle", kToggle},
          {"endpoint_break_configurations", kBreakConfigurations},
          {"endpoint_attendance_open_shifts", kOpenShifts},
          {"endpoint_attendance_estimated_times", kEstimatedTimes},
          {"endpoint_attendance_worked_times", kWorkedTimes},
          {"endpoint_project_management_projects", kProjects},
          {"endpoint_project_management_subprojects", kSubprojects},
          {"endpoint_project_management_project_workers", kProjectWorkers},
          {"endpoint_project_management_time_records", kTimeRecords},
          {"endpoint_timeoff_leave_types", kLeaveTypes},
          {"endpoint_timeoff_leaves", kLeaves}};
}

// A 401 takes the OAuth shape with error and error_description; other statuses put the reason
// phrase in a list, so 404 gives {"errors":{"messages":["Not Found"]}}. Codes ReasonOf doesn't
// list read like "Error 418".
std::string FakeFactorial::DefaultErrorBody(int status) {
  if (status == 401) return OAuthError("invalid_token", "The access token is invalid");
  return Dump(Json{{"errors", Json{{"messages", Json::array({ReasonOf(status)})}}}});
}

FakeFactorial::FakeFactorial(std::vector<AccountConfig> accounts, int port) {
  // Accounts are added before the server starts, so the first request already finds them, and a
  // rejected account throws out of the constructor before any port is opened.
  for (const auto& account : accounts) AddAccount(account);
  // A connection closed on purpose makes the server's next write fail; that write must fail
  // with EPIPE instead of killing the process.
  server_.Start(std::make_unique<httplib::Server>(),
                [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); }, port,
                "FakeFactorial", true);
}

// The server's handler captured this, so it has to be stopped before the members it uses are
// destroyed.
FakeFactorial::~FakeFactorial() { Stop(); }

void FakeFactorial::Stop() { server_.Stop(); }

void FakeFactorial::AddAccount(const AccountConfig& config) {
  const std::string& base = config.basePath;
  if (config.name.empty()) throw std::invalid_argument("FakeFactorial: an account needs a name");
  // AccountOfPath expects a "/" right after the base in a longer path, so a base ending in "/"
  // would never match its sub-paths. The size check also rules out the empty string and a bare
  // "/".
  if (base.size() < 2 || base.front() != '/' || base.back() == '/' || base.find('?') != std::string::npos)
    throw std::invalid_argument("FakeFactorial: malformed base path \"" + base + "\"");
  std::lock_guard<std::mutex> lock(mutex_);
  // Looking for duplicates and appending happen under one lock, so two concurrent calls cannot
  // both claim a name or base. Only equal bases clash; one base may lie beneath another.
  for (const auto& account : accounts_) {
    if (account->config.name == config.name || account->config.basePath == base)
      throw std::invalid_argument("FakeFactorial: account \"" + config.name + "\" or base \"" + base +
                                  "\" is taken");
  }
  // Each account lives in its own heap object, so pointers and references to it survive when the
  // vector grows.
  auto account = std::make_unique<Account>();
  account->config = config;
  // The size is read before the append, so the first account gets 1001, the second 1002.
  account->data = std::make_unique<FakeFactorialData>(1000 + static_cast<std::int64_t>(accounts_.size()) + 1,
                                                      config.name);
  accounts_.push_back(std::move(account));
}

std::vector<FakeFactorial::AccountConfig> FakeFactorial::Accounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<AccountConfig> configs;
  for (const auto& account : accounts_) configs.push_back(account->config);
  return configs;
}

std::string FakeFactorial::Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::string FakeFactorial::AccountUrl(const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Url() + AccountNamed(account).config.basePath;
}

// The lock covers just the lookup; the caller uses the returned reference after it is released.
// The reference stays valid as accounts are added, since the data object is held by pointer.
FakeFactorialData& FakeFactorial::Data(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  return *AccountNamed(account).data;
}

// Needs mutex_ held by the caller; locking here would deadlock, as the callers already own it. An
// unknown name throws out_of_range instead of returning null.
FakeFactorial::Account& FakeFactorial::AccountNamed(const std::string& name) {
  for (auto& account : accounts_) {
    if (account->config.name == name) return *account;
  }
  throw std::out_of_range("FakeFactorial: no account \"" + name + "\"");
}

const FakeFactorial::Account& FakeFactorial::AccountNamed(const std::string& name) const {
  return const_cast<FakeFactorial*>(this)->AccountNamed(name);
}

// The longest matching base wins, so nested bases work: with "/a" and "/a/b", the path "/a/b/api"
// goes to "/a/b" with sub-path "/api". The "/" check keeps "/ab" from matching "/a". A path equal
// to the base gives an empty sub-path; without a match the result is null and subPath receives the
// whole path. Needs mutex_ held.
FakeFactorial::Account* FakeFactorial::AccountOfPath(const std::string& path, std::string* subPath) {
  Account* found = nullptr;
  for (auto& account : accounts_) {
    const std::string& base = account->config.basePath;
    bool below = path == base || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                                  path[base.size()] == '/');
    if (below && (found == nullptr || base.size() > found->config.basePath.size())) found = account.get();
  }
  if (subPath != nullptr) *subPath = found ? path.substr(found->config.basePath.size()) : path;
  return found;
}

const FakeFactorial::Account* FakeFactorial::AccountOfPath(const std::string& path, std::string* subPath) const {
  return const_cast<FakeFactorial*>(this)->AccountOfPath(path, subPath);
}

// --- OAuth2 ---

void FakeFactorial::SetOAuthClient(const std::string& clientId, const std::string& clientSecret,
                                   const std::string& redirectUri) {
  // These three values are shared by all accounts; TokenGrant and AuthorizePage compare requests
  // with them.
  std::lock_guard<std::mutex> lock(mutex_);
  clientId_ = clientId;
  clientSecret_ = clientSecret;
  redirectUri_ = redirectUri;
}

// Unlike IssueTokens, this does not list the replaced access token as revoked, so using it later
// is reported as invalid. The new token is taken off the revoked list in case it was in use
// before.
void FakeFactorial::SetTokens(const std::string& account, const std::string& accessToken,
                              const std::string& refreshToken) {
  std::lock_guard<std::mutex> lock(mutex_);
  Account& state = AccountNamed(account);
  state.accessToken = accessToken;
  state.refreshToken = refreshToken;
  state.accessExpired = false;
  state.revokedTokens.erase(accessToken);
}

std::string FakeFactorial::AccessToken(const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return AccountNamed(account).accessToken;
}

std::string FakeFactorial::RefreshToken(const std::string& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return AccountNamed(account).refreshToken;
}

// Gives a code that TokenGrant accepts without a visit to the authorize page.
std::string FakeFactorial::IssueAuthorizationCode(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  return NewCode(AccountNamed(account));
}

// Codes and tokens draw on the same per-account counter: if it stands at 4, the code ends in
// "-code-5" and the next token pair in 6. The code stays valid until TokenGrant erases it.
std::string FakeFactorial::NewCode(Account& account) {
  std::string code = account.config.name + "-code-" + std::to_string(++account.serial);
  account.codes.insert(code);
  return code;
}

// The token remains expired until IssueTokens or SetTokens clears the flag; the refresh token
// keeps working.
void FakeFactorial::ExpireAccessToken(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  AccountNamed(account).accessExpired = true;
}

// Arms a one-time refusal that Authenticate uses up on the next request whose credentials it would
// accept, including one sent with an API key.
void FakeFactorial::ExpireTokenOnce(const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  AccountNamed(account).expireOnce = true;
}

void FakeFactorial::SetExpiryStyle(ExpiryStyle style) {
  std::lock_guard<std::mutex> lock(mutex_);
  expiryStyle_ = style;
}

// Null means the current time is used; any other JSON value is sent as created_at unchanged,
// whatever its type.
void FakeFactorial::SetTokenCreatedAt(nlohmann::ordered_json value) {
  std::lock_guard<std::mutex> lock(mutex_);
  tokenCreatedAt_ = std::move(value);
}

// Rotates both tokens: the old access token moves to the revoked list, and the old refresh token
// stops matching because it is overwritten. Needs mutex_ held.
Json FakeFactorial::IssueTokens(Account& account) {
  if (!account.accessToken.empty()) account.revokedTokens.insert(account.accessToken);
  const std::string serial = std::to_string(++account.serial);
  account.accessToken = account.config.name + "-access-" + serial;
  account.refreshToken = account.config.name + "-refresh-" + serial;
  account.accessExpired = false;
  Json createdAt = tokenCreatedAt_.is_null() ? Json(static_cast<std::int64_t>(std::time(nullptr))) : tokenCreatedAt_;
  return Json{{"access_token", account.accessToken},
              {"refresh_token", account.refreshToken},
              {"created_at", createdAt},
              {"expires_in", kExpiresIn},
              {"token_type", "Bearer"}};
}

FakeFactorial::Reply FakeFactorial::TokenGrant(Account& account, const std::string& body) {
  // With exceptions switched off, malformed input yields a discarded value, which is not an object
  // and so ends in the 400 below.
  Json request = Json::parse(body, nullptr, false);
  if (!request.is_object())
    return Reply{400, OAuthError("invalid_request", "The request body must be a JSON object")};
  // A missing field and one that isn't a string both read as an empty string, so the checks below
  // need no separate case for them.
  auto text = [&request](const char* name) {
    return request.contains(name) && request[name].is_string() ? request[name].get<std::string>() : std::string();
  };
  if (text("client_id") != clientId_ || text("client_secret") != clientSecret_)
    return Reply{401, OAuthError("invalid_client", "Client authentication failed")};
  const std::string grant = text("grant_type");
  if (grant == "authorization_code") {
    // Erasing both checks and spends the code, so it works once. This comes before the redirect
    // URI check, so a mismatch there uses up the code as well.
    if (account.codes.erase(text("code")) == 0)
      return Reply{400, OAuthError("invalid_grant", "The authorization code is invalid, used or of another account")};
    if (text("redirect_uri") != redirectUri_)
      return Reply{400, OAuthError("invalid_grant", "The redirect URI does not match the authorization request")};
  } else if (grant == "refresh_token") {
    // The empty check matters because a request without refresh_token reads as "", which would
    // otherwise equal the token of an account that has none.
    if (account.refreshToken.empty() || text("refresh_token") != account.refreshToken)
      return Reply{400, OAuthError("invalid_grant", "The refresh token is invalid, used or revoked")};
  } else {
    return Reply{400, OAuthError("unsupported_grant_type", "The grant type \"" + grant + "\" is not supported")};
  }
  return Reply{200, Dump(IssueTokens(account))};
}

FakeFactorial::Reply FakeFactorial::AuthorizePage(Account& account, const FactorialRequest& request) {
  // Param returns an optional, and an empty one differs from any string, so a missing parameter is
  // refused just like a wrong one.
  if (request.Param("client_id") != clientId_ || request.Param("redirect_uri") != redirectUri_ ||
      request.Param("response_type") != std::optional<std::string>("code"))
    return Reply{400, "<html><body><p>Invalid authorization request</p></body></html>", "text/html"};
  const std::string code = NewCode(account);
  // For this redirect URI the code is shown on a page to be copied by hand; for others the browser
  // is sent on with the code in the query.
  if (redirectUri_ == kRedirectUri) {
    return Reply{200,
                 "<html><body><h1>Authorization code</h1><p>Copy this code into the application:</p>"
                 "<code id=\"authorization-code\">" +
                     HtmlEscape(code) + "</code></body></html>",
                 "text/html"};
  }
  // A redirect URI that already has a query gets "&": one ending in "/cb?x=1" becomes
  // "/cb?x=1&code=...".
  const char separator = redirectUri_.find('?') == std::string::npos ? '?' : '&';
  return Reply{302, "", "text/html", {{"Location", redirectUri_ + separator + "code=" + code}}};
}

// Under kNullErrors an expired token is answered with status 200, so a client can recognise it
// only by the null errors in the body. Needs mutex_ held to read the style.
FakeFactorial::Reply FakeFactorial::ExpiredReply() const {
  if (expiryStyle_ == ExpiryStyle::kNullErrors) return Reply{200, R"({"errors":null})"};
  return Reply{401,
               OAuthError("invalid_token", "The access token expired"),
               "application/json",
               {{"WWW-Authenticate",
                 "Bearer realm=\"Factorial\", error=\"invalid_token\", error_description=\"The access token expired\""}}};
}

// Returns nullopt when the request may proceed and the refusal to send otherwise. Needs mutex_
// held, since it reads token state and may clear expireOnce.
std::optional<FakeFactorial::Reply> FakeFactorial::Authenticate(Account& account, const FactorialRequest& request) {
  const std::string key = request.Header("x-api-key");
  const std::string authorization = request.Header("Authorization");
  // A non-empty API key takes precedence: the Authorization header is then ignored, even if the
  // key is wrong.
  if (!key.empty()) {
    if (account.config.apiKey.empty() || key != account.config.apiKey)
      return Reply{401, OAuthError("invalid_api_key", "The API key is not valid for this company")};
  } else if (!authorization.empty()) {
    const std::string scheme = "Bearer ";
    // rfind with position 0 tests for a prefix. Another scheme leaves the token empty, and the
    // next check rejects that even if the account has no access token yet.
    const std::string token = authorization.rfind(scheme, 0) == 0 ? authorization.substr(scheme.size()) : "";
    if (token.empty() || token != account.accessToken) {
      // Being on the revoked list changes only the description; the status and error code are the
      // same.
      const bool revoked = account.revokedTokens.count(token) > 0;
      return Reply{401, OAuthError("invalid_token", revoked ? "The access token was revoked" : "The access token is invalid")};
    }
    if (account.accessExpired) return ExpiredReply();
  } else {
    return Reply{401, OAuthError("unauthorized", "No API key and no access token")};
  }
  // Reached only with accepted credentials, so a request refused above leaves the one-time expiry
  // armed.
  if (account.expireOnce) {
    account.expireOnce = false;
    return ExpiredReply();
  }
  return std::nullopt;
}

// --- failures ---

void FakeFactorial::AddFailure(const std::string& account, const std::string& method,
                               const std::string& pathPattern, FailureKind kind, int times, int status,
                               const std::string& body, std::chrono::milliseconds delay) {
  // The pattern is compiled before the lock is taken; an invalid one throws regex_error and leaves
  // the failure list unchanged.
  Failure failure{account, method, std::regex(pathPattern), kind, status, body, delay, times};
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.push_back(std::move(failure));
}

void FakeFactorial::FailWith(const std::string& account, const std::string& method, const std::string& pathPattern,
                             int status, const std::string& body, int times) {
  // An empty body gets the default error body only from status 400 up; a scripted 204 with no body
  // stays empty.
  AddFailure(account, method, pathPattern, FailureKind::kAnswer, times, status,
             body.empty() && status >= 400 ? DefaultErrorBody(status) : body);
}

void FakeFactorial::FailMalformed(const std::string& account, const std::string& method,
                                  const std::string& pathPattern, int times) {
  AddFailure(account, method, pathPattern, FailureKind::kMalformed, times);
}

void FakeFactorial::FailCloseConnection(const std::string& account, const std::string& method,
                                        const std::string& pathPattern, int times, bool afterCall) {
  AddFailure(account, method, pathPattern, afterCall ? FailureKind::kCloseAfterCall : FailureKind::kClose, times);
}

void FakeFactorial::FailNoAnswer(const std::string& account, const std::string& method,
                                 const std::string& pathPattern, std::chrono::milliseconds hold, int times) {
  // The hold time is stored in the failure's delay field. TakeFailures adds up only kDelay
  // entries, so Handle waits for this one separately before cutting the connection.
  AddFailure(account, method, pathPattern, FailureKind::kNoAnswer, times, 0, {}, hold);
}

void FakeFactorial::DelayReply(const std::string& account, const std::string& method, const std::string& pathPattern,
                               std::chrono::milliseconds delay, int times) {
  AddFailure(account, method, pathPattern, FailureKind::kDelay, times, 0, {}, delay);
}

void FakeFactorial::ClearFailures() {
  std::lock_guard<std::mutex> lock(mutex_);
  failures_.clear();
}

// Sums up all matching delays and picks the first other matching failure, in the order they were
// added. Two delays of 100 ms and a scripted 503 give 200 ms followed by the 503.
std::pair<std::chrono::milliseconds, std::optional<FakeFactorial::Failure>> FakeFactorial::TakeFailures(
    const FactorialRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::chrono::milliseconds delay{0};
  std::optional<Failure> answering;
  for (auto& failure : failures_) {
    // Spent entries stay in the list at 0 until ClearFailures. A negative count is never lowered,
    // so such a failure applies without limit.
    if (failure.remaining == 0) continue;
    if (!failure.account.empty() && failure.account != request.account) continue;
    if (!failure.method.empty() && failure.method != request.method) continue;
    // The pattern must cover the whole sub-path: "/api" alone does not match "/api/v1".
    if (!std::regex_match(request.subPath, failure.pattern)) continue;
    if (failure.kind == FailureKind::kDelay) {
      delay += failure.delay;
    } else if (answering) {
      // Skips the decrement below, so a second answering failure keeps its count for a later
      // request.
      continue;
    } else {
      answering = failure;
    }
    if (failure.remaining > 0) --failure.remaining;
  }
  return {delay, answering};
}

// Shuts down the server's end of the request's connection, so the client receives nothing.
void FakeFactorial::CloseConnection(const httplib::Request& req) const { CutConnection(req, Port()); }

// --- requests ---

FactorialRequest FakeFactorial::RecordOf(const httplib::Request& req) const {
  // The status starts at 0 and stays 0 if the connection is cut instead of answered.
  FactorialRequest record{RecordRequest(req, true), {}, {}, {}, 0};
  for (const auto& [key, value] : req.params) record.params.emplace_back(key, value);
  std::lock_guard<std::mutex> lock(mutex_);
  const Account* account = AccountOfPath(req.path, &record.subPath);
  if (account != nullptr) record.account = account->config.name;
  return record;
}

// Takes one request from recording to reply. The mutex is held only for short steps, so a delayed
// request does not block others or the test's own calls.
void FakeFactorial::Handle(const httplib::Request& req, httplib::Response& res) {
  FactorialRequest record = RecordOf(req);
  std::size_t index = 0;
  {
    // Recording comes before any waiting, so Requests() also shows a request that is still being
    // held. The index counts cleared requests too, which lets the status find its entry again
    // later.
    std::lock_guard<std::mutex> lock(mutex_);
    index = clearedRequests_ + requests_.size();
    requests_.push_back(record);
  }

  auto [delay, failure] = TakeFailures(record);
  server_.Wait(delay);
  std::optional<Reply> reply;
  // TakeFailures never returns kDelay as the answering failure, so here it stands for "no failure"
  // and leads to the normal answer.
  const FailureKind kind = failure ? failure->kind : FailureKind::kDelay;
  if (kind == FailureKind::kNoAnswer) {
    server_.Wait(failure->delay);
    CloseConnection(req);
  } else if (kind == FailureKind::kClose) {
    CloseConnection(req);
  } else if (kind == FailureKind::kAnswer) {
    // Answer is not called, so a scripted reply leaves tokens, codes and account data untouched.
    reply = Reply{failure->status, failure->body};
  } else {
    // Malformed and close-after-call failures still carry out the request, so its effects remain
    // although the client gets a damaged reply or none.
    reply = Answer(record);
    // Keeps the first half, rounded down: 11 bytes become 5.
    if (kind == FailureKind::kMalformed) reply->body = reply->body.substr(0, reply->body.size() / 2);
    if (kind == FailureKind::kCloseAfterCall) {
      CloseConnection(req);
      reply.reset();
    }
  }

  if (reply) {
    res.status = reply->status;
    for (const auto& [name, value] : reply->headers) res.set_header(name, value);
    res.set_content(reply->body, reply->contentType);
    record.status = reply->status;
  }
  std::function<void(const FactorialRequest&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // If ClearRequests ran in the meantime, the entry is gone. With 3 cleared and 2 stored, this
    // request got index 5; clearing then raises the count to 6, and 5 < 6 skips the update.
    if (index >= clearedRequests_ && index - clearedRequests_ < requests_.size())
      requests_[index - clearedRequests_].status = record.status;
    // The observer is copied under the lock but called after its release, so it can call methods
    // such as Requests() without deadlocking.
    observer = observer_;
  }
  if (observer) observer(record);
}

// Routes by sub-path: token and authorize endpoints come first and need no API credentials, and
// everything else must match ApiPath and pass Authenticate.
FakeFactorial::Reply FakeFactorial::Answer(const FactorialRequest& request) {
  // Only this pointer leaves the locked block, so the data object handles the request without
  // mutex_ held.
  FakeFactorialData* data = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Account* account = request.account.empty() ? nullptr : &AccountNamed(request.account);
    if (account == nullptr) return Reply{404, DefaultErrorBody(404)};
    if (request.subPath == kTokenPath) {
      if (request.method != "POST") return Reply{405, DefaultErrorBody(405)};
      return TokenGrant(*account, request.body);
    }
    if (request.subPath == kAuthorizePath) {
      if (request.method != "GET") return Reply{405, DefaultErrorBody(405)};
      return AuthorizePage(*account, request);
    }
    if (!std::regex_match(request.subPath, ApiPath())) return Reply{404, DefaultErrorBody(404)};
    if (auto refusal = Authenticate(*account, request)) return *refusal;
    data = account->data.get();
  }
  std::smatch match;
  // Matches again to get the capture, as the test above only checked the form. The match points
  // into request.subPath, which outlives it.
  std::regex_match(request.subPath, match, ApiPath());
  FakeFactorialData::Reply answer = data->Handle(request.method, match[1].str(), request.params, request.body);
  return Reply{answer.status, Dump(answer.body)};
}

// --- records ---

std::vector<FactorialRequest> FakeFactorial::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// An empty account or method matches any, including requests outside every account; the sub-path
// is compared exactly, not as a pattern.
std::vector<FactorialRequest> FakeFactorial::RequestsTo(const std::string& account, const std::string& method,
                                                        const std::string& subPath) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FactorialRequest> found;
  for (const auto& request : requests_) {
    if ((account.empty() || request.account == account) && (method.empty() || request.method == method) &&
        request.subPath == subPath)
      found.push_back(request);
  }
  return found;
}

void FakeFactorial::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Adding the count before clearing keeps the indexes of requests still in progress from pointing
  // at newer entries.
  clearedRequests_ += requests_.size();
  requests_.clear();
}

// Replaces the earlier observer; an empty function turns observation off. A request that has
// already copied the old one still calls it.
void FakeFactorial::SetAnswerObserver(std::function<void(const FactorialRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace fakes
