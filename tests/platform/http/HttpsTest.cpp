// TLS peers are verified: a self-signed server is refused unless its certificate is named as the
// CA file, and then only under the address the certificate names.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "fakes/FakeBioStar2.h"
#include "http/HttpClient.h"
#include "platform/http/LoopbackServer.h"
#include "platform/http/Requests.h"

using namespace platform::http;

namespace {

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest() : server_(CLOCKVANE_TEST_CERT, CLOCKVANE_TEST_KEY) {
    server_.Get("/secure", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        clientPorts_.push_back(req.remote_port);
      }
      res.set_content("secret data", "text/plain");
    });
    loop_.emplace(server_);
  }

  Request Secure(const std::string& host, const std::string& caFile, const std::string& pin = "") const {
    Request request;
    request.url = "https://" + host + ":" + std::to_string(loop_->port()) + "/secure";
    request.caFile = caFile;
    request.pinnedPublicKey = pin;
    return request;
  }

  // The client port of each request served, in order.
  std::vector<int> ClientPorts() {
    std::lock_guard lock(mutex_);
    return clientPorts_;
  }

  std::mutex mutex_;
  std::vector<int> clientPorts_;
  httplib::SSLServer server_;
  std::optional<LoopbackServer> loop_;
};

TransportError::Kind FailureKind(const Request& request) {
  try {
    HttpClient().Send(request);
  } catch (const TransportError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "the request got a reply";
  return TransportError::Kind::Other;
}

}  // namespace

TEST_F(HttpsTest, TrustedCertificateIsAccepted) {
  ASSERT_TRUE(server_.is_valid());

  const Response response = HttpClient().Send(Secure("127.0.0.1", CLOCKVANE_TEST_CERT));

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secret data");
}

TEST_F(HttpsTest, UnverifiableServersAreTlsErrors) {
  ASSERT_TRUE(server_.is_valid());
  struct Case {
    std::string what, host, caFile;
  };
  for (const Case& c : {Case{"no CA file", "127.0.0.1", ""},
                        Case{"a name the certificate does not carry", "localhost", CLOCKVANE_TEST_CERT},
                        Case{"a missing CA file", "127.0.0.1", "/nonexistent/ca.pem"}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FailureKind(Secure(c.host, c.caFile)), TransportError::Kind::Tls);
  }
}

TEST_F(HttpsTest, RequestsTrustingThePeerAlikeShareOneConnection) {
  ASSERT_TRUE(server_.is_valid());
  const HttpClient client;

  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.Send(Secure("127.0.0.1", CLOCKVANE_TEST_CERT)).status, 200);

  const std::vector<int> ports = ClientPorts();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);
}

// Two requests in a row on one client: the second is judged by its own CA file or pin alone,
// never let through on a connection that the first one's trust accepted.
TEST_F(HttpsTest, TrustOfOneRequestDoesNotCarryIntoTheNext) {
  ASSERT_TRUE(server_.is_valid());
  const std::string rightPin = fakes::FakeBioStar2::PublicKeyPin(CLOCKVANE_TEST_CERT);
  const std::string otherPin = fakes::FakeBioStar2::PublicKeyPin(CLOCKVANE_TEST_OTHER_HOST_CERT);
  struct Trust {
    std::string caFile, pin;
    bool accepted;
  };
  const Trust caFile{CLOCKVANE_TEST_CERT, "", true}, none{"", "", false}, pin{"", rightPin, true},
      otherKey{"", otherPin, false};
  struct Case {
    const char* name;
    Trust first, second;
  };
  for (const Case& c : {Case{"the CA file, then no trust", caFile, none},
                        Case{"the CA file, then another key's pin", caFile, otherKey},
                        Case{"the right pin, then no trust", pin, none},
                        Case{"the right pin, then another key's pin", pin, otherKey},
                        Case{"no trust, then the CA file", none, caFile},
                        Case{"the right pin, then the CA file", pin, caFile},
                        Case{"another key's pin, then the CA file", otherKey, caFile}}) {
    SCOPED_TRACE(c.name);
    const HttpClient client;
    for (const Trust& trust : {c.first, c.second}) {
      const Request request = Secure("127.0.0.1", trust.caFile, trust.pin);
      if (trust.accepted) {
        EXPECT_EQ(client.Send(request).body, "secret data");
      } else {
        EXPECT_EQ(SendExpectingTransportError(client, request).kind(), TransportError::Kind::Tls);
      }
    }
  }
}
