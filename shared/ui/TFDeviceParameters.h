// The two modal dialogs of one form (objectName "TFDeviceParameters"), each opened by a class
// function through Dialogs().Exec:
// - the start-date dialog (page TI_StartReadingDateFrom: DateEdit, TimeEdit,
//   btnOk_StartReadingDateFrom) asks for a moment;
// - the key editor (page TI_SelectClockType: the rows of LB_ClockType, btnCancel, btnOk) edits
//   one device's T&A settings on the BioStar 2 server (mode TnaMode, fixed key TnaFixedCode,
//   switch TnaRequired, one label edit TnaDeviceLabel_<k> per key) and the key mapping that
//   TDeviceBlock reads (per key k the combos <D>_tnakey_<k>_url, _leave_type_id, _location_id and
//   _observation, named after the value they store; header combos LocationToFactorial and
//   ObsToFactorial choose one entry for every key).
// Both run on the GUI thread; the settings values they touch are those of Parameters::ConfigKey.
#pragma once

#include <QDialog>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimeEdit;
class QToolButton;
class QVBoxLayout;
class TTnaKey;

// A choice list handed from the settings loader to the devices tab, its device blocks and the key
// editor; shared, never changed after it is built. nullptr: the list is not given and the key
// editor leaves its column out.
using TJsonArray = std::shared_ptr<const nlohmann::ordered_json>;

// The five lists of the key editor: the punch-type catalogue ("id", "url", "text", "icon"), the
// break configurations ("id", "name"), the projects and subprojects ("id", "name", a subproject
// also "project_id", right after its project), the leave types and the locations ("id", "name",
// "<none>" with id "0" first). Ids may be JSON strings or numbers.
struct TKeyEditorLists {
  TJsonArray tipus_fitxatges;
  TJsonArray clock_type;
  TJsonArray projects_list;
  TJsonArray leave_types;
  TJsonArray locations;
};

class TFDeviceParameters : public QDialog {
  Q_OBJECT
 public:
  // The start-date dialog with caption `_device`, proposing `_dh` (ISO 8601, shown in local time;
  // today and the current time when it is not a moment, such as "--"). Afterwards `_dh` is the
  // chosen local moment as ISO 8601 with milliseconds and the local offset. True when confirmed.
  static bool Execute_StartReadingDateFrom(QWidget* _Owner, const QString& _device, QString& _dh);

  // The key editor of device `_dev_id` for keys 0 to `_num_tnakeys`, with the device's T&A
  // settings as BioStar 2 returned them; `_dev_status` true for an active device. On OK after a
  // change it stores the mapping values whose combo was changed (or whose row was moved) and
  // returns the T&A configuration body {"Device":{"tna":{"mode","fixed_code","required",
  // "tna_keys":[{"label"}..]}}} (compact; labels only for an active device); otherwise "".
  // A build failure is shown as "Error on \"TFDeviceParameters.Execute_SelectEditFullDeviceParameters\": "
  // + its text; the editor then shows what was built with its Ok button disabled.
  static QString Execute_SelectEditFullDeviceParameters(
      QWidget* _Owner, const QString& _dev_id, const QString& _dev_name, const QString& _tna_mode,
      int _tna_fixed_code, bool _tna_required, const std::vector<std::unique_ptr<TTnaKey>>& _tnaKeys,
      bool _dev_status, const TKeyEditorLists& _lists, bool _observations, int _num_tnakeys);

  // Key editor: moves the key row at list position `from` to position `to` (0 = the row of key
  // 0), as a drop of one row onto another does: the rows in between shift by one, every row of
  // the range is marked as changed and takes the key number of its new position, so its label and
  // mapping move with it. Refused (false) for an inactive device or a position out of range.
  bool MoveRow(int from, int to);
  // Whether anything was changed in the key editor.
  bool TnaModified() const { return tnaModified; }
  // Positions of the mode combo's entries.
  enum TnaMode { kNotUse = 0, kByUser = 1, kBySchedule = 2, kLastChoice = 3, kFixed = 4 };

 private:
  // One key row: its controls, its key number and the mapping stored for it when the editor
  // opened (a moved row that the administrator left alone stores these under its new number).
  struct KeyRow {
    QWidget* widget = nullptr;
    QLabel* number = nullptr;
    QLineEdit* label = nullptr;
    QString initialLabel;
    QComboBox* punchType = nullptr;
    QComboBox* leaveType = nullptr;
    QComboBox* location = nullptr;
    QComboBox* observation = nullptr;
    int key = 0;
    bool moved = false;
    std::string url, id, leaveTypeId, locationId;
    int obs = 0;
  };

  explicit TFDeviceParameters(QWidget* owner);
  void BuildStartDatePage();
  void BuildKeyEditorPage();

  // Key editor building.
  void BuildHeader(const QString& tnaMode, int fixedCode, bool required);
  void BuildKeyRow(int key, const std::vector<std::unique_ptr<TTnaKey>>& tnaKeys);
  void FillPunchTypeCombo(QComboBox* combo) const;
  void SelectStoredEntries(KeyRow& row);
  void AttachRowHandlers(KeyRow& row);
  void RenameRow(KeyRow& row);

  // Marking changes.
  void TnaModified_ChangeToRed(QComboBox* combo);
  void TnaModified_ChangeToRed(QLineEdit* edit);
  void TnaMode_Change();
  void Tna_Change();
  void AllCombobox_to_TACloudApp_Change(QComboBox* header, QComboBox* KeyRow::*column);
  void MarkRowMoved(KeyRow& row);

  // Closing.
  bool ConfirmDropChanges();
  void StoreChangedValues();
  void StoreRow(const KeyRow& row);
  std::string TnaBody() const;
  void StoreSize(const QString& formName) const;

  bool tnaModified = false;
  bool active_ = false;
  QString devId_;
  TKeyEditorLists lists_;
  bool observations_ = false;

  QStackedWidget* TC = nullptr;
  QWidget* TI_StartReadingDateFrom = nullptr;
  QDateEdit* DateEdit = nullptr;
  QTimeEdit* TimeEdit = nullptr;
  QWidget* TI_SelectClockType = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QComboBox* modeCombo_ = nullptr;
  QComboBox* fixedCombo_ = nullptr;
  QLabel* requiredCaption_ = nullptr;
  QCheckBox* requiredSwitch_ = nullptr;
  QComboBox* locationHeader_ = nullptr;
  QComboBox* observationHeader_ = nullptr;
  QPushButton* btnOk = nullptr;
  std::vector<KeyRow> rows_;
};
