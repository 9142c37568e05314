// The per-device key mapping in the settings key (Parameters::ConfigKey): what a punch of each
// T&A key of a device becomes on the Factorial side, whether the punch job reads the device, and
// from which moment on. The device line of the settings program (TDeviceBlockWidget, shared/ui)
// edits these values; the service reads them here, afresh at every call (nothing is cached).
//
// Value names, with <D> the device id as text (a BioStar 2 id in decimal, or a pseudo device
// such as "DDBB_TYPE_002") and <k> the key number in decimal without leading zeros (0 to 16;
// key 0 is the key of events that carry none):
//   <D>_tnakey_<k>_url            string   the action code (below); "" when missing
//   <D>_tnakey_<k>_id             string   the identifier that goes with the action; "" when missing
//   <D>_tnakey_<k>_leave_type_id  string   a leave type id, "%unify_leavetypes_<n>%", or "0" (none)
//   <D>_tnakey_<k>_location_id    string   a Factorial location id, or "0" (none)
//   <D>_tnakey_<k>_observation    integer  the observation choice (below); 0 when missing
//   <D>_ultim_llegit              string   ISO 8601 moment the punch job reads events from
//   device_<D>                    Boolean  the punch job reads the device
#pragma once

#include <string>
#include <vector>

class TDeviceBlock {
 public:
  // Action codes of <D>_tnakey_<k>_url. An empty action posts no attendance action.
  static constexpr const char* kActionToggle = "io";
  static constexpr const char* kActionClockIn = "in";
  static constexpr const char* kActionClockOut = "out";
  static constexpr const char* kActionBreakStart = "start";
  static constexpr const char* kActionBreakEnd = "end";
  static constexpr const char* kActionProjectStart = "pj-start";
  static constexpr const char* kActionProjectEnd = "pj-end";

  // Choices of <D>_tnakey_<k>_observation.
  static constexpr int kObservationNone = 0;
  static constexpr int kObservationEventInfo = 1;   // the device's own label of the key
  static constexpr int kObservationDeviceName = 2;  // the device's name

  // The keys the settings program edits.
  static constexpr int kFirstKey = 0;
  static constexpr int kLastKey = 16;

  // Suffixes of the per-key values.
  static constexpr const char* kSuffixUrl = "_url";
  static constexpr const char* kSuffixId = "_id";
  static constexpr const char* kSuffixLeaveTypeId = "_leave_type_id";
  static constexpr const char* kSuffixLocationId = "_location_id";
  static constexpr const char* kSuffixObservation = "_observation";

  // The moment the punch job reads from when <D>_ultim_llegit is empty.
  static constexpr const char* kDefaultLastRead = "2020-01-01T00:00:00.000+00:00";

  // <D> + "_tnakey_" + <k> + suffix, nothing in between (device 7, key 3: "7_tnakey_3_url").
  static std::string TnaKeyValueName(const std::string& device_id, const std::string& code,
                                     const std::string& suffix);
  static std::string LastReadValueName(const std::string& device_id);   // <D>_ultim_llegit
  static std::string SelectionValueName(const std::string& device_id);  // device_<D>

  // The readers of one key's mapping; `_device_id` is <D>, `_code` is <k> as text. A missing
  // value, or one stored under another kind, reads as "" (or 0); "0" in a leave type or location
  // reads as "", and so does every value when the settings key is missing. They only read: the
  // key is never created and no write transaction is taken, so they never wait for a write of the
  // other program. They throw only when the settings key cannot be reached: the store cannot be
  // opened or a read of it fails (std::runtime_error with the store's text), so a broken store
  // is never taken for an unconfigured key.
  static std::string GetTnaKey_URL(const std::string& _device_id, const std::string& _code);
  static std::string GetTnaKey_ID(const std::string& _device_id, const std::string& _code);
  static int GetTnaKey_OBS(const std::string& _device_id, const std::string& _code);
  static std::string GetTnaKey_LeaveTypeID(const std::string& _device_id, const std::string& _code);
  static std::string GetTnaKey_LocationID(const std::string& _device_id, const std::string& _code);

  // One text per value of the key that exists but is stored under another kind than the model
  // says, in the store's words ("\"7_tnakey_3_url\" string don't exists."); empty when the key's
  // values are sound. The readers above read such a value as its default; a caller that acts on
  // the mapping logs these texts so that the misconfiguration is visible. Reads as the readers do.
  static std::vector<std::string> TnaKeyFaults(const std::string& _device_id, const std::string& _code);

  // A key's whole mapping as the readers above give it, with TnaKeyFaults' texts: each value read
  // once, from one opening of the settings key, for a caller that acts on the whole mapping.
  struct TnaKeyMapping {
    std::string url, id, leaveTypeId, locationId;
    int observation = 0;
    std::vector<std::string> faults;
  };
  static TnaKeyMapping ReadTnaKey(const std::string& _device_id, const std::string& _code);

  // device_<D>; false when missing or not a Boolean.
  static bool IsDeviceSelected(const std::string& device_id);
  // <D>_ultim_llegit; kDefaultLastRead when missing, empty or not a string. Reads as the readers do.
  static std::string GetLastRead(const std::string& device_id);
};
