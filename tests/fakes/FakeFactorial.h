// A fake of the Factorial HR cloud for the tests and the demo: a cpp-httplib server on
// 127.0.0.1 (port 0 picks a free one) that holds several accounts, each below its own base
// path ("/acme", "/globex"). An account's URL (the value of factorial-api-url-<n>) is
// AccountUrl(name); the client appends the endpoint paths to it. Every request is recorded;
// any call can be told to fail. All members are thread-safe.
//
// Per account, below its base path:
//   POST /oauth/token       JSON body. {"client_id","client_secret","code","grant_type":
//                           "authorization_code","redirect_uri"} (a code from
//                           IssueAuthorizationCode or the authorize page) or {"client_id",
//                           "client_secret","refresh_token","grant_type":"refresh_token"}
//                           answers {"access_token","refresh_token","created_at" (Unix
//                           seconds),"expires_in","token_type":"Bearer"}: new tokens replace the
//                           account's tokens, the former access token is revoked and each code
//                           and refresh token works once. A wrong client answers 401
//                           {"error":"invalid_client",..}; an unknown code or refresh token 400
//                           {"error":"invalid_grant",..}; another grant 400
//                           {"error":"unsupported_grant_type",..}. No API credentials needed.
//   GET  /oauth/authorize   ?client_id&redirect_uri&response_type=code&resource_owner_type=..:
//                           issues a code; an out-of-band redirect URI ("urn:ietf:wg:oauth:2.0:
//                           oob") answers an HTML page that shows it, any other redirects there
//                           with "code=".
//   /api/<version>/resources/...   the account's data (FakeFactorialData.h), for a request that
//                           carries the account's key in "x-api-key" or its live access token in
//                           "Authorization: Bearer <token>". A wrong or foreign key, an unknown
//                           or revoked token or no credentials answer 401 {"error":..,
//                           "error_description":..}. An expired token (ExpireAccessToken, or
//                           once after ExpireTokenOnce) answers 401 {"error":"invalid_token",
//                           "error_description":"The access token expired"} with a
//                           "WWW-Authenticate: Bearer" header, or, in ExpiryStyle::kNullErrors,
//                           200 {"errors":null}.
// Other paths answer 404 {"errors":{"messages":[..]}}.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/FakeFactorialData.h"
#include "fakes/FakeServerSupport.h"

namespace fakes {

// The path is decoded, base path included ("/acme/oauth/token"); the headers are those the
// client sent.
struct FactorialRequest : RecordedRequest {
  NameValues params;    // decoded, in order
  std::string account;  // the account whose base path the path is below; empty for none
  std::string subPath;  // the path below that base path ("/oauth/token"), else the whole path
  int status = 0;       // the status answered; 0 while unanswered or when nothing was answered

  // The first decoded value of a query parameter, or std::nullopt; all values of a repeated one.
  std::optional<std::string> Param(const std::string& name) const;
  std::vector<std::string> ParamValues(const std::string& name) const;
  // The body parsed as JSON (members in order); throws nlohmann::json::parse_error.
  nlohmann::ordered_json BodyJson() const;
};

class FakeFactorial {
 public:
  // The installation's endpoint paths, appended to an account's URL.
  static constexpr const char* kMe = "/api/2026-07-01/resources/api_public/credentials";
  static constexpr const char* kEmployees = "/api/2026-07-01/resources/employees/employees";
  static constexpr const char* kTeams = "/api/2026-07-01/resources/teams/teams";
  static constexpr const char* kLocations = "/api/2026-07-01/resources/locations/locations";
  static constexpr const char* kLegalEntities = "/api/2026-07-01/resources/companies/legal_entities";
  static constexpr const char* kCustomFieldsFields = "/api/2026-07-01/resources/custom_fields/fields";
  static constexpr const char* kCustomFieldsValues = "/api/2026-07-01/resources/custom_fields/values";
  static constexpr const char* kClockIn = "/api/2026-07-01/resources/attendance/shifts/clock_in";
  static constexpr const char* kClockOut = "/api/2026-07-01/resources/attendance/shifts/clock_out";
  static constexpr const char* kBreakStart = "/api/2026-07-01/resources/attendance/shifts/break_start";
  static constexpr const char* kBreakEnd = "/api/2026-07-01/resources/attendance/shifts/break_end";
  static constexpr const char* kToggle = "/api/2026-07-01/resources/attendance/shifts/toggle_clock";
  static constexpr const char* kBreakConfigurations = "/api/2026-07-01/resources/attendance/break_configurations";
  static constexpr const char* kOpenShifts = "/api/2026-07-01/resources/attendance/open_shifts";
  static constexpr const char* kEstimatedTimes = "/api/2026-07-01/resources/attendance/estimated_times";
  static constexpr const char* kWorkedTimes = "/api/2026-07-01/resources/attendance/worked_times";
  static constexpr const char* kProjects = "/api/2026-07-01/resources/project_management/projects";
  static constexpr const char* kSubprojects = "/api/2026-07-01/resources/project_management/subprojects";
  static constexpr const char* kProjectWorkers = "/api/2026-07-01/resources/project_management/project_workers";
  static constexpr const char* kTimeRecords = "/api/2026-07-01/resources/project_management/time_records";
  static constexpr const char* kLeaveTypes = "/api/2026-07-01/resources/timeoff/leave_types";
  static constexpr const char* kLeaves = "/api/2026-07-01/resources/timeoff/leaves";
  static constexpr const char* kTokenPath = "/oauth/token";
  static constexpr const char* kAuthorizePath = "/oauth/authorize";

  // The OAuth2 client the fake accepts until SetOAuthClient says otherwise.
  static constexpr const char* kClientId = "clockvane-test-client";
  static constexpr const char* kClientSecret = "clockvane-test-secret";
  static constexpr const char* kRedirectUri = "urn:ietf:wg:oauth:2.0:oob";
  static constexpr int kExpiresIn = 7200;

  struct AccountConfig {
    std::string name;      // "acme"
    std::string basePath;  // "/acme": begins with "/", does not end with one
    std::string apiKey;    // empty: the account takes bearer tokens only
  };

  enum class ExpiryStyle { kStatus401, kNullErrors };

  // The endpoint settings and their paths (endpoint_me, endpoint_employees, ...), in the order
  // of the installation's defaults.
  static std::vector<std::pair<std::string, std::string>> EndpointSettings();
  // The body of a failure answer for a status, as the fake answers it.
  static std::string DefaultErrorBody(int status);

  // Starts listening at once; throws std::runtime_error when the port cannot be bound and
  // std::invalid_argument for an account as AddAccount refuses it.
  explicit FakeFactorial(std::vector<AccountConfig> accounts, int port = 0);
  ~FakeFactorial();
  FakeFactorial(const FakeFactorial&) = delete;
  FakeFactorial& operator=(const FakeFactorial&) = delete;

  // Throws std::invalid_argument for an empty or taken name or a malformed or taken base path.
  void AddAccount(const AccountConfig& account);
  std::vector<AccountConfig> Accounts() const;

  int Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>".
  std::string Url() const;
  // Url() + the account's base path: the value of factorial-api-url-<n>.
  std::string AccountUrl(const std::string& account) const;
  // The account's data; throws std::out_of_range for an unknown account.
  FakeFactorialData& Data(const std::string& account);

  // --- OAuth2 (account names throw std::out_of_range when unknown) ---
  void SetOAuthClient(const std::string& clientId, const std::string& clientSecret,
                      const std::string& redirectUri);
  // Makes these the account's live tokens (either may be empty: none).
  void SetTokens(const std::string& account, const std::string& accessToken, const std::string& refreshToken);
  std::string AccessToken(const std::string& account) const;
  std::string RefreshToken(const std::string& account) const;
  // A code that the authorization-code grant of this account accepts once.
  std::string IssueAuthorizationCode(const std::string& account);
  // The account's current access token answers "expired" until the next token grant.
  void ExpireAccessToken(const std::string& account);
  // The next API request of the account that its credentials would let in answers "expired".
  void ExpireTokenOnce(const std::string& account);
  void SetExpiryStyle(ExpiryStyle style);
  // The "created_at" of the token replies; null (the default): the current Unix time.
  void SetTokenCreatedAt(nlohmann::ordered_json value);

  // --- failures, per call: account ("" for any), method ("" for any) and a regular expression
  // matched against the whole path below the account's base path ("/oauth/token",
  // "/api/.*/timeoff/leaves/[0-9]+"). times -1: every matching call; n: the next n. ---
  // Answers this status and body without doing the call (an empty body of an error status:
  // DefaultErrorBody; of any other status: no body).
  void FailWith(const std::string& account, const std::string& method, const std::string& pathPattern,
                int status, const std::string& body = "", int times = -1);
  // Does the call, then answers the first half of its reply (truncated JSON) with its status.
  void FailMalformed(const std::string& account, const std::string& method, const std::string& pathPattern,
                     int times = -1);
  // Cuts the connection in the reply's head (CutConnection), before the call or after doing it.
  void FailCloseConnection(const std::string& account, const std::string& method,
                           const std::string& pathPattern, int times = -1, bool afterCall = false);
  // Holds the request for `hold` (a stopping fake stops holding), then closes the connection
  // without an answer and without doing the call: for the caller, a time-out.
  void FailNoAnswer(const std::string& account, const std::string& method, const std::string& pathPattern,
                    std::chrono::milliseconds hold, int times = -1);
  // Waits this long before answering (whatever the answer); a stopping fake stops waiting.
  void DelayReply(const std::string& account, const std::string& method, const std::string& pathPattern,
                  std::chrono::milliseconds delay, int times = -1);
  void ClearFailures();

  // --- records ---
  std::vector<FactorialRequest> Requests() const;
  // The requests of this account ("" for any) and method ("" for any) to exactly this sub-path.
  std::vector<FactorialRequest> RequestsTo(const std::string& account, const std::string& method,
                                           const std::string& subPath) const;
  void ClearRequests();
  // Called on the server's thread after each request was answered (or left unanswered).
  void SetAnswerObserver(std::function<void(const FactorialRequest&)> observer);

  void Stop();

 private:
  using Json = nlohmann::ordered_json;

  struct Account {
    AccountConfig config;
    std::unique_ptr<FakeFactorialData> data;
    std::string accessToken;
    std::string refreshToken;
    std::set<std::string> revokedTokens;
    std::set<std::string> codes;
    bool accessExpired = false;
    bool expireOnce = false;
    int serial = 0;
  };
  struct Reply {
    Reply(int status, std::string body, std::string contentType = "application/json",
          std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)) {}
    int status;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  enum class FailureKind { kAnswer, kMalformed, kClose, kCloseAfterCall, kNoAnswer, kDelay };
  struct Failure {
    std::string account;
    std::string method;
    std::regex pattern;
    FailureKind kind = FailureKind::kAnswer;
    int status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};
    int remaining = -1;
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  FactorialRequest RecordOf(const httplib::Request& req) const;
  // The failures that apply to this call: the summed delay and the first answering one.
  std::pair<std::chrono::milliseconds, std::optional<Failure>> TakeFailures(const FactorialRequest& request);
  void AddFailure(const std::string& account, const std::string& method, const std::string& pathPattern,
                  FailureKind kind, int times, int status = 500, const std::string& body = {},
                  std::chrono::milliseconds delay = {});
  void CloseConnection(const httplib::Request& req) const;
  Reply Answer(const FactorialRequest& request);
  std::optional<Reply> Authenticate(Account& account, const FactorialRequest& request);
  Reply ExpiredReply() const;
  Reply TokenGrant(Account& account, const std::string& body);
  Reply AuthorizePage(Account& account, const FactorialRequest& request);
  Json IssueTokens(Account& account);
  std::string NewCode(Account& account);

  // Helpers (mutex_ held).
  Account& AccountNamed(const std::string& name);
  const Account& AccountNamed(const std::string& name) const;
  Account* AccountOfPath(const std::string& path, std::string* subPath);
  const Account* AccountOfPath(const std::string& path, std::string* subPath) const;

  LoopbackServer server_;

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Account>> accounts_;
  std::string clientId_ = kClientId;
  std::string clientSecret_ = kClientSecret;
  std::string redirectUri_ = kRedirectUri;
  ExpiryStyle expiryStyle_ = ExpiryStyle::kStatus401;
  Json tokenCreatedAt_;
  std::vector<Failure> failures_;
  std::vector<FactorialRequest> requests_;
  std::size_t clearedRequests_ = 0;
  std::function<void(const FactorialRequest&)> observer_;
};

}  // namespace fakes
