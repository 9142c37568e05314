// Building requests and expecting failures, for the HTTP client's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http/HttpClient.h"

inline platform::http::Request Call(const std::string& url, const std::string& method = "GET",
                                    const std::string& body = "") {
  platform::http::Request request;
  request.method = method;
  request.url = url;
  request.body = body;
  return request;
}

// The transport failure `request` ends in; a reply is a test failure.
inline platform::http::TransportError SendExpectingTransportError(const platform::http::HttpClient& client,
                                                                  const platform::http::Request& request) {
  try {
    const platform::http::Response response = client.Send(request);
    ADD_FAILURE() << "got a reply with status " << response.status;
  } catch (const platform::http::TransportError& error) {
    return error;
  }
  return platform::http::TransportError(platform::http::TransportError::Kind::Other, "no error");
}
