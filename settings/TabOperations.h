// Marks the changes that a tab control's own change handler makes to it ("+" and "-" tabs
// adding or removing a tab, selecting another one) while the object lives, through the tab
// control's "Tag" property (-1), so that the handler, seeing Running, leaves them alone.
#pragma once

#include <QTabWidget>

class TabOperations {
 public:
  explicit TabOperations(QTabWidget* tabs) : tabs_(tabs) { tabs_->setProperty("Tag", -1); }
  ~TabOperations() { tabs_->setProperty("Tag", 0); }
  TabOperations(const TabOperations&) = delete;
  TabOperations& operator=(const TabOperations&) = delete;
  static bool Running(const QTabWidget* tabs) { return tabs->property("Tag").toInt() == -1; }

 private:
  QTabWidget* tabs_;
};
