// The import of punches that other systems keep in their own databases. Each source n (1, 2, ...
// while ddbb_to_punch-bbdd-provider-<n> is not empty) is a connection (provider, server, port,
// database, user, scrambled password), a table, and one of two table layouts:
//   "001"  IdEsdeveniment, EnNo (user id), InOut (false: key 0, clock in; else key 1, clock out),
//          DateTime, SentToFactorial; only rows later than ddbb_to_punch-ultim-llegit-<n>
//   "002"  Logid, userid, CheckTime, CheckType (the key, 0 to 2), SentToFactorial
// The unsent rows (SentToFactorial false) are read oldest first; the punch of each is queued in
// the local store (dmDDBB, connected by the caller) under the pseudo device "DDBB_TYPE_001" or
// "DDBB_TYPE_002" and then the row is marked sent. Rows of users BioStar 2 does not know, of
// groups not selected (userGroup_<group>, true when missing) and punches already recorded are
// marked without being queued. Every import of a source first writes the pseudo device's key
// actions ("in"/"out" for 001, "io" for 002). Every line goes to the day's log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class TAPIRegistry;
namespace platform::db {
class Connection;
}

// The BioStar 2 user check: true, with the user's name, e-mail, group id and title, when BioStar
// 2 knows the user id; false when it answered that it does not. Any other outcome throws.
using TCall_UserExist = std::function<bool(const std::string& usr_id, std::string& user_name,
                                           std::string& user_email, std::string& user_group_id,
                                           std::string& user_title)>;

class TDM_ddbbToPunch {
 public:
  static constexpr const char* kPseudoDevice001 = "DDBB_TYPE_001";
  static constexpr const char* kPseudoDevice002 = "DDBB_TYPE_002";

  TDM_ddbbToPunch();
  ~TDM_ddbbToPunch();
  TDM_ddbbToPunch(const TDM_ddbbToPunch&) = delete;
  TDM_ddbbToPunch& operator=(const TDM_ddbbToPunch&) = delete;

  // Imports every source into the local queue, each with its own temporary instance. The first
  // source that fails (its connection text begins "---passem per aqui---", a failed reading of
  // its table, a start moment that is no ISO 8601 date-time) raises its text; the sources after
  // it wait for the next run.
  static void ExternalDdbbPunchesToLocalDdbb(const TCall_UserExist& userExist);

  // Imports source `_ddbb_num`: logs "->DDBB from "<n>" to Local DDBB", connects, reads its
  // layout's rows and queues and marks each inside its own guard (a failing row logs "ERR: "
  // with its text, is counted under ERRORS and stays unmarked for the next import), then logs
  // "->punch's DDBB to DDBB -> "<n>": OK=<queued> / ERRORS=<errors>" and disconnects. A layout
  // other than "001" and "002" connects, reads nothing and disconnects. A punch whose queue
  // marking fails is taken out of the queue again, so that it is queued once.
  void FromDdbbToLocalDdbb(TAPIRegistry& _reg, const std::string& _ddbb_num, const TCall_UserExist& _UserExist);

  // The connection test of source `ddbb_num`: "->Connectat", then for layout 001 or 002 one line
  // per row that the import would read (CR LF, user id, " - ", key column, " - ", the driver's
  // text of the time, " / ", the time as it would be queued, " - ", SentToFactorial). Any failure
  // makes the result its text. Queues and marks nothing; never throws.
  static void ExecuteToConnect(const std::string& ddbb_num, std::string& _resultat);

 private:
  struct Layout;
  struct SourceRow;

  // The layout of the code "001" or "002"; nullptr for any other text.
  static const Layout* LayoutOf(const std::string& code);

  // Opens the connection of source n from its settings; every failure is raised as
  // "---passem per aqui---" followed by its text.
  void ConnectExternalDdbb(TAPIRegistry& reg, const std::string& n);
  void DisconnectExternalDdbb();
  // The layout's unsent rows of the source's table, in its order.
  std::vector<SourceRow> ReadRows(TAPIRegistry& reg, const std::string& n, const Layout& layout);
  void ImportRows(TAPIRegistry& reg, const std::string& n, const Layout& layout, const TCall_UserExist& userExist);
  // Queues the row's punch when it is to be queued, then marks the row; true when it queued it.
  bool ImportRow(TAPIRegistry& reg, const std::string& n, const Layout& layout, const SourceRow& row,
                 const TCall_UserExist& userExist);
  void MarkSent(TAPIRegistry& reg, const std::string& n, const Layout& layout, const SourceRow& row);
  // Appends the connection test's line of each row.
  void ListRows(TAPIRegistry& reg, const std::string& n, const Layout& layout, std::string& text);

  std::unique_ptr<platform::db::Connection> UniConnection;
};
