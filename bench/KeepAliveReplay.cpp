/*
 * Sends logged requests again through one libcurl handle and counts requests, new connections and
 * differing statuses. Replay walks the log in order and gives each request to
 * KeepAliveClient::Send, which builds the headers, sets the method and body, and performs the
 * transfer. The handle and the session id live across requests: OnHeader stores an id when an
 * answer carries one, and HeadersOf puts it into later requests that had such a header. Options
 * also stay set on the handle, so each Send must overwrite what the one before it left.
 */
#include "KeepAliveReplay.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fakes/FakeServerSupport.h"

namespace bench {

namespace {

constexpr const char* kSessionHeader = "bs-session-id";

// Headers the client writes itself for every request, or the server adds to its record.
bool WrittenAgain(const std::string& name) {
  for (const char* own : {"Host", "Content-Length", "Connection", "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                          "LOCAL_PORT"}) {
    if (fakes::EqualsIgnoreCase(name, own)) return true;
  }
  return false;
}

// POST, PUT and PATCH count even with an empty body, so they go out with a length of 0; another
// method, such as DELETE, counts when it has a body.
bool SendsBody(const LoggedRequest& request) {
  return !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The logged headers, the session id replaced by the latest one answered; libcurl's own headers
// that the service's request lacked are turned off ("Name:").
HeaderList HeadersOf(const LoggedRequest& request, const std::string& session) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (WrittenAgain(name)) continue;
    // Until an answer has handed out an id, the logged one is sent as it stands.
    const bool isSession = fakes::EqualsIgnoreCase(name, kSessionHeader) && !session.empty();
    // curl_slist_append copies the text, so the temporary string may go at the end of the
    // statement.
    list = curl_slist_append(list, (name + ": " + (isSession ? session : value)).c_str());
  }
  // libcurl may add these by itself: Accept by default, Content-Type for a form post and Expect
  // for a larger body.
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    bool logged = false;
    for (const auto& header : request.headers) logged = logged || fakes::EqualsIgnoreCase(header.first, own);
    if (!logged) list = curl_slist_append(list, (std::string(own) + ":").c_str());
  }
  return HeaderList(list);
}

// One libcurl handle for the whole replay: its connection cache keeps one connection per peer.
class KeepAliveClient {
 public:
  KeepAliveClient() : curl_(curl_easy_init()) {
    if (curl_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    // Keeps libcurl from using signals for its timeouts, which matters in a process with several
    // threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &KeepAliveClient::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &KeepAliveClient::OnHeader);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  }
  ~KeepAliveClient() { curl_easy_cleanup(curl_); }
  // libcurl holds this object's address for its callbacks, and the handle must be cleaned up once,
  // so the client cannot be copied.
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // Sends the request and reads its whole answer; gives the status.
  int Send(const LoggedRequest& request, int port) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + request.target;
    // libcurl keeps a pointer to the list, not a copy, so `headers` must live until
    // curl_easy_perform returns.
    const HeaderList headers = HeadersOf(request, session_);
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers.get());
    SetMethod(request);
    const CURLcode result = curl_easy_perform(curl_);
    if (result != CURLE_OK) {
      throw std::runtime_error(std::string("replay: ") + curl_easy_strerror(result) + " on " + request.method +
                               " " + url);
    }
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // Counts the connections opened for this transfer alone: 0 when a kept one was used. Eight
    // requests over one connection add up to 1.
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &connects);
    connections_ += static_cast<std::size_t>(connects);
    return static_cast<int>(status);
  }

  std::size_t Connections() const { return connections_; }

 private:
  void SetMethod(const LoggedRequest& request) {
    if (request.method == "HEAD") {
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
    } else if (SendsBody(request)) {
      // Undoes the NOBODY that an earlier HEAD left on the handle.
      curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // The body is not copied, so the request must outlive the transfer. The size set above lets
      // it contain zero bytes.
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    // Replaces the method name that the options above imply: a PUT is set up as a POST and renamed
    // here.
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<KeepAliveClient*>(self)->body_.append(data, size * count);
    // Any other count would make libcurl abort the transfer.
    return size * count;
  }

  // Keeps the session id of an answer that hands one out.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    const std::string line(data, size * count);
    const auto colon = line.find(':');
    if (colon != std::string::npos && fakes::EqualsIgnoreCase(line.substr(0, colon), kSessionHeader)) {
      // For "bs-session-id: abc\r\n" the colon is at 13, begin at 15 and end at 17, giving "abc".
      // With an empty value end falls before begin, and the id held so far stays.
      const auto begin = line.find_first_not_of(' ', colon + 1);
      const auto end = line.find_last_not_of("\r\n ");
      if (begin != std::string::npos && end >= begin) {
        static_cast<KeepAliveClient*>(self)->session_ = line.substr(begin, end - begin + 1);
      }
    }
    return size * count;
  }

  CURL* curl_;
  std::string body_;
  std::string session_;
  std::size_t connections_ = 0;
};

}  // namespace

ReplayOutcome Replay(const std::vector<LoggedRequest>& requests, const std::map<Peer, int>& ports) {
  KeepAliveClient client;
  ReplayOutcome outcome;
  for (const auto& request : requests) {
    // A peer without a port in the map makes at() throw std::out_of_range.
    const int status = client.Send(request, ports.at(request.peer));
    // A logged status of 0 means that none is known, so it is not compared.
    if (request.status != 0 && status != request.status) ++outcome.differing;
    ++outcome.requests;
  }
  outcome.connections = client.Connections();
  return outcome;
}

}  // namespace bench
