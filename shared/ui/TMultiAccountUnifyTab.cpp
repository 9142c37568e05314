/*
 * Builds the editor pages for unified items and writes every edit straight back to the store.
 * Upload makes one UnifyList per non-empty list; the list derives its account columns from the
 * bracketed names, then reads stored items 1, 2, ... until none is found and adds a UnifyRow for
 * each. A row keeps the item it was built from and writes the whole of it back at each change, so
 * members that have no combo survive. Row position and stored number go together (position + 1),
 * which is why rows are added and deleted only at the end.
 */
#include "TMultiAccountUnifyTab.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QVBoxLayout>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "FactorialIds.h"
#include "TGuard.h"
#include "TMultiAccountUnify.h"
#include "registry/RegistryStore.h"

namespace {

using Json = TMultiAccountUnifyTab::Json;
using Item = TMultiAccountUnify::Item;

constexpr int kRowHeight = 28;
constexpr int kNameWidth = 200;
constexpr int kAccountWidth = 250;
constexpr const char* kNoUse = "<no use>";
constexpr const char* kUnifyAccount = "unify";

struct Entry {
  QString caption;
  QString id;
};

// One account and its entries in list order. The entry ids are held as text, because they are
// compared with the stored ids and written back as text.
struct Column {
  QString account;
  std::vector<Entry> entries;
};

// The account columns of a list: the bracketed texts of the usable elements, a new column
// whenever the text differs from the previous usable element's.
std::vector<Column> ColumnsOf(const Json& list) {
  std::vector<Column> columns;
  if (!list.is_array()) return columns;
  for (const Json& element : list) {
    if (!element.is_object() || !element.contains("name") || !element["name"].is_string() || !element.contains("id")) {
      continue;
    }
    const QString name = QString::fromStdString(element["name"].get<std::string>());
    // The last bracket counts, so a name with brackets of its own keeps them: "Lunch [30] [Acme]"
    // gives account "Acme" and caption "Lunch [30]".
    const qsizetype open = name.lastIndexOf('[');
    if (open < 0 || !name.endsWith(']')) continue;
    // "Lunch [Acme]" has 12 characters with the bracket at 6, so this takes 12 - 6 - 2 = 4
    // characters from 7 on: "Acme".
    const QString account = name.mid(open + 1, name.size() - open - 2);
    if (account == kUnifyAccount) continue;
    if (columns.empty() || columns.back().account != account) columns.push_back({account, {}});
    QString caption = name.left(open);
    if (caption.endsWith(' ')) caption.chop(1);
    columns.back().entries.push_back({caption, QString::fromStdString(factorialid::Text(element["id"]))});
  }
  return columns;
}

QLabel* HeaderCell(const QString& text, int width, QWidget* parent) {
  auto* cell = new QLabel(text, parent);
  cell->setFixedWidth(width);
  cell->setAlignment(Qt::AlignCenter);
  cell->setStyleSheet("background-color: #DCDCDC; font-weight: bold; margin-left: 5px; margin-bottom: 5px;");
  return cell;
}

// The pointer leads into `item` and holds only until accountIds grows. nullptr means that the
// account has no member, which differs from a member with an empty id.
const std::string* StoredId(const Item& item, const std::string& account) {
  for (const auto& [name, id] : item.accountIds) {
    if (name == account) return &id;
  }
  return nullptr;
}

// Overwrites in place or appends, so the members keep their order and those of other accounts are
// untouched.
void SetStoredId(Item& item, const std::string& account, const std::string& id) {
  for (auto& [name, stored] : item.accountIds) {
    if (name == account) {
      stored = id;
      return;
    }
  }
  item.accountIds.emplace_back(account, id);
}

// One stored item: its name edit and one combo per account column, stored as a whole at every
// change of any of them.
class UnifyRow : public QFrame {
 public:
  // An empty `stored` stands for a value that could not be read as an item: the row then shows
  // blank and disabled but still takes up its number.
  UnifyRow(std::string kind, int number, const std::vector<Column>& columns, std::optional<Item> stored,
           QWidget* parent)
      : QFrame(parent), kind_(std::move(kind)), number_(number), valid_(stored.has_value()),
        stored_(stored.value_or(Item{})) {
    setObjectName(QString::fromStdString(TMultiAccountUnify::ValueName(kind_, number_)));
    setFixedHeight(kRowHeight);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    name_ = new QLineEdit(QString::fromStdString(stored_.name), this);
    name_->setObjectName(TMultiAccountUnify::kNameMember);
    name_->setFixedWidth(kNameWidth);
    layout->addWidget(name_);
    for (const Column& column : columns) AddCombo(column, *layout);
    layout->addStretch(1);
    if (!valid_) {
      setEnabled(false);
      setToolTip(QString("\"%1\" is not a valid unified item").arg(objectName()));
      return;
    }
    // Connected only after the edit has received its stored text, so building a row writes
    // nothing.
    connect(name_, &QLineEdit::textChanged, this, [this] { Guarded([this] { Store(); }); });
  }

  // Stores the row under its value name, replacing the value as a whole.
  void Store() {
    stored_.name = name_->text().toStdString();
    for (Cell& cell : cells_) {
      // Writing the combo here would replace an id that is not on offer with "<no use>".
      if (cell.keepsStoredId) continue;
      const int index = cell.combo->currentIndex();
      // "<no use>" carries a null string and is stored as ""; "0" is written only when the combo
      // has no current entry.
      SetStoredId(stored_, cell.account, index < 0 ? "0" : cell.combo->itemData(index).toString().toStdString());
    }
    TMultiAccountUnify::StoreItem(kind_, number_, stored_);
  }

 private:
  struct Cell {
    std::string account;
    QComboBox* combo;
    bool keepsStoredId;  // its stored id is not offered and the combo was not changed
  };

  void AddCombo(const Column& column, QHBoxLayout& layout) {
    auto* combo = new QComboBox(this);
    combo->setObjectName(column.account);
    combo->setFixedWidth(kAccountWidth);
    combo->setMaxVisibleItems(20);
    combo->addItem(kNoUse, QString());
    const std::string account = column.account.toStdString();
    const std::string* storedId = StoredId(stored_, account);
    int selected = 0;
    for (const Entry& entry : column.entries) {
      combo->addItem(entry.caption, entry.id);
      // 0 is the place of "<no use>" and so doubles as "not found yet"; the first matching entry
      // wins. After the second entry is added the count is 3, so its index is 2.
      if (storedId && selected == 0 && entry.id.toStdString() == *storedId) selected = combo->count() - 1;
    }
    {
      const QSignalBlocker blocker(combo);
      combo->setCurrentIndex(selected);
    }
    // With "88" stored and only "17" and "21" on offer, the combo shows "<no use>" and the flag is
    // set. A missing or empty stored id needs no flag, as "<no use>" is then the true state.
    const bool keeps = storedId && !storedId->empty() && selected == 0;
    cells_.push_back({account, combo, keeps});
    // The handler captures the index, not a reference, because cells_ may move its elements as
    // further combos are added.
    const std::size_t index = cells_.size() - 1;
    connect(combo, &QComboBox::currentIndexChanged, this, [this, index] {
      // Cleared before Store, which skips flagged cells. The signal comes only when the index
      // changes, so choosing "<no use>" where it is already shown leaves the stored id alone.
      cells_[index].keepsStoredId = false;
      Guarded([this] { Store(); });
    });
    layout.addWidget(combo);
  }

  std::string kind_;
  int number_;
  bool valid_;
  Item stored_;
  QLineEdit* name_ = nullptr;
  std::vector<Cell> cells_;
};

// The list of one kind: header row, the item rows, footer row with "Add" and "Del".
class UnifyList : public QWidget {
 public:
  UnifyList(const char* objectName, std::string kind, const QString& headerText, const Json& list, QWidget* parent)
      : QWidget(parent), kind_(std::move(kind)), columns_(ColumnsOf(list)) {
    setObjectName(objectName);
    setProperty("TagString", QString::fromStdString(kind_));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    layout_->addWidget(HeaderRow(headerText));
    // The first number without a value ends the reading, so items stored after a gap would not be
    // shown.
    for (int n = 1;; ++n) {
      std::optional<Item> item;
      bool valid = true;
      try {
        item = TMultiAccountUnify::ReadItem(kind_, n);
        if (!item) break;
      } catch (const platform::registry::RegistryError&) {
        // A failing store read must end the building; it is caught ahead of the next handler so
        // that it is not mistaken for an invalid item.
        throw;
      } catch (const std::runtime_error&) {
        valid = false;
      }
      // An invalid item gets a row too, otherwise the rows after it would be numbered one too low
      // and overwrite their neighbours.
      AppendRow(valid ? item : std::nullopt);
    }
    layout_->addWidget(FooterRow());
    layout_->addStretch(1);
  }

 private:
  QWidget* HeaderRow(const QString& headerText) {
    auto* row = new QFrame(this);
    row->setFixedHeight(kRowHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(HeaderCell(headerText, kNameWidth, row));
    for (const Column& column : columns_) layout->addWidget(HeaderCell(column.account, kAccountWidth, row));
    layout->addStretch(1);
    return row;
  }

  QWidget* FooterRow() {
    auto* row = new QFrame(this);
    row->setFixedHeight(kRowHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    for (const char* caption : {"Add", "Del"}) {
      auto* button = new QPushButton(caption, row);
      button->setObjectName(objectName() + "_" + caption);
      button->setFixedWidth(30);
      layout->addWidget(button);
    }
    layout->addStretch(1);
    // The buttons are found again by the names given above, such as "lb_breaks_Add".
    connect(row->findChild<QPushButton*>(objectName() + "_Add"), &QPushButton::clicked, this,
            [this] { Guarded([this] { AddRow(); }); });
    connect(row->findChild<QPushButton*>(objectName() + "_Del"), &QPushButton::clicked, this,
            [this] { Guarded([this] { DelRow(); }); });
    return row;
  }

  UnifyRow* AppendRow(std::optional<Item> item) {
    auto* row = new UnifyRow(kind_, static_cast<int>(rows_.size()) + 1, columns_, std::move(item), this);
    // The header holds layout index 0, so with two rows present the third goes to index 3 and
    // pushes the footer down to 4.
    layout_->insertWidget(static_cast<int>(rows_.size()) + 1, row);
    rows_.push_back(row);
    return row;
  }

  // A new empty row, stored at once so that the stored numbers stay contiguous.
  void AddRow() {
    Item empty;
    for (const Column& column : columns_) empty.accountIds.emplace_back(column.account.toStdString(), "");
    // Stored before the row is built: if the store throws, no row appears without a value behind
    // it.
    TMultiAccountUnify::StoreItem(kind_, static_cast<int>(rows_.size()) + 1, empty);
    AppendRow(std::move(empty));
  }

  // Takes the last row only, which leaves no gap in the numbers; a disabled row goes the same way.
  // The value is deleted first, so a failure leaves the row in place.
  void DelRow() {
    if (rows_.empty()) return;
    TMultiAccountUnify::DeleteItem(kind_, static_cast<int>(rows_.size()));
    delete rows_.back();
    rows_.pop_back();
  }

  std::string kind_;
  std::vector<Column> columns_;
  QVBoxLayout* layout_ = nullptr;
  std::vector<UnifyRow*> rows_;
};

}  // namespace

TMultiAccountUnifyTab::TMultiAccountUnifyTab(const QString& header, QWidget* parent) : QWidget(parent) {
  setObjectName("TMultiAccountUnifyTab");
  setWindowTitle(header);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tc = new QTabWidget(this);
  tc->setObjectName("tc");
  layout->addWidget(tc);
}

void TMultiAccountUnifyTab::Clean() {
  while (tc->count() > 0) {
    QWidget* page = tc->widget(0);
    tc->removeTab(0);
    // removeTab only detaches the page. Deleting it also destroys the list inside, so the three
    // list pointers are reset below.
    delete page;
  }
  lb_breaks = lb_projects = lb_leave_types = nullptr;
}

// Adds to the tabs already there; call Clean first to rebuild them.
void TMultiAccountUnifyTab::Upload(const Json& _jsonarray_breaks, const Json& _jsonarray_projects,
                                   const Json& _jsonarray_leave_types) {
  struct KindTab {
    const Json& list;
    const char* caption;
    const char* header;
    const char* listName;
    const char* kind;
    QWidget*& field;
  };
  const KindTab kinds[] = {
      {_jsonarray_breaks, "Breaks", "Break Name", "lb_breaks", TMultiAccountUnify::kBreaks, lb_breaks},
      {_jsonarray_projects, "Projects", "Project Name", "lb_projects", TMultiAccountUnify::kProjects, lb_projects},
      {_jsonarray_leave_types, "LeaveTypes", "Leave Type Name", "lb_leave_types", TMultiAccountUnify::kLeaveTypes,
       lb_leave_types},
  };
  for (const KindTab& kind : kinds) {
    // A list with elements but no usable account still gets its tab, with the name column alone.
    if (!kind.list.is_array() || kind.list.empty()) continue;
    auto* scroll = new QScrollArea;
    scroll->setObjectName(kind.caption);
    scroll->setWidgetResizable(true);
    auto* list = new UnifyList(kind.listName, kind.kind, kind.header, kind.list, scroll);
    scroll->setWidget(list);
    tc->addTab(scroll, kind.caption);
    kind.field = list;
  }
}
