// What every fake peer shares: the record of a request received, query and Base64 helpers, and
// the loopback server that serves a fake on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fakes {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// One request as a fake received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded, base path included
  std::string target;  // as received: encoded path and query
  std::string query;   // "a=1&b=2" as received (still encoded), without "?"
  NameValues headers;
  std::string body;
  // First header of that name (case-insensitive), or empty.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// The request's method, path, target, query, body and headers; without clientHeadersOnly all
// headers, with it not those cpp-httplib adds itself (REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR, LOCAL_PORT).
RecordedRequest RecordRequest(const httplib::Request& req, bool clientHeadersOnly = false);

bool EqualsIgnoreCase(const std::string& a, const std::string& b);
// The query parameters of a query text, decoded ("%XX", "+" for a space), in order; empty items
// are skipped and an item without "=" has an empty value.
NameValues QueryParams(const std::string& query);
// The value of the first pair of that name, or std::nullopt.
std::optional<std::string> FirstValue(const NameValues& pairs, const std::string& name);

// The fakes' own Base64 (standard alphabet, "=" padding), independent of the product's.
std::string FakeBase64Encode(const std::string& bytes);
// Throws std::invalid_argument on anything that is not padded Base64.
std::string FakeBase64Decode(const std::string& text);
// The "Authorization" value of HTTP basic authentication: "Basic " + Base64("user:password").
std::string BasicAuthorization(const std::string& username, const std::string& password);

// Ends, from within its handler, the connection that `req` came on to the fake on `port`, as a
// peer that fails while answering: the client gets the start of a reply head, then the end of
// the connection, so it has no answer and does not send the request again.
void CutConnection(const httplib::Request& req, int port);

// A cpp-httplib server on 127.0.0.1 that hands every request (any method, any path) to one
// handler, served on its own thread. Stop() ends the serving, ends the connections that clients
// keep open and cuts every Wait() short. A client's connection stays open for any number of
// requests, idle for a second at most, and replies are sent without delay (TCP_NODELAY).
class LoopbackServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free one) and serves until Stop(); returns once serving.
  // Throws std::runtime_error("<owner>: cannot bind 127.0.0.1:<port>"). With ignoreBrokenPipe
  // the serving threads block SIGPIPE, so a write to a connection closed on purpose fails with
  // EPIPE instead of killing the process.
  void Start(std::unique_ptr<httplib::Server> server, Handler handler, int port, const std::string& owner,
             bool ignoreBrokenPipe = false);
  int Port() const { return port_; }
  // Waits this long, or less when Stop() comes first.
  void Wait(std::chrono::milliseconds delay);
  // Stops serving, ends the connections still open (their requests' replies still go out) and
  // joins the serving thread; later calls do nothing.
  void Stop();

 private:
  int port_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
};

}  // namespace fakes
