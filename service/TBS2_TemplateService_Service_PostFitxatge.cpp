// Posting one queued punch to Factorial: the key's mapping becomes a clock body and an endpoint,
// a refused clock in or out may be recovered, and the user's time-off leave is handed on.
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FactorialSignal.h"
#include "OwnSideFailure.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TBS2_TemplateService_Service.h"
#include "TDM_BS2API.h"
#include "TDM_apiFACTORIAL.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "TDeviceBlock.h"
#include "TMultiAccountUnify.h"
#include "TUServiceProc.h"
#include "TdmDDBB.h"
#include "UService_FuncionsParticulars.h"

namespace {

using Json = nlohmann::ordered_json;

// StartBody writes this text as the employee id and PutEmployeeId swaps it for the real one at
// each post, so one stored body can serve several posts.
constexpr const char* kFactorialIdPlaceholder = "%FACTORIAL_ID%";
// HandleRefusal compares both of these with the whole exception text, so a prefix or suffix added
// to the message on its way up would switch the recovery off.
constexpr const char* kUnableToClock = "UNABLE_TO_CLOCK";
constexpr const char* kMessageUnableToClock = "MESSAGE_UNABLE_TO_CLOCK";
constexpr const char* kMailSubjectPrefix = "Dodadir 2 ed Aveduzozo - ";
constexpr const char* kBreakConfigurationMember = "time_settings_break_configuration_id";

// One attendance action of Factorial: its debug tag, endpoint setting and log prefix.
struct Route {
  const char* action;
  const char* debugTag;
  const char* endpointSetting;
  const char* logPrefix;
};

constexpr Route kRoutes[] = {
    {"io", "##io##", "endpoint_toggle", "toggle: "},
    {"start", "##break start##", "endpoint_break_start", "break_start: "},
    {"end", "##break end##", "endpoint_break_end", "break_end: "},
    {"in", "##clock in##", "endpoint_clock_in", "clock_in: "},
    {"out", "##clock out##", "endpoint_clock_out", "clock_out: "},
};

// Matches the action exactly, case included. The pointer leads into the static table and stays
// valid; an unknown action gives null, which PostFitxatge logs without posting.
const Route* RouteOf(const std::string& action) {
  for (const auto& route : kRoutes) {
    if (action == route.action) return &route;
  }
  return nullptr;
}

bool ConfigBool(const std::string& name) { return TAPIRegistry::GetBool(Parameters::ConfigKey, name); }

std::string ConfigString(const std::string& name) { return TAPIRegistry::GetString(Parameters::ConfigKey, name); }

bool DebugEnabled() { return ConfigBool("CB_use_debug_info_in_log_file"); }

void Log(const std::string& text) { TAppService::GuardarLog(text); }

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is required: std::tolower is undefined for a negative char, which
    // accented bytes can be where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The first member holding the employee placeholder gets the employee id as an integer.
void PutEmployeeId(Json& body, const std::string& user_id, const std::string& employee) {
  for (auto& [member, value] : body.items()) {
    if (!value.is_string() || !EqualsIgnoringCase(value.get<std::string>(), kFactorialIdPlaceholder)) continue;
    // The id is parsed only once a placeholder is found, so a body without one passes unchanged
    // whatever the employee text holds.
    auto id = ParseDecimalId(employee);
    if (!id) {
      throw std::runtime_error("User.Id. " + user_id + ": the Factorial employee id \"" + employee +
                               "\" is not a decimal integer");
    }
    // value refers into the body, so this replaces the text with a JSON number in place, and the
    // member keeps its position.
    value = *id;
    return;
  }
}

// A break configuration id stays a placeholder text until the account is known; any other id
// must be a number.
Json BreakConfigurationId(const std::string& id) {
  const std::string trimmed = TrimText(id);
  // The marker may stand anywhere in the text. Such a text is passed on as it is, and
  // VerifyExistsUnifyInBody deals with it in PostFitxatge, where the account name is known.
  if (trimmed.find(std::string("%") + TMultiAccountUnify::kBreaks) != std::string::npos) return trimmed;
  return RequiredId(trimmed, kBreakConfigurationMember);
}

// One punch on its way to Factorial.
class PunchPoster {
 public:
  // The texts are copied into const members, but the service is held by reference and must outlive
  // the poster.
  PunchPoster(TBS2_TemplateService_Service& service, const std::string& device_id, const std::string& user_id,
              const std::string& user_name, const std::string& user_email, int tnakey, const std::string& datetime,
              const std::string& user_title, const std::string& observation)
      : service_(service),
        device_(device_id),
        user_(user_id),
        name_(user_name),
        email_(user_email),
        key_(std::to_string(tnakey)),
        datetime_(datetime),
        title_(user_title),
        observation_(observation) {}

  // Two nested try blocks are needed because an exception thrown inside a handler is not caught by
  // that same try. Failures of the recovery in HandleRefusal therefore also reach the outer
  // handler, which repairs the stored state before the caller sees the error.
  void Run() {
    try {
      try {
        Attempt();
      } catch (const std::exception& e) {
        HandleRefusal(e);
      }
    } catch (const std::exception& e) {
      // A passing failure puts the whole user state back, as the punch will come again. Any other
      // failure returns just the open leave, and the new last action stays stored.
      if (IsPassingFailure(e)) {
        RestoreUserState();
      } else {
        PutBackOpenLeave();
      }
      // The bare throw keeps the exception's real type for the caller; both repair methods swallow
      // their own std exceptions so that this line is reached.
      throw;
    }
  }

 private:
  // The order matters: the mapping is read first because TakeUserState stores its action and id,
  // and the rules then compare them with the previous punch. A key without an action posts no
  // clock, but its leave is still handled.
  void Attempt() {
    ReadSettingsAndMapping();
    TakeUserState();
    if (action_.empty()) {
      HandLeaveOn();
      return;
    }
    StartBody();
    ApplyFirstMatchingRule();
    // Copied after the rules and before the observations, so the posts that a recovery adds carry
    // the punch's times and ids but not its remark.
    closing_ = body_;
    AddObservations();
    // Runs after AddObservations, so a break start turned into a break end still has its
    // observation handled as that of a break start.
    ApplyBreakStartOverBreakStart();
    service_.PostFitxatge(user_, title_, action_, body_);
    HandLeaveOn();
  }

  // The user's state as it stands (kept to put back), the new last action in place of the
  // previous one, and the open leave taken: one transaction of the local store, all or nothing.
  void TakeUserState() {
    dmDDBB->BeginTransaction();
    try {
      // Must come before the two calls below, which change what it reads; this copy is what
      // RestoreUserState writes back.
      before_ = dmDDBB->GetUserState(user_);
      // What is stored is the action as mapped from the key, before any rule rewrites it. A clock
      // in later sent as a break end is still remembered as a clock in.
      dmDDBB->SetGetAndDelete_tnaKey(user_, action_, id_, lastAction_, lastId_);
      dmDDBB->GetAndDelete_timeOffLeaves(user_, openLeave_.type_id, openLeave_.leave_id, openLeave_.datahora);
      dmDDBB->CommitTransaction();
    } catch (...) {
      before_.reset();  // nothing was changed, so there is nothing to put back
      openLeave_ = {};
      RollBackQuietly();
      throw;
    }
  }

  // A failed rollback is swallowed so that TakeUserState rethrows the error that caused it and not
  // this one.
  static void RollBackQuietly() noexcept {
    try {
      dmDDBB->RollbackTransaction();
    } catch (const std::exception&) {
      // The transaction ends with the connection at the latest.
    }
  }

  // The punch's settings and its key's mapping, read together in one read of the store.
  void ReadSettingsAndMapping() {
    // The guard has to be a named local: it covers both reads below until the method returns,
    // whereas an unnamed temporary would end on this line.
    const TAPIRegistry::ReadGroup together;
    ReadSettings();
    TDeviceBlock::TnaKeyMapping mapping = TDeviceBlock::ReadTnaKey(device_, key_);
    LogMappingFaults(mapping.faults);
    action_ = std::move(mapping.url);
    // The meaning of the id depends on the action: a location type for a clock in, a break
    // configuration for a break start, project numbers for a project start.
    id_ = std::move(mapping.id);
    leaveType_ = std::move(mapping.leaveTypeId);
    location_ = std::move(mapping.locationId);
  }

  void ReadSettings() {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    // A setting that cannot be read falls back to off, or to 0 seconds, so an absent setting
    // disables its special handling and does not fail the punch.
    debug_ = reg.TryReadBool("CB_use_debug_info_in_log_file").value_or(false);
    clockInToBreakEnd_ = reg.TryReadBool("CB_change_clockin_to_breakend_if_last_punch_was_breakstart").value_or(false);
    equalClockSeconds_ = reg.TryReadInteger("added_seconds_between_equal_clocks").value_or(0);
    autodefineInOut_ = reg.TryReadBool("REC_autodefine_in_out").value_or(false);
    projectOverProject_ = reg.TryReadBool("settings_project_id_over_project_id").value_or(false);
    breakStartOverBreakStart_ = reg.TryReadBool("settings_break_start_over_break_start").value_or(false);
  }

  // A mapping value stored under another kind reads as unset; the log says so.
  static void LogMappingFaults(const std::vector<std::string>& faults) {
    for (const auto& fault : faults) Log("WARNING: " + fault);
  }

  void StartBody() {
    body_ = Json::object();
    body_["now"] = datetime_;
    // Both members start with the same time, and ForceOppositeThenPost later has to move the two
    // together.
    body_["clock_time"] = datetime_;
    body_["employee_id"] = kFactorialIdPlaceholder;
    if (!location_.empty()) body_["workplace_id"] = RequiredId(location_, "workplace_id");
  }

  void ApplyFirstMatchingRule() {
    // This test comes first so that it wins over the location type rule. With the setting on, a
    // break start followed by a clock in with id "office" is sent as a break end, and "office" is
    // left out of the body.
    if (clockInToBreakEnd_ && lastAction_ == TDeviceBlock::kActionBreakStart &&
        action_ == TDeviceBlock::kActionClockIn) {
      action_ = TDeviceBlock::kActionBreakEnd;
    } else if (action_ == TDeviceBlock::kActionClockIn && !TrimText(id_).empty()) {
      body_["location_type"] = id_;
    } else if (action_ == TDeviceBlock::kActionBreakStart && !TrimText(id_).empty()) {
      body_[kBreakConfigurationMember] = BreakConfigurationId(id_);
    } else if (action_ == TDeviceBlock::kActionProjectEnd) {
      // A project end needs no project data in the body; from here on it is treated as a plain
      // clock out, recovery included.
      action_ = TDeviceBlock::kActionClockOut;
    } else if (action_ == TDeviceBlock::kActionProjectStart) {
      ApplyProjectRule();
    }
  }

  // The identifier is "p" + project, or "s" + subproject + "p" + project.
  void ApplyProjectRule() {
    // For "s12p345" the p is at index 3, so the project is "345" and the subproject is the two
    // characters from index 1, "12". For "p345" the index is 0 and the subproject stays empty.
    const auto p = id_.find('p');
    if (p == std::string::npos) {
      throw std::runtime_error("pj-start ==> project_id not defined: t_tnaKey_id=\"" + id_ + "\"");
    }
    const std::string project = id_.substr(p + 1);
    std::string subproject = id_.find('s') != std::string::npos && p >= 1 ? id_.substr(1, p - 1) : "";

    // Goes in as the user id and is used after the lookup as the employee id within the account,
    // which is why a copy is passed and user_ stays as it was for messages.
    std::string employee = user_;
    std::string account;
    std::string accountName;
    if (!TUServiceProc::GetAccountAndUserId(employee, title_, account, accountName, "")) {
      if (debug_) {
        TAppService::GuardarError("##_account_assigned=False## [account_num=" + account +
                                  "] ERR PostFitxatge - User.Id. " + user_ + " without assigned account");
      }
      throw std::runtime_error("User.Id. " + user_ + " without assigned account");
    }
    // Checked before the account is used for the project and shift lookups; PostFitxatge checks
    // again for its own post.
    service_.RequireAccountNotHeld(account);
    const std::string projectWorker = TUServiceProc::GetProjectWorkerId(account, accountName, employee, project);
    const std::int64_t projectWorkerId = RequiredId(projectWorker, "project_worker_id");

    bool shiftOpen = false;
    std::string shiftId;
    std::string clockIn;
    std::string clockOut;
    TUServiceProc::GetOpenShift(account, employee, shiftOpen, shiftId, clockIn, clockOut);
    // Clock in is the outcome when no shift is open, and also when a shift is open without an open
    // project record. An open record either fails the punch or, with the project-over-project
    // setting, turns it into a clock out.
    std::string next = TDeviceBlock::kActionClockIn;
    if (shiftOpen) {
      bool recordOpen = false;
      std::string recordIn;
      std::string recordOut;
      TUServiceProc::GetProjectTimeRecord(account, projectWorker, shiftId, recordOpen, subproject, recordIn,
                                          recordOut);
      if (recordOpen && !projectOverProject_) {
        throw std::runtime_error("\"pj_start\" over same \"pj_start\" from userId=" + employee +
                                 ", project_id=" + project + ", subproject_id=" + subproject +
                                 ", project_worker_id=" + projectWorker);
      }
      if (recordOpen) next = TDeviceBlock::kActionClockOut;
    }
    // The text "null" becomes a JSON null in the body, while an empty subproject leaves the member
    // out altogether; anything else has to be a number.
    const Json subprojectId =
        subproject.empty() || subproject == "null" ? Json(nullptr) : Json(RequiredId(subproject, "subproject_id"));
    // The action and body change only after the checks above have passed, so a failure raised
    // there is still reported under the project start.
    action_ = next;
    body_["project_worker_id"] = projectWorkerId;
    if (!subproject.empty()) body_["subproject_id"] = subprojectId;
  }

  // A clock in or break start keeps its observation for the user's next punch; another action
  // sends the pending one before its own.
  void AddObservations() {
    const bool opening = action_ == TDeviceBlock::kActionClockIn || action_ == TDeviceBlock::kActionBreakStart;
    if (observation_.empty()) {
      // An opening punch without a remark sends an empty text; other actions send no member at
      // all, and a pending remark stays stored for a later punch.
      if (opening) body_["observations"] = "";
      return;
    }
    std::string text = TrimText(observation_);
    if (opening) {
      // The remark is both stored for the next punch and sent with this one.
      dmDDBB->Insert_Observations(user_, text);
    } else {
      std::string pending;
      // A pending "late" and a new "left early" are sent as "late / left early". Reading the
      // pending text also deletes it, so it is joined once.
      if (dmDDBB->GetAndDelete_Observations(user_, pending)) text = pending + " / " + text;
    }
    body_["observations"] = TrimText(text);
  }

  // A second break start with the same break configuration ends the break.
  void ApplyBreakStartOverBreakStart() {
    // The ids are compared exactly, and two empty ids count as the same configuration. A different
    // id leaves the punch a break start.
    if (!breakStartOverBreakStart_ || action_ != TDeviceBlock::kActionBreakStart ||
        lastAction_ != TDeviceBlock::kActionBreakStart || id_ != lastId_) {
      return;
    }
    action_ = TDeviceBlock::kActionBreakEnd;
    id_.clear();
    // TakeUserState has already stored a break start, so it is overwritten here. Otherwise a third
    // press of the same key would again find a break start as the last action and end a break
    // instead of starting one.
    dmDDBB->Set_tnaKey(user_, TDeviceBlock::kActionBreakEnd, "");
  }

  // Examines a failure of the attempt: recovers, or raises what the drain must see.
  void HandleRefusal(const std::exception& e) {
    // Stop signals and failures of this side pass through untouched, with their type intact for
    // Run. The bare throw works only because this method is called from inside a handler.
    if (dynamic_cast<const FactorialSignal*>(&e) != nullptr || IsOwnSideFailure(e)) throw;
    const std::string text = e.what();
    // With project over project, a project start may have been sent as a clock out to close the
    // open record. If that is refused with this message, the same body is posted as a clock in.
    if (text == kMessageUnableToClock && projectOverProject_ && action_ == TDeviceBlock::kActionClockOut) {
      Log("==> MESSAGE_UNABLE_TO_CLOCK_OUT ==> \"clock_in\"");
      service_.PostFitxatge(user_, title_, TDeviceBlock::kActionClockIn, body_);
      HandLeaveOn();
      return;
    }
    if (text == kUnableToClock) {
      RecoverFromUnableToClock();
      return;
    }
    if (const auto* bs2 = dynamic_cast<const TBS2Error*>(&e)) {
      // Rebuilt with the same passing flag and HTTP status, which a plain runtime_error would
      // lose; only the text gains the user, time and action.
      throw TBS2Error(FailureText(text), bs2->passing(), bs2->httpStatus());
    }
    throw std::runtime_error(FailureText(text));
  }

  // Reached only for the exact refusal text. A normal return means the punch is settled; a throw
  // goes to the outer handler of Run.
  void RecoverFromUnableToClock() {
    if (debug_) Log("##UnableToClock## \"" + action_ + "\"");
    if (!autodefineInOut_) {
      throw std::runtime_error("UNABLE_TO_CLOCK and NOT AUTODEFINE INOUT --> " + FailureText(kUnableToClock));
    }
    // Filled only on the two forced paths, so the mail at the end goes out just when an opposite
    // action was really posted; a throw while forcing skips it.
    std::string forcedText;
    if (action_ == TDeviceBlock::kActionClockIn) {
      Log("==> UNABLE_TO_CLOCK \"clock_in\" ==> \"breaks/end\" -->");
      // If the break end is accepted, the clock in has done its work: nothing is forced and no
      // mail is sent.
      if (TryBreakEndInstead()) return;
      Log("==> UNABLE_TO_CLOCK \"clock_in\" ==> UNABLE_TO_CLOCK \"breaks/end\" ==> \"clock_out\" -->");
      forcedText = "'/clock_out' at " + datetime_ + "' to enable '/clock_in'";
      ForceOppositeThenPost(TDeviceBlock::kActionClockOut, TDeviceBlock::kActionClockIn);
    } else if (action_ == TDeviceBlock::kActionClockOut) {
      Log("==> UNABLE_TO_CLOCK \"clock_out\" ==> \"clock_in\" -->");
      forcedText = "'/clock_in' at " + datetime_ + "' to enable 'clock_out'";
      ForceOppositeThenPost(TDeviceBlock::kActionClockIn, TDeviceBlock::kActionClockOut);
    } else if (action_ == TDeviceBlock::kActionBreakStart || action_ == TDeviceBlock::kActionBreakEnd) {
      // A refused break is not posted again. It is logged, the leave is handed on and a mail may
      // go out, and the punch then counts as handled because nothing is thrown.
      Log("[User Id. " + user_ + "] - INVALID \"break_" + action_ + "\" at " + datetime_);
      HandLeaveOn();
      NotifyInvalidBreak();
    } else {
      throw std::runtime_error("Error: TNAKey \"" + action_ + "\" at " + datetime_ + ", INVALID");
    }
    if (!forcedText.empty()) NotifyForcedAttendance(forcedText);
  }

  // A refused clock in may be the end of a break. A failure that keeps the punch queued (a stop
  // signal, BioStar 2 not answering, a failure of this side) ends the recovery; any other failure
  // leads to the forced clock out.
  bool TryBreakEndInstead() {
    try {
      service_.PostFitxatge(user_, title_, TDeviceBlock::kActionBreakEnd, closing_);
    } catch (const std::exception& e) {
      if (IsPassingFailure(e)) throw;
      return false;
    }
    HandLeaveOn();
    return true;
  }

  // Posts the closing text as the missing opposite action, then the punch's own action with its
  // times moved by the equal-clock seconds.
  void ForceOppositeThenPost(const std::string& opposite, const std::string& own) {
    service_.PostFitxatge(user_, title_, opposite, closing_);
    Json shifted = body_;
    // The two posts would otherwise carry the same time. With 1 second, a clock in refused at
    // 08:00:00 gives a clock out at 08:00:00 and then the clock in at 08:00:01; with the default 0
    // the times stay equal. The shift is made on a copy, so body_ keeps the original time.
    AddSecondsToJSONDates(shifted, {"now", "clock_time"}, equalClockSeconds_);
    service_.PostFitxatge(user_, title_, own, shifted);
    HandLeaveOn();
  }

  void NotifyInvalidBreak() {
    if (!ConfigBool("CB_send_email_on_invalid_break")) return;
    const std::string subjectText = "Invalid break_" + action_;
    const std::string addresses = AddressesOr(MailAddressesText(ConfigString("E_send_email_on_invalid_break")));
    // Having nowhere to send the mail is logged and not thrown, since the punch itself is already
    // settled at this point.
    if (addresses.empty()) {
      Log("ERROR: \"Employee eMail NOT FOUND\" on sending \"" + subjectText + "\" eMail to " + name_ + " (Id." + user_ +
          ") at " + datetime_);
      return;
    }
    // The user's name is free text, so it is escaped before it goes into the HTML.
    const std::string body = "<p><b><u>" + subjectText + "</b></u><br>" + "User: " + HtmlEscapeText(name_) + " (Id." +
                             user_ + ")<br>" + "break_" + action_ + " at " + datetime_ + "</p>";
    SendMail(addresses, kMailSubjectPrefix + subjectText, body);
    Log("Send Email to \"" + addresses + "\" on \"" + subjectText + "\"");
  }

  void NotifyForcedAttendance(const std::string& forcedText) {
    if (!ConfigBool("CB_send_email_on_forced_attendance")) return;
    const std::string addresses = AddressesOr(MailAddressesText(ConfigString("E_send_email_on_forced_attendance")));
    if (addresses.empty()) {
      Log("ERROR: \"Employee eMail NOT FOUND\" on sending \"Forced Attendance\" eMail to " + name_ + " (Id." + user_ +
          "): " + forcedText);
      return;
    }
    const std::string body = "<p><b><u>Forced Attendance</b></u><br>User: " + HtmlEscapeText(name_) + " (Id." + user_ +
                             ")<br>" + forcedText + "</p>";
    // One side has to be a std::string here, because two character pointers cannot be joined with
    // +.
    SendMail(addresses, std::string(kMailSubjectPrefix) + "Forced Attendance", body);
    Log("+ Send Email to \"" + addresses + "\" on \"Forced Attendance\"");
  }

  // The configured addresses when not blank, else the user's own; empty when both are blank.
  std::string AddressesOr(const std::string& configured) const {
    if (!TrimText(configured).empty()) return configured;
    return TrimText(email_).empty() ? std::string() : email_;
  }

  static void SendMail(const std::string& addresses, const std::string& subject, const std::string& body) {
    std::string error;
    DM_apiOrrinsetKeepAlive->SendEmail(addresses, subject, body, error);
  }

  // The leave handling runs once per punch, with the open leave taken at the start.
  void HandLeaveOn() {
    if (leaveHandedOn_) return;
    // Set before the call, so a leave post that throws is neither repeated by a recovery nor put
    // back by PutBackOpenLeave.
    leaveHandedOn_ = true;
    service_.PostTimeOffLeave(user_, title_, leaveType_, datetime_, openLeave_.type_id, openLeave_.leave_id,
                              openLeave_.datahora);
  }

  // A punch that failed for good keeps the user's open leave for the next punch.
  void PutBackOpenLeave() {
    // Nothing is written when the leave was already handed on or when the user had none open.
    if (leaveHandedOn_ || openLeave_.type_id.empty()) return;
    try {
      dmDDBB->Set_timeOffLeaves(user_, openLeave_.type_id, openLeave_.leave_id, openLeave_.datahora);
    } catch (const std::exception& e) {
      LogQuietly("ERROR PostFitxatgeAgrupat -> User Id. " + user_ + ": " + e.what());
    }
  }

  // A punch that stays queued leaves no trace in the user's state.
  void RestoreUserState() {
    // Empty when the attempt failed before or during the transaction; the store is then unchanged
    // and must not be overwritten.
    if (!before_) return;
    try {
      dmDDBB->RestoreUserState(user_, *before_);
    } catch (const std::exception& e) {
      LogQuietly("ERROR PostFitxatgeAgrupat -> User Id. " + user_ + ": " + e.what());
    }
  }

  // Used while another exception is being handled: a log failure here must not replace the error
  // that Run is about to rethrow.
  static void LogQuietly(const std::string& text) {
    try {
      Log(text);
    } catch (const std::exception&) {
    }
  }

  std::string FailureText(const std::string& cause) const {
    // The action is the one in force at the time of failure, which a rule may have changed from
    // the one mapped to the key.
    return "[User Id. " + user_ + "] - " + datetime_ + " - tnakey=" + action_ + ": " + cause;
  }

  TBS2_TemplateService_Service& service_;
  const std::string device_;
  const std::string user_;
  const std::string name_;
  const std::string email_;
  const std::string key_;
  const std::string datetime_;
  const std::string title_;
  const std::string observation_;

  bool debug_ = false;
  bool clockInToBreakEnd_ = false;
  int equalClockSeconds_ = 0;
  bool autodefineInOut_ = false;
  bool projectOverProject_ = false;
  bool breakStartOverBreakStart_ = false;

  // Holds a value only once the state has been read and its transaction has not failed.
  std::optional<TdmDDBB::UserState> before_;
  std::string action_;
  std::string id_;
  // The previous punch's action and id, as they stood before this punch replaced them.
  std::string lastAction_;
  std::string lastId_;
  std::string leaveType_;
  TdmDDBB::UserState::TimeOffLeave openLeave_;
  bool leaveHandedOn_ = false;
  std::string location_;
  Json body_;
  Json closing_;
};

}  // namespace

void TBS2_TemplateService_Service::PostFitxatgeAgrupat(const std::string& device_id, const std::string& user_id,
                                                        const std::string& user_name, const std::string& user_email,
                                                        int tnakey, const std::string& datetime,
                                                        const std::string& user_title, const std::string& observation) {
  // A fresh poster for each punch, so no action, body or leave flag carries over to the next one.
  PunchPoster(*this, device_id, user_id, user_name, user_email, tnakey, datetime, user_title, observation).Run();
}

// The body is taken by value because the employee id and break placeholders are filled in here;
// the caller's copy keeps them for a further post. An unassigned user, an unknown action or an
// unresolved break returns normally after a log line, so the caller goes on as after a post.
void TBS2_TemplateService_Service::PostFitxatge(const std::string& user_id, const std::string& user_title,
                                                 const std::string& action, nlohmann::ordered_json body) {
  const bool debug = DebugEnabled();
  if (debug) Log("DEGUB \"PostFitxatge:\": user_id=" + user_id + " ==> /" + action + " Body: " + "\r\n" + body.dump());

  std::string employee = user_id;
  std::string account;
  std::string accountName;
  if (!TUServiceProc::GetAccountAndUserId(employee, user_title, account, accountName, "")) {
    const std::string line = "ERR PostFitxatge - User.Id. " + user_id + " without assigned account";
    if (debug) TAppService::GuardarError("##_account_assigned=False## [account_num=" + account + "] " + line);
    Log(line);
    return;
  }
  // Unlike the missing account above, a held account throws, so the caller does not go on to the
  // leave handling.
  RequireAccountNotHeld(account);
  PutEmployeeId(body, user_id, employee);

  const Route* route = RouteOf(action);
  if (route == nullptr) {
    Log("**** UNKNOWN TNAKEY_URL = \"" + action + "\": BODY=" + body.dump());
    return;
  }
  const std::string path = RequiredEndpoint(route->endpointSetting, AccountNumberOf(account));
  if (debug) Log(std::string(route->debugTag) + " [account_num=" + account + "] " + path + ": " + body.dump());

  std::string msg;
  // Has to follow the account lookup, whose account name it uses, and precede the final dump, so
  // that the text sent no longer depends on the break placeholder.
  if (!TMultiAccountUnify::VerifyExistsUnifyInBody(TMultiAccountUnify::kBreaks, accountName, body, msg)) {
    Log("WARNING: break_" + action + " -> " + msg + " (body = " + body.dump() + ")");
    return;
  }
  // Dumped once so that the log shows exactly the text that was posted. dump() throws on text that
  // is not valid UTF-8, in which case nothing is sent.
  const std::string sent = body.dump();
  const std::string reply = DM_apiFACTORIAL->Post(AccountNumberOf(account), path, sent);
  // Written only after Post returns, so a post that throws leaves no line with a reply here.
  Log(route->logPrefix + sent + " -> " + reply);
}

void TBS2_TemplateService_Service::RequireAccountNotHeld(const std::string& account) const {
  const int number = AccountNumberOf(account);
  if (IsAccountHeld(number)) {
    // The error carries the account number as well as the text, so a handler can tell which
    // account is held without parsing the message.
    throw MissingSettingError("The Factorial account " + account + " is held for this run", number);
  }
}
