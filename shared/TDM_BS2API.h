// The BioStar 2 REST client, one per program: login, the generic GET and POST, the
// time-and-attendance call, users and custom user fields, user groups, cards, events, event types,
// devices and doors.
//
// Conventions of every call:
// - The full URL is `url` (ending in "/api/") + the call's path; every identifier or value placed
//   in a path or query is percent-encoded (":" stays; "+" and "/" are encoded). Headers: Accept,
//   Accept-Charset, Content-Type "application/json" with a body, and "bs-session-id" (every call
//   but the login).
// - Bodies are compact JSON objects, members in the order the call gives.
// - HTTP 400 is read as a reply (`ok` false with the server's code and message). HTTP 401 on any
//   call but the login means the session is gone: the client logs in once more with the last
//   credentials and repeats the call once; a second 401 (or a refused new login) fails with
//   "HTTPProtocolError:401". Any other status of 400 or more fails with "HTTPProtocolError:<status>".
//   A request without an HTTP answer (refused, time-out, TLS refused) fails with the HTTP layer's
//   text.
// - A reply must be a JSON object (at most 64 MiB, nested at most 256 levels) unless the call
//   says otherwise; a reply that is not fails the call with a text naming the call.
// - Calls taking a TResponse fill it from the reply's "Response" (`ok` when its "code" is "0";
//   `code` and `message` only when the reply carries them). Calls return the parsed reply.
// - Every failure is a TBS2Error (a std::runtime_error) carrying the texts given below.
// - TLS peers are verified, against the CA file named by the setting `bs2-api-ca-file` when it is
//   not empty. When the setting `bs2-api-pinned-key` ("sha256//<base64>") is not empty, the
//   server is accepted by that public key alone (no CA or name check). Both are read at every
//   login; a pin of another form fails the login. No PIN ever reaches an error text or `endpoint`.
// Not thread-safe: one thread uses an instance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BS2_API2_CustomTypes.h"
#include "BS2_API_CustomTypes.h"
#include "http/HttpClient.h"

// The failure of a BioStar 2 call. `passing()` tells a failure that may go away by itself (no
// answer, a time-out, a reply that is cut short or not JSON, HTTP 429 or 5xx, a 401 after the new
// login) from one that repeats (another HTTP status, a reply lacking what the call reads).
class TBS2Error : public std::runtime_error {
 public:
  TBS2Error(const std::string& text, bool passing, int httpStatus = 0)
      : std::runtime_error(text), passing_(passing), httpStatus_(httpStatus) {}
  bool passing() const { return passing_; }
  // The HTTP status of a "HTTPProtocolError:" failure, else 0.
  int httpStatus() const { return httpStatus_; }

 private:
  bool passing_;
  int httpStatus_;
};

class TDM_BS2API {
 public:
  using Json = nlohmann::ordered_json;

  // Touches no setting; the HTTP time-outs default to 10 s (connect) and 60 s (transfer).
  explicit TDM_BS2API(platform::http::Timeouts timeouts = {});

  // State of the last login.
  std::string bs_session_id;     // reply header "bs-session-id" of the last login
  std::string url;               // base URL of the API, ending in "/api/"
  std::string login_id;
  std::string password;          // kept in memory only
  std::string bs_ta_session_id;  // never set
  std::string url_ta;            // base URL ending in "/tna/"; empty in the service

  // ---- Session and generic calls ----

  // url := scheme://t_ip:t_port/api/, url_ta := scheme://t_ip:t_ta_port/tna/ (https when
  // isHTTPS), then as the next form.
  Json Login(TResponse& response, bool isHTTPS, const std::string& t_ip, const std::string& t_port,
             const std::string& t_login_id, const std::string& t_password, const std::string& t_ta_port);
  // Stores the four values and logs in; fails with "Invalid Login" when `ok` is false.
  Json Login(TResponse& response, const std::string& t_url, const std::string& t_login_id,
             const std::string& t_password, const std::string& t_url_ta);
  // POST url + "login" {"User":{"login_id","password"}}, without the session header;
  // bs_session_id := the reply header (empty when missing), taken before the reply is judged.
  Json Login(TResponse& response);
  // POST url + "logout" without a body; clears bs_session_id.
  Json Logout(TResponse& response);

  // GET / POST of an absolute URL as given, with the session header; the reply as JSON text
  // indented by 4 blanks, or empty when it is not JSON. No TResponse.
  std::string Get(const std::string& _url);
  std::string Post(const std::string& _url, const std::string& _body);
  // `_method` (GET, POST, PUT, DELETE) to url_ta + _suburl (as given) with the header
  // "bs-ta-session-id" (bs_ta_session_id) instead of "bs-session-id", and `_body` when not
  // empty. The reply's JSON indented by 2 blanks when _formated, else compact. No TResponse. A 401
  // fails at once with "HTTPProtocolError:401" (a new BioStar 2 login gives no T&A session).
  std::string taCall(const std::string& _suburl, const std::string& _body, const std::string& _method,
                     bool _formated);

  // ---- Users ----

  // GET users/<id>; loads the reply's "User" into usr (with the photo). A reply without "User"
  // (a 400 for an unknown user) leaves usr as it was.
  Json getUser(TResponse& response, TUser& usr, const std::string& t_user_id);
  // GET users/<id>; the compact JSON text of "User", or fails with "ERROR: JSON->" + the reply.
  std::string getUser(const std::string& t_user_id);
  // GET users?limit=0&group_id=<id>[&order_by=<order_by>].
  Json getUsers(TResponse& response, std::int32_t group_id, const std::string& order_by);
  // As getUsers; when ok, appends the "UserCollection.rows" users (no photo) to usrs; a reply
  // that is not ok gives an empty object and adds nothing. Failures: "1" + text.
  Json getUsersList(TResponse& response, TUsers& usrs, std::int32_t group_id, const std::string& order_by);
  // POST v2/users/search {"limit":0,"search_text","user_group_id":"1","order_by":"name:false"}.
  Json getUsers(TResponse& response, const std::string& search_text);
  // As the search above; when ok, appends the "UserCollection.rows" users (no photo) to usrs; a
  // reply that is not ok gives an empty object and adds nothing.
  Json getUsersList(TResponse& response, TUsers& usrs, const std::string& search_text);
  // GET users?<parameters>: each name=value pair of the query text is percent-encoded
  // (brackets in names kept).
  Json getUsersParams(TResponse& response, const std::string& parameters);
  // As getUsersParams; a reply that is not ok gives an empty object and adds nothing; a reply with
  // "UserCollection" needs its "total" and, above 0, its rows are appended (no photo). Failures:
  // the URL + CR LF + the reply's JSON text (empty without a reply) + CR LF + text.
  Json getUsersParamsList(TResponse& response, TUsers& usrs, const std::string& parameters);
  // POST users {"User":{user_id, name, [email], phone, user_group_id{id number}, disabled,
  // start_datetime, expiry_datetime, user_title, department, [pin], [cards]}}. With _endpoint,
  // response.endpoint := "POST " + URL + CR LF + the body (PIN masked). Failures: the body (PIN
  // masked) + CR LF + text. A group id that is not a decimal integer fails before sending.
  Json addUser(TResponse& response, const TUser& usr, bool _endpoint, bool _add_pin);
  // DELETE users?id=<id>.
  Json delUser(TResponse& response, const std::string& user_id);
  // PUT users/<UserId> {"User":{...}} with only the flagged members, in the order of the flags.
  // Failures: text + "[" + the body (PIN masked) + "]".
  Json putUser(TResponse& response, const TUser& usr, bool upg_name, bool upg_email, bool upg_phone,
               bool upg_user_group_id, bool upg_disabled, bool upg_start_datetime,
               bool upg_expiry_datetime, bool upg_user_title, bool upg_department, bool upg_pin);
  // PUT users/<id> with `body` exactly as given.
  Json putUser(TResponse& response, const std::string& t_user_id, const std::string& body);
  // PUT users/<id> {"User":{field: value}}, the value as a string.
  Json putUser(TResponse& response, const std::string& t_user_id, const std::string& field,
               const std::string& value);
  // GET users/next_user_id; t_user_id := "User.user_id", or fails with
  // "Biostar next \"user_id\" not found". No TResponse.
  Json getNextAvailableUserId(std::string& t_user_id);

  // ---- Custom user fields and names ----

  // GET setting/custom_fields; true with _cuf_id set when a field's name equals _cuf_name
  // ignoring letter case. Failures: "ERROR assginedCUF: Biostar2 - /api/setting/custom_fields -> ".
  bool assignedCustomUserField(const std::string& _cuf_name, std::string& _cuf_id);
  // The names of all custom user fields joined by ";". Failures:
  // "ERROR getCUF: Biostar2 - /api/setting/custom_fields -> " + text.
  std::string getCustomUserFields_name_csv();
  // Each of . ' " | \ / * ? : TAB turned into a blank (no cut).
  static std::string BiostarFieldName_AllowedCharacters(const std::string& srcStr);

  // ---- User groups ----

  // GET user_groups; appends every "UserGroupCollection.rows" group to userGroups, then fills
  // response.
  Json BS2_getUserGroups(TResponse& response, T2UserGroups& userGroups);
  // POST v2/user_groups/search {}; appends every "UserGroupCollection.rows" group (id and name)
  // to userGroups, then fills response.
  Json getUserGroups(TResponse& response, TUserGroups& userGroups);
  // Walks from group _userGroupId_from up its parents (POST v2/user_groups/search per group, at
  // most 32) to the group of depth _find_userGroupDepth: true with its id and name; false when
  // a group lies above the wanted depth. Fails with the "getUserGroupDepth: ..." texts.
  bool getUserGroupDepth(std::int32_t _userGroupId_from, std::int32_t _find_userGroupDepth,
                         std::int32_t& _userGroupId, std::string& _userGroupName);
  // POST user_groups {"UserGroup":{"parent_id":{"id":number},"name":first 48 units}}. A parent
  // id that is not a decimal integer fails before sending.
  Json addUserGroups(TResponse& response, const std::string& t_name, const std::string& t_parent_id);

  // ---- Cards ----

  // POST cards {"CardCollection":{"rows":[{card_type{id,type}, card_id, display_card_id,
  // idDel false, wiegand_format_id{id}}]}}.
  Json postCard(TResponse& response, TCard_Id cardType, std::uint8_t cardTypeKind,
                const std::string& cardNumber, const std::string& wiegandFormatId);
  // As above; returns the reply's JSON text and sets newCardId to the first created card's "id".
  // A reply without cards (or not ok) leaves newCardId empty and ok false.
  std::string postCard(TResponse& response, std::string& newCardId, TCard_Id cardType,
                       std::uint8_t cardTypeKind, const std::string& cardNumber,
                       const std::string& wiegandFormatId);
  // GET cards?offset=<offset>&limit=<limit>; total := "CardCollection.total" (0 when the reply
  // has none).
  Json getCards(TResponse& response, std::int32_t& total, std::int32_t offset, std::int32_t limit);
  // Pages through the cards 200 at a time until the row whose "card_id" equals card_id: fills
  // card from it (id, card_id, display_card_id, status, is_blocked, is_assigned, mobile_card,
  // user_id.user_id and .name), sets ok and returns the row. Not found, or a page that is not ok:
  // an empty object and ok false. The members a row holds before a different "card_id" may
  // already be written into card.
  Json getCard(TResponse& response, TCard& card, const std::string& card_id);
  // GET cards/wiegand_formats; appends every "WiegandFormatCollection.rows" format, then fills
  // response.
  Json getWiegandFormats(TResponse& response, TWiegandFormats& wiegandFormats);

  // ---- Events ----

  // POST events/search for device t_device after t_datetime_ultim_llegit (and up to
  // t_datetime_fins when not empty), of the event types t_evttyp (a comma-separated list of JSON
  // strings or numbers, e.g. "4867","4865"), oldest first, at most t_limit. When ok, appends the
  // events to marcatges. A row that cannot be loaded is skipped with an "ERR:" log line; the
  // newest "datetime" among the skipped rows kept in range goes to *t_datetime_skipped (empty when
  // none), so the caller may move its marker past them. A full page (t_limit rows) leaves out
  // the events of its newest second, which the next search after the newest kept event reads
  // whole, unless the whole page lies in that one second.
  Json getEvents(TResponse& response, TMarcatges& marcatges, const std::string& t_datetime_ultim_llegit,
                 const std::string& t_device, const std::string& t_evttyp, std::int32_t t_limit,
                 const std::string& t_datetime_fins, std::string* t_datetime_skipped = nullptr);
  // POST events/search for device t_device between t_dInici and t_dFi (sent as given, both ends
  // included), of the event types t_evttyp as above, at most 3000, newest first when
  // t_descending. When ok, appends the events to marcatges; a row that cannot be loaded is
  // skipped with an "ERR:" log line.
  Json getEvents(TResponse& response, TMarcatges& marcatges, const std::string& t_dInici, const std::string& t_dFi,
                 const std::string& t_device, const std::string& t_evttyp, bool t_descending);
  // POST events/export between the two times; t_evttyp and t_devices are "all" or lists as
  // t_evttyp above. The exported file's name ("File.uri"), which must be a plain file name, or
  // empty when the reply is not ok or has no "File". Failures: the body + CR LF + text.
  std::string getEventsExport(TResponse& response, const std::string& t_datetime_inici,
                              const std::string& t_datetime_fi, const std::string& t_evttyp,
                              const std::string& t_devices, std::int32_t t_limit);

  // GET event_types.
  Json getEventTypes(TResponse& response);
  // As getEventTypes; when ok, appends (once each) the "EventTypeCollection.rows" types whose
  // "name" contains one of the filter texts.
  Json getEventTypesList(TResponse& response, TEventTypes& event_types, const std::vector<std::string>& filter);

  // ---- Devices ----

  // GET devices, or devices/<id>/config when dev_id is not empty.
  Json getDevices(TResponse& response, const std::string& dev_id);
  // GET devices; when ok, appends the "DeviceCollection.rows" devices; not ok: an empty object.
  Json getDevicesList(TResponse& response, TDevices& devices);
  // GET devices/<id>/config; when ok, loads "Device" into device; not ok: an empty object.
  Json getDevice(TResponse& response, TDevice& device, const std::string& dev_id);
  // PUT devices/<id> with `body` exactly as given.
  Json putDevice(TResponse& response, const std::string& t_device_id, const std::string& body);

  // ---- Doors ----

  // POST v2/doors/search {"limit":1000,"search_text":"","door_group_id":"1","order_by":"name:false"}.
  Json DoorList(TResponse& response);
  // As above; a reply with "DoorCollection" needs its "total" and, above 0, each row's "id" and
  // "name" are appended to doors.
  Json DoorList(TResponse& response, std::vector<std::unique_ptr<TIdName>>& doors);
  // POST doors/open {"DoorCollection":{"total":1,"rows":[{"id":number}]}}. A door id that is not
  // a decimal integer fails before sending.
  Json DoorOpen(TResponse& response, const std::string& door_id);

  // Fills `response` from the reply's first "Response" member: ok and ta_ok reset; "code" sets
  // code and ok (exactly "0"); "message" sets message. A reply without it leaves code and message.
  static void FillResponse(TResponse& response, const Json& reply);

 private:
  struct Reply {
    int status = 0;
    std::string sessionHeader;  // "bs-session-id"
    std::string body;
  };

  // The request of one call: the status rules, the new login after a 401, no parsing.
  Reply Exchange(const std::string& method, const std::string& fullUrl,
                 const std::optional<std::string>& body);
  // One HTTP exchange with the common headers and `session` (a session header, or none).
  Reply Send(const std::string& method, const std::string& fullUrl,
             const std::optional<std::string>& body, const platform::http::Headers& session);
  void LoginAgainAfter401();
  // Exchange + the reply as a JSON object.
  Json Call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {});
  Json CallUrl(const std::string& method, const std::string& fullUrl,
               const std::optional<std::string>& body);

  Json CustomFields();
  Json SearchUserGroup(std::int32_t groupId);
  // POST events/search with `body`; when ok, the rows are loaded. A reply of `fullPage` rows (0:
  // no such rule) leaves out its newest second.
  Json SearchEvents(TResponse& response, TMarcatges& marcatges, const Json& body, const std::string& t_device,
                    std::int32_t fullPage, std::string* t_datetime_skipped);
  void LoadEventRows(const Json& reply, TMarcatges& marcatges, const std::string& t_device,
                     std::int32_t t_limit, std::string* t_datetime_skipped);

  platform::http::HttpClient http_;
  std::string caFile_;     // bs2-api-ca-file of the last login
  std::string pinnedKey_;  // bs2-api-pinned-key of the last login
};

extern TDM_BS2API* DM_BS2API;
