// The API test console of the test page TI_test: single requests to the Factorial accounts, to
// BioStar 2 and to the further endpoints, test punches, a CSN card for a BioStar 2 user, and the
// service's open-shift and project lookups. Every handler writes its result into the output memo
// M_test; a failure is shown in an error box as "ERROR \"..." followed by the client's text, and
// M_test keeps what was added before it.
//
// The Factorial account of every Factorial test is the one selected in cbx_select_account_test
// (account number = selected index + 1), which the settings loader fills, as it fills the further
// endpoint numbers of cbx_select_account_test_other. BioStar 2 calls go through the program's
// client, asked for at each call (it exists once the settings frame has started); Factorial and
// further endpoint calls through DM_apiFACTORIAL and DM_apiOTHER. Request paths come from the
// settings endpoint_employees, endpoint_teams, endpoint_timeoff_leave_types,
// endpoint_attendance_estimated_times, endpoint_attendance_worked_times, endpoint_clock_in,
// endpoint_clock_out, endpoint_break_start, endpoint_break_end and endpoint_toggle.
//
// A free request ("FAC:" or "BS2:" and an address) goes only where it belongs: a "FAC:" address
// must begin with "/" or "?" (it follows the account's base address), a "BS2:" address with the
// logged-in BioStar 2 base address; anything else is refused with a line in M_test and nothing
// is sent. GUI thread only; the console writes no setting.
#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <string>

class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class TDM_BS2API;

class TFTestConsole : public QWidget {
  Q_OBJECT
 public:
  using BS2Client = std::function<TDM_BS2API*()>;

  // Tags of the punch buttons and menu items: the path each posts to.
  enum PunchTag { kClockIn = 1, kClockOut = 2, kBreakStart = 3, kBreakEnd = 4, kToggle = 5, kClockInAt = 11 };

  explicit TFTestConsole(BS2Client gAPI, QWidget* parent = nullptr);

  QComboBox* cbx_select_account_test() const { return cbx_select_account_test_; }
  QComboBox* cbx_select_account_test_other() const { return cbx_select_account_test_other_; }
  QPlainTextEdit* M_test() const { return M_test_; }
  QMenu* PUpMnu_clock_in() const { return PUpMnu_clock_in_; }
  QMenu* PUpMnu_clock_out() const { return PUpMnu_clock_out_; }

  // The reply as M_test shows it: a line break and a double quote inserted before each {"id",
  // a line break and two blanks before each "full_name".
  static QString FormatReply(const QString& reply);

  // The handlers the buttons run.
  void Btn_test_clearClick();
  // Every page of employees of the account (100 a page) while "meta.has_next_page" is true.
  void Btn_test_get_employeesClick();
  // One line per employee of the account's teams: "<id> --> All Users/<team>", the team left
  // empty for an employee of several teams.
  void Btn_test_get_teamsClick();
  // One line per active leave type: "<id> --> <identifier> / <translated_name>".
  void Btn_test_get_leaveClick();
  // The free request of CE_test_endpoint_url with the body of M_test_endpoint_body (a POST when
  // the trimmed body is not empty, else a GET).
  void Btn_test_endpoint_sendClick();
  // Calls the selected further endpoint with the BioStar 2 user of E_test_other_employee_id.
  void Btn_test_other_callClick();
  // The top-level user group (depth 1) of the BioStar 2 user of E_test_other_employee_id.
  void Btn_test_usergroup_depthClick();
  // Today's estimated, worked and left minutes of the employee of E_test_employee_id.
  void Btn_test_attendance_infoClick();
  // The employee's open shift, project worker and open project time record.
  void Btn_test_opens_shift_and_projectClick();
  // Gives the BioStar 2 user of E_test_employee_id the CSN card of E_test_csn_card as a new
  // card beside the user's cards that are not CSN cards. Nothing is written to BioStar 2 when the
  // user already holds that number or BioStar 2 creates no card for it; the success line comes
  // only when BioStar 2 accepted the user's new cards.
  void Btn_test_add_csn_cardClick();
  // Posts a test punch at the current local time (ISO 8601 with milliseconds and offset).
  void Btn_test_post_clock_inoutClick(int tag, const QString& locationType = {});
  // Asks the punch time ("Clock datetime", preset to now) and posts the test punch with it;
  // nothing when the dialog is cancelled.
  void change_date_timeClick(int tag);
  // The test punch for the path of `tag` and employee E_test_employee_id, body
  // {"now","clock_time","employee_id" (a number),["observations"],["location_type"]}: refused
  // with "employee_id is empty !" without an employee; any other tag adds
  // "ERROR: Unknown Button". The Factorial client's User-Agent becomes "ORRINSET Test\/1.0".
  void PostTestPunch(int tag, const QString& locationType, const QString& time);

  // The entries of CE_test_endpoint_url, with the BioStar 2 ones for the current base address.
  void RefreshEndpointEntries();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildRows();
  QWidget* AccountsRow();
  QWidget* PunchesRow();
  QWidget* OthersRow();
  QWidget* FreeRequestRow();
  void BuildMenus();
  QPushButton* AddButton(QWidget* row, const char* name, const QString& caption, std::function<void()> onClick,
                         int tag = 0, const QString& hint = {});
  void Add(const QString& line);
  void Add(const std::string& line) { Add(QString::fromStdString(line)); }
  void Add(const char* line) { Add(QString(line)); }
  int Account() const;
  TDM_BS2API& BS2() const;
  void FreeFactorialRequest(const std::string& address, const QString& body);
  void FreeBS2Request(const std::string& address, const QString& body);

  BS2Client gAPI_;
  QComboBox* cbx_select_account_test_ = nullptr;
  QComboBox* cbx_select_account_test_other_ = nullptr;
  QComboBox* CE_test_endpoint_url_ = nullptr;
  QLineEdit* E_test_employee_id_ = nullptr;
  QLineEdit* E_test_observations_ = nullptr;
  QLineEdit* E_test_csn_card_ = nullptr;
  QLineEdit* E_test_project_id_ = nullptr;
  QLineEdit* E_test_other_employee_id_ = nullptr;
  QPlainTextEdit* M_test_endpoint_body_ = nullptr;
  QPlainTextEdit* M_test_ = nullptr;
  QMenu* PUpMnu_clock_in_ = nullptr;
  QMenu* PUpMnu_clock_out_ = nullptr;
};
