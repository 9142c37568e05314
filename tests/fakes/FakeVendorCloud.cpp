/*
 * Receives each request on a server thread, records it and picks its answer from a script or from
 * built-in replies that read and change the fake's state. Handle is the entry: it passes what no
 * script answers to DefaultAnswer, which hands the paths it doesn't know to InstallationAnswer.
 * Test threads use the setters and getters meanwhile, so one mutex guards the scripts, the queue,
 * the variables, the mails and the request log. The getters return copies, which later requests
 * don't change.
 */
#include "fakes/FakeVendorCloud.h"

#include <initializer_list>

#include <httplib.h>

namespace fakes {

namespace {

using Json = nlohmann::ordered_json;

void Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The request body when it is an object holding every named member as a text.
std::optional<Json> BodyWithTexts(const std::string& body, std::initializer_list<const char*> names) {
  Json parsed = Json::parse(body, nullptr, false);
  // With exceptions turned off, broken JSON parses to a discarded value, which is not an object
  // either, so it ends here too.
  if (!parsed.is_object()) return std::nullopt;
  for (const char* name : names) {
    // The contains test comes first because operator[] on a non-const object would insert a
    // missing member as null. An empty text passes; a number or null doesn't.
    if (!parsed.contains(name) || !parsed[name].is_string()) return std::nullopt;
  }
  return parsed;
}

// Both answer the request and return true (it was answered).
bool AnswerBadRequest(httplib::Response& res) {
  Answer(res, 400, R"({"result":false,"status":"400","message":"Bad request"})");
  return true;
}

// A refusal travels as HTTP 200, so a client learns of it only from "result":false in the body.
bool AnswerRefusal(httplib::Response& res, const std::string& status, const std::string& message) {
  Answer(res, 200, Json{{"result", false}, {"status", status}, {"message", message}}.dump());
  return true;
}

}  // namespace

FakeVendorCloud::FakeVendorCloud(std::string username, std::string password, std::string basePath,
                                 int port)
    : username_(std::move(username)),
      password_(std::move(password)),
      basePath_(std::move(basePath)) {
  // Started in the body, when every member exists, because a request may reach Handle as soon as
  // the server listens.
  server_.Start(std::make_unique<httplib::Server>(),
                [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); }, port,
                "FakeVendorCloud");
}

// Members are destroyed in reverse order, so the mutex and the state Handle uses would go before
// server_. Stopping here comes while they still exist.
FakeVendorCloud::~FakeVendorCloud() { Stop(); }

void FakeVendorCloud::Stop() { server_.Stop(); }

std::string FakeVendorCloud::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(Port()) + basePath_;
}

void FakeVendorCloud::SetReply(const std::string& subPath, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the status and body change; a delay set earlier for the sub-path stays. SetDelay likewise
  // keeps the reply, so the two combine in either order.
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

// The text breaks off inside the "status" string, so a client gets a 200 labelled as JSON that its
// parser must reject.
void FakeVendorCloud::SetMalformedReply(const std::string& subPath) {
  SetReply(subPath, 200, R"({"result":true,"status":"OK)");
}

void FakeVendorCloud::SetDelay(const std::string& subPath, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  // For a sub-path without a script this creates one that has no body, so Handle still gives the
  // default answer, only later.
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

void FakeVendorCloud::SetVariable(const std::string& name, const std::string& valor) {
  std::lock_guard<std::mutex> lock(mutex_);
  variables_[name] = valor;
}

std::optional<std::string> FakeVendorCloud::Variable(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

void FakeVendorCloud::SetSocketConnected(bool connected) {
  std::lock_guard<std::mutex> lock(mutex_);
  socketConnected_ = connected;
}

// A request in progress may have copied the previous observer already and can still call it after
// this returns, so what that observer captured must live on.
void FakeVendorCloud::SetRequestObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

std::vector<RecordedRequest> FakeVendorCloud::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Includes requests that were answered 401 or by a script, since Handle records before it decides.
// The path must match exactly.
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

std::vector<InstallationMail> FakeVendorCloud::InstallationMails() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return installationMails_;
}

bool FakeVendorCloud::Authorized(const httplib::Request& req) const {
  return req.get_header_value("Authorization") == BasicAuthorization(username_, password_);
}

void FakeVendorCloud::Handle(const httplib::Request& req, httplib::Response& res) {
  const RecordedRequest recorded = RecordRequest(req);

  std::function<void(const RecordedRequest&)> observer;
  Script script;
  std::string subPath;
  // The added slash keeps a longer name from matching: with base "/api", "/api/send_email" gives
  // the sub-path "/send_email", while "/apix/send_email" is outside the base.
  bool underBase = req.path.rfind(basePath_ + "/", 0) == 0;
  if (underBase) subPath = req.path.substr(basePath_.size());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(recorded);
    // The observer and the script are copied so that both the call and the wait happen without the
    // mutex. An observer can then call the fake's own methods without a deadlock, and a delayed
    // request doesn't hold up the others.
    observer = observer_;
    auto it = scripts_.find(subPath);
    if (underBase && it != scripts_.end()) script = it->second;
  }
  if (observer) observer(recorded);

  server_.Wait(script.delay);
  if (!Authorized(req)) {
    res.set_header("WWW-Authenticate", "Basic realm=\"vendor cloud\"");
    Answer(res, 401, R"({"result":false,"status":"401","message":"Unauthorized"})");
    return;
  }
  // Scripts come after the authorization check, so wrong credentials get 401 even on a scripted
  // path. A scripted body answers any method and also sub-paths that have no default answer.
  if (script.body) {
    Answer(res, script.status.value_or(200), *script.body);
    return;
  }
  // The tests run left to right, so only a POST below the base path reaches DefaultAnswer and can
  // take from the queue or store a mail.
  if (req.method != "POST" || !underBase || !DefaultAnswer(subPath, req.body, res)) {
    Answer(res, 404, R"({"result":false,"status":"404","message":"Not found"})");
  }
}

bool FakeVendorCloud::DefaultAnswer(const std::string& subPath, const std::string& body,
                                    httplib::Response& res) {
  Json reply;
  reply["result"] = true;
  // Held until the answer is set, through InstallationAnswer as well. The mutex isn't recursive,
  // so nothing called from here may lock it again.
  std::lock_guard<std::mutex> lock(mutex_);
  if (subPath == "/aplicacio_client/keep_alive_i_versio_2") {
    reply["status"] = "OK";
    reply["message"] = "alive";
  } else if (subPath == "/gestionar_peticions") {
    if (queuedPeticions_.empty()) {
      reply["peticions"] = "";
    } else {
      reply["peticions"] = FakeBase64Encode(queuedPeticions_.front().dump());
      // The oldest object leaves the queue once its answer is built, whether or not the client
      // receives it. A scripted reply never gets here and leaves the queue alone.
      queuedPeticions_.erase(queuedPeticions_.begin());
    }
  } else if (subPath == "/afegir_peticions") {
  } else if (subPath == "/send_email") {
    auto mail = BodyWithTexts(body, {"to", "subject", "body"});
    if (!mail) {
      Answer(res, 400, R"({"result":false,"status":"400","message":"Bad mail"})");
      return true;
    }
    mails_.push_back({(*mail)["to"].get<std::string>(), (*mail)["subject"].get<std::string>(),
                      (*mail)["body"].get<std::string>()});
  } else if (subPath == "/ultima_versio") {
    reply["rows"] = Json::array({Json{{"actualitzacio", releaseNotes_}}});
  } else {
    return InstallationAnswer(subPath, body, res);
  }
  Answer(res, 200, reply.dump());
  return true;
}

// False means that res is untouched, and Handle then answers 404. A bad request or a refusal gives
// true, because the answer is already set.
bool FakeVendorCloud::InstallationAnswer(const std::string& subPath, const std::string& body,
                                         httplib::Response& res) {
  Json reply;
  reply["result"] = true;
  if (subPath == "/aplicacio_client/keep_alive") {
    if (!BodyWithTexts(body, {"id_license", "aplicacio", "next_datetime"})) return AnswerBadRequest(res);
    reply["status"] = "OK";
    reply["message"] = "alive";
  } else if (subPath == "/aplicacio_client/upgrade_info") {
    if (!BodyWithTexts(body, {"id_license", "aplicacio", "info"})) return AnswerBadRequest(res);
  } else if (subPath == "/aplicacio_client/variable_read") {
    auto request = BodyWithTexts(body, {"id_license", "aplicacio", "variable"});
    if (!request) return AnswerBadRequest(res);
    auto it = variables_.find((*request)["variable"].get<std::string>());
    if (it == variables_.end()) return AnswerRefusal(res, "NOT_FOUND", "Unknown variable");
    reply["valor"] = it->second;
  } else if (subPath == "/aplicacio_client/variable_write") {
    auto request = BodyWithTexts(body, {"id_license", "aplicacio", "variable", "valor"});
    if (!request) return AnswerBadRequest(res);
    // Creates the variable or overwrites it, so a later variable_read finds a name that was
    // refused before.
    variables_[(*request)["variable"].get<std::string>()] = (*request)["valor"].get<std::string>();
  } else if (subPath == "/send_email_to_aplicacio_client") {
    auto mail = BodyWithTexts(body, {"id_license", "aplicacio", "subject", "body"});
    if (!mail) return AnswerBadRequest(res);
    installationMails_.push_back({(*mail)["id_license"].get<std::string>(), (*mail)["aplicacio"].get<std::string>(),
                                  (*mail)["subject"].get<std::string>(), (*mail)["body"].get<std::string>()});
  } else if (subPath == "/socket_connected") {
    if (!BodyWithTexts(body, {"id_license", "aplicacio"})) return AnswerBadRequest(res);
    if (!socketConnected_) return AnswerRefusal(res, "KO", "Socket not connected");
  } else {
    return false;
  }
  Answer(res, 200, reply.dump());
  return true;
}

}  // namespace fakes
