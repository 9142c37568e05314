// The BioStar 2 client's event searches, event export and event types.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TAppServiceLog.h"
#include "TDM_BS2API.h"
#include "TDM_BS2APIDetail.h"

using bs2api::Json;

namespace {

using Seconds = std::chrono::sys_seconds;

// The callers pair operator and values: 3 goes with two times, 5 with a single time, 0 with
// devices and 2 with event types.
Json Condition(const char* column, int op, Json values) {
  return Json{{"column", column}, {"operator", op}, {"values", std::move(values)}};
}

Json ByDatetime(bool descending) { return Json::array({Json{{"column", "datetime"}, {"descending", descending}}}); }

// An event search body: the time conditions given, then the device and the event types.
Json SearchBody(Json conditions, const std::string& device, const std::string& eventTypes, std::int32_t limit,
                bool descending) {
  // The device and event type conditions are added to whatever time conditions the caller passed,
  // which may be none.
  conditions.push_back(Condition("device_id", 0, Json::array({device})));
  conditions.push_back(Condition("event_type_id", 2, bs2api::ValueList(eventTypes, "The event type list")));
  return Json{{"Query", {{"limit", limit}, {"conditions", std::move(conditions)}, {"orders", ByDatetime(descending)}}}};
}

// Row limit of the getEvents overload that takes a start and an end, since its callers can't pass
// one.
constexpr std::int32_t kFixedSearchLimit = 3000;

// Whether the event type row has a "name" that holds one of the filter texts.
bool NameHoldsOneOf(const Json& row, const std::vector<std::string>& filter) {
  const Json* name = bs2json::Find(row, "name");
  if (name == nullptr) return false;
  const std::string text = bs2json::TextOf(*name, "name");
  // The match is a case-sensitive search for part of the name. An empty filter matches no row,
  // while an empty text within the filter matches every row that has a name.
  return std::any_of(filter.begin(), filter.end(),
                     [&](const std::string& part) { return text.find(part) != std::string::npos; });
}

// The second of an ISO 8601 text, or nothing when it does not parse.
std::optional<Seconds> SecondOf(const std::string& datetime) {
  auto instant = bs2time::ParseIso8601(datetime);
  if (!instant) return std::nullopt;
  // Drops the fraction, so events at 10:00:05.100 and 10:00:05.900 fall in the same second.
  return std::chrono::floor<std::chrono::seconds>(*instant);
}

// Missing, null and nested values give the fallback, so a badly formed row can still be described
// in the log.
std::string TextAtOr(const Json& row, std::string_view path, const std::string& fallback) {
  const Json* value = bs2json::Find(row, path);
  if (value == nullptr || !(value->is_string() || value->is_number())) return fallback;
  return bs2json::TextOf(*value, path);
}

// One row of the reply: loaded into an event, or the reason it could not be.
struct EventRow {
  // Null when the row could not be loaded, in which case `failure` has the reason.
  std::unique_ptr<TMarcatge> event;
  // Used for the log line; "?" stands in when the row has no usable id.
  std::string idText;
  std::string datetime;  // as sent, or the loaded Datetime
  std::string failure;   // empty when loaded
  // Empty when the time does not parse. Such a row is not removed by LeaveOutNewestSecond, nor
  // does it move the skipped marker.
  std::optional<Seconds> second;
};

// Turns a load error into a `failure` text, so one bad row does not cost the rest of the page.
EventRow LoadRow(const Json& row) {
  EventRow loaded;
  // The id and time are read before loading, so a row that fails to load still has both for the
  // log and the skipped marker.
  loaded.idText = TextAtOr(row, "id", "?");
  loaded.datetime = TextAtOr(row, "datetime", "");
  try {
    bs2json::RequireObject(row, "An event row");
    auto event = std::make_unique<TMarcatge>();
    event->Load(row);
    loaded.datetime = event->Datetime();
    loaded.event = std::move(event);
  } catch (const std::exception& e) {
    loaded.failure = e.what();
  }
  // Runs after the try block to cover both cases: the loaded Datetime on success, the text as sent
  // on failure.
  loaded.second = SecondOf(loaded.datetime);
  return loaded;
}

// A full page ends inside a second whose other events may lie beyond the limit: leave that second
// out (the next search after the newest kept event reads it whole), unless the page holds nothing
// else.
void LeaveOutNewestSecond(std::vector<EventRow>& rows) {
  // With a limit of 5 and events at seconds 10, 10, 11, 12 and 12, the newest is 12: its two rows
  // go and three stay. If all five were at 12 they would all be kept, since dropping them would
  // leave the next search at the same point.
  std::optional<Seconds> newest;
  for (const auto& row : rows) {
    if (row.second && (!newest || *row.second > *newest)) newest = row.second;
  }
  if (!newest) return;
  const bool onlyThatSecond = std::all_of(rows.begin(), rows.end(), [&](const EventRow& row) {
    // A row without a readable time does not count as another second, so a page of one second plus
    // such rows is kept whole.
    return !row.second || *row.second == *newest;
  });
  if (onlyThatSecond) return;
  // Rows that failed to load go as well when they fall in that second, so they are neither logged
  // nor reported as skipped this time.
  std::erase_if(rows, [&](const EventRow& row) { return row.second && *row.second == *newest; });
}

void LogSkippedEvent(const EventRow& row, const std::string& device) {
  try {
    TAppServiceLog::GuardarLog("ERR: BioStar 2 event " + row.idText + " of device " + device +
                               " skipped: " + row.failure);
  } catch (const std::exception&) {
    // Without a usable log there is nowhere to tell; the search itself goes on.
  }
}

// The later of two ISO 8601 texts (the first when the second is empty or does not parse).
std::string LaterOf(const std::string& current, const std::string& candidate) {
  // The first candidate is taken without parsing, since there is nothing to compare it with.
  if (current.empty()) return candidate;
  auto a = bs2time::ParseIso8601(current);
  auto b = bs2time::ParseIso8601(candidate);
  // The parsed instants are compared, not the texts, and on a tie the current text stays.
  return a && b && *b > *a ? candidate : current;
}

// A plain file name: not empty, no folder part, no drive, no "..".
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == ".") return false;
  // The explicit length of 4 keeps the NUL character in the set; without it the text would end
  // before that character.
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  // Two dots in a row are refused anywhere, so "a..b.csv" is turned down too.
  return name.find("..") == std::string::npos;
}

Json ExportBody(const std::string& start, const std::string& end, const std::string& eventTypes,
                const std::string& devices, std::int32_t limit) {
  Json conditions = Json::array();
  conditions.push_back(Condition("datetime", 3,
                                 Json::array({bs2api::IsoUtcOf(start, "The export start"),
                                              bs2api::IsoUtcOf(end, "The export end")})));
  // The word "all" leaves the condition out instead of being sent as a value; the event types
  // below work the same way.
  if (devices != "all") conditions.push_back(Condition("device_id", 0, bs2api::ValueList(devices, "The device list")));
  if (eventTypes != "all") {
    conditions.push_back(Condition("event_type_id", 2, bs2api::ValueList(eventTypes, "The event type list")));
  }
  // "columns" and "headers" match by position, eight entries each, so a change to one needs the
  // same change in the other.
  return Json{{"Query",
               {{"limit", limit},
                {"conditions", std::move(conditions)},
                {"columns", Json::array({"datetime", "door_id.name", "device_id.id", "device_id.name",
                                         "user_group_id", "user_id", "event_type_id", "tna_key"})},
                {"headers", Json::array({"Date", "Door", "Device ID", "Device", "User Group", "User", "Event",
                                         "TNA Key"})},
                {"orders", ByDatetime(false)}}}};
}

}  // namespace

void TDM_BS2API::LoadEventRows(const Json& reply, TMarcatges& marcatges, const std::string& t_device,
                               std::int32_t t_limit, std::string* t_datetime_skipped) {
  const Json* found = bs2api::RowsOf(reply, "EventCollection");
  // Leaves `t_datetime_skipped` untouched; getEvents has already cleared it by then.
  if (found == nullptr) return;

  std::vector<EventRow> rows;
  rows.reserve(found->size());
  // Every row is loaded before any is handed over, because the newest second is known only after
  // the whole page has been seen.
  for (const Json& row : *found) rows.push_back(LoadRow(row));
  // Fullness is judged by the rows received, including those that failed to load. A limit of 0
  // turns the trimming off.
  if (t_limit > 0 && found->size() >= static_cast<std::size_t>(t_limit)) LeaveOutNewestSecond(rows);

  std::string newestSkipped;
  for (auto& row : rows) {
    if (row.event) {
      marcatges.push_back(std::move(row.event));
    } else {
      LogSkippedEvent(row, t_device);
      // Keeps the newest time among the failed rows, so the caller can learn how far they reach.
      // It ends up empty when no row was skipped or none had a readable time.
      if (row.second) newestSkipped = LaterOf(newestSkipped, row.datetime);
    }
  }
  if (t_datetime_skipped != nullptr) *t_datetime_skipped = newestSkipped;
}

Json TDM_BS2API::getEvents(TResponse& response, TMarcatges& marcatges, const std::string& t_datetime_ultim_llegit,
                           const std::string& t_device, const std::string& t_evttyp, std::int32_t t_limit,
                           const std::string& t_datetime_fins, std::string* t_datetime_skipped) {
  // Cleared before the body is built, so a failed search can't leave the marker of an earlier one
  // behind.
  if (t_datetime_skipped != nullptr) t_datetime_skipped->clear();
  const Json body = bs2api::Guarded("POST events/search", [&] {
    Json conditions = Json::array();
    // Without a last-read time the search has no time condition at all, and `t_datetime_fins` is
    // not used either.
    if (!t_datetime_ultim_llegit.empty()) {
      const std::string from = bs2api::IsoUtcOf(t_datetime_ultim_llegit, "The last-read time");
      if (t_datetime_fins.empty()) {
        conditions.push_back(Condition("datetime", 5, Json::array({from})));
      } else {
        const std::string until = bs2api::IsoUtcOf(t_datetime_fins, "The until time");
        conditions.push_back(Condition("datetime", 3, Json::array({from, until})));
      }
    }
    return SearchBody(std::move(conditions), t_device, t_evttyp, t_limit, false);
  });
  return SearchEvents(response, marcatges, body, t_device, t_limit, t_datetime_skipped);
}

Json TDM_BS2API::getEvents(TResponse& response, TMarcatges& marcatges, const std::string& t_dInici,
                           const std::string& t_dFi, const std::string& t_device, const std::string& t_evttyp,
                           bool t_descending) {
  const Json body = bs2api::Guarded("POST events/search", [&] {
    // Both times go into the condition as given, without the IsoUtcOf step of the other overload,
    // so the caller must pass them in the form the server expects.
    Json between = Json::array({Condition("datetime", 3, Json::array({t_dInici, t_dFi}))});
    return SearchBody(std::move(between), t_device, t_evttyp, kFixedSearchLimit, t_descending);
  });
  // No marker follows this search, so a full page is taken whole.
  return SearchEvents(response, marcatges, body, t_device, /*fullPage=*/0, nullptr);
}

// The shared end of both getEvents overloads. Rows are loaded only when the response is ok, so a
// refused search adds no events.
Json TDM_BS2API::SearchEvents(TResponse& response, TMarcatges& marcatges, const Json& body, const std::string& t_device,
                              std::int32_t fullPage, std::string* t_datetime_skipped) {
  Json reply = Call("POST", "events/search", bs2api::Serialized(body));
  bs2api::Guarded("POST events/search", [&] {
    FillResponse(response, reply);
    if (response.ok) LoadEventRows(reply, marcatges, t_device, fullPage, t_datetime_skipped);
  });
  return reply;
}

// Asks the server to write an export and returns the name of the file it made, or an empty text
// when the request was refused or the reply has no "File".
std::string TDM_BS2API::getEventsExport(TResponse& response, const std::string& t_datetime_inici,
                                        const std::string& t_datetime_fi, const std::string& t_evttyp,
                                        const std::string& t_devices, std::int32_t t_limit) {
  // Lives outside the lambdas so that the error text can start with the body sent. It stays empty
  // if building the body throws, and then the error text is left as it is.
  std::string shownBody;
  return bs2api::Reworded(
      [&] {
        const Json body = bs2api::Guarded(
            "POST events/export", [&] { return ExportBody(t_datetime_inici, t_datetime_fi, t_evttyp, t_devices, t_limit); });
        shownBody = bs2api::Shown(body);
        Json reply = Call("POST", "events/export", bs2api::Serialized(body));
        return bs2api::Guarded("POST events/export", [&] {
          FillResponse(response, reply);
          if (!response.ok || bs2api::Member(reply, "File") == nullptr) return std::string();
          std::string name = bs2json::Text(reply, "File.uri");
          // The name comes from the reply, so a path or drive in it is refused here before a
          // caller can use it as a file name.
          if (!IsPlainFileName(name)) {
            throw std::runtime_error("the export file name \"" + name + "\" is not a plain file name");
          }
          return name;
        });
      },
      [&](const std::string& text) { return shownBody.empty() ? text : shownBody + "\r\n" + text; });
}

// ---- Event types ----

Json TDM_BS2API::getEventTypes(TResponse& response) {
  Json reply = Call("GET", "event_types");
  bs2api::Guarded("GET event_types", [&] { FillResponse(response, reply); });
  return reply;
}

Json TDM_BS2API::getEventTypesList(TResponse& response, TEventTypes& event_types,
                                   const std::vector<std::string>& filter) {
  Json reply = getEventTypes(response);
  bs2api::Guarded("GET event_types", [&] {
    // A refused request is treated like a reply without rows: nothing is added, and the reply is
    // still returned.
    const Json* rows = response.ok ? bs2api::RowsOf(reply, "EventTypeCollection") : nullptr;
    if (rows == nullptr) return;
    for (const Json& row : *rows) {
      // The object check comes first, because NameHoldsOneOf looks up a member of the row.
      if (!row.is_object() || !NameHoldsOneOf(row, filter)) continue;
      event_types.eventTypes.push_back(std::make_unique<TEventType>());
      event_types.eventTypes.back()->Load(row);
    }
  });
  return reply;
}
