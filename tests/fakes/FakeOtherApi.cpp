/*
 * Serves scripted HTTP replies on loopback and keeps a log of the requests that arrived. Test
 * threads change scripts and credentials while the server's threads run Handle, so both sides meet
 * at mutex_. Handle logs the request, copies its path's script, waits out the delay, checks the
 * credentials and then answers.
 */
#include "fakes/FakeOtherApi.h"

#include <httplib.h>

namespace fakes {

namespace {

void Answer(httplib::Response& res, int status, const std::string& body, const std::string& contentType) {
  res.status = status;
  res.set_content(body, contentType);
}

}  // namespace

std::string OtherApiRequest::Param(const std::string& name) const { return FirstValue(params, name).value_or(""); }

FakeOtherApi::FakeOtherApi(int port) {
  server_.Start(std::make_unique<httplib::Server>(),
                [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); }, port,
                "FakeOtherApi");
}

// Stop() joins the serving thread here, while the mutex, scripts and log that Handle uses still
// exist; they are declared after server_ and so are destroyed before it.
FakeOtherApi::~FakeOtherApi() { Stop(); }

void FakeOtherApi::Stop() { server_.Stop(); }

std::string FakeOtherApi::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void FakeOtherApi::RequireBasicAuth(const std::string& username, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_ = Credentials{username, password};
}

void FakeOtherApi::AllowAnonymous() {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_.reset();
}

void FakeOtherApi::SetReply(const std::string& path, int status, const std::string& body,
                            const std::string& contentType) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the entry if the path has none; a delay set earlier stays in force.
  Script& script = scripts_[path];
  script.status = status;
  script.body = body;
  script.contentType = contentType;
}

void FakeOtherApi::SetMalformedReply(const std::string& path) { SetReply(path, 200, R"({"received":tr)"); }

void FakeOtherApi::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // On a path without a reply, status and body stay unset, so Handle still sends the defaults,
  // only later.
  scripts_[path].delay = delay;
}

void FakeOtherApi::ClearScript(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.erase(path);
}

std::vector<OtherApiRequest> FakeOtherApi::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<OtherApiRequest> FakeOtherApi::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<OtherApiRequest> found;
  for (const auto& r : requests_) {
    if (r.path == path) found.push_back(r);
  }
  return found;
}

// Takes mutex_ itself, which is not recursive, so the caller must not hold it.
bool FakeOtherApi::Authorized(const httplib::Request& req) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!credentials_) return true;
  return req.get_header_value("Authorization") == BasicAuthorization(credentials_->username, credentials_->password);
}

void FakeOtherApi::Handle(const httplib::Request& req, httplib::Response& res) {
  OtherApiRequest recorded{RecordRequest(req), {}};
  recorded.params = QueryParams(recorded.query);

  Script script;
  {
    // Logging comes before the wait, so a test can see a request whose reply is still pending. The
    // script is copied so that the delay runs without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
    const auto it = scripts_.find(req.path);
    if (it != scripts_.end()) script = it->second;
  }

  server_.Wait(script.delay);
  if (!Authorized(req)) {
    res.set_header("WWW-Authenticate", "Basic realm=\"further endpoint\"");
    Answer(res, 401, R"({"error":"unauthorized"})", "application/json");
    return;
  }
  Answer(res, script.status.value_or(200), script.body.value_or(kDefaultBody), script.contentType);
}

}  // namespace fakes
