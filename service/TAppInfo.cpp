/*
 * Does two separate jobs on the settings registry. One stores a device's description, with its T&A
 * key settings, as a JSON text under a numbered value. The other serves a pending event export
 * request: it parses the stored JSON, asks BioStar 2 for the export, moves the resulting file to
 * the service's log folder and passes on a mail request naming it. An unreadable request is
 * cleared, a request whose export fails is kept for another attempt, and both cases end in an
 * exception with the log prefix.
 */
#include "TAppInfo.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "BS2_API_CustomTypes.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TDM_BS2API.h"
#include "TDM_Comuns.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "TDeviceBlock.h"
#include "UService_FuncionsParticulars.h"
#include "sys/Sys.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kRequestValue = "gestio_peticions__EVENTS";
constexpr const char* kExportFolderValue = "event_export_path";
constexpr const char* kAll = "all";
constexpr const char* kLogPrefix = "Gestió Peticio Events: ";
constexpr int kExportLimit = 3000;

// ---- device entry ----------------------------------------------------------------------------

// The decimal text of the stored integer `name`; "0" when missing or not an integer.
std::string StoredIntegerText(TAPIRegistry& reg, const std::string& name) {
  return std::to_string(reg.TryReadInteger(name).value_or(0));
}

// The device's own JSON text as a value; a text that is not JSON is kept as a string.
Json EmbeddedJson(const std::string& text) {
  // With exceptions off, a failed parse yields a discarded value. So `{"a":1}` is nested as an
  // object, while `abc` or an empty text becomes a JSON string.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? Json(text) : value;
}

Json TnaKeyElement(TAPIRegistry& reg, const TDevice& dev, int key) {
  const std::string code = std::to_string(key);
  auto stored = [&](const char* suffix) { return TDeviceBlock::TnaKeyValueName(dev.Id(), code, suffix); };
  Json element = Json::object();
  if (key > 0) {
    const auto& keys = dev.tnaKeys();
    // Key numbers start at 1 and the list at 0, so key 1 takes keys[0]. A key past the end of the
    // list gets an empty label; key 0 gets no label member.
    element["label"] = static_cast<std::size_t>(key) <= keys.size() ? keys[key - 1]->Name() : std::string();
  }
  element["id"] = SettingTextOrEmpty(reg, stored(TDeviceBlock::kSuffixId));
  element["url"] = SettingTextOrEmpty(reg, stored(TDeviceBlock::kSuffixUrl));
  element["observation"] = StoredIntegerText(reg, stored(TDeviceBlock::kSuffixObservation));
  element["leave_type_id"] = SettingTextOrEmpty(reg, stored(TDeviceBlock::kSuffixLeaveTypeId));
  element["location_id"] = SettingTextOrEmpty(reg, stored(TDeviceBlock::kSuffixLocationId));
  return element;
}

// ---- event export ----------------------------------------------------------------------------

struct ExportRequest {
  // Either "all" or some other text. ChosenList replaces any other text with the punch job's own
  // list, so its content has no effect; `devices` works the same way.
  std::string events;
  std::string devices;
  std::string from;
  std::string to;
  std::string email;
};

// The request's members; a request that is not a JSON object with the five string members, its
// period given as ISO 8601 times, is an error text in `fault`.
std::optional<ExportRequest> ParseRequest(const std::string& text, std::string& fault) {
  const Json request = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    fault = "the request is not a JSON object";
    return std::nullopt;
  }
  ExportRequest parsed;
  // Pairs each member name with the field it fills. The order decides which missing member is
  // reported first.
  const std::pair<const char*, std::string*> members[] = {{"events", &parsed.events},
                                                          {"devices", &parsed.devices},
                                                          {"from", &parsed.from},
                                                          {"to", &parsed.to},
                                                          {"email", &parsed.email}};
  for (const auto& [name, target] : members) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string()) {
      fault = std::string("the request has no text member \"") + name + "\"";
      return std::nullopt;
    }
    *target = found->get<std::string>();
  }
  for (const auto& [name, time] : {std::pair{"from", &parsed.from}, std::pair{"to", &parsed.to}}) {
    // The parse is a check only; the times go to the export call as the text that was given.
    if (!bs2time::ParseIso8601(*time)) {
      fault = std::string("the request's \"") + name + "\" is not an ISO 8601 time";
      return std::nullopt;
    }
  }
  return parsed;
}

// The request's choice, or the punch job's own list; an empty list cannot be exported.
std::string ChosenList(const std::string& requested, const std::string& own, const char* what) {
  if (requested == kAll) return kAll;
  // Reached only when the request is not "all": "x" with an own list of "4" gives "4", and with an
  // empty one it throws.
  if (own.empty()) throw std::runtime_error(std::string("no ") + what + " of the punch job to export");
  return own;
}

// `name`, then "<stem>_1<extension>", "<stem>_2<extension>", ...
std::string NumberedName(const std::string& name, int n) {
  if (n == 0) return name;
  const fs::path plain(name);
  // Only the last extension is split off: "e.csv" with 2 gives "e_2.csv", but "e.tar.gz" with 1
  // gives "e.tar_1.gz".
  return plain.stem().string() + "_" + std::to_string(n) + plain.extension().string();
}

// Moves the export file into `folder` under `name`, or under the first numbered name that no
// entry of the folder holds: nothing there is ever replaced, and a move from another file system
// leaves no partial file. The moved file is made private to the log folder's readers.
fs::path MoveIntoFolder(const fs::path& from, const fs::path& folder, const std::string& name) {
  if (!fs::is_regular_file(from)) throw std::runtime_error("the export file \"" + from.string() + "\" does not exist");
  // The loop ends by returning or throwing. With "e.csv" and "e_1.csv" taken, the file lands as
  // "e_2.csv".
  for (int n = 0;; ++n) {
    const fs::path to = folder / NumberedName(name, n);
    std::error_code ignored;
    // A dangling link counts as taken. If the status cannot be read, the name counts as free and
    // MoveFile decides.
    if (fs::exists(fs::symlink_status(to, ignored))) continue;
    try {
      platform::sys::MoveFile(from, to);
    } catch (const fs::filesystem_error& e) {
      if (e.code() == std::errc::file_exists) continue;  // taken since the look
      throw std::runtime_error("the export file \"" + from.string() + "\" cannot be moved to \"" + to.string() +
                               "\": " + e.code().message());
    }
    // Sets mode 0640. An error is ignored because the file has already moved, and failing now
    // would report an export that did arrive as lost.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, ignored);
    return to;
  }
}

}  // namespace

void TAppInfo::GuardaInfoNumDevice(TAPIRegistry& _reg, int _num_device, const TDevice& _dev, bool _ta_device) {
  Json keys = Json::array();
  for (int key = TDeviceBlock::kFirstKey; key <= TDeviceBlock::kLastKey; ++key) {
    keys.push_back(TnaKeyElement(_reg, _dev, key));
  }
  Json entry = Json::object();
  entry["name"] = _dev.Name();
  entry["id"] = _dev.Id();
  // `ta` is stored as a number, whereas `required` and `fixed_code` below are stored as text;
  // readers of the entry depend on these types.
  entry["ta"] = _ta_device ? 1 : 0;
  entry["status"] = _dev.Status();
  entry["device_type_name"] = _dev.DeviceType().Name();
  entry["version"] = EmbeddedJson(_dev.Version());
  entry["lan"] = EmbeddedJson(_dev.Lan());
  entry["tna"] = Json{{"mode", _dev.TnaMode()},
                      {"required", _dev.TnaRequired() ? "1" : "0"},
                      {"fixed_code", std::to_string(_dev.TnaFixedCode())},
                      {"tna_keys", std::move(keys)}};
  // The `replace` handler substitutes invalid UTF-8 in device texts; the default handler would
  // throw and the entry would not be written.
  _reg.WriteString("info_num_devices_" + std::to_string(_num_device),
                   entry.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void TAppInfo::GestionarPeticionsEvents(const TAppService& _app_service, TAPIRegistry& _reg,
                                        const std::string& _events, const std::string& _devices) {
  const std::string stored = SettingTextOrEmpty(_reg, kRequestValue);
  if (stored.empty()) return;

  std::string fault;
  const std::optional<ExportRequest> request = ParseRequest(stored, fault);
  if (!request) {
    // Cleared before the throw, since the same text would fail to parse on each later run.
    _reg.WriteString(kRequestValue, "");
    // The parentheses make the right operand a std::string; two character pointers cannot be
    // added.
    throw std::runtime_error(kLogPrefix + ("\"" + stored + "\" cleared: ") + fault);
  }

  try {
    // Both choices are made inside the try, so an empty own list keeps the request pending.
    const std::string events = ChosenList(request->events, _events, "event types");
    const std::string devices = ChosenList(request->devices, _devices, "devices");
    TResponse response;
    const std::string name =
        DM_BS2API->getEventsExport(response, request->from, request->to, events, devices, kExportLimit);
    if (!response.ok) {
      throw std::runtime_error("BioStar 2 refused the export (code " + response.code + ": " + response.message + ")");
    }
    // An accepted export without a file name means there were no events: it is logged, no mail
    // request is made, and the request is cleared below.
    if (name.empty()) {
      TAppService::GuardarLog(kLogPrefix + ("\"" + stored + "\" with no events"));
    } else {
      const std::string folder = SettingTextOrEmpty(_reg, kExportFolderValue);
      if (folder.empty()) throw std::runtime_error(std::string("the setting \"") + kExportFolderValue + "\" is empty");
      const fs::path destination = MoveIntoFolder(fs::path(folder) / name, _app_service.GetPathServeiLog(), name);
      const std::string movedName = destination.filename().string();
      // The double braces build an object with one member, such as {"[LOG]x": "e_1.csv"} for email
      // "x". It carries the name after the move, which may have gained a number.
      const Json mailRequest = Json{{"[LOG]" + request->email, movedName}};
      DM_apiOrrinsetKeepAlive->AfegirPeticions("", "CLOCKVANE", mailRequest.dump(), DM_Comuns->id_license);
      TAppService::GuardarLog(kLogPrefix + ("\"" + movedName + "\""));
    }
  } catch (const std::exception& e) {
    // Throwing here skips the final write, which is what leaves the request stored.
    throw std::runtime_error(kLogPrefix + ("\"" + stored + "\" kept for the next run: ") + e.what());
  }
  // Must stay last: clearing earlier would lose the request when a later step throws.
  _reg.WriteString(kRequestValue, "");
}
