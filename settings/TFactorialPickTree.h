// A tab that lets the administrator pick, per Factorial account, items of one Factorial list: a
// tree with check boxes, one root per account (text: the account name, tag: its number) and one
// child per item (text: the item's display member, tag: its "id"). The checked children of
// account n are stored as the string value <selection prefix><n>, their ids joined by "," in
// tree order ("12,40"; "" when none). The locations, legal-entities and sanctions tabs are this
// design with their own list, member, values and failure rule (TLocationLBI, TLegalEntitiesLBI,
// TAbsencesAsSanctions); the two filter tabs also carry one Boolean check box (`cb`).
#pragma once

#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QTreeWidget;
class QTreeWidgetItem;

class TFactorialPickTree : public QWidget {
  Q_OBJECT
 public:
  struct Design {
    const char* className;        // the tab's objectName
    const char* endpointSetting;  // path setting of the account request ("endpoint_locations")
    const char* query;            // appended to the path ("" or "?active=true")
    const char* displayMember;    // member shown as a child's text ("name")
    const char* selectionPrefix;  // stored selection of account n: prefix + n
    const char* checkBoxName;     // Boolean value of `cb`; nullptr: the tab has no check box
    const char* checkBoxCaption;
    const char* loadErrorPrefix;  // what the loader puts before a failed upload's text
    // Legal entities: a failing element ends the upload, the tree's redrawing is suspended while
    // an account is built, and after an incomplete upload no check change is stored.
    bool strict;
  };

  TFactorialPickTree(const Design& design, const QString& header, QWidget* parent = nullptr);

  // Takes the check-change handler off and removes every item.
  void Clean();
  // One root per item of `accounts` (item i is account i + 1), each with the children of that
  // account's Factorial list (DM_apiFACTORIAL), checked as stored, and expanded; then the check
  // box is set from its stored value (false when missing or unreadable) without storing it.
  // A failing request ends the upload and throws its text. An element without a valid id (a
  // decimal integer, as text or number) or without a text display member ends its account's
  // children: the other tabs go on with the next account and throw, after the last one, one text
  // naming every such element; the strict tab throws at once. The redraw is restored on every path.
  void Upload(QComboBox* accounts);

  const Design& design() const { return design_; }
  QTreeWidget* tv = nullptr;
  QCheckBox* cb = nullptr;

 private:
  void BuildAccount(int account, const QString& accountName, QStringList& failures);
  void AttachCheckHandler();
  // The tree's check-change handler: stores the selection of the account whose child changed
  // (a root that got checked is unchecked), keeping its stored ids that no child shows.
  void ChangeCheck(QTreeWidgetItem* item);
  void SelectedChange(bool checked);

  Design design_;
  QMetaObject::Connection checkHandler_;
  bool complete_ = false;
};
