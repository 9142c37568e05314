// The REST client the peers are called through, over libcurl. One request, one reply; a reply
// with any HTTP status (4xx and 5xx included) is a reply. A request that got no HTTP answer at
// all (connection refused, name not resolved, TLS refused, time-out) throws TransportError.
// A reply whose body goes past the client's limit (64 MiB unless the constructor says otherwise)
// is stopped while it arrives and throws ReplyTooLarge: an answer came, but it cannot be read.
// TLS peers are always verified: against the system's CA store or a CA file, or, when the
// request pins a public key, by that key alone; redirects are not followed; nothing is logged.
//
// A client keeps its connections open between requests (HTTP keep-alive) and sends the next
// request to the same peer on one of them, but only on a connection that was opened under the
// same CA file, pinned key and proxy. A connection the peer has closed meanwhile is replaced by a
// new one. A request whose connection had served an earlier request and died before the reply's
// status line came whole (in practice: before any byte of it) is sent once more, on a new
// connection, whatever its method; no other request is ever sent twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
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
  // "sha256//<base64>" of the peer's public key: when set, the peer is accepted by that key
  // alone (no CA and no name check, caFile unused); empty: the usual verification.
  std::string pinnedPublicKey;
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

// The peer answered with this status, but the body went past the client's limit (announced by
// Content-Length or while arriving), so the transfer was stopped and the body is not kept. The
// text names the limit, the method and the URL as TransportError does.
class ReplyTooLarge : public std::runtime_error {
 public:
  ReplyTooLarge(int status, std::string reason, const std::string& text)
      : std::runtime_error(text), status_(status), reason_(std::move(reason)) {}
  int status() const { return status_; }
  const std::string& reason() const { return reason_; }

 private:
  int status_;
  std::string reason_;
};

inline constexpr std::size_t kDefaultMaxReplyBytes = 64u * 1024u * 1024u;

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds transfer{60000};
};

class HttpClient {
 public:
  explicit HttpClient(Timeouts timeouts = {}, std::size_t maxReplyBytes = kDefaultMaxReplyBytes);
  ~HttpClient();  // closes the connections kept open
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  const Timeouts& timeouts() const { return timeouts_; }
  void SetTimeouts(Timeouts timeouts) { timeouts_ = timeouts; }
  // The largest reply body accepted, in bytes.
  std::size_t maxReplyBytes() const { return maxReplyBytes_; }
  // Throws TransportError when no HTTP answer came (a malformed URL or an unsupported scheme
  // included: Kind::Other); its text is the HTTP layer's error text followed by the method and
  // the URL without user information and query. Throws ReplyTooLarge when the body goes past
  // maxReplyBytes(). Throws std::invalid_argument for a request that
  // cannot be sent at all: an empty URL, a method that is not an HTTP token, a header with a
  // line break, or a pinned public key that is not "sha256//<base64>". Only http and https are
  // spoken. Safe to call from several threads at once: each request has a connection to itself.
  Response Send(const Request& request) const;

 private:
  class Connections;

  Timeouts timeouts_;
  std::size_t maxReplyBytes_;
  std::unique_ptr<Connections> connections_;
};

// `text` with every byte for which `keep` is false written as "%" and two upper-case hex digits
// (a UTF-8 character byte by byte).
std::string PercentEncode(std::string_view text, bool (*keep)(char));

// A value for a URL path segment or query: everything but the unreserved characters of RFC 3986
// and ":" (which paths and queries may carry, so times read naturally) percent-encoded; "+", "/",
// "&", "=", "?", "#" and the rest are encoded.
std::string UrlEncode(const std::string& text);

}  // namespace platform::http
