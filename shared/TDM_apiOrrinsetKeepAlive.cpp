/*
 * Talks to the vendor cloud through JSON POST requests: it reports that an installation is alive,
 * carries out tasks the cloud hands back, sends mails and reads or writes variables. The calls
 * build a JSON body, pass it to PostRequest and turn a failure into a text of their own.
 * PostRequest does the transport, authentication and reply checks, so a caller that gets a Reply
 * holds a JSON object whose "result" is true. GestionarPeticions goes further: requests found in
 * its reply become log-file mails or a stored setting. The credentials are read at first use and
 * then kept in the object for later calls.
 */
#include "TDM_apiOrrinsetKeepAlive.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "BS2_API2_CustomTypes.h"
#include "Base64.h"
#include "BoundedJson.h"
#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TCrypt.h"
#include "sys/Clock.h"

TDM_apiOrrinsetKeepAlive* DM_apiOrrinsetKeepAlive = nullptr;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kKeepAlivePath = "/aplicacio_client/keep_alive_i_versio_2";
constexpr const char* kGestionarPeticionsPath = "/gestionar_peticions";
constexpr const char* kAfegirPeticionsPath = "/afegir_peticions";
constexpr const char* kSendEmailPath = "/send_email";
constexpr const char* kUltimaVersioPath = "/ultima_versio";

constexpr const char* kKeepAlivePrefix =
    "ERROR POST-> apiOrrinsetKeepAlive./aplicacio_client/keep_alive_i_versio_2:";
constexpr const char* kGestionarPeticionsPrefix = "ERROR on \"Gestionar Peticions\"=";
constexpr const char* kAfegirPeticionsPrefix = "ERROR on \"Afegir Peticions\"=";
constexpr const char* kSendEmailPrefix = "ERROR POST-> apiOrrinsetKeepAlive.send_email:";
constexpr const char* kUltimaVersioPrefix = "ERROR POST-> apiOrrinsetKeepAlive.ultima_versio:";
constexpr const char* kMailLogFilePrefix = "ERROR on \"Get Log File and Send eMail\"=";

// A failed mail's text carries the mail body; it is cut so a failing log-file mail never copies
// a whole log into the log.
constexpr std::size_t kMaxMailFailureChars = 2000;
// How much of an unreadable reply is quoted in the failure text.
constexpr std::size_t kMaxQuotedReplyChars = 200;

// Compact JSON; bytes that are not UTF-8 (a log file in another encoding) become U+FFFD instead
// of failing the call.
std::string Serialize(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The first `maxChars` UTF-8 characters of `text`, never splitting a character.
std::string CutUtf8(const std::string& text, std::size_t maxChars) {
  // Characters are counted by their first bytes, as UTF-8 continuation bytes have the form
  // 10xxxxxx. With a limit of 2, "aéb" is cut at byte 3, where the third character starts, and
  // both bytes of "é" stay.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool startsCharacter = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (startsCharacter) {
      if (chars == maxChars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string QuoteReply(const std::string& body) {
  std::string quoted = CutUtf8(body, kMaxQuotedReplyChars);
  // A shorter result is the sign that something was cut, so a reply of exactly 200 characters gets
  // no dots.
  return quoted.size() < body.size() ? quoted + "..." : quoted;
}

// The reply as JSON; a text that is not JSON, or lies beyond the bounds, fails the call.
Json ReadReplyJson(const std::string& body) {
  try {
    return boundedjson::Parse(body);
  } catch (const boundedjson::ParseError& e) {
    // A reply beyond the bounds is reported by its cause and not quoted, because it may be valid
    // JSON that is merely too large or too deep.
    if (e.OutOfBounds()) throw std::runtime_error(std::string("The vendor cloud's reply cannot be read: ") + e.what());
    throw std::runtime_error("The vendor cloud's reply is not JSON: " + QuoteReply(body));
  }
}

// A reply member as text: strings as they are, missing or null as empty, anything else as JSON.
std::string MemberText(const Json& reply, const char* name) {
  auto it = reply.find(name);
  if (it == reply.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  // A number or object still shows up in the failure text: a status of 5 gives "5", where reading
  // it as a string would throw.
  return it->dump();
}

std::string ReadSetting(const char* name) {
  std::string value = TAPIRegistry::GetString(Parameters::ConfigKey, name);
  // An empty value is treated like a missing one, so no request is built with a blank address or
  // user name.
  if (value.empty()) {
    throw std::runtime_error(std::string("The setting \"") + name +
                             "\" of the vendor cloud is missing or empty");
  }
  return value;
}

// A name the cloud may ask for: a plain file name inside the log folder.
bool IsPlainFileName(const std::string& name) {
  // "." names the log folder itself. The longer form ".." is caught by the last test, which also
  // refuses names such as "a..log".
  if (name.empty() || name == ".") return false;
  // The length 4 is needed because the list contains a NUL, at which a string built from the bare
  // literal would end. A NUL in a name would cut the path short when it reaches the operating
  // system.
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

// Whether the cloud may have `path` mailed: a file itself (no folder, link or device), or a
// missing one, which gets the not-found mail.
bool IsFileOrMissing(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself. With status, a link to a file elsewhere would count
  // as a regular file and be mailed.
  const auto type = std::filesystem::symlink_status(path, ec).type();
  // A missing file is reported with an error code as well.
  if (type == std::filesystem::file_type::not_found) return true;
  // Any other error, such as a folder that may not be searched, counts as a refusal.
  return !ec && type == std::filesystem::file_type::regular;
}

void LogRefusedLogFileName(const std::string& name, const char* reason) {
  // Writing the name as a JSON string escapes control characters, so a line break in it cannot
  // start a new line in the log.
  TAppServiceLog::GuardarLog("ERROR on \"Get Log File and Send eMail\": refused file name " + Serialize(Json(name)) +
                             " (" + reason + ")");
}

std::string JoinLogPath(const std::string& pathLogs, const std::string& name) {
  // back() needs a non-empty path; GestionarPeticions ensures this by carrying out requests only
  // when path_logs is not empty.
  if (pathLogs.back() == '/') return pathLogs + name;
  return pathLogs + "/" + name;
}

// The file's lines without their line ends; a missing file gives the single not-found line.
std::vector<std::string> ReadLogLines(const std::string& path) {
  std::error_code ec;
  // This form of exists reports errors through ec and returns false, so a path that cannot be
  // examined also gives the not-found line instead of an exception.
  if (!std::filesystem::exists(path, ec)) return {"File \"" + path + "\" not found"};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read \"" + path + "\"");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the "\n", so a line ended by CR LF still has its "\r" here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // The loop ends at the end of the file and on a read error alike; without this test a partly
  // read log would be mailed as if it were whole.
  if (in.bad()) throw std::runtime_error("Cannot read \"" + path + "\"");
  return lines;
}

// Two lines "a" and "b" give "<p>a<br>b<br></p>"; an empty file gives "<p></p>".
std::string HtmlBodyOf(const std::vector<std::string>& lines) {
  std::string body = "<p>";
  for (const auto& line : lines) body += line + "<br>";
  return body + "</p>";
}

std::vector<std::string> LogFileNamesOf(const Json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  if (!value.is_array()) throw std::runtime_error("A log request names no file: " + Serialize(value));
  // The whole list is checked before it is returned, so an item that is not a text fails the
  // request before its first mail is sent.
  std::vector<std::string> names;
  for (const auto& item : value) {
    if (!item.is_string()) throw std::runtime_error("A log request names no file: " + Serialize(item));
    names.push_back(item.get<std::string>());
  }
  return names;
}

// The addresses of a "[LOG" key: its text after the first "]".
std::string AddressesOf(const std::string& key) {
  // "[LOG]x;y" gives "x;y". A key without "]" gives an empty text, which is passed on as the
  // recipient.
  auto close = key.find(']');
  return close == std::string::npos ? std::string() : key.substr(close + 1);
}

// Undoes three layers: the member is a JSON string, its text is Base64, and the decoded bytes are
// a JSON document of their own. Each layer fails with its own text, which shows where the data was
// damaged.
Json DecodeRequests(const Json& peticions) {
  if (!peticions.is_string()) throw std::runtime_error("Malformed \"peticions\": not a text");
  std::string decoded;
  try {
    decoded = Base64::Decode(peticions.get<std::string>());
  } catch (const std::exception&) {
    throw std::runtime_error("Malformed \"peticions\": not Base64");
  }
  Json requests;
  try {
    requests = boundedjson::Parse(decoded);
  } catch (const boundedjson::ParseError& e) {
    throw std::runtime_error(std::string("Malformed \"peticions\": ") + e.what());
  }
  // An array would otherwise pass unnoticed: its items are numbered "0", "1" and so on, which
  // match no request marker, so nothing would be done and nothing reported.
  if (!requests.is_object()) throw std::runtime_error("Malformed \"peticions\": not a JSON object");
  return requests;
}

void StoreEventRequest(const Json& value) {
  if (!value.is_string()) throw std::runtime_error("Malformed event request: not a text");
  std::string decoded;
  try {
    decoded = Base64::Decode(value.get<std::string>());
  } catch (const std::exception&) {
    throw std::runtime_error("Malformed event request: not Base64");
  }
  // The decoded text is stored without being parsed. The setting name is fixed, so when one reply
  // holds several event requests, the last one replaces the others.
  TAPIRegistry::SetString(Parameters::ConfigKey, "gestio_peticions__EVENTS", decoded);
}

}  // namespace

TDM_apiOrrinsetKeepAlive::TDM_apiOrrinsetKeepAlive(platform::http::Timeouts timeouts)
    : http_(timeouts) {}

const TDM_apiOrrinsetKeepAlive::Credentials& TDM_apiOrrinsetKeepAlive::LoadCredentials() {
  if (credentials_) return *credentials_;
  // The values are gathered in a local and moved to the member only when all of them are usable. A
  // failure thus leaves the member empty, and the next call reads the settings again.
  Credentials credentials;
  credentials.url = ReadSetting("cloud-api-url");
  credentials.username = ReadSetting("cloud-api-username");
  credentials.password = TCrypt::Decode(ReadSetting("cloud-api-password"));
  // This one-character text is how Decode reports failure; it must not be kept and used as the
  // password.
  if (credentials.password == "\x01") {
    throw std::runtime_error(
        "The setting \"cloud-api-password\" of the vendor cloud cannot be unscrambled");
  }
  credentials_ = std::move(credentials);
  return *credentials_;
}

std::string TDM_apiOrrinsetKeepAlive::UrlOf(const std::string& subPath) {
  return LoadCredentials().url + subPath;
}

TDM_apiOrrinsetKeepAlive::Reply TDM_apiOrrinsetKeepAlive::PostRequest(const std::string& subPath,
                                                                     const std::string& body) {
  const Credentials& credentials = LoadCredentials();
  platform::http::Request request;
  request.method = "POST";
  request.url = credentials.url + subPath;
  request.headers = {{"Accept", "application/json, text/plain; q=0.9, text/html;q=0.8,"},
                     {"Accept-Charset", "utf-8, *;q=0.8"}};
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  request.basicAuth = platform::http::BasicAuth{credentials.username, credentials.password};

  platform::http::Response response;
  try {
    // Lasts until the end of the try block, so it covers the exchange but not the parsing and
    // checking of the reply.
    const TAPIRegistry::GroupPause waitingForTheAnswer;
    response = http_.Send(request);
  } catch (const platform::http::ReplyTooLarge&) {
    // Needs its own handler ahead of the general one so that the failure text can name the size
    // limit.
    throw std::runtime_error("The vendor cloud's reply is larger than " + std::to_string(http_.maxReplyBytes()) +
                             " bytes");
  } catch (const std::exception& e) {
    // Transport failures lose their type here, so the callers above can tell causes apart only by
    // text.
    throw std::runtime_error(e.what());
  }
  // Redirects are not followed, so a 3xx is no answer of the cloud either.
  if (response.status >= 300) throw std::runtime_error("HTTPProtocolError = " + response.body);

  // Both forms are kept: callers return the text exactly as received, while the checks and lookups
  // use the parsed value.
  Reply reply{response.body, ReadReplyJson(response.body)};
  // Without this test an array or a number would be reported as a reply that merely lacks
  // "result".
  if (!reply.json.is_object()) {
    throw std::runtime_error("The vendor cloud's reply is not a JSON object: " +
                             QuoteReply(response.body));
  }
  auto result = reply.json.find("result");
  if (result == reply.json.end()) {
    throw std::runtime_error("The vendor cloud's reply has no \"result\": " +
                             QuoteReply(response.body));
  }
  // The type is tested first because get<bool> throws on any other type. Only a JSON true is
  // success; 1 or "true" is a failure. A reply with result false, status "E1" and message
  // "unknown" fails with "E1: unknown".
  if (!(result->is_boolean() && result->get<bool>())) {
    throw std::runtime_error(MemberText(reply.json, "status") + ": " +
                             MemberText(reply.json, "message"));
  }
  return reply;
}

std::string TDM_apiOrrinsetKeepAlive::KeepAlive(const std::string& id_license,
                                                const std::string& aplicacio,
                                                const std::string& versio,
                                                const std::string& send_email_if_service_not_working,
                                                std::chrono::system_clock::time_point next_dh,
                                                const std::string& info) {
  try {
    Json body;
    body["id_license"] = id_license;
    body["aplicacio"] = aplicacio;
    // A versio of "3.2" is sent as "3.2 (x64)", so callers pass the bare number.
    body["versio"] = versio + " (x64)";
    body["actual_datetime"] = dateutils::IsoLocalWithMs(platform::sys::CurrentClock().Now());
    body["next_datetime"] = dateutils::IsoLocalWithMs(next_dh);
    // Base64 keeps the bytes of info intact; placed in the body directly, bytes that are not UTF-8
    // would be replaced by Serialize.
    body["info"] = Base64::Encode(info);
    // Without a contact the member is left out altogether rather than sent as an empty text.
    if (!send_email_if_service_not_working.empty()) {
      body["email_contact"] = send_email_if_service_not_working;
    }
    return PostRequest(kKeepAlivePath, Serialize(body)).text;
  } catch (const std::exception& e) {
    throw std::runtime_error(kKeepAlivePrefix + std::string(e.what()));
  }
}

std::string TDM_apiOrrinsetKeepAlive::GestionarPeticions(const std::string& id_license,
                                                         const std::string& aplicacio,
                                                         const std::string& path_logs) {
  try {
    Json body;
    body["id_license"] = id_license;
    body["aplicacio"] = aplicacio;
    Reply reply = PostRequest(kGestionarPeticionsPath, Serialize(body));
    auto peticions = reply.json.find("peticions");
    // A missing member, null and "" all mean that there is nothing to do. Any other value counts
    // as a request, even one that is not a text, and is then refused by DecodeRequests.
    bool hasRequests = peticions != reply.json.end() && !peticions->is_null() &&
                       !(peticions->is_string() && peticions->get<std::string>().empty());
    // An empty path_logs switches off all requests, the event requests included, and they are not
    // even decoded. A failure in here fails the whole call although the cloud has already
    // answered, and the reply text is lost to the caller.
    if (!path_logs.empty() && hasRequests) CarryOutRequests(DecodeRequests(*peticions), id_license, path_logs);
    return reply.text;
  } catch (const std::exception& e) {
    throw std::runtime_error(kGestionarPeticionsPrefix + std::string(e.what()));
  }
}

void TDM_apiOrrinsetKeepAlive::CarryOutRequests(const nlohmann::ordered_json& requests,
                                                const std::string& id_license,
                                                const std::string& path_logs) {
  // Requests run in the order in which the cloud wrote them, because the JSON type keeps member
  // order. The first failure stops the rest, while mails already sent and settings already stored
  // remain.
  for (const auto& [key, value] : requests.items()) {
    // The marker may stand anywhere in the key, and a key with both markers is handled as a log
    // request. Keys with neither are skipped silently.
    if (key.find("[LOG") != std::string::npos) {
      try {
        std::string addresses = AddressesOf(key);
        for (const auto& name : LogFileNamesOf(value)) MailLogFile(addresses, id_license, path_logs, name);
      } catch (const std::exception& e) {
        // The texts nest from the outside in: a failed log mail reaches the caller as "ERROR on
        // "Gestionar Peticions"=LOG: ERROR on "Get Log File and Send eMail"=" followed by the
        // cause.
        throw std::runtime_error("LOG: " + std::string(e.what()));
      }
    } else if (key.find("[EVT") != std::string::npos) {
      StoreEventRequest(value);
    }
  }
}

void TDM_apiOrrinsetKeepAlive::MailLogFile(const std::string& addresses,
                                           const std::string& id_license,
                                           const std::string& path_logs,
                                           const std::string& name) {
  // A refused name is logged and skipped, so the other names of the request are still mailed,
  // whereas a mail that fails throws and ends the whole run. The name is checked before a path is
  // built from it.
  if (!IsPlainFileName(name)) {
    LogRefusedLogFileName(name, "only a plain file name of the log folder can be requested");
    return;
  }
  const std::string path = JoinLogPath(path_logs, name);
  if (!IsFileOrMissing(path)) {
    LogRefusedLogFileName(name, "not a file of the log folder");
    return;
  }
  try {
    std::string subject = id_license + " (Logfile= " + path + ")";
    std::string error;
    SendEmail(addresses, subject, HtmlBodyOf(ReadLogLines(path)), error);
    if (!error.empty()) throw std::runtime_error("[Error Sending Logfile by eMail: " + error + "]");
  } catch (const std::exception& e) {
    throw std::runtime_error(kMailLogFilePrefix + std::string(e.what()));
  }
}

std::string TDM_apiOrrinsetKeepAlive::AfegirPeticions(const std::string& id_client,
                                                      const std::string& aplicacio,
                                                      const std::string& peticions,
                                                      const std::string& nif) {
  try {
    Json body;
    // id_client takes precedence; nif is sent only when it is empty, and the body never carries
    // both.
    if (!id_client.empty()) {
      body["id_client"] = id_client;
    } else {
      body["nif"] = nif;
    }
    body["aplicacio"] = aplicacio;
    body["peticions"] = Base64::Encode(peticions);
    // Kept in a variable because the caller gets back the request as it was sent, not the cloud's
    // reply.
    std::string text = Serialize(body);
    // The reply is dropped, but the call still confirms success, since PostRequest throws unless
    // "result" is true.
    PostRequest(kAfegirPeticionsPath, text);
    return text;
  } catch (const std::exception& e) {
    throw std::runtime_error(kAfegirPeticionsPrefix + std::string(e.what()));
  }
}

// Returns true or throws; a failure is never reported as false.
bool TDM_apiOrrinsetKeepAlive::SendEmail(const std::string& emails, const std::string& subject,
                                         const std::string& body, std::string& /*error*/) {
  Json request;
  request["to"] = emails;
  request["subject"] = subject;
  request["body"] = body;
  // Built before the try block because the failure text below quotes it.
  std::string text = Serialize(request);
  try {
    PostRequest(kSendEmailPath, text);
    return true;
  } catch (const std::exception& e) {
    std::string url;
    // UrlOf reads the credentials again when they are not loaded yet and can fail for the same
    // reason as the request. Without this inner try, that second exception would replace the
    // original cause and lose the prefix.
    try {
      url = UrlOf(kSendEmailPath);
    } catch (const std::exception&) {
      url = kSendEmailPath;  // the base address is what failed
    }
    // The cause and the URL stand before the mail text, so the cut normally takes away only the
    // end of the body.
    throw std::runtime_error(
        CutUtf8(kSendEmailPrefix + std::string(e.what()) + "\r\n" + url + "\r\n" + text,
                kMaxMailFailureChars));
  }
}

bool TDM_apiOrrinsetKeepAlive::UltimaVersio(const std::string& aplicacio, std::string& version,
                                            std::string& actualitzacio) {
  try {
    Json body;
    body["aplicacio"] = aplicacio;
    Reply reply = PostRequest(kUltimaVersioPath, Serialize(body));
    auto rows = reply.json.find("rows");
    // front() is undefined on an empty array, so emptiness has to be ruled out before the first
    // row is taken.
    if (rows == reply.json.end() || !rows->is_array() || rows->empty()) {
      throw std::runtime_error("The reply has no \"rows\"");
    }
    const Json& first = rows->front();
    auto notes = first.find("actualitzacio");
    if (notes == first.end() || !notes->is_string()) {
      throw std::runtime_error("The reply's first row has no \"actualitzacio\" text");
    }
    // Both outputs are set only after the reply has passed its checks, so a failed call leaves the
    // caller's variables as they were. The version comes from the local settings; the reply
    // supplies only the notes.
    version = TAPIRegistry::GetString(Parameters::ConfigKey, "version");
    actualitzacio = notes->get<std::string>();
    return true;
  } catch (const std::exception& e) {
    throw std::runtime_error(kUltimaVersioPrefix + std::string(e.what()));
  }
}

namespace {

constexpr const char* kPlainKeepAlivePath = "/aplicacio_client/keep_alive";
constexpr const char* kUpgradeInfoPath = "/aplicacio_client/upgrade_info";
constexpr const char* kVariableReadPath = "/aplicacio_client/variable_read";
constexpr const char* kVariableWritePath = "/aplicacio_client/variable_write";
constexpr const char* kInstallationEmailPath = "/send_email_to_aplicacio_client";
constexpr const char* kSocketConnectedPath = "/socket_connected";

constexpr const char* kPlainKeepAlivePrefix = "ERROR POST-> apiOrrinsetKeepAlive./aplicacio_client/keep_alive:";
constexpr const char* kUpgradeInfoPrefix = "ERROR POST-> apiOrrinsetKeepAlive./aplicacio_client/upgrade_info:";
constexpr const char* kInstallationEmailPrefix = "ERROR POST-> apiOrrinsetKeepAlive.send_email_to_aplicacio:";
constexpr const char* kSocketConnectedPrefix = "ERROR POST-> apiOrrinsetKeepAlive.socket_connected:";

// Members keep their insertion order, so these two come first in the text sent, ahead of what the
// caller adds.
Json InstallationBody(const std::string& id_license, const std::string& aplicacio) {
  Json body;
  body["id_license"] = id_license;
  body["aplicacio"] = aplicacio;
  return body;
}

// The variable calls drop the cause: their failure names the variable only.
std::runtime_error VariableFailure(const char* action, const std::string& name) {
  return std::runtime_error(std::string("ERROR on ") + action + " Variable \"" + name + "\"");
}

}  // namespace

// Differs from the longer form in its path and in sending only the next time, without the version,
// the current time or an info text.
std::string TDM_apiOrrinsetKeepAlive::KeepAlive(const std::string& id_license, const std::string& aplicacio,
                                                std::chrono::system_clock::time_point next_dh) {
  try {
    Json body = InstallationBody(id_license, aplicacio);
    body["next_datetime"] = dateutils::IsoLocalWithMs(next_dh);
    return PostRequest(kPlainKeepAlivePath, Serialize(body)).text;
  } catch (const std::exception& e) {
    throw std::runtime_error(kPlainKeepAlivePrefix + std::string(e.what()));
  }
}

std::string TDM_apiOrrinsetKeepAlive::KeepAlive(const std::string& id_license, const std::string& aplicacio,
                                                const std::string& versio,
                                                std::chrono::system_clock::time_point next_dh) {
  // Resolves to the six-argument form. The empty contact leaves "email_contact" out, while the
  // empty info is still sent as an empty "info". A failure carries the prefix of that form.
  return KeepAlive(id_license, aplicacio, versio, "", next_dh, "");
}

std::string TDM_apiOrrinsetKeepAlive::KeepAliveAplicacio(const std::string& id_license,
                                                         const std::string& aplicacio, const std::string& info) {
  try {
    Json body = InstallationBody(id_license, aplicacio);
    body["info"] = Base64::Encode(info);
    return PostRequest(kUpgradeInfoPath, Serialize(body)).text;
  } catch (const std::exception& e) {
    throw std::runtime_error(kUpgradeInfoPrefix + std::string(e.what()));
  }
}

std::string TDM_apiOrrinsetKeepAlive::VariableRead(const std::string& id_license, const std::string& aplicacio,
                                                   const std::string& name, std::string& value) {
  try {
    Json body = InstallationBody(id_license, aplicacio);
    body["variable"] = name;
    Reply reply = PostRequest(kVariableReadPath, Serialize(body));
    // Reached only after a successful reply, so value keeps its former content when the request
    // fails.
    value = bs2json::Text(reply.json, "valor");
    return reply.text;
  } catch (const std::exception&) {
    throw VariableFailure("reading", name);
  }
}

std::string TDM_apiOrrinsetKeepAlive::VariableRead(const std::string& id_license, const std::string& aplicacio,
                                                   const std::string& name, int& value,
                                                   const std::string& resultat_si_error) {
  try {
    std::string text;
    // The std::string argument selects the text overload above, which does the request and its
    // checks.
    std::string reply = VariableRead(id_license, aplicacio, name, text);
    // Inside the try block on purpose: a text that is not an integer is handled like a failed
    // request and can fall back to the default.
    value = bs2json::IntegerOfText(text, "valor");
    return reply;
  } catch (const std::exception&) {
    // With "5" as resultat_si_error a failed read ends normally with the value 5; an empty or
    // non-integer default lets the failure through.
    if (resultat_si_error.empty() || !bs2json::TryIntegerOfText(resultat_si_error, value)) {
      throw VariableFailure("reading", name);
    }
    // The empty text tells the caller that the default was used, as a real reply is a JSON object
    // and never empty.
    return "";
  }
}

std::string TDM_apiOrrinsetKeepAlive::VariableWrite(const std::string& id_license, const std::string& aplicacio,
                                                    const std::string& name, const std::string& value) {
  try {
    Json body = InstallationBody(id_license, aplicacio);
    body["variable"] = name;
    // The value travels as a JSON text even when it looks like a number, under the same member
    // name that VariableRead looks up.
    body["valor"] = value;
    return PostRequest(kVariableWritePath, Serialize(body)).text;
  } catch (const std::exception&) {
    throw VariableFailure("writing", name);
  }
}

bool TDM_apiOrrinsetKeepAlive::SendEmail(const std::string& id_license, const std::string& aplicacio,
                                         const std::string& subject, const std::string& body,
                                         std::string& /*error*/) {
  try {
    // The body has no "to" member: the licence and the application stand in place of a recipient.
    Json request = InstallationBody(id_license, aplicacio);
    request["subject"] = subject;
    request["body"] = body;
    PostRequest(kInstallationEmailPath, Serialize(request));
    return true;
  } catch (const std::exception& e) {
    // The mail text is not quoted here, but the cause can hold the complete body of an HTTP error
    // reply, so the length is limited all the same.
    throw std::runtime_error(CutUtf8(kInstallationEmailPrefix + std::string(e.what()), kMaxMailFailureChars));
  }
}

bool TDM_apiOrrinsetKeepAlive::SocketConnected(const std::string& id_license, const std::string& aplicacio) {
  try {
    // Nothing of the reply is needed: PostRequest throws unless the cloud answered with "result"
    // true, so getting past this line is the confirmation.
    PostRequest(kSocketConnectedPath, Serialize(InstallationBody(id_license, aplicacio)));
    return true;
  } catch (const std::exception& e) {
    throw std::runtime_error(kSocketConnectedPrefix + std::string(e.what()));
  }
}
