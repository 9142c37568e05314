// What the console's buttons do.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <charconv>
#include <cmath>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "BS2_API_CustomTypes.h"
#include "DateUtils.h"
#include "FactorialIds.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TDM_apiFACTORIAL.h"
#include "TDM_apiOTHER.h"
#include "TFDeviceParameters.h"
#include "TFTestConsole.h"
#include "TGuard.h"
#include "TUServiceProc.h"
#include "http/HttpClient.h"
#include "sys/Clock.h"
#include "QtText.h"

namespace {

using Json = nlohmann::ordered_json;

// The doubled backslash is C++ escaping: the text sent holds one backslash before the slash.
constexpr const char* kTestUserAgent = "ORRINSET Test\\/1.0";
constexpr const char* kTestDevice = "54130095";
constexpr const char* kEmployeeIdEmpty = "employee_id is empty !";
// A reply that keeps saying it has a next page ends the listing here.
constexpr int kMaxPages = 10000;

// Read anew at each call, so a handler works with the path stored at the moment of the click.
std::string Setting(const std::string& name) { return TAPIRegistry::GetString(Parameters::ConfigKey, name); }

// Runs a handler's work; a failure is shown as `prefix` followed by its text.
void Reporting(const std::string& prefix, const std::function<void()>& work) {
  // The inner catch puts the prefix in front of the text and throws on, and Guarded around it
  // takes that exception. A return inside a handler's work leaves just the work, not the handler,
  // which is why the handlers make this call their last step.
  Guarded([&] {
    try {
      work();
    } catch (const std::exception& e) {
      throw std::runtime_error(prefix + e.what());
    }
  });
}

Json ParseReply(const std::string& reply) {
  // The third argument switches off the parser's own exceptions. Bad input comes back as a
  // discarded value instead, so the error can quote the first 200 characters of what the server
  // sent.
  Json json = Json::parse(reply, nullptr, false);
  if (json.is_discarded()) throw std::runtime_error("the reply is not JSON: " + reply.substr(0, 200));
  return json;
}

const Json& DataOf(const Json& reply) {
  // The result is a reference into the reply that was passed in, so the caller has to keep that
  // reply in a named variable while it reads the array. Passing the result of ParseReply directly
  // to a range-for would leave the reference dangling.
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array())
    throw std::runtime_error("the reply has no \"data\" array");
  return reply["data"];
}

bool HasNextPage(const Json& reply) {
  // A reply without "meta", or with a "has_next_page" that is no JSON boolean, counts as the last
  // page. The text "true" therefore ends the listing as well.
  const Json* meta = reply.is_object() && reply.contains("meta") ? &reply["meta"] : nullptr;
  if (!meta || !meta->is_object() || !meta->contains("has_next_page")) return false;
  return (*meta)["has_next_page"].is_boolean() && (*meta)["has_next_page"].get<bool>();
}

// A member as a text: strings as they are, null and a missing member as "", others as JSON.
std::string TextOf(const Json& object, const char* member) {
  // An id given as the number 42 and one given as the text "42" both come out as 42, so callers
  // need not care which form the reply uses.
  if (!object.is_object() || !object.contains(member) || object[member].is_null()) return "";
  const Json& value = object[member];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// A number of minutes, written as a JSON number or as a decimal text with ".".
double MinutesOf(const Json& entry) {
  // Both branches yield a value, so the reference is bound to a temporary copy that lives until
  // the function ends. A missing member becomes JSON null, whose text "null" fails the number
  // check below.
  const Json& value = entry.is_object() && entry.contains("minutes") ? entry["minutes"] : Json();
  if (value.is_number()) return value.get<double>();
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  double minutes = 0;
  // from_chars ignores the locale and reports where it stopped. Requiring it to stop at the end of
  // the text refuses half-read values: "480.5" gives 480.5, while "480,5" stops at the comma and
  // is an error, as is an empty text.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  if (error != std::errc() || end != text.data() + text.size())
    throw std::runtime_error("\"minutes\" is not a number: " + text);
  return minutes;
}

std::string CardTypeName(TCard_Id type) {
  // Indexed by the numeric value of TCard_Id, so the names have to stay in the order of that enum.
  // A value beyond the table is printed as its number.
  static const char* const kNames[] = {"CardId_CSN",         "CardId_WIEGAND",     "CardId_SECURE",
                                       "CardId_ACCESS",      "CardId_CSN_MOBILE",  "CardId_WIEGAND_MOBILE",
                                       "CardId_QR",          "CardId_Biostar_X_QR", "CardId_Custom_Smart_Card"};
  const auto ordinal = static_cast<std::size_t>(type);
  return ordinal < std::size(kNames) ? kNames[ordinal] : std::to_string(ordinal);
}

std::string Now() { return dateutils::IsoLocalWithMs(platform::sys::CurrentClock().Now()); }

// The user `id` with its cards; a user that BioStar 2 does not give back is a failure.
void ReadUser(TDM_BS2API& api, const std::string& id, TUser& user) {
  // The caller's user object is filled by the call itself; the check afterwards turns a refusal
  // into an exception, so code after ReadUser can rely on an accepted answer.
  TResponse response;
  api.getUser(response, user, id);
  if (!response.ok)
    throw std::runtime_error("BioStar 2 user \"" + id + "\": code " + response.code + " / " + response.message);
}

}  // namespace

QString TFTestConsole::FormatReply(const QString& reply) {
  QString text = reply;
  // For {"id":1,"full_name":"X"} the result is a line break, "{"id":1, another line break, two
  // blanks and "full_name":"X"}. The inserted text contains the pattern again, but replace does
  // not search what it has inserted.
  text.replace("{\"id\"", "\r\n\"{\"id\"");
  text.replace("\"full_name\"", "\r\n  \"full_name\"");
  return text;
}

// Each line ends with its line break, as a memo's lines do, so an empty line stays a line.
void TFTestConsole::Add(const QString& line) {
  QTextCursor end(M_test_->document());
  end.movePosition(QTextCursor::End);
  const QString text = M_test_->toPlainText();
  // The memo's text can lack a final line break after setPlainText, as Btn_test_other_callClick
  // uses it. One is put in first so the new line does not run on from the old one.
  if (!text.isEmpty() && !text.endsWith('\n')) end.insertText("\n");
  end.insertText(QString(line).replace("\r\n", "\n") + "\n");
}

int TFTestConsole::Account() const {
  // Index 0 is account 1. Without a selection the index is -1 and this throws, so it has to be
  // called inside Reporting for the failure to carry its prefix.
  const int index = cbx_select_account_test_->currentIndex();
  if (index < 0) throw std::runtime_error("no Factorial account is selected");
  return index + 1;
}

TDM_BS2API& TFTestConsole::BS2() const {
  // An empty function and a null client are treated alike, and both end in an exception, so
  // callers can use the reference without a check.
  TDM_BS2API* api = gAPI_ ? gAPI_() : nullptr;
  if (!api) throw std::runtime_error("BioStar 2 is not connected");
  return *api;
}

void TFTestConsole::Btn_test_clearClick() { M_test_->clear(); }

void TFTestConsole::Btn_test_get_employeesClick() {
  M_test_->clear();
  const std::string path = Setting("endpoint_employees");
  Reporting("ERROR \"" + path + "\":", [&] {
    for (int page = 1; page <= kMaxPages; ++page) {
      const std::string reply = DM_apiFACTORIAL->Get(Account(), path + "?limit=100&page=" + std::to_string(page), false);
      // The page goes into the memo before it is parsed. If it is not JSON, the user still sees
      // the whole reply above the error, and the pages read earlier stay too.
      Add(FormatReply(Q(reply)));
      if (!HasNextPage(ParseReply(reply))) break;
    }
  });
}

void TFTestConsole::Btn_test_get_teamsClick() {
  M_test_->clear();
  const std::string path = Setting("endpoint_teams");
  Reporting("ERROR \"" + path + "\":", [&] {
    const Json reply = ParseReply(DM_apiFACTORIAL->Get(Account(), path, false));
    // An ordered map, so the lines come out by ascending employee id, whatever the order of the
    // teams in the reply.
    std::map<std::int64_t, std::string> teamOf;
    for (const Json& team : DataOf(reply)) {
      if (!team.is_object() || !team.contains("employee_ids") || !team["employee_ids"].is_array()) continue;
      for (const Json& id : team["employee_ids"]) {
        const std::int64_t employee = factorialid::Required(id, "employee_ids");
        // The first team found gives the name; any further mention blanks it and keeps it blank.
        // Employee 7 in teams A and B goes from "All Users/A" to an empty text and is listed as "7
        // --> ".
        const bool known = teamOf.count(employee) != 0;
        teamOf[employee] = known ? "" : "All Users/" + TextOf(team, "name");
      }
    }
    Add(QString());
    for (const auto& [employee, team] : teamOf) Add(std::to_string(employee) + " --> " + team);
  });
}

void TFTestConsole::Btn_test_get_leaveClick() {
  M_test_->clear();
  Reporting("ERROR \"", [&] {
    // Held in a variable because DataOf hands out a reference into it for the loop.
    const Json reply =
        ParseReply(DM_apiFACTORIAL->Get(Account(), Setting("endpoint_timeoff_leave_types") + "?active=true", false));
    for (const Json& type : DataOf(reply))
      Add(TextOf(type, "id") + " --> " + TextOf(type, "identifier") + " / " + TextOf(type, "translated_name"));
  });
}

void TFTestConsole::Btn_test_endpoint_sendClick() {
  M_test_->clear();
  const QString text = CE_test_endpoint_url_->currentText();
  Reporting("ERROR \"" + Std(text) + "\":", [&] {
    // The first three characters choose the service and are compared with case. The address starts
    // at the fifth, so "FAC:/x" splits into "FAC" and "/x".
    const QString prefix = text.left(3);
    const std::string address = Std(text.mid(4));
    const QString body = M_test_endpoint_body_->toPlainText();
    if (prefix == "FAC") {
      FreeFactorialRequest(address, body);
    } else if (prefix == "BS2") {
      FreeBS2Request(address, body);
    } else {
      Add("No \"FAC:\" & No \"BS2\" URL !");
      Add(QString());
    }
  });
}

void TFTestConsole::FreeFactorialRequest(const std::string& address, const QString& body) {
  // The address is appended to the account's base address. Without a leading "/" or "?" its text
  // would run on directly from the end of that base.
  if (address.empty() || (address[0] != '/' && address[0] != '?')) {
    Add("Refused: a \"FAC:\" address must begin with \"/\" or \"?\" (it follows the account's base address).");
    return;
  }
  // Trimming decides the method alone: a body of blanks and line breaks means GET, while a POST
  // sends the body exactly as typed.
  const std::string reply = body.trimmed().isEmpty() ? DM_apiFACTORIAL->Get(Account(), address, false)
                                                     : DM_apiFACTORIAL->Post(Account(), address, Std(body));
  Add(FormatReply(Q(reply)));
}

void TFTestConsole::FreeBS2Request(const std::string& address, const QString& body) {
  TDM_BS2API& api = BS2();
  // A search for an empty text succeeds at position 0, so an empty base address would let every
  // address through; hence the separate test for it. The rfind from position 0 looks at the very
  // start and nowhere else, which makes it a prefix test.
  if (api.url.empty() || address.rfind(api.url, 0) != 0) {
    Add(Q("Refused: a \"BS2:\" address must begin with the BioStar 2 address \"" + api.url + "\"."));
    return;
  }
  const std::string reply = body.trimmed().isEmpty() ? api.Get(address) : api.Post(address, Std(body));
  Add(FormatReply(Q(reply)));
}

void TFTestConsole::Btn_test_other_callClick() {
  const QString number = cbx_select_account_test_other_->currentText();
  Reporting("ERROR \"test-other-call = " + Std(number) + "\":", [&] {
    bool isNumber = false;
    // An empty selection fails the conversion too, so nothing is read from BioStar 2 without an
    // endpoint number.
    const int endpoint = number.toInt(&isNumber);
    if (!isNumber) throw std::runtime_error("no further endpoint is selected");
    TUser user;
    ReadUser(BS2(), Std(E_test_other_employee_id_->text()), user);
    const std::string result =
        DM_apiOTHER->Get(endpoint, user.UserId(), "in", "observations", user.UserGroup().Id(), user.UserTitle(),
                         kTestDevice, platform::sys::CurrentClock().Now());
    // The memo is replaced here rather than cleared at the start, so after a failure the earlier
    // output is still there.
    M_test_->setPlainText(Q(result));
  });
}

void TFTestConsole::Btn_test_usergroup_depthClick() {
  Reporting("ERROR \"", [&] {
    TDM_BS2API& api = BS2();
    TUser user;
    ReadUser(api, Std(E_test_other_employee_id_->text()), user);
    std::int32_t groupId = 0;
    std::string groupName;
    // The group id arrives as text and is converted for the lookup. This handler does not clear
    // the memo, so results of several users can be compared one below the other.
    if (api.getUserGroupDepth(bs2json::IntegerOfText(user.UserGroup().Id(), "user group id"), 1, groupId, groupName)) {
      Add("user_group_id=" + std::to_string(groupId) + " / " + "account_name=" + groupName);
    } else {
      Add("ERROR on getUserGroupDepth");
    }
  });
}

void TFTestConsole::Btn_test_attendance_infoClick() {
  const std::string employee = Std(E_test_employee_id_->text());
  if (employee.empty()) return Add(kEmployeeIdEmpty);
  Reporting("ERROR \"", [&] {
    // The first ten characters of the local stamp are used as the date, and the same value serves
    // as start and end, which limits both queries to one day.
    const std::string today = dateutils::LocalStamp(platform::sys::CurrentClock().Now()).substr(0, 10);
    const std::string query =
        "?start_on=" + today + "&end_on=" + today + "&employee_ids[]=" + platform::http::UrlEncode(employee);
    auto minutes = [&](const char* endpoint, const char* caption, bool decimal) {
      const Json reply = ParseReply(DM_apiFACTORIAL->Get(Account(), Setting(endpoint) + query, false));
      const Json& data = DataOf(reply);
      // No entry for the employee counts as 0 minutes and the calculation goes on. With 480
      // estimated and no worked entry, the output is the UNKNOWN line and then 480 left. The LL
      // suffix is needed because both returns of the lambda must have the same type.
      if (data.empty()) {
        Add("Employee Id." + employee + " UNKNOWN");
        return 0LL;
      }
      const double value = MinutesOf(data[0]);
      // Estimated minutes may have a fraction and are rounded by llrint; worked minutes must be
      // whole, so 465.0 passes and 465.5 is an error.
      if (!decimal && value != std::floor(value)) throw std::runtime_error("\"minutes\" is not an integer");
      const long long whole = std::llrint(value);
      Add(caption + std::to_string(whole));
      return whole;
    };
    // Two separate statements fix the order of the requests and of their lines; inside one
    // subtraction the order of evaluation would be open.
    const long long estimated = minutes("endpoint_attendance_estimated_times", "Estimated.Minutes = ", true);
    const long long worked = minutes("endpoint_attendance_worked_times", "Worked.Minutes = ", false);
    Add("Left.Minutes = " + std::to_string(estimated - worked));
  });
}

void TFTestConsole::Btn_test_opens_shift_and_projectClick() {
  const std::string employee = Std(E_test_employee_id_->text());
  const std::string project = Std(E_test_project_id_->text());
  if (employee.empty()) return Add(kEmployeeIdEmpty);
  if (project.empty()) return Add("project_id is empty !");
  Reporting("ERROR \"", [&] {
    // Evaluated first, so a missing account selection fails before a line is added or a request is
    // sent.
    const std::string account = std::to_string(Account());
    bool opened = false;
    std::string shift, clockIn, clockOut;
    TUServiceProc::GetOpenShift(account, employee, opened, shift, clockIn, clockOut);
    Add("GET OPEN SHIFTS");
    Add(opened ? "  --> Opened" : "  --> Closed");
    Add("  --> id = " + shift);
    Add("  --> clock_in = " + clockIn);
    Add("  --> clock_out = " + clockOut);
    Add(QString());
    // Looked up even when the shift is closed, so the worker id is shown in both cases.
    const std::string worker = TUServiceProc::GetProjectWorkerId(
        account, Std(cbx_select_account_test_->currentText()), employee, project);
    Add("project_worker_id=" + worker);
    Add(QString());
    // The time record is searched by shift id as well as worker id, so without an open shift there
    // is nothing to ask for. The return leaves the lambda.
    if (!opened) return;
    Add("GET PROJECT MANAGEMENT TIME RECORDS (for \"project_worker_id=" + worker +
        "\" and  \"attendance_shift_ids[]=" + shift + "\")");
    bool recordOpen = false;
    std::string subproject, recordIn, recordOut;
    TUServiceProc::GetProjectTimeRecord(account, worker, shift, recordOpen, subproject, recordIn, recordOut);
    Add(recordOpen ? "  --> Opened" : "  --> Closed");
    Add("  --> _subproject_id = " + subproject);
    Add("  --> clock_in = " + recordIn);
    Add("  --> clock_out = " + recordOut);
  });
}

void TFTestConsole::Btn_test_add_csn_cardClick() {
  const std::string csn = Std(E_test_csn_card_->text());
  // Without a card number the click has no effect, and the memo is not cleared either.
  if (csn.empty()) return;
  M_test_->clear();
  Reporting("ERROR \"", [&] {
    TDM_BS2API& api = BS2();
    const std::string userId = Std(E_test_employee_id_->text());
    TUser user;
    ReadUser(api, userId, user);
    Json kept = Json::array();
    // A loop of its own, so the list shows all the user's cards even when the next loop returns
    // early at a match.
    for (const auto& card : user.Cards()) {
      Add("Id.=" + card->Id() + " / " + CardTypeName(card->TypeId()) + " / " + card->DisplayCardId() + " / " +
          card->TypeName() + " / " + "Card Type = " + std::to_string(card->TypeType()));
    }
    for (const auto& card : user.Cards()) {
      // The numbers are compared as texts and against cards of every type, so "0012" and "12"
      // count as different cards.
      if (card->CardId() == csn) return;  // the user holds it already
      if (card->TypeId() != TCard_Id::CardId_CSN) kept.push_back(Json{{"id", card->Id()}});
    }
    TResponse posted;
    std::string newCardId;
    api.postCard(posted, newCardId, TCard_Id::CardId_CSN, 1, csn, "");
    // The card has to exist before the user can be given it, because the user's list refers to
    // cards by id. Whether that worked is judged by the new id being filled in.
    if (newCardId.empty()) {
      Add(" ->  User Id.:" + userId + " -> Can't assign card: \"" + csn + "\" is assigned or blocked on another User Id.");
      return;
    }
    // The new card comes first, then the kept ones. With CSN card 5, WIEGAND card 8 and new card
    // 20, the list holds ids 20 and 8, and card 5 is left out.
    Json cards = Json::array({Json{{"id", newCardId}}});
    for (const Json& card : kept) cards.push_back(card);
    const std::string cardList = "\"cards\":" + cards.dump();
    TResponse response;
    api.putUser(response, userId, Json{{"User", Json{{"cards", cards}}}}.dump());
    if (response.ok) {
      Add("MOD (CARD): User.Id=" + userId + " -> New UNIQUE CSN Card: " + csn + "  body = " + cardList);
    } else {
      Add("MOD (CARD) refused: User.Id=" + userId + " -> code " + response.code + " / " + response.message);
    }
  });
}

void TFTestConsole::Btn_test_post_clock_inoutClick(int tag, const QString& locationType) {
  PostTestPunch(tag, locationType, Q(Now()));
}

void TFTestConsole::change_date_timeClick(int tag) {
  // The dialog edits this text in place, so the punch below carries what the user confirmed.
  QString time = Q(Now());
  if (!TFDeviceParameters::Execute_StartReadingDateFrom(this, "Clock datetime", time)) return;
  PostTestPunch(tag, QString(), time);
}

void TFTestConsole::PostTestPunch(int tag, const QString& locationType, const QString& time) {
  // kClockIn and kClockInAt share a path; they differ in the body, where the latter adds
  // "location_type".
  static const std::map<int, const char*> kPaths{{kClockIn, "endpoint_clock_in"},     {kClockInAt, "endpoint_clock_in"},
                                                 {kClockOut, "endpoint_clock_out"},   {kBreakStart, "endpoint_break_start"},
                                                 {kBreakEnd, "endpoint_break_end"},   {kToggle, "endpoint_toggle"}};
  const auto setting = kPaths.find(tag);
  if (setting == kPaths.end()) return Add("ERROR: Unknown Button");
  const std::string employee = Std(E_test_employee_id_->text());
  if (employee.empty()) return Add(kEmployeeIdEmpty);
  const std::string path = Setting(setting->second);
  Reporting("ERROR \"" + path + "\":", [&] {
    // Parsed to an integer because dumping a text would put quotes around the id in the body.
    const std::optional<std::int64_t> employeeId = factorialid::ParseText(employee);
    if (!employeeId) throw std::runtime_error("employee_id \"" + employee + "\" is not a number");
    Json body{{"now", Std(time)}, {"clock_time", Std(time)}, {"employee_id", *employeeId}};
    const QString observations = E_test_observations_->text();
    // Typed observations are sent trimmed, so blanks alone become an empty text. With an empty
    // edit, clock-in and break start still send the member as "", while the other tags leave it
    // out.
    if (!observations.isEmpty()) {
      body["observations"] = Std(observations.trimmed());
    } else if (tag == kClockIn || tag == kBreakStart) {
      body["observations"] = "";
    }
    if (tag == kClockInAt) body["location_type"] = Std(locationType);
    // Set on the client ahead of the Post, since that request is meant to carry it.
    DM_apiFACTORIAL->SetUserAgent(kTestUserAgent);
    Add(DM_apiFACTORIAL->Post(Account(), path, body.dump()));
  });
}
