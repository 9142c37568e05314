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

// Two requests in a row on one kept connection: the second goes out with its own method, body
// and reply handling, whatever the first one asked for.
TEST(ConnectionReuseTest, TheMethodAndBodyOfOneRequestDoNotCarryIntoTheNext) {
  struct Case {
    const char* name;
    Request first, second;
    std::string arrival;  // the second request as the peer read it
    std::string contentLength;
    std::string replyBody;  // what the client gives back for the second request
  };
  const auto url = [](const ScriptedPeer& peer) { return peer.Url("/2"); };
  ScriptedPeer peer(AnswerWithTarget);
  const std::vector<Case> cases = {
      {"HEAD, then GET", Call(url(peer), "HEAD"), Call(url(peer)), "GET /2", "<absent>", "/2"},
      {"HEAD, then POST", Call(url(peer), "HEAD"), Call(url(peer), "POST", "b"), "POST /2 b", "1", "/2"},
      {"POST, then GET", Call(url(peer), "POST", R"({"a":1})"), Call(url(peer)), "GET /2", "<absent>", "/2"},
      {"PUT, then DELETE without a body", Call(url(peer), "PUT", "put body"), Call(url(peer), "DELETE"),
       "DELETE /2", "<absent>", "/2"},
      {"POST, then POST without a body", Call(url(peer), "POST", "long first body"), Call(url(peer), "POST"),
       "POST /2", "0", "/2"},
      {"PATCH, then HEAD", Call(url(peer), "PATCH", "p"), Call(url(peer), "HEAD"), "HEAD /2", "<absent>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpClient client;
    client.Send(c.first);
    const std::size_t before = peer.received().size();

    EXPECT_EQ(client.Send(c.second).body, c.replyBody);

    const auto received = peer.received();
    ASSERT_EQ(received.size(), before + 1);
    const ScriptedPeer::Received& second = received.back();
    EXPECT_EQ(second.connection, received[before - 1].connection);
    EXPECT_EQ(second.method + " " + second.target + (second.body.empty() ? "" : " " + second.body), c.arrival);
    EXPECT_EQ(second.Header("Content-Length"), c.contentLength);
    EXPECT_EQ(second.Header("Content-Type"), "<absent>");
  }
}

// A time-out changed between two requests holds for the next one on the kept connection.
TEST(ConnectionReuseTest, TimeoutsChangedBetweenRequestsHoldForTheNext) {
  ScriptedPeer peer([](const ScriptedPeer::Received& request, int number, std::string& reply) {
    if (number == 0) return AnswerWithTarget(request, number, reply);
    return Then::KeepOpen;  // no reply: the client waits for its transfer time-out
  });
  HttpClient client(Timeouts{.connect = 1000ms, .transfer = 5000ms});
  EXPECT_EQ(client.Send(Call(peer.Url("/1"))).body, "/1");
  client.SetTimeouts(Timeouts{.connect = 1000ms, .transfer = 200ms});

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SendExpectingTransportError(client, Call(peer.Url("/2"))).kind(), TransportError::Kind::Timeout);

  EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
  EXPECT_EQ(Arrivals(peer), (std::vector<std::string>{"GET /1 on 0", "GET /2 on 0"}));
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

// Requests through one proxy in a row: the second goes with its own proxy credentials and
// HTTP version only.
TEST(ConnectionReuseTest, TheProxySettingsOfOneRequestDoNotCarryIntoTheNext) {
  struct Case {
    const char* name;
    Proxy first, second;
    std::string authorization;  // the second request's Proxy-Authorization
    std::string requestLine;    // the second request's
  };
  ScriptedPeer proxy(AnswerWithTarget);
  const auto via = [&](const std::string& username, HttpVersion version) {
    return Proxy{.server = "127.0.0.1", .port = proxy.port(), .username = username, .password = "pw",
                 .version = version};
  };
  const std::string target = "http://backend.invalid/p";
  const std::vector<Case> cases = {
      {"a user, then none", via("first", HttpVersion::Unknown), via("", HttpVersion::Unknown), "<absent>",
       "GET " + target + " HTTP/1.1"},
      {"a user, then another", via("first", HttpVersion::Unknown), via("second", HttpVersion::Unknown),
       "Basic c2Vjb25kOnB3", "GET " + target + " HTTP/1.1"},
      {"HTTP/1.0, then no version", via("", HttpVersion::Http1_0), via("", HttpVersion::Unknown), "<absent>",
       "GET " + target + " HTTP/1.1"},
      {"HTTP/1.0 with a user, then neither", via("first", HttpVersion::Http1_0), via("", HttpVersion::Unknown),
       "<absent>", "GET " + target + " HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpClient client;
    for (const Proxy& settings : {c.first, c.second}) {
      Request request = Call(target);
      request.proxy = settings;
      EXPECT_EQ(client.Send(request).body, target);
    }

    const ScriptedPeer::Received second = proxy.received().back();
    EXPECT_EQ(second.Header("Proxy-Authorization"), c.authorization);
    EXPECT_EQ(second.head.substr(0, second.head.find("\r\n")), c.requestLine);
  }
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
