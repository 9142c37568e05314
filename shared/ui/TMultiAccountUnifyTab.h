// The tab "Unify Multi-Account Parameters": the administrator's editor of the unified breaks,
// projects and leave types that TMultiAccountUnify (shared/) reads. An inner tab per kind that
// has entries ("Breaks", "Projects", "LeaveTypes"); in each, one row per stored item
// (unify_<kind>_<n>, n = 1, 2, ...): its name and, per account column, a combo of that account's
// entries ("<no use>" first). Every change stores its row at once as the JSON object
// {"unify_name": name, <account name>: id, ...}; "Add" appends a row and stores it at once (so
// the stored numbers stay contiguous), "Del" deletes the last row's value and the row.
//
// The lists are the loader's: JSON arrays of {"id","name"} whose names end in " [<account>]";
// entries without a bracket (a single account) and the unified entries (" [unify]") are not
// used. The account columns are the bracketed texts in order of appearance.
//
// A stored id that no entry offers shows "<no use>" and stays stored while its combo is not
// changed; members of accounts that have no column stay stored too. A stored row that is not a
// valid unified item is shown disabled and never rewritten.
#pragma once

#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

class QTabWidget;

class TMultiAccountUnifyTab : public QWidget {
  Q_OBJECT
 public:
  using Json = nlohmann::ordered_json;

  // The tab's caption is `header`; the inner tab control fills it.
  explicit TMultiAccountUnifyTab(const QString& header, QWidget* parent = nullptr);

  // Removes every inner tab.
  void Clean();
  // Builds, in this order, "Breaks", "Projects" and "LeaveTypes" from the three lists, each
  // only when its list has at least one element. A list that is not an array counts as empty.
  // The tab keeps its own copies of the lists. A failing store read throws.
  void Upload(const Json& _jsonarray_breaks, const Json& _jsonarray_projects, const Json& _jsonarray_leave_types);

  QTabWidget* tc = nullptr;
  // The list of each inner tab (objectName lb_breaks, lb_projects, lb_leave_types; property
  // "TagString" is its value prefix); nullptr while the kind has no tab.
  QWidget* lb_breaks = nullptr;
  QWidget* lb_projects = nullptr;
  QWidget* lb_leave_types = nullptr;
};
