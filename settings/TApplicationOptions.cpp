/*
 * Builds the option rows once and lets each control write its value to the settings key whenever
 * it changes. Loading goes through the same signals, so putting a differing stored value into a
 * control also writes it back. Controls are found by objectName, which is at the same time the
 * name of the stored value. The multi-account combo is the exception: its item 1 is stored only
 * after BioStar 2 has confirmed the custom field, and loading_ tells that check whether a load or
 * the user started it.
 */
#include "TApplicationOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TDialogs.h"
#include "TGuard.h"

namespace {

constexpr const char* kMultiAccount = "CB_enable_multi_account";
constexpr const char* kMultiAccountId = "CB_enable_multi_account_id";
constexpr const char* kAccountField = "ACCOUNT";
constexpr const char* kTerminated = "CB_delete_user_if_terminated_date";
constexpr const char* kPhoto = "CB_update_photo_from_factorial_to_biostar";
constexpr const char* kDaysCheck = "CB_log_files_storage_duration_days";
constexpr const char* kDays = "E_log_files_storage_duration_days";
constexpr const char* kDefaultDays = "60";
constexpr const char* kEmailPrompt = "eMails, separated by semicolon [ ; ] ";
constexpr const char* kEmailOrEmptyPrompt = "eMails, separated by semicolon [ ; ]  or \"EMPTY\" to use Employee eMail";
constexpr int kCaptionWidth = 265;
// Dynamic property that marks the check boxes followed by an edit, so that AlignEditRows can tell
// them from the plain ones.
constexpr const char* kEditRowCaption = "editRowCaption";
constexpr int kComboWidth = 450;
constexpr int kComboIndent = 20;
constexpr int kDaysWidth = 50;

// The Boolean options in display order with their defaults (the photo option is not read).
struct BoolOption {
  const char* name;
  bool fallback;
};
// The Boolean options are split into three tables where the terminated combo and the photo box sit
// between them. Each name needs a check box row in the constructor, since LoadOptions dereferences
// what Check() returns.
constexpr BoolOption kBoolOptionsBeforeTerminated[] = {
    {"REC_autodefine_in_out", true},
    {"CB_add_users_from_factorial_to_biostar", true},
};
constexpr BoolOption kBoolOptionsAfterTerminated[] = {
    {"CB_delete_biostar_pin_if_factorial_pin_is_empty", false},
    {"CB_update_name_from_factorial_to_biostar", true},
    {"CB_update_email_from_factorial_to_biostar", false},
    {"CB_update_phone_from_factorial_to_biostar", false},
};
constexpr BoolOption kBoolOptionsAfterPhoto[] = {
    {"CB_if_csncard_empty_delete_in_biostar", false},
    {"CB_change_clockin_to_breakend_if_last_punch_was_breakstart", false},
    {"CB_link_factorial_teams_with_biostar_user_groups", false},
    {"CB_use_debug_info_in_log_file", false},
};
// The e-mail options after the multi-account combo: check box, then its edit.
constexpr const char* kEmailOptions[][2] = {
    {"CB_send_email_on_service_not_working", "E_send_email_on_service_not_working"},
    {"CB_send_email_on_forced_attendance", "E_send_email_on_forced_attendance"},
    {"CB_send_email_on_invalid_break", "E_send_email_on_invalid_break"},
};

// True for one or more ASCII digits: "60" passes, while empty text, "-1" and "6 0" do not. The
// length is not limited, which is why the account id still goes through toInt with its success
// flag.
bool AllDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Reads of one load, noting the options stored under another kind than theirs.
class OptionReader {
 public:
  bool Bool(const char* name, bool fallback) { return Noted(name, reg_.TryReadBool(name)).value_or(fallback); }
  int Index(const char* name, int fallback, int count) {
    std::optional<int> value = Noted(name, reg_.TryReadInteger(name));
    // An index outside 0..count-1 is treated like a value of the wrong kind: for the terminated
    // combo with its three items, a stored 3 is noted and the fallback 1 is returned.
    if (value && (*value < 0 || *value >= count)) {
      wrong_ << name;
      value.reset();
    }
    return value.value_or(fallback);
  }
  std::string Text(const char* name) { return Noted(name, reg_.TryReadString(name)).value_or(""); }
  void NoteWrong(const char* name) { wrong_ << name; }
  const QStringList& Wrong() const { return wrong_; }

 private:
  template <class T>
  std::optional<T> Noted(const char* name, std::optional<T> value) {
    // No value can mean two things: the entry is missing, which is normal and stays unmentioned,
    // or it exists but could not be read as this kind, which puts its name on the list for the
    // warning.
    if (!value && reg_.ValueExists(name)) wrong_ << name;
    return value;
  }
  TAPIRegistry reg_{Parameters::ConfigKey, true};
  QStringList wrong_;
};

}  // namespace

TApplicationOptions::TApplicationOptions(std::function<TDM_BS2API*()> bs2Client, QWidget* parent)
    : QScrollArea(parent), bs2Client_(std::move(bs2Client)) {
  setObjectName("LB_aplicacio");
  setWidgetResizable(true);
  lbiConfig_ = new QFrame;
  lbiConfig_->setObjectName("LBI_Config");
  auto* layout = new QVBoxLayout(lbiConfig_);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(2);

  AddCheckRow("REC_autodefine_in_out", "Autodefine IN/OUT -> in && last in ==> out+in / out && last out ==> in+out");
  AddCheckRow("CB_add_users_from_factorial_to_biostar", "Add \"Users\" from Factorial to Biostar");
  AddComboRow(kTerminated, {"Disable \"Biostar User\" on \"Factorial Terminate Date\"",
                            "Delete \"Biostar User\" on \"Factorial Terminate Date\"",
                            "Leave \"Biostar User\" unchanged on \"Factorial Terminate Date\""});
  AddCheckRow("CB_delete_biostar_pin_if_factorial_pin_is_empty", "Delete \"Biostar PIN\" if \"Factorial PIN field is empty\"");
  AddCheckRow("CB_update_name_from_factorial_to_biostar", "Update \"Name\" from Factorial to Biostar");
  AddCheckRow("CB_update_email_from_factorial_to_biostar", "Update \"eMail\" from Factorial to Biostar");
  AddCheckRow("CB_update_phone_from_factorial_to_biostar", "Update \"Phone Number\" from Factorial to Biostar");
  AddCheckRow(kPhoto, "Update \"Photo\" from Factorial to Biostar");
  AddCheckRow("CB_if_csncard_empty_delete_in_biostar", "If \"CSN Card\" is empty, delete \"CSN Card\" in Biostar");
  AddCheckRow("CB_change_clockin_to_breakend_if_last_punch_was_breakstart",
              "Change \"Clock-in\" to \"Break-end\" if Last Punch was \"Break-Start\"");
  AddCheckRow("CB_link_factorial_teams_with_biostar_user_groups",
              "Link \"Factorial Teams\" (case 1 employee = 1 team) with \"Biostar User Groups\"");
  AddCheckRow("CB_use_debug_info_in_log_file", "Use DEBUG info in LOG file");
  AddComboRow(kMultiAccount, {"One-Account", "Activate Multi-Account (Use Biostar \"Account\" custom-fileld)",
                              "Activete Multi-Account (\"User Groups\" as \"Account Names\")"});
  AddCheckEditRow("CB_send_email_on_service_not_working", "Inform by eMail on \"Service not Working\":",
                  "E_send_email_on_service_not_working", kEmailPrompt, false);
  AddCheckEditRow("CB_send_email_on_forced_attendance", "Inform by eMail on \"Forced Attendance\":",
                  "E_send_email_on_forced_attendance", kEmailOrEmptyPrompt, false);
  AddCheckEditRow("CB_send_email_on_invalid_break", "Inform by eMail on invalid \"Break\":",
                  "E_send_email_on_invalid_break", kEmailOrEmptyPrompt, false);
  AddCheckEditRow(kDaysCheck, "LOG files storage duration (days):", kDays, "<days>", true);
  layout->addStretch(1);
  setWidget(lbiConfig_);
  // Runs after all rows exist, because the widest caption among them decides the common width.
  AlignEditRows();

  // Selected before the handler is connected, so this default is shown without being stored.
  Combo(kTerminated)->setCurrentIndex(1);
  connect(Combo(kTerminated), &QComboBox::currentIndexChanged, this, [this](int index) {
    Guarded([&] { TAPIRegistry::SetInteger(Parameters::ConfigKey, kTerminated, index); });
  });
  connect(Combo(kMultiAccount), &QComboBox::currentIndexChanged, this,
          [this](int index) { Guarded([&] { Btn_CampAssignat_Account_IdClick(index); }); });
}

void TApplicationOptions::AddCheckRow(const char* name, const char* caption) {
  auto* check = new QCheckBox(QString::fromUtf8(caption), lbiConfig_);
  check->setObjectName(name);
  lbiConfig_->layout()->addWidget(check);
  // The lambda keeps the bare pointer `name`, so callers must pass text that outlives the control,
  // as the literals and constants used here do. The edit rows depend on the same rule.
  connect(check, &QCheckBox::toggled, this, [name](bool checked) {
    Guarded([&] { TAPIRegistry::SetBool(Parameters::ConfigKey, name, checked); });
  });
}

// Leaves the change handler to the constructor, because the two combos react differently to a new
// index and the first gets its default before it is connected.
void TApplicationOptions::AddComboRow(const char* name, const QStringList& items) {
  auto* row = new QFrame(lbiConfig_);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kComboIndent, 0, 0, 0);
  auto* combo = new QComboBox(row);
  combo->setObjectName(name);
  combo->setFixedWidth(kComboWidth);
  combo->addItems(items);
  layout->addWidget(combo);
  layout->addStretch(1);
  lbiConfig_->layout()->addWidget(row);
}

void TApplicationOptions::AddCheckEditRow(const char* checkName, const char* caption, const char* editName,
                                          const char* prompt, bool digitsOnly) {
  auto* row = new QFrame(lbiConfig_);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* check = new QCheckBox(QString::fromUtf8(caption), row);
  check->setObjectName(checkName);
  check->setProperty(kEditRowCaption, true);
  layout->addWidget(check);
  auto* edit = new QLineEdit(row);
  edit->setObjectName(editName);
  edit->setPlaceholderText(QString::fromUtf8(prompt));
  if (digitsOnly) {
    edit->setFixedWidth(kDaysWidth);
    // The pattern also accepts an empty edit. A validator restricts typing only, not setText, so
    // LoadOptions tests the stored text itself.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
    layout->addWidget(edit);
    layout->addStretch(1);
  } else {
    layout->addWidget(edit, 1);
  }
  lbiConfig_->layout()->addWidget(row);
  connect(check, &QCheckBox::toggled, this, [checkName](bool checked) {
    Guarded([&] { TAPIRegistry::SetBool(Parameters::ConfigKey, checkName, checked); });
  });
  // textChanged is also emitted for setText: when a load finds no number of days and puts "60"
  // into the empty edit, "60" is written to the settings as well.
  connect(edit, &QLineEdit::textChanged, this, [editName](const QString& text) {
    Guarded([&] { TAPIRegistry::SetString(Parameters::ConfigKey, editName, text.toStdString()); });
  });
}

// Measures first and applies afterwards. The width starts at 265, so hints of 240 and 250 give 265
// for both boxes, while hints of 240 and 300 give 300 for both.
void TApplicationOptions::AlignEditRows() {
  int width = kCaptionWidth;
  const auto checks = lbiConfig_->findChildren<QCheckBox*>();
  for (QCheckBox* check : checks) {
    if (check->property(kEditRowCaption).toBool()) width = std::max(width, check->sizeHint().width());
  }
  for (QCheckBox* check : checks) {
    if (check->property(kEditRowCaption).toBool()) check->setFixedWidth(width);
  }
}

// These lookups search all levels below lbiConfig_, as the combos and edits sit inside row frames.
// A name without a control of that type gives null.
QCheckBox* TApplicationOptions::Check(const char* name) const { return lbiConfig_->findChild<QCheckBox*>(name); }
QLineEdit* TApplicationOptions::Edit(const char* name) const { return lbiConfig_->findChild<QLineEdit*>(name); }
QComboBox* TApplicationOptions::Combo(const char* name) const { return lbiConfig_->findChild<QComboBox*>(name); }

void TApplicationOptions::LoadOptions() {
  OptionReader read;
  for (const BoolOption& option : kBoolOptionsBeforeTerminated) {
    Check(option.name)->setChecked(read.Bool(option.name, option.fallback));
  }
  Combo(kTerminated)->setCurrentIndex(read.Index(kTerminated, 1, Combo(kTerminated)->count()));
  for (const BoolOption& option : kBoolOptionsAfterTerminated) {
    Check(option.name)->setChecked(read.Bool(option.name, option.fallback));
  }
  // On a box that is already unchecked this emits nothing, so the stored photo value is left as it
  // is.
  Check(kPhoto)->setChecked(false);
  Check(kPhoto)->setEnabled(false);
  for (const BoolOption& option : kBoolOptionsAfterPhoto) {
    Check(option.name)->setChecked(read.Bool(option.name, option.fallback));
  }

  QComboBox* multi = Combo(kMultiAccount);
  // Each check rewrites the text of item 1, so the plain caption is kept aside before this load's
  // check. Later suffixes are added to that copy and do not pile up.
  if (multi->property("TagString").toString().isEmpty()) multi->setProperty("TagString", multi->itemText(1));
  const int mode = read.Index(kMultiAccount, 0, multi->count());
  // The stored mode 1 is checked at every load, also when the combo shows it already.
  loading_ = true;
  if (multi->currentIndex() != mode) {
    // The signal is delivered within this call, so the handler runs while loading_ is still set.
    // An unchanged index emits nothing, hence the direct call in the other branch.
    multi->setCurrentIndex(mode);
  } else if (mode == 1) {
    Guarded([&] { Btn_CampAssignat_Account_IdClick(1); });
  }
  loading_ = false;

  for (const auto& [checkName, editName] : kEmailOptions) {
    Check(checkName)->setChecked(read.Bool(checkName, false));
    Edit(editName)->setText(QString::fromStdString(read.Text(editName)));
  }
  Check(kDaysCheck)->setChecked(read.Bool(kDaysCheck, true));
  std::string days = read.Text(kDays);
  // Text such as "30d" is of the right kind but is no number, so OptionReader cannot notice it and
  // it is noted here. Once cleared, it is handled like a missing value and shows 60; a stored "0"
  // is kept.
  if (!days.empty() && !AllDigits(days)) {
    read.NoteWrong(kDays);
    days.clear();
  }
  Edit(kDays)->setText(days.empty() ? kDefaultDays : QString::fromStdString(days));

  if (!read.Wrong().isEmpty()) {
    ShowWarning("These options are stored as another kind and show their default: " + read.Wrong().join(", "));
  }
}

// Until the first LoadOptions has set the property, the current text of item 1 serves as the base.
QString TApplicationOptions::BaseCaption() const {
  const QString base = Combo(kMultiAccount)->property("TagString").toString();
  return base.isEmpty() ? Combo(kMultiAccount)->itemText(1) : base;
}

// Items 0 and 2 are stored at once. Item 1 has three outcomes: a field with an integer id stores
// the id and the mode, a definite absence goes back to item 0, and a failed request or an unusable
// id counts as an error.
void TApplicationOptions::Btn_CampAssignat_Account_IdClick(int index) {
  QComboBox* multi = Combo(kMultiAccount);
  if (index != 1) {
    TAPIRegistry::SetInteger(Parameters::ConfigKey, kMultiAccount, index);
    return;
  }
  const QString base = BaseCaption();
  std::string fieldId;
  // Stays without a value when the request throws, which keeps "could not ask" apart from "asked,
  // and the field is not there".
  std::optional<bool> found;
  bool idIsInteger = false;
  int id = 0;
  try {
    TDM_BS2API* client = bs2Client_ ? bs2Client_() : nullptr;
    if (!client) throw std::runtime_error("no BioStar 2 client");
    found = client->assignedCustomUserField(kAccountField, fieldId);
    // toInt also refuses digits beyond the int range: "2147483648" leaves idIsInteger false and
    // ends in the error branch, with the id shown in the tooltip.
    if (AllDigits(fieldId)) id = QString::fromStdString(fieldId).toInt(&idIsInteger);
    multi->setToolTip(*found && !idIsInteger ? "the id of the field is not an integer: " + QString::fromStdString(fieldId)
                                             : QString());
  } catch (const std::exception& e) {
    multi->setToolTip(QString::fromStdString(e.what()));
  }
  if (found && *found && idIsInteger) {
    // The id is written first, so that mode 1 is not stored ahead of the id that goes with it.
    TAPIRegistry::SetInteger(Parameters::ConfigKey, kMultiAccountId, id);
    TAPIRegistry::SetInteger(Parameters::ConfigKey, kMultiAccount, 1);
    multi->setItemText(1, base + " [Id." + QString::fromStdString(fieldId) + "]");
    return;
  }
  if (found && !*found) {
    multi->setItemText(1, base + " (field \"Account\" not found)");
    // The change signal calls this method again with index 0, and that inner call stores the mode.
    // This applies during a load too.
    multi->setCurrentIndex(0);
    return;
  }
  multi->setItemText(1, base + " (field \"Account\" error)");
  // A server that cannot be reached during a load must not switch multi-account off, so the
  // selection stays. After a user's choice the combo goes to item 0, even if item 2 was selected
  // before, and 0 is stored.
  if (!loading_) multi->setCurrentIndex(0);
}
