// The client of the vendor's cloud service: heartbeat with the status report, handling of the
// requests queued for this installation, queuing a request, the e-mail relay, the latest
// version, and the installation's variables, upgrade information and socket state. Every call
// POSTs a JSON body to cloud-api-url + a sub-path with HTTP basic authentication
// (cloud-api-username, cloud-api-password scrambled), read from the settings at the first call.
// Every reply is a JSON object whose "result" must be true, read within bounds (64 MiB, 256
// levels of nesting; beyond them the call fails).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "http/HttpClient.h"

class TDM_apiOrrinsetKeepAlive {
 public:
  explicit TDM_apiOrrinsetKeepAlive(platform::http::Timeouts timeouts = {});

  // The reply's JSON text.
  std::string KeepAlive(const std::string& id_license, const std::string& aplicacio,
                        const std::string& versio, const std::string& send_email_if_service_not_working,
                        std::chrono::system_clock::time_point next_dh, const std::string& info);
  // Carries out the requests of the reply ("[LOG" mails, "[EVT" stored in
  // gestio_peticions__EVENTS); returns the reply's JSON text.
  std::string GestionarPeticions(const std::string& id_license, const std::string& aplicacio,
                                 const std::string& path_logs);
  // The request body that was sent.
  std::string AfegirPeticions(const std::string& id_client, const std::string& aplicacio,
                              const std::string& peticions, const std::string& nif);
  // True on success (error left unchanged); every failure throws.
  bool SendEmail(const std::string& emails, const std::string& subject, const std::string& body,
                 std::string& error);
  // Fills version from the setting "version" and actualitzacio from the reply's rows[0].
  bool UltimaVersio(const std::string& aplicacio, std::string& version, std::string& actualitzacio);

  // The plain heartbeat without version or status report; the reply's JSON text.
  std::string KeepAlive(const std::string& id_license, const std::string& aplicacio,
                        std::chrono::system_clock::time_point next_dh);
  // The versioned heartbeat with no contact address and an empty status report.
  std::string KeepAlive(const std::string& id_license, const std::string& aplicacio,
                        const std::string& versio, std::chrono::system_clock::time_point next_dh);
  // Sends the installation's upgrade information (Base64 of info); the reply's JSON text.
  std::string KeepAliveAplicacio(const std::string& id_license, const std::string& aplicacio,
                                 const std::string& info);
  // Reads the installation's variable `name` into value (the reply's "valor" as text); returns
  // the reply's JSON text. Every failure throws "ERROR on reading Variable \"<name>\"".
  std::string VariableRead(const std::string& id_license, const std::string& aplicacio,
                           const std::string& name, std::string& value);
  // The same read as a 32-bit integer. On any failure value becomes the integer of
  // resultat_si_error and "" is returned; with an empty (or not whole-number) resultat_si_error
  // the failure throws as above.
  std::string VariableRead(const std::string& id_license, const std::string& aplicacio,
                           const std::string& name, int& value, const std::string& resultat_si_error);
  // Stores value as the installation's variable `name`; the reply's JSON text. Every failure
  // throws "ERROR on writing Variable \"<name>\"".
  std::string VariableWrite(const std::string& id_license, const std::string& aplicacio,
                            const std::string& name, const std::string& value);
  // Mails subject and body to the installation's own contact, as the cloud knows it. True on
  // success (error left unchanged); every failure throws.
  bool SendEmail(const std::string& id_license, const std::string& aplicacio, const std::string& subject,
                 const std::string& body, std::string& error);
  // True when the cloud holds a live socket of the installation; a "result" other than true
  // throws like every refusal.
  bool SocketConnected(const std::string& id_license, const std::string& aplicacio);

 private:
  struct Credentials {
    std::string url;
    std::string username;
    std::string password;
  };
  struct Reply {
    std::string text;            // the reply body as received
    nlohmann::ordered_json json;  // an object whose "result" is true
  };
  // Read from the settings at the first call; a missing one fails the call.
  const Credentials& LoadCredentials();
  std::string UrlOf(const std::string& subPath);
  // POSTs `body` to the base address + subPath; fails with the reply's texts (see above).
  Reply PostRequest(const std::string& subPath, const std::string& body);
  void CarryOutRequests(const nlohmann::ordered_json& requests, const std::string& id_license,
                        const std::string& path_logs);
  // Mails one requested log file; a name that is not a plain file name, or that names something
  // other than a file there (a folder, a link), is logged and skipped.
  void MailLogFile(const std::string& addresses, const std::string& id_license,
                   const std::string& path_logs, const std::string& name);

  platform::http::HttpClient http_;
  std::optional<Credentials> credentials_;
};

extern TDM_apiOrrinsetKeepAlive* DM_apiOrrinsetKeepAlive;
