// A fake of the vendor's cloud service: a cpp-httplib server on 127.0.0.1 (port 0 picks a free
// one) that answers POSTs below a base path, requires HTTP basic authentication with the
// configured user and password (401 otherwise) and records every request it receives.
//
// By default every known sub-path answers {"result":true,...}:
//   /aplicacio_client/keep_alive_i_versio_2  {"result":true,"status":"OK","message":"alive"}
//   /gestionar_peticions                     the next queued requests object, Base64-encoded in
//                                            "peticions" (each queued object is handed out once),
//                                            else "peticions":""
//   /afegir_peticions                        {"result":true}
//   /send_email                              {"result":true}; the mail is kept (Mails())
//   /ultima_versio                           {"result":true,"rows":[{"actualitzacio":<notes>}]}
//   /aplicacio_client/keep_alive             {"result":true,"status":"OK","message":"alive"}
//   /aplicacio_client/upgrade_info           {"result":true}
//   /aplicacio_client/variable_read          {"result":true,"valor":<the variable's text>}; an
//                                            unknown variable is refused ("result":false)
//   /aplicacio_client/variable_write         {"result":true}; the variable keeps the text "valor"
//   /send_email_to_aplicacio_client          {"result":true}; the mail is kept (InstallationMails())
//   /socket_connected                        {"result":true} while the socket is connected, else
//                                            refused ("result":false)
// A body that lacks a text member the path needs is answered 400.
// Any of them can be scripted: a fixed reply, a refusal ("result":false), a delay before the
// answer, a body that is not JSON. Other paths answer 404. All members are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/FakeServerSupport.h"

namespace fakes {

struct SentMail {
  std::string to;
  std::string subject;
  std::string body;
};

// A mail to the installation's own contact, named by its licence.
struct InstallationMail {
  std::string id_license;
  std::string aplicacio;
  std::string subject;
  std::string body;
};

class FakeVendorCloud {
 public:
  static constexpr const char* kDefaultBasePath = "/api_services/license_orrinset/src/public";

  // Starts listening at once; throws std::runtime_error when the port cannot be bound.
  FakeVendorCloud(std::string username, std::string password,
                  std::string basePath = kDefaultBasePath, int port = 0);
  ~FakeVendorCloud();
  FakeVendorCloud(const FakeVendorCloud&) = delete;
  FakeVendorCloud& operator=(const FakeVendorCloud&) = delete;

  int Port() const { return server_.Port(); }
  const std::string& BasePath() const { return basePath_; }
  // "http://127.0.0.1:<port>" + base path: the value of cloud-api-url.
  std::string BaseUrl() const;

  // Scripts for one sub-path ("/send_email"); each replaces the sub-path's previous script.
  void SetReply(const std::string& subPath, int status, const std::string& body);
  void SetRefusal(const std::string& subPath, const std::string& status, const std::string& message);
  void SetMalformedReply(const std::string& subPath);
  // Waits this long before answering (whatever the answer); a stopping fake stops waiting.
  void SetDelay(const std::string& subPath, std::chrono::milliseconds delay);
  // Back to the default answer without delay.
  void ClearScript(const std::string& subPath);

  // Queues a requests object for /gestionar_peticions.
  void QueuePeticions(const nlohmann::ordered_json& requests);
  // The release notes that /ultima_versio answers with.
  void SetReleaseNotes(const std::string& actualitzacio);
  // The installation's variables (name -> text) that /aplicacio_client/variable_read answers
  // with and /aplicacio_client/variable_write stores.
  void SetVariable(const std::string& name, const std::string& valor);
  std::optional<std::string> Variable(const std::string& name) const;
  // Whether /socket_connected answers true (the default).
  void SetSocketConnected(bool connected);

  // Called (on the server's thread) for every request received, after it was recorded.
  void SetRequestObserver(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> Requests() const;
  // The requests received at base path + subPath.
  std::vector<RecordedRequest> RequestsTo(const std::string& subPath) const;
  // The mails that /send_email accepted with its default answer, in order.
  std::vector<SentMail> Mails() const;
  // The mails that /send_email_to_aplicacio_client accepted with its default answer, in order.
  std::vector<InstallationMail> InstallationMails() const;

  void Stop();

 private:
  struct Script {
    std::optional<int> status;
    std::optional<std::string> body;
    std::chrono::milliseconds delay{0};
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  bool Authorized(const httplib::Request& req) const;
  // The default answer of a known sub-path; false for an unknown one.
  bool DefaultAnswer(const std::string& subPath, const std::string& body, httplib::Response& res);
  // The same for the installation's own paths (variables, upgrade information, socket, mails to
  // its contact); called with mutex_ held.
  bool InstallationAnswer(const std::string& subPath, const std::string& body, httplib::Response& res);

  std::string username_;
  std::string password_;
  std::string basePath_;
  LoopbackServer server_;

  mutable std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<nlohmann::ordered_json> queuedPeticions_;
  std::string releaseNotes_ = "<p>V.2.8.00</p>";
  std::vector<RecordedRequest> requests_;
  std::vector<SentMail> mails_;
  std::vector<InstallationMail> installationMails_;
  std::map<std::string, std::string> variables_;
  bool socketConnected_ = true;
  std::function<void(const RecordedRequest&)> observer_;
};

}  // namespace fakes
