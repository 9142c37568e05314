// The BioStar 2 client's user group, card and device calls.
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "TDM_BS2API.h"
#include "TDM_BS2APIDetail.h"

using bs2api::Json;
using bs2api::UrlValue;

namespace {

constexpr int kMaxGroupLevels = 32;

TBS2Error DepthWalkError(const std::string& text) { return TBS2Error(text, false); }

// The row of `groupId` in a group search reply, or nullptr.
const Json* GroupRowOf(const Json& rows, std::int32_t groupId) {
  const std::string wanted = std::to_string(groupId);
  for (const Json& row : rows) {
    const Json* id = bs2json::Find(row, "id");
    if (id != nullptr && (id->is_string() || id->is_number()) && bs2json::TextOf(*id, "id") == wanted) return &row;
  }
  return nullptr;
}

// The integer at `path` of `row`, or nothing when it is missing or not an integer.
std::optional<std::int32_t> IntegerAt(const Json& row, std::string_view path) {
  const Json* value = bs2json::Find(row, path);
  std::int32_t number = 0;
  if (value == nullptr || !(value->is_string() || value->is_number())) return std::nullopt;
  if (!bs2json::TryIntegerOfText(bs2json::TextOf(*value, path), number)) return std::nullopt;
  return number;
}

}  // namespace

// ---- User groups ----

Json TDM_BS2API::BS2_getUserGroups(TResponse& response, T2UserGroups& userGroups) {
  Json reply = Call("GET", "user_groups");
  bs2api::Guarded("GET user_groups", [&] {
    const Json* rows = bs2json::Find(reply, "UserGroupCollection.rows");
    if (rows != nullptr && rows->is_array()) {
      for (const Json& row : *rows) {
        userGroups.userGroup.push_back(std::make_unique<T2UserGroup>());
        bs2json::RequireObject(row, "A user group row");
        userGroups.userGroup.back()->Load(row);
      }
    }
    FillResponse(response, reply);
  });
  return reply;
}

Json TDM_BS2API::SearchUserGroup(std::int32_t groupId) {
  const Json body = {{"user_group_id_list", Json::array({std::to_string(groupId)})}};
  if (url.empty()) throw DepthWalkError("BioStar 2 POST v2/user_groups/search: no BioStar 2 address (no login was made)");
  Reply reply = Exchange("POST", url + "v2/user_groups/search", bs2api::Serialized(body));
  std::optional<Json> parsed = bs2api::ParseReply(reply.body);
  if (!parsed || !parsed->is_object()) {
    throw TBS2Error(fmt::format("getUserGroupDepth: resposta no JSON per al grup {}", groupId), true);
  }
  return std::move(*parsed);
}

bool TDM_BS2API::getUserGroupDepth(std::int32_t _userGroupId_from, std::int32_t _find_userGroupDepth,
                                   std::int32_t& _userGroupId, std::string& _userGroupName) {
  _userGroupId = 0;
  _userGroupName.clear();
  std::set<std::int32_t> seen;
  std::int32_t current = _userGroupId_from;
  int stepsLeft = kMaxGroupLevels;
  for (;;) {
    if (!seen.insert(current).second) {
      throw DepthWalkError(
          fmt::format("getUserGroupDepth: cicle detectat al grup {} (origen {})", current, _userGroupId_from));
    }
    const Json reply = SearchUserGroup(current);
    const Json* rows = bs2json::Find(reply, "UserGroupCollection.rows");
    if (rows == nullptr || !rows->is_array() || rows->empty()) {
      throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} no trobat a Biostar", current));
    }
    const Json* row = GroupRowOf(*rows, current);
    if (row == nullptr) throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} no present a la resposta", current));
    const std::optional<std::int32_t> depth = IntegerAt(*row, "depth");
    if (!depth) throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} sense \"depth\"", current));

    if (*depth == _find_userGroupDepth) {
      _userGroupId = current;
      const Json* name = bs2json::Find(*row, "name");
      if (name != nullptr && (name->is_string() || name->is_number())) _userGroupName = bs2json::TextOf(*name, "name");
      return true;
    }
    if (*depth < _find_userGroupDepth) return false;

    const std::optional<std::int32_t> parent = IntegerAt(*row, "parent_id.id");
    if (!parent) {
      throw DepthWalkError(fmt::format("getUserGroupDepth: grup {} (depth={}) sense \"parent_id\"", current, *depth));
    }
    current = *parent;
    if (--stepsLeft == 0) {
      throw DepthWalkError(fmt::format("getUserGroupDepth: superat el màxim de {} nivells (origen {})",
                                       kMaxGroupLevels, _userGroupId_from));
    }
  }
}

Json TDM_BS2API::addUserGroups(TResponse& response, const std::string& t_name, const std::string& t_parent_id) {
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

std::string TDM_BS2API::postCard(TResponse& response, std::string& newCardId, TCard_Id cardType,
                                 std::uint8_t cardTypeKind, const std::string& cardNumber,
                                 const std::string& wiegandFormatId) {
  newCardId.clear();
  const Json reply = postCard(response, cardType, cardTypeKind, cardNumber, wiegandFormatId);
  const std::string text = bs2api::Shown(reply);
  if (!response.ok) return text;
  bs2api::Guarded("POST cards", [&] {
    if (bs2api::Member(reply, "CardCollection") == nullptr) return;
    if (bs2json::Integer(reply, "CardCollection.total") <= 0) return;
    const Json& rows = bs2api::RequiredArray(reply, "CardCollection.rows");
    if (rows.empty()) throw std::runtime_error("member \"CardCollection.rows\" is empty");
    newCardId = bs2json::Text(rows.front(), "id");
  });
  if (newCardId.empty()) response.ok = false;
  return text;
}

// ---- Devices ----

Json TDM_BS2API::getDevices(TResponse& response, const std::string& dev_id) {
  const std::string path = dev_id.empty() ? std::string("devices") : "devices/" + UrlValue(dev_id) + "/config";
  Json reply = Call("GET", path);
  bs2api::Guarded("GET " + path, [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::getDevicesList(TResponse& response, TDevices& devices) {
  Json reply = getDevices(response, "");
  return bs2api::Guarded("GET devices", [&] {
    FillResponse(response, reply);
    if (!response.ok) return Json::object();
    if (bs2api::Member(reply, "DeviceCollection") != nullptr &&
        bs2json::Integer(reply, "DeviceCollection.total") > 0) {
      for (const Json& row : bs2api::RequiredArray(reply, "DeviceCollection.rows")) {
        devices.device.push_back(std::make_unique<TDevice>());
        bs2json::RequireObject(row, "A device row");
        devices.device.back()->Load(row);
      }
    }
    return reply;
  });
}

Json TDM_BS2API::getDevice(TResponse& response, TDevice& device, const std::string& dev_id) {
  Json reply = getDevices(response, dev_id);
  return bs2api::Guarded("GET devices/" + dev_id + "/config", [&] {
    FillResponse(response, reply);
    if (!response.ok) return Json::object();
    if (const Json* loaded = bs2api::Member(reply, "Device")) {
      bs2json::RequireObject(*loaded, "\"Device\"");
      device.Load(*loaded);
    }
    return reply;
  });
}

Json TDM_BS2API::putDevice(TResponse& response, const std::string& t_device_id, const std::string& body) {
  Json reply = Call("PUT", "devices/" + UrlValue(t_device_id), body);
  bs2api::Guarded("PUT devices/" + t_device_id, [&] { FillResponse(response, reply); });
  return reply;
}
