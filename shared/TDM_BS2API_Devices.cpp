// The BioStar 2 client's user group, card, Wiegand format and device calls.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "TDM_BS2API.h"
#include "TDM_BS2APIDetail.h"

using bs2api::Json;

namespace {

// Limits how far one getUserGroupDepth walk may climb: the counter drops after each step to a
// parent, so 32 groups are looked up at most before the walk ends in an error.
constexpr int kMaxGroupLevels = 32;

TBS2Error DepthWalkError(const std::string& text) { return TBS2Error(text, false); }

// The row of `groupId` in a group search reply, or nullptr.
const Json* GroupRowOf(const Json& rows, std::int32_t groupId) {
  // Comparing as text lets a row match whether its id arrives as a string or as a number.
  const std::string wanted = std::to_string(groupId);
  for (const Json& row : rows) {
    const Json* id = bs2json::Find(row, "id");
    // A row whose id is null, boolean or nested is passed over instead of ending the search.
    if (id != nullptr && (id->is_string() || id->is_number()) && bs2json::TextOf(*id, "id") == wanted) return &row;
  }
  return nullptr;
}

// The integer at `path` of `row`, or nothing when it is missing or not an integer.
std::optional<std::int32_t> IntegerAt(const Json& row, std::string_view path) {
  const Json* value = bs2json::Find(row, path);
  std::int32_t number = 0;
  // Missing, null and nested values all give nothing here, which leaves the choice of error to the
  // caller.
  if (value == nullptr || !(value->is_string() || value->is_number())) return std::nullopt;
  if (!bs2json::TryIntegerOfText(bs2json::TextOf(*value, path), number)) return std::nullopt;
  return number;
}

// Page size of the getCard search, which also uses it as the step between offsets: 0, 200, 400 and
// so on.
constexpr std::int32_t kCardPage = 200;

// Fills `card` from a card row, member by member in order, as long as its "card_id" is not
// another card's; true when the row is the card `cardId`.
bool ReadCardRow(const Json& row, const std::string& cardId, TCard& card) {
  // Set once the wanted "card_id" has been read, so a row without that member gives false.
  bool matches = false;
  for (const auto& item : row.items()) {
    const std::string& name = item.key();
    const Json& value = item.value();
    if (name == "user_id") {
      // The holder is an object that has its own "user_id" and "name". It has to be handled before
      // the nested-value check below, which would skip it.
      if (const Json* holder = bs2json::Find(value, "user_id")) {
        card.SetUserId(bs2json::TextOf(*holder, "user_id.user_id"));
      }
      if (const Json* holder = bs2json::Find(value, "name")) card.SetUserName(bs2json::TextOf(*holder, "user_id.name"));
      continue;
    }
    if (value.is_object() || value.is_array()) continue;
    const std::string text = bs2json::TextOf(value, name);
    if (name == "card_id") {
      // Another card's row is left at once, so its remaining members don't reach `card`.
      if (text != cardId) return false;
      matches = true;
      card.SetCardId(text);
    } else if (name == "id") {
      card.SetId(text);
    } else if (name == "display_card_id") {
      card.SetDisplayCardId(text);
    } else if (name == "status") {
      card.SetStatus(bs2json::IntegerOfText(text, "status"));
    } else if (name == "is_blocked") {
      card.SetIsBlocked(bs2json::BooleanOfText(text, "is_blocked"));
    } else if (name == "is_assigned") {
      card.SetIsAssigned(bs2json::BooleanOfText(text, "is_assigned"));
    } else if (name == "mobile_card") {
      card.SetMobileCard(bs2json::BooleanOfText(text, "mobile_card"));
    }
  }
  return matches;
}

// The row of card `cardId` in a page of cards (filling `card` on the way), or nothing.
std::optional<Json> FindCardRow(const Json& page, const std::string& cardId, TCard& card) {
  const Json* rows = bs2api::RowsOf(page, "CardCollection");
  if (rows == nullptr) return std::nullopt;
  for (const Json& row : *rows) {
    // The row is copied into the result, because the page it comes from is a local of the getCard
    // loop.
    if (row.is_object() && ReadCardRow(row, cardId, card)) return row;
  }
  return std::nullopt;
}

}  // namespace

// ---- User groups ----

Json TDM_BS2API::BS2_getUserGroups(TResponse& response, T2UserGroups& userGroups) {
  Json reply = Call("GET", "user_groups");
  // The rows are loaded before the response is filled, so when a row throws, `response` is not
  // filled from this reply.
  bs2api::Guarded("GET user_groups", [&] {
    bs2api::AppendCollection(reply, "UserGroupCollection", userGroups.userGroup, "A user group row");
    FillResponse(response, reply);
  });
  return reply;
}

Json TDM_BS2API::getUserGroups(TResponse& response, TUserGroups& userGroups) {
  // The empty object sends no group filter, whereas SearchUserGroup posts to the same path with an
  // id list.
  Json reply = Call("POST", "v2/user_groups/search", bs2api::Serialized(Json::object()));
  bs2api::Guarded("POST v2/user_groups/search", [&] {
    bs2api::AppendCollection(reply, "UserGroupCollection", userGroups.userGroup, "A user group row");
    FillResponse(response, reply);
  });
  return reply;
}

// Looks up one group for getUserGroupDepth. It uses Exchange and ParseReply directly instead of
// Call, so the address check and the reply check are made here.
Json TDM_BS2API::SearchUserGroup(std::int32_t groupId) {
  const Json body = {{"user_group_id_list", Json::array({std::to_string(groupId)})}};
  // The address is joined directly to the path below, so an empty one would leave a bare path with
  // no server. This check stops that before anything is sent.
  if (url.empty()) throw DepthWalkError("BioStar 2 POST v2/user_groups/search: no BioStar 2 address (no login was made)");
  Reply reply = Exchange("POST", url + "v2/user_groups/search", bs2api::Serialized(body));
  std::optional<Json> parsed = bs2api::ParseReply(reply.body);
  // JSON that is not an object, such as an array or a number, is refused like unreadable text,
  // since the caller looks up members by name. This error passes true as the second argument of
  // TBS2Error, where DepthWalkError passes false.
  if (!parsed || !parsed->is_object()) {
    throw TBS2Error(fmt::format("getUserGroupDepth: resposta no JSON per al grup {}", groupId), true);
  }
  return std::move(*parsed);
}

// Climbs from the start group through "parent_id", one search per level, until a group has the
// wanted depth. With 12 at depth 3 under 7 at depth 2 under 4 at depth 1, a search from 12 for
// depth 1 asks for 12, 7 and 4, then returns true with id 4 and its name. False means the start
// group is already above the wanted depth; a missing group, depth or parent throws.
bool TDM_BS2API::getUserGroupDepth(std::int32_t _userGroupId_from, std::int32_t _find_userGroupDepth,
                                   std::int32_t& _userGroupId, std::string& _userGroupName) {
  // Both outputs are reset before the first request, so they hold 0 and an empty text after a
  // false result or an exception.
  _userGroupId = 0;
  _userGroupName.clear();
  std::set<std::int32_t> seen;
  std::int32_t current = _userGroupId_from;
  int stepsLeft = kMaxGroupLevels;
  for (;;) {
    // A group met twice means the parents form a loop. With 5 under 6 and 6 under 5, the walk
    // stops when 5 comes round again, before asking for it a second time.
    if (!seen.insert(current).second) {
      throw DepthWalkError(
          fmt::format("getUserGroupDepth: cicle detectat al grup {} (origen {})", current, _userGroupId_from));
    }
    const Json reply = SearchUserGroup(current);
    const Json* rows = bs2json::Find(reply, "UserGroupCollection.rows");
    if (rows == nullptr || !rows->is_array() || rows->empty()) {
      throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} no trobat a Biostar", current));
    }
    // The row is picked by id, not by position, so extra rows in the reply can't be taken for the
    // wanted group.
    const Json* row = GroupRowOf(*rows, current);
    if (row == nullptr) throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} no present a la resposta", current));
    const std::optional<std::int32_t> depth = IntegerAt(*row, "depth");
    if (!depth) throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} sense \"depth\"", current));

    if (*depth == _find_userGroupDepth) {
      _userGroupId = current;
      const Json* name = bs2json::Find(*row, "name");
      // The name is optional: a matching group without a usable one still counts as found, with an
      // empty name.
      if (name != nullptr && (name->is_string() || name->is_number())) _userGroupName = bs2json::TextOf(*name, "name");
      return true;
    }
    // Depth is expected to shrink on the way up, so no ancestor can match from here. Looking for
    // depth 3 from a group at depth 1 ends after one search.
    if (*depth < _find_userGroupDepth) return false;

    const std::optional<std::int32_t> parent = IntegerAt(*row, "parent_id.id");
    if (!parent) {
      throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} (depth={}) sense \"parent_id\"", current, *depth));
    }
    current = *parent;
    // This bound also ends a long chain of distinct groups, which the `seen` check would let
    // through.
    if (--stepsLeft == 0) {
      throw DepthWalkError(fmt::format("getUserGroupDepth: superat el màxim de {} nivells (origen {})",
                                       kMaxGroupLevels, _userGroupId_from));
    }
  }
}

Json TDM_BS2API::addUserGroups(TResponse& response, const std::string& t_name, const std::string& t_parent_id) {
  // The body is built before Call, so an exception over the parent id or the name means nothing
  // was sent. The name passes through KeepFirstUtf16Units with kBiostarNameUnits as its limit.
  const Json body = bs2api::Guarded("POST user_groups", [&] {
    return Json{{"UserGroup",
                 {{"parent_id", {{"id", bs2api::DecimalId(t_parent_id, "The parent group id")}}},
                  {"name", KeepFirstUtf16Units(t_name, kBiostarNameUnits)}}}};
  });
  Json reply = Call("POST", "user_groups", bs2api::Serialized(body));
  bs2api::Guarded("POST user_groups", [&] { FillResponse(response, reply); });
  return reply;
}

// ---- Cards ----

Json TDM_BS2API::postCard(TResponse& response, TCard_Id cardType, std::uint8_t cardTypeKind,
                          const std::string& cardNumber, const std::string& wiegandFormatId) {
  Json card = Json::object();
  // Both values go out as decimal text, so a kind of 3 is sent as "3" and not as a JSON number.
  card["card_type"] = {{"id", std::to_string(static_cast<unsigned>(cardType))},
                       {"type", std::to_string(static_cast<unsigned>(cardTypeKind))}};
  card["card_id"] = cardNumber;
  card["display_card_id"] = cardNumber;
  card["idDel"] = false;
  card["wiegand_format_id"] = {{"id", wiegandFormatId}};
  const Json body = {{"CardCollection", {{"rows", Json::array({std::move(card)})}}}};
  Json reply = Call("POST", "cards", bs2api::Serialized(body));
  bs2api::Guarded("POST cards", [&] { FillResponse(response, reply); });
  return reply;
}

// Posts the card through the overload above and also extracts the id of the new row. The reply
// text is returned whether or not the card was created; on a normal return, `response.ok` is true
// only if `newCardId` is filled.
std::string TDM_BS2API::postCard(TResponse& response, std::string& newCardId, TCard_Id cardType,
                                 std::uint8_t cardTypeKind, const std::string& cardNumber,
                                 const std::string& wiegandFormatId) {
  newCardId.clear();
  const Json reply = postCard(response, cardType, cardTypeKind, cardNumber, wiegandFormatId);
  const std::string text = bs2api::Shown(reply);
  if (!response.ok) return text;
  bs2api::Guarded("POST cards", [&] {
    if (bs2api::Member(reply, "CardCollection") == nullptr) return;
    // A missing collection or a total of 0 leaves the id empty without throwing. Once the total is
    // above 0, the rows must be there, and an empty array is an error.
    if (bs2json::Integer(reply, "CardCollection.total") <= 0) return;
    const Json& rows = bs2api::RequiredArray(reply, "CardCollection.rows");
    if (rows.empty()) throw std::runtime_error("member \"CardCollection.rows\" is empty");
    newCardId = bs2json::Text(rows.front(), "id");
  });
  // Turns a reply that reports success but names no card into a failure.
  if (newCardId.empty()) response.ok = false;
  return text;
}

Json TDM_BS2API::getCards(TResponse& response, std::int32_t& total, std::int32_t offset, std::int32_t limit) {
  // Stays 0 when the reply has no total, which makes getCard stop after that page.
  total = 0;
  Json reply = Call("GET", "cards?offset=" + std::to_string(offset) + "&limit=" + std::to_string(limit));
  bs2api::Guarded("GET cards", [&] {
    const Json* collection = bs2api::Member(reply, "CardCollection");
    if (const Json* count = collection != nullptr ? bs2api::Member(*collection, "total") : nullptr) {
      total = bs2json::IntegerOfText(bs2json::TextOf(*count, "CardCollection.total"), "CardCollection.total");
    }
    FillResponse(response, reply);
  });
  return reply;
}

// Reads page after page until a row has the wanted "card_id". With a total of 450 it asks for
// offsets 0, 200 and 400 at most. If the card isn't found, the result is an empty object and
// `response.ok` is false.
Json TDM_BS2API::getCard(TResponse& response, TCard& card, const std::string& card_id) {
  // The 64-bit offset keeps the additions from overflowing when the total is near the 32-bit
  // limit. The cast below still fits, because a further page is asked for only while its offset is
  // below the total.
  for (std::int64_t offset = 0;; offset += kCardPage) {
    std::int32_t total = 0;
    const Json page = getCards(response, total, static_cast<std::int32_t>(offset), kCardPage);
    if (!response.ok) return Json::object();
    // From here on, ok means that the card was found, not that the request worked. Clearing it
    // first keeps it false if reading a row throws.
    response.ok = false;
    std::optional<Json> row = bs2api::Guarded("GET cards", [&] { return FindCardRow(page, card_id, card); });
    if (row) {
      response.ok = true;
      return std::move(*row);
    }
    // Stops without asking for an empty page: with a total of 400, the page at offset 200 is the
    // last.
    if (offset + kCardPage >= total) return Json::object();
  }
}

// ---- Wiegand formats ----

Json TDM_BS2API::getWiegandFormats(TResponse& response, TWiegandFormats& wiegandFormats) {
  Json reply = Call("GET", "cards/wiegand_formats");
  bs2api::Guarded("GET cards/wiegand_formats", [&] {
    bs2api::AppendCollection(reply, "WiegandFormatCollection", wiegandFormats.wiegandFormat, "A Wiegand format row");
    FillResponse(response, reply);
  });
  return reply;
}

// ---- Devices ----

Json TDM_BS2API::getDevices(TResponse& response, const std::string& dev_id) {
  // An empty id selects the device list, any other id the configuration of that device.
  const std::string path = dev_id.empty() ? std::string("devices") : "devices/" + platform::http::UrlEncode(dev_id) + "/config";
  Json reply = Call("GET", path);
  bs2api::Guarded("GET " + path, [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::getDevicesList(TResponse& response, TDevices& devices) {
  Json reply = getDevices(response, "");
  return bs2api::Guarded("GET devices", [&] {
    FillResponse(response, reply);
    // A refused request gives an empty object and leaves `devices` as it was.
    if (!response.ok) return Json::object();
    // The rows are required only when the total is above 0, so an empty list may come without
    // them.
    if (bs2api::Member(reply, "DeviceCollection") != nullptr &&
        bs2json::Integer(reply, "DeviceCollection.total") > 0) {
      bs2api::AppendLoaded(devices.device, bs2api::RequiredArray(reply, "DeviceCollection.rows"), "A device row",
                           [](TDevice& device, const Json& row) { device.Load(row); });
    }
    return reply;
  });
}

Json TDM_BS2API::getDevice(TResponse& response, TDevice& device, const std::string& dev_id) {
  // `dev_id` must not be empty here, since getDevices would then ask for the list instead of one
  // configuration.
  Json reply = getDevices(response, dev_id);
  return bs2api::Guarded("GET devices/" + dev_id + "/config", [&] {
    FillResponse(response, reply);
    if (!response.ok) return Json::object();
    // Without a "Device" member the reply is still returned, and `device` keeps its former
    // content.
    if (const Json* loaded = bs2api::Member(reply, "Device")) {
      bs2json::RequireObject(*loaded, "\"Device\"");
      device.Load(*loaded);
    }
    return reply;
  });
}

Json TDM_BS2API::putDevice(TResponse& response, const std::string& t_device_id, const std::string& body) {
  // `body` goes out exactly as given, so the caller must supply finished JSON text.
  Json reply = Call("PUT", "devices/" + platform::http::UrlEncode(t_device_id), body);
  bs2api::Guarded("PUT devices/" + t_device_id, [&] { FillResponse(response, reply); });
  return reply;
}
