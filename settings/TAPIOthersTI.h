// The tab "Multi-API REST Call" of the application page (objectName "TAPIOthersTI"): the further
// REST endpoints that the service sends punches to. Its scroll box SB holds the inner tab control
// TC_other with one tab per endpoint i (1, 2, ... while other-api-url-<i> is not empty; page
// "other-tab-<i>"), then the tabs "-" (removes the last endpoint) and "+" (adds one), and below it
// the label "other-api-help" with the placeholders a template may use.
//
// An endpoint's tab: the "Auth" combo box (other-api-auth-<i>, nothing written until a choice),
// the "Username" edit, the scrambled "Password" edit with its eye button, the "Devices" edit
// (other-devices-<i>), the user-group tree "other-usergroups-<i>" with its refresh button
// "other-usergroups-<i>-refresh", and the URL memo "other-api-url-<i>". Every control writes its
// value at every change; a memo emptied by the user writes nothing (the last address stays, so
// the endpoints after it stay listed).
//
// The tree holds every BioStar 2 user group, each under its parent (a group whose parent is not
// listed sits at the root), ticked from other-usergroups-<i>-<gid> (ticked when missing); a tick
// change writes only that item's value. Each item carries its value name (Qt::UserRole) and its
// group id (Qt::UserRole + 1). GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

class QComboBox;
class QPlainTextEdit;
class QScrollArea;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class TAPIRegistry;
class TDM_BS2API;

class TAPIOthersTI : public QWidget {
  Q_OBJECT
 public:
  // The address a new endpoint starts from: a host that never resolves, so nothing leaves the
  // site until the administrator writes the real address.
  static constexpr const char* kNewEndpointTemplate =
      "https://example.invalid/test/punch?_emplNumLink=[user_id]&_jmgDateTime=[datetime;yyyy-mm-dd\"T\"hh:nn:ss]";
  static constexpr const char* kPlaceholderHelp =
      "https://.../api? v1=[user_id] & v2=[datetime;yyyy-mm-dd\"T\"hh:nn:ss] & v3=[tna_key] & v4=[observations] & "
      "v5=[user_group_id] & v6=[user_title] & v7=[device_id]";

  // `_gAPI` (may be null: the trees stay empty) reads the user groups.
  TAPIOthersTI(QWidget* _AOwner, const QString& _header, TDM_BS2API* _gAPI);

  QString Header() const { return header_; }

  // Builds the endpoint tabs from the settings, then "-" and "+". A failure of the settings is
  // raised with its text; a user-group list that cannot be read leaves that tree empty.
  void Upload();

  // Appends to `cbx` the numbers 1, 2, ... of the entries whose _nom + "-api-url-" + number is
  // not empty, up to the first empty one, and selects the first item (none without items).
  static void API_Multi_APIurl_GetList(const QString& _nom, QComboBox& cbx);

  QTabWidget* Tabs() const { return tabs_; }
  // The user-group tree of endpoint i, or null.
  QTreeWidget* UserGroupTree(int i) const;
  // The item of the tree of endpoint i for the group gid, or null.
  QTreeWidgetItem* UserGroupItem(int i, const QString& gid) const;

  // Fills the tree of endpoint i from BioStar 2 (every item recreated); a failing read raises
  // with its text and leaves the tree empty.
  void UserGroupTreeRefreshClick(int i);

 private:
  QWidget* AddApiTab(TAPIRegistry& reg, int i, const QString& defaultTemplate);
  void AddUserGroupTree(QWidget* parent, int i, int x, int y, int width, int height, int fontSize);
  QPlainTextEdit* AddUrlMemo(TAPIRegistry& reg, int i, const QString& defaultTemplate);
  void FillUserGroupTree(QTreeWidget& tree);
  void ApiTabsChange();
  int EndpointTabs() const;
  static void UserGroupTreeChangeCheck(QTreeWidgetItem* item);
  static void RegMemoChangeTracking(QPlainTextEdit& memo);

  QString header_;
  QScrollArea* SB = nullptr;
  QTabWidget* tabs_ = nullptr;
  QWidget* AOwner = nullptr;
  TDM_BS2API* gAPI = nullptr;
};
