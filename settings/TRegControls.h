// The builders of the controls that are bound to one settings value each. A builder creates the
// control (with its caption label where it has one) at (x, y) inside the parent, fills it from
// the stored value, binds it to that value, and from then on the control writes the value at
// every change: there is no save button. The control's objectName, and its "TagString"
// property, are the value's name.
//
// Loading writes nothing: the control is filled with its signals blocked, then bound. A missing
// value takes the builder's default, which is written at once (an empty default writes nothing),
// so after a first start every bound value with a default exists.
//
// Builders run while a page is built, with the settings key open (the caller passes the open
// store); they raise any failure to the caller. The change handlers open the key for their one
// write; a failing write raises with the store's message, the control keeps its new content and
// the stored value its old one. Bound changes run the handlers under the slot guard, which
// shows the message.
#pragma once

#include <QString>
#include <QTime>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimeEdit;
class QWidget;
class TAPIRegistry;
class TComboBoxInternalLink;
class TEditNumeric;

enum class TOpenDialog_File_or_Directory { OD_File, OD_Directory, OD_Directory_File };

class TRegControls {
 public:
  // `owner` is the page whose linked combo boxes FillComboBoxInternalLink finds by name.
  explicit TRegControls(QWidget* owner);

  // A caption label at (x, y), 17 high (grown by (fontSize - 12) x 1.5 with a font size), named
  // <objectName>.
  QLabel* AddLabel(QWidget* parent, const QString& objectName, const QString& text, int x, int y, int width,
                   int fontSize = 0);

  // Labelled edit (the label, when not empty, above the edit). A password edit is masked, holds
  // the stored value unscrambled, stores it scrambled with the installation's security string,
  // and has an eye button (objectName "passwordeditbutton") that toggles only the masking.
  // "Tag" is 1 for a password edit, else 0. Every text change is written, also one made by code.
  QLineEdit* AddEdit(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& label,
                     const QString& def, int x, int y, int width, bool password, int fontSize = 0);
  // As AddEdit with a TEditNumeric of the given maximum length (0: no limit), no font size and no
  // eye button.
  TEditNumeric* AddEditNumeric(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& label,
                               const QString& def, int x, int y, int width, bool password, int maxLength);
  // A check box that stores its checked state as a Boolean; a missing value, or one that is not
  // a Boolean, takes the default, which is written at once.
  QCheckBox* AddCheckBox(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& caption,
                         bool def, int x, int y, int width);
  // A labelled time edit (hh:mm) that stores minutes of the day as an integer. "Tag" holds the
  // minimum as minutes of the day: a change below it is raised to it before it is stored; a
  // stored value below it shows as it is. A missing value, or one that is not an integer, takes
  // the default time, which is written at once.
  QTimeEdit* AddTimeEdit(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& label, int x,
                         int y, int width, QTime def, QTime minimum);
  // A plain, word-wrapping button bound to no value; onClick receives the button. Its "TagString"
  // and "Tag" properties are the given ones; the caller names it.
  QPushButton* AddButton(QWidget* parent, const QString& caption, const QString& tagString, int tag,
                         std::function<void(QPushButton&)> onClick, int x, int y, int height, int width);
  // A button, 38 high, whose caption is the stored path and whose click picks a new one (a file
  // for OD_File and OD_Directory_File, a folder for OD_Directory). A missing or empty value takes
  // the default as caption and writes it; for OD_Directory the default folder, for
  // OD_Directory_File the default's folder, is created when it does not exist.
  QPushButton* AddOpenDialogButton(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& def,
                                   int x, int y, int width, TOpenDialog_File_or_Directory kind);
  // A labelled combo box of the ";"-separated items (a trailing ";" gives a last, empty item)
  // that stores the selected item's text. The last item equal to the stored text is selected;
  // with none, the first item equal to a non-empty default is selected and written; otherwise
  // nothing is selected and nothing written.
  QComboBox* AddComboBox(TAPIRegistry& reg, QWidget* parent, const QString& name, const QString& label,
                         const QString& items, int x, int y, int width, const QString& def);
  // A labelled TComboBoxInternalLink named `name`, still empty (FillComboBoxInternalLink fills
  // it). The label shows `hint` as its tooltip when it is not empty.
  TComboBoxInternalLink* AddComboBoxInternalLink(QWidget* parent, const QString& name, const QString& label,
                                                 int x, int y, int width, bool labelAutoSize, int labelFontSize,
                                                 bool labelWordWrap, const QString& hint);
  // Fills the owner's linked combo box `name` with the items ("label#tag;label#tag..."), links
  // it to the owner's combo box `linkedName` when that is given (nothing more happens when that
  // combo box does not exist), and selects the last item whose tag equals the stored value, else
  // the first item labelled `defaultLabel`. Selecting writes that item's tag and applies the
  // link rule; with nothing selected nothing is written. An empty stored value of a name that
  // contains "factorial_id_to_biostar_" is taken from the legacy value "biostar-id", which is
  // deleted. No combo box of that name: nothing happens.
  void FillComboBoxInternalLink(TAPIRegistry& reg, const QString& name, const QString& items,
                                const QString& defaultLabel, const QString& linkedName,
                                const QString& si_origen_diferent_de, const QString& llavors_desti);

  // The change handlers the builders bind; each writes the control's value under its name.
  static void RegEditChangeTracking(QLineEdit& edit);
  static void RegCheckBoxChange(QCheckBox& box);
  static void RegTimeEditChange(QTimeEdit& edit);
  static void OpenFileDialogClick(QPushButton& button);
  static void OpenDirectoryDialogClick(QPushButton& button);
  // No item selected: nothing is written.
  static void RegComboBoxChange(QComboBox& combo);
  static void RegComboBoxInternalLinkChange(TComboBoxInternalLink& combo);
  // Toggles the masking of the edit that holds the eye button; writes nothing.
  static void Btn_password_showClick(QPushButton& eye);
  // Puts the eye button (objectName "passwordeditbutton") at the right end inside the edit,
  // bound to Btn_password_showClick.
  static QPushButton* AddEyeButton(QLineEdit& edit);

 private:
  QWidget* owner_;
};
