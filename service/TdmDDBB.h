// The local punch store: one SQLite file (DDBB.db in the service folder) holding the queue of
// punches not yet delivered and the small per-user tables that carry state from one punch of a
// user to the next (last action, open time-off leave, pending observation, last PIN pair).
//
// One connection, used by the service thread only. Each job opens it with connectar at its start
// and closes it with desconnectar at its end. Every statement runs in auto-commit mode unless the
// caller opened a transaction (BeginTransaction), with all values bound as parameters; each
// statement is prepared at its first use on the connection and kept until desconnectar. The file is
// private to its owner (mode 0600) and runs in WAL mode with a busy time-out, so another process
// may read it while the service writes.
//
// Every failure is raised as std::runtime_error whose text names the operation (see each one).
// An operation called while the store is not connected fails the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace soci {
class session;
}

class TdmDDBB {
 public:
  static constexpr const char* kFileName = "DDBB.db";
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};

  TdmDDBB();
  ~TdmDDBB();
  TdmDDBB(const TdmDDBB&) = delete;
  TdmDDBB& operator=(const TdmDDBB&) = delete;

  // The store file of the running service: TAppService::GetPathServei() + "DDBB.db".
  static std::string PathInServiceFolder();

  // How long a statement waits for another connection's write lock before it fails. Applies to
  // the open connection and to every later connectar.
  void SetBusyTimeout(std::chrono::milliseconds timeout);

  // Closes an open connection, opens `bbdd` (created with mode 0600 when missing; an existing
  // file is narrowed to 0600), switches it to WAL, then creates the missing tables, adds the
  // missing columns and creates the queue's missing indexes (its order, its look-ups by punch),
  // dropping those of earlier versions they replace, all in one transaction. Only "duplicate
  // column name" is ignored while adding columns; any other failure rolls the schema work back
  // and is raised with its text.
  void connectar(const std::string& bbdd);
  // Drops the prepared statements and closes the connection when it is open.
  void desconnectar();
  bool Connectat() const;

  // Adds a row to the table of recorded punches unless a constraint refuses it. No job calls it.
  void FitxatgeInsert(const std::string& _user_id, const std::string& _tnakey, const std::string& _datetime,
                      std::int32_t _api_other_num);
  // True when recorded punches equal in all four columns exist; those rows are deleted.
  bool FitxatgeExistent(const std::string& _user_id, const std::string& _tnakey, const std::string& _datetime,
                        std::int32_t _api_other_num);

  // Appends one row to the punch queue (identical rows may coexist).
  void FitxatgeAgrupatDeviceInsert(const std::string& _user_id, const std::string& _user_name,
                                   const std::string& _user_email, const std::string& _tnakey,
                                   const std::string& _datetime, const std::string& _user_group_id,
                                   const std::string& _user_title, const std::string& _device_id,
                                   std::int32_t _api_other_num);
  // Reads the queue head into the nine outputs; false, outputs unchanged, when the queue is empty.
  // The head is the row of the earliest instant of `datetime` (texts that are no date-time come
  // first, by their text), then the Factorial row (endpoint 0) before endpoint rows, then the
  // row inserted first.
  bool FitxatgeAgrupatDeviceGetFirst(std::string& _user_id, std::string& _user_name, std::string& _user_email,
                                     std::string& _tnakey, std::string& _datetime, std::string& _user_group_id,
                                     std::string& _user_title, std::string& _device_id, std::int32_t& _api_other_num);
  // As FitxatgeAgrupatDeviceGetFirst, in the same order, among the endpoint rows whose endpoint
  // is not in `heldEndpoints` and the Factorial rows (endpoint 0) whose user is not in
  // `heldUsers`. Empty sets read the very head. Fails with the statement text,
  // "-> \"FitxatgeAgrupatDeviceGetFirstExcept\" ERROR: " and the cause.
  bool FitxatgeAgrupatDeviceGetFirstExcept(const std::set<std::int32_t>& heldEndpoints,
                                           const std::set<std::string>& heldUsers, std::string& _user_id,
                                           std::string& _user_name, std::string& _user_email, std::string& _tnakey,
                                           std::string& _datetime, std::string& _user_group_id,
                                           std::string& _user_title, std::string& _device_id,
                                           std::int32_t& _api_other_num);
  // Deletes every queue row whose user, key, date-time text and endpoint number equal the
  // arguments, whatever its device.
  void FitxatgeAgrupatDeviceDeleteFirst(const std::string& _user_id, const std::string& _tnakey,
                                        const std::string& _datetime, std::int32_t _api_other_num);
  // True when the queue holds a row of this user, key, device and endpoint whose date-time is the
  // same instant as `_datetime` (the same text, for a text that is no date-time), found through
  // the queue's index down to the instant. Fails with the statement text,
  // "-> \"FitxatgeAgrupatDeviceQueued\" ERROR: " and the cause.
  bool FitxatgeAgrupatDeviceQueued(const std::string& _user_id, const std::string& _tnakey,
                                   const std::string& _datetime, const std::string& _device_id,
                                   std::int32_t _api_other_num);
  // The number of the queue's newest row, 0 for an empty queue: the rows appended afterwards have
  // greater numbers. Fails with "FitxatgeAgrupatDeviceLastRow ERROR: " and the cause.
  std::int64_t FitxatgeAgrupatDeviceLastRow();
  // Deletes the queue rows appended after the row numbered `_last_row` (FitxatgeAgrupatDeviceLastRow).
  // Fails with "FitxatgeAgrupatDeviceDeleteAfter ERROR: " and the cause.
  void FitxatgeAgrupatDeviceDeleteAfter(std::int64_t _last_row);

  // One write transaction of the connection, holding the file's write lock from its beginning; the
  // store's operations take part in it, except RestoreUserState, which opens its own. A savepoint
  // marks the point the work has reached under a name of letters, digits and "_" (any other name:
  // std::invalid_argument): rolling back to it undoes the work since the latest mark of that name
  // and keeps the mark; releasing it keeps the work and drops the mark and the marks after it.
  // Each fails with "ERROR on \"ddbb.execute\": " and its statement. RollbackTransaction undoes
  // the open transaction and does nothing when none is open (a failure may have ended it);
  // disconnecting undoes an open one too.
  void BeginTransaction();
  void CommitTransaction();
  void RollbackTransaction();
  void Savepoint(const std::string& name);
  void RollbackToSavepoint(const std::string& name);
  void ReleaseSavepoint(const std::string& name);

  // Returns the user's previous action and id (two empty texts when none) and stores the new
  // ones. Result true.
  bool SetGetAndDelete_tnaKey(const std::string& _user_id, const std::string& _tipus, const std::string& _id,
                              std::string& _last_tipus, std::string& _last_id);
  // Overwrites the user's stored action and id when the user has a row; no row, no change.
  bool Set_tnaKey(const std::string& _user_id, const std::string& _tipus, const std::string& _id);

  // Takes the user's open leave: outputs set and row deleted when present; unchanged when absent.
  void GetAndDelete_timeOffLeaves(const std::string& _user_id, std::string& _type_id, std::string& _leave_id,
                                  std::string& _datahora);
  // Stores the user's open leave unless the user already has one (the existing row stays).
  void Set_timeOffLeaves(const std::string& _user_id, const std::string& _type_id, const std::string& _leave_id,
                         const std::string& _datahora);

  // Stores the user's pending observation, replacing an earlier one.
  void Insert_Observations(const std::string& _user_id, const std::string& _observations);
  // Takes the user's pending observation: true, output set and row deleted when present; false
  // and output unchanged when absent.
  bool GetAndDelete_Observations(const std::string& _user_id, std::string& _obs);

  // Stores the user's PIN pair, the Factorial PIN as its digest (DigestPin), replacing an earlier
  // pair.
  void Insert_UserPin(const std::string& _user_id, const std::string& _pin, const std::string& _pin_encrypted);
  // True only when the stored pair is the digest of `_pin_actual_factorial` with
  // `_pin_actual_biostar_encrypted`. Writes nothing: the pair is stored by StoreUserPinAfterUpdate
  // once BioStar 2 has accepted the PIN.
  bool IsEqualUserPin(const std::string& _user_id, const std::string& _pin_actual_factorial,
                      const std::string& _pin_actual_biostar_encrypted);
  // Stores the pair after a PIN update that IsEqualUserPin called for: when a pair is stored and
  // its PIN differs from `_pin_actual_factorial`, the new digest with an empty encrypted PIN
  // (BioStar 2 re-encrypts the new PIN); otherwise the digest with `_pin_actual_biostar_encrypted`.
  // Fails with the text of Insert_UserPin.
  void StoreUserPinAfterUpdate(const std::string& _user_id, const std::string& _pin_actual_factorial,
                               const std::string& _pin_actual_biostar_encrypted);

  // The lower-case hexadecimal SHA-256 of the UTF-8 bytes of user id, ":" and PIN.
  static std::string DigestPin(const std::string& _user_id, const std::string& _pin);

  // A user's last action, open leave and pending observation as they stand, each present or
  // absent. A punch whose outcome is not final takes one before it starts and puts it back with
  // RestoreUserState, so the attempt leaves no trace.
  struct UserState {
    struct TnaKey {
      std::string tipus, id;
    };
    struct TimeOffLeave {
      std::string type_id, leave_id, datahora;
    };
    std::optional<TnaKey> tnaKey;
    std::optional<TimeOffLeave> timeOffLeave;
    std::optional<std::string> observation;
  };
  // Fails with "GetUserState ERROR: " and the cause.
  UserState GetUserState(const std::string& _user_id);
  // Makes the three tables hold exactly `state` for the user, in one transaction. Fails with
  // "RestoreUserState ERROR: " and the cause; then nothing is changed.
  void RestoreUserState(const std::string& _user_id, const UserState& state);

 private:
  class Statements;  // the connection's prepared statements
  // The open connection's statements; fails with "The local store is not connected".
  Statements& Connection();
  // The queue head among the rows not held (FitxatgeAgrupatDeviceGetFirstExcept); failures name
  // `operation`.
  bool QueueHeadExcept(const std::set<std::int32_t>& heldEndpoints, const std::set<std::string>& heldUsers,
                       const char* operation, std::string& _user_id,
                       std::string& _user_name, std::string& _user_email, std::string& _tnakey,
                       std::string& _datetime, std::string& _user_group_id, std::string& _user_title,
                       std::string& _device_id, std::int32_t& _api_other_num);
  // Runs one statement that returns no rows, with `values` (texts and integers) bound in order,
  // and gives the number of rows it changed. Fails with "ERROR on \"ddbb.execute\": " and the
  // statement text.
  template <typename... Values>
  long long execute(const std::string& sql, const Values&... values);

  std::unique_ptr<soci::session> session_;
  std::unique_ptr<Statements> statements_;
  std::chrono::milliseconds busyTimeout_ = kDefaultBusyTimeout;
};

extern TdmDDBB* dmDDBB;
