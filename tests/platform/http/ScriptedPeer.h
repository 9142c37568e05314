// A loopback HTTP/1.1 peer written by hand, for what a real server will not do on purpose: the
// test's script answers each request it reads, and may keep the connection, close it, leave the
// request unanswered or send part of a reply. Every request read is recorded with the connection
// it came on; connections are counted as they are accepted.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
 public:
  struct Received {
    int connection = 0;  // counts the accepted connections from 0
    std::string method;
    std::string target;
    std::string head;  // the request line and the headers as they came
    std::string body;
    // The value of the first header of that name (case-insensitive), or "<absent>".
    std::string Header(const std::string& name) const;
  };
  enum class Then { KeepOpen, Close };
  // Given each request read (`number` counts them from 0 over all connections); writes what
  // goes back into `reply`, which may be nothing or part of a reply.
  using Script = std::function<Then(const Received& request, int number, std::string& reply)>;

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }
  int accepted() const;
  std::vector<Received> received() const;
  // Closes every open connection, as a peer ending idle connections does, and returns once
  // they are closed.
  void CloseConnections();

  // A complete reply with this status and body; the connection stays usable.
  static std::string Reply(int status, const std::string& body, const std::string& extraHeaders = "");

 private:
  void AcceptLoop();
  void Serve(int socket, int connection);
  bool ReadRequest(int socket, std::string& pending, Received& request);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable closed_;
  std::vector<int> open_;  // sockets of the connections being served
  std::vector<Received> received_;
  int accepted_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

inline std::string ScriptedPeer::Received::Header(const std::string& name) const {
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
  };
  const std::string wanted = "\r\n" + lower(name) + ":";
  const std::string lowered = lower(head);
  const auto at = lowered.find(wanted);
  if (at == std::string::npos) return "<absent>";
  const auto start = head.find_first_not_of(' ', at + wanted.size());
  return head.substr(start, head.find("\r\n", start) - start);
}

inline ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the scripted peer cannot listen on loopback");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

inline ScriptedPeer::~ScriptedPeer() {
  shutdown(listener_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  close(listener_);
  CloseConnections();
  for (auto& thread : threads_) thread.join();
}

inline int ScriptedPeer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

inline std::vector<ScriptedPeer::Received> ScriptedPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

inline void ScriptedPeer::CloseConnections() {
  std::unique_lock lock(mutex_);
  for (const int socket : open_) shutdown(socket, SHUT_RDWR);
  closed_.wait(lock, [this] { return open_.empty(); });
}

inline std::string ScriptedPeer::Reply(int status, const std::string& body, const std::string& extraHeaders) {
  return "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extraHeaders + "\r\n" + body;
}

inline void ScriptedPeer::AcceptLoop() {
  for (;;) {
    const int socket = accept(listener_, nullptr, nullptr);
    if (socket < 0) return;
    std::lock_guard lock(mutex_);
    open_.push_back(socket);
    threads_.emplace_back([this, socket, connection = accepted_++] { Serve(socket, connection); });
  }
}

inline void ScriptedPeer::Serve(int socket, int connection) {
  std::string pending;
  Received request;
  request.connection = connection;
  while (ReadRequest(socket, pending, request)) {
    int number = 0;
    {
      std::lock_guard lock(mutex_);
      number = static_cast<int>(received_.size());
      received_.push_back(request);
    }
    std::string reply;
    const Then then = script_(request, number, reply);
    if (!reply.empty()) send(socket, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (then == Then::Close) break;
  }
  std::lock_guard lock(mutex_);
  close(socket);
  open_.erase(std::find(open_.begin(), open_.end(), socket));
  closed_.notify_all();
}

// Reads one request (head, then a body of its Content-Length) into `request`; false at the end
// of the connection.
inline bool ScriptedPeer::ReadRequest(int socket, std::string& pending, Received& request) {
  const auto fill = [&] {
    char buffer[65536];
    const ssize_t got = recv(socket, buffer, sizeof buffer, 0);
    if (got > 0) pending.append(buffer, static_cast<size_t>(got));
    return got > 0;
  };
  std::size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  request.head = pending.substr(0, headEnd + 2);
  pending.erase(0, headEnd + 4);
  const auto methodEnd = request.head.find(' ');
  request.method = request.head.substr(0, methodEnd);
  request.target = request.head.substr(methodEnd + 1, request.head.find(' ', methodEnd + 1) - methodEnd - 1);
  const std::string length = request.Header("Content-Length");
  const std::size_t bodyBytes = length == "<absent>" ? 0 : std::stoul(length);
  while (pending.size() < bodyBytes)
    if (!fill()) return false;
  request.body = pending.substr(0, bodyBytes);
  pending.erase(0, bodyBytes);
  return true;
}
