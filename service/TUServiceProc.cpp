/*
 * Finds which Factorial account a BioStar 2 user belongs to, and asks Factorial for the project
 * worker, open shift and project time record of a punch. An account is looked up by custom field
 * or top-level group, according to a setting, and definite answers are kept in a cache shared by
 * the whole process, while failures are thrown and asked again. GetAccountAndUserId builds on that
 * lookup and also settles which user id Factorial is to be given. The account number it yields is
 * the one the request methods take, as text, and check before use. They add their own context to a
 * failure and pass it on.
 */
#include "TUServiceProc.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "FactorialIds.h"
#include "FactorialSignal.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppService.h"
#include "TDM_BS2API.h"
#include "TDM_apiFACTORIAL.h"
#include "TMultiAccountUnify.h"
#include "UService_FuncionsParticulars.h"
#include "http/HttpClient.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kCrLf = "\r\n";

// A definite answer "this user has no account", reached on the way through the lookup: logged,
// cached as not assigned.
class NoAccountAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A decimal integer without a sign, within 64 bits.
std::optional<std::int64_t> DecimalInteger(const std::string& text) {
  // Requiring a digit in front refuses "-5", "+5" and " 5" before the parser sees them.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  return ParseDecimalId(text);
}

// An id that goes into a body as a number.
std::int64_t CheckedId(const std::string& text, const std::string& member) {
  const std::optional<std::int64_t> value = DecimalInteger(text);
  if (!value) throw std::runtime_error("\"" + member + "\" is not a decimal integer: \"" + text + "\"");
  return *value;
}

int AccountNumber(const std::string& accountNum) {
  const std::optional<std::int64_t> value = DecimalInteger(accountNum);
  // The upper limit keeps the value well inside an int for the cast below; "0" is refused because
  // accounts are numbered from 1.
  if (!value || *value < 1 || *value > 1000000) {
    throw std::runtime_error("the account number \"" + accountNum + "\" is not a decimal integer");
  }
  return static_cast<int>(*value);
}

std::string ConfigString(const std::string& name) { return TAPIRegistry::GetString(Parameters::ConfigKey, name); }

std::string AccountName(TAPIRegistry& settings, int k) {
  return settings.ReadString("factorial-api-name-" + std::to_string(k));
}

int MultiAccountMode(TAPIRegistry& settings) {
  // Without a readable setting the mode is 0, which AskAccount handles in its default branch.
  return settings.TryReadInteger("CB_enable_multi_account").value_or(0);
}

// The text of a reply member: a string as it is, null (or no member) as "null", anything else
// as its JSON text.
std::string MemberText(const Json& object, const char* member) {
  const auto it = object.find(member);
  return it == object.end() ? "null" : factorialid::Text(*it);
}

// The "data" array of a list reply, or nullptr.
const Json* DataArray(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  const auto it = reply.find("data");
  if (it == reply.end() || !it->is_array()) return nullptr;
  return &*it;
}

// With exceptions switched off, invalid JSON gives a discarded value. That is not an object, so
// DataArray returns nullptr for it and the caller raises an error of its own.
Json ParseReply(const std::string& text) { return Json::parse(text, nullptr, false); }

// Index of the account whose name is `name` among factorial-api-name-1, 2, ... (0: none).
int AccountNamed(TAPIRegistry& settings, const std::string& name) {
  for (int k = 1;; ++k) {
    const std::string candidate = AccountName(settings, k);
    if (candidate.empty()) return 0;
    if (candidate == name) return k;
  }
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Mode 1: the first custom field named like "...ACCOUNT..." whose value is an account name.
TAccountCacheItem AccountByCustomField(TAPIRegistry& settings, const TUser& user) {
  for (const auto& field : user.CampsAfegits()) {
    if (Upper(field->Id()).find("ACCOUNT") == std::string::npos) continue;
    const int k = AccountNamed(settings, field->Name());
    if (k > 0) return {std::to_string(k), field->Name(), true};
  }
  return {"1", "", false};
}

// Mode 2: the account named like the top-level group above `groupId`.
TAccountCacheItem AccountByTopLevelGroup(TAPIRegistry& settings, const std::string& groupId) {
  const std::string unable = "unable to get-user-group-depth (user_group_id=" + groupId + ")";
  const std::optional<std::int64_t> id = DecimalInteger(groupId);
  // The group lookup takes a 32-bit id, so a larger one is refused here and not cut short by the
  // cast.
  if (!id || *id > INT32_MAX) throw NoAccountAnswer(unable);
  std::int32_t topId = 0;
  std::string topName;
  bool found = false;
  try {
    found = DM_BS2API->getUserGroupDepth(static_cast<std::int32_t>(*id), 1, topId, topName);
  } catch (const TBS2Error& e) {
    // Rethrown with the same passing flag and HTTP status, so that callers can still judge the
    // failure by them while the text gains the group.
    throw TBS2Error(unable + kCrLf + e.what(), e.passing(), e.httpStatus());
  }
  if (!found) throw NoAccountAnswer(unable);
  const int k = AccountNamed(settings, topName);
  if (k == 0) throw NoAccountAnswer("account_num for account_name=\"" + topName + "\" not found");
  return {std::to_string(k), topName, true};
}

// Steps that may ask BioStar 2: a definite answer, NoAccountAnswer, or a failure.
TAccountCacheItem AskAccount(TAPIRegistry& settings, int mode, const std::string& userId,
                             const std::string& groupId) {
  std::string group = groupId;
  TUser user;
  // In mode 2 a known group is enough and the request for the user is saved. The user object then
  // stays empty, which does no harm because mode 1, the one that reads it, does not take this
  // shortcut.
  if (!(mode == 2 && !groupId.empty())) {
    TResponse response;
    DM_BS2API->getUser(response, user, userId);
    // A user that BioStar 2 does not have counts as a definite answer: it is returned and not
    // thrown, and so ends up in the cache as unassigned.
    if (!response.ok) {
      TAppService::GuardarLog("ERROR: User.Id.\"" + userId + "\" Not Exists in Biostar");
      return {"1", "", false};
    }
    group = user.UserGroup().Id();
  }
  switch (mode) {
    case 1:
      return AccountByCustomField(settings, user);
    case 2:
      return AccountByTopLevelGroup(settings, group);
    default:
      return {"1", "", false};
  }
}

}  // namespace

std::unordered_map<std::string, TAccountCacheItem>& TUServiceProc::AccountCache() {
  // Created at the first call and kept until the process ends; callers get a reference to the one
  // shared map.
  static std::unordered_map<std::string, TAccountCacheItem> cache;
  return cache;
}

// Cached answers, the unassigned ones included, do not expire by themselves. After a change to
// account names, the mode or a user's group, this makes the next lookup ask again.
void TUServiceProc::ClearAccountCache() { AccountCache().clear(); }

// With a single account it answers "1" and assigned at once; otherwise it tries the cache and then
// AskAccount. When it throws, the outputs hold "1", an empty name and not assigned.
void TUServiceProc::LocalitzarAccount(const std::string& _user_id, std::string& _account_num,
                                      std::string& _account_name, bool& _assigned,
                                      const std::string& _user_group_id) {
  _account_num = "1";
  _account_name.clear();
  _assigned = true;
  // Optional so that the registry can be opened inside the ReadGroup scope below and still be used
  // after that scope has closed.
  std::optional<TAPIRegistry> opened;
  int mode = 0;
  {
    const TAPIRegistry::ReadGroup together;
    opened.emplace(Parameters::ConfigKey, true);
    mode = MultiAccountMode(*opened);
    if (AccountName(*opened, 2).empty()) return;  // a single account: no question to ask
  }
  TAPIRegistry& settings = *opened;

  _assigned = false;
  // The prefixes keep group 12 and user 12 apart. In mode 2 the answer depends on the group alone,
  // so its users share one entry and one lookup. The condition has to match the one in AskAccount,
  // which then asks by that same group.
  const std::string key = (mode == 2 && !_user_group_id.empty()) ? "G:" + _user_group_id : "U:" + _user_id;
  auto& cache = AccountCache();
  if (const auto hit = cache.find(key); hit != cache.end()) {
    _account_num = hit->second.AccountNum;
    _account_name = hit->second.AccountName;
    _assigned = hit->second.IsAssigned;
    return;
  }

  const std::string failureLine = "ERR UServiceProc.LocalitzarAccount on Reading User.Id. " + _user_id + " - ";
  // This default stands when NoAccountAnswer is caught, since that branch goes on to the cache
  // line below. Its catch must come before the one for std::exception, from which it derives.
  TAccountCacheItem answer{"1", "", false};
  try {
    answer = AskAccount(settings, mode, _user_id, _user_group_id);
  } catch (const NoAccountAnswer& e) {
    TAppService::GuardarLog(failureLine + e.what());
  } catch (const TBS2Error& e) {
    // BioStar 2 did not answer the question: ask again at the next punch.
    TAppService::GuardarLog(failureLine + e.what());
    throw TBS2Error(failureLine + e.what(), e.passing(), e.httpStatus());
  } catch (const std::exception& e) {
    TAppService::GuardarLog(failureLine + e.what());
    // Has to leave by an exception: if it returned, the default answer would be cached as though
    // BioStar 2 had given it.
    FactorialSignal::RethrowWithPrefix(failureLine);
  }
  _account_num = answer.AccountNum;
  _account_name = answer.AccountName;
  _assigned = answer.IsAssigned;
  // Reached for definite answers alone, so a passing failure does not leave a user unassigned
  // until the cache is cleared.
  cache[key] = answer;
}

// _user_id goes in as the BioStar 2 id and may come out as the user's title. When the result is
// false it is left as it was, and the account outputs hold the unassigned default.
bool TUServiceProc::GetAccountAndUserId(std::string& _user_id, const std::string& _user_title,
                                        std::string& _account_num, std::string& _account_name,
                                        const std::string& _user_group_id) {
  bool assigned = false;
  LocalitzarAccount(_user_id, _account_num, _account_name, assigned, _user_group_id);
  if (!assigned) {
    TAppService::GuardarLog("ERR.UServiceProc.GetAccountAndUserId - User.Id. " + _user_id +
                            " without assigned account");
    return false;
  }
  // Any setting other than "id", a missing one included, selects the title. The setting is per
  // account: account "2" reads factorial_id_to_biostar_2, so the account must be known first.
  if (ConfigString("factorial_id_to_biostar_" + _account_num) != "id") _user_id = _user_title;
  return true;
}

std::string TUServiceProc::GetProjectWorkerId(const std::string& _account_num, const std::string& _account_name,
                                              const std::string& _user_id, const std::string& _project_id) {
  // Declared outside the try so that the error text can show the body that was sent; it is empty
  // when the failure came before the body was built.
  std::string body;
  try {
    // A working copy handed to the check below. The body is built from it and not from the
    // parameter, so a value the check puts there is the one sent.
    std::string project = _project_id;
    std::string msg;
    if (!TMultiAccountUnify::VerifyExistsUnifyInBody(TMultiAccountUnify::kProjects, _account_name, project, msg)) {
      TAppService::GuardarLog("WARNING on VerifyExistsUnifyInBody-> " + msg);
      throw std::runtime_error("VerifyExistsUnifyInBody");
    }
    const int account = AccountNumber(_account_num);
    // Both ids must be numbers in the JSON: project "12" and user "345" give
    // {"project_id":12,"employee_id":345}. An id that is not decimal throws before anything is
    // posted.
    const Json request = {{"project_id", CheckedId(project, "project_id")},
                          {"employee_id", CheckedId(_user_id, "employee_id")}};
    body = request.dump();
    const std::string replyText =
        DM_apiFACTORIAL->Post(account, RequiredEndpoint("endpoint_project_management_project_workers", account), body);
    const Json reply = ParseReply(replyText);
    const std::optional<std::int64_t> id = factorialid::OfMember(reply, "id");
    if (!id) throw std::runtime_error("the reply has no integer \"id\": " + replyText);
    return std::to_string(*id);
  } catch (...) {
    // The function has no return after this, so it relies on the call to leave by an exception.
    FactorialSignal::RethrowWithPrefix("ERR.UServiceProc.GetProjectWorkerId -> " + body + kCrLf);
  }
}

// Takes the shift with the highest id as the newest, whatever order the reply has: ids 7, 12 and 9
// give 12. An empty list sets _is_opened to false and leaves the other outputs untouched, so they
// mean nothing then.
void TUServiceProc::GetOpenShift(const std::string& _account_num, const std::string& _user_id, bool& _is_opened,
                                 std::string& _shift_id, std::string& _clock_in, std::string& _clock_out) {
  try {
    const int account = AccountNumber(_account_num);
    const std::string suburl = RequiredEndpoint("endpoint_attendance_open_shifts", account) +
                               "?employee_ids[]=" + platform::http::UrlEncode(_user_id);
    const Json reply = ParseReply(DM_apiFACTORIAL->Get(account, suburl, false));
    const Json* shifts = DataArray(reply);
    if (shifts == nullptr) {
      throw std::runtime_error("ERR.Calling \"endpoint_attendance_open_shifts\" for factorialUserId=\"" + _user_id +
                               "\"");
    }
    // Points into the reply, which lives to the end of the try block; the values are copied out
    // before that.
    const Json* newest = nullptr;
    std::int64_t newestId = 0;
    for (const Json& shift : *shifts) {
      const std::optional<std::int64_t> id = factorialid::OfMember(shift, "id");
      if (!id) throw std::runtime_error("an open shift without an integer \"id\": " + shift.dump());
      // The null test accepts the first shift whatever its id, so the initial 0 is not taken for a
      // real one.
      if (newest == nullptr || *id > newestId) {
        newest = &shift;
        newestId = *id;
      }
    }
    if (newest == nullptr) {
      _is_opened = false;
      return;
    }
    // The id and times are filled in even when the status is another one, so a caller must look at
    // _is_opened first. A missing time arrives as the text "null".
    _is_opened = MemberText(*newest, "status") == "opened";
    _shift_id = std::to_string(newestId);
    _clock_in = MemberText(*newest, "clock_in");
    _clock_out = MemberText(*newest, "clock_out");
  } catch (...) {
    FactorialSignal::RethrowWithPrefix("ERR.UServiceProc.GetOpenShits on Account=\"" + _account_num +
                                       "\" and UserId=\"" + _user_id + "\"" + kCrLf);
  }
}

// The first record of the given project worker decides and later ones are not looked at. It is
// open when it has a clock_in and its clock_out is null or missing. Without such a record
// _is_opened is false; the other outputs are written for an open record alone.
void TUServiceProc::GetProjectTimeRecord(const std::string& _account_num, const std::string& _project_worker_id,
                                         const std::string& _shift_id, bool& _is_opened, std::string& _subproject_id,
                                         std::string& _clock_in, std::string& _clock_out) {
  try {
    const int account = AccountNumber(_account_num);
    const std::string suburl = RequiredEndpoint("endpoint_project_management_time_records", account) +
                               "?attendance_shift_ids[]=" + platform::http::UrlEncode(_shift_id);
    const Json reply = ParseReply(DM_apiFACTORIAL->Get(account, suburl, false));
    const Json* records = DataArray(reply);
    if (records == nullptr) {
      throw std::runtime_error("ERR.Calling \"endpoint_project_management_time_records\" for shiftId=\"" +
                               _shift_id + "\"");
    }
    _is_opened = false;
    for (const Json& record : *records) {
      // Compared as text, so a numeric 55 in the reply matches the id "55". Entries that are not
      // objects are skipped and do not fail the call.
      if (!record.is_object() || MemberText(record, "project_worker_id") != _project_worker_id) continue;
      _is_opened = MemberText(record, "clock_in") != "null" && MemberText(record, "clock_out") == "null";
      if (_is_opened) {
        _subproject_id = MemberText(record, "subproject_id");
        _clock_in = MemberText(record, "clock_in");
        _clock_out = MemberText(record, "clock_out");
      }
      return;
    }
  } catch (...) {
    FactorialSignal::RethrowWithPrefix("ERR.UServiceProc.GetProjectTimeRecord on Account=\"" + _account_num +
                                       "\" and shiftId=\"" + _shift_id + "\"" + kCrLf);
  }
}
