// The BioStar 2 client's door calls.
#include <memory>
#include <string>
#include <vector>

#include "TDM_BS2API.h"
#include "TDM_BS2APIDetail.h"

using bs2api::Json;

Json TDM_BS2API::DoorList(TResponse& response) {
  // One request with a fixed limit of 1000 and no paging, so no further doors are asked for beyond
  // that number.
  const Json body = {{"limit", 1000}, {"search_text", ""}, {"door_group_id", "1"}, {"order_by", "name:false"}};
  Json reply = Call("POST", "v2/doors/search", bs2api::Serialized(body));
  bs2api::Guarded("POST v2/doors/search", [&] { FillResponse(response, reply); });
  return reply;
}

// Runs the search above and loads an id and a name per row. A missing collection or a total of 0
// adds nothing and is no error; with a higher total, "DoorCollection.rows" is required.
Json TDM_BS2API::DoorList(TResponse& response, std::vector<std::unique_ptr<TIdName>>& doors) {
  Json reply = DoorList(response);
  bs2api::Guarded("POST v2/doors/search", [&] {
    if (bs2api::Member(reply, "DoorCollection") == nullptr) return;
    if (bs2json::Integer(reply, "DoorCollection.total") <= 0) return;
    bs2api::AppendLoaded(doors, bs2api::RequiredArray(reply, "DoorCollection.rows"), "A door row",
                         [](TIdName& door, const Json& row) {
                           door.SetId(bs2json::Text(row, "id"));
                           door.SetName(bs2json::Text(row, "name"));
                         });
  });
  return reply;
}

Json TDM_BS2API::DoorOpen(TResponse& response, const std::string& door_id) {
  // The id is converted before Call, so if that throws, no open command is sent. The total of 1
  // matches the single row in the collection.
  const Json body = bs2api::Guarded("POST doors/open", [&] {
    const Json door = {{"id", bs2api::DecimalId(door_id, "The door id")}};
    return Json{{"DoorCollection", {{"total", 1}, {"rows", Json::array({door})}}}};
  });
  Json reply = Call("POST", "doors/open", bs2api::Serialized(body));
  bs2api::Guarded("POST doors/open", [&] { FillResponse(response, reply); });
  return reply;
}
