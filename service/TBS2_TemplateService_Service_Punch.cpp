// The punch job: reads the new BioStar 2 events of the selected devices into the local queue,
// drains the queue into Factorial and the further endpoints, and carries out a pending event
// export.
#include "TBS2_TemplateService_Service.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "BS2_API_CustomTypes.h"
#include "FactorialSignal.h"
#include "OwnSideFailure.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppInfo.h"
#include "TAppService.h"
#include "TCrypt.h"
#include "TDM_BS2API.h"
#include "TDM_apiOTHER.h"
#include "TDM_ddbbToPunch.h"
#include "TDeviceBlock.h"
#include "TdmDDBB.h"
#include "UService_FuncionsParticulars.h"
#include "sys/Clock.h"

using namespace std::chrono_literals;

namespace {

constexpr std::int32_t kEventLimit = 3000;
constexpr std::chrono::milliseconds kPauseAfterRow = 1000ms;
constexpr std::chrono::milliseconds kPauseAfterFailure = 2000ms;
constexpr const char* kStopForLater = " ==> \"Stop pendent punches for later\"";
constexpr const char* kHoldForLater = " ==> \"Hold its pendent punches for later\"";

void Log(const std::string& text) { TAppService::GuardarLog(text); }

void Pause(std::chrono::milliseconds duration) { platform::sys::CurrentClock().Sleep(duration); }

// ---- settings reads ----------------------------------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Whether `list` names `id` as a whole identifier: an occurrence counts when it is not part of a
// longer identifier, digits being the only continuation of a number ("112" does not name 12,
// "12,13" and "[12]" do).
bool NamesIdentifier(const std::string& list, const std::string& id) {
  if (id.empty()) return false;
  auto continues = [](char edge, char neighbour) {
    return IsDigit(edge) ? IsDigit(neighbour) : IsIdentifierChar(edge) && IsIdentifierChar(neighbour);
  };
  for (std::size_t at = list.find(id); at != std::string::npos; at = list.find(id, at + 1)) {
    const bool joinedBefore = at > 0 && continues(id.front(), list[at - 1]);
    const std::size_t end = at + id.size();
    const bool joinedAfter = end < list.size() && continues(id.back(), list[end]);
    if (!joinedBefore && !joinedAfter) return true;
  }
  return false;
}

// The number of further endpoints: other-api-url-<k> non-empty for k = 1, 2, ...
int EndpointCount(TAPIRegistry& reg) {
  int count = 0;
  while (!SettingTextOrEmpty(reg, "other-api-url-" + std::to_string(count + 1)).empty()) ++count;
  return count;
}

// The group filters as UserGroup_Device_Seleccionat and OtherApi_Device_Seleccionat tell them,
// failures raised as they come.
bool GroupPunchesGoToFactorial(TAPIRegistry& reg, const std::string& device, const std::string& group) {
  if (SettingBoolOr(reg, "punch_devices_on_user_groups", false)) {
    return SettingBoolOr(reg, "userGroup_" + group + "_" + device, false);
  }
  return SettingBoolOr(reg, "userGroup_" + group, true);
}

bool EndpointTakesGroupPunches(TAPIRegistry& reg, const std::string& group, const std::string& device, int k) {
  const std::string number = std::to_string(k);
  const std::string devices = SettingTextOrEmpty(reg, "other-devices-" + number);
  const bool devicePasses = TrimText(devices).empty() || NamesIdentifier(devices, device);
  return devicePasses && SettingBoolOr(reg, "other-usergroups-" + number + "-" + group, true);
}

std::string LaterOf(const std::string& current, const std::string& candidate) {
  if (current.empty()) return candidate;
  const auto a = bs2time::ParseIso8601(current);
  const auto b = bs2time::ParseIso8601(candidate);
  return a && b && *b > *a ? candidate : current;
}

// A failure of one event after which the same event may succeed later: BioStar 2 not answering
// as it should (TBS2Error::passing), or the local or settings store failing.
bool IsPassingEventFailure(const std::exception& e) {
  if (const auto* bs2 = dynamic_cast<const TBS2Error*>(&e)) return bs2->passing();
  return true;
}

// ---- the queue -------------------------------------------------------------------------------

struct QueueRow {
  std::string user_id;
  std::string user_name;
  std::string user_email;
  std::string tnakey;
  std::string datetime;
  std::string user_group_id;
  std::string user_title;
  std::string device_id;
  std::int32_t api_other_num = 0;
};

// ---- one device's page of events ----------------------------------------------------------

std::optional<std::chrono::sys_seconds> SecondOf(const std::string& datetime) {
  const auto instant = bs2time::ParseIso8601(datetime);
  if (!instant) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(*instant);
}

// The reading of one device's page of events: its queue rows go into one transaction of the store,
// rolled back unless committed. The rows of one event are queued together (a failed event leaves
// none), and the events of one second can be taken back together, because the next search reads
// after the marker in whole seconds. The page also keeps the OK count and the marker, which only
// count what stays queued, and the recorded punches it consumed, which taking back a committed
// page puts back.
class DevicePage {
 public:
  DevicePage() {
    dmDDBB->BeginTransaction();
    open_ = true;
    lastRow_ = dmDDBB->FitxatgeAgrupatDeviceLastRow();
  }
  ~DevicePage() {
    if (!open_) return;
    try {
      dmDDBB->RollbackTransaction();
    } catch (const std::exception&) {
      // Disconnecting the store rolls the transaction back at the latest.
    }
  }
  DevicePage(const DevicePage&) = delete;
  DevicePage& operator=(const DevicePage&) = delete;

  // Marks the start of the event, or of its second when the event before was of another one: the
  // mark of the second then stands where the event starts.
  void StartEvent(const TMarcatge& event) {
    const auto second = SecondOf(event.Datetime());
    eventMarked_ = inSecond_ && second == second_;
    if (eventMarked_) {
      dmDDBB->Savepoint(kEventMark);
    } else {
      if (inSecond_) dmDDBB->ReleaseSavepoint(kSecondMark);
      dmDDBB->Savepoint(kSecondMark);
      inSecond_ = true;
      second_ = second;
      markerBeforeSecond_ = marker_;
      okBeforeSecond_ = ok_;
      consumedBeforeSecond_ = consumed_.size();
    }
    consumedBeforeEvent_ = consumed_.size();
  }
  // The event consumed a recorded punch instead of queueing its Factorial row.
  void Consumed(const std::string& user, const std::string& key, const std::string& datetime) {
    consumed_.push_back({user, key, datetime});
  }
  // The event queued `rows` rows; the marker moves past it.
  void Queued(const TMarcatge& event, int rows) {
    if (eventMarked_) dmDDBB->ReleaseSavepoint(kEventMark);
    ok_ += rows;
    marker_ = event.DatetimeBigger(marker_);
  }
  // The event failed for good: nothing of it stays, and the marker moves past it.
  void PassOver(const TMarcatge& event) {
    if (eventMarked_) {
      dmDDBB->RollbackToSavepoint(kEventMark);
      dmDDBB->ReleaseSavepoint(kEventMark);
    } else {
      dmDDBB->RollbackToSavepoint(kSecondMark);
    }
    consumed_.resize(consumedBeforeEvent_);
    marker_ = event.DatetimeBigger(marker_);
  }
  // The pass stops at the current event: nothing of its second stays, and the marker stays at the
  // newest event of an earlier second.
  void StopInSecond() {
    dmDDBB->RollbackToSavepoint(kSecondMark);
    consumed_.resize(consumedBeforeSecond_);
    ok_ = okBeforeSecond_;
    marker_ = markerBeforeSecond_;
  }

  void Commit() {
    dmDDBB->CommitTransaction();
    open_ = false;
  }
  // After the commit: takes the page's rows out of the queue again and puts back the recorded
  // punches it consumed, in one transaction.
  void TakeBack() {
    dmDDBB->BeginTransaction();
    open_ = true;
    dmDDBB->FitxatgeAgrupatDeviceDeleteAfter(lastRow_);
    for (const Recorded& punch : consumed_) dmDDBB->FitxatgeInsert(punch.user, punch.key, punch.datetime, 0);
    Commit();
  }

  int Ok() const { return ok_; }
  // The newest event read and kept; empty when there is none.
  const std::string& Marker() const { return marker_; }

 private:
  static constexpr const char* kSecondMark = "page_second";
  static constexpr const char* kEventMark = "page_event";
  struct Recorded {
    std::string user, key, datetime;
  };

  bool open_ = false;
  std::int64_t lastRow_ = 0;
  int ok_ = 0;
  std::string marker_;
  std::vector<Recorded> consumed_;
  bool inSecond_ = false;
  bool eventMarked_ = false;  // the current event has a mark of its own inside its second's
  std::optional<std::chrono::sys_seconds> second_;
  std::string markerBeforeSecond_;
  int okBeforeSecond_ = 0;
  std::size_t consumedBeforeSecond_ = 0;
  std::size_t consumedBeforeEvent_ = 0;
};

// ---- one run -------------------------------------------------------------------------------

class PunchRun {
 public:
  explicit PunchRun(TBS2_TemplateService_Service& service) : service_(service) {}

  void Run() {
    runCount_ = ++TAppService::RunCount;
    if (!Start()) return;
    if (ReadDeviceList()) {
      ReadDevices();
      Drain();
    }
    Close();
  }

 private:
  enum class Outcome { kDelete, kKeep, kStop };

  // ---- start ----

  bool Start() {
    try {
      reg_.emplace(Parameters::ConfigKey, true);
      debug_ = SettingBoolOr(*reg_, "CB_use_debug_info_in_log_file", false);
      TResponse response;
      DM_BS2API->Login(response, SettingTextOrEmpty(*reg_, "bs2-api-url"),
                       SettingTextOrEmpty(*reg_, "bs2-userid"),
                       TCrypt::Decode(SettingTextOrEmpty(*reg_, "bs2-password")), "");
      Log("START refresh-punch: (" + std::to_string(runCount_) + ")");
      dmDDBB->connectar(TdmDDBB::PathInServiceFolder());
      return true;
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: TimerRefreshPunch: ") + e.what());
      return false;
    }
  }

  bool ReadDeviceList() {
    try {
      TResponse response;
      DM_BS2API->getDevicesList(response, devices_);
      return true;
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: Refresh-Punch: ") + e.what());
      return false;
    }
  }

  // ---- reading ----

  void ReadDevices() {
    try {
      eventTypes_ = SettingTextOrEmpty(*reg_, "event_type_punches");
      for (char& c : eventTypes_) {
        if (c == '\'') c = '"';
      }
      endpoints_ = EndpointCount(*reg_);
      int position = 0;
      int selected = 0;
      for (const auto& device : devices_.device) {
        ++position;
        const bool isSelected = SettingBoolOr(*reg_, TDeviceBlock::SelectionValueName(device->Id()), false);
        if (isSelected) deviceList_ += (deviceList_.empty() ? "\"" : ",\"") + device->Id() + "\"";
        TAppInfo::GuardaInfoNumDevice(*reg_, position, *device, isSelected);
        if (!isSelected) continue;
        ++selected;
        ReadDevice(device->Id());
      }
      reg_->WriteString("info_num_ta_devices", std::to_string(selected));
      reg_->WriteString("info_num_devices", std::to_string(position));
      TDM_ddbbToPunch::ExternalDdbbPunchesToLocalDdbb(
          [this](const std::string& id, std::string& name, std::string& email, std::string& group, std::string& title) {
            return service_.UserExist(id, name, email, group, title);
          });
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: TimerRefreshPunch on Read devices and save DD.BB.: ") + e.what());
    }
  }

  // Queues the punches of one device read after its marker and moves the marker past them. The
  // page's rows are committed together before the marker is written; when the marker cannot be
  // written they are taken out again. The first event that fails for a passing reason ends the
  // device's pass, and the next run reads again the whole second of that event.
  void ReadDevice(const std::string& device) {
    const std::optional<std::string> from = ReadFrom(device);
    if (!from) return;
    TResponse response;
    TMarcatges events;
    std::string skippedUntil;
    DM_BS2API->getEvents(response, events, *from, device, eventTypes_, kEventLimit, "", &skippedUntil);
    if (!response.ok) throw std::runtime_error("Error getEvents");
    Log("#fitxades device \"" + device + "\": " + std::to_string(events.size()));
    if (events.empty() && skippedUntil.empty()) return;

    DevicePage page;
    int errors = 0;
    bool stopped = false;
    for (const auto& event : events) {
      page.StartEvent(*event);
      try {
        page.Queued(*event, QueueEvent(*event, device, page));
      } catch (const std::exception& e) {
        Log(std::string("ERR: ") + e.what());
        ++errors;
        if (IsPassingEventFailure(e)) {
          page.StopInSecond();
          stopped = true;
          break;
        }
        page.PassOver(*event);
      }
    }
    page.Commit();
    std::string marker = page.Marker();
    if (!stopped && !skippedUntil.empty()) marker = LaterOf(marker, skippedUntil);
    Log("->punch's device to DDBB -> \"" + device + "\": OK=" + std::to_string(page.Ok()) +
        " / ERRORS=" + std::to_string(errors));
    if (!marker.empty()) WriteMarker(device, marker, page);
  }

  // Where the device's events are read from: its marker, or the first moment when it has none. A
  // marker of another kind, or one that is no ISO 8601 time, cannot tell where reading stopped:
  // the device is not read this run, with an error line (nothing). A failing settings store is
  // raised.
  std::optional<std::string> ReadFrom(const std::string& device) {
    const std::string name = TDeviceBlock::LastReadValueName(device);
    try {
      const std::string marker = reg_->ReadString(name);
      if (marker.empty()) return std::string(TDeviceBlock::kDefaultLastRead);
      if (!bs2time::ParseIso8601(marker)) {
        throw std::runtime_error("\"" + name + "\" is not an ISO 8601 date-time: \"" + marker + "\"");
      }
      return marker;
    } catch (const std::runtime_error& e) {
      if (IsLocalStoreFailure(e)) throw;
      Log("--> ERROR: TimerRefreshPunch on Read device \"" + device + "\": " + e.what());
      return std::nullopt;
    }
  }

  // Writes the device's marker; when that fails, the committed page is taken back, so that the
  // next run, reading from the old marker, queues it once.
  void WriteMarker(const std::string& device, const std::string& marker, DevicePage& page) {
    try {
      reg_->WriteString(TDeviceBlock::LastReadValueName(device), marker);
    } catch (const std::exception& markerFailure) {
      try {
        page.TakeBack();
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(markerFailure.what()) + "; the rows read stay queued: " + e.what());
      }
      throw;
    }
  }

  // Queues the event for Factorial and for every endpoint that takes it, each row unless the queue
  // holds it already; the number of rows queued.
  int QueueEvent(const TMarcatge& event, const std::string& readDevice, DevicePage& page) {
    QueueRow row;
    row.user_id = event.User().Id();
    std::string name;
    if (!service_.UserExist(row.user_id, name, row.user_email, row.user_group_id, row.user_title)) return 0;
    row.device_id = event.Device().Id().empty() ? readDevice : event.Device().Id();
    row.user_name = event.User().Name().empty() ? name : event.User().Name();
    row.tnakey = std::to_string(event.TnaKey());
    row.datetime = event.DatetimeZone();
    const Targets targets = TargetsOf(row.device_id, row.user_group_id);
    int rows = 0;
    if (targets.factorial) {
      if (dmDDBB->FitxatgeExistent(row.user_id, row.tnakey, event.Datetime(), 0)) {
        page.Consumed(row.user_id, row.tnakey, event.Datetime());
      } else {
        rows += QueueUnlessQueued(row);
      }
    }
    for (const int endpoint : targets.endpoints) {
      row.api_other_num = endpoint;
      rows += QueueUnlessQueued(row);
    }
    return rows;
  }

  // Where a punch of the user group on the device goes.
  struct Targets {
    bool factorial = false;
    std::vector<int> endpoints;  // the further endpoints that take it, in their order
  };

  // The group filters of Factorial and of every further endpoint, all read in one read
  // transaction of the settings store.
  Targets TargetsOf(const std::string& device, const std::string& group) {
    const TAPIRegistry::ReadGroup together;
    Targets targets;
    targets.factorial = service_.UserGroup_Device_Seleccionat(*reg_, device, group);
    for (int endpoint = 1; endpoint <= endpoints_; ++endpoint) {
      if (service_.OtherApi_Device_Seleccionat(*reg_, group, device, endpoint)) targets.endpoints.push_back(endpoint);
    }
    return targets;
  }

  // Appends the row unless an equal one is queued (its page was read again after its marker was
  // lost); whether it was appended.
  static bool QueueUnlessQueued(const QueueRow& row) {
    if (dmDDBB->FitxatgeAgrupatDeviceQueued(row.user_id, row.tnakey, row.datetime, row.device_id,
                                            row.api_other_num)) {
      return false;
    }
    dmDDBB->FitxatgeAgrupatDeviceInsert(row.user_id, row.user_name, row.user_email, row.tnakey, row.datetime,
                                        row.user_group_id, row.user_title, row.device_id, row.api_other_num);
    return true;
  }

  // ---- draining ----

  void Drain() {
    drainOk_ = 0;
    drainErrors_ = 0;
    service_.ReleaseHeldAccounts();
    try {
      QueueRow row;
      while (NextRow(row)) {
        if (debug_) Log(DebugLine(row));
        const Outcome outcome = Deliver(row);
        if (outcome == Outcome::kStop) break;
        if (outcome == Outcome::kKeep) continue;
        dmDDBB->FitxatgeAgrupatDeviceDeleteFirst(row.user_id, row.tnakey, row.datetime, row.api_other_num);
        Pause(kPauseAfterRow);
      }
      Log("->punch's DDBB to API.Factorial: OK=" + std::to_string(drainOk_) +
          " / ERRORS=" + std::to_string(drainErrors_));
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: Refresh-Punch on Upload DDBB-Punch's to Factorial: ") + e.what());
    }
  }

  // The oldest row of the queue that is not held back in this drain: not of a held endpoint, and
  // no Factorial row of a user whose account is held.
  bool NextRow(QueueRow& row) {
    return dmDDBB->FitxatgeAgrupatDeviceGetFirstExcept(heldEndpoints_, heldUsers_, row.user_id, row.user_name, row.user_email,
                                                      row.tnakey, row.datetime, row.user_group_id, row.user_title,
                                                      row.device_id, row.api_other_num);
  }

  static std::string DebugLine(const QueueRow& row) {
    return "DEGUB \"BBDD PostFitxatge:\": \r\nuser_id=" + row.user_id + " / user_name=" + row.user_name +
           " / tnakey=" + row.tnakey + " / datetime=" + row.datetime + " / user_group_id=" + row.user_group_id +
           " / user_title" + row.user_title + " / device_id=" + row.device_id +
           " / api_other_num=" + std::to_string(row.api_other_num);
  }

  Outcome Deliver(const QueueRow& row) {
    try {
      // The settings the delivery reads between its requests, each stretch in one read; ended
      // before a failure's pause.
      const TAPIRegistry::ReadGroup settingsOfTheDelivery;
      std::int32_t key = 0;
      if (!bs2json::TryIntegerOfText(row.tnakey, key)) {
        throw std::runtime_error("the queued key \"" + row.tnakey + "\" is not a number");
      }
      std::string observation;
      service_.FieldTnakeyName_IfEnabled(row.device_id, key, observation, devices_);
      if (row.api_other_num == 0) {
        service_.PostFitxatgeAgrupat(row.device_id, row.user_id, row.user_name, row.user_email, key, row.datetime,
                                     row.user_title, observation);
        ++drainOk_;
      } else {
        const std::string result = DM_apiOTHER->Deliver(row.api_other_num, row.user_id, row.tnakey, observation,
                                                        row.user_group_id, row.user_title, row.device_id,
                                                        LocalTimeOf(row.datetime));
        Log("API-Other-" + std::to_string(row.api_other_num) + ": " + result);
      }
      return Outcome::kDelete;
    } catch (const std::exception& e) {
      return row.api_other_num == 0 ? FactorialFailure(row, e) : EndpointFailure(row.api_other_num, e);
    }
  }

  static std::chrono::system_clock::time_point LocalTimeOf(const std::string& datetime) {
    const auto instant = bs2time::ParseIso8601(datetime);
    if (!instant) throw std::runtime_error("the queued time \"" + datetime + "\" is not an ISO 8601 time");
    return bs2time::ToSystemClock(*instant);
  }

  // A failed Factorial row: the stop signals keep it and end the drain, and so do BioStar 2 not
  // answering the account lookup and a failing store; a missing setting of the user's account
  // keeps it and holds the account's later rows; any other failure removes it.
  Outcome FactorialFailure(const QueueRow& row, const std::exception& e) {
    const auto* missing = dynamic_cast<const MissingSettingError*>(&e);
    if (missing != nullptr && service_.IsAccountHeld(missing->account())) {
      heldUsers_.insert(row.user_id);  // told once, when the account was held
      return Outcome::kKeep;
    }
    Log(std::string("ERROR apiFACTORIAL: ") + e.what());
    Pause(kPauseAfterFailure);
    ++drainErrors_;
    std::string signal = FactorialSignal::SignalOf(e);
    if (signal.empty()) signal = e.what();
    if (signal == FactorialSignal::kNoAnswer) {
      Log(std::string("--> \"Access violation at address xxxxxx\" or Error without \"RESTRequestHTTPProtocolError\" "
                      "or \"FACTORIAL API Server not accessible\"") + kStopForLater);
      return Outcome::kStop;
    }
    if (signal == FactorialSignal::kErrorCode50x) {
      Log(std::string("--> \"Error Code 50X\"") + kStopForLater);
      return Outcome::kStop;
    }
    if (signal == FactorialSignal::kErrorAuth) {
      Log(std::string("--> \"FACTORIAL authentication refused\"") + kStopForLater);
      return Outcome::kStop;
    }
    if (const auto* bs2 = dynamic_cast<const TBS2Error*>(&e); bs2 != nullptr && bs2->passing()) {
      Log(std::string("--> \"BIOSTAR 2 API Server not accessible\"") + kStopForLater);
      return Outcome::kStop;
    }
    if (IsLocalStoreFailure(e)) {
      Log(std::string("--> \"Local store not accessible\"") + kStopForLater);
      return Outcome::kStop;
    }
    if (missing != nullptr) {
      heldUsers_.insert(row.user_id);
      if (missing->account() > 0) {
        service_.HoldAccount(missing->account());
        Log("--> \"FACTORIAL account " + std::to_string(missing->account()) + " not configured\"" + kHoldForLater);
      } else {
        Log("--> \"FACTORIAL not configured\" for User.Id. " + row.user_id + kHoldForLater);
      }
      return Outcome::kKeep;
    }
    return Outcome::kDelete;
  }

  // A failed endpoint row: when the endpoint may answer later, it keeps the row and the endpoint's
  // later rows for the next run while the drain goes on with the others; otherwise it is removed.
  Outcome EndpointFailure(std::int32_t endpoint, const std::exception& e) {
    Log("ERROR apiOTHER Num." + std::to_string(endpoint) + ": " + e.what());
    Pause(kPauseAfterFailure);
    ++drainErrors_;
    if (IsLocalStoreFailure(e)) {
      Log(std::string("--> \"Local store not accessible\"") + kStopForLater);
      return Outcome::kStop;
    }
    const bool mayAnswerLater =
        dynamic_cast<const OtherApiPassingFailure*>(&e) != nullptr || dynamic_cast<const MissingSettingError*>(&e) != nullptr;
    if (!mayAnswerLater) return Outcome::kDelete;
    heldEndpoints_.insert(endpoint);
    Log("--> \"API-Other-" + std::to_string(endpoint) + " not accessible\"" + kStopForLater);
    return Outcome::kKeep;
  }

  // ---- closing ----

  void Close() {
    Log("END refresh-punch: (" + std::to_string(runCount_) + ")");
    devices_.device.clear();
    try {
      dmDDBB->desconnectar();
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: TimerRefreshPunch: ") + e.what());
    }
    try {
      if (AppService == nullptr) throw std::logic_error("the scheduler is not running");
      TAppInfo::GestionarPeticionsEvents(*AppService, *reg_, eventTypes_, deviceList_);
    } catch (const std::exception& e) {
      Log(std::string("--> ERROR: TimerRefreshPunch: ") + e.what());
    }
  }

  TBS2_TemplateService_Service& service_;
  int runCount_ = 0;
  std::optional<TAPIRegistry> reg_;
  bool debug_ = false;
  TDevices devices_;
  std::string eventTypes_;
  std::string deviceList_;
  int endpoints_ = 0;
  int drainOk_ = 0;
  int drainErrors_ = 0;
  std::set<std::int32_t> heldEndpoints_;
  std::set<std::string> heldUsers_;
};

}  // namespace

void TBS2_TemplateService_Service::TimerRefreshPunch() {
  try {
    PunchRun(*this).Run();
  } catch (const std::exception& e) {
    // Only a log that cannot be written ends up here; the job must not fail its tick.
    std::cerr << Parameters::AppName << ": refresh-punch: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << Parameters::AppName << ": refresh-punch: an unknown failure" << std::endl;
  }
}

bool TBS2_TemplateService_Service::UserExist(const std::string& usr_id, std::string& user_name,
                                             std::string& user_email, std::string& user_group_id,
                                             std::string& user_title) {
  if (usr_id.empty()) return false;
  try {
    TResponse response;
    TUser user;
    const TDM_BS2API::Json reply = DM_BS2API->getUser(response, user, usr_id);
    if (bs2json::Find(reply, "User") == nullptr) return false;
    user_name = user.Name();
    user_email = user.Email();
    user_group_id = user.UserGroup().Id();
    user_title = user.UserTitle();
    return true;
  } catch (const TBS2Error& e) {
    throw TBS2Error(std::string("Error on UserExist: ") + e.what(), e.passing(), e.httpStatus());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error on UserExist: ") + e.what());
  }
}

bool TBS2_TemplateService_Service::UserGroup_Device_Seleccionat(const std::string& device_id,
                                                                const std::string& user_group_id) {
  try {
    const TAPIRegistry::ReadGroup together;
    TAPIRegistry reg(Parameters::ConfigKey, true);
    return GroupPunchesGoToFactorial(reg, device_id, user_group_id);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error on UserGroup_Device_Seleccionat:") + e.what());
  }
}

bool TBS2_TemplateService_Service::UserGroup_Device_Seleccionat(TAPIRegistry& reg, const std::string& device_id,
                                                                const std::string& user_group_id) {
  try {
    const TAPIRegistry::ReadGroup together;
    return GroupPunchesGoToFactorial(reg, device_id, user_group_id);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Error on UserGroup_Device_Seleccionat:") + e.what());
  }
}

bool TBS2_TemplateService_Service::OtherApi_Device_Seleccionat(const std::string& user_group_id,
                                                               const std::string& device_id, int k) {
  try {
    const TAPIRegistry::ReadGroup together;
    TAPIRegistry reg(Parameters::ConfigKey, true);
    return EndpointTakesGroupPunches(reg, user_group_id, device_id, k);
  } catch (const std::exception&) {
    // The settings cannot be read at all: the filter's defaults, which let the punch through.
    return true;
  }
}

bool TBS2_TemplateService_Service::OtherApi_Device_Seleccionat(TAPIRegistry& reg, const std::string& user_group_id,
                                                               const std::string& device_id, int k) {
  try {
    const TAPIRegistry::ReadGroup together;
    return EndpointTakesGroupPunches(reg, user_group_id, device_id, k);
  } catch (const std::exception&) {
    // The settings cannot be read at all: the filter's defaults, which let the punch through.
    return true;
  }
}

void TBS2_TemplateService_Service::FieldTnakeyName_IfEnabled(const std::string& device_id, int tnakey,
                                                             std::string& observation, const TDevices& devices) {
  try {
    observation.clear();
    int mode = TDeviceBlock::kObservationNone;
    try {
      mode = TDeviceBlock::GetTnaKey_OBS(device_id, std::to_string(tnakey));
    } catch (const std::exception& e) {
      if (IsLocalStoreFailure(e)) throw;
    }
    if (mode != TDeviceBlock::kObservationEventInfo && mode != TDeviceBlock::kObservationDeviceName) return;
    for (const auto& device : devices.device) {
      if (device->Id() != device_id) continue;
      if (mode == TDeviceBlock::kObservationDeviceName) {
        observation = device->Name();
        return;
      }
      for (const auto& key : device->tnaKeys()) {
        if (key->Key() == tnakey) {
          observation = key->Name();
          return;
        }
      }
      return;
    }
  } catch (const std::exception&) {
    FactorialSignal::RethrowWithPrefix(fmt::format("FieldTnakeyName_IfEnabled (Device={}, TnaKey={}): ", device_id, tnakey));
  }
}
