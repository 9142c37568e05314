// The HTTP client against real cpp-httplib servers on loopback: what arrives, what comes back,
// and the failures that are not HTTP answers.
#include "http/HttpClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/LoopbackServer.h"
#include "platform/http/Requests.h"
#include "platform/http/ScriptedPeer.h"

using namespace platform::http;
using namespace std::chrono_literals;

namespace {

// What the server saw of the last request.
struct Seen {
  std::string method;
  std::string path;
  std::string version;
  httplib::Params params;
  httplib::Headers headers;
  std::string body;
  int requests = 0;
};

// A server that records every request on any path and answers with `answer`.
class RecordingServer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit RecordingServer(Answer answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  })
      : answer_(std::move(answer)) {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        seen_ = {req.method, req.path, req.version, req.params, req.headers, req.body, seen_.requests + 1};
      }
      answer_(req, res);
    };
    for (auto route : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                       &httplib::Server::Patch, &httplib::Server::Delete})
      (server_.*route)("(.*)", handler);
    loop_.emplace(server_);
  }

  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string Url(const std::string& path) const { return loop_->Url(path); }
  int port() const { return loop_->port(); }

 private:
  Answer answer_;
  httplib::Server server_;
  std::mutex mutex_;
  Seen seen_;
  std::optional<LoopbackServer> loop_;
};

// The index-th value of a header or parameter, or "<absent>".
template <typename Multimap>
std::string ValueOf(const Multimap& values, const std::string& name, size_t index = 0) {
  auto [first, last] = values.equal_range(name);
  for (size_t i = 0; first != last; ++first, ++i)
    if (i == index) return first->second;
  return "<absent>";
}

// A loopback port that nothing listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

Request WithHeader(Request request, const std::string& name, const std::string& value) {
  request.headers.emplace_back(name, value);
  return request;
}

Request WithBearer(Request request, const std::string& token) {
  request.bearerToken = token;
  return request;
}

Proxy ProxyAt(int port, const std::string& username = "", const std::string& password = "",
              HttpVersion version = HttpVersion::Unknown) {
  Proxy proxy;
  proxy.server = "127.0.0.1";
  proxy.port = port;
  proxy.username = username;
  proxy.password = password;
  proxy.version = version;
  return proxy;
}

}  // namespace

TEST(HttpClientTest, MethodPathQueryHeadersAndBodyArriveAsSent) {
  struct Case {
    std::string method;
    std::string body;
  };
  const std::string large(1100000, 'x');  // over 1 MiB: curl would ask for a 100-continue handshake
  for (const Case& c : {Case{"GET", ""}, Case{"POST", R"({"a":1})"}, Case{"PUT", large}, Case{"PATCH", "{}"},
                        Case{"DELETE", ""}, Case{"DELETE", R"({"ids":[1,2]})"}}) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    RecordingServer server;
    Request request;
    request.method = c.method;
    request.url = server.Url("/api/items/7?name=" + UrlEncode("a b&c") + "&n=2");
    request.headers = {{"X-Order", "first"}, {"Content-Type", "application/json"}, {"X-Order", "second"}};
    request.body = c.body;

    const Response response = HttpClient().Send(request);

    EXPECT_EQ(response.status, 200);
    const Seen seen = server.seen();
    EXPECT_EQ(seen.requests, 1);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path, "/api/items/7");
    EXPECT_EQ(ValueOf(seen.params, "name", 0), "a b&c");
    EXPECT_EQ(ValueOf(seen.params, "n", 0), "2");
    EXPECT_EQ(ValueOf(seen.headers, "X-Order", 0), "first");
    EXPECT_EQ(ValueOf(seen.headers, "X-Order", 1), "second");
    EXPECT_EQ(ValueOf(seen.headers, "Content-Type"), "application/json");
    EXPECT_EQ(ValueOf(seen.headers, "Expect"), "<absent>");
    EXPECT_EQ(ValueOf(seen.headers, "Authorization"), "<absent>");
    EXPECT_EQ(seen.body, c.body);
  }
}

// cpp-httplib drops headers with empty values, so this one reads the request's raw bytes.
TEST(HttpClientTest, HeaderWithAnEmptyValueIsSentEmpty) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::string raw;
  std::thread server([&] {
    const int connection = accept(listener, nullptr, nullptr);
    char buffer[4096];
    while (raw.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      raw.append(buffer, static_cast<size_t>(got));
    }
    const std::string reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    send(connection, reply.data(), reply.size(), 0);
    close(connection);
  });

  const Response response = HttpClient().Send(
      WithHeader(Call("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"), "x-api-key", ""));
  server.join();
  close(listener);

  EXPECT_EQ(response.status, 204);
  EXPECT_NE(raw.find("\r\nx-api-key:\r\n"), std::string::npos) << raw;
}

TEST(HttpClientTest, BodyWithoutContentTypeGetsNoneOfTheClientsOwn) {
  RecordingServer server;
  Request request;
  request.method = "POST";
  request.url = server.Url("/raw");
  request.body = "plain=1";

  HttpClient().Send(request);

  EXPECT_EQ(ValueOf(server.seen().headers, "Content-Type"), "<absent>");
  EXPECT_EQ(server.seen().body, "plain=1");
}

TEST(HttpClientTest, ReplyKeepsStatusReasonHeadersInOrderAndBody) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "one");
    res.set_header("X-Reply", "two");
    res.set_content(R"({"id":5})", "application/json");
  });

  const Response response = HttpClient().Send(Call(server.Url("/new"), "POST", "{}"));

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.body, R"({"id":5})");
  EXPECT_EQ(response.Header("x-reply"), "one");
  EXPECT_EQ(response.Header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(response.Header("X-Missing"), "");
  std::vector<std::string> replies;
  for (const auto& [name, value] : response.headers)
    if (name == "X-Reply") replies.push_back(value);
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));
}

// Replies written byte by byte: only the final reply after an interim one counts, names and
// values lose the blanks around them, a folded line continues its header, and a status line
// without a text gets the status's usual one.
TEST(HttpClientTest, ReplyHeadIsReadFromTheFinalStatusLineOn) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string reason;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"an interim reply, then the reply",
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
       "HTTP/1.1 201 Made  Here \r\nX-Final:  padded value \t\r\nContent-Length: 2\r\n\r\nok",
       201, "Made  Here", {{"X-Final", "padded value"}, {"Content-Length", "2"}}},
      {"a folded header line", "HTTP/1.1 200 OK\r\nX-Long: first\r\n \t second part\r\nContent-Length: 2\r\n\r\nok",
       200, "OK", {{"X-Long", "first second part"}, {"Content-Length", "2"}}},
      {"a status line without a text", "HTTP/1.1 404\r\nContent-Length: 2\r\n\r\nok", 404, "Not Found",
       {{"Content-Length", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const ScriptedPeer::Received&, int, std::string& reply) {
      reply = c.reply;
      return ScriptedPeer::Then::KeepOpen;
    });

    const Response response = HttpClient().Send(Call(peer.Url("/")));

    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.reason, c.reason);
    EXPECT_EQ(response.headers, c.headers);
    EXPECT_EQ(response.body, "ok");
  }
}

TEST(HttpClientTest, ErrorStatusesAreRepliesWithTheirBody) {
  for (const auto& [status, reason] : std::vector<std::pair<int, std::string>>{
           {400, "Bad Request"}, {404, "Not Found"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
           {503, "Service Unavailable"}}) {
    SCOPED_TRACE(status);
    RecordingServer server([status = status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(R"({"error":")" + std::to_string(status) + R"("})", "application/json");
    });

    const Response response = HttpClient().Send(Call(server.Url("/failing")));

    EXPECT_EQ(response.status, status);
    EXPECT_EQ(response.reason, reason);
    EXPECT_EQ(response.body, R"({"error":")" + std::to_string(status) + R"("})");
  }
}

TEST(HttpClientTest, BasicAuthIsSentWithTheFirstRequestAndAChallengeIsNotRetried) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_header("WWW-Authenticate", R"(Basic realm="api")");
  });
  Request request = Call(server.Url("/login"));
  request.basicAuth = BasicAuth{"Aladdin", "open sesame"};

  const Response response = HttpClient().Send(request);

  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(server.seen().requests, 1);
  EXPECT_EQ(ValueOf(server.seen().headers, "Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(HttpClientTest, BearerTokenIsSentAsAuthorization) {
  RecordingServer server;

  HttpClient().Send(WithBearer(Call(server.Url("/me")), "tok-123.abc"));

  EXPECT_EQ(ValueOf(server.seen().headers, "Authorization"), "Bearer tok-123.abc");
}

TEST(HttpClientTest, RedirectIsReturnedNotFollowed) {
  RecordingServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/old") res.set_redirect("/new", 302);
  });

  const Response response = HttpClient().Send(Call(server.Url("/old")));

  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.Header("Location"), "/new");
  EXPECT_EQ(server.seen().requests, 1);
  EXPECT_EQ(server.seen().path, "/old");
}

TEST(HttpClientTest, RefusedConnectionIsAConnectErrorNamingTheUrlWithoutSecrets) {
  const std::string hostAndPath = "127.0.0.1:" + std::to_string(ClosedPort()) + "/api/login";
  const Request request = Call("http://user:secret@" + hostAndPath + "?token=abc", "POST", "{}");

  const TransportError error = SendExpectingTransportError(HttpClient(), request);

  EXPECT_EQ(error.kind(), TransportError::Kind::Connect);
  const std::string text = error.what();
  EXPECT_NE(text.find("POST http://" + hostAndPath), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
}

TEST(HttpClientTest, SlowServerIsATimeoutAfterTheTransferTimeout) {
  std::atomic<bool> release{false};
  RecordingServer server([&](const httplib::Request&, httplib::Response& res) {
    testsupport::WaitFor([&] { return release.load(); }, 5s);
    res.set_content("late", "text/plain");
  });
  const HttpClient client(Timeouts{.connect = 1000ms, .transfer = 300ms});

  const auto start = std::chrono::steady_clock::now();
  const TransportError error = SendExpectingTransportError(client, Call(server.Url("/slow")));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  release = true;

  EXPECT_EQ(error.kind(), TransportError::Kind::Timeout);
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 1500ms);
}

TEST(HttpClientTest, DefaultTimeoutsAreTenAndSixtySeconds) {
  EXPECT_EQ(HttpClient().timeouts().connect, 10s);
  EXPECT_EQ(HttpClient().timeouts().transfer, 60s);
}

TEST(HttpClientTest, OtherSchemesAndMalformedUrlsGetNoAnswer) {
  for (const std::string url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "http://[::1/x"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(SendExpectingTransportError(HttpClient(), Call(url)).kind(), TransportError::Kind::Other);
  }
}

TEST(HttpClientTest, RequestsThatCannotBeSentAreInvalidArguments) {
  RecordingServer server;
  std::vector<Request> requests = {
      Call(""),
      Call(server.Url("/"), "GE T"),
      Call(server.Url("/"), ""),
      WithHeader(Call(server.Url("/")), "X-Injected", "a\r\nX-Evil: 1"),
      WithHeader(Call(server.Url("/")), "Bad Name", "v"),
      WithBearer(Call(server.Url("/")), "tok\nX-Evil: 1"),
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(request.method + " " + request.url);
    EXPECT_THROW(HttpClient().Send(request), std::invalid_argument);
  }
  EXPECT_EQ(server.seen().requests, 0);
}

TEST(HttpClientTest, ProxyCarriesTheRequestWithProxyAuthorization) {
  struct Case {
    HttpVersion version;
    std::string requestVersion;
  };
  for (const Case& c : {Case{HttpVersion::Unknown, "HTTP/1.1"}, Case{HttpVersion::Http1_0, "HTTP/1.0"},
                        Case{HttpVersion::Http1_1, "HTTP/1.1"}, Case{HttpVersion::Http2, "HTTP/1.1"}}) {
    SCOPED_TRACE(c.requestVersion);
    RecordingServer proxy([](const httplib::Request&, httplib::Response& res) {
      res.set_content("via proxy", "text/plain");
    });
    Request request = WithHeader(Call("http://backend.invalid/api/me?x=1"), "X-Api-Key", "k");
    request.proxy = ProxyAt(proxy.port(), "proxy user", "p:w", c.version);

    const Response response = HttpClient().Send(request);

    EXPECT_EQ(response.body, "via proxy");
    const Seen seen = proxy.seen();
    EXPECT_EQ(seen.path, "http://backend.invalid/api/me");  // the absolute form: asked of a proxy
    EXPECT_EQ(ValueOf(seen.params, "x", 0), "1");
    EXPECT_EQ(seen.version, c.requestVersion);
    EXPECT_EQ(ValueOf(seen.headers, "Proxy-Authorization"), "Basic cHJveHkgdXNlcjpwOnc=");
    EXPECT_EQ(ValueOf(seen.headers, "X-Api-Key"), "k");
  }
}

TEST(HttpClientTest, ProxyWithoutUserSendsNoProxyAuthorization) {
  RecordingServer proxy;
  Request request = Call("http://backend.invalid/x");
  request.proxy = ProxyAt(proxy.port());

  HttpClient().Send(request);

  EXPECT_EQ(proxy.seen().path, "http://backend.invalid/x");
  EXPECT_EQ(ValueOf(proxy.seen().headers, "Proxy-Authorization"), "<absent>");
}

TEST(HttpClientTest, ProxyFromTheEnvironmentIsIgnored) {
  RecordingServer server;
  const std::string deadProxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  setenv("http_proxy", deadProxy.c_str(), 1);
  setenv("HTTPS_PROXY", deadProxy.c_str(), 1);
  setenv("ALL_PROXY", deadProxy.c_str(), 1);

  const Response response = HttpClient().Send(Call(server.Url("/direct")));

  unsetenv("http_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(server.seen().path, "/direct");
}

TEST(HttpClientTest, SendsFromSeveralThreadsAtOnce) {
  RecordingServer server([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  const HttpClient client;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (client.Send(Call(server.Url("/n?n=" + std::to_string(i)))).body == std::to_string(i)) ++right;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(right, 8);
}

// The body limit is enforced while the reply arrives: a stream that never ends, or a length
// announced past the limit with only a few bytes sent, ends at once as "too large" with the
// status that came, never as a transport failure.
TEST(HttpClientTest, ReplyPastTheBodyLimitIsStoppedWhileReceiving) {
  constexpr std::size_t kLimit = 1000;
  std::atomic<bool> release{false};
  struct Case {
    const char* name;
    int status;
    RecordingServer::Answer answer;
  };
  const std::vector<Case> cases = {
      {"a length announced past the limit", 200,
       [&](const httplib::Request&, httplib::Response& res) {
         res.set_content_provider(1000000, "application/json",
                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) return sink.write("[[[[[[[[[[", 10);
                                    testsupport::WaitFor([&] { return release.load(); }, 5s);
                                    return false;
                                  });
       }},
      {"a stream without a length that never ends", 503,
       [](const httplib::Request&, httplib::Response& res) {
         res.status = 503;
         res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
           const std::string chunk(100, 'x');
           return sink.write(chunk.data(), chunk.size());
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server(c.answer);
    const HttpClient client(Timeouts{.connect = 1000ms, .transfer = 3000ms}, kLimit);

    const auto start = std::chrono::steady_clock::now();
    try {
      client.Send(Call(server.Url("/big")));
      ADD_FAILURE() << "the reply was taken whole";
    } catch (const ReplyTooLarge& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.reason(), c.status == 200 ? "OK" : "Service Unavailable");
      EXPECT_NE(std::string(e.what()).find("GET " + server.Url("/big")), std::string::npos) << e.what();
    } catch (const TransportError& e) {
      ADD_FAILURE() << "taken as no answer: " << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    release = true;  // lets the stalled server go
  }
}

TEST(HttpClientTest, BodyUpToTheLimitIsKeptWhole) {
  const std::string body(1000, 'b');
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    RecordingServer server([&](const httplib::Request&, httplib::Response& res) {
      if (!chunked) {
        res.set_content(body, "text/plain");
        return;
      }
      res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) return sink.write(body.data() + offset, 250);
        sink.done();
        return true;
      });
    });

    EXPECT_EQ(HttpClient({}, body.size()).Send(Call(server.Url("/fits"))).body, body);
  }
}

TEST(HttpClientTest, DefaultBodyLimitIsSixtyFourMebibytes) {
  EXPECT_EQ(HttpClient().maxReplyBytes(), 64u * 1024u * 1024u);
  EXPECT_EQ(kDefaultMaxReplyBytes, 64u * 1024u * 1024u);
}
