// Runs a cpp-httplib server (plain or TLS) on 127.0.0.1 at a free port in its own thread for
// the life of the object.
#pragma once

#include <httplib.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "support/TestSupport.h"

class LoopbackServer {
 public:
  explicit LoopbackServer(httplib::Server& server) : server_(server) {
    server_.set_tcp_nodelay(true);  // a reply's head and body go out at once on a kept connection
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!testsupport::WaitFor([this] { return server_.is_running(); }, std::chrono::seconds(5)))
      throw std::runtime_error("the loopback server did not start");
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Url(const std::string& path) const { return Url("http", path); }

 private:
  httplib::Server& server_;
  int port_ = 0;
  std::thread thread_;
};
