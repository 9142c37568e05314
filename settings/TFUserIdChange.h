// The credential page's tool (objectName "FUserChange", class TFUserIdChange): moves the
// credentials of one BioStar 2 user (cards, fingerprint templates, faces, visual faces and PIN) to
// other users. The grid SG_Users lists the users of the root group in the order chosen in
// cb_order_by, filtered by E_filter; a click in the selection column marks the origin, then its
// destination (a PIN-only origin takes any number of destinations); Btn_change asks Yes/No and
// moves the credentials.
//
// The transfer reads the origin, empties it (not a PIN-only origin, which keeps its PIN), then
// writes the origin's credentials into each destination. Every answer is checked (code "0"): at
// the first refusal or failure it stops and raises a text of the code and the message of the last
// answer, on two lines, then the failing step; when the origin had been emptied its credentials
// are first written back to it and the text says whether that worked. An origin without
// credentials is refused before anything is written. The credentials themselves stay in memory:
// they never reach a log, a message or a file. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QToolButton;
class TDM_BS2API;
class TUser;

class TFUserIdChange : public QWidget {
  Q_OBJECT
 public:
  // Columns of SG_Users.
  enum Column { SC_id = 0, SC_name, SC_group, SC_identity, GC_selected, SC_only_pin, kColumnCount };
  // Selection states: no origin; origin marked and open for destinations; origin with its one
  // destination.
  enum State { kNoOrigin = -1, kOpen = 0, kClosed = 1 };
  // The text of a selection cell: the index of its picture in the frame's image list, empty when
  // the row is not marked.
  static constexpr const char* kOriginMark = "0";       // "trash-delete"
  static constexpr const char* kDestinationMark = "1";  // "add"
  // The item data role of a selection cell that holds its mark (the cell shows only the picture).
  static constexpr int kMarkRole = Qt::UserRole;
  // The item index of cb_order_by that Inicialitza selects.
  static constexpr int kDefaultOrder = 5;

  // What the summary column shows of a user's credentials.
  struct Credentials {
    int cards = 0;
    int fingerprints = 0;
    int faces = 0;
    int visualFaces = 0;
    bool pin = false;
    bool operatorLogin = false;  // "/OL": the user may log in as an operator
  };

  explicit TFUserIdChange(QWidget* parent = nullptr);

  // Sets the column headers, puts the twelve order choices into cb_order_by with the default
  // selected (no reload for that), then loads the users with `_gAPI` (not owned).
  void Inicialitza(TDM_BS2API* _gAPI);
  // Drops the marks (state kNoOrigin), empties the grid and fills it again from BioStar 2: the
  // users of group 1 in the chosen order ("ASC" sent as "false", "DESC" as "true"), each whose id
  // contains the filter text (same case) or whose name contains it (any case). A failing read is
  // silent: the grid keeps the rows added so far.
  void LoadUsers(TDM_BS2API* _gAPI);
  void Btn_FilterClick();
  // Marks or unmarks the row; only clicks in the column GC_selected count.
  void SG_UsersCellClick(int column, int row);
  // The transfer (see above); nothing without an origin and a destination, or when the answer to
  // the question is No. A failure raises its text (the button's slot shows and logs it); the marks
  // stay, and a destination already written leaves the list with its new summary.
  void Btn_changeClick();

  // "C.<cards>/FG.<templates>/FC.<faces>/VF.<visual faces>", then "/Pin" and "/OL" when set.
  static QString CredentialSummary(const Credentials& credentials);
  // A PIN and nothing else of the four counted kinds.
  static bool PinOnly(const Credentials& credentials);

  int Selected() const { return selected; }
  int OriginRow() const { return sel_origen_row; }
  const std::vector<int>& DestinationRows() const { return sel_desti_row; }
  // The frame's own page icon in its header (the main window binds and hides it).
  QToolButton* ImgAplicacio() const { return imgAplicacio; }

 private:
  struct Row {
    std::string userId;
    QString name;
    Credentials credentials;
  };
  class Transfer;

  void BuildControls();
  void AddRow(const TUser& user);
  void ShowCredentials(int row, const Credentials& credentials);
  void SetMark(int row, const QString& mark);
  QString Mark(int row) const;
  QString Shown(int row) const;  // "<id> - <name>" for the question and the messages
  QString Question() const;
  void Unmark(int row);
  // After a successful write to `row`: its mark cleared, its summary the origin's credentials
  // with its own "/OL", and it leaves the destination list.
  void DestinationDone(int row, const Credentials& given);
  void TransferDone(bool originEmptied);

  TDM_BS2API* gAPI = nullptr;
  int selected = kNoOrigin;
  int sel_origen_row = -1;
  std::vector<int> sel_desti_row;
  std::vector<Row> rows_;

  QLabel* L_header = nullptr;
  QWidget* R_header = nullptr;
  QLineEdit* E_filter = nullptr;
  QComboBox* cb_order_by = nullptr;
  QPushButton* Btn_Filter = nullptr;
  QToolButton* imgAplicacio = nullptr;
  QPushButton* Btn_change = nullptr;
  QTableWidget* SG_Users = nullptr;
};
