// The client of the vendor's cloud service: heartbeat with the status report, handling of the
// requests queued for this installation, queuing a request, the e-mail relay and the latest
// version. Every call POSTs a JSON body to cloud-api-url + a sub-path with HTTP basic
// authentication (cloud-api-username, cloud-api-password scrambled), read from the settings at the
// first call. Every reply is a JSON object whose "result" must be true, read within bounds
// (64 MiB, 256 levels of nesting; beyond them the call fails).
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
  // Mails one requested log file; a name that is not a plain file name is logged and skipped.
  void MailLogFile(const std::string& addresses, const std::string& id_license,
                   const std::string& path_logs, const std::string& name);

  platform::http::HttpClient http_;
  std::optional<Credentials> credentials_;
};

extern TDM_apiOrrinsetKeepAlive* DM_apiOrrinsetKeepAlive;
