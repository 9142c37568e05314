/*
 * Shows the settings of numbered databases, one tab per source, and lets the user add and remove
 * sources. The stored provider names are the list itself: sources count up from 1 and the first
 * empty provider ends them, which is why only the last source can be removed. Upload builds the
 * tabs from the store and must run before they can be used. The last two tabs, "-" and "+", act as
 * buttons, handled by SourceTabsChange. The bound controls write their own values, so there is no
 * save step.
 */
#include "TTI_ddbbToPunch.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <chrono>
#include <string>

#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_ddbbToPunch.h"
#include "TFDeviceParameters.h"
#include "TGuard.h"
#include "TabOperations.h"
#include "QtText.h"

namespace {

constexpr const char* kPrefix = "ddbb_to_punch";
constexpr const char* kProviders = "Access;DB2;InterBase;MySQL;ODBC;Oracle;PostgreSQL;SQL Server;SQLite";
constexpr const char* kLayouts = "001;002";
constexpr const char* kSourceProperty = "source";
// The upper area holds the controls at their places; the buttons' row ends at 286.
constexpr int kUpperHeight = 288;
constexpr int kMemoMargin = 11;
constexpr int kLeftX = 16;
constexpr int kRightX = 263;
constexpr int kFieldWidth = 236;
constexpr int kButtonY = 262;
constexpr int kButtonHeight = 24;
constexpr int kHelpWidth = 18;
constexpr int kHelpRightMargin = 22;

const QStringList kHelp001 = {
    "001",
    "===",
    "DDBB Provider = SQLServer (MSSQLServer)",
    "Biosar Id. = Field \"EnNo\" (String that represents an integer: ex. '0003045')",
    "Punch Datetime = Field \"DateTime\" (Datetime formated 'yyyy-mm-dd hh:nn:ss.000')",
    "Punch Type = Field \"InOut\" (Bit: \"0/False\"=Clock-in and \"1/True\"=Clock-Out)",
    "Sent = Field \"SentToFactorial\" (Bit: \"0/False\"=Not Sent and \"1/True\"=Sent)",
};
const QStringList kHelp002 = {
    "002",
    "===",
    "DDBB Provider = Access (MS Access)",
    "Database Name = C:\\..\\*.mdb",
    "Biosar Id. = Field \"userid\" (text)",
    "Punch Datetime = Field \"CheckTime\" (Date/Time 'dd/mm/yyyy hh:nn:ss')",
    "Punch Type = Field \"CheckType\" (Number: \"0\":Clock-?, \"1\":Clock-io, \"2\":Clock-?)",
    "Sent = Field \"SentToFactorial\" (Bit: \"No/False\"=Not Sent and \"Yes/True\"=Sent)",
};

// The value name of source n: "ddbb_to_punch-<value>-<n>".
QString ValueName(const char* value, int n) { return QString(kPrefix) + "-" + value + "-" + QString::number(n); }

// For the prefix "ddbb_to_punch" this must give the same name as ValueName("bbdd-provider", n):
// the provider combo box writes under that one, the counting loops read this one. For n = 2 both
// give "ddbb_to_punch-bbdd-provider-2".
QString ProviderName(const QString& prefix, int n) { return prefix + "-bbdd-provider-" + QString::number(n); }

}  // namespace

TTI_ddbbToPunch::TTI_ddbbToPunch(QWidget* _AOwner, const QString& _header)
    : QWidget(_AOwner), header_(_header), AOwner(_AOwner), regControls_(this) {
  setObjectName("TTI_ddbbToPunch");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
}

void TTI_ddbbToPunch::Upload() {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // On a repeated Upload this deletes the old pages too and takes the old tab widget out of the
  // layout.
  delete tabs_;
  tabs_ = new QTabWidget;
  tabs_->setObjectName(kPrefix);
  layout()->addWidget(tabs_);
  for (int n = 1;; ++n) {
    if (reg.ReadString(ProviderName(kPrefix, n).toStdString()).empty()) break;
    tabs_->addTab(AddSourceTab(reg, n), QString::number(n));
  }
  tabs_->addTab(new QWidget, "-");
  tabs_->addTab(new QWidget, "+");
  // Connected last: the first addTab changes the current tab, which would otherwise run
  // SourceTabsChange on a half-built row.
  connect(tabs_, &QTabWidget::currentChanged, this, GuardedSlot([this] { SourceTabsChange(); }));
}

void TTI_ddbbToPunch::GetList(const QString& _nom, QComboBox& cbx) {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  const QSignalBlocker blocker(&cbx);
  // The numbers are added after any items already in the box.
  for (int n = 1; !reg.ReadString(ProviderName(_nom, n).toStdString()).empty(); ++n) cbx.addItem(QString::number(n));
  cbx.setCurrentIndex(cbx.count() > 0 ? 0 : -1);
}

QString TTI_ddbbToPunch::LayoutHelp(const QString& layout) {
  if (layout == "001") return kHelp001.join("\r\n");
  if (layout == "002") return kHelp002.join("\r\n");
  return {};
}

QWidget* TTI_ddbbToPunch::AddSourceTab(TAPIRegistry& reg, int n) {
  auto* page = new QWidget;
  page->setObjectName(QString(kPrefix) + "_" + QString::number(n));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* upper = new QFrame;
  upper->setFrameShape(QFrame::NoFrame);
  upper->setFixedHeight(kUpperHeight);
  layout->addWidget(upper);
  auto* memo = new QPlainTextEdit;
  memo->setObjectName("my_memo_" + QString::number(n));
  memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  auto* memoBox = new QVBoxLayout;
  memoBox->setContentsMargins(kMemoMargin, kMemoMargin, kMemoMargin, kMemoMargin);
  memoBox->addWidget(memo);
  layout->addLayout(memoBox, 1);

  QComboBox* type =
      regControls_.AddComboBox(reg, upper, ValueName("ddbb_type", n), "DDBB Type", kLayouts, kLeftX, 11, kFieldWidth, "");
  regControls_.AddComboBox(reg, upper, ValueName("bbdd-provider", n), "DDBB Provider", kProviders, kRightX, 11,
                           kFieldWidth, "");
  regControls_.AddEdit(reg, upper, ValueName("username", n), "Username", "", kLeftX, 60, kFieldWidth, false);
  regControls_.AddEdit(reg, upper, ValueName("password", n), "Password", "", kRightX, 60, kFieldWidth, true);
  regControls_.AddEdit(reg, upper, ValueName("server", n), "Server", "", kLeftX, 109, kFieldWidth, false);
  regControls_.AddEdit(reg, upper, ValueName("port", n), "Port", "", kRightX, 109, kFieldWidth, false);
  regControls_.AddEdit(reg, upper, ValueName("database", n), "Database Name", "", kLeftX, 158, kFieldWidth, false);
  regControls_.AddEdit(reg, upper, ValueName("table", n), "Puch Table", "", kRightX, 158, kFieldWidth, false);
  // Just a default: it is written when the source has no start date yet, so a new source begins
  // with the time its tab was first built.
  const QString now = Q(dateutils::IsoLocalWithMs(std::chrono::system_clock::now()));
  QLineEdit* start = regControls_.AddEdit(reg, upper, ValueName("ultim-llegit", n), "Start Reading Date From", now,
                                          kLeftX, 207, kFieldWidth, false);
  // Read-only stops typing, not setText: StartReadingDateDblClick still changes the text, and
  // textChanged then stores it.
  start->setReadOnly(true);
  start->setToolTip("\"DblClick\" to modify Datetime");
  // eventFilter reacts only to edits that carry this property, and the dialog gets its source
  // number from it.
  start->setProperty(kSourceProperty, n);
  start->installEventFilter(this);

  auto* help = new QToolButton(type);
  help->setObjectName("DdbbTypeHelp_" + QString::number(n));
  help->setIcon(style()->standardIcon(QStyle::SP_FileDialogDetailedView));
  // Lies inside the combo box: at width 236 its left edge is 236 - 22 - 18 = 196, which leaves 22
  // free at the right end.
  help->setGeometry(type->width() - kHelpRightMargin - kHelpWidth, 1, kHelpWidth, type->height() - 2);
  // The button is a child of type and shares the page with memo, so both pointers are valid
  // whenever a click arrives.
  connect(help, &QToolButton::clicked, this, GuardedSlot([type, memo] { DdbbTypeHelpClick(*type, *memo); }));

  QPushButton* verify = regControls_.AddButton(
      upper, "Verify DD.BB. Connection", "", n, [n, memo](QPushButton&) { VerifyConnectionClick(n, *memo); }, kLeftX,
      kButtonY, kButtonHeight, kFieldWidth);
  verify->setObjectName("VerifyConnection_" + QString::number(n));
  QPushButton* clear = regControls_.AddButton(upper, "Clear", "", n, [memo](QPushButton&) { memo->clear(); }, kRightX,
                                              kButtonY, kButtonHeight, kFieldWidth);
  clear->setObjectName("ClearMemo_" + QString::number(n));
  return page;
}

void TTI_ddbbToPunch::SourceTabsChange() {
  // The tab changes below emit currentChanged again; while the TabOperations object lives, those
  // nested calls end here.
  if (TabOperations::Running(tabs_)) return;
  // The two button tabs do not count: with 5 tabs there are 3 sources, "-" is index 3 and "+" is
  // index 4.
  const int sources = tabs_->count() - 2;
  const int index = tabs_->currentIndex();
  TabOperations operations(tabs_);
  if (index == sources) {
    if (sources > 0) {
      QWidget* last = tabs_->widget(sources - 1);
      tabs_->removeTab(sources - 1);
      // removeTab only takes the page out of the row, so it must be deleted here.
      delete last;
      // The empty provider ends the list for Upload and GetList. The source's other values stay
      // stored and show again when a source of this number is added.
      TAPIRegistry::SetString(Parameters::ConfigKey, ProviderName(kPrefix, sources).toStdString(), "");
    }
    // While sources remain this moves off "-": currentChanged reports only changes, so a second
    // click on "-" would otherwise do nothing.
    tabs_->setCurrentIndex(0);
  } else if (index == sources + 1) {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    // With 3 sources the new page goes to index 3, before "-", titled "4". Until a provider is
    // picked it is not counted, and another Upload drops it.
    tabs_->insertTab(sources, AddSourceTab(reg, sources + 1), QString::number(sources + 1));
    tabs_->setCurrentIndex(sources);
  }
}

void TTI_ddbbToPunch::DdbbTypeHelpClick(const QComboBox& type, QPlainTextEdit& memo) {
  const QString help = LayoutHelp(type.currentText());
  if (!help.isEmpty()) memo.appendPlainText(help);
}

void TTI_ddbbToPunch::VerifyConnectionClick(int n, QPlainTextEdit& memo) {
  std::string result;
  // The number is enough to name the source, as the controls have already stored each change.
  TDM_ddbbToPunch::ExecuteToConnect(std::to_string(n), result);
  memo.appendPlainText(Q(result).replace("\r\n", "\n"));
}

void TTI_ddbbToPunch::StartReadingDateDblClick(QLineEdit& edit) {
  QString moment = edit.text();
  if (!TFDeviceParameters::Execute_StartReadingDateFrom(this, QString::number(edit.property(kSourceProperty).toInt()),
                                                        moment)) {
    return;
  }
  edit.setText(moment);
}

bool TTI_ddbbToPunch::eventFilter(QObject* watched, QEvent* event) {
  auto* edit = qobject_cast<QLineEdit*>(watched);
  if (edit != nullptr && event->type() == QEvent::MouseButtonDblClick && edit->property(kSourceProperty).isValid()) {
    // Guarded, because an exception must not leave a Qt event handler. Returning true keeps the
    // double click from the edit itself.
    Guarded([&] { StartReadingDateDblClick(*edit); });
    return true;
  }
  return QWidget::eventFilter(watched, event);
}
