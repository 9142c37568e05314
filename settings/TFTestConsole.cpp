// The console's controls, top to bottom: the header, the accounts and Factorial row, the punches
// and lookups row, the further endpoints and BioStar 2 row, the free request row, the request
// body and the output memo; and the two popup menus of the punch buttons.
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "TDM_BS2API.h"
#include "TEditNumeric.h"
#include "TFTestConsole.h"
#include "TGuard.h"

namespace {

constexpr int kRowHeight = 32;
constexpr int kBodyHeight = 75;

// The callers rely on the QHBoxLayout set here: controls are added to it from left to right, and
// AddStretch and FreeRequestRow cast to it.
QWidget* NewRow(QWidget* parent) {
  auto* row = new QWidget(parent);
  row->setFixedHeight(kRowHeight);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(4, 2, 4, 2);
  return row;
}

template <class Edit>
Edit* AddEdit(QWidget* row, const char* name, const QString& prompt) {
  auto* edit = new Edit(row);
  edit->setObjectName(name);
  edit->setPlaceholderText(prompt);
  row->layout()->addWidget(edit);
  return edit;
}

QComboBox* AddCombo(QWidget* row, const char* name, const QString& hint) {
  auto* combo = new QComboBox(row);
  combo->setObjectName(name);
  combo->setToolTip(hint);
  row->layout()->addWidget(combo);
  return combo;
}

void AddStretch(QWidget* row) { static_cast<QHBoxLayout*>(row->layout())->addStretch(1); }

}  // namespace

// The order of the calls matters: PunchesRow connects the menus that BuildMenus creates, and
// RefreshEndpointEntries fills the combo box that FreeRequestRow creates. gAPI is kept as a
// function and called at each refresh, which therefore uses the client it returns at that moment.
TFTestConsole::TFTestConsole(BS2Client gAPI, QWidget* parent) : QWidget(parent), gAPI_(std::move(gAPI)) {
  setObjectName("TFTestConsole");
  BuildMenus();
  BuildRows();
  RefreshEndpointEntries();
}

// The rows are wider than the main window's default width: they scroll instead of widening it.
void TFTestConsole::BuildRows() {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // Lets the content grow with the console, so that the output memo, the one item with a stretch,
  // takes the spare height; below its minimum size the content scrolls.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  // Has no parent until setWidget hands it to the scroll area. The rows are created as children of
  // the console and move under this widget when they are added to its layout.
  auto* content = new QWidget;
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* header = new QLabel("Test API", content);
  header->setObjectName("L_test_header");
  header->setAlignment(Qt::AlignCenter);
  header->setStyleSheet("color: red;");
  header->setFixedHeight(kRowHeight);
  layout->addWidget(header);
  layout->addWidget(AccountsRow());
  layout->addWidget(PunchesRow());
  layout->addWidget(OthersRow());
  layout->addWidget(FreeRequestRow());
  M_test_endpoint_body_ = new QPlainTextEdit(content);
  M_test_endpoint_body_->setObjectName("M_test_endpoint_body");
  M_test_endpoint_body_->setFixedHeight(kBodyHeight);
  layout->addWidget(M_test_endpoint_body_);
  M_test_ = new QPlainTextEdit(content);
  M_test_->setObjectName("M_test");
  M_test_->setLineWrapMode(QPlainTextEdit::NoWrap);
  layout->addWidget(M_test_, 1);
  scroll->setWidget(content);
}

// The tag is stored as the property "Tag", while the click handler gets its value from the lambda.
// For the punch buttons the same constant therefore appears twice in the call, and both must be
// changed together.
QPushButton* TFTestConsole::AddButton(QWidget* row, const char* name, const QString& caption,
                                      std::function<void()> onClick, int tag, const QString& hint) {
  auto* button = new QPushButton(caption, row);
  button->setObjectName(name);
  button->setProperty("Tag", tag);
  if (!hint.isEmpty()) button->setToolTip(hint);
  // With the console as context the connection ends when it is destroyed, so the pointer captured
  // in the handler stays valid.
  connect(button, &QPushButton::clicked, this, GuardedSlot(std::move(onClick), name));
  row->layout()->addWidget(button);
  return button;
}

QWidget* TFTestConsole::AccountsRow() {
  QWidget* row = NewRow(this);
  cbx_select_account_test_ = AddCombo(row, "cbx_select_account_test", "Account");
  AddButton(row, "Btn_test_get_employees", "Emp.", [this] { Btn_test_get_employeesClick(); });
  AddButton(row, "Btn_test_get_teams", "Team.", [this] { Btn_test_get_teamsClick(); });
  AddButton(row, "Btn_test_get_leave", "Leav.", [this] { Btn_test_get_leaveClick(); });
  E_test_employee_id_ = AddEdit<TEditNumeric>(row, "E_test_employee_id", "employee_id");
  E_test_observations_ = AddEdit<QLineEdit>(row, "E_test_observations", "observations");
  E_test_csn_card_ = AddEdit<QLineEdit>(row, "E_test_csn_card", "csn card");
  E_test_project_id_ = AddEdit<TEditNumeric>(row, "E_test_project_id", "project_id");
  AddStretch(row);
  AddButton(row, "Btn_test_clear", "Clear", [this] { Btn_test_clearClick(); });
  return row;
}

QWidget* TFTestConsole::PunchesRow() {
  QWidget* row = NewRow(this);
  QPushButton* clockIn = AddButton(
      row, "Btn_test_post_clock_in", "clock-in", [this] { Btn_test_post_clock_inoutClick(kClockIn); }, kClockIn);
  QPushButton* clockOut = AddButton(
      row, "Btn_test_post_clock_out", "clock-out", [this] { Btn_test_post_clock_inoutClick(kClockOut); }, kClockOut);
  for (auto [button, menu] : {std::pair{clockIn, PUpMnu_clock_in_}, std::pair{clockOut, PUpMnu_clock_out_}}) {
    // Without this policy the button does not emit customContextMenuRequested.
    button->setContextMenuPolicy(Qt::CustomContextMenu);
    // The pointers are captured by value because the loop variables end with each pass. The signal
    // gives a position inside the button while popup expects one on the screen, and popup returns
    // at once instead of waiting for a choice.
    connect(button, &QWidget::customContextMenuRequested, menu,
            [button, menu](const QPoint& at) { menu->popup(button->mapToGlobal(at)); });
  }
  // The five punch buttons of this row share one handler and differ in the constant they pass.
  AddButton(row, "Btn_test_post_clock_io", "clock-io", [this] { Btn_test_post_clock_inoutClick(kToggle); }, kToggle);
  AddButton(row, "Btn_test_port_break_start", "(bk) start", [this] { Btn_test_post_clock_inoutClick(kBreakStart); },
            kBreakStart);
  AddButton(row, "Btn_test_port_break_end", "(bk) end", [this] { Btn_test_post_clock_inoutClick(kBreakEnd); },
            kBreakEnd);
  AddButton(row, "Btn_test_add_csn_card", "csn card", [this] { Btn_test_add_csn_cardClick(); }, 0,
            "Send \"CSN Card\" as the employee's first \"CSN Biostar Card\"");
  AddButton(row, "Btn_test_attendance_info", "att.info", [this] { Btn_test_attendance_infoClick(); }, 0,
            "Show actual \"attendance info\"");
  AddButton(row, "Btn_test_opens_shift_and_project", "op.shift", [this] { Btn_test_opens_shift_and_projectClick(); });
  AddStretch(row);
  // Same handler as the Clear buttons of the accounts row and the others row.
  AddButton(row, "Btn_test_2_clear", "Clear", [this] { Btn_test_clearClick(); });
  return row;
}

QWidget* TFTestConsole::OthersRow() {
  QWidget* row = NewRow(this);
  auto* caption = new QLabel("API Others:", row);
  caption->setObjectName("L_test_other");
  row->layout()->addWidget(caption);
  cbx_select_account_test_other_ = AddCombo(row, "cbx_select_account_test_other", "Num. \"API Others\"");
  E_test_other_employee_id_ = AddEdit<TEditNumeric>(row, "E_test_other_employee_id", "biostar user_id");
  AddButton(row, "Btn_test_other_call", "API REST Call", [this] { Btn_test_other_callClick(); });
  AddButton(row, "Btn_test_usergroup_depth", "ug-depth", [this] { Btn_test_usergroup_depthClick(); });
  AddStretch(row);
  AddButton(row, "Btn_test_other_clear", "Clear", [this] { Btn_test_clearClick(); });
  return row;
}

QWidget* TFTestConsole::FreeRequestRow() {
  QWidget* row = NewRow(this);
  CE_test_endpoint_url_ = AddCombo(row, "CE_test_endpoint_url", "send endpoints");
  CE_test_endpoint_url_->setEditable(true);
  // Enter would otherwise add the typed text as an entry; the list stays the one that
  // RefreshEndpointEntries builds.
  CE_test_endpoint_url_->setInsertPolicy(QComboBox::NoInsert);
  // Takes effect only because AddCombo has already put the combo box into the layout; it then gets
  // the width that Send leaves.
  static_cast<QHBoxLayout*>(row->layout())->setStretchFactor(CE_test_endpoint_url_, 1);
  AddButton(row, "Btn_test_endpoint_send", "Send", [this] { Btn_test_endpoint_sendClick(); });
  return row;
}

void TFTestConsole::BuildMenus() {
  // The text serves as the caption, as the object name and as the name given to GuardedSlot, so
  // renaming an entry changes all three.
  auto addItem = [this](QMenu* menu, const char* text, std::function<void()> onClick, int tag) {
    QAction* action = menu->addAction(text);
    action->setObjectName(text);
    action->setProperty("Tag", tag);
    connect(action, &QAction::triggered, this, GuardedSlot(std::move(onClick), text));
  };
  PUpMnu_clock_in_ = new QMenu(this);
  PUpMnu_clock_in_->setObjectName("PUpMnu_clock_in");
  for (const char* place : {"office", "business_trip", "work_from_home"}) {
    // place points to a string literal, which lives as long as the program, so the captured copy
    // stays valid after the loop. The three entries share one tag and are told apart by this text.
    addItem(PUpMnu_clock_in_, place, [this, place] { Btn_test_post_clock_inoutClick(kClockInAt, place); },
            kClockInAt);
  }
  // The ending "_in" gives this action another object name than its counterpart in the clock-out
  // menu.
  addItem(PUpMnu_clock_in_, "change_date_time_in", [this] { change_date_timeClick(kClockIn); }, kClockIn);
  PUpMnu_clock_out_ = new QMenu(this);
  PUpMnu_clock_out_->setObjectName("PUpMnu_clock_out");
  addItem(PUpMnu_clock_out_, "change_date_time", [this] { change_date_timeClick(kClockOut); }, kClockOut);
}

void TFTestConsole::RefreshEndpointEntries() {
  // clear() also empties the edit field, so its text is saved first and put back at the end. On
  // the call from the constructor it is empty, and putting it back removes the first entry, which
  // addItem leaves in the field.
  const QString typed = CE_test_endpoint_url_->currentText();
  CE_test_endpoint_url_->clear();
  CE_test_endpoint_url_->addItem("FAC:/api/2025-01-01/resources/timeoff/leave_types?active=true");
  CE_test_endpoint_url_->addItem("FAC:/api/2025-01-01/resources/timeoff/leaves");
  // Without a function or a client the base is empty and the entries read "BS2:devices" and
  // "BS2:users".
  TDM_BS2API* api = gAPI_ ? gAPI_() : nullptr;
  const QString base = api ? QString::fromStdString(api->url) : QString();
  // The path is appended without a separator, so the base has to bring its own final slash: "x/"
  // gives "BS2:x/devices".
  CE_test_endpoint_url_->addItem("BS2:" + base + "devices");
  CE_test_endpoint_url_->addItem("BS2:" + base + "users");
  CE_test_endpoint_url_->setCurrentText(typed);
}

void TFTestConsole::showEvent(QShowEvent* event) {
  // Repeated at each show, so that a url changed in the meantime reaches the entries while the
  // text being typed is kept.
  Guarded([this] { RefreshEndpointEntries(); });
  QWidget::showEvent(event);
}
