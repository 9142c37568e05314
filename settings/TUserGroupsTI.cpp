/*
 * Shows the user groups as a tree of check boxes and keeps their ticks in the settings. Upload
 * asks the server for the groups, builds and ticks the items, adds device children where wanted
 * and connects the change handler last; from then on a changed item makes TV_UserGroupsChange save
 * the whole tree. created_ lists the items for lookup and saving, while the tree owns them. Upload
 * only adds, so Clean has to run before the tree is filled again.
 */
#include "TUserGroupsTI.h"

#include <QRegularExpression>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>
#include <memory>
#include <stdexcept>

#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TDeviceBlock.h"
#include "TGuard.h"
#include "QtText.h"

namespace {

constexpr int kNameRole = Qt::UserRole;
constexpr int kTagRole = Qt::UserRole + 1;

std::string S(const QString& text) { return text.toStdString(); }

// Whether prefix + `text` would be a selection value (a group id, or a group id, "_" and a device
// id): such a companion is neither written nor deleted, so selections keep their meaning.
bool ClashesWithSelection(const QString& text) {
  // With the prefix "userGroup_", a group called "12" would give "userGroup_12", the tick of the
  // group with id 12, and "12_7" would hit a device tick. "Staff" does not match and is free to
  // use.
  static const QRegularExpression kSelectionSuffix("^[0-9]+(_[0-9]+)?$");
  return kSelectionSuffix.match(text).hasMatch();
}

// Restores the tree's drawing on every path.
struct UpdatesHeld {
  explicit UpdatesHeld(QWidget* widget) : widget_(widget) { widget_->setUpdatesEnabled(false); }
  ~UpdatesHeld() { widget_->setUpdatesEnabled(true); }
  QWidget* widget_;
};

}  // namespace

TUserGroupsTI::TUserGroupsTI(QWidget* _AOwner, TDM_BS2API* _gAPI, const QString& _header,
                             const QString& _user_group_regedit_name, bool _select_punchdevices_on_usergrup_regedit_name,
                             const QString& _device_regedit_name)
    : QWidget(_AOwner),
      header_(_header),
      gAPI(_gAPI),
      user_group_regedit_name(_user_group_regedit_name),
      select_punchdevices_on_usergrup_regedit_name(_select_punchdevices_on_usergrup_regedit_name),
      device_regedit_name(_device_regedit_name) {
  setObjectName("TUserGroupsTI");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tv = new QTreeWidget;
  tv->setObjectName("tv");
  tv->setHeaderHidden(true);
  layout->addWidget(tv);
}

QTreeWidgetItem* TUserGroupsTI::Item(const QString& name) const {
  for (QTreeWidgetItem* item : created_) {
    if (item->data(0, kNameRole).toString() == name) return item;
  }
  return nullptr;
}

void TUserGroupsTI::Clean() {
  disconnect(tv, &QTreeWidget::itemChanged, this, nullptr);
  tv->clear();
  // clear() has deleted the items, so the pointers kept here would dangle.
  created_.clear();
}

QTreeWidgetItem* TUserGroupsTI::NewItem(const QString& name, const QString& text, int tag) {
  auto* item = new QTreeWidgetItem(QStringList{text});
  item->setData(0, kNameRole, name);
  item->setData(0, kTagRole, tag);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(0, Qt::Unchecked);
  created_.push_back(item);
  return item;
}

void TUserGroupsTI::Upload(bool default_is_checked) {
  UpdatesHeld held(tv);
  TResponse response;
  T2UserGroups groups;
  gAPI->BS2_getUserGroups(response, groups);
  if (!response.ok) {
    throw std::runtime_error("BioStar 2 refused the user group list: " +
                             (response.message.empty() ? "code " + response.code : response.message));
  }
  // Checks every id before an item exists: a bad one raises here with nothing added to the tree,
  // and the same conversion below cannot fail.
  for (const auto& group : groups.userGroup) bs2json::IntegerOfText(group->Id(), "user group id");
  if (groups.userGroup.empty()) {
    // This line stays out of created_, so the change handler never saves it as a group.
    auto* none = new QTreeWidgetItem(QStringList{"BioStar 2 lists no user group."});
    none->setFlags(Qt::ItemIsEnabled);
    tv->addTopLevelItem(none);
  }

  // Every group first, then each under its parent, so that a group listed before its parent
  // still finds it; a group without a listed parent goes to the root.
  std::map<QString, QTreeWidgetItem*> byName;
  std::vector<std::pair<const T2UserGroup*, QTreeWidgetItem*>> order;
  for (const auto& group : groups.userGroup) {
    const QString name = user_group_regedit_name + Q(group->Id());
    // A repeated id keeps its first entry; a second item would share the value name.
    if (byName.count(name) != 0) continue;
    QTreeWidgetItem* item = NewItem(name, Q(group->Name()), bs2json::IntegerOfText(group->Id(), "user group id"));
    byName[name] = item;
    order.emplace_back(group.get(), item);
  }
  for (const auto& [group, item] : order) {
    auto parent = byName.find(user_group_regedit_name + Q(group->ParentId()));
    // A top group can name itself as parent, as T2UserGroup::Load arranges when the reply gives a
    // depth but no parent; the comparison keeps it from becoming its own child. An empty parent id
    // leaves just the prefix, which no item bears.
    if (group->ParentId() != group->Id() && parent != byName.end()) {
      parent->second->addChild(item);
    } else {
      tv->addTopLevelItem(item);
    }
  }

  std::vector<std::pair<QString, QString>> devices;  // selected devices: id, name
  bool withDevices = select_punchdevices_on_usergrup_regedit_name;
  if (withDevices) {
    try {
      TResponse devicesResponse;
      TDevices list;
      gAPI->getDevicesList(devicesResponse, list);
      withDevices = devicesResponse.ok;
      for (const auto& device : list.device) {
        if (TAPIRegistry::GetBool(Parameters::ConfigKey, S(device_regedit_name) + device->Id())) {
          devices.emplace_back(Q(device->Id()), Q(device->Name()));
        }
      }
    } catch (const std::exception&) {
      // An error halfway through would leave some devices gathered; dropping them avoids showing a
      // partial list under the groups.
      withDevices = false;
      devices.clear();
    }
  }

  auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  for (const auto& [group, item] : order) {
    // A stored value wins over the default: with default_is_checked true, a stored false gives an
    // unticked group and a missing value a ticked one.
    const bool ticked = reg ? reg->TryReadBool(S(item->data(0, kNameRole).toString())).value_or(default_is_checked)
                            : default_is_checked;
    item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
    item->setExpanded(true);
    if (withDevices) AddDeviceChildren(item, devices);
  }
  // Connected after the fill because setCheckState emits itemChanged; connected earlier, the ticks
  // set above would write the settings.
  connect(tv, &QTreeWidget::itemChanged, this, GuardedSlot([this] { TV_UserGroupsChange(); }));
}

void TUserGroupsTI::AddDeviceChildren(QTreeWidgetItem* group, const std::vector<std::pair<QString, QString>>& devices) {
  const QString groupName = group->data(0, kNameRole).toString();
  try {
    auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
    for (const auto& [id, name] : devices) {
      const QString childName = groupName + "_" + id;
      if (Item(childName) != nullptr) continue;
      // Converted before NewItem, so a bad id raises without leaving an unattached item in
      // created_.
      const int tag = bs2json::IntegerOfText(S(id), "device id");
      QTreeWidgetItem* child = NewItem(childName, name + "(" + id + ")", tag);
      group->addChild(child);
      child->setForeground(0, QColor(0x00, 0x00, 0xFF));
      QFont italic = child->font(0);
      italic.setItalic(true);
      child->setFont(0, italic);
      const bool ticked = reg && reg->TryReadBool(S(childName)).value_or(false);
      child->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
      child->setExpanded(true);
    }
  } catch (const std::exception&) {
    // The children of this group end here; the next group gets its own.
  }
}

// Ticked, group 12 "Staff" under the prefix "userGroup_" stores userGroup_12 = true,
// userGroup_12_name = "Staff" and userGroup_Staff = 12. Unticked, it stores userGroup_12 = false
// and loses the other two; the stored false keeps the next Upload from applying its default.
void TUserGroupsTI::TV_UserGroupsChange() {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  for (QTreeWidgetItem* item : created_) {
    const std::string name = S(item->data(0, kNameRole).toString());
    const bool ticked = item->checkState(0) == Qt::Checked;
    reg.WriteBool(name, ticked);
    const QString text = item->text(0);
    const std::string companion = S(user_group_regedit_name + text);
    const bool companionAllowed = !ClashesWithSelection(text);
    if (ticked) {
      reg.WriteString(name + "_name", S(text));
      if (companionAllowed) reg.WriteInteger(companion, item->data(0, kTagRole).toInt());
    } else {
      reg.DeleteValue(name + "_name");
      if (companionAllowed) reg.DeleteValue(companion);
    }
  }
}
