// Two steps of the punch job that serve the vendor cloud rather than the punches: the status value
// of every BioStar 2 device (sent with each heartbeat's status report) and the event export that
// the vendor queued through the cloud (gestio_peticions__EVENTS).
#pragma once

#include <string>

class TAPIRegistry;
class TAppService;
class TDevice;

class TAppInfo {
 public:
  TAppInfo() = delete;

  // Writes info_num_devices_<_num_device>: one compact JSON object {"name","id","ta" (1 when
  // `_ta_device`, else 0),"status","device_type_name","version","lan" (the device's own JSON, or
  // its text when that is not JSON),"tna":{"mode","required" ("1"/"0"),"fixed_code" (decimal
  // text),"tna_keys"}}. "tna_keys" has 17 elements, keys 0 to 16: key 0 {"id","url",
  // "observation","leave_type_id","location_id"}, keys 1 to 16 the same after a "label" (the
  // device's i-th T&A key name, empty when it has fewer keys). "id", "url", "leave_type_id" and
  // "location_id" are the stored texts of <D>_tnakey_<i>_... (empty when missing or not texts);
  // "observation" is the decimal text of <D>_tnakey_<i>_observation ("0" when missing or not an
  // integer). A failing store is raised unchanged.
  static void GuardaInfoNumDevice(TAPIRegistry& _reg, int _num_device, const TDevice& _dev, bool _ta_device);

  // Carries out the pending event-export request, if any: asks BioStar 2 for an export of the
  // request's period ("events"/"devices" "all", or else the punch job's `_events` and `_devices`,
  // the latter as quoted identifiers joined by commas), moves the named file from the folder
  // event_export_path into the log folder (under a numbered name when that name is taken; nothing
  // there is replaced, and a move from another file system leaves no partial file), queues
  // its mailing in the cloud ({"[LOG]<email>":"<name>"}), logs "Gestió Peticio Events: \"<name>\""
  // and clears the request. When BioStar 2 answers ok without a file it logs
  // "Gestió Peticio Events: \"<request>\" with no events" and clears the request.
  // Failures are raised for the punch job to log:
  // - a request that is not a JSON object with the string members "events", "devices", "from",
  //   "to" and "email", the last two ISO 8601 times, is cleared first (it can never succeed);
  // - everything else keeps the request for the next run: a refusal of BioStar 2, a list of the
  //   punch job that is empty where the request needs it, a file name that is not a plain name,
  //   a missing event_export_path or file, a failed move or a failed queuing in the cloud.
  static void GestionarPeticionsEvents(const TAppService& _app_service, TAPIRegistry& _reg,
                                       const std::string& _events, const std::string& _devices);
};
