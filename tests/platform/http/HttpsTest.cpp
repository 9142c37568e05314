// TLS peers are verified: a self-signed server is refused unless its certificate is named as the
// CA file, and then only under the address the certificate names.
#include <gtest/gtest.h>

#include <optional>

#include "http/HttpClient.h"
#include "platform/http/LoopbackServer.h"

using namespace platform::http;

namespace {

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest() : server_(CLOCKVANE_TEST_CERT, CLOCKVANE_TEST_KEY) {
    server_.Get("/secure", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secret data", "text/plain");
    });
    loop_.emplace(server_);
  }

  Request Secure(const std::string& host, const std::string& caFile) const {
    Request request;
    request.url = "https://" + host + ":" + std::to_string(loop_->port()) + "/secure";
    request.caFile = caFile;
    return request;
  }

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
