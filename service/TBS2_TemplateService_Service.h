// The service object: its identity, its registration, and its run on the service thread, where
// it prepares the Factorial client, reads the installation identifier and registers the two
// jobs "refresh-punch" and "refresh-users" with the scheduler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "service/ServiceHost.h"

class TAPIRegistry;
class TDevices;
class TUser;
class T2UserGroups;

class TBS2_TemplateService_Service : public platform::service::ServiceApplication {
 public:
  void ServiceCreate() override;
  std::string Name() const override { return name_; }
  std::string DisplayName() const override { return displayName_; }
  void ServiceAfterInstall() override;
  void ServiceExecute(platform::service::ServiceThread& thread) override;
  void ServiceStop() override;

  // The two jobs.
  void TimerRefreshPunch();
  void TimerRefreshUsers();

  // --- punch job: reading and draining (TBS2_TemplateService_Service_Punch.cpp) ---
  // The job itself is TimerRefreshPunch above: it reads the new events of the selected devices,
  // queues the punches of known users in the local store, advances each device's marker, drains
  // the queue into Factorial and the further endpoints, and carries out a pending event export.
  // It catches every failure itself.

  // The BioStar 2 user check (also the callback of the external-database import): true with the
  // four outputs set when BioStar 2 answers the user; false, outputs untouched, when the reply
  // holds no user (an empty id names no user and is not asked). A failure is a TBS2Error
  // "Error on UserExist: " + cause that keeps whether it may pass (TBS2Error::passing).
  bool UserExist(const std::string& usr_id, std::string& user_name, std::string& user_email,
                 std::string& user_group_id, std::string& user_title);
  // Whether punches of user group G on device D go to Factorial. With punch_devices_on_user_groups
  // on: userGroup_<G>_<D> (missing or unreadable: false); off: userGroup_<G> (missing or
  // unreadable: true). Other failures: "Error on UserGroup_Device_Seleccionat:" + cause.
  bool UserGroup_Device_Seleccionat(const std::string& device_id, const std::string& user_group_id);
  // The same, read through the open settings key `reg`.
  bool UserGroup_Device_Seleccionat(TAPIRegistry& reg, const std::string& device_id, const std::string& user_group_id);
  // Whether further endpoint k takes punches of group G on device D: the device passes when
  // other-devices-<k> is blank or names D as a whole identifier (112 does not name 12); the group
  // passes when other-usergroups-<k>-<G> is true, missing or unreadable. Never throws.
  bool OtherApi_Device_Seleccionat(const std::string& user_group_id, const std::string& device_id, int k);
  // The same, read through the open settings key `reg`.
  bool OtherApi_Device_Seleccionat(TAPIRegistry& reg, const std::string& user_group_id, const std::string& device_id,
                                   int k);
  // The observation text of a punch of key `tnakey` on device D, by the key's observation mode:
  // 1 the label of D's first T&A key numbered `tnakey` in `devices`, 2 D's name, otherwise (or
  // device or key not found) empty. A missing or wrongly kinded mode reads as none; a failing
  // store is raised. Failures: "FieldTnakeyName_IfEnabled (Device=<D>, TnaKey=<k>): " + cause,
  // keeping the cause's kind (a failing store stays one).
  void FieldTnakeyName_IfEnabled(const std::string& device_id, int tnakey, std::string& observation,
                                 const TDevices& devices);
  // --- end punch job ---

  // --- posting a punch to Factorial (TBS2_TemplateService_Service_PostFitxatge.cpp) ---
  // Turns one queued Factorial punch into Factorial attendance calls; failures reach the drain.
  // The key's mapping (action, identifier, leave type, location) gives the clock body and the
  // endpoint; a refused clock in or out ("UNABLE_TO_CLOCK") may be recovered by forcing the
  // opposite punch (REC_autodefine_in_out), with notice mails through the vendor cloud. The
  // user's open leave is closed, or a leave opened, through PostTimeOffLeave.
  // What reaches the caller:
  //   - a FactorialSignal or a failure of this side (OwnSideFailure.h), unchanged (the punch
  //     should stay queued): then the user's last action, open leave and pending observation are
  //     as they were before the call; a passing TBS2Error of the account lookup or of the leave
  //     handling likewise, under the failure text below;
  //   - "UNABLE_TO_CLOCK and NOT AUTODEFINE INOUT --> " + the failure text below;
  //   - "[User Id. <user>] - <datetime> - tnakey=<action>: <cause>" for any other failure;
  //   - "Error: TNAKey \"<action>\" at <datetime>, INVALID" for a refused toggle;
  //   - the own text of a failed recovery post or notice mail.
  // After any other failure, an open leave that the punch took and did not hand on is stored
  // back. Returns normally when the punch is done (posted, recovered, or dropped with a
  // log line: a user without an account, an unknown action, an unresolved break placeholder).
  void PostFitxatgeAgrupat(const std::string& device_id, const std::string& user_id, const std::string& user_name,
                           const std::string& user_email, int tnakey, const std::string& datetime,
                           const std::string& user_title, const std::string& observation);
  // Posts one clock body to the endpoint of `action` ("io" toggle, "in", "out", "start", "end")
  // for the user's account. `body` is a JSON object whose member holding the text "%FACTORIAL_ID%"
  // (any letter case) gets the employee id as a JSON integer, and whose break configuration id
  // may be a "%unify_breaks_<n>%" placeholder, resolved for the account before posting (for any
  // action). Returns without posting, after a log line, for a user without an account, an unknown
  // action or an unresolved placeholder. An employee id that is not a decimal integer fails.
  // Failures of the Factorial client are raised unchanged.
  void PostFitxatge(const std::string& user_id, const std::string& user_title, const std::string& action,
                    nlohmann::ordered_json body);

  // Accounts whose punches the current drain keeps for a later run because a setting that their
  // requests need is missing. Posting a punch or a leave for a held account fails with
  // MissingSettingError for that account before any request; the drain releases all at its start.
  void HoldAccount(int account) { heldAccounts_.insert(account); }
  bool IsAccountHeld(int account) const { return heldAccounts_.count(account) != 0; }
  void ReleaseHeldAccounts() { heldAccounts_.clear(); }
  // Throws MissingSettingError when the account of the decimal text `account` is held.
  void RequireAccountNotHeld(const std::string& account) const;
  // --- end posting ---

  // --- time-off leaves from punches (TBS2_TemplateService_Service_TimeOffLeave.cpp) ---
  // Runs for every Factorial punch of a user, with the punch's leave type (empty for none), its
  // date-time and the user's open leave as it was taken from the store (all three empty for
  // none). An open leave is closed: its length becomes the minutes away (from its opening to this
  // punch), bounded by the minutes still missing from the day's estimated work, in hundredths of
  // an hour (1 when nothing is missing); nothing else happens for this punch. Otherwise a leave
  // type opens a leave of 1 hundredth in Factorial, stored as the user's open leave.
  // Every failure is logged with the "ERROR PostTimeOffLeave -> " line. A failure after which the
  // punch must stay queued (IsPassingFailure: a Factorial stop signal, BioStar 2 not answering, a
  // missing setting or a failing store) is then raised, after the open leave that was handed in
  // is stored back, so the punch can stay queued; any other failure ends here. A user without an
  // account keeps the open leave that was handed in (stored back).
  void PostTimeOffLeave(const std::string& user_id, const std::string& user_title, const std::string& leave_type_id,
                        const std::string& datetime, const std::string& last_leave_type_id,
                        const std::string& last_leave_id, const std::string& last_datetime);
  // --- end time-off leaves ---

  // --- user job (TBS2_TemplateService_Service_Users.cpp, TBS2_TemplateService_Service_Employee.cpp) ---
  // The job itself is TimerRefreshUsers above: it logs in to BioStar 2, opens the local store and
  // brings the employees of every Factorial account (account 1, then n = 2, 3, ... while
  // factorial-api-name-<n> is not empty; 100 employees a page) into BioStar 2 through the employee
  // step, then writes info_num_accounts and info_factorial_users and purges old log files. Every
  // failure is caught and logged ("--> ERROR: TimerRefreshUsers: " before the START line and for
  // the local store, "--> ERROR: PostUsuaris: " inside the account loop, which ends the run).

  struct UserGroupContext;  // with the user groups below

  // What one run keeps from its start to its end: the open settings key, the run options (each
  // with its default when missing or unreadable) and what it learnt about user ids.
  struct UserJobRun {
    TAPIRegistry* reg = nullptr;
    bool addUsers = true;          // CB_add_users_from_factorial_to_biostar
    int terminatedMode = 1;        // CB_delete_user_if_terminated_date: 0 disable, 1 delete, 2 ignore
    bool updateName = true;        // CB_update_name_from_factorial_to_biostar
    bool updateEmail = false;      // CB_update_email_from_factorial_to_biostar
    bool updatePhone = false;      // CB_update_phone_from_factorial_to_biostar
    bool debug = false;            // CB_use_debug_info_in_log_file
    bool deleteCsnIfEmpty = false; // CB_if_csncard_empty_delete_in_biostar
    int users = 0;                 // employees found as BioStar 2 users or accepted as new ones
    // BioStar 2 user id -> the employee synchronised to it in this run ("<account>/<employee id>").
    std::map<std::string, std::string> claimedIds;
    // Next free BioStar 2 ids handed out in this run, never handed out twice.
    std::map<std::string, std::string> handedOutIds;
    // The integer setting `name` of the open key; `fallback` when it is missing or of another
    // kind. A failing store is raised.
    int IntegerOr(const std::string& name, int fallback) const;
  };

  // The account being synchronised, prepared at its start.
  struct UserJobAccount {
    int number = 1;
    std::string name;                  // factorial-api-name-<n>
    std::string locationSelection;     // "," + locations_selected_<n> + ","
    std::string legalEntitySelection;  // "," + legal_entities_selected_<n> + ","
    std::string sanctions;             // GetDisciplinarySanctionsAbsences
    // The mapped Factorial fields; empty: not mapped.
    std::string idField, titleField, csnField, deptField, pinField;
    UserGroupContext* groups = nullptr;
    // Terminated employees (record, BioStar 2 user id) whose users are to be disabled or
    // deleted, set aside until the account's last page was read.
    std::vector<std::pair<nlohmann::ordered_json, std::string>> terminated;
  };

  // One page of the account's employees: logs "Start User Read", GETs endpoint_employees +
  // "?limit=100&page=" + page on the account and answers the reply's JSON text; hasNextPage is
  // true when "meta.has_next_page" reads as the Boolean true (missing or unreadable: false).
  // Failure: "ERROR \"<endpoint_employees value>\": <message>" (a FactorialSignal keeps its signal).
  std::string GetFactorialEmployeesPage(TAPIRegistry& reg, int account, int page, bool& hasNextPage);

  // The employee step: brings one employee record (an element of a page's "data") of the account
  // into BioStar 2, skipping it, adding, updating, disabling or deleting its user. Never throws:
  // a failure logs "ERR: <employee record as JSON>" CR LF <message> and changes nothing more.
  // A failed or unreadable Factorial field read fails the step before any change to the user; a
  // BioStar 2 refusal (Response.code not "0") of an add, update or delete logs "ERR:" with its
  // code and message, is not counted and stores nothing. A BioStar 2 user id that another
  // employee of the run already holds is left alone (an "ERR:" line). An employee whose
  // termination disables or deletes its user is set aside in account.terminated. An employee
  // without an id (a JSON null "id" or "company_identifier" mapping included) is skipped, or,
  // with on_id_null_get_biostar_next_available_user_id and a custom id field, gets the next free
  // BioStar 2 id at its add; the id is written back to Factorial once the add was accepted, and
  // the user is deleted again when Factorial does not take it.
  void SynchronizeEmployee(UserJobRun& run, UserJobAccount& account, const nlohmann::ordered_json& employee);
  // The employees set aside by SynchronizeEmployee, after the account's last page: each user is
  // disabled or deleted unless an employee that is not terminated holds its id (an "ERR:" line).
  // A user that does not exist is not deleted. Never throws.
  void SynchronizeTerminatedEmployees(UserJobRun& run, UserJobAccount& account);

  // The value of a mapped Factorial field of an employee: "" for an empty field; for "id" and
  // "company_identifier" the text of that member ("null" for JSON null; missing: failure);
  // otherwise a custom field id, whose value is the "value" of the first element of "data" of
  // GET endpoint_custom_fields_values?field_id=<field>&employee_ids[]=<employee id> ("" when
  // the array is empty or the value null). A failed request or an unreadable reply fails with
  // "ERROR employee.<field>: <message>". With `debug`, logs the DEBUG(1..4) lines, the reply
  // masked when `secret`.
  std::string ObtenirFactorialFieldValue(TAPIRegistry& reg, int account, const nlohmann::ordered_json& employee,
                                         const std::string& field, bool debug, bool secret);

  // POSTs {"field_id","valuable_type":"Employee","valuable_id","value"} (strings) to
  // endpoint_custom_fields_values on the account: true when the reply's "value" equals `value`;
  // `label` := the reply's "label". Failure: "ERROR on asign-factorial-field-value: Field=\"<field>\",
  // Value=\"<value>,\", Employee=\"<employee id>\" --> <message>".
  bool AssignFactorialFieldValue(TAPIRegistry& reg, int account, const nlohmann::ordered_json& employee,
                                 const std::string& field, const std::string& value, std::string& label);
  // --- end user job ---

  // --- user groups, cards, PIN and sanctions (TBS2_TemplateService_Service_UserGroups.cpp,
  //     TBS2_TemplateService_Service_CardsPin.cpp, TBS2_TemplateService_Service_Sanctions.cpp) ---
  // Every line below goes to the daily log (TAppService::GuardarLog). `reg` is the run's open
  // settings key. No PIN ever reaches a log line or an error text.

  // User groups. The account's grouping: its name (factorial-api-name-<n>, uncleaned) and the
  // three name tables with their on/off flags. Names in the tables are cleaned with
  // TDM_BS2API::BiostarFieldName_AllowedCharacters.
  struct UserGroupContext {
    int account = 1;
    std::string accountName;
    bool legalEntitiesOn = false;                       // CB_legalentityname_to_biostarusergroups
    bool locationsOn = false;                           // CB_locationname_to_biostarusergroups
    bool teamsOn = false;                               // CB_link_factorial_teams_with_biostar_user_groups
    std::map<std::int64_t, std::string> legalEntities;  // legal-entity id -> "legal_name"
    std::map<std::int64_t, std::string> locations;      // location id -> "name"
    std::map<std::int64_t, std::string> teams;          // employee id -> team "name" ("" in 2+ teams)
  };
  // Prepares `ctx` for account n (called at the start of each account): the account name, then
  // each level whose setting reads true (missing or unreadable: false) with its table loaded
  // from Factorial (endpoint_legal_entities, endpoint_locations, endpoint_teams; a repeated id is
  // a failure). A failing load logs "ERROR \"<endpoint value>\" (account <n>\":<message>" and
  // turns that level off for the account only. With `debug`, the team table is logged after it
  // loaded. Only a failing settings store is raised.
  void LoadUserGroupTables(TAPIRegistry& reg, int account, bool debug, UserGroupContext& ctx);
  // The group chain of one employee: want.UserGroup().Id() becomes "1", then, below it and each
  // below the one before, the account group (multiAccountMode 2), the legal-entity, location and
  // team groups of the levels that are on (the team level only for a non-empty team name), each
  // found or created by FindOrCreateUserGroup. A failing level (no table entry, a failed group
  // read or creation, a result of 0) logs its "ERROR Reading \"<level> Name\" to add in
  // \"UserGroups\":<message>" line and is skipped: the group reached so far is kept and the chain
  // goes on. Never throws.
  void AssignUserGroupChain(TUser& want, const nlohmann::ordered_json& employee, const UserGroupContext& ctx,
                            int multiAccountMode, bool debug);
  // The id of the group named `name` (first 48 UTF-16 units) below `parentId`, created when
  // missing (then the list is read again); 0 when none is found even after creating. Failures:
  // "Error on finging/creating User Group: All Users/<name>" CR LF <message>.
  std::int32_t FindOrCreateUserGroup(const std::string& name, std::int32_t parentId);
  // The integer Id of the last group of the list whose Name equals the first 48 units of `name`
  // and whose Id is "1" or whose ParentId is `parentId`; 0 when none.
  static std::int32_t FindUserGroupId(const T2UserGroups& list, const std::string& name, std::int32_t parentId);
  // True when `currentId` is `wantedId` or lies anywhere below it (walking up the parents read
  // from BioStar 2, at most as many steps as there are groups). Failures:
  // "Error on IsActualUserGroupId_in_the_SelectedTreeBranch->BS2_getUserGroups: Message=" + cause.
  bool IsActualUserGroupId_in_the_SelectedTreeBranch(std::int32_t currentId, std::int32_t wantedId);
  // The user-group update flag of an existing user: grouping is in force (multiAccountMode 2 or a
  // level on in `ctx`), the two group ids differ and the current group is not in the wanted
  // group's branch. A current id that is not an integer is outside every branch. The branch
  // test's failure is raised.
  bool UserGroupChangeWanted(const TUser& current, const TUser& want, const UserGroupContext& ctx,
                             int multiAccountMode);

  // Cards. The cards that stay when the user's CSN cards go: false when the user holds a card
  // numbered `cardNumber` (never listed); every other card that is not of the CSN type is listed
  // as {"id":<its Id>}, comma-separated, in the user's order.
  static bool UserCardsJSON(const TUser& user, const std::string& cardNumber, std::string& list);
  // The CSN text of the mapped field as a card number: a decimal 64-bit integer written back
  // without leading zeros or "+"; "" for an empty text, and for one that is no number after
  // logging "User Id:<userId> has assigned an invalid Card Id. with number \"<csnText>\"".
  static std::string NormalizedCsnCard(const std::string& userId, const std::string& csnText);
  // A new user's card (before the add), for a CSN text (the mapped field's value, "" when not
  // mapped) that normalizes to a number: created in BioStar 2 and appended to want.Cards() with
  // its "ADD (CARD)" line; a card BioStar 2 does not create logs the "Can't assign card" line and
  // the user is added without it. Failures of the call are raised.
  void AssignNewUserCsnCard(TUser& want, const std::string& csnText);
  // An existing user's cards (after the update), for the CSN text as above. Removal (the user's
  // CSN cards dropped, its other cards kept) only with `deleteIfEmpty`
  // (CB_if_csncard_empty_delete_in_biostar), a mapped field (`csnMapped`; the caller guarantees
  // its read succeeded) that gave no value, and a user holding a card; a text that is no number
  // removes nothing. Assignment for a CSN the user does not hold: a new card first, then the
  // kept cards (only the kept cards when BioStar 2 creates none). Each update logs its
  // "MOD (CARD)" line once accepted. A refused update is raised as a TBS2Error naming the
  // refusal's code and message; failing calls are raised.
  void UpdateExistingUserCards(const TUser& current, const std::string& csnText, bool csnMapped,
                               bool deleteIfEmpty);

  // PIN. The PIN update flag of an existing user: `pinMapped` (factorial_field_pin_<n> mapped)
  // and, for an empty Factorial PIN, CB_delete_biostar_pin_if_factorial_pin_is_empty (missing:
  // false); then true unless the store holds exactly (want.Pin(), current.Pin()). Writes nothing.
  // A failure logs "pin error: <message>" and gives false.
  bool PinUpdateWanted(TAPIRegistry& reg, const TUser& current, const TUser& want, bool pinMapped);
  // After BioStar 2 accepted an update that carried the PIN: stores the pair
  // (TdmDDBB::StoreUserPinAfterUpdate). A failure logs "pin error: <message>". Never throws.
  void StorePinAfterUpdate(const TUser& current, const TUser& want);
  // After BioStar 2 accepted an add: stores (userId, the Factorial PIN, "") (empty PIN when the
  // field is not mapped). A failure logs the store's message alone. Never throws.
  void StorePinAfterAdd(const std::string& userId, const std::string& factorialPin);

  // Disciplinary sanctions. The sanction list of account n: "#" + the "employee_id" of each of
  // today's leaves (deleted ones included) of the types in absences_as_sanctions_selected_<n>,
  // in reply order, closed by "#" when not empty, then logged as "Absences of \"Disciplinary
  // Sanctions\" = <list>". No type selected: "" without a request. An element without
  // "employee_id" logs "ERR: <element>" CR LF <message> and is skipped. A failed page is raised
  // as "ERROR \"<endpoint_timeoff_leaves value>\": <message>", a FactorialSignal keeping its signal.
  std::string GetDisciplinarySanctionsAbsences(TAPIRegistry& reg, int account);
  // One page of leaves: GET endpoint_timeoff_leaves + "?" + filter + "&limit=100&page=" + page;
  // hasNextPage from "meta.has_next_page" (missing or unreadable: false). Failures as above.
  std::string GetTimeOffLeavesPage(TAPIRegistry& reg, int account, const std::string& filter, int page,
                                   bool& hasNextPage);
  // Whether the employee id is in the sanction list (whole ids: "#" + id + "#").
  static bool IsSanctioned(const std::string& sanctionList, const std::string& employeeId);
  // --- end user groups, cards, PIN and sanctions ---

 private:
  // Prepares the run and registers the jobs not yet registered; true when both are.
  bool PrepareAndRegisterJobs();

  std::string name_;
  std::string displayName_;
  bool punchRegistered_ = false;
  bool usersRegistered_ = false;
  std::set<int> heldAccounts_;
};

extern TBS2_TemplateService_Service* BS2_TemplateService_Service;
