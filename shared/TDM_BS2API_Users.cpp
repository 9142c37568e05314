// The BioStar 2 client's user calls.
#include <memory>
#include <stdexcept>
#include <string>

#include "TDM_BS2API.h"
#include "TDM_BS2APIDetail.h"

using bs2api::Json;

namespace {

// Removes the characters up to U+0020 at both ends (blanks and control characters).
std::string TrimControls(const std::string& text) {
  // The cast matters where char is signed: the bytes of accented UTF-8 letters would be negative
  // there and be trimmed as if they were control characters.
  auto isControl = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isControl(text[first])) ++first;
  while (last > first && isControl(text[last - 1])) --last;
  // Text made up of blanks alone gives an empty result, since `first` has reached `last`.
  return text.substr(first, last - first);
}

Json UserGroupIdOf(const TUser& usr) {
  return Json{{"id", bs2api::DecimalId(usr.UserGroup().Id(), "The user group id")}};
}

// Builds the body for a new user. Most fields are sent even when empty, while the email, PIN and
// cards are left out under their own conditions.
Json AddUserBody(const TUser& usr, bool addPin) {
  Json user = Json::object();
  user["user_id"] = usr.UserId();
  user["name"] = usr.Name();
  // Trimming decides only whether the email is sent; a non-blank one goes out with its outer
  // blanks intact.
  if (!TrimControls(usr.Email()).empty()) user["email"] = usr.Email();
  user["phone"] = usr.PhoneNumber();
  user["user_group_id"] = UserGroupIdOf(usr);
  user["disabled"] = usr.Disabled();
  user["start_datetime"] = bs2time::IsoUtcMs(usr.StartDatetime());
  user["expiry_datetime"] = bs2time::IsoUtcMs(usr.ExpiryDatetime());
  user["user_title"] = usr.UserTitle();
  user["department"] = usr.Department();
  if (addPin) user["pin"] = usr.Pin();
  if (!usr.Cards().empty()) {
    Json cards = Json::array();
    // A card is referred to by its Id alone, so it must already have one, such as the id postCard
    // returns for a new card.
    for (const auto& card : usr.Cards()) cards.push_back(Json{{"id", card->Id()}});
    user["cards"] = std::move(cards);
  }
  return Json{{"User", std::move(user)}};
}

// putUser fills this by position, and all members are bool, so a changed order here would compile
// and send the wrong fields.
struct PutFlags {
  bool name, email, phone, userGroupId, disabled, startDatetime, expiryDatetime, userTitle, department, pin;
};

// Sends only the flagged fields. A flagged email goes out even when blank, unlike in AddUserBody.
// The user id is not in the body, because putUser puts it in the path.
Json PutUserBody(const TUser& usr, const PutFlags& flags) {
  Json user = Json::object();
  if (flags.name) user["name"] = usr.Name();
  if (flags.email) user["email"] = usr.Email();
  if (flags.phone) user["phone"] = usr.PhoneNumber();
  if (flags.userGroupId) user["user_group_id"] = UserGroupIdOf(usr);
  if (flags.disabled) user["disabled"] = usr.Disabled();
  if (flags.startDatetime) user["start_datetime"] = bs2time::IsoUtcMs(usr.StartDatetime());
  if (flags.expiryDatetime) user["expiry_datetime"] = bs2time::IsoUtcMs(usr.ExpiryDatetime());
  if (flags.userTitle) user["user_title"] = usr.UserTitle();
  if (flags.department) user["department"] = usr.Department();
  if (flags.pin) user["pin"] = usr.Pin();
  return Json{{"User", std::move(user)}};
}

// The body as it may be shown: the PIN, when there is one, replaced by the mask.
std::string ShownWithoutPin(Json body) {
  // `body` is a copy, so the mask does not reach the JSON that is sent.
  Json& user = body["User"];
  if (user.contains("pin")) user["pin"] = bs2api::kPinMask;
  return bs2api::Shown(body);
}

// Brackets in a query parameter's name (employee_ids[]) stay as they are.
std::string EncodeParameterName(const std::string& name) {
  std::string encoded;
  std::size_t start = 0;
  // The text between brackets is encoded piece by piece. For "employee_ids[]" the pieces are
  // "employee_ids", an empty one between the brackets and an empty one after them, so both
  // brackets come through unchanged.
  for (std::size_t at = name.find_first_of("[]"); at != std::string::npos; at = name.find_first_of("[]", start)) {
    encoded += platform::http::UrlEncode(name.substr(start, at - start)) + name[at];
    start = at + 1;
  }
  return encoded + platform::http::UrlEncode(name.substr(start));
}

// Each name=value pair of a query text encoded on its own; the separators stay.
std::string EncodeQuery(const std::string& query) {
  std::string encoded;
  std::size_t start = 0;
  // Running up to and including the size handles a trailing separator: "a=1&" gives the pair "a=1"
  // and then an empty pair, whose '&' is written back.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    // Only the first '=' separates name from value. In "a=b=c" the name is "a", and "b=c" is
    // encoded as the value.
    const std::size_t equals = pair.find('=');
    if (start > 0) encoded += '&';
    if (equals == std::string::npos) {
      encoded += EncodeParameterName(pair);
    } else {
      encoded += EncodeParameterName(pair.substr(0, equals)) + "=" + platform::http::UrlEncode(pair.substr(equals + 1));
    }
    start = end + 1;
  }
  return encoded;
}

// Lists load users without their photo; getUser, which reads a single one, loads it.
void AppendUsers(const Json& rows, TUsers& usrs) {
  bs2api::AppendLoaded(usrs.user, rows, "A user row",
                       [](TUser& usr, const Json& row) { usr.Load(row, /*load_photo=*/false); });
}

// The users of a list reply whose "UserCollection.total" is above 0.
void AppendCountedUsers(const Json& reply, TUsers& usrs) {
  if (bs2json::Integer(reply, "UserCollection.total") <= 0) return;
  // Reached only with a total above 0, so an empty list may come without rows.
  AppendUsers(bs2api::RequiredArray(reply, "UserCollection.rows"), usrs);
}

}  // namespace

Json TDM_BS2API::getUser(TResponse& response, TUser& usr, const std::string& t_user_id) {
  Json reply = Call("GET", "users/" + platform::http::UrlEncode(t_user_id));
  bs2api::Guarded("GET users/" + t_user_id, [&] {
    // Without a "User" member `usr` keeps its former content, and the response is still filled
    // from the reply.
    if (const Json* user = bs2api::Member(reply, "User")) {
      bs2json::RequireObject(*user, "\"User\"");
      usr.Load(*user, /*load_photo=*/true);
    }
    FillResponse(response, reply);
  });
  return reply;
}

// Gives the text of the "User" member alone. There is no TResponse to report through, so a reply
// without that member throws, with the whole reply in the message.
std::string TDM_BS2API::getUser(const std::string& t_user_id) {
  Json reply = Call("GET", "users/" + platform::http::UrlEncode(t_user_id));
  const Json* user = bs2api::Member(reply, "User");
  if (user == nullptr) throw TBS2Error("ERROR: JSON->" + bs2api::Shown(reply), false);
  return bs2api::Shown(*user);
}

Json TDM_BS2API::getUsers(TResponse& response, std::int32_t group_id, const std::string& order_by) {
  std::string path = "users?limit=0&group_id=" + std::to_string(group_id);
  // The order is left out of the query when empty, so the server's own order applies.
  if (!order_by.empty()) path += "&order_by=" + platform::http::UrlEncode(order_by);
  Json reply = Call("GET", path);
  bs2api::Guarded("GET users", [&] { FillResponse(response, reply); });
  return reply;
}

// Loads the users of one group. A refused request gives an empty object and leaves `usrs` alone;
// an error text gets a leading "1".
Json TDM_BS2API::getUsersList(TResponse& response, TUsers& usrs, std::int32_t group_id, const std::string& order_by) {
  return bs2api::Reworded(
      [&] {
        Json reply = getUsers(response, group_id, order_by);
        return bs2api::Guarded("GET users", [&] {
          FillResponse(response, reply);
          if (!response.ok) return Json::object();
          AppendCountedUsers(reply, usrs);
          return reply;
        });
      },
      [](const std::string& text) { return "1" + text; });
}

Json TDM_BS2API::getUsers(TResponse& response, const std::string& search_text) {
  // The group and order are fixed here; only the search text varies.
  const Json body = {{"limit", 0}, {"search_text", search_text}, {"user_group_id", "1"}, {"order_by", "name:false"}};
  Json reply = Call("POST", "v2/users/search", bs2api::Serialized(body));
  bs2api::Guarded("POST v2/users/search", [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::getUsersList(TResponse& response, TUsers& usrs, const std::string& search_text) {
  Json reply = getUsers(response, search_text);
  return bs2api::Guarded("POST v2/users/search", [&] {
    if (!response.ok) return Json::object();
    // Takes whatever rows are present without looking at the total, unlike the list by group.
    if (const Json* rows = bs2api::RowsOf(reply, "UserCollection")) AppendUsers(*rows, usrs);
    return reply;
  });
}

Json TDM_BS2API::getUsersParams(TResponse& response, const std::string& parameters) {
  // `parameters` is the query text without its "?" and not yet encoded, since a value encoded
  // beforehand would be encoded twice.
  Json reply = Call("GET", "users?" + EncodeQuery(parameters));
  bs2api::Guarded("GET users", [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::getUsersParamsList(TResponse& response, TUsers& usrs, const std::string& parameters) {
  // Kept outside the lambdas so an error while loading can quote the reply. It is empty when the
  // request itself threw.
  std::string replyText;
  return bs2api::Reworded(
      [&] {
        Json reply = getUsersParams(response, parameters);
        replyText = bs2api::Shown(reply);
        return bs2api::Guarded("GET users", [&] {
          if (!response.ok) return Json::object();
          if (bs2api::Member(reply, "UserCollection") != nullptr) AppendCountedUsers(reply, usrs);
          return reply;
        });
      },
      [&](const std::string& text) {
        return url + "users?" + EncodeQuery(parameters) + "\r\n" + replyText + "\r\n" + text;
      });
}

Json TDM_BS2API::addUser(TResponse& response, const TUser& usr, bool _endpoint, bool _add_pin) {
  std::string shownBody;
  return bs2api::Reworded(
      [&] {
        Json body = AddUserBody(usr, _add_pin);
        // Set before the call, so a failed request can still show what was sent, with the PIN
        // masked.
        shownBody = ShownWithoutPin(body);
        Json reply = Call("POST", "users", bs2api::Serialized(body));
        bs2api::Guarded("POST users", [&] { FillResponse(response, reply); });
        // Written after the response is filled, and from the masked body, so the PIN does not end
        // up in `endpoint`.
        if (_endpoint) response.endpoint = "POST " + url + "users\r\n" + shownBody;
        return reply;
      },
      [&](const std::string& text) {
        // The error text may repeat the PIN, so it is masked there as well when one was sent.
        const std::string own = _add_pin ? bs2api::Masked(text, usr.Pin()) : text;
        return shownBody.empty() ? own : shownBody + "\r\n" + own;
      });
}

Json TDM_BS2API::delUser(TResponse& response, const std::string& user_id) {
  Json reply = Call("DELETE", "users?id=" + platform::http::UrlEncode(user_id));
  bs2api::Guarded("DELETE users", [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::putUser(TResponse& response, const TUser& usr, bool upg_name, bool upg_email, bool upg_phone,
                         bool upg_user_group_id, bool upg_disabled, bool upg_start_datetime,
                         bool upg_expiry_datetime, bool upg_user_title, bool upg_department, bool upg_pin) {
  // The values must follow the member order of PutFlags exactly, since nothing but position links
  // them.
  const PutFlags flags{upg_name,           upg_email,           upg_phone,      upg_user_group_id, upg_disabled,
                       upg_start_datetime, upg_expiry_datetime, upg_user_title, upg_department,    upg_pin};
  std::string shownBody;
  return bs2api::Reworded(
      [&] {
        Json body = PutUserBody(usr, flags);
        shownBody = ShownWithoutPin(body);
        Json reply = Call("PUT", "users/" + platform::http::UrlEncode(usr.UserId()), bs2api::Serialized(body));
        bs2api::Guarded("PUT users/" + usr.UserId(), [&] { FillResponse(response, reply); });
        return reply;
      },
      [&](const std::string& text) {
        // Masks the PIN as addUser does, but the body goes after the text in brackets. The
        // brackets are empty if the body was never built.
        const std::string own = upg_pin ? bs2api::Masked(text, usr.Pin()) : text;
        return own + "[" + shownBody + "]";
      });
}

Json TDM_BS2API::putUser(TResponse& response, const std::string& t_user_id, const std::string& body) {
  // `body` is sent exactly as given; only the user id is encoded, for the path.
  Json reply = Call("PUT", "users/" + platform::http::UrlEncode(t_user_id), body);
  bs2api::Guarded("PUT users/" + t_user_id, [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::putUser(TResponse& response, const std::string& t_user_id, const std::string& field,
                         const std::string& value) {
  // The value is sent as a JSON string whatever the field, so "true" arrives as text and not as a
  // boolean.
  const Json body = {{"User", {{field, value}}}};
  Json reply = Call("PUT", "users/" + platform::http::UrlEncode(t_user_id), bs2api::Serialized(body));
  bs2api::Guarded("PUT users/" + t_user_id, [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::getNextAvailableUserId(std::string& t_user_id) {
  // Cleared first, so an id from an earlier call can't survive a failure.
  t_user_id.clear();
  Json reply = Call("GET", "users/next_user_id");
  const Json* id = bs2json::Find(reply, "User.user_id");
  if (id != nullptr && (id->is_string() || id->is_number())) t_user_id = bs2json::TextOf(*id, "User.user_id");
  // A missing, nested or empty id all end here, so a normal return means `t_user_id` is filled.
  if (t_user_id.empty()) throw TBS2Error("Biostar next \"user_id\" not found", false);
  return reply;
}
