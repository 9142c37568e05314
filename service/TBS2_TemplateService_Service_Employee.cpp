// The employee step of the user job: one Factorial employee brought into line in BioStar 2
// (skipped, added, updated field by field, disabled or deleted), and the reads and writes of the
// employee's mapped Factorial fields.
#include "TBS2_TemplateService_Service.h"

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "BS2_API2_CustomTypes.h"
#include "BS2_API_CustomTypes.h"
#include "DateUtils.h"
#include "FactorialIds.h"
#include "FactorialSignal.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TDM_BS2API.h"
#include "TDM_apiFACTORIAL.h"
#include "UService_FuncionsParticulars.h"
#include "http/HttpClient.h"
#include "sys/Clock.h"

namespace {

using Json = nlohmann::ordered_json;
using Service = TBS2_TemplateService_Service;

// Stands in for a secret in log lines; its fixed length gives away nothing about the length of the
// real value.
constexpr const char* kPinMask = "****";
// "Response.code" of BioStar 2's refusal of a user (group, card, device) that does not exist.
constexpr const char* kCodeNotFound = "202";
constexpr const char* kNextIdFailure =
    "-->APP_ON_ID_NULL_GET_BIOSTAR_NEXT_AVAILABLE_USER_ID: Unable to get Biostar.UserId + Assign Id to Factorial: ";

void Log(const std::string& text) { TAppService::GuardarLog(text); }

// The replace handler turns invalid UTF-8 into the replacement character where a plain dump()
// would throw. Guarded dumps the employee inside its catch block, and an exception raised there
// would escape it and stop the run over the other employees.
std::string Dumped(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- the employee record ------------------------------------------------------------------------

const Json& Member(const Json& record, const std::string& name) {
  // The check has to come first: operator[] on a const JSON object has undefined behaviour for an
  // absent key. The reference handed back points into `record` and lives only as long as it does.
  if (!record.is_object() || !record.contains(name)) throw std::runtime_error("member \"" + name + "\" is missing");
  return record[name];
}

// The text of a value: a string's content, a number's digits, true/false, "null" for JSON null,
// the JSON text of an object or array.
std::string TextOfValue(const Json& value) {
  // dump() would keep the quotes and escapes, so a string has to be taken out by its content: the
  // JSON text "A7" gives the two characters A7.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "null";
  return Dumped(value);
}

std::string MemberText(const Json& record, const std::string& name) { return TextOfValue(Member(record, name)); }

// The text of the id in a member of a Factorial record (a JSON integer or a decimal text).
std::string IdText(const Json& record, const std::string& name) { return factorialid::Text(Member(record, name)); }

// The member's text, empty for JSON null.
std::string NullableText(const Json& record, const std::string& name) {
  // Only a member that is present and null reads as empty; an absent one still raises in Member.
  const Json& value = Member(record, name);
  return value.is_null() ? "" : TextOfValue(value);
}

// The date of a text that begins "yyyy-mm-dd" (its characters 1 to 4, 6 and 7, 9 and 10).
std::chrono::year_month_day DateOf(const std::string& text, const std::string& member) {
  // Reads `count` digits from index `at`, checking the bounds before each access, so a short text
  // raises. For "2024-03-15T08:00:00" the calls give 2024, 3 and 15; separators and whatever
  // follows the day are not looked at.
  auto digits = [&](std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (i >= text.size() || text[i] < '0' || text[i] > '9') {
        throw std::runtime_error("member \"" + member + "\" is not a date: \"" + text + "\"");
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year{digits(0, 4)},
                                         std::chrono::month{static_cast<unsigned>(digits(5, 2))},
                                         std::chrono::day{static_cast<unsigned>(digits(8, 2))}};
  // Digits alone do not make a date: "2023-02-30" gets through the parsing and is stopped here.
  if (!date.ok()) throw std::runtime_error("member \"" + member + "\" is not a date: \"" + text + "\"");
  return date;
}

// sys_days counts in UTC, so the given hour and minute are kept as they are, with no shift to the
// local time zone.
bs2time::TimePoint UtcTime(std::chrono::year_month_day date, int hour, int minute) {
  return std::chrono::sys_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute};
}

std::chrono::year_month_day LocalToday() {
  // Today by the local calendar, taken from the replaceable clock. tm_year counts from 1900 and
  // tm_mon from 0, so 124 and 2 mean March 2024.
  const std::tm now = dateutils::LocalTm(platform::sys::CurrentClock().Now());
  return {std::chrono::year{now.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(now.tm_mon + 1)},
          std::chrono::day{static_cast<unsigned>(now.tm_mday)}};
}

// "yyyy-mm-dd hh:nn:ss" of a user's date as BioStar 2 keeps it.
std::string Stamp(bs2time::TimePoint t) {
  // Splits the time point into whole days and the rest of the day. floor rounds towards the past,
  // so the rest is never negative, even for a date before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(t - day)};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// ---- BioStar 2 bodies and replies ---------------------------------------------------------------

Json CustomFieldItem(const std::string& value, const std::string& fieldId) {
  return Json{{"item", value}, {"custom_field", Json{{"id", fieldId}}}};
}

// Wraps the items as {"User":{"user_custom_fields":[..]}}, the body that PutUserBody sends.
std::string CustomFieldBody(const Json& items) {
  return Dumped(Json{{"User", Json{{"user_custom_fields", items}}}});
}

// A reply whose "Response.code" is not "0" is a refusal: raised with its code and message.
void RequireAccepted(const TResponse& response, const std::string& call) {
  if (!response.ok) {
    throw std::runtime_error("BioStar 2 refused " + call + ": code=\"" + response.code + "\" message=\"" +
                             response.message + "\"");
  }
}

void PutUserBody(const std::string& userId, const std::string& body) {
  TResponse response;
  DM_BS2API->putUser(response, userId, body);
  RequireAccepted(response, "PUT users/" + userId);
}

// An empty value stays empty, so the log still shows whether there was a value at all.
std::string Masked(const std::string& value) { return value.empty() ? "" : kPinMask; }

// A custom-field-values reply for the log, every value replaced by the mask.
std::string MaskedValuesReply(const std::string& reply) {
  // With exceptions off, text that is not JSON gives a discarded value, which is not an object.
  // Any reply of an unexpected shape is then logged as the bare mask, since its secret could be
  // anywhere in it.
  Json parsed = Json::parse(reply, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array()) return kPinMask;
  for (Json& element : parsed["data"]) {
    if (element.is_object() && element.contains("value")) element["value"] = kPinMask;
  }
  return Dumped(parsed);
}

// "id" and "company_identifier" are read straight from the employee record; any other non-empty
// name is taken as a Factorial custom field id and needs a request of its own.
bool IsCustomFieldId(const std::string& field) {
  return !field.empty() && field != "id" && field != "company_identifier";
}

// ---- one employee ------------------------------------------------------------------------------

class EmployeeStep {
 public:
  // One object serves one employee and one pass. It keeps references only, so the run, the account
  // and the employee must outlive it, and run.reg must not be null.
  EmployeeStep(Service& service, Service::UserJobRun& run, Service::UserJobAccount& account, const Json& employee)
      : service_(service), run_(run), account_(account), reg_(*run.reg), employee_(employee) {}

  // The first pass over the account's pages.
  void Synchronize() {
    // The filters run before the termination check, so an employee outside this installation's
    // locations or legal entities never reaches the disabling or deletion of a user.
    Guarded([&] {
      employeeId_ = IdText(employee_, "id");
      if (!ReadUserId()) return;
      if (!PassesFilters()) return;
      // A terminated employee claims no user id in this pass. If an active employee with the same
      // id claims it first, the later claim in SynchronizeTerminated raises, and the active
      // employee's user is neither disabled nor deleted.
      if (Terminated()) {
        // Without a BioStar 2 id there is no user to disable or delete.
        if (!userId_.empty()) account_.terminated.emplace_back(employee_, userId_);
        return;
      }
      // Employees without an id must not claim the empty text, or the second of them would collide
      // with the first; they claim in HandOutNextId, once they have an id.
      if (!userId_.empty()) Claim();
      SynchronizeUser(false);
    });
  }

  // A terminated employee set aside by Synchronize.
  void SynchronizeTerminated(const std::string& userId) {
    Guarded([&] {
      employeeId_ = IdText(employee_, "id");
      // The id found in the first pass is reused, which saves reading the mapped field from
      // Factorial again.
      userId_ = userId;
      Claim();
      // Mode 1 deletes the user and the remaining modes disable it. Mode 2 sets nobody aside,
      // because Terminated returns false for it.
      if (run_.terminatedMode == 1) {
        DeleteUser();
      } else {
        SynchronizeUser(true);
      }
    });
  }

 private:
  template <typename Body>
  void Guarded(Body body) {
    // A standard exception ends this employee's step only: it is logged with the record and the
    // caller goes on with the next employee. An exception of another type passes through to the
    // caller.
    try {
      body();
    } catch (const std::exception& e) {
      Log("ERR: " + Dumped(employee_) + "\r\n" + e.what());
    }
  }

  std::string Field(const std::string& field, bool secret = false) {
    return service_.ObtenirFactorialFieldValue(reg_, account_.number, employee_, field, run_.debug, secret);
  }

  // The account number is part of the owner, as in "2/1045", so equal employee ids in two accounts
  // remain two different owners.
  std::string Owner() const { return std::to_string(account_.number) + "/" + employeeId_; }

  // ---- who the employee is in BioStar 2 ----

  // The BioStar 2 user id from the mapped id field; false when the employee is skipped. A JSON
  // null of an "id" or "company_identifier" mapping is no id. Without an id the employee gets the
  // next free one at its add, when so configured and when the id field is a Factorial custom
  // field that can take it.
  bool ReadUserId() {
    const std::string& field = account_.idField;
    // Without this test a JSON null would come back from MemberText as the text "null" and be
    // taken for a real user id.
    const bool nullMember = (field == "id" || field == "company_identifier") && employee_.is_object() &&
                            employee_.contains(field) && employee_[field].is_null();
    userId_ = nullMember ? "" : Field(field);
    if (!userId_.empty()) return true;
    if (!SettingBoolOr(reg_, "on_id_null_get_biostar_next_available_user_id", false)) return false;
    if (!IsCustomFieldId(field)) {
      Log(kNextIdFailure + std::string("the BioStar 2 user id is not mapped to a Factorial custom field (\"") +
          field + "\"), where the next free id could be written");
      return false;
    }
    // Only a mark at this point: the id is fetched in NewUser, so an employee who is filtered out,
    // terminated or not to be added uses up none.
    assignNextId_ = true;
    return true;
  }

  bool PassesFilters() {
    const std::string location = IdText(employee_, "location_id");
    // Commas on both sides make the match exact: with the selection ",112,7," a search for ",12,"
    // finds nothing, while "12" alone would match inside 112. The selection itself must therefore
    // begin and end with a comma.
    if (location.empty() || account_.locationSelection.find("," + location + ",") == std::string::npos) {
      // In debug mode the reason is raised so that Guarded logs it together with the record;
      // otherwise the employee is skipped without a line. The legal entity check below does the
      // same.
      if (run_.debug) {
        throw std::runtime_error("employee " + userId_ + " is from location id \"" + location +
                                 "\" not used in this installation");
      }
      return false;
    }
    const std::string legalEntity = IdText(employee_, "legal_entity_id");
    if (legalEntity.empty() || account_.legalEntitySelection.find("," + legalEntity + ",") == std::string::npos) {
      if (run_.debug) {
        throw std::runtime_error("employee " + userId_ + " is from legal entity \"" + legalEntity +
                                 "\" not used in this installation");
      }
      return false;
    }
    return true;
  }

  // Terminated when the termination date is in force and today is later than "terminated_on".
  bool Terminated() const {
    // Mode 2 switches termination off before the member is read, so a record without
    // "terminated_on" is no error in that mode.
    if (run_.terminatedMode == 2) return false;
    const Json& terminatedOn = Member(employee_, "terminated_on");
    if (terminatedOn.is_null()) return false;
    // The comparison is strict, so the last day still counts as active: with "2024-03-15" the
    // employee is terminated from 16 March on.
    return LocalToday() > DateOf(TextOfValue(terminatedOn), "terminated_on");
  }

  // One employee per BioStar 2 user and run: a second employee with the same id is left alone.
  void Claim() {
    // emplace leaves an existing entry as it is, so the first owner keeps the id. The same owner
    // may claim again without an error.
    const auto [at, claimed] = run_.claimedIds.emplace(userId_, Owner());
    if (!claimed && at->second != Owner()) {
      throw std::runtime_error("the BioStar 2 user id \"" + userId_ + "\" belongs to employee " + at->second +
                               " (account/employee id) in this run; this employee is left alone");
    }
  }

  // ---- the wanted user ----

  void BuildWantedUser() {
    want_.SetUserId(userId_);
    want_.SetName(NullableText(employee_, "full_name"));
    want_.SetStartDatetime(StartDate());
    want_.SetExpiryDatetime(UtcTime(std::chrono::year{2037} / 12 / 31, 23, 59));
    want_.UserGroup().SetId("1");
    // Has to be read before the group chain is assigned. UpdateFlags, PrepareCustomFields and
    // NewUser rely on the same value later.
    multiAccountMode_ = run_.IntegerOr("CB_enable_multi_account", 0);
    service_.AssignUserGroupChain(want_, employee_, *account_.groups, multiAccountMode_, run_.debug);
    // With the option off the value is not even read, so a new user is also created without the
    // Factorial email or phone number.
    if (run_.updateEmail) want_.SetEmail(NullableText(employee_, "email"));
    if (run_.updatePhone) want_.SetPhoneNumber(NullableText(employee_, "phone_number"));
    if (!account_.titleField.empty()) want_.SetUserTitle(Field(account_.titleField));
    if (!account_.deptField.empty()) want_.SetDepartment(Field(account_.deptField));
    if (!account_.pinField.empty()) want_.SetPin(Field(account_.pinField, /*secret=*/true));
    if (!account_.csnField.empty()) csnText_ = Field(account_.csnField);
    ReadCustomFields();
  }

  bs2time::TimePoint StartDate() const {
    const Json& createdAt = Member(employee_, "created_at");
    // An employee with no creation date starts on 1 January 2010. Otherwise only the date part of
    // "created_at" is used, at midnight.
    if (createdAt.is_null()) return UtcTime(std::chrono::year{2010} / 1 / 1, 0, 0);
    return UtcTime(DateOf(TextOfValue(createdAt), "created_at"), 0, 0);
  }

  // The custom-field mappings k = 1, 2, ... of the account. A mapping whose BioStar 2 field id is
  // not an integer is left out with its line; a failed Factorial read fails the step.
  void ReadCustomFields() {
    const std::string n = std::to_string(account_.number);
    for (int k = 1;; ++k) {
      // For k = 1 and account 2 the keys are "factorial_field_1_2" for the Factorial field, and
      // the same text with the suffixes below for the BioStar 2 name and id.
      const std::string base = "factorial_field_" + std::to_string(k) + "_" + n;
      const std::string name = SettingTextOrEmpty(reg_, base + "_bs2_custom_field_name");
      // The first mapping without a name ends the list, so a gap hides what follows it: with names
      // for 1 and 3 only, mapping 3 is never read.
      if (name.empty()) break;
      std::string fieldId;
      try {
        fieldId = std::to_string(bs2json::IntegerOfText(SettingTextOrEmpty(reg_, base + "_bs2_custom_field_id"), base));
      } catch (const std::exception&) {
        Log("Biostar 2 Custom User Field \"" + name + "\" does not exist or have no value assigned for User Id=1");
        continue;
      }
      // This read is outside the try on purpose of its result: a failure must end the step,
      // because going on would treat an unread value as the wanted one.
      const std::string value = Field(SettingTextOrEmpty(reg_, base));
      const Json item = CustomFieldItem(value, fieldId);
      // Each mapping is kept twice: `customItems_` is the body sent for a new user, while the
      // fields in `want_` are compared with those of an existing user.
      customItems_.push_back(item);
      newSummary_ += " / " + Dumped(item);
      want_.AddCusomUserField(name, fieldId, value);
    }
  }

  // ---- BioStar 2 ----

  void SynchronizeUser(bool terminated) {
    BuildWantedUser();
    // The state is the text "true" or "false", compared as text in UpdateFlags. A sanction
    // disables an active employee in the same way as a termination.
    want_.SetDisabled(terminated ? "true" : "false");
    if (!terminated && service_.IsSanctioned(account_.sanctions, employeeId_)) want_.SetDisabled("true");
    if (!userId_.empty()) {
      TResponse response;
      DM_BS2API->getUser(response, current_, userId_);
      if (response.ok) {
        ExistingUser();
        return;
      }
    }
    // Reached without an id or when the user could not be read. A terminated or sanctioned
    // employee is not added, since the new user would only be a disabled one.
    if (run_.addUsers && want_.Disabled() == "false") NewUser();
  }

  // One delete request, whether or not the user exists; a user that is gone already counts as
  // deleted.
  void DeleteUser() {
    if (run_.debug) {
      want_.SetName(NullableText(employee_, "full_name"));
      Log("DEL: " + userId_ + " / " + want_.Name() + " (terminated_on: " + MemberText(employee_, "terminated_on") + ")");
    }
    TResponse response;
    DM_BS2API->delUser(response, userId_);
    if (!response.ok && response.code == kCodeNotFound) {
      if (run_.debug) Log("DEL: " + userId_ + " is not in BioStar 2: nothing to delete");
      return;
    }
    RequireAccepted(response, "DELETE users?id=" + userId_);
  }

  struct Flags {
    bool name = false, email = false, phone = false, group = false, disabled = false, title = false,
         department = false, pin = false;
    bool Any() const { return name || email || phone || group || disabled || title || department || pin; }
  };

  void ExistingUser() {
    // Counted before the update and taken back below on a refusal, ahead of RequireAccepted, which
    // raises and leaves the method.
    ++run_.users;
    const Flags flags = UpdateFlags();
    Json items = Json::array();
    std::string summary;
    // Compares with `current_`, the user as read before any write, so the result does not depend
    // on the update sent next.
    const bool changed = PrepareCustomFields(items, summary);
    if (flags.Any()) {
      LogChanges(flags);
      TResponse response;
      DM_BS2API->putUser(response, want_, flags.name, flags.email, flags.phone, flags.group, flags.disabled,
                         false, false, flags.title, flags.department, flags.pin);
      if (!response.ok) --run_.users;
      RequireAccepted(response, "PUT users/" + userId_);
      // The PIN pair is stored only after BioStar 2 has accepted the update. Stored earlier, a
      // refused PIN could look up to date to PinUpdateWanted in the next run and not be sent
      // again.
      if (flags.pin) service_.StorePinAfterUpdate(current_, want_);
      Log("MOD: " + userId_ + " / " + want_.Name() + " / " + want_.Email() + " / " + want_.PhoneNumber() + " / " +
          want_.UserGroup().Id() + " / " + want_.UserTitle() + " / " + want_.Department());
    }
    if (changed) {
      const std::string body = CustomFieldBody(items);
      // A failure here is only logged, so the card step below still takes place.
      try {
        PutUserBody(userId_, body);
        if (!summary.empty()) Log("MOD: " + userId_ + " / " + want_.Name() + " -> Custom User Fields: " + summary);
      } catch (const std::exception& e) {
        Log("ERR: PUT user_custom_fiels=" + body + " --> " + e.what());
      }
    }
    // Runs whether or not a field changed, since cards are compared separately. A refusal raised
    // by it ends the step in Guarded.
    service_.UpdateExistingUserCards(current_, csnText_, !account_.csnField.empty(), run_.deleteCsnIfEmpty);
  }

  Flags UpdateFlags() {
    Flags f;
    // A field takes part only when its option is on or its mapping exists. Otherwise the wanted
    // value was possibly never filled in, and comparing it would blank the user's own value.
    f.name = run_.updateName && current_.Name() != want_.Name();
    f.email = run_.updateEmail && current_.Email() != want_.Email();
    f.phone = run_.updatePhone && current_.PhoneNumber() != want_.PhoneNumber();
    f.group = service_.UserGroupChangeWanted(current_, want_, *account_.groups, multiAccountMode_);
    f.title = !account_.titleField.empty() && current_.UserTitle() != want_.UserTitle();
    f.department = !account_.deptField.empty() && current_.Department() != want_.Department();
    // The PIN is not compared directly here; PinUpdateWanted decides with the pair kept in the
    // local store.
    f.pin = service_.PinUpdateWanted(reg_, current_, want_, !account_.pinField.empty());
    // In mode 2 an existing user's disabled state is left alone, even when a sanction asks for it
    // to be disabled.
    f.disabled = run_.terminatedMode != 2 && current_.Disabled() != want_.Disabled();
    return f;
  }

  void LogChanges(const Flags& f) {
    auto change = [](const std::string& lead, const std::string& from, const std::string& to) {
      Log(lead + "\"" + from + "\" <> \"" + to + "\"");
    };
    if (f.name) change(" --> Name --> ", current_.Name(), want_.Name());
    if (f.email) change(" --> Email --> ", current_.Email(), want_.Email());
    if (f.phone) change(" --> Phone --> ", current_.PhoneNumber(), want_.PhoneNumber());
    if (f.group) change(" --> UserGrouId --> ", current_.UserGroup().Id(), want_.UserGroup().Id());
    if (f.title) change(" --> UserTitle --> ", current_.UserTitle(), want_.UserTitle());
    if (f.department) change(" --> Department--> ", current_.Department(), want_.Department());
    if (f.pin) change(" --> Pin--> ", kPinMask, kPinMask);
    if (f.disabled) change(" --> Disabled --> ", current_.Disabled(), want_.Disabled());
  }

  // The custom-field body of an existing user (the account item in multi-account mode 1, then
  // every mapped field); true when a value differs from the user's.
  bool PrepareCustomFields(Json& items, std::string& summary) {
    bool changed = false;
    // The account item goes into the body only when it differs, and a missing or unreadable
    // setting costs just this item, not the mapped fields.
    if (multiAccountMode_ == 1 && !account_.name.empty()) {
      try {
        const std::string id = std::to_string(reg_.ReadInteger("CB_enable_multi_account_id"));
        if (current_.FindCustomUserFieldItem(id) != account_.name) {
          items.push_back(CustomFieldItem(account_.name, id));
          changed = true;
          summary += "\r\n --> account.id=" + id + " --> \"" + account_.name + "\"";
        }
      } catch (const std::exception& e) {
        Log("ERR: Preparing JSON to UPG user_custom_fiels:account.account_name=" + account_.name + " --> " + e.what());
      }
    }
    // Every mapped field goes into the body even when unchanged: if one of three differs, all
    // three are sent, and if none does and the account item matches too, nothing is. Name() holds
    // the value here and IdId() the field id.
    for (const auto& field : want_.CampsAfegits()) {
      items.push_back(CustomFieldItem(field->Name(), field->IdId()));
      if (!current_.ExistsCusomUserField(*field)) changed = true;
      summary += "\r\n --> " + field->Id() + " --> \"" + field->Name() + "\"";
    }
    return changed;
  }

  void NewUser() {
    // The id has to be known before the card and the user are created, as both use it. If none can
    // be had, nothing is created.
    if (assignNextId_ && !HandOutNextId()) return;
    // Comes before addUser because the card is put into `want_`, which is what addUser sends.
    service_.AssignNewUserCsnCard(want_, csnText_);
    TResponse response;
    DM_BS2API->addUser(response, want_, /*_endpoint=*/true, /*_add_pin=*/!account_.pinField.empty());
    RequireAccepted(response, "POST users (User Id " + userId_ + ")");
    // The id is written to Factorial right after the add. On failure the user has been removed
    // again, or the attempt logged, and it is neither counted nor given a stored PIN.
    if (assignNextId_ && !WriteBackNextId()) return;
    ++run_.users;
    service_.StorePinAfterAdd(userId_, want_.Pin());
    if (run_.debug) Log(label_ + ": " + response.endpoint);
    if (multiAccountMode_ == 1 && !account_.name.empty()) {
      try {
        const std::string id = std::to_string(reg_.ReadInteger("CB_enable_multi_account_id"));
        PutUserBody(userId_, CustomFieldBody(Json::array({CustomFieldItem(account_.name, id)})));
      } catch (const std::exception& e) {
        Log("ERR: PUT user_custom_fiels:account.account_name=" + account_.name + " --> " + e.what());
      }
    }
    if (!customItems_.empty()) {
      const std::string body = CustomFieldBody(customItems_);
      // From here on the user exists and is known to Factorial, so a failed custom-field update is
      // logged and the add still counts.
      try {
        PutUserBody(userId_, body);
      } catch (const std::exception& e) {
        Log("ERR: PUT user_custom_fields=" + body + " --> " + e.what());
      }
    }
    Log(label_ + ": " + userId_ + " / " + want_.Name() + " / " + Stamp(want_.StartDatetime()) + " / " +
        Stamp(want_.ExpiryDatetime()) + " / " + want_.Email() + " / " + want_.PhoneNumber() + " / " +
        want_.UserTitle() + " / pin:" + Masked(want_.Pin()) + " / Custom User Fields: " + newSummary_);
  }

  // The next free BioStar 2 id for this employee, one that no other employee of the run has had.
  bool HandOutNextId() {
    std::string id;
    try {
      // BioStar 2 may offer an id that this run has already used. The loop steps past those: if it
      // offers 105 while 105 is claimed and 106 was handed out, the employee gets 107.
      DM_BS2API->getNextAvailableUserId(id);
      while (run_.handedOutIds.count(id) != 0 || run_.claimedIds.count(id) != 0) id = FollowingId(id);
    } catch (const std::exception& e) {
      Log(kNextIdFailure + std::string(e.what()));
      return false;
    }
    // The entry stays even if the user is deleted again later, so the id is not offered to another
    // employee in this run. Claim then records the same owner in the shared list of claims.
    run_.handedOutIds.emplace(id, Owner());
    userId_ = id;
    want_.SetUserId(id);
    Claim();
    return true;
  }

  static std::string FollowingId(const std::string& id) {
    std::int64_t value = 0;
    try {
      // Only a numeric id can be stepped on. For another kind the error raised here is logged by
      // HandOutNextId and the employee is not added.
      value = bs2json::Integer64OfText(id, "the next free BioStar 2 user id");
    } catch (const std::exception&) {
      throw std::runtime_error("the next free BioStar 2 user id \"" + id + "\" was handed out already in this run");
    }
    return std::to_string(value + 1);
  }

  // Writes the new user's id to the employee's id field; when Factorial does not take it, the
  // user just added is deleted again, so that no BioStar 2 user is left that Factorial does not
  // know.
  bool WriteBackNextId() {
    try {
      std::string label;
      if (service_.AssignFactorialFieldValue(reg_, account_.number, employee_, account_.idField, userId_, label)) {
        label_ = "NEW (assigning next available Biostar.UserID to Factorial." + label + ")";
        return true;
      }
      Log("->After locating the \"Biostar Next-Available-User-Id\", were unable to add it to Factorial Field.");
    } catch (const std::exception& e) {
      Log(kNextIdFailure + std::string(e.what()));
    }
    // Reached both when Factorial did not confirm the value and when the request raised.
    RemoveUserJustAdded();
    return false;
  }

  void RemoveUserJustAdded() {
    const std::string who = "User Id " + userId_ + " / " + want_.Name() + " of employee " + Owner();
    // Nothing is raised from here: the outcome is logged either way, and the error line names the
    // user that may have to be removed by hand.
    try {
      TResponse response;
      DM_BS2API->delUser(response, userId_);
      RequireAccepted(response, "DELETE users?id=" + userId_);
      Log("ERR: " + who + " deleted again: its id could not be written to Factorial");
    } catch (const std::exception& e) {
      Log("ERR: " + who + " could not be deleted again after its id could not be written to Factorial: " + e.what());
    }
  }

  Service& service_;
  Service::UserJobRun& run_;
  Service::UserJobAccount& account_;
  TAPIRegistry& reg_;
  const Json& employee_;

  std::string employeeId_;
  // Empty while the employee has no BioStar 2 id; filled from the mapped field, by
  // SynchronizeTerminated or by HandOutNextId.
  std::string userId_;
  bool assignNextId_ = false;
  std::string label_ = "NEW";
  int multiAccountMode_ = 0;
  // `want_` is the user as Factorial describes it and `current_` the user as BioStar 2 returned
  // it; `current_` is filled only when there was an id to look up.
  TUser want_;
  TUser current_;
  std::string csnText_;
  Json customItems_ = Json::array();
  std::string newSummary_;
};

}  // namespace

void TBS2_TemplateService_Service::SynchronizeEmployee(UserJobRun& run, UserJobAccount& account,
                                                       const nlohmann::ordered_json& employee) {
  // A fresh object for each employee keeps values of one from reaching the next; what must last
  // across employees is in `run` and `account`.
  EmployeeStep(*this, run, account, employee).Synchronize();
}

void TBS2_TemplateService_Service::SynchronizeTerminatedEmployees(UserJobRun& run, UserJobAccount& account) {
  // The steps must not add to this list while it is being walked; SynchronizeTerminated does not.
  for (const auto& [employee, userId] : account.terminated) {
    EmployeeStep(*this, run, account, employee).SynchronizeTerminated(userId);
  }
  account.terminated.clear();
}

std::string TBS2_TemplateService_Service::ObtenirFactorialFieldValue(TAPIRegistry& reg, int account,
                                                                     const nlohmann::ordered_json& employee,
                                                                     const std::string& field, bool debug,
                                                                     bool secret) {
  if (field.empty()) return "";
  try {
    // An absent member raises, and a JSON null gives the text "null", which ReadUserId filters out
    // beforehand for the user id.
    if (!IsCustomFieldId(field)) return MemberText(employee, field);
    // The query names one field and one employee, such as "?field_id=12&employee_ids[]=1045", so
    // the first element of the reply is the one that is used.
    const std::string path = SettingTextOrEmpty(reg, "endpoint_custom_fields_values") +
                             "?field_id=" + platform::http::UrlEncode(field) +
                             "&employee_ids[]=" + platform::http::UrlEncode(IdText(employee, "id"));
    if (debug) {
      Log("DEBUG(1).ObtenirFactorialFieldValue.__field=\"" + field + "\"");
      Log("DEBUG(2).ObtenirFactorialFieldValue.Factorial \"url\": " + path);
      Log("DEBUG(3).ObtenirFactorialFieldValue.Factorial \"json\": " + Dumped(employee));
    }
    const std::string reply = DM_apiFACTORIAL->Get(account, path, false);
    if (debug) {
      // With `secret` set the values are masked before the reply reaches the log; the PIN is read
      // this way.
      Log("DEBUG(4).ObtenirFactorialFieldValue.GET Factorial \"custom_field_value\" result: " +
          (secret ? MaskedValuesReply(reply) : reply));
    }
    const Json parsed = Json::parse(reply, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("data") || !parsed["data"].is_array()) {
      throw std::runtime_error("the custom field values reply has no \"data\" array");
    }
    const Json& data = parsed["data"];
    // No element means that the employee has no value for this field, which reads as empty and is
    // not an error.
    if (data.empty()) return "";
    const Json& value = Member(data[0], "value");
    return value.is_null() ? "" : TextOfValue(value);
  } catch (...) {
    FactorialSignal::RethrowWithPrefix("ERROR employee." + field + ": ");
  }
}

bool TBS2_TemplateService_Service::AssignFactorialFieldValue(TAPIRegistry& reg, int account,
                                                             const nlohmann::ordered_json& employee,
                                                             const std::string& field, const std::string& value,
                                                             std::string& label) {
  // Worked out before the try because the error prefix needs it; a record without an id gives an
  // empty text here and raises inside the try.
  const std::string employeeId = employee.is_object() && employee.contains("id") ? IdText(employee, "id") : "";
  try {
    const Json body{{"field_id", field}, {"valuable_type", "Employee"}, {"valuable_id", IdText(employee, "id")},
                    {"value", value}};
    const std::string reply =
        DM_apiFACTORIAL->Post(account, SettingTextOrEmpty(reg, "endpoint_custom_fields_values"), Dumped(body));
    const Json parsed = Json::parse(reply, nullptr, false);
    if (!parsed.is_object()) throw std::runtime_error("the reply is not a JSON object: " + reply);
    label = parsed.contains("label") && !parsed["label"].is_null() ? TextOfValue(parsed["label"]) : "";
    // Success means that the reply repeats the value, not just that the request went through.
    // Comparing as text lets a number 105 in the reply match the text "105".
    return parsed.contains("value") && !parsed["value"].is_null() && TextOfValue(parsed["value"]) == value;
  } catch (...) {
    FactorialSignal::RethrowWithPrefix("ERROR on asign-factorial-field-value: Field=\"" + field + "\", Value=\"" +
                                       value + ",\", Employee=\"" + employeeId + "\" --> ");
  }
}
