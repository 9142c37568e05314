#include "fakes/FakeOtherApi.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace fakes {

namespace {

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The fake's own Base64 (standard alphabet, "=" padding), independent of the product's.
std::string Base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A query component decoded: "%XX" and "+" for a space.
std::string DecodeComponent(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParamsOf(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> params;
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(at, end - at);
    const auto equals = item.find('=');
    if (!item.empty()) {
      params.emplace_back(DecodeComponent(item.substr(0, equals)),
                          equals == std::string::npos ? std::string() : DecodeComponent(item.substr(equals + 1)));
    }
    at = end + 1;
  }
  return params;
}

void Answer(httplib::Response& res, int status, const std::string& body, const std::string& contentType) {
  res.status = status;
  res.set_content(body, contentType);
}

}  // namespace

std::string OtherApiRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::string OtherApiRequest::Param(const std::string& name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

FakeOtherApi::FakeOtherApi(int port) : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->set_keep_alive_timeout(1);

  if (port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (server_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  } else {
    port_ = -1;
  }
  if (port_ <= 0) throw std::runtime_error("FakeOtherApi: cannot bind 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeOtherApi::~FakeOtherApi() { Stop(); }

void FakeOtherApi::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOtherApi::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  Script& script = scripts_[path];
  script.status = status;
  script.body = body;
  script.contentType = contentType;
}

void FakeOtherApi::SetMalformedReply(const std::string& path) { SetReply(path, 200, R"({"received":tr)"); }

void FakeOtherApi::SetDelay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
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

bool FakeOtherApi::Authorized(const httplib::Request& req) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!credentials_) return true;
  return req.get_header_value("Authorization") ==
         "Basic " + Base64(credentials_->username + ":" + credentials_->password);
}

void FakeOtherApi::WaitDelay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

void FakeOtherApi::Handle(const httplib::Request& req, httplib::Response& res) {
  OtherApiRequest recorded;
  recorded.method = req.method;
  recorded.target = req.target;
  recorded.path = req.path;
  const auto mark = req.target.find('?');
  if (mark != std::string::npos) recorded.query = req.target.substr(mark + 1);
  recorded.params = ParamsOf(recorded.query);
  for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);

  Script script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
    const auto it = scripts_.find(req.path);
    if (it != scripts_.end()) script = it->second;
  }

  WaitDelay(script.delay);
  if (!Authorized(req)) {
    res.set_header("WWW-Authenticate", "Basic realm=\"further endpoint\"");
    Answer(res, 401, R"({"error":"unauthorized"})", "application/json");
    return;
  }
  Answer(res, script.status.value_or(200), script.body.value_or(kDefaultBody), script.contentType);
}

}  // namespace fakes
