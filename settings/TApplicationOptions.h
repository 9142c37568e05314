// The options of the application page ("Configuration Parameters"): the list LB_aplicacio with
// its one item LBI_Config, whose rows are the options that steer the service's two jobs. Each
// control's objectName is the name of its value in the settings key; a change of a control is
// stored at once (check box: Boolean, combo: item index, edit: its text at every keystroke).
// The multi-account combo (CB_enable_multi_account) checks, for item 1, that BioStar 2 has the
// custom user field "ACCOUNT" and stores its id as CB_enable_multi_account_id.
#pragma once

#include <QScrollArea>
#include <QString>
#include <functional>

class QCheckBox;
class QComboBox;
class QLineEdit;
class TDM_BS2API;

class TApplicationOptions : public QScrollArea {
  Q_OBJECT
 public:
  // `bs2Client` gives the program's BioStar 2 client at the moment of a multi-account check
  // (nullptr while there is none: the check fails).
  explicit TApplicationOptions(std::function<TDM_BS2API*()> bs2Client, QWidget* parent = nullptr);

  // Puts every stored option into its control, in display order: a missing value, or one that
  // cannot be read as its kind, gives the option's default. A control whose state changes
  // stores its value through its own handler, as if the administrator had changed it; the photo
  // option is not read and stays unchecked and disabled. A stored multi-account mode 1 is
  // checked against BioStar 2 at every load: a definite "not found" switches to 0, a failing
  // check only relabels item 1 and keeps the stored mode and the selection. Options stored as
  // another kind are named afterwards in one message box.
  void LoadOptions();

 private:
  void AddCheckRow(const char* name, const char* caption);
  void AddComboRow(const char* name, const QStringList& items);
  void AddCheckEditRow(const char* checkName, const char* caption, const char* editName, const char* prompt,
                       bool digitsOnly);
  // The check boxes of the rows with an edit take the same width: the caption's 265 pixels, or
  // the widest caption where the font needs more.
  void AlignEditRows();
  QCheckBox* Check(const char* name) const;
  QLineEdit* Edit(const char* name) const;
  QComboBox* Combo(const char* name) const;

  // The multi-account mode for the combo's item `index` (the combo's change handler).
  void Btn_CampAssignat_Account_IdClick(int index);
  QString BaseCaption() const;

  std::function<TDM_BS2API*()> bs2Client_;
  QWidget* lbiConfig_ = nullptr;
  bool loading_ = false;
};
