/*
 * Gives the fakes their common ground: turning a cpp-httplib request into a plain record, decoding
 * queries, Base64, and running a server on a background thread. LoopbackServer binds in Start,
 * serves until Stop and lets handlers sleep in an interruptible Wait. Both Stop and CutConnection
 * reach open connections through the process's own descriptor table, where they pick out sockets
 * by local address and port.
 */
#include "fakes/FakeServerSupport.h"

#include <httplib.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>

namespace fakes {

namespace {

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsServerHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Returns -1 for a character that is not a hex digit, which DecodeQueryText uses to recognise a
// broken escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a%26b+c" into "a&b c". An incomplete or invalid escape such as "%4" or "%zz" is kept as
// it stands.
std::string DecodeQueryText(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void BlockBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

// The client's port when `fd` is a connection accepted on 127.0.0.1:port (a connected socket
// with that local address; neither the listening socket nor a client's own).
std::optional<int> ClientPortIfAcceptedOn(int fd, int port) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  // A descriptor that is not a socket fails getsockname. A client's own end in this process is
  // ruled out by its local port, since there the fake's port is the peer's.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
      ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return std::nullopt;
  int listening = 0;
  length = sizeof listening;
  // The listening socket has the same local address and port as the connections it accepts, so
  // only this option tells them apart.
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening != 0) return std::nullopt;
  sockaddr_in peer{};
  length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  return ntohs(peer.sin_port);
}

// Calls `act` for every connection accepted on 127.0.0.1:port, with a duplicate of its
// descriptor (which cannot turn into another file meanwhile) and the client's port.
void ForEachConnectionAcceptedOn(int port, const std::function<void(int fd, int clientPort)>& act) {
  DIR* descriptors = opendir("/proc/self/fd");
  if (descriptors == nullptr) return;
  while (const dirent* entry = readdir(descriptors)) {
    // Skips "." and "..", since the descriptors are listed as numbers.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int copy = fcntl(std::atoi(entry->d_name), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    if (const auto clientPort = ClientPortIfAcceptedOn(copy, port)) act(copy, *clientPort);
    // Closes only the duplicate; the connection lives on through the original descriptor. A
    // shutdown done by `act` still takes effect, because both refer to the same socket.
    close(copy);
  }
  closedir(descriptors);
}

}  // namespace

// --- requests ---

std::string RecordedRequest::Header(const std::string& name) const {
  // A missing header and one with an empty value both give an empty string; HasHeader tells them
  // apart.
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return EqualsIgnoreCase(header.first, name); });
}

RecordedRequest RecordRequest(const httplib::Request& req, bool clientHeadersOnly) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  record.target = req.target;
  const auto mark = req.target.find('?');
  // Without a "?" the query stays empty.
  if (mark != std::string::npos) record.query = req.target.substr(mark + 1);
  for (const auto& [key, value] : req.headers) {
    if (!clientHeadersOnly || !IsServerHeader(key)) record.headers.emplace_back(key, value);
  }
  record.body = req.body;
  return record;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits at "&" and at the first "=" before decoding, so an escaped "%26" or "%3D" stays inside
// its value. For "a=1&&k=x=y" the result is ("a","1") and ("k","x=y").
NameValues QueryParams(const std::string& query) {
  NameValues params;
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const auto equals = item.find('=');
    if (!item.empty()) {
      params.emplace_back(DecodeQueryText(item.substr(0, equals)),
                          equals == std::string::npos ? std::string() : DecodeQueryText(item.substr(equals + 1)));
    }
    // Steps past the "&". After the last item, end is the query's size, so this goes one beyond it
    // and ends the loop.
    at = end + 1;
  }
  return params;
}

std::optional<std::string> FirstValue(const NameValues& pairs, const std::string& name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// --- Base64 ---

std::string FakeBase64Encode(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  // Each three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" becomes
  // "TWFu". Testing i + 2 against the size avoids an unsigned underflow on short input.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two left give three and "=": "M" becomes "TQ==",
  // "Ma" becomes "TWE=".
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padding is counted first, decoded as zero bits and cut off at the end: "TQ==" yields the bytes
// 'M', 0, 0, and the last two are dropped. Empty text gives an empty result.
std::string FakeBase64Decode(const std::string& text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("not Base64");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  unsigned n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned sextet = 0;
    if (i < text.size() - pad) {
      // strchr also finds the alphabet's terminating zero, so a NUL character has to be refused
      // separately. An "=" before the counted padding is not in the alphabet and throws as well.
      const char* p = text[i] == '\0' ? nullptr : std::strchr(kAlphabet, text[i]);
      if (p == nullptr) throw std::invalid_argument("not Base64");
      sextet = static_cast<unsigned>(p - kAlphabet);
    }
    n = (n << 6) | sextet;
    if (i % 4 == 3) {
      out += static_cast<char>((n >> 16) & 0xFF);
      out += static_cast<char>((n >> 8) & 0xFF);
      out += static_cast<char>(n & 0xFF);
      n = 0;
    }
  }
  out.resize(out.size() - pad);
  return out;
}

std::string BasicAuthorization(const std::string& username, const std::string& password) {
  // For "u" and "p" this gives "Basic dTpw".
  return "Basic " + FakeBase64Encode(username + ":" + password);
}

// --- connections ---

void CutConnection(const httplib::Request& req, int port) {
  // A whole status line and one header: less, and the client may take the request for one that
  // met a connection closed just before, and send it again.
  static const std::string kHeadStart = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\n";
  ForEachConnectionAcceptedOn(port, [&](int fd, int clientPort) {
    // All connections to the fake share its address and port, so the client's port singles out the
    // one that carried this request.
    if (clientPort != req.remote_port) return;
    // The head lacks its closing blank line, so the client can't take it for a complete reply.
    // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE.
    send(fd, kHeadStart.data(), kHeadStart.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_RDWR);
  });
}

// --- LoopbackServer ---

LoopbackServer::LoopbackServer() = default;

// A std::thread destroyed while still joinable would terminate the process, so the destructor
// stops and joins.
LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start(std::unique_ptr<httplib::Server> server, Handler handler, int port,
                           const std::string& owner, bool ignoreBrokenPipe) {
  server_ = std::move(server);
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_timeout(1);
  // A kept connection serves as many requests as its client sends, and a reply leaves at once
  // instead of waiting for the acknowledgement of its header.
  server_->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
  server_->set_tcp_nodelay(true);

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  // Thrown before the thread exists, so a later Stop() finds nothing to join.
  if (port_ <= 0) throw std::runtime_error(owner + ": cannot bind 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this, ignoreBrokenPipe] {
    // The worker threads, started from here, inherit this thread's signal mask.
    if (ignoreBrokenPipe) BlockBrokenPipe();
    server_->listen_after_bind();
  });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LoopbackServer::Wait(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping and after every wake-up: a Wait begun after Stop()
  // returns at once, and a spurious wake-up doesn't shorten the delay.
  stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

void LoopbackServer::Stop() {
  {
    // Setting the flag under the mutex keeps a Wait from missing the notification between its test
    // of the flag and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  // Delayed handlers must wake before the join below, which would otherwise last as long as their
  // delays.
  stopping_.notify_all();
  if (server_) server_->stop();
  // True after an earlier Stop(), or when Start never got as far as the thread.
  if (!thread_.joinable()) return;
  // A worker waiting for a kept connection's next request sees it end at once instead of after
  // the keep-alive time-out; a reply still being written goes out.
  ForEachConnectionAcceptedOn(port_, [](int fd, int) { shutdown(fd, SHUT_RD); });
  thread_.join();
}

}  // namespace fakes
