// The REST client the peers are called through, over libcurl. One request, one reply; a reply
// with any HTTP status (4xx and 5xx included) is a reply. A request that got no HTTP answer at
// all (connection refused, name not resolved, TLS refused, time-out) throws TransportError.
// TLS peers are always verified (optionally against a CA file); redirects are not followed;
// nothing is logged.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct BasicAuth {
  std::string username;
  std::string password;
};

// The HTTP version asked for when a proxy is used (the proxy settings' "protocol version",
// stored as the index 0 to 4). Unknown leaves the choice to the HTTP layer; HTTP/2 is used on
// TLS connections only; HTTP/3 falls back to HTTP/2 where the HTTP layer cannot do it.
enum class HttpVersion { Unknown = 0, Http1_0 = 1, Http1_1 = 2, Http2 = 3, Http3 = 4 };

struct Proxy {
  std::string server;  // host name or address; empty means no proxy
  int port = 0;        // 0: the HTTP layer's default proxy port
  std::string username;  // sent with basic authentication when not empty
  std::string password;
  HttpVersion version = HttpVersion::Unknown;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;      // sent as given, in order
  std::string body;     // sent when not empty (or when the method is POST/PUT/PATCH)
  std::optional<BasicAuth> basicAuth;  // sent with the first request, not after a challenge
  std::optional<std::string> bearerToken;
  Proxy proxy;
  std::string caFile;   // extra CA certificate(s) to trust; empty: the system's store
};

struct Response {
  int status = 0;
  std::string reason;   // the status line's text ("Bad Request"); the usual text of the status
                        // when the line carries none (HTTP/2)
  Headers headers;      // as received, in order
  std::string body;
  // First header of that name (case-insensitive), or empty.
  std::string Header(const std::string& name) const;
};

class TransportError : public std::runtime_error {
 public:
  enum class Kind { Timeout, Connect, Tls, Other };
  TransportError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds transfer{60000};
};

class HttpClient {
 public:
  explicit HttpClient(Timeouts timeouts = {});
  const Timeouts& timeouts() const { return timeouts_; }
  void SetTimeouts(Timeouts timeouts) { timeouts_ = timeouts; }
  // Throws TransportError when no HTTP answer came (a malformed URL or an unsupported scheme
  // included: Kind::Other); its text is the HTTP layer's error text followed by the method and
  // the URL without user information and query. Throws std::invalid_argument for a request that
  // cannot be sent at all: an empty URL, a method that is not an HTTP token, or a header with a
  // line break. Only http and https are spoken. Safe to call from several threads at once.
  Response Send(const Request& request) const;

 private:
  Timeouts timeouts_;
};

// `text` with every byte for which `keep` is false written as "%" and two upper-case hex digits
// (a UTF-8 character byte by byte).
std::string PercentEncode(std::string_view text, bool (*keep)(char));

// A value for a URL path segment or query: everything but the unreserved characters of RFC 3986
// and ":" (which paths and queries may carry, so times read naturally) percent-encoded; "+", "/",
// "&", "=", "?", "#" and the rest are encoded.
std::string UrlEncode(const std::string& text);

}  // namespace platform::http
