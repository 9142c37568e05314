// The tab "DDBB to Punch" of the application page (objectName "TTI_ddbbToPunch"): the external
// databases the service imports punches from. Its inner tab control (objectName "ddbb_to_punch")
// holds one tab per source n = 1, 2, ... while ddbb_to_punch-bbdd-provider-<n> is not empty, then
// a "-" tab that removes the last source and a "+" tab that adds one. A source's tab holds the
// bound controls of its values (layout, provider, user, scrambled password, server, port,
// database, table, start moment), the buttons "Verify DD.BB. Connection" (VerifyConnection_<n>)
// and "Clear" (ClearMemo_<n>), the layout help button (DdbbTypeHelp_<n>) and its own result memo
// (my_memo_<n>). Every control stores its value at every change. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "TRegControls.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TAPIRegistry;

class TTI_ddbbToPunch : public QWidget {
  Q_OBJECT
 public:
  // `_AOwner` (the main window) owns the tab; `_header` is its text.
  TTI_ddbbToPunch(QWidget* _AOwner, const QString& _header);

  QString Header() const { return header_; }

  // Builds the source tabs from the settings, then "-" and "+". A source without a start moment
  // gets the current moment, stored at once. A failure is raised with its text.
  void Upload();

  // Appends to `cbx` the numbers 1, 2, ... of the sources whose value _nom + "-bbdd-provider-" +
  // number is not empty, up to the first empty one, and selects the first item (none without
  // items).
  static void GetList(const QString& _nom, QComboBox& cbx);

  QTabWidget* Sources() const { return tabs_; }

  // The layout help texts, one line per row joined by CR LF.
  static QString LayoutHelp(const QString& layout);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* AddSourceTab(TAPIRegistry& reg, int n);
  void SourceTabsChange();
  // Adds the help text of the layout the type combo box shows (nothing for no layout).
  static void DdbbTypeHelpClick(const QComboBox& type, QPlainTextEdit& memo);
  // Runs the connection test of source n and adds its result as a new line of the memo.
  static void VerifyConnectionClick(int n, QPlainTextEdit& memo);
  // Asks a new start moment for source n; confirmed, the edit takes it and stores it.
  void StartReadingDateDblClick(QLineEdit& edit);

  QString header_;
  QWidget* AOwner = nullptr;
  QTabWidget* tabs_ = nullptr;
  TRegControls regControls_;
};
