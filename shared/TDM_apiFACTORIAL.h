// The Factorial HR REST client, one per program (DM_apiFACTORIAL), used from one thread only.
// It serves any number of accounts, each addressed by its number n and configured in the settings
// key: factorial-api-url-<n> (base address; a request goes to it followed by the sub-URL),
// factorial-api-key-<n> (scrambled API key), factorial-api-access-token-<n>,
// factorial-api-refresh-token-<n> and factorial-api-created-at-<n> (written by this client), and
// for all accounts oauth2_client_id, oauth2_client_secret (both scrambled), oauth2_redirect_uri
// and oauth2_grant_type. Every call reads the account's current values.
//
// Authentication per call: the account's API key, unscrambled and trimmed of every character up
// to U+0020, selects API-key mode when it is not empty ("x-api-key" header, no bearer); otherwise
// OAuth2 mode ("Authorization: Bearer <access token>", no "x-api-key"). Every account request
// carries "cache-control: no-cache", "User-Agent: orrinset" and, with a body,
// "Content-Type: application/json". Token requests carry neither key nor bearer, and their bodies
// never appear in an error text.
//
// Replies: any status outside 2xx is a failure mapped to a text:
//   500 or higher, or 429                     "error_code_50x"
//   401                                       "TOKEN_EXPIRED" (one token refresh, then one repeat)
//   409 or 422 with a value at errors.exception   "UNABLE_TO_CLOCK"
//   409 with a value at errors.messages       "MESSAGE_UNABLE_TO_CLOCK"
//   anything else (403 included)              "HTTPProtocolError = " + the reply's JSON text
// A 2xx reply is its JSON value; an empty body or one that is not JSON is "{}", except for a GET
// whose body is declared as JSON, which then fails. Replies are read within bounds (64 MiB,
// 256 levels of nesting): a reply beyond them is an ordinary failure of the call with the status
// that came, never a stop signal. A top-level "errors": null in a reply makes one token refresh
// and one repeat. A refresh reply must carry "access_token"; without a new "refresh_token" the
// stored one stays. A refresh that fails with "error_auth" logs its reason (no secret in it).
// The stop signals (no answer, 50x, and an authentication failure left after the refresh) are
// thrown as FactorialSignal (see there).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "FactorialSignal.h"
#include "http/HttpClient.h"

class TDM_apiFACTORIAL {
 public:
  // Reads no settings (the program's identity may not be set yet).
  explicit TDM_apiFACTORIAL(platform::http::Timeouts timeouts = {});

  // Takes the proxy settings afresh for every later request: none when E_proxy_server is empty;
  // else that server, E_proxy_port (no port when not an integer 1..65535), E_proxy_username,
  // E_proxy_password as stored, and the HTTP version of CB_proxy_protocol_version (0 or missing:
  // the HTTP layer's choice, 1 HTTP/1.0, 2 HTTP/1.1, 3 HTTP/2; 4, HTTP/3, is not available and
  // falls back to the HTTP layer's choice with a log line). A settings failure is raised as is.
  void OAuth2();

  // factorial-api-url-<n> + "/oauth/authorize?client_id=" + the client id + "&redirect_uri=" +
  // oauth2_redirect_uri + "&response_type=code&resource_owner_type=company", both values
  // percent-encoded. Failure: "ERROR FACTORIAL \"GetURLToGetCompanyCode\" -> " + cause.
  std::string GetURLToGetCompanyCode(int _account_num);

  // The authorization-code grant for account n: stores its tokens and
  // "TOKEN CREATED AT yyyy-mm-dd hh:nn:ss" (UTC of the reply's "created_at"; "Invalid Value = " +
  // its text when that is not an integer) and returns that text, CR LF and the reply.
  // A reply without both tokens stores nothing: "ERROR FACTORIAL -> POST \"token -
  // authorization_code\": JSON Return = \"\r\n" + the reply with its token values masked + "\"".
  // Every failure: "ERROR FACTORIAL (token - authorization_code) -> POST: /oauth/token: " + cause.
  std::string InitialToken(int _account_num, const std::string& _code);

  // GET of the account's base URL + _suburl (empty, or starting with "/" or "?"); the reply as
  // JSON text, indented by 2 when json_format, else compact. A failure of the request is raised
  // wrapped: "ERROR FACTORIAL -> \r\n  -->Status Code / Text: <code> / <text>\r\n<reply>\r\n
  //   -->Message: <cause>\r\n  --> GET: <url>" (code is the no-answer marker when no HTTP answer
  // came); a stop signal keeps its type under that text. After a 401 and the token refresh, a
  // failure of the refresh or of the repeated GET is raised unwrapped, as by PostPut.
  std::string Get(int _account_num, const std::string& _suburl, bool json_format);

  std::string Post(int _account_num, const std::string& _suburl, const std::string& _json);
  std::string Put(int _account_num, const std::string& _suburl, const std::string& _json);
  // POST or PUT of the body _json (sent as given) to the account's base URL + _suburl; the reply
  // as compact JSON text. Failures:
  //   no HTTP answer                        FactorialSignal, text = signal = the no-answer marker
  //   "error_code_50x"                      FactorialSignal, text = signal = "error_code_50x"
  //   "UNABLE_TO_CLOCK", "MESSAGE_UNABLE_TO_CLOCK"   std::runtime_error with exactly that text
  //   401: the tokens are refreshed and the request repeated once; a failed refresh (not one
  //   without an answer or with 50x, which keep those signals) or a second 401 is
  //   FactorialSignal, text = signal = "error_auth"; another failure of the repeat keeps its
  //   own text ("HTTPProtocolError = ...").
  //   anything else: "ERROR FACTORIAL -> \r\n  -->Status Code / Text: <code> / <text>\r\n<reply>
  //   \r\n  -->Message: <cause>\r\n  --> POST: <url>\r\n --> Body: <body>" ("  --> PUT: " for PUT).
  std::string PostPut(int _account_num, const std::string& _suburl, const std::string& _json,
                      const std::string& reqMethod);

  // The User-Agent of every later request (the settings program's test console sets its own).
  void SetUserAgent(const std::string& userAgent) { userAgent_ = userAgent; }

  // The state kept between calls.
  int CurrentAccount() const { return currentAccount_; }
  // The status code of the last HTTP answer as decimal text, or the no-answer marker when the
  // last request got none; the status text and the JSON text of the last error reply.
  const std::string& LastStatusCode() const { return lastStatusCode_; }
  const std::string& LastStatusText() const { return lastStatusText_; }
  const std::string& LastReply() const { return lastReply_; }
  const platform::http::Proxy& Proxy() const { return proxy_; }

 private:
  void ResetOutcome();
  // Sets the current account, its API key and its access token from the settings.
  void ChooseAuthentication(int account);
  std::string AccountUrl(int account, const std::string& suburl) const;
  // ChooseAuthentication, then url := AccountUrl, in one read of the settings store.
  void ReadCredentialsAndUrl(int account, const std::string& suburl, std::string& url);
  platform::http::Request NewRequest(const std::string& method, const std::string& url,
                                     const std::string& body) const;
  // One exchange of an account request with the current authentication; the reply's JSON.
  nlohmann::ordered_json ExecuteRequest(const std::string& method, const std::string& url,
                                        const std::string& body);
  // The first request and, after a reply with "errors": null, the refresh and the repeat.
  nlohmann::ordered_json FirstExchange(const std::string& method, const std::string& url,
                                       const std::string& body);
  // After a 401: the refresh and the one repeat; their failures leave unwrapped.
  nlohmann::ordered_json RepeatAfterRefresh(const std::string& method, const std::string& url,
                                            const std::string& body);
  // The refresh-token grant for the current account; failures are FactorialSignal.
  void RefreshToken();
  // Sends one token request (no key, no bearer); the reply, which carries "access_token" (and
  // "refresh_token" when required), else a failure with missingTokensPrefix + the masked
  // reply + "\"".
  nlohmann::ordered_json PostTokenRequest(int account, const nlohmann::ordered_json& body,
                                          const std::string& missingTokensPrefix, bool refreshTokenRequired);
  // Sends one request and records its outcome (a token request's reply with its token values
  // masked); the 2xx reply's JSON. A reply past the HTTP client's limit is an answer that fails
  // (its status kept), never "no answer".
  nlohmann::ordered_json Send(const platform::http::Request& request, bool tokenRequest = false);
  // Records the reply of an error status (unreadable as {"status_response":"error"}) and throws
  // its mapped failure.
  [[noreturn]] void FailOnErrorStatus(const platform::http::Response& response, bool tokenRequest);
  std::string WrappedFailure(const std::string& message, const std::string& tail) const;

  platform::http::HttpClient http_;
  platform::http::Proxy proxy_;
  std::string userAgent_ = "orrinset";

  int currentAccount_ = 1;
  std::string currentKey_;
  std::string accessToken_;

  std::string lastStatusCode_;
  std::string lastStatusText_;
  std::string lastReply_;
};

extern TDM_apiFACTORIAL* DM_apiFACTORIAL;
