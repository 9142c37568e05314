// One client keeps its connections to a peer open between requests: what each request carries
// is its own, a connection the peer ended is replaced without a failure, and a request is sent
// again only where it got no reply byte on a connection that had served before.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "http/HttpClient.h"
#include "platform/http/Requests.h"
#include "platform/http/ScriptedPeer.h"

using namespace platform::http;
using namespace std::chrono_literals;
using Then = ScriptedPeer::Then;

namespace {

// Answers each request with its own target as the body and keeps the connection.
Then AnswerWithTarget(const ScriptedPeer::Received& request, int, std::string& reply) {
  reply = ScriptedPeer::Reply(200, request.target);
  return Then::KeepOpen;
}

// "POST /1 body on 0": each request the peer read, with the connection it came on.
std::vector<std::string> Arrivals(const ScriptedPeer& peer) {
  std::vector<std::string> arrivals;
  for (const auto& request : peer.received())
    arrivals.push_back(request.method + " " + request.target + (request.body.empty() ? "" : " " + request.body) +
                       " on " + std::to_string(request.connection));
  return arrivals;
}

}  // namespace

TEST(ConnectionReuseTest, NothingOfOneRequestCarriesIntoTheNextOnTheSameConnection) {
  ScriptedPeer peer(AnswerWithTarget);
  const HttpClient client;
  Request post = Call(peer.Url("/1"), "POST", R"({"a":1})");
  post.headers = {{"X-Only-First", "1"}, {"Content-Type", "application/json"}};
  post.basicAuth = BasicAuth{"user", "pass"};
  Request head = Call(peer.Url("/2"), "HEAD");
  head.bearerToken = "tok";

  EXPECT_EQ(client.Send(post).body, "/1");
  EXPECT_EQ(client.Send(head).status, 200);
  EXPECT_EQ(client.Send(Call(peer.Url("/3"))).body, "/3");  // a body again after HEAD

  EXPECT_EQ(peer.accepted(), 1);
  const auto received = peer.received();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].Header("Authorization"), "Basic dXNlcjpwYXNz");
  EXPECT_EQ(received[1].method, "HEAD");
  EXPECT_EQ(received[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(received[1].Header("X-Only-First"), "<absent>");
  EXPECT_EQ(received[2].method, "GET");
  for (const char* name : {"Authorization", "X-Only-First", "Content-Type", "Content-Length"})
    EXPECT_EQ(received[2].Header(name), "<absent>") << name;
  EXPECT_EQ(received[2].body, "");
}

TEST(ConnectionReuseTest, AProxyOfOneRequestIsNotUsedByTheNext) {
  ScriptedPeer proxy(AnswerWithTarget);
  ScriptedPeer direct(AnswerWithTarget);
  const HttpClient client;
  Request viaProxy = Call("http://backend.invalid/p");
  viaProxy.proxy.server = "127.0.0.1";
  viaProxy.proxy.port = proxy.port();
  viaProxy.proxy.username = "proxy user";
  viaProxy.proxy.password = "pw";
  Request viaProxyWithoutUser = viaProxy;
  viaProxyWithoutUser.proxy.username.clear();

  client.Send(viaProxy);
  EXPECT_EQ(client.Send(Call(direct.Url("/d"))).body, "/d");
  client.Send(viaProxyWithoutUser);

  EXPECT_EQ(Arrivals(direct), std::vector<std::string>{"GET /d on 0"});
  const auto atProxy = proxy.received();
  ASSERT_EQ(atProxy.size(), 2u);
  EXPECT_EQ(atProxy[0].Header("Proxy-Authorization"), "Basic cHJveHkgdXNlcjpwdw==");
  EXPECT_EQ(atProxy[1].Header("Proxy-Authorization"), "<absent>");
}

// Whatever the peer does with its connections, every request arrives once and gets its reply.
TEST(ConnectionReuseTest, PeersThatEndConnectionsGetEachRequestOnce) {
  struct Case {
    const char* name;
    ScriptedPeer::Script script;
    bool closeBetweenRequests;
    std::vector<std::string> arrivals;
  };
  const std::vector<Case> cases = {
      {"a peer that keeps the connection", AnswerWithTarget, false,
       {"GET /1 on 0", "POST /2 two on 0", "POST /3 three on 0"}},
      {"a peer that closes the kept connection between requests", AnswerWithTarget, true,
       {"GET /1 on 0", "POST /2 two on 1", "POST /3 three on 2"}},
      {"a peer that closes every connection after one reply",
       [](const ScriptedPeer::Received& request, int, std::string& reply) {
         reply = ScriptedPeer::Reply(200, request.target);
         return Then::Close;
       },
       false, {"GET /1 on 0", "POST /2 two on 1", "POST /3 three on 2"}},
      {"a peer that answers \"Connection: close\"",
       [](const ScriptedPeer::Received& request, int, std::string& reply) {
         reply = ScriptedPeer::Reply(200, request.target, "Connection: close\r\n");
         return Then::Close;
       },
       false, {"GET /1 on 0", "POST /2 two on 1", "POST /3 three on 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    const HttpClient client;

    for (const Request& request : {Call(peer.Url("/1")), Call(peer.Url("/2"), "POST", "two"),
                                   Call(peer.Url("/3"), "POST", "three")}) {
      EXPECT_EQ(client.Send(request).body, request.url.substr(request.url.rfind('/')));
      if (c.closeBetweenRequests) peer.CloseConnections();
    }

    EXPECT_EQ(Arrivals(peer), c.arrivals);
  }
}

// A POST on a connection that served before, which died before the status line of its reply
// came whole, is sent once more on a new connection; anywhere else a lost reply is a failure and
// nothing is sent again.
TEST(ConnectionReuseTest, ARequestIsResentOnlyWhenAReusedConnectionDiedBeforeTheReplysStatusLine) {
  struct Case {
    const char* name;
    bool afterAnEarlierRequest;
    std::string cutReply;  // what the peer sends of its reply to the POST before it closes
    std::vector<std::string> postArrivals;
  };
  const std::vector<std::string> once = {"POST /p body on 0"}, twice = {"POST /p body on 0", "POST /p body on 1"};
  const std::vector<Case> cases = {
      {"a reused connection closed without a reply", true, "", twice},
      {"a reused connection closed in the status line", true, "HTTP/1.1 20", twice},
      {"a new connection closed without a reply", false, "", once},
      {"a reused connection closed after the status line and a header", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", once},
      {"a reused connection closed in the body", true, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", once},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool cut = false;
    ScriptedPeer peer([&](const ScriptedPeer::Received& request, int, std::string& reply) {
      if (request.method == "POST" && !cut) {
        cut = true;
        reply = c.cutReply;
        return Then::Close;
      }
      return AnswerWithTarget(request, 0, reply);
    });
    const HttpClient client;
    if (c.afterAnEarlierRequest) client.Send(Call(peer.Url("/warm")));

    const bool resent = c.postArrivals.size() == 2;
    if (resent) {
      EXPECT_EQ(client.Send(Call(peer.Url("/p"), "POST", "body")).body, "/p");
    } else {
      SendExpectingTransportError(client, Call(peer.Url("/p"), "POST", "body"));
    }

    std::vector<std::string> posts;
    for (const std::string& arrival : Arrivals(peer))
      if (arrival.rfind("POST", 0) == 0) posts.push_back(arrival);
    EXPECT_EQ(posts, c.postArrivals);
    EXPECT_EQ(client.Send(Call(peer.Url("/next"))).body, "/next");  // the client goes on
  }
}

// A request that ends without a usable reply leaves nothing on its connection that the next
// request could take for its own reply.
TEST(ConnectionReuseTest, AFailedRequestLeavesTheClientReadyForTheNext) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    const char* name;
    std::string failingReply;
    bool timesOut;
  };
  const std::vector<Case> cases = {
      {"a peer that stalls", "", true},
      {"a reply past the body limit", ScriptedPeer::Reply(200, std::string(5000, 'x')), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const ScriptedPeer::Received& request, int number, std::string& reply) {
      if (number == 1) {
        reply = c.failingReply;
        return Then::KeepOpen;
      }
      return AnswerWithTarget(request, number, reply);
    });
    const HttpClient client(Timeouts{.connect = 1000ms, .transfer = 300ms}, kLimit);
    EXPECT_EQ(client.Send(Call(peer.Url("/1"))).body, "/1");

    if (c.timesOut) {
      EXPECT_EQ(SendExpectingTransportError(client, Call(peer.Url("/2"))).kind(), TransportError::Kind::Timeout);
    } else {
      EXPECT_THROW(client.Send(Call(peer.Url("/2"))), ReplyTooLarge);
    }

    EXPECT_EQ(client.Send(Call(peer.Url("/3"))).body, "/3");
    EXPECT_EQ(Arrivals(peer), (std::vector<std::string>{"GET /1 on 0", "GET /2 on 0", "GET /3 on 1"}));
  }
}
