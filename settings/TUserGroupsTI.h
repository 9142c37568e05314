// The tab "User Groups" of the application page (objectName "TUserGroupsTI"): the tree `tv` of
// the BioStar 2 user groups, each with a check box that stores whether the punch job takes the
// group's punches (userGroup_<gid>), and, when punch devices are chosen per group, one child per
// device selected on the devices tab (userGroup_<gid>_<did>). Each item carries its value name
// (Qt::UserRole) and its id (Qt::UserRole + 1, an integer). GUI thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

class QTreeWidget;
class QTreeWidgetItem;
class TDM_BS2API;

class TUserGroupsTI : public QWidget {
  Q_OBJECT
 public:
  // `_header` is the tab's text; `_user_group_regedit_name` the prefix of the group values
  // ("userGroup_"); `_select_punchdevices_on_usergrup_regedit_name` whether device children are
  // listed; `_device_regedit_name` the prefix of the device selections ("device_").
  TUserGroupsTI(QWidget* _AOwner, TDM_BS2API* _gAPI, const QString& _header, const QString& _user_group_regedit_name,
                bool _select_punchdevices_on_usergrup_regedit_name, const QString& _device_regedit_name);

  QString Header() const { return header_; }

  // Detaches the change handler and frees every item.
  void Clean();
  // Fills the tree from BioStar 2: every group under its parent (a group whose parent is not
  // listed sits at the root), ticked from its stored value or `default_is_checked`, and the
  // device children. A group list that fails, is refused or holds a group id that is not an
  // integer raises its text and leaves the tree empty; an empty list shows one line saying so; a
  // failing device list only leaves out the children. Writes nothing.
  void Upload(bool default_is_checked);
  // The check-change handler: writes every item again (its tick, and the companion values of a
  // ticked item, deleted for an unticked one).
  void TV_UserGroupsChange();

  QTreeWidget* Tree() const { return tv; }
  // The item whose value name is `name`, or null.
  QTreeWidgetItem* Item(const QString& name) const;

 private:
  void AddDeviceChildren(QTreeWidgetItem* group, const std::vector<std::pair<QString, QString>>& devices);
  QTreeWidgetItem* NewItem(const QString& name, const QString& text, int tag);

  QString header_;
  QTreeWidget* tv = nullptr;
  TDM_BS2API* gAPI = nullptr;
  QString user_group_regedit_name;
  bool select_punchdevices_on_usergrup_regedit_name = false;
  QString device_regedit_name;
  std::vector<QTreeWidgetItem*> created_;  // every item in creation order
};
