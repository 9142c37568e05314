#include "fakes/FakeVendorCloud.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string QueryOf(const std::string& target) {
  auto mark = target.find('?');
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

}  // namespace

std::string FakeBase64Encode(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FakeBase64Decode(const std::string& text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("not Base64");
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  unsigned n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned sextet = 0;
    if (i < text.size() - pad) {
      const char* p = text[i] == '\0' ? nullptr : std::strchr(kAlphabet, text[i]);
      if (p == nullptr) throw std::invalid_argument("not Base64");
      sextet = static_cast<unsigned>(p - kAlphabet);
    }
    n = (n << 6) | sextet;
    if (i % 4 == 3) {
      out += static_cast<char>((n >> 16) & 0xFF);
      out += static_cast<char>((n >> 8) & 0xFF);
      out += static_cast<char>(n & 0xFF);
      n = 0;
    }
  }
  out.resize(out.size() - pad);
  return out;
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return {};
}

FakeVendorCloud::FakeVendorCloud(std::string username, std::string password, std::string basePath,
                                 int port)
    : username_(std::move(username)),
      password_(std::move(password)),
      basePath_(std::move(basePath)),
      server_(std::make_unique<httplib::Server>()) {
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
  if (port_ <= 0) throw std::runtime_error("FakeVendorCloud: cannot bind 127.0.0.1:" + std::to_string(port));
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeVendorCloud::~FakeVendorCloud() { Stop(); }

void FakeVendorCloud::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeVendorCloud::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + basePath_;
}

void FakeVendorCloud::SetReply(const std::string& subPath, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  Script& script = scripts_[subPath];
  script.status = status;
  script.body = body;
}

void FakeVendorCloud::SetRefusal(const std::string& subPath, const std::string& status,
                                 const std::string& message) {
  Json body;
  body["result"] = false;
  body["status"] = status;
  body["message"] = message;
  SetReply(subPath, 200, body.dump());
}

void FakeVendorCloud::SetMalformedReply(const std::string& subPath) {
  SetReply(subPath, 200, R"({"result":true,"status":"OK)");
}

void FakeVendorCloud::SetDelay(const std::string& subPath, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_[subPath].delay = delay;
}

void FakeVendorCloud::ClearScript(const std::string& subPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.erase(subPath);
}

void FakeVendorCloud::QueuePeticions(const nlohmann::ordered_json& requests) {
  std::lock_guard<std::mutex> lock(mutex_);
  queuedPeticions_.push_back(requests);
}

void FakeVendorCloud::SetReleaseNotes(const std::string& actualitzacio) {
  std::lock_guard<std::mutex> lock(mutex_);
  releaseNotes_ = actualitzacio;
}

void FakeVendorCloud::SetRequestObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> FakeVendorCloud::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeVendorCloud::RequestsTo(const std::string& subPath) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RecordedRequest> found;
  for (const auto& r : requests_) {
    if (r.path == basePath_ + subPath) found.push_back(r);
  }
  return found;
}

std::vector<SentMail> FakeVendorCloud::Mails() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mails_;
}

bool FakeVendorCloud::Authorized(const httplib::Request& req) const {
  return req.get_header_value("Authorization") ==
         "Basic " + FakeBase64Encode(username_ + ":" + password_);
}

void FakeVendorCloud::WaitDelay(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

void FakeVendorCloud::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest recorded{req.method, req.path, QueryOf(req.target), {}, req.body};
  for (const auto& [key, value] : req.headers) recorded.headers.emplace_back(key, value);

  std::function<void(const RecordedRequest&)> observer;
  Script script;
  std::string subPath;
  bool underBase = req.path.rfind(basePath_ + "/", 0) == 0;
  if (underBase) subPath = req.path.substr(basePath_.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
    observer = observer_;
    auto it = scripts_.find(subPath);
    if (underBase && it != scripts_.end()) script = it->second;
  }
  if (observer) observer(recorded);

  WaitDelay(script.delay);
  if (!Authorized(req)) {
    res.set_header("WWW-Authenticate", "Basic realm=\"vendor cloud\"");
    Answer(res, 401, R"({"result":false,"status":"401","message":"Unauthorized"})");
    return;
  }
  if (script.body) {
    Answer(res, script.status.value_or(200), *script.body);
    return;
  }
  if (req.method != "POST" || !underBase || !DefaultAnswer(subPath, req.body, res)) {
    Answer(res, 404, R"({"result":false,"status":"404","message":"Not found"})");
  }
}

bool FakeVendorCloud::DefaultAnswer(const std::string& subPath, const std::string& body,
                                    httplib::Response& res) {
  Json reply;
  reply["result"] = true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (subPath == "/aplicacio_client/keep_alive_i_versio_2") {
    reply["status"] = "OK";
    reply["message"] = "alive";
  } else if (subPath == "/gestionar_peticions") {
    if (queuedPeticions_.empty()) {
      reply["peticions"] = "";
    } else {
      reply["peticions"] = FakeBase64Encode(queuedPeticions_.front().dump());
      queuedPeticions_.erase(queuedPeticions_.begin());
    }
  } else if (subPath == "/afegir_peticions") {
  } else if (subPath == "/send_email") {
    Json mail = Json::parse(body, nullptr, false);
    auto isText = [&mail](const char* name) { return mail.contains(name) && mail[name].is_string(); };
    if (!mail.is_object() || !isText("to") || !isText("subject") || !isText("body")) {
      Answer(res, 400, R"({"result":false,"status":"400","message":"Bad mail"})");
      return true;
    }
    mails_.push_back({mail["to"].get<std::string>(), mail["subject"].get<std::string>(),
                      mail["body"].get<std::string>()});
  } else if (subPath == "/ultima_versio") {
    reply["rows"] = Json::array({Json{{"actualitzacio", releaseNotes_}}});
  } else {
    return false;
  }
  Answer(res, 200, reply.dump());
  return true;
}

}  // namespace fakes
