/*
 * Builds a check tree from one request per account and keeps it in step with the comma-separated
 * ids in the registry: an upload checks the children from the stored text, and a later check
 * change writes the text again. The change handler is detached while items are built, since
 * setting a check state would otherwise count as a user's change and be stored. An upload only
 * adds roots, so the tree has to be cleaned before it is filled again.
 */
#include "TFactorialPickTree.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BoundedJson.h"
#include "FactorialIds.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_apiFACTORIAL.h"
#include "TGuard.h"

namespace {

using Json = nlohmann::ordered_json;

// Holds the account number on a root and the item id on a child, both as text in column 0.
constexpr int kTagRole = Qt::UserRole;

QString TagOf(const QTreeWidgetItem* item) { return item->data(0, kTagRole).toString(); }

std::string StoredSelection(const std::string& name) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  return reg.TryReadString(name).value_or("");
}

QStringList SplitIds(const std::string& stored) {
  // Skipping empty parts makes an empty stored text give no ids instead of one empty id.
  return QString::fromStdString(stored).split(',', Qt::SkipEmptyParts);
}

// The elements of a reply's "data" list; anything else is a failure of the request.
Json DataOf(const std::string& reply) {
  Json document = boundedjson::Parse(reply);
  if (!document.is_object() || !document.contains("data") || !document["data"].is_array()) {
    // Only the first 200 bytes of the reply go into the message, which keeps a large reply from
    // filling it.
    throw std::runtime_error("the reply holds no \"data\" list: " + reply.substr(0, 200));
  }
  return document["data"];
}

// Runs `restore` when the scope ends, on every path.
template <class F>
class OnScopeExit {
 public:
  explicit OnScopeExit(F restore) : restore_(std::move(restore)) {}
  ~OnScopeExit() { restore_(); }
  // A copy would run the restore a second time, so copying is ruled out.
  OnScopeExit(const OnScopeExit&) = delete;
  OnScopeExit& operator=(const OnScopeExit&) = delete;

 private:
  F restore_;
};

}  // namespace

TFactorialPickTree::TFactorialPickTree(const Design& design, const QString& header, QWidget* parent)
    : QWidget(parent), design_(design) {
  setObjectName(design.className);
  setWindowTitle(header);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tv = new QTreeWidget(this);
  tv->setObjectName("tv");
  tv->setHeaderHidden(true);
  layout->addWidget(tv, 1);
  if (design.checkBoxName) {
    cb = new QCheckBox(QString::fromUtf8(design.checkBoxCaption), this);
    cb->setObjectName(design.checkBoxName);
    cb->setFixedHeight(30);
    cb->setContentsMargins(8, 0, 0, 0);
    layout->addWidget(cb);
  }
}

void TFactorialPickTree::Clean() {
  QObject::disconnect(checkHandler_);
  // Until the next upload completes, a strict tab stores no check change.
  complete_ = false;
  tv->clear();
}

void TFactorialPickTree::AttachCheckHandler() {
  // Dropping the old connection first keeps it to one however many accounts are built; a second
  // one would store each change twice.
  QObject::disconnect(checkHandler_);
  checkHandler_ = connect(tv, &QTreeWidget::itemChanged, this,
                          [this](QTreeWidgetItem* item, int) { Guarded([&] { ChangeCheck(item); }); });
}

void TFactorialPickTree::Upload(QComboBox* accounts) {
  complete_ = false;
  QStringList failures;
  for (int index = 0; index < accounts->count(); ++index) {
    BuildAccount(index + 1, accounts->itemText(index), failures);
  }
  if (cb) {
    // Must precede setChecked, or loading the value would store it again. It also prevents a
    // second connection when the tab is uploaded repeatedly.
    cb->disconnect(this);
    bool stored = false;
    {
      TAPIRegistry reg(Parameters::ConfigKey, true);
      stored = reg.TryReadBool(design_.checkBoxName).value_or(false);
    }
    cb->setChecked(stored);
    connect(cb, &QCheckBox::toggled, this, [this](bool checked) { Guarded([&] { SelectedChange(checked); }); });
  }
  // Reached only when no account threw. A tab that is not strict also gets here with failures
  // collected, which are raised last so that all accounts are shown first.
  complete_ = true;
  if (!failures.isEmpty()) throw std::runtime_error(failures.join("\r\n").toStdString());
}

void TFactorialPickTree::BuildAccount(int account, const QString& accountName, QStringList& failures) {
  const std::string path = TAPIRegistry::GetString(Parameters::ConfigKey, design_.endpointSetting) + design_.query;
  // The request comes before any change to the tree, so a failing one adds no root for its account
  // and leaves the handler as it was.
  const Json data = DataOf(DM_apiFACTORIAL->Get(account, path, false));

  QObject::disconnect(checkHandler_);
  if (design_.strict) tv->setUpdatesEnabled(false);
  // Runs on normal return and on a throw alike, so redrawing and the handler come back even when a
  // strict tab stops halfway through the children.
  OnScopeExit restore([this] {
    if (design_.strict) tv->setUpdatesEnabled(true);
    AttachCheckHandler();
  });

  auto* root = new QTreeWidgetItem(tv, QStringList{accountName});
  root->setData(0, kTagRole, QString::number(account));
  root->setFlags(root->flags() & ~Qt::ItemIsUserCheckable);
  // The commas at both ends let an id be searched as a whole: stored "12,40" becomes ",12,40,",
  // where ",12," is found but ",2," is not.
  const std::string selection =
      "," + StoredSelection(design_.selectionPrefix + std::to_string(account)) + ",";

  for (std::size_t i = 0; i < data.size(); ++i) {
    const Json& element = data[i];
    const std::optional<std::int64_t> id = factorialid::OfMember(element, "id");
    const bool shown = element.is_object() && element.contains(design_.displayMember) &&
                       element[design_.displayMember].is_string();
    if (!id || !shown) {
      const QString failure = QString("account \"%1\": element %2 has no valid %3: %4")
                                  .arg(accountName)
                                  .arg(i + 1)
                                  .arg(!id ? "\"id\"" : QString("\"%1\"").arg(design_.displayMember))
                                  .arg(QString::fromStdString(element.dump()).left(200));
      if (design_.strict) throw std::runtime_error(failure.toStdString());
      failures << failure;
      // The remaining elements get no child. Their stored ids survive a later check change,
      // because ChangeCheck keeps ids that no child shows.
      break;
    }
    const std::string idText = std::to_string(*id);
    auto* child = new QTreeWidgetItem(root, QStringList{QString::fromStdString(element[design_.displayMember].get<std::string>())});
    child->setData(0, kTagRole, QString::fromStdString(idText));
    child->setFlags(child->flags() | Qt::ItemIsUserCheckable);
    child->setCheckState(0, selection.find("," + idText + ",") != std::string::npos ? Qt::Checked : Qt::Unchecked);
  }
  root->setExpanded(true);
}

void TFactorialPickTree::ChangeCheck(QTreeWidgetItem* item) {
  // After an upload that stopped early the tree may lack children or whole accounts, so a strict
  // tab leaves the stored selection untouched.
  if (design_.strict && !complete_) return;
  QTreeWidgetItem* root = item->parent() ? item->parent() : item;
  // Unchecking the root below would emit itemChanged and enter this handler again.
  const QSignalBlocker blocker(tv);
  if (root->checkState(0) == Qt::Checked) root->setCheckState(0, Qt::Unchecked);

  QStringList shown;
  QStringList selected;
  for (int i = 0; i < root->childCount(); ++i) {
    const QTreeWidgetItem* child = root->child(i);
    shown << TagOf(child);
    if (child->checkState(0) == Qt::Checked) selected << TagOf(child);
  }
  const std::string name = design_.selectionPrefix + TagOf(root).toStdString();
  // Adds back stored ids without a child, behind the checked ones. With "12,40,77" stored and
  // children 12 and 40, unchecking 40 stores "12,77". The second test drops repeated ids.
  for (const QString& id : SplitIds(StoredSelection(name))) {
    if (!shown.contains(id) && !selected.contains(id)) selected << id;
  }
  TAPIRegistry::SetString(Parameters::ConfigKey, name, selected.join(',').toStdString());
}

void TFactorialPickTree::SelectedChange(bool checked) {
  TAPIRegistry::SetBool(Parameters::ConfigKey, design_.checkBoxName, checked);
}
