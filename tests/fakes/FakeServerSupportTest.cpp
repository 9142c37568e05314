// The loopback server every fake runs on, with a client that keeps its connection: requests on
// that connection are answered without delay, stopping the server does not wait for it, and a
// connection cut on purpose is a failure of that one request.
#include "fakes/FakeServerSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http/HttpClient.h"

using namespace std::chrono_literals;

namespace {

// Answers "ok" to every request but those to "/cut", whose connection it cuts.
class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServerTest() {
    server_.Start(
        std::make_unique<httplib::Server>(),
        [this](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mutex_);
            clientPorts_.insert(req.remote_port);
            paths_.push_back(req.path);
          }
          if (req.path == "/cut") {
            fakes::CutConnection(req, server_.Port());
            return;
          }
          res.set_content("ok", "text/plain");
        },
        0, "LoopbackServerTest");
  }

  std::string Send(const std::string& path = "/") {
    platform::http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
    return client_.Send(request).body;
  }

  std::vector<std::string> Paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

  std::size_t ClientPorts() {
    std::lock_guard lock(mutex_);
    return clientPorts_.size();
  }

  std::mutex mutex_;
  std::set<int> clientPorts_;
  std::vector<std::string> paths_;
  fakes::LoopbackServer server_;
  platform::http::HttpClient client_;
};

}  // namespace

// A reply written in parts (head, then body) must not wait for the client's delayed
// acknowledgement of the first part (some 40 ms a request).
TEST_F(LoopbackServerTest, RequestsOnAKeptConnectionAreAnsweredWithoutDelay) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Send(), "ok");
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_LT(ClientPorts(), 20u);  // the requests shared connections
  EXPECT_LT(elapsed, 300ms);
}

// The server would otherwise wait out its keep-alive time-out (a second) for the next request.
TEST_F(LoopbackServerTest, StopEndsKeptConnectionsAtOnce) {
  ASSERT_EQ(Send(), "ok");

  const auto start = std::chrono::steady_clock::now();
  server_.Stop();
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_LT(elapsed, 500ms);
}

// Also on a connection that served before, where a client may send again a request whose
// connection ended before any reply byte.
TEST_F(LoopbackServerTest, ACutConnectionFailsItsRequestWhichIsNotSentAgain) {
  ASSERT_EQ(Send(), "ok");

  EXPECT_THROW(Send("/cut"), platform::http::TransportError);

  EXPECT_EQ(Send(), "ok");
  EXPECT_EQ(Paths(), (std::vector<std::string>{"/", "/cut", "/"}));
}
