// A fake BioStar 2 server for the tests and the demo: a cpp-httplib server on 127.0.0.1 (port 0
// picks a free one), plain HTTP or HTTPS with the test certificate, that answers the REST calls
// below the base path "/api/" from users, user groups, cards, custom user fields, devices, doors
// and events held in memory, and the time-and-attendance calls below "/tna/". Every request is
// recorded; any call can be told to fail. All members are thread-safe.
//
// Session: POST /api/login with {"User":{"login_id":..,"password":..}} answers the header
// "bs-session-id" with a new session id; a wrong login answers 401, a body of the wrong shape
// 400, both with a "Response" whose "code" is not "0". Every other call must carry a live
// session in the header "bs-session-id", else it answers 401 (kCodeLoginRequired).
// ExpireSessions() drops every live session, so the next call answers 401 and a new login works.
//
// Replies are shaped as BioStar 2 sends them: {<payload members>,"Response":{"code":"0",
// "message":"Success"}} on success; a refusal is 400 (401 for the session) with
// {"Response":{"code":<not "0">,"message":..}} and no payload. Numbers of the v1 calls come as
// decimal texts ("id":"12","total":"3","depth":"1","status":"1"); the v2 searches answer
// numbers, as BioStar 2 does. Date-times come in BioStar 2's UTC form "2024-03-01T09:05:00.00Z".
//
// Calls (paths below /api/):
//   POST login, POST logout
//   GET users/next_user_id                {"User":{"user_id":<next free id>}}
//   GET users?limit&offset&group_id&order_by  "UserCollection" {"total","rows"}; group_id takes
//                                         the group and its sub-groups; order_by is a list of
//                                         "column:descending" joined by "+" or blanks
//                                         (columns user_id, name, user_group_id.name, email)
//   GET users/<id>                        "User" (with "photo"); unknown id: 400
//   POST users {"User":{..}}              creates; DELETE users?id=<id>[+<id>..] deletes
//   PUT users/<id> {"User":{..}}          changes the members present: name, email, phone,
//                                         user_group_id, disabled, start_datetime,
//                                         expiry_datetime, user_title, department, pin, cards
//                                         ([{"id"}], replaces the user's cards),
//                                         user_custom_fields (merged by field id),
//                                         fingerprint_templates, credentials {faces,visualFaces}
//   POST v2/users/search                  "UserCollection" of users whose id or name holds
//                                         "search_text"
//   GET setting/custom_fields             "CustomFieldCollection" {"total","rows":[{id,name}]}
//   GET user_groups                       "UserGroupCollection" {"total","rows":[{id,name,depth,
//                                         parent_id:{id,name} (not for the root)}]}
//   POST user_groups {"UserGroup":{"parent_id":{"id"},"name"}}  creates a group (name at most
//                                         48 UTF-16 units, unique under its parent)
//   POST v2/user_groups/search {"user_group_id_list":[..]}  those groups; {} gives all
//   POST cards {"CardCollection":{"rows":[..]}}  creates cards: "CardCollection" {"total",
//                                         "rows":[{"id",..}]}; a number already assigned to a
//                                         user or blocked is refused (see DuplicateCardReply);
//                                         an unassigned existing number answers that card
//   GET cards?offset&limit                "CardCollection" {"total": all cards,"rows": that page}
//   GET cards/wiegand_formats, GET event_types  their fixed collections
//   POST v2/doors/search {"limit","search_text","door_group_id","order_by"}  "DoorCollection"
//                                         {"total": all matching,"rows":[{id,name,door_group_id}]}
//                                         of the doors whose name holds "search_text" (any
//                                         case), in door group "door_group_id" ("1": all),
//                                         ordered by "name:false" / "id:true"..., "limit" 0: all
//   POST doors/open {"DoorCollection":{"total","rows":[{"id"}]}}  opens those doors (all must
//                                         exist, else 400 kCodeNotFound; see OpenedDoors())
//   POST events/search {"Query":{"limit","offset"?,"conditions","orders"}}  "EventCollection"
//                                         {"rows"}; conditions on the columns datetime,
//                                         server_datetime, id, device_id(.id),
//                                         event_type_id(.code), user_id(.user_id),
//                                         user_group_id(.id), tna_key with the operators
//                                         0 equal (to any of the values), 1 not equal (to
//                                         all), 2 in the list, 3 between
//                                         (both ends included), 4 contains, 5 greater,
//                                         6 less; "limit" 0 means no limit; without
//                                         "orders" the rows come in the order they were added
//   POST events/export {"Query":{.., "columns", "headers"}}  writes a CSV file of the matching
//                                         events into the export folder and answers
//                                         {"File":{"uri":<file name>}}; no matching event:
//                                         success without "File"
//   GET devices                           "DeviceCollection" {"total","rows"}
//   GET devices/<id>/config (or devices/<id>)  "Device"
//   PUT devices/<id> {"Device":{"tna":{"mode","fixed_code","required","tna_keys":[{"label"}]}}}
//                                         sets the device's T&A settings (the n labels sent
//                                         replace the first n keys' labels)
// The time-and-attendance API lies below "/tna/" (TaBaseUrl()): each call needs a live T&A session
// in the header "bs-ta-session-id" (OpenTaSession(), as no client logs in there), else 401
// kCodeLoginRequired; it answers the JSON set by SetTaReply for its method and path, else 404.
// Its recorded requests keep their whole path ("/tna/report").
// Member kinds are checked as BioStar 2 does (an "operator" or "limit" that is not a number,
// a name longer than 48 units, a non-numeric user id, a PIN that is not 4 to 16 digits, an
// unknown group, card or custom field id): 400 with kCodeInvalidRequest or kCodeNotFound.
// Other paths answer 404 with a "Response".
//
// The PIN: a user's PIN is kept as given (StoredPin()); "pin" of a user reply is its encoded
// form (never the digits), which PUT/POST "pin" also accept, so a read PIN can be written to
// another user.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/FakeServerSupport.h"

namespace fakes {

// "Response.code" values of the fake's answers.
inline constexpr const char* kCodeSuccess = "0";
inline constexpr const char* kCodeInvalidRequest = "20";    // 400: body or query of the wrong shape
inline constexpr const char* kCodeNotFound = "202";         // 400: unknown user, group, device, card
inline constexpr const char* kCodeAlreadyExists = "203";    // 400: user id, group name, card taken
inline constexpr const char* kCodeLoginRequired = "1003";   // 401: no or unknown session
inline constexpr const char* kCodeLoginFailed = "1004";     // 401: wrong login id or password
inline constexpr const char* kCodeUnknownPath = "404";      // 404: no such call

// The path is decoded, base path included ("/api/users/7").
struct Bs2RecordedRequest : RecordedRequest {
  // The path below "/api/" ("users/7"), or the whole path when it is not below it.
  std::string SubPath() const;
  // The decoded value of a query parameter, or std::nullopt.
  std::optional<std::string> Param(const std::string& name) const;
  // The body parsed as JSON (members in order); throws nlohmann::json::parse_error.
  nlohmann::ordered_json Json() const;
};

struct Bs2TimeZone {
  int hour = 0;
  int half = 0;  // 1: half an hour more
  bool negative = false;
};

struct Bs2TnaKey {
  bool enabled = true;
  std::string label;
};

struct Bs2Device {
  std::string id;
  std::string name;
  int status = 1;  // 0 disconnected, 1 normal
  std::string typeId = "10";
  std::string typeName = "Terminal T2";
  std::string groupId = "1";
  std::string groupName = "All Devices";
  nlohmann::ordered_json version = nlohmann::ordered_json::object();  // omitted when null
  nlohmann::ordered_json lan = nlohmann::ordered_json::object();      // omitted when null
  bool hasTna = true;  // false: no "tna" member
  std::string tnaMode = "1";
  int tnaFixedCode = 1;
  bool tnaRequired = false;
  std::vector<Bs2TnaKey> tnaKeys;
  // The zone its events carry.
  Bs2TimeZone timeZone;
  int isDst = 0;
};

struct Bs2UserGroup {
  std::string id;        // empty: the next free id (from 1025)
  std::string name;
  std::string parentId;  // empty: a root (only group "1" "All Users" is one)
  // The depth the fake reports; std::nullopt: computed from the parent chain (root 0).
  std::optional<int> depth;
};

struct Bs2Card {
  std::string id;             // record id; empty: the next free one
  std::string cardId;         // the card number
  std::string displayCardId;  // empty: the card number
  int typeId = 0;             // 0 CSN, 1 Wiegand, ... as the card type ordinals
  int typeKind = 1;           // "card_type.type"
  std::string typeName;       // empty: the usual name of the type
  std::string wiegandFormatId = "0";
  bool blocked = false;
  bool mobile = false;
  std::string userId;         // holder, empty when unassigned (kept by the fake)
};

struct Bs2User {
  std::string userId;
  std::string name;
  std::string email;
  std::string phone;
  std::string userGroupId = "1";
  bool disabled = false;
  std::string startDatetime = "2001-01-01T00:00:00.00Z";   // any ISO 8601; kept in BioStar's form
  std::string expiryDatetime = "2037-12-31T23:59:00.00Z";
  std::string userTitle;
  std::string department;
  std::string pin;  // the digits; empty: no PIN
  bool operatorPassword = false;  // "password_exists"
  std::string photo;              // Base64 text; empty: no photo
  std::vector<std::string> cardIds;  // record ids of the user's cards (must exist)
  std::vector<std::pair<std::string, std::string>> customFields;  // field id, value
  nlohmann::ordered_json fingerprintTemplates = nlohmann::ordered_json::array();
  nlohmann::ordered_json faces = nlohmann::ordered_json::array();
  nlohmann::ordered_json visualFaces = nlohmann::ordered_json::array();
  int lastModified = 0;  // counted up by the fake at every change
};

struct Bs2Event {
  std::string id;              // empty: the next id
  std::string datetime;        // UTC, as BioStar sends it ("2024-03-01T09:05:00.00Z")
  std::string serverDatetime;  // empty: the same as datetime
  std::string deviceId;        // the device's name and zone are taken when it exists
  std::string userId;          // empty: an event without a user
  std::string userGroupId;     // empty: the user's group at AddEvent
  int eventTypeCode = 4867;
  std::optional<int> tnaKey;   // std::nullopt: no "tna_key" member
  std::string hint;
  std::optional<Bs2TimeZone> timeZone;  // std::nullopt: the device's
  std::optional<int> isDst;             // std::nullopt: the device's
};

struct Bs2Door {
  std::string id;  // empty: the next free id (from 1)
  std::string name;
  std::string doorGroupId = "1";  // "1" "All Doors"
};

// How POST cards answers a card number that is assigned to a user or blocked.
enum class DuplicateCardReply {
  kNotOk,           // 400 with kCodeAlreadyExists
  kEmptyCollection  // success with "CardCollection":{"total":"0","rows":[]}
};

class FakeBioStar2 {
 public:
  static constexpr const char* kBasePath = "/api/";
  static constexpr const char* kTaBasePath = "/tna/";

  // Starts listening at once; throws std::runtime_error when the port cannot be bound or the
  // certificate cannot be loaded. HTTPS uses TestCertificate()/TestKey() unless others are given.
  FakeBioStar2(std::string loginId, std::string password, bool https = false, int port = 0,
               std::string certFile = {}, std::string keyFile = {});
  ~FakeBioStar2();
  FakeBioStar2(const FakeBioStar2&) = delete;
  FakeBioStar2& operator=(const FakeBioStar2&) = delete;

  // The PEM files of the build's test certificate (its own CA: name it as the CA file).
  static std::string TestCertificate();
  static std::string TestKey();
  // The PEM files of a self-signed certificate that names the host "bs2.clockvane.invalid"
  // only, so no name check passes at 127.0.0.1.
  static std::string OtherHostCertificate();
  static std::string OtherHostKey();
  // "sha256//" + the Base64 SHA-256 of the public key (SubjectPublicKeyInfo) of a PEM
  // certificate file: the form a client pins a server's key in. Throws std::runtime_error when
  // the file cannot be read.
  static std::string PublicKeyPin(const std::string& certFile);

  int Port() const { return server_.Port(); }
  bool Https() const { return https_; }
  // "http(s)://127.0.0.1:<port>/api/": the value of bs2-api-url.
  std::string BaseUrl() const;
  // "http(s)://127.0.0.1:<port>/tna/": the time-and-attendance base URL.
  std::string TaBaseUrl() const;

  // --- session ---
  void SetCredentials(const std::string& loginId, const std::string& password);
  void SetServerVersion(const std::string& dbBiostarVersion);  // "version.dbBiostarVersion" of login
  void ExpireSessions();
  // A new live T&A session id.
  std::string OpenTaSession();
  std::size_t LiveSessions() const;

  // --- seeding (throw std::invalid_argument on an unknown reference or a taken id) ---
  // The fake starts with user group "1" "All Users", device group "1" "All Devices" and user
  // "1" "Administrator" (an operator, in group 1).
  std::string AddUserGroup(Bs2UserGroup group);
  std::string AddUser(Bs2User user);
  std::string AddCard(Bs2Card card);
  void AddCustomField(const std::string& id, const std::string& name);
  void AddDevice(Bs2Device device);
  std::string AddDoor(Bs2Door door);
  // What a T&A call answers (200) for this method and path below "/tna/".
  void SetTaReply(const std::string& method, const std::string& subPath, nlohmann::ordered_json reply);
  std::string AddEvent(Bs2Event event);
  // A row kept exactly as given (for rows that a client cannot load); it takes part in the
  // searches through the members it has.
  void AddRawEvent(nlohmann::ordered_json row);
  void SetNextUserId(const std::string& id);  // std::string(): computed again (highest + 1)
  void SetDuplicateCardReply(DuplicateCardReply reply);
  // Where events/export writes its files; unset: the reply names a file that is not written.
  void SetExportFolder(const std::filesystem::path& folder);
  // The name of the next export file (once); otherwise "event-export-<n>.csv". A name that is
  // not a plain file name is answered but never written.
  void SetNextExportFileName(const std::string& name);

  // --- read-back ---
  std::vector<Bs2User> Users() const;
  std::optional<Bs2User> User(const std::string& userId) const;
  std::optional<std::string> StoredPin(const std::string& userId) const;
  std::vector<Bs2UserGroup> UserGroups() const;  // with their depth filled
  std::vector<Bs2Card> Cards() const;
  std::vector<Bs2Device> Devices() const;
  std::optional<Bs2Device> Device(const std::string& id) const;
  std::vector<nlohmann::ordered_json> Events() const;  // the rows, as searches answer them
  std::vector<std::string> ExportedFiles() const;      // names answered, in order
  std::vector<std::string> OpenedDoors() const;        // door ids, in the order opened

  // --- failures, per call: method ("" for any) and a pattern matched against the whole path
  // below "/api/", where "*" stands for any text ("users/*", "events/search", "*").
  // times -1: every matching call; n: the next n. ---
  // Answers this status and body (an empty body: a "Response" with the status as code).
  void FailWith(const std::string& method, const std::string& pathPattern, int status,
                const std::string& body, int times = -1);
  // Answers {"Response":{"code":code,"message":message}} with the status (400 by default).
  void FailNotOk(const std::string& method, const std::string& pathPattern,
                 const std::string& code, const std::string& message, int status = 400,
                 int times = -1);
  // Does the call, then answers the first half of its reply (truncated JSON).
  void FailMalformed(const std::string& method, const std::string& pathPattern, int times = -1);
  // Answers 401 kCodeLoginRequired once and drops the caller's session, as an expired session.
  void FailUnauthorizedOnce(const std::string& method, const std::string& pathPattern);
  // Waits this long before answering (whatever the answer); a stopping fake stops waiting.
  void DelayReply(const std::string& method, const std::string& pathPattern,
                  std::chrono::milliseconds delay, int times = -1);
  void ClearFailures();

  // --- records ---
  std::vector<Bs2RecordedRequest> Requests() const;
  // The requests with this method ("" for any) whose path below "/api/" is subPath.
  std::vector<Bs2RecordedRequest> RequestsTo(const std::string& method, const std::string& subPath) const;
  void ClearRequests();
  // Called on the server's thread after each answer: the request and the status answered.
  void SetAnswerObserver(std::function<void(const Bs2RecordedRequest&, int status)> observer);

  void Stop();

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Call {
    const httplib::Request& req;
    std::string subPath;
    std::vector<std::string> match;  // the route's captured groups
  };
  enum class FailureKind { kAnswer, kMalformed, kUnauthorized, kDelay };
  struct Failure {
    std::string method;
    std::string pattern;
    FailureKind kind = FailureKind::kAnswer;
    int status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};
    int remaining = -1;
  };
  using Json = nlohmann::ordered_json;
  using Handler = Reply (FakeBioStar2::*)(const Call&);
  struct Route {
    std::string method;
    std::string pattern;  // path segments; "{}" takes any one segment
    Handler handler;
  };

  void Handle(const httplib::Request& req, httplib::Response& res);
  // The failures that apply to this call: the summed delay and the first answering one.
  std::pair<std::chrono::milliseconds, std::optional<Failure>> TakeFailures(const std::string& method,
                                                                           const std::string& subPath);
  void AddFailure(Failure failure);
  Reply Dispatch(const httplib::Request& req, const std::string& subPath);
  bool SessionLive(const httplib::Request& req) const;
  void DropSessionOf(const httplib::Request& req);
  Reply DispatchTa(const httplib::Request& req);

  // Route handlers (called with mutex_ held).
  Reply Login(const Call& call);
  Reply Logout(const Call& call);
  Reply GetNextUserId(const Call& call);
  Reply GetUsers(const Call& call);
  Reply GetUser(const Call& call);
  Reply PostUser(const Call& call);
  Reply PutUser(const Call& call);
  Reply DeleteUsers(const Call& call);
  Reply SearchUsers(const Call& call);
  Reply GetCustomFields(const Call& call);
  Reply GetUserGroups(const Call& call);
  Reply PostUserGroup(const Call& call);
  Reply SearchUserGroups(const Call& call);
  Reply PostCards(const Call& call);
  Reply GetCards(const Call& call);
  Reply GetWiegandFormats(const Call& call);
  Reply GetEventTypes(const Call& call);
  Reply SearchDoors(const Call& call);
  Reply OpenDoors(const Call& call);
  Reply SearchEvents(const Call& call);
  Reply ExportEvents(const Call& call);
  Reply GetDevices(const Call& call);
  Reply GetDevice(const Call& call);
  Reply PutDevice(const Call& call);

  // Helpers (mutex_ held).
  Json UserJson(const Bs2User& user, bool withPhoto) const;
  Json CardJson(const Bs2Card& card) const;
  Json DeviceJson(const Bs2Device& device) const;
  Json UserGroupRow(const Bs2UserGroup& group, bool numbers) const;
  int DepthOf(const Bs2UserGroup& group) const;
  std::string GroupName(const std::string& id) const;
  bool InGroupTree(const std::string& groupId, const std::string& rootId) const;
  // Applies the members of a "User" object to user; throws RefusalError.
  void ApplyUserMembers(Bs2User& user, const Json& members, bool creating);
  void AssignCards(Bs2User& user, const std::vector<std::string>& cardIds);
  std::vector<Json> MatchingEvents(const Json& query) const;
  std::string NextUserIdLocked() const;
  std::string NextGroupIdLocked() const;
  std::string NewSessionId();
  void InsertUser(Bs2User user);

  std::string loginId_;
  std::string password_;
  bool https_ = false;
  LoopbackServer server_;
  std::vector<Route> routes_;

  mutable std::mutex mutex_;
  std::string serverVersion_ = "2.9.6.42";
  std::set<std::string> sessions_;
  std::mt19937_64 random_;
  std::vector<Bs2User> users_;
  std::vector<Bs2UserGroup> groups_;
  std::vector<Bs2Card> cards_;
  std::vector<std::pair<std::string, std::string>> customFields_;  // id, name
  std::vector<Bs2Device> devices_;
  std::vector<Bs2Door> doors_;
  std::vector<std::string> openedDoors_;
  std::set<std::string> taSessions_;
  std::map<std::pair<std::string, std::string>, Json> taReplies_;  // (method, path below /tna/)
  std::vector<Json> events_;
  long long nextEventId_ = 1;
  long long nextCardId_ = 1;
  std::string nextUserIdOverride_;
  DuplicateCardReply duplicateCardReply_ = DuplicateCardReply::kNotOk;
  std::optional<std::filesystem::path> exportFolder_;
  std::string nextExportName_;
  int exportCount_ = 0;
  std::vector<std::string> exportedFiles_;
  std::vector<Failure> failures_;
  std::vector<Bs2RecordedRequest> requests_;
  std::function<void(const Bs2RecordedRequest&, int)> observer_;
};

}  // namespace fakes
