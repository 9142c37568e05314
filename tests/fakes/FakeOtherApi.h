// A fake further REST endpoint: a cpp-httplib server on 127.0.0.1 (port 0 picks a free one) that
// answers every method on every path and records each request it receives.
//
// By default every path answers 200 {"received":true}. Per path (the path as decoded, without the
// query) a reply can be scripted: a status and body, a body that is not JSON, a delay before the
// answer. With RequireBasicAuth, a request without that user and password is answered 401
// {"error":"unauthorized"} (after the delay, before the script). All members are thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/FakeServerSupport.h"

namespace fakes {

// The target is the path and query exactly as sent ("/p/a%20b?u=1&k=%26").
struct OtherApiRequest : RecordedRequest {
  NameValues params;  // query parameters, decoded, in order
  // First parameter of that name, or empty.
  std::string Param(const std::string& name) const;
};

class FakeOtherApi {
 public:
  static constexpr const char* kDefaultBody = R"({"received":true})";

  // Starts listening at once; throws std::runtime_error when the port cannot be bound.
  explicit FakeOtherApi(int port = 0);
  ~FakeOtherApi();
  FakeOtherApi(const FakeOtherApi&) = delete;
  FakeOtherApi& operator=(const FakeOtherApi&) = delete;

  int Port() const { return server_.Port(); }
  // "http://127.0.0.1:<port>", without a final "/".
  std::string BaseUrl() const;

  // Basic authentication required from now on / no longer required.
  void RequireBasicAuth(const std::string& username, const std::string& password);
  void AllowAnonymous();

  // Scripts for one path; each replaces that part of the path's previous script.
  void SetReply(const std::string& path, int status, const std::string& body,
                const std::string& contentType = "application/json");
  // 200 with a body cut in the middle of a JSON object.
  void SetMalformedReply(const std::string& path);
  // Waits this long before answering; a stopping fake stops waiting.
  void SetDelay(const std::string& path, std::chrono::milliseconds delay);
  // Back to the default answer without delay.
  void ClearScript(const std::string& path);

  std::vector<OtherApiRequest> Requests() const;
  std::vector<OtherApiRequest> RequestsTo(const std::string& path) const;

  // Stops listening: later requests get no answer (connection refused).
  void Stop();

 private:
  struct Script {
    std::optional<int> status;
    std::optional<std::string> body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
  };
  struct Credentials {
    std::string username;
    std::string password;
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  bool Authorized(const httplib::Request& req) const;

  LoopbackServer server_;

  mutable std::mutex mutex_;
  std::optional<Credentials> credentials_;
  std::map<std::string, Script> scripts_;
  std::vector<OtherApiRequest> requests_;
};

}  // namespace fakes
