/*
 * Builds a settings page with one numbered tab per stored endpoint, followed by a "-" and a "+"
 * tab that act as buttons. Upload finds the endpoints by reading other-api-url-1, other-api-url-2
 * and so on up to the first empty one, so the numbers must have no gaps, and only the last
 * endpoint can be removed. Url texts and group ticks are written to the registry as they change,
 * under the setting name that the widget or tree item carries with it. The group trees are filled
 * from BioStar 2 and show the stored ticks.
 */
#include "TAPIOthersTI.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <map>
#include <vector>

#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TGuard.h"
#include "TRegControls.h"
#include "QtText.h"

namespace {

constexpr const char* kPrefix = "other";
constexpr int kNameRole = Qt::UserRole;
constexpr int kIdRole = Qt::UserRole + 1;
constexpr int kUpperAreaHeight = 190;
constexpr int kMargin = 11;
constexpr int kHelpHeight = 40;
constexpr int kRefreshSize = 30;

QString Numbered(const QString& name, int i) { return name + QString::number(i); }
// TreeName(2) is "other-usergroups-2"; it serves as the widget's object name and as the prefix of
// its groups' setting names.
QString TreeName(int i) { return Numbered(QString(kPrefix) + "-usergroups-", i); }
QString UrlName(int i) { return Numbered(QString(kPrefix) + "-api-url-", i); }

void StoreString(const QString& name, const QString& value) {
  TAPIRegistry(Parameters::ConfigKey, true).WriteString(Std(name), Std(value));
}

}  // namespace

TAPIOthersTI::TAPIOthersTI(QWidget* _AOwner, const QString& _header, TDM_BS2API* _gAPI)
    : QWidget(_AOwner), header_(_header), AOwner(_AOwner), gAPI(_gAPI) {
  setObjectName("TAPIOthersTI");
  setWindowTitle(_header);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  SB = new QScrollArea(this);
  SB->setObjectName("SB");
  SB->setWidgetResizable(true);
  layout->addWidget(SB);
}

void TAPIOthersTI::Upload() {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(content);
  tabs_->setObjectName(QString("TC_") + kPrefix);
  tabs_->setProperty("TagString", kPrefix);
  layout->addWidget(tabs_, 1);

  auto* help = new QLabel(content);
  help->setObjectName(QString(kPrefix) + "-api-help");
  help->setTextFormat(Qt::PlainText);  // shows every "&" as it is
  help->setWordWrap(true);
  help->setFixedHeight(kHelpHeight);
  help->setContentsMargins(kMargin, 0, kMargin, 0);
  help->setText(kPlaceholderHelp);
  layout->addWidget(help);
  // The scroll area takes ownership of the content and deletes any content set before.
  SB->setWidget(content);

  for (int i = 1;; ++i) {
    const QString url = Q(reg.TryReadString(Std(UrlName(i))).value_or(""));
    // A missing url and an empty one both end the list, which is how a removed endpoint disappears
    // from it.
    if (url.isEmpty()) break;
    tabs_->addTab(AddApiTab(reg, i, url), QString::number(i));
  }
  tabs_->addTab(new QWidget, "-");
  tabs_->addTab(new QWidget, "+");
  // Connected only after all tabs are in place, because adding the first tab to an empty
  // QTabWidget already changes the current index and would run ApiTabsChange on a half-built row.
  connect(tabs_, &QTabWidget::currentChanged, this, GuardedSlot([this] { ApiTabsChange(); }));
}

// Serves both stored endpoints, where defaultTemplate is the url just read, and new ones, where it
// is the template for a fresh endpoint. AddUrlMemo prefers a stored url over it.
QWidget* TAPIOthersTI::AddApiTab(TAPIRegistry& reg, int i, const QString& defaultTemplate) {
  auto* page = new QWidget;
  page->setObjectName(Numbered(QString(kPrefix) + "-tab-", i));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* upper = new QWidget(page);
  upper->setFixedHeight(kUpperAreaHeight);
  layout->addWidget(upper);

  TRegControls controls(this);
  controls.AddComboBox(reg, upper, Numbered("other-api-auth-", i), "Auth", "NoAuth;BasicAuth", 16, 11, 80, "");
  controls.AddEdit(reg, upper, Numbered("other-api-basic-auth-username-", i), "Username", "", 106, 11, 176, false);
  controls.AddEdit(reg, upper, Numbered("other-api-basic-auth-password-", i), "Password", "", 16, 60, 236, true);
  controls.AddEdit(reg, upper, Numbered("other-devices-", i), "Devices", "", 16, 109, 266, false);
  AddUserGroupTree(upper, i, 292, 11, 143, 175, 9);

  auto* memoBox = new QVBoxLayout;
  memoBox->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  memoBox->addWidget(AddUrlMemo(reg, i, defaultTemplate));
  layout->addLayout(memoBox, 1);
  return page;
}

QPlainTextEdit* TAPIOthersTI::AddUrlMemo(TAPIRegistry& reg, int i, const QString& defaultTemplate) {
  auto* memo = new QPlainTextEdit;
  memo->setObjectName(UrlName(i));
  memo->setProperty("TagString", UrlName(i));
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  const QString stored = Q(reg.TryReadString(Std(UrlName(i))).value_or(""));
  memo->setPlainText(stored.isEmpty() ? defaultTemplate : stored);
  // A new endpoint's template is stored at once, without waiting for an edit: endpoints are
  // counted by their non-empty urls, so an unstored one would be missing at the next Upload.
  if (stored.isEmpty() && !defaultTemplate.isEmpty()) reg.WriteString(Std(UrlName(i)), Std(defaultTemplate));
  // Connected after the text is set, so that filling the memo does not count as an edit.
  connect(memo, &QPlainTextEdit::textChanged, memo, GuardedSlot([memo] { RegMemoChangeTracking(*memo); }));
  return memo;
}

void TAPIOthersTI::RegMemoChangeTracking(QPlainTextEdit& memo) {
  const QString text = memo.toPlainText();
  // An empty url would end the numbering and hide this endpoint and those after it, so clearing
  // the memo leaves the last non-empty text stored.
  if (text.isEmpty()) return;
  StoreString(memo.property("TagString").toString(), text);
}

void TAPIOthersTI::AddUserGroupTree(QWidget* parent, int i, int x, int y, int width, int height, int fontSize) {
  auto* tree = new QTreeWidget(parent);
  tree->setObjectName(TreeName(i));
  tree->setProperty("TagString", TreeName(i));
  tree->setHeaderHidden(true);
  tree->setSelectionMode(QAbstractItemView::MultiSelection);
  QFont font = tree->font();
  font.setPixelSize(fontSize);
  tree->setFont(font);
  tree->setGeometry(x, y, width, height);

  auto* refresh = new QPushButton(QString::fromUtf8("\u21BB"), parent);
  refresh->setObjectName(TreeName(i) + "-refresh");
  refresh->setToolTip("Refresh");
  // The button sits 2 pixels right of the tree: with x 292 and width 143 it starts at 437.
  refresh->setGeometry(x + width + 2, y, kRefreshSize, kRefreshSize);
  connect(refresh, &QPushButton::clicked, this, GuardedSlot([this, tree] { FillUserGroupTree(*tree); }));
  try {
    // Only this first fill swallows a failure, so that the page can still be built; one raised by
    // the refresh button goes to GuardedSlot.
    FillUserGroupTree(*tree);
  } catch (const std::exception&) {
    // BioStar 2 not reachable: the tree stays empty and the stored choices stay as they are.
  }
}

void TAPIOthersTI::UserGroupTreeRefreshClick(int i) {
  if (QTreeWidget* tree = UserGroupTree(i)) FillUserGroupTree(*tree);
}

void TAPIOthersTI::FillUserGroupTree(QTreeWidget& tree) {
  const QString prefix = tree.property("TagString").toString();
  // Each fill connects the handler again at its end. Without this line a refreshed tree would hold
  // several handlers and write each tick several times.
  disconnect(&tree, &QTreeWidget::itemChanged, nullptr, nullptr);
  tree.clear();
  // Without an API object the tree is left empty.
  if (!gAPI) return;
  TResponse response;
  T2UserGroups groups;
  gAPI->BS2_getUserGroups(response, groups);

  // Every group first, then each under its parent, so that a group listed before its parent
  // still finds it; a group without a listed parent goes to the root.
  auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  std::map<std::string, QTreeWidgetItem*> byId;
  std::vector<std::pair<const T2UserGroup*, QTreeWidgetItem*>> order;
  for (const auto& group : groups.userGroup) {
    // When an id is listed twice the first group wins, so each setting name belongs to one item.
    if (byId.count(group->Id()) != 0) continue;
    auto* item = new QTreeWidgetItem(QStringList{Q(group->Name())});
    // Group 5 in the tree of endpoint 1 gets "other-usergroups-1-5", the name its tick is stored
    // under.
    const QString name = prefix + "-" + Q(group->Id());
    item->setData(0, kNameRole, name);
    item->setData(0, kIdRole, Q(group->Id()));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // A group without a stored tick, or with no settings key at all, starts ticked; only a stored
    // false unticks it.
    const bool ticked = reg ? reg->TryReadBool(Std(name)).value_or(true) : true;
    item->setCheckState(0, ticked ? Qt::Checked : Qt::Unchecked);
    byId[group->Id()] = item;
    order.emplace_back(group.get(), item);
  }
  for (const auto& [group, item] : order) {
    auto parent = byId.find(group->ParentId());
    // A group that names itself as parent goes to the root, since an item cannot be its own child.
    if (group->ParentId() != group->Id() && parent != byId.end()) {
      parent->second->addChild(item);
    } else {
      tree.addTopLevelItem(item);
    }
  }
  tree.expandAll();
  // Connected last, so that building the items writes nothing. The tree is the context object, so
  // the connection ends with it.
  connect(&tree, &QTreeWidget::itemChanged, &tree,
          [](QTreeWidgetItem* item) { Guarded([item] { UserGroupTreeChangeCheck(item); }); });
}

// Stores the tick of this one item; parents and children keep theirs.
void TAPIOthersTI::UserGroupTreeChangeCheck(QTreeWidgetItem* item) {
  TAPIRegistry(Parameters::ConfigKey, true)
      .WriteBool(Std(item->data(0, kNameRole).toString()), item->checkState(0) == Qt::Checked);
}

void TAPIOthersTI::ApiTabsChange() {
  // With 3 endpoints the tabs 0 to 2 are theirs, "-" is at 3 and "+" at 4. The count is taken
  // before any tab is added or removed, and both branches use it.
  const int endpoints = EndpointTabs();
  const int index = tabs_->currentIndex();
  const QSignalBlocker guard(tabs_);  // the changes made here are not handled again
  // With no endpoints "-" is tab 0, and selecting it does nothing.
  if (index == endpoints && endpoints > 0) {
    QWidget* last = tabs_->widget(endpoints - 1);
    tabs_->removeTab(endpoints - 1);
    // removeTab only takes the page out of the widget, so it is deleted here together with its
    // tree and memo; UserGroupTree then no longer finds them.
    delete last;
    // Emptying the url is what removes the endpoint from the list. Its other settings are not
    // touched and show again if the number is reused.
    StoreString(UrlName(endpoints), "");
    tabs_->setCurrentIndex(0);
  } else if (index == endpoints + 1) {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    const int i = endpoints + 1;
    // Inserting at index endpoints puts the page just before "-": with 3 endpoints the new one is
    // number 4 at index 3.
    tabs_->insertTab(endpoints, AddApiTab(reg, i, kNewEndpointTemplate), QString::number(i));
    tabs_->setCurrentIndex(endpoints);
  }
}

int TAPIOthersTI::EndpointTabs() const { return tabs_->count() - 2; }

// Searches by object name at any depth, and gives nullptr when there is no tab with that number.
QTreeWidget* TAPIOthersTI::UserGroupTree(int i) const { return findChild<QTreeWidget*>(TreeName(i)); }

QTreeWidgetItem* TAPIOthersTI::UserGroupItem(int i, const QString& gid) const {
  QTreeWidget* tree = UserGroupTree(i);
  if (!tree) return nullptr;
  const QString name = TreeName(i) + "-" + gid;
  // The iterator also visits nested groups, so a group is found at any level of the tree.
  for (QTreeWidgetItemIterator it(tree); *it; ++it) {
    if ((*it)->data(0, kNameRole).toString() == name) return *it;
  }
  return nullptr;
}

// Counts by the same rule as Upload, for any prefix: "other" gives the numbers of this page's
// tabs. Items are appended to those already in cbx, and the first is selected, or none when the
// box is empty.
void TAPIOthersTI::API_Multi_APIurl_GetList(const QString& _nom, QComboBox& cbx) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  for (int i = 1;; ++i) {
    if (reg.TryReadString(Std(_nom + "-api-url-" + QString::number(i))).value_or("").empty()) break;
    cbx.addItem(QString::number(i));
  }
  cbx.setCurrentIndex(cbx.count() > 0 ? 0 : -1);
}
