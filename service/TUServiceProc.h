// Account and attendance lookups before a punch is posted: which Factorial account a BioStar 2
// user belongs to and which Factorial employee the user is, and for project punches the project
// worker record, the open attendance shift and the open project time record. Class functions
// only, used from one thread (the service thread, or the settings program's main thread).
//
// Settings read (settings key): CB_enable_multi_account (0 one account, 1 by a custom user field
// whose name holds "ACCOUNT", 2 by the top-level user group; 0 when missing or not an integer),
// factorial-api-name-<k> (accounts numbered from 1 while non-empty), factorial_id_to_biostar_<n>,
// endpoint_project_management_project_workers, endpoint_attendance_open_shifts,
// endpoint_project_management_time_records, and the unified projects (TMultiAccountUnify).
//
// Failures. Account numbers are decimal texts; one that is not fails the call. The Factorial
// lookups wrap every failure in their own prefix, and a Factorial stop signal (FactorialSignal)
// stays a FactorialSignal under that prefix. A BioStar 2 failure of the account lookup stays a
// TBS2Error (same passing() and httpStatus()) under its prefix. A failure to read the settings
// is raised unchanged (under the account lookup's prefix when it came while asking BioStar 2).
#pragma once

#include <string>
#include <unordered_map>

// One answer of the account lookup.
struct TAccountCacheItem {
  std::string AccountNum;  // the account number in decimal
  std::string AccountName;
  bool IsAssigned = false;
};

class TUServiceProc {
 public:
  TUServiceProc() = delete;

  // The account answers of this program, by "U:" + BioStar 2 user id or "G:" + user group id.
  // Only definite answers are kept (an account found, or the user definitely has none); a lookup
  // that failed on a BioStar 2 error is not kept, so the next punch asks again. Never expires.
  static std::unordered_map<std::string, TAccountCacheItem>& AccountCache();
  static void ClearAccountCache();

  // Finds the account of the BioStar 2 user `_user_id` (and, for mode 2, of the user group
  // `_user_group_id` when it is not empty): fills `_account_num` and `_account_name`.
  // False, with the line "ERR.UServiceProc.GetAccountAndUserId - User.Id. <id> without assigned
  // account" logged, when the user has no account. True otherwise; then `_user_id` is the
  // Factorial employee id: `_user_title` unless factorial_id_to_biostar_<account> is "id".
  // An unknown user or a missing mapping is an answer (false), not a failure. A BioStar 2 failure
  // (no answer, an error status, an unreadable reply) is logged and raised as TBS2Error
  // "ERR UServiceProc.LocalitzarAccount on Reading User.Id. <id> - <cause>".
  static bool GetAccountAndUserId(std::string& _user_id, const std::string& _user_title,
                                  std::string& _account_num, std::string& _account_name,
                                  const std::string& _user_group_id);

  // POSTs {"project_id": <project>, "employee_id": <employee>} (both JSON integers) to
  // endpoint_project_management_project_workers of the account, after resolving a unified
  // project placeholder ("%unify_projects_<n>%") for `_account_name` (empty: the single account).
  // Returns the reply's "id" as decimal text. Failures: "ERR.UServiceProc.GetProjectWorkerId -> "
  // + the body (empty when not built yet) + "\r\n" + the cause; an unresolved placeholder logs
  // "WARNING on VerifyExistsUnifyInBody-> <msg>" and has the cause "VerifyExistsUnifyInBody";
  // a project or employee id that is not a decimal integer, or a reply "id" that is not one,
  // fails with its own cause.
  static std::string GetProjectWorkerId(const std::string& _account_num, const std::string& _account_name,
                                        const std::string& _user_id, const std::string& _project_id);

  // GETs endpoint_attendance_open_shifts + "?employee_ids[]=" + employee of the account. No shift:
  // `_is_opened` false, the other outputs untouched. Else the shift with the largest "id" (the
  // first of equal ones; ids must be integers): `_is_opened` := its "status" is "opened",
  // `_shift_id` := its id in decimal, `_clock_in` / `_clock_out` := the texts of "clock_in" /
  // "clock_out" ("null" for JSON null). Failures: "ERR.UServiceProc.GetOpenShits on Account=\"<n>\"
  // and UserId=\"<employee>\"\r\n" + the cause.
  static void GetOpenShift(const std::string& _account_num, const std::string& _user_id, bool& _is_opened,
                           std::string& _shift_id, std::string& _clock_in, std::string& _clock_out);

  // GETs endpoint_project_management_time_records + "?attendance_shift_ids[]=" + shift of the
  // account. The first record whose "project_worker_id" (as text) is `_project_worker_id`
  // decides: open when its "clock_in" is not "null" and its "clock_out" is "null"; then
  // `_subproject_id`, `_clock_in`, `_clock_out` := the texts of "subproject_id", "clock_in",
  // "clock_out" (else they stay). No such record: not open. Failures:
  // "ERR.UServiceProc.GetProjectTimeRecord on Account=\"<n>\" and shiftId=\"<shift>\"\r\n" + cause.
  static void GetProjectTimeRecord(const std::string& _account_num, const std::string& _project_worker_id,
                                   const std::string& _shift_id, bool& _is_opened, std::string& _subproject_id,
                                   std::string& _clock_in, std::string& _clock_out);

 private:
  // The account of a BioStar 2 user; see GetAccountAndUserId for what fails and what answers.
  static void LocalitzarAccount(const std::string& _user_id, std::string& _account_num,
                                std::string& _account_name, bool& _assigned, const std::string& _user_group_id);
};
