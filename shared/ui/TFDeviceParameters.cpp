/*
 * Shows two modal dialogs for a device from one class: a small prompt for a start date and time,
 * and an editor for the device's T&A keys. Each Execute function builds its own form, picks a page
 * of TC and runs it through Dialogs(). The key editor fills a header and one KeyRow per key from
 * the caller's data and the stored settings, and its handlers record edits in tnaModified, the
 * combos' "changed" property and KeyRow::moved. On Ok, StoreRow writes the per-key choices to the
 * settings and TnaBody returns the mode and labels as JSON.
 */
#include "TFDeviceParameters.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTime>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

#include "BS2_API_CustomTypes.h"
#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDeviceBlock.h"
#include "TDialogs.h"
#include "QtText.h"

namespace {

using Json = nlohmann::ordered_json;

// The form names are prefixes of the stored size values, for example "FDevSCT.Width". Changing one
// loses the size saved under the old name.
constexpr const char* kStartDateFormName = "FDeviceParameters";
constexpr const char* kKeyEditorFormName = "FDevSCT";
constexpr int kKeyEditorWidth = 890;
constexpr int kKeyEditorHeight = 550;
constexpr int kHeaderHeight = 53;
constexpr int kRowHeight = 28;
// Header cells and row controls share these widths, which keeps the columns aligned; change them
// for both together.
constexpr int kWideCell = 250;
constexpr int kObservationCell = 135;
constexpr int kLabelCell = 173;
constexpr int kMaxLabelLength = 16;
// A MIME type of its own lets the drop code tell a dragged row from text or files dragged in from
// elsewhere.
constexpr const char* kRowMimeType = "application/x-clockvane-tnakey-row";
const QColor kChangedColor(0xFF, 0x00, 0x00);
const QColor kHeaderFill(0xDC, 0xDC, 0xDC);

// kIdRole must stay Qt::UserRole: addItem(text, data) stores its data under that role, and the
// combos are filled that way. The action is a second value on the same entry.
constexpr int kIdRole = Qt::UserRole;
constexpr int kActionRole = Qt::UserRole + 1;

// The position in this list is the number stored for a key, so the order must not change. A new
// entry also needs the 0 to 2 check in SelectStoredEntries widened.
const QStringList kObservationTexts = {"<none>", "Send Event Info", "Send Device Name"};
// The position equals the T&A mode number: BuildHeader selects by it and TnaBody sends it back, so
// "Fixed" is mode 4.
const QStringList kModeTexts = {"Not Use", "By User", "By Schedule", "Last Choice", "Fixed"};

// The pictures named by the catalogue's "icon" and the buttons: a filled disc of one colour each.
QIcon EditorIcon(const QString& name) {
  static const std::map<QString, QColor> kColours = {
      {"ok", QColor(0x2E, 0x8B, 0x57)},   {"nok", QColor(0xB2, 0x22, 0x22)},  {"refresh", QColor(0x1E, 0x90, 0xFF)},
      {"work", QColor(0x22, 0x8B, 0x22)}, {"pause", QColor(0xFF, 0x8C, 0x00)}, {"project", QColor(0x8A, 0x2B, 0xE2)}};
  auto found = kColours.find(name);
  // An unknown name gives a null icon, so the entry or button shows its text alone.
  if (found == kColours.end()) return {};
  QPixmap picture(12, 12);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(found->second);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(1, 1, 10, 10);
  return QIcon(picture);
}

std::string S(const QString& text) { return text.toStdString(); }

// The member `name` of a list element as text (a JSON string or number).
std::string MemberText(const Json& element, const char* name) { return bs2json::Text(element, name); }

// A header cell: gainsboro, with a bold caption at its bottom and `top` (may be null) above it.
QFrame* HeaderCell(int width, const QString& caption, QWidget* top = nullptr) {
  // The cell has no parent yet; it gets one when the caller adds it to a layout.
  auto* cell = new QFrame;
  cell->setFixedWidth(width);
  cell->setAutoFillBackground(true);
  QPalette palette = cell->palette();
  palette.setColor(QPalette::Window, kHeaderFill);
  cell->setPalette(palette);
  auto* layout = new QVBoxLayout(cell);
  layout->setContentsMargins(2, 2, 2, 2);
  if (top != nullptr) layout->addWidget(top);
  auto* text = new QLabel(caption);
  QFont bold = text->font();
  bold.setBold(true);
  text->setFont(bold);
  text->setAlignment(Qt::AlignCenter);
  layout->addWidget(text, 0, Qt::AlignBottom);
  return cell;
}

QComboBox* RowCombo(int width) {
  auto* combo = new QComboBox;
  combo->setFixedWidth(width);
  combo->setMaxVisibleItems(20);
  return combo;
}

// Index of the first entry whose roles hold `id` (and `action`, when given); 0 when none.
int EntryIndex(const QComboBox* combo, const std::string& id, const std::string* action = nullptr) {
  for (int i = 0; i < combo->count(); ++i) {
    // Compared as text, so an id that was a number in the JSON matches the string read from the
    // settings.
    if (S(combo->itemData(i, kIdRole).toString()) != id) continue;
    if (action != nullptr && S(combo->itemData(i, kActionRole).toString()) != *action) continue;
    return i;
  }
  return 0;
}

// Fills `combo` with one entry per element ("id", "name") of `list`.
void FillIdNameCombo(QComboBox* combo, const Json& list) {
  for (const Json& element : list) {
    combo->addItem(Q(MemberText(element, "name")), Q(MemberText(element, "id")));
  }
}

// Starts a row drag from the key number of a row and hands drops of a row onto a row to the editor.
class RowDragFilter : public QObject {
 public:
  // `positionOf` turns a watched widget into its current row index, or -1 when it may not take
  // part in a drag. Asking at event time instead of storing an index keeps the filter right after
  // rows have moved.
  RowDragFilter(QObject* parent, std::function<int(QObject*)> positionOf, std::function<void(int, int)> drop)
      : QObject(parent), positionOf_(std::move(positionOf)), drop_(std::move(drop)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
        pressAt_ = static_cast<QMouseEvent*>(event)->position().toPoint();
        pressed_ = true;
        return false;
      case QEvent::MouseButtonRelease:
        pressed_ = false;
        return false;
      case QEvent::MouseMove: {
        auto* move = static_cast<QMouseEvent*>(event);
        // A drag starts only after the pointer has travelled the platform's drag distance, so a
        // plain click with a slight shake does nothing.
        if (!pressed_ || (move->position().toPoint() - pressAt_).manhattanLength() < QApplication::startDragDistance())
          return false;
        // Cleared before exec(), which runs its own event loop and takes over the mouse; the
        // release may not reach this filter.
        pressed_ = false;
        const int from = positionOf_(watched);
        if (from < 0) return false;
        auto* drag = new QDrag(watched);
        auto* mime = new QMimeData;
        // The payload is the row's index in rows_ as decimal text, not its key number. The drag
        // takes ownership of the MIME data.
        mime->setData(kRowMimeType, QByteArray::number(from));
        drag->setMimeData(mime);
        drag->exec(Qt::MoveAction);
        return true;
      }
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so this one cast serves both cases.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (drag->mimeData()->hasFormat(kRowMimeType) && positionOf_(watched) >= 0) {
          drag->acceptProposedAction();
        } else {
          drag->ignore();
        }
        return true;
      }
      case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        bool ok = false;
        // When the data is missing or not a number, `ok` stays false and the drop has no effect.
        const int from = drop->mimeData()->data(kRowMimeType).toInt(&ok);
        const int to = positionOf_(watched);
        if (ok && to >= 0) {
          drop->acceptProposedAction();
          drop_(from, to);
        }
        return true;
      }
      default:
        return false;
    }
  }

 private:
  std::function<int(QObject*)> positionOf_;
  std::function<void(int, int)> drop_;
  QPoint pressAt_;
  bool pressed_ = false;
};

}  // namespace

// Builds both pages whichever one is going to be shown; the Execute functions choose between them
// with setCurrentWidget. The key page holds no header or rows until BuildHeader and BuildKeyRow
// run.
TFDeviceParameters::TFDeviceParameters(QWidget* owner) : QDialog(owner) {
  setObjectName("TFDeviceParameters");
  setWindowTitle("Device - Start Reading Date From");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  TC = new QStackedWidget(this);
  TC->setObjectName("TC");
  layout->addWidget(TC);
  BuildStartDatePage();
  BuildKeyEditorPage();
}

void TFDeviceParameters::BuildStartDatePage() {
  TI_StartReadingDateFrom = new QWidget;
  TI_StartReadingDateFrom->setObjectName("TI_StartReadingDateFrom");
  auto* layout = new QVBoxLayout(TI_StartReadingDateFrom);
  layout->addWidget(new QLabel("Start Reading Date From"));
  auto* edits = new QHBoxLayout;
  DateEdit = new QDateEdit;
  DateEdit->setObjectName("DateEdit");
  DateEdit->setCalendarPopup(true);
  DateEdit->setDisplayFormat("yyyy-MM-dd");
  TimeEdit = new QTimeEdit;
  TimeEdit->setObjectName("TimeEdit");
  TimeEdit->setDisplayFormat("HH:mm:ss");
  edits->addWidget(DateEdit);
  edits->addWidget(TimeEdit);
  layout->addLayout(edits);
  auto* ok = new QPushButton("OK");
  ok->setObjectName("btnOk_StartReadingDateFrom");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  layout->addWidget(ok);
  TC->addWidget(TI_StartReadingDateFrom);
}

// Builds the frame of the key editor: a scroll area for the rows, and below it the Cancel and Ok
// buttons, which end the dialog through reject and accept.
void TFDeviceParameters::BuildKeyEditorPage() {
  TI_SelectClockType = new QWidget;
  TI_SelectClockType->setObjectName("TI_SelectClockType");
  auto* layout = new QVBoxLayout(TI_SelectClockType);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* list = new QScrollArea;
  list->setObjectName("LB_ClockType");
  list->setWidgetResizable(true);
  auto* content = new QWidget;
  rowsLayout_ = new QVBoxLayout(content);
  rowsLayout_->setContentsMargins(2, 2, 2, 2);
  rowsLayout_->setSpacing(1);
  // The trailing stretch stays the last item of the layout. The header goes in at index 0 and rows
  // go in just before the stretch, an order MoveRow relies on when it works out layout positions.
  rowsLayout_->addStretch(1);
  list->setWidget(content);
  layout->addWidget(list, 1);

  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(6, 4, 6, 6);
  bar->addStretch(1);
  auto* cancel = new QPushButton(EditorIcon("nok"), "Cancel");
  cancel->setObjectName("btnCancel");
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  btnOk = new QPushButton(EditorIcon("ok"), "Ok");
  btnOk->setObjectName("btnOk");
  btnOk->setDefault(true);
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  bar->addWidget(cancel);
  bar->addWidget(btnOk);
  layout->addLayout(bar);
  TC->addWidget(TI_SelectClockType);
}

// ---- Start-date dialog ----

bool TFDeviceParameters::Execute_StartReadingDateFrom(QWidget* _Owner, const QString& _device, QString& _dh) {
  TFDeviceParameters form(_Owner);
  form.setWindowFlag(Qt::Tool);
  form.setWindowTitle(_device);
  form.TC->setCurrentWidget(form.TI_StartReadingDateFrom);
  form.resize(196, 130);
  QDateTime proposal = QDateTime::currentDateTime();
  if (const auto instant = bs2time::ParseIso8601(S(_dh))) {
    proposal = QDateTime::fromMSecsSinceEpoch(instant->time_since_epoch().count());
  }
  form.DateEdit->setDate(proposal.date());
  // The round trip through text drops the milliseconds: 14:05:09.731 is proposed as 14:05:09.000.
  form.TimeEdit->setTime(QTime::fromString(proposal.time().toString("HH:mm:ss"), "HH:mm:ss"));

  const bool confirmed = Dialogs().Exec(form) == QDialog::Accepted;
  // Reading the displayed text yields whole seconds; the editor's own time is the fallback if that
  // text does not parse.
  const QTime time = QTime::fromString(form.TimeEdit->text(), "HH:mm:ss");
  const QDateTime chosen(form.DateEdit->date(), time.isValid() ? time : form.TimeEdit->time());
  _dh = Q(dateutils::IsoLocalWithMs(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(chosen.toMSecsSinceEpoch()))));
  form.StoreSize(kStartDateFormName);
  return confirmed;
}

// Saves the current size as "<formName>.Height" and "<formName>.Width" in the program's settings.
void TFDeviceParameters::StoreSize(const QString& formName) const {
  TAPIRegistry reg(Parameters::ConfigKey, true);
  reg.WriteInteger(S(formName) + ".Height", height());
  reg.WriteInteger(S(formName) + ".Width", width());
}

// ---- Key editor ----

QString TFDeviceParameters::Execute_SelectEditFullDeviceParameters(
    QWidget* _Owner, const QString& _dev_id, const QString& _dev_name, const QString& _tna_mode, int _tna_fixed_code,
    bool _tna_required, const std::vector<std::unique_ptr<TTnaKey>>& _tnaKeys, bool _dev_status,
    const TKeyEditorLists& _lists, bool _observations, int _num_tnakeys) {
  TFDeviceParameters form(_Owner);
  form.setWindowFlag(Qt::Tool);
  form.setSizeGripEnabled(true);
  form.setWindowTitle(_dev_name + " (" + _dev_id + ") - " + (_dev_status ? "ACTIVE" : "INACTIVE"));
  form.devId_ = _dev_id;
  form.active_ = _dev_status;
  form.lists_ = _lists;
  form.observations_ = _observations;
  form.TC->setCurrentWidget(form.TI_SelectClockType);
  int width = kKeyEditorWidth, height = kKeyEditorHeight;
  // Width and height are looked up separately, so a missing one falls back to its own default.
  if (auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey)) {
    width = reg->TryReadInteger(std::string(kKeyEditorFormName) + ".Width").value_or(width);
    height = reg->TryReadInteger(std::string(kKeyEditorFormName) + ".Height").value_or(height);
  }
  form.resize(width, height);
  try {
    // The header comes first because it takes index 0 of the layout. A bad mode or a failing list
    // makes building throw; the user then sees the reason and a form that can only be cancelled.
    form.BuildHeader(_tna_mode, _tna_fixed_code, _tna_required);
    for (int key = TDeviceBlock::kFirstKey; key <= _num_tnakeys; ++key) form.BuildKeyRow(key, _tnaKeys);
  } catch (const std::exception& e) {
    form.btnOk->setEnabled(false);
    ShowError(QString("Error on \"TFDeviceParameters.Execute_SelectEditFullDeviceParameters\": ") + e.what());
  }
  // Edits count from here, so closing an untouched form ends without a question.
  form.tnaModified = false;

  for (;;) {
    // Checking the button as well keeps a form whose building failed from being taken as
    // confirmed, even if Exec reports Accepted.
    const bool accepted = Dialogs().Exec(form) == QDialog::Accepted && form.btnOk->isEnabled();
    form.StoreSize(kKeyEditorFormName);
    if (!form.tnaModified) return {};
    if (accepted) {
      form.StoreChangedValues();
      return Q(form.TnaBody());
    }
    // Answering No goes round the loop and shows the same form again, with the edits still in
    // place.
    if (form.ConfirmDropChanges()) return {};
  }
}

// Creates the header row, with the mode controls and one cell per available column, then sets the
// initial values and connects the handlers last. Columns appear only for lists the caller
// supplied. Throws when the mode is outside 0 to 4.
void TFDeviceParameters::BuildHeader(const QString& tnaMode, int fixedCode, bool required) {
  auto* header = new QWidget;
  header->setObjectName("LB_ClockType_Header");
  header->setFixedHeight(kHeaderHeight);
  auto* cells = new QHBoxLayout(header);
  // The left margin of 32 matches the start of a key row's label: margin 10, number 20 and spacing
  // 2.
  cells->setContentsMargins(32, 0, 0, 0);
  cells->setSpacing(2);
  rowsLayout_->insertWidget(0, header);

  auto* labelCell = new QFrame;
  labelCell->setFixedWidth(kLabelCell);
  labelCell->setAutoFillBackground(true);
  QPalette palette = labelCell->palette();
  palette.setColor(QPalette::Window, kHeaderFill);
  labelCell->setPalette(palette);
  auto* grid = new QVBoxLayout(labelCell);
  grid->setContentsMargins(2, 2, 2, 2);
  auto* upper = new QHBoxLayout;
  auto* caption = new QLabel("T&A Label");
  QFont bold = caption->font();
  bold.setBold(true);
  caption->setFont(bold);
  upper->addWidget(caption);
  modeCombo_ = new QComboBox;
  modeCombo_->setObjectName("TnaMode");
  modeCombo_->setFixedWidth(97);
  modeCombo_->addItems(kModeTexts);
  upper->addWidget(modeCombo_);
  grid->addLayout(upper);
  auto* lower = new QHBoxLayout;
  fixedCombo_ = new QComboBox;
  fixedCombo_->setObjectName("TnaFixedCode");
  for (int code = 1; code <= 16; ++code) fixedCombo_->addItem("Code " + QString::number(code));
  lower->addWidget(fixedCombo_);
  lower->addStretch(1);
  requiredCaption_ = new QLabel("Required:");
  requiredSwitch_ = new QCheckBox;
  requiredSwitch_->setObjectName("TnaRequired");
  requiredSwitch_->setFixedWidth(40);
  lower->addWidget(requiredCaption_);
  lower->addWidget(requiredSwitch_);
  grid->addLayout(lower);
  cells->addWidget(labelCell);

  if (lists_.tipus_fitxatges) cells->addWidget(HeaderCell(kWideCell, "T&A to Factorial"));
  if (lists_.leave_types) cells->addWidget(HeaderCell(kWideCell, "Add \"TimeOff Leave\" to Factorial"));
  if (lists_.locations) {
    locationHeader_ = new QComboBox;
    locationHeader_->setObjectName("LocationToFactorial");
    locationHeader_->setMaxVisibleItems(20);
    FillIdNameCombo(locationHeader_, *lists_.locations);
    // No entry is selected at rest: the header combo works as a command that sets the whole
    // column, not as a value of its own.
    locationHeader_->setCurrentIndex(-1);
    cells->addWidget(HeaderCell(kWideCell, "Add \"Location\" to Factorial", locationHeader_));
  }
  if (observations_) {
    observationHeader_ = new QComboBox;
    observationHeader_->setObjectName("ObsToFactorial");
    observationHeader_->addItems(kObservationTexts);
    observationHeader_->setCurrentIndex(-1);
    cells->addWidget(HeaderCell(kObservationCell, "\"Obs.\" to Factorial", observationHeader_));
  }
  cells->addStretch(1);

  requiredSwitch_->setChecked(required);
  // Codes run from 1 to 16 and indexes from 0 to 15. Code 5 selects index 4, while 0 becomes code
  // 1 and 20 becomes code 16.
  fixedCombo_->setCurrentIndex(std::clamp(fixedCode, 1, 16) - 1);
  const int mode = bs2json::IntegerOfText(S(tnaMode), "T&A mode");
  if (mode < kNotUse || mode > kFixed) throw std::runtime_error("T&A mode is not 0 to 4: " + S(tnaMode));
  modeCombo_->setCurrentIndex(mode);
  modeCombo_->setEnabled(active_);
  requiredSwitch_->setEnabled(active_);
  // Called by hand because the signal is not connected yet. Connecting after the initial values
  // are set keeps them from counting as edits.
  TnaMode_Change();
  connect(modeCombo_, &QComboBox::currentIndexChanged, this, [this] {
    TnaMode_Change();
    tnaModified = true;
  });
  connect(fixedCombo_, &QComboBox::currentIndexChanged, this, &TFDeviceParameters::Tna_Change);
  connect(requiredSwitch_, &QCheckBox::toggled, this, &TFDeviceParameters::Tna_Change);
  if (locationHeader_ != nullptr) {
    connect(locationHeader_, &QComboBox::currentIndexChanged, this,
            [this] { AllCombobox_to_TACloudApp_Change(locationHeader_, &KeyRow::location); });
  }
  if (observationHeader_ != nullptr) {
    connect(observationHeader_, &QComboBox::currentIndexChanged, this,
            [this] { AllCombobox_to_TACloudApp_Change(observationHeader_, &KeyRow::observation); });
  }
}

// Builds the controls of one key, puts them above the stretch and appends the KeyRow to rows_. Key
// 0 gets a disabled, empty label, since labels belong to keys from 1 up.
void TFDeviceParameters::BuildKeyRow(int key, const std::vector<std::unique_ptr<TTnaKey>>& tnaKeys) {
  KeyRow row;
  row.key = key;
  row.widget = new QWidget;
  row.widget->setFixedHeight(kRowHeight);
  row.widget->setAcceptDrops(true);
  auto* cells = new QHBoxLayout(row.widget);
  cells->setContentsMargins(10, 0, 0, 0);
  cells->setSpacing(2);
  row.number = new QLabel(QString::number(key));
  row.number->setFixedWidth(20);
  cells->addWidget(row.number);
  row.label = new QLineEdit;
  row.label->setFixedWidth(kLabelCell);
  row.label->setMaxLength(kMaxLabelLength);
  // Key 1 is the first element, tnaKeys[0]. A key beyond the end of the vector starts with an
  // empty label.
  if (key >= 1 && key <= static_cast<int>(tnaKeys.size())) row.initialLabel = Q(tnaKeys[key - 1]->Name());
  row.label->setText(row.initialLabel);
  row.label->setEnabled(active_ && key != 0);
  QAction* undo = row.label->addAction(EditorIcon("refresh"), QLineEdit::TrailingPosition);
  undo->setToolTip("Undo");
  cells->addWidget(row.label);
  if (lists_.tipus_fitxatges) {
    row.punchType = RowCombo(kWideCell);
    FillPunchTypeCombo(row.punchType);
    cells->addWidget(row.punchType);
  }
  if (lists_.leave_types) {
    row.leaveType = RowCombo(kWideCell);
    FillIdNameCombo(row.leaveType, *lists_.leave_types);
    cells->addWidget(row.leaveType);
  }
  if (lists_.locations) {
    row.location = RowCombo(kWideCell);
    FillIdNameCombo(row.location, *lists_.locations);
    cells->addWidget(row.location);
  }
  if (observations_) {
    row.observation = RowCombo(kObservationCell);
    row.observation->addItems(kObservationTexts);
    cells->addWidget(row.observation);
  }
  cells->addStretch(1);
  rowsLayout_->insertWidget(rowsLayout_->count() - 1, row.widget);
  // From here on work goes through the element inside rows_, because `row` has been moved from.
  rows_.push_back(std::move(row));
  KeyRow& added = rows_.back();
  RenameRow(added);
  // Must run before AttachRowHandlers: selecting the stored entries would otherwise mark every
  // differing combo as changed and turn it red.
  SelectStoredEntries(added);
  AttachRowHandlers(added);
  // The handler remembers the widget and not the KeyRow, because MoveRow shifts KeyRow objects
  // around inside rows_ while the widget pointer stays the same.
  connect(undo, &QAction::triggered, this, [this, widget = added.widget] {
    for (KeyRow& r : rows_) {
      if (r.widget != widget) continue;
      r.label->setText(r.initialLabel);
      // setText does not emit textEdited, so the red colour has to be removed here.
      r.label->setStyleSheet({});
    }
  });
}

// Turns the catalogue into combo entries. Ordinary elements give one entry each, while the special
// ids "_PAUSES_" and "_PROJECTS_" are replaced by the entries of their own lists, or skipped when
// that list is absent. Expanded entries take the icon and action of the catalogue element.
void TFDeviceParameters::FillPunchTypeCombo(QComboBox* combo) const {
  auto add = [combo](const QString& icon, const QString& text, const QString& action, const QString& id) {
    combo->addItem(EditorIcon(icon), text, id);
    combo->setItemData(combo->count() - 1, action, kActionRole);
  };
  for (const Json& type : *lists_.tipus_fitxatges) {
    const QString id = Q(MemberText(type, "id"));
    const QString action = Q(MemberText(type, "url"));
    const QString icon = Q(MemberText(type, "icon"));
    if (id == "_PAUSES_") {
      if (!lists_.clock_type) continue;
      for (const Json& pause : *lists_.clock_type) {
        add(icon, Q(MemberText(pause, "name")), action, Q(MemberText(pause, "id")));
      }
    } else if (id == "_PROJECTS_") {
      if (!lists_.projects_list) continue;
      QString projectEntry;
      for (const Json& project : *lists_.projects_list) {
        const QString name = Q(MemberText(project, "name"));
        const QString projectId = Q(MemberText(project, "id"));
        if (!project.contains("project_id")) {
          // An element without "project_id" is a project; the ones after it that have the member
          // are listed beneath it. Project 7 gives id "p7" and a following child 12 gives "s12p7".
          // The link comes from the order of the list, so a project has to precede its children.
          projectEntry = "p" + projectId;
          add(icon, name, action, projectEntry);
        } else {
          add(icon, "   > " + name, action, "s" + projectId + projectEntry);
        }
      }
    } else {
      add(icon, Q(MemberText(type, "text")), action, id);
    }
  }
}

// Reads what is stored for the row's key and selects the matching entries. The raw values stay in
// the KeyRow as well, because a stored id that is missing from the list shows as the first entry,
// yet must be kept intact when the row is moved.
void TFDeviceParameters::SelectStoredEntries(KeyRow& row) {
  const std::string device = S(devId_);
  const std::string key = std::to_string(row.key);
  if (auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey)) {
    auto text = [&](const char* suffix) {
      return reg->TryReadString(TDeviceBlock::TnaKeyValueName(device, key, suffix)).value_or("");
    };
    row.url = text(TDeviceBlock::kSuffixUrl);
    row.id = text(TDeviceBlock::kSuffixId);
    row.leaveTypeId = text(TDeviceBlock::kSuffixLeaveTypeId);
    row.locationId = text(TDeviceBlock::kSuffixLocationId);
    row.obs = reg->TryReadInteger(TDeviceBlock::TnaKeyValueName(device, key, TDeviceBlock::kSuffixObservation)).value_or(0);
  }
  // The punch type is matched on id and action together, since both are stored and the same id
  // could appear under different actions.
  if (row.punchType) row.punchType->setCurrentIndex(EntryIndex(row.punchType, row.id, &row.url));
  if (row.leaveType) row.leaveType->setCurrentIndex(EntryIndex(row.leaveType, row.leaveTypeId));
  if (row.location) row.location->setCurrentIndex(EntryIndex(row.location, row.locationId));
  if (row.observation) row.observation->setCurrentIndex(row.obs >= 0 && row.obs <= 2 ? row.obs : 0);
}

void TFDeviceParameters::AttachRowHandlers(KeyRow& row) {
  QLineEdit* label = row.label;
  connect(label, &QLineEdit::textEdited, this, [this, label] { TnaModified_ChangeToRed(label); });
  // Combos of absent columns are null. The handlers capture the control itself, since the row
  // reference would not survive a move.
  for (QComboBox* combo : {row.punchType, row.leaveType, row.location, row.observation}) {
    if (combo == nullptr) continue;
    connect(combo, &QComboBox::currentIndexChanged, this, [this, combo] {
      // This property is what StoreRow checks. Red alone does not mean changed, because
      // MarkRowMoved also colours combos.
      combo->setProperty("changed", true);
      TnaModified_ChangeToRed(combo);
    });
  }
}

// Every control of the row is named after the value it stores under the row's key number.
void TFDeviceParameters::RenameRow(KeyRow& row) {
  const std::string device = S(devId_);
  const std::string key = std::to_string(row.key);
  row.widget->setObjectName("TnaKeyRow_" + Q(key));
  row.number->setText(Q(key));
  row.label->setObjectName("TnaDeviceLabel_" + Q(key));
  if (!row.label->actions().isEmpty()) row.label->actions().front()->setObjectName("TnaKey_UndoChange_" + Q(key));
  auto name = [&](QComboBox* combo, const char* suffix) {
    if (combo) combo->setObjectName(Q(TDeviceBlock::TnaKeyValueName(device, key, suffix)));
  };
  name(row.punchType, TDeviceBlock::kSuffixUrl);
  name(row.leaveType, TDeviceBlock::kSuffixLeaveTypeId);
  name(row.location, TDeviceBlock::kSuffixLocationId);
  name(row.observation, TDeviceBlock::kSuffixObservation);
  // The row is renamed repeatedly but may get the filter only once; a second one would handle each
  // drag event twice.
  if (row.widget->property("dragFilter").isNull()) {
    auto* filter = new RowDragFilter(
        row.widget,
        [this](QObject* watched) {
          for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
            // Both the row and its number label are watched. An inactive device answers -1, which
            // stops drags and drops alike.
            if (rows_[i].widget == watched || rows_[i].number == watched) return active_ ? i : -1;
          }
          return -1;
        },
        [this](int from, int to) { MoveRow(from, to); });
    row.widget->installEventFilter(filter);
    row.number->installEventFilter(filter);
    row.widget->setProperty("dragFilter", true);
  }
}

void TFDeviceParameters::TnaModified_ChangeToRed(QComboBox* combo) {
  const int selected = combo->currentIndex();
  // The item role colours the entry in the open list, and the style sheet below colours the closed
  // combo.
  if (selected >= 0) combo->setItemData(selected, QBrush(kChangedColor), Qt::ForegroundRole);
  combo->setStyleSheet("QComboBox { color: #FF0000; }");
  tnaModified = true;
}

void TFDeviceParameters::TnaModified_ChangeToRed(QLineEdit* edit) {
  edit->setStyleSheet("QLineEdit { color: #FF0000; }");
  tnaModified = true;
}

// "Required" applies to the mode By User and the fixed code to the mode Fixed, so the other modes
// hide them. Hidden controls keep their values and TnaBody still sends them.
void TFDeviceParameters::TnaMode_Change() {
  requiredCaption_->setVisible(modeCombo_->currentIndex() == kByUser);
  requiredSwitch_->setVisible(modeCombo_->currentIndex() == kByUser);
  fixedCombo_->setVisible(modeCombo_->currentIndex() == kFixed);
}

void TFDeviceParameters::Tna_Change() { tnaModified = true; }

// Applies the entry picked in a header combo to that column in every row. It works by position,
// which holds because header and row combos are filled from the same list in the same order.
void TFDeviceParameters::AllCombobox_to_TACloudApp_Change(QComboBox* header, QComboBox* KeyRow::*column) {
  const int position = header->currentIndex();
  if (position < 0) return;
  for (KeyRow& row : rows_) {
    // Rows already at this position emit no signal and so do not become changed.
    if (QComboBox* combo = row.*column) combo->setCurrentIndex(position);
  }
  // Back to no selection, so the same entry can be picked again later. Blocking the signal keeps
  // this reset from calling the handler once more.
  QSignalBlocker quiet(header);
  header->setCurrentIndex(-1);
}

// Colours the row and sets `moved`, but leaves the combos' "changed" property alone, so StoreRow
// can tell a moved value from a newly picked one.
void TFDeviceParameters::MarkRowMoved(KeyRow& row) {
  row.moved = true;
  TnaModified_ChangeToRed(row.label);
  for (QComboBox* combo : {row.punchType, row.leaveType, row.location, row.observation}) {
    if (combo) TnaModified_ChangeToRed(combo);
  }
}

// Moves the row at index `from` to index `to`, shifting the rows between by one key. Returns
// false, with nothing touched, for an inactive device, an index out of range or a drop on the same
// row.
bool TFDeviceParameters::MoveRow(int from, int to) {
  const int count = static_cast<int>(rows_.size());
  if (!active_ || from < 0 || to < 0 || from >= count || to >= count || from == to) return false;
  const int low = std::min(from, to), high = std::max(from, to);
  // The whole span is marked, not just the dragged row, because each row in it gets a different
  // key and its values must be stored again under that key.
  for (int i = low; i <= high; ++i) MarkRowMoved(rows_[i]);
  // Moving index 1 to 3 with keys 1, 2, 3 there: the rows with keys 2 and 3 drop to 1 and 2, and
  // the dragged row gets 2 + 1 = 3. Moving upwards adds one to the others instead.
  const int step = from < to ? -1 : 1;
  for (int i = low; i <= high; ++i) {
    if (i != from) rows_[i].key += step;
  }
  rows_[from].key = rows_[to].key - step;
  if (from < to) {
    // The rotation puts the dragged row at `to` and keeps the order of the rest, so rows_ stays
    // sorted by key, as TnaBody needs.
    std::rotate(rows_.begin() + from, rows_.begin() + from + 1, rows_.begin() + to + 1);
  } else {
    std::rotate(rows_.begin() + to, rows_.begin() + from, rows_.begin() + from + 1);
  }
  // The layout items ahead of the rows: everything except the stretch and the rows themselves,
  // which is 1 with the header in place.
  const int headerRows = rowsLayout_->count() - 1 - count;
  // Going upwards, each widget is placed after those already put right, so the layout ends in the
  // order of rows_.
  for (int i = low; i <= high; ++i) {
    rowsLayout_->removeWidget(rows_[i].widget);
    rowsLayout_->insertWidget(headerRows + i, rows_[i].widget);
    // The label follows the key: a row that lands on key 0 cannot be edited, and one that leaves
    // it can.
    rows_[i].label->setEnabled(rows_[i].key != 0);
    RenameRow(rows_[i]);
  }
  return true;
}

// Asks with No as the default button. Yes clears tnaModified and lets the editor close.
bool TFDeviceParameters::ConfirmDropChanges() {
  const bool drop = Dialogs().AskYesNoAs(TDialogs::Kind::Warning,
                                         "Changes made to the device configuration will be lost.\r\nAre you sure?",
                                         false);
  if (drop) tnaModified = false;
  return drop;
}

// Tries each row even when an earlier one failed, then shows the collected reasons in a single
// box.
void TFDeviceParameters::StoreChangedValues() {
  QStringList failures;
  for (const KeyRow& row : rows_) {
    try {
      StoreRow(row);
    } catch (const std::exception& e) {
      failures << e.what();
    }
  }
  if (!failures.isEmpty()) ShowError(failures.join("\r\n"));
}

// Stores, one value at a time, each value of the row whose combo was changed; a moved row keeps
// the values it had for the combos left alone, under its new key number.
void TFDeviceParameters::StoreRow(const KeyRow& row) {
  const std::string device = S(devId_);
  const std::string key = std::to_string(row.key);
  QStringList failures;
  // Catches per value, so one failed write does not stop the others of the row; the reasons are
  // thrown together at the end. The name is built from row.key, which is the new number after a
  // move.
  auto store = [&](const char* suffix, auto write) {
    try {
      write(TDeviceBlock::TnaKeyValueName(device, key, suffix));
    } catch (const std::exception& e) {
      failures << e.what();
    }
  };
  auto changed = [](const QComboBox* combo) { return combo != nullptr && combo->property("changed").toBool(); };
  auto setText = [](const std::string& value) {
    return [value](const std::string& name) { TAPIRegistry::SetString(Parameters::ConfigKey, name, value); };
  };
  auto chosenId = [](const QComboBox* combo) { return S(combo->currentData(kIdRole).toString()); };
  // A pick by the user wins over the move. Action and id are written as a pair, as
  // SelectStoredEntries needs both to find the entry again.
  if (changed(row.punchType)) {
    store(TDeviceBlock::kSuffixUrl, setText(S(row.punchType->currentData(kActionRole).toString())));
    store(TDeviceBlock::kSuffixId, setText(chosenId(row.punchType)));
  } else if (row.punchType && row.moved) {
    // Writes the values read at the start and not the entry shown, which may just be the first one
    // standing in for an unknown id.
    store(TDeviceBlock::kSuffixUrl, setText(row.url));
    store(TDeviceBlock::kSuffixId, setText(row.id));
  }
  if (changed(row.leaveType)) {
    store(TDeviceBlock::kSuffixLeaveTypeId, setText(chosenId(row.leaveType)));
  } else if (row.leaveType && row.moved) {
    store(TDeviceBlock::kSuffixLeaveTypeId, setText(row.leaveTypeId));
  }
  if (changed(row.location)) {
    store(TDeviceBlock::kSuffixLocationId, setText(chosenId(row.location)));
  } else if (row.location && row.moved) {
    store(TDeviceBlock::kSuffixLocationId, setText(row.locationId));
  }
  if (row.observation && (changed(row.observation) || row.moved)) {
    const int obs = changed(row.observation) ? row.observation->currentIndex() : row.obs;
    store(TDeviceBlock::kSuffixObservation,
          [obs](const std::string& name) { TAPIRegistry::SetInteger(Parameters::ConfigKey, name, obs); });
  }
  if (!failures.isEmpty()) throw std::runtime_error(S(failures.join("\r\n")));
}

// Builds the request body from the header and the labels, for example
// {"Device":{"tna":{"mode":"1","fixed_code":1,"required":true,"tna_keys":[{"label":"In"}]}}}. The
// mode is sent as text and the fixed code as a number.
std::string TFDeviceParameters::TnaBody() const {
  // Labels carry no key number: the first element belongs to the first row whose key is not 0, and
  // so on in row order. For an inactive device the array stays empty.
  Json labels = Json::array();
  if (active_) {
    for (const KeyRow& row : rows_) {
      // Empty labels are included too, since leaving one out would shift the labels after it to
      // the wrong keys.
      if (row.key != 0) labels.push_back(Json{{"label", S(row.label->text())}});
    }
  }
  Json tna = Json::object();
  tna["mode"] = std::to_string(modeCombo_->currentIndex());
  tna["fixed_code"] = fixedCombo_->currentIndex() + 1;
  tna["required"] = requiredSwitch_->isChecked();
  tna["tna_keys"] = std::move(labels);
  return Json{{"Device", {{"tna", std::move(tna)}}}}.dump();
}
