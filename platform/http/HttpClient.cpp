#include "http/HttpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

namespace platform::http {

namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

void InitialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw TransportError(TransportError::Kind::Other, "the HTTP layer could not be initialised");
  });
}

// ASCII only, whatever the process's locale.
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The URL as it may appear in an error text: no user information, no query, no fragment.
std::string UrlForMessages(const std::string& url) {
  std::string shown = url.substr(0, url.find_first_of("?#"));
  const auto schemeEnd = shown.find("://");
  const auto authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
  const auto authorityEnd = std::min(shown.find('/', authorityStart), shown.size());
  const auto at = shown.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  if (at != std::string::npos) shown.erase(authorityStart, at + 1);
  return shown;
}

// " (POST http://host/path)": the request as an error text names it.
std::string ShownRequest(const Request& request) {
  return " (" + request.method + " " + UrlForMessages(request.url) + ")";
}

// RFC 7230 "token": the characters a method name may be made of.
bool IsToken(const std::string& text) {
  static const std::string extra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsAsciiAlnum(c) || extra.find(c) != std::string::npos;
  });
}

bool HasLineBreak(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "sha256//" and the Base64 of a SHA-256 digest (anything else curl would read as a file name).
bool IsPublicKeyPin(const std::string& pin) {
  static const std::string prefix = "sha256//";
  if (pin.rfind(prefix, 0) != 0 || pin.size() != prefix.size() + 44 || pin.back() != '=') return false;
  return std::all_of(pin.begin() + static_cast<std::ptrdiff_t>(prefix.size()), pin.end() - 1,
                     [](char c) { return IsAsciiAlnum(c) || c == '+' || c == '/'; });
}

void CheckRequest(const Request& request) {
  if (request.url.empty()) throw std::invalid_argument("HTTP request without a URL");
  if (!IsToken(request.method)) throw std::invalid_argument("HTTP request with an invalid method \"" + request.method + "\"");
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) throw std::invalid_argument("HTTP request with an invalid header name \"" + name + "\"");
    if (HasLineBreak(value)) throw std::invalid_argument("HTTP request header \"" + name + "\" contains a line break");
  }
  if (request.bearerToken && HasLineBreak(*request.bearerToken))
    throw std::invalid_argument("HTTP bearer token contains a line break");
  if (!request.pinnedPublicKey.empty() && !IsPublicKeyPin(request.pinnedPublicKey))
    throw std::invalid_argument("the pinned public key is not \"sha256//<base64>\"");
}

bool HasHeader(const Headers& headers, const std::string& name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualsIgnoringCase(h.first, name); });
}

bool MethodCarriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

const char* StandardReason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

TransportError::Kind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return TransportError::Kind::Tls;
    default:
      return TransportError::Kind::Other;
  }
}

// Collects the reply while curl receives it. A new status line (after an interim 1xx reply)
// starts the headers afresh, so only the final reply's headers are kept. A body announced or
// grown past maxBodyBytes stops the transfer and marks the reply as too large.
struct ReplyCollector {
  // Room for the headers of a usual reply, so that the list is not grown header by header.
  explicit ReplyCollector(std::size_t limit) : maxBodyBytes(limit) { response.headers.reserve(16); }

  std::size_t maxBodyBytes;
  bool tooLarge = false;
  std::optional<bool> announcedTooLarge;  // judged at the body's first bytes, after the final headers
  Response response;

  void HeaderLine(std::string_view raw) {
    const std::string_view line = Trim(raw);
    if (raw.substr(0, 5) == "HTTP/") {
      StatusLine(line);
    } else if (!raw.empty() && (raw[0] == ' ' || raw[0] == '\t') && !response.headers.empty()) {
      response.headers.back().second.append(" ").append(line);  // a folded continuation line
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      response.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
  }

  void StatusLine(std::string_view line) {
    response.headers.clear();
    response.reason.clear();
    const auto codeStart = line.find(' ');
    if (codeStart == std::string_view::npos) return;
    const auto reasonStart = line.find(' ', codeStart + 1);
    if (reasonStart != std::string_view::npos) response.reason = Trim(line.substr(reasonStart + 1));
  }

  // No exception may cross curl's C frames: a failure here (out of memory) aborts the transfer.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) noexcept {
    try {
      static_cast<ReplyCollector*>(self)->HeaderLine(std::string_view(data, size * count));
      return size * count;
    } catch (...) {
      return 0;
    }
  }

  bool LengthAnnouncedTooLarge() const {
    const std::string length = response.Header("Content-Length");
    unsigned long long announced = 0;
    const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), announced);
    return error == std::errc() && end == length.data() + length.size() && announced > maxBodyBytes;
  }

  // Returning less than was handed in stops the transfer.
  size_t BodyPart(const char* data, size_t bytes) {
    if (!announcedTooLarge) announcedTooLarge = LengthAnnouncedTooLarge();
    if (*announcedTooLarge || bytes > maxBodyBytes - response.body.size()) {
      tooLarge = true;
      return 0;
    }
    response.body.append(data, bytes);
    return bytes;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) noexcept {
    try {
      return static_cast<ReplyCollector*>(self)->BodyPart(data, size * count);
    } catch (...) {
      return 0;
    }
  }
};

template <typename Value>
void Set(CURL* curl, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) throw TransportError(KindOf(code), std::string("HTTP option refused: ") + curl_easy_strerror(code));
}

void AppendHeader(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) throw std::bad_alloc();
  list.release();
  list.reset(grown);
}

HeaderList BuildHeaders(const Request& request, bool sendsBody) {
  HeaderList list;
  for (const auto& [name, value] : request.headers)
    AppendHeader(list, value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends it empty
  if (request.bearerToken) AppendHeader(list, "Authorization: Bearer " + *request.bearerToken);
  // Without these, curl would add a form content type and a 100-continue handshake of its own.
  if (sendsBody && !HasHeader(request.headers, "Content-Type")) AppendHeader(list, "Content-Type:");
  if (!HasHeader(request.headers, "Expect")) AppendHeader(list, "Expect:");
  return list;
}

// A handle keeps its options from one request to the next, so every option a request may set
// is set or cleared by every request.

// POSTFIELDS, even a null one, makes curl's method POST; HTTPGET makes it GET again and clears
// the no-body flag of an earlier HEAD.
void SetMethodAndBody(CURL* curl, const Request& request, bool sendsBody) {
  const bool head = request.method == "HEAD";
  const bool withBody = sendsBody && !head;
  Set(curl, CURLOPT_POSTFIELDSIZE_LARGE, withBody ? static_cast<curl_off_t>(request.body.size()) : curl_off_t{-1});
  Set(curl, CURLOPT_POSTFIELDS, withBody ? request.body.data() : nullptr);
  if (!withBody) Set(curl, CURLOPT_HTTPGET, 1L);
  Set(curl, CURLOPT_NOBODY, head ? 1L : 0L);
  Set(curl, CURLOPT_CUSTOMREQUEST, head ? nullptr : request.method.c_str());
}

void SetBasicAuth(CURL* curl, const std::optional<BasicAuth>& auth) {
  Set(curl, CURLOPT_USERNAME, auth ? auth->username.c_str() : nullptr);
  Set(curl, CURLOPT_PASSWORD, auth ? auth->password.c_str() : nullptr);
}

void SetHttpVersion(CURL* curl, HttpVersion version) {
  const auto proxyType = version == HttpVersion::Http1_0 ? CURLPROXY_HTTP_1_0 : CURLPROXY_HTTP;
  Set(curl, CURLOPT_PROXYTYPE, static_cast<long>(proxyType));
  switch (version) {
    case HttpVersion::Unknown:
      Set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_NONE));
      return;
    case HttpVersion::Http1_0:
      Set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
      return;
    case HttpVersion::Http1_1:
      Set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      return;
    case HttpVersion::Http3:
      if (curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_3)) == CURLE_OK) return;
      [[fallthrough]];
    case HttpVersion::Http2:
      Set(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      return;
  }
}

// The version asked for applies through a proxy only; port 0 is the proxy's default port.
void SetProxy(CURL* curl, const Proxy& proxy) {
  const bool used = !proxy.server.empty();
  const bool withUser = used && !proxy.username.empty();
  // An empty proxy also keeps curl from taking one from the environment.
  Set(curl, CURLOPT_PROXY, proxy.server.c_str());
  Set(curl, CURLOPT_PROXYPORT, used && proxy.port > 0 ? static_cast<long>(proxy.port) : 0L);
  Set(curl, CURLOPT_PROXYUSERNAME, withUser ? proxy.username.c_str() : nullptr);
  Set(curl, CURLOPT_PROXYPASSWORD, withUser ? proxy.password.c_str() : nullptr);
  SetHttpVersion(curl, used ? proxy.version : HttpVersion::Unknown);
}

// With a pinned key, the key alone decides: curl checks the pin whatever the other two say, and
// the CA file stays curl's own.
void SetPeerVerification(CURL* curl, const Request& request) {
  const bool pinned = !request.pinnedPublicKey.empty();
  char* defaultCaFile = nullptr;  // built into curl; null when it has none
  curl_easy_getinfo(curl, CURLINFO_CAINFO, &defaultCaFile);
  Set(curl, CURLOPT_SSL_VERIFYPEER, pinned ? 0L : 1L);
  Set(curl, CURLOPT_SSL_VERIFYHOST, pinned ? 0L : 2L);
  Set(curl, CURLOPT_PINNEDPUBLICKEY, pinned ? request.pinnedPublicKey.c_str() : nullptr);
  Set(curl, CURLOPT_CAINFO, !pinned && !request.caFile.empty() ? request.caFile.c_str() : defaultCaFile);
}

void SetTransferTimeouts(CURL* curl, const Timeouts& timeouts) {
  Set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  Set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.transfer.count()));
}

// Everything of one request, pointers to its error text, headers and reply included.
void SetRequestOptions(CURL* curl, const Request& request, bool sendsBody, curl_slist* headers,
                       ReplyCollector& reply, char* errorText, const Timeouts& timeouts) {
  Set(curl, CURLOPT_ERRORBUFFER, errorText);
  Set(curl, CURLOPT_URL, request.url.c_str());
  SetMethodAndBody(curl, request, sendsBody);
  Set(curl, CURLOPT_HTTPHEADER, headers);
  SetBasicAuth(curl, request.basicAuth);
  SetPeerVerification(curl, request);
  SetProxy(curl, request.proxy);
  SetTransferTimeouts(curl, timeouts);
  Set(curl, CURLOPT_HEADERDATA, static_cast<void*>(&reply));
  Set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&reply));
}

// Once a request is over, its handle keeps no pointer into it.
void ForgetRequest(CURL* curl) noexcept {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
}

// What every request on a handle shares, set when the handle is made: only http and https,
// redirects returned, not followed, nothing logged, no signals; only basic authentication is
// sent (to the peer and to a proxy). Small writes (a request's head, then its body) go out at
// once, and a connection kept open while idle is probed, so a peer that vanished is noticed.
void SetLastingOptions(CURL* curl) {
  Set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(curl, CURLOPT_FOLLOWLOCATION, 0L);
  Set(curl, CURLOPT_VERBOSE, 0L);
  Set(curl, CURLOPT_NOSIGNAL, 1L);
  Set(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  Set(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  Set(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Set(curl, CURLOPT_TCP_NODELAY, 1L);
  Set(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  Set(curl, CURLOPT_HEADERFUNCTION, &ReplyCollector::OnHeader);
  Set(curl, CURLOPT_WRITEFUNCTION, &ReplyCollector::OnBody);
}

// What a connection is opened under, besides its peer: the trust that accepted the peer and the
// proxy that leads there.
struct Route {
  std::string caFile;
  std::string pinnedPublicKey;
  Proxy proxy;

  explicit Route(const Request& request)
      : caFile(request.caFile), pinnedPublicKey(request.pinnedPublicKey), proxy(request.proxy) {}
  bool operator==(const Route& other) const {
    const auto fields = [](const Route& r) {
      return std::tie(r.caFile, r.pinnedPublicKey, r.proxy.server, r.proxy.port, r.proxy.username,
                      r.proxy.password, r.proxy.version);
    };
    return fields(*this) == fields(other);
  }
};

}  // namespace

// The client's easy handles that wait between requests, each with the connections it keeps
// open. A request takes a handle whose connections were opened on its own route, so no
// connection accepted under one CA file, pin or proxy carries a request made under another; a
// handle serves one request at a time.
class HttpClient::Connections {
 public:
  class Lent;

  // An idle handle of that route, else a new one.
  EasyHandle Take(const Route& route) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (!(it->first == route)) continue;
        EasyHandle handle = std::move(it->second);
        idle_.erase(std::next(it).base());
        return handle;
      }
    }
    EasyHandle handle(curl_easy_init());
    if (!handle) throw TransportError(TransportError::Kind::Other, "the HTTP layer could not start a request");
    SetLastingOptions(handle.get());
    return handle;
  }

  // Back among the idle ones, holding nothing of the request it served; beyond kMaxIdle, the
  // handle idle longest is closed with its connections.
  void Give(EasyHandle handle, Route route) noexcept {
    ForgetRequest(handle.get());
    EasyHandle closed;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    try {
      idle_.emplace_back(std::move(route), std::move(handle));
    } catch (...) {
      return;  // out of memory: the handle closes
    }
    if (idle_.size() > kMaxIdle) {
      closed = std::move(idle_.front().second);
      idle_.erase(idle_.begin());
    }
  }

 private:
  static constexpr std::size_t kMaxIdle = 4;
  std::mutex mutex_;
  std::vector<std::pair<Route, EasyHandle>> idle_;  // the one idle longest first
};

// A handle lent to one request, given back whatever way the request ends.
class HttpClient::Connections::Lent {
 public:
  Lent(Connections& connections, const Request& request)
      : connections_(connections), route_(request), handle_(connections.Take(route_)) {}
  ~Lent() { connections_.Give(std::move(handle_), std::move(route_)); }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  CURL* get() const { return handle_.get(); }

 private:
  Connections& connections_;
  Route route_;
  EasyHandle handle_;
};

std::string Response::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (EqualsIgnoringCase(key, name)) return value;
  return {};
}

HttpClient::HttpClient(Timeouts timeouts, std::size_t maxReplyBytes)
    : timeouts_(timeouts), maxReplyBytes_(maxReplyBytes), connections_(std::make_unique<Connections>()) {
  InitialiseCurlOnce();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Response HttpClient::Send(const Request& request) const {
  CheckRequest(request);
  const Connections::Lent curl(*connections_, request);

  const bool sendsBody = !request.body.empty() || MethodCarriesBody(request.method);
  const HeaderList headers = BuildHeaders(request, sendsBody);
  ReplyCollector reply(maxReplyBytes_);
  char errorText[CURL_ERROR_SIZE] = {};
  SetRequestOptions(curl.get(), request, sendsBody, headers.get(), reply, errorText, timeouts_);

  const CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK && !reply.tooLarge) {
    const std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    throw TransportError(KindOf(code), text + ShownRequest(request));
  }

  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  reply.response.status = static_cast<int>(status);
  if (reply.response.reason.empty()) reply.response.reason = StandardReason(reply.response.status);
  if (reply.tooLarge) {
    throw ReplyTooLarge(reply.response.status, reply.response.reason,
                        "the reply body is larger than " + std::to_string(maxReplyBytes_) + " bytes" +
                            ShownRequest(request));
  }
  return std::move(reply.response);
}

std::string PercentEncode(std::string_view text, bool (*keep)(char)) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    if (keep(c)) {
      encoded += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    encoded += '%';
    encoded += hex[byte >> 4];
    encoded += hex[byte & 0x0F];
  }
  return encoded;
}

std::string UrlEncode(const std::string& text) {
  return PercentEncode(text, [](char c) {
    return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
  });
}

}  // namespace platform::http
