/*
 * Shows one device as a row of id, check box and label, and ties each to its action. Build creates
 * the widgets; eventFilter then turns double clicks on the id into the key editor, and clicks,
 * drags and drops on the label into DeviceBlockLabel_DragDrop. The check box, the start moment and
 * the key mapping are kept in the settings, while the T&A configuration goes to and from BioStar 2
 * through gAPI. For copy and paste, MenuOpener tells which block opened the shared menu; the text
 * GetDeviceParameters takes from one block is what SetDeviceParameters sends for another.
 */
#include "TDeviceBlockWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <stdexcept>

#include "BS2_API_CustomTypes.h"
#include "DateUtils.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TDeviceBlock.h"
#include "TDialogs.h"
#include "QtText.h"

namespace {

using Json = nlohmann::ordered_json;

// Drags are recognised by this type alone, so text dragged in from elsewhere is not taken for a
// moment.
constexpr const char* kMomentMimeType = "application/x-clockvane-start-moment";
constexpr const char* kMenuOpenerProperty = "deviceBlock";
constexpr int kBlockHeight = 27;
constexpr int kInnerHeight = 25;
constexpr int kTnaLabels = 16;

std::string S(const QString& text) { return text.toStdString(); }

// <D>_ultim_llegit in local time with milliseconds and the local offset; "--" when empty; a text
// that is no moment is shown as it is.
QString StoredMoment(const std::string& deviceId) {
  // When the settings key does not exist, `reg` is null and the moment counts as empty, so the
  // label shows "--".
  auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  const std::string stored =
      reg ? reg->TryReadString(TDeviceBlock::LastReadValueName(deviceId)).value_or("") : std::string();
  if (stored.empty()) return "--";
  const auto instant = bs2time::ParseIso8601(stored);
  if (!instant) return Q(stored);
  return Q(dateutils::IsoLocalWithMs(bs2time::ToSystemClock(*instant)));
}

// "Error Message: " + the text, once.
std::runtime_error ErrorMessage(const std::string& text) { return std::runtime_error("Error Message: " + text); }

// Message "Denied" with code "65" gives "Denied (code 65)"; without a message it gives "BioStar 2
// answered code 65".
std::string RefusalText(const TResponse& response) {
  if (response.message.empty()) return "BioStar 2 answered code " + response.code;
  return response.code.empty() ? response.message : response.message + " (code " + response.code + ")";
}

}  // namespace

TDeviceBlockWidget::TDeviceBlockWidget(QWidget* AOwner, const QString& _dev_id, const QString& _dev_name,
                                       bool _dev_status, bool _dev_selected, TDM_BS2API* _gAPI, TKeyEditorLists _lists,
                                       bool _observations, QMenu* _popupmenu_copypaste, int _num_tnakeys,
                                       bool _enable_device_select)
    : QFrame(AOwner),
      devId_(_dev_id),
      devName_(_dev_name),
      active_(_dev_status),
      pare(AOwner),
      gAPI(_gAPI),
      lists_(std::move(_lists)),
      observations(_observations),
      num_tnakeys(_num_tnakeys),
      enableDeviceSelect_(_enable_device_select),
      popup_(_popupmenu_copypaste) {
  try {
    Build(_dev_selected);
  } catch (const std::exception& e) {
    ShowError(QString("Error on TDeviceBlock.Create: ") + e.what());
  }
}

void TDeviceBlockWidget::Build(bool selected) {
  // The block, its inner frame and the check box share this object name, so a search by name must
  // also give the type to find the check box.
  const QString name = Q(TDeviceBlock::SelectionValueName(S(devId_)));
  setObjectName(name);
  setFixedHeight(kBlockHeight);
  setFrameShape(QFrame::Box);
  auto* outer = new QVBoxLayout(this);
  auto* inner = new QFrame;
  inner->setObjectName(name);
  inner->setFixedHeight(kInnerHeight);
  inner->setFrameShape(QFrame::Box);
  outer->addWidget(inner);
  outer->setContentsMargins(5, 0, 5, 2);
  auto* line = new QHBoxLayout(inner);
  line->setContentsMargins(10, 2, 0, 2);

  edDevId = new QLineEdit(devId_);
  edDevId->setObjectName("edDevId");
  edDevId->setReadOnly(true);
  edDevId->setFixedWidth(100);
  edDevId->setToolTip("DblClick = \"Edit\" Device Parameters\r\nRightClick = Menu to \"Copy & Paste\" Device Parameters");
  edDevId->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(edDevId, &QLineEdit::customContextMenuRequested, this,
          [this](const QPoint& at) { OpenCopyPasteMenu(edDevId->mapToGlobal(at)); });
  edDevId->installEventFilter(this);
  // Only active or not is known here, so 1 stands for any non-zero status; outside editing PaintId
  // draws all of those alike.
  PaintId(false, active_ ? 1 : 0);
  line->addWidget(edDevId);

  selected_ = new QCheckBox;
  selected_->setObjectName(name);
  selected_->setFixedWidth(20);
  // The state is set before the signal is connected. The other way round, building a selected
  // block would already write to the settings.
  selected_->setChecked(selected);
  // The handler catches its own exceptions because Qt does not support letting them escape from a
  // slot into the code that emitted the signal.
  connect(selected_, &QCheckBox::toggled, this, [this](bool checked) {
    try {
      SelectedChange_ParentName(checked);
    } catch (const std::exception& e) {
      ShowError(e.what());
    }
  });
  line->addWidget(selected_);

  label_ = new QLabel;
  label_->setObjectName("DeviceBlockLabel");
  label_->setToolTip(
      "\"Short Click\" to \"Change\" Start Date for the next reading from the device\r\n\"Click && Move\" to "
      "Drag&&Drop \"Start Date\" from on device to another");
  // Without this Qt sends the label no drag or drop events. The label is a plain QLabel, so the
  // filter on the next line does the handling.
  label_->setAcceptDrops(true);
  label_->installEventFilter(this);
  line->addSpacing(10);
  line->addWidget(label_, 1);
  ShowMoment(StoredMoment(S(devId_)));
}

// Label text and moment_ must change together: clicks and drags propose moment_, not what the
// label displays.
void TDeviceBlockWidget::ShowMoment(const QString& moment) {
  moment_ = moment;
  label_->setText(devName_ + " [" + moment + "]");
}

// Black and bold for an active device, grey and italic otherwise; blue and bold (italic too
// unless the status is 1) while the key editor is open.
void TDeviceBlockWidget::PaintId(bool editing, int status) {
  // Font and palette are copied, altered and set back, so the size and the other colours stay as
  // they are.
  QFont font = edDevId->font();
  QPalette palette = edDevId->palette();
  if (editing) {
    font.setBold(true);
    // Status 2 is therefore italic while the editor is open but upright once it is closed.
    font.setItalic(status != 1);
    palette.setColor(QPalette::Text, QColor(0x00, 0x00, 0xFF));
  } else if (status != 0) {
    font.setBold(true);
    font.setItalic(false);
    palette.setColor(QPalette::Text, QColor(0x00, 0x00, 0x00));
  } else {
    font.setBold(false);
    font.setItalic(true);
    palette.setColor(QPalette::Text, QColor(0x80, 0x80, 0x80));
  }
  edDevId->setFont(font);
  edDevId->setPalette(palette);
}

void TDeviceBlockWidget::OpenCopyPasteMenu(const QPoint& at) {
  if (popup_ == nullptr) return;
  // The opener is recorded before the menu appears, because popup() returns at once and the chosen
  // action runs later. The QPointer turns null if the block is destroyed in the meantime.
  popup_->setProperty(kMenuOpenerProperty, QVariant::fromValue(QPointer<QObject>(this)));
  popup_->popup(at);
}

// Null also when no block has opened the menu yet, or when the one that did is gone, so callers
// must test the result.
TDeviceBlockWidget* TDeviceBlockWidget::MenuOpener(const QMenu* menu) {
  if (menu == nullptr) return nullptr;
  return qobject_cast<TDeviceBlockWidget*>(menu->property(kMenuOpenerProperty).value<QPointer<QObject>>().data());
}

// Returning true ends the delivery of an event. The double click on the id is swallowed even with
// editing disabled, so the line edit does not select a word; whatever is not handled here goes on
// to QFrame.
bool TDeviceBlockWidget::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edDevId && event->type() == QEvent::MouseButtonDblClick) {
    if (enableDeviceSelect_) Seleccionar_SelectEditFullDeviceParameters();
    return true;
  }
  if (watched != label_) return QFrame::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      pressAt_ = static_cast<QMouseEvent*>(event)->position().toPoint();
      pressed_ = true;
      return true;
    case QEvent::MouseMove: {
      const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
      // Small movements still count as a click. With a start distance of 10, a press at (20, 8)
      // moved to (24, 12) gives 8 and waits; at (28, 12) it gives 12 and the drag begins.
      if (!pressed_ || (at - pressAt_).manhattanLength() < QApplication::startDragDistance()) return true;
      // Cleared before exec(), which runs until the drop is over; a release that arrives
      // afterwards is then not taken for a click.
      pressed_ = false;
      auto* drag = new QDrag(label_);
      auto* mime = new QMimeData;
      mime->setData(kMomentMimeType, moment_.toUtf8());
      // The drag takes ownership of the MIME data, so it is not deleted here.
      drag->setMimeData(mime);
      drag->exec(Qt::CopyAction);
      return true;
    }
    case QEvent::MouseButtonRelease:
      // pressed_ is still set only if no drag began, which makes this a short click: the block
      // proposes its own moment to itself.
      if (pressed_) {
        pressed_ = false;
        DeviceBlockLabel_DragDrop(moment_);
      }
      return true;
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // One cast serves both cases, since QDragEnterEvent derives from QDragMoveEvent.
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (drag->mimeData()->hasFormat(kMomentMimeType)) {
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
      } else {
        drag->ignore();
      }
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      if (!drop->mimeData()->hasFormat(kMomentMimeType)) return true;
      drop->setDropAction(Qt::CopyAction);
      drop->accept();
      // Decodes the UTF-8 that the MouseMove case wrote. The text is the source's shown moment, so
      // it can also be "--".
      DeviceBlockLabel_DragDrop(QString::fromUtf8(drop->mimeData()->data(kMomentMimeType)));
      return true;
    }
    default:
      return QFrame::eventFilter(watched, event);
  }
}

void TDeviceBlockWidget::SelectedChange_ParentName(bool checked) {
  TAPIRegistry::SetBool(Parameters::ConfigKey, TDeviceBlock::SelectionValueName(S(devId_)), checked);
}

void TDeviceBlockWidget::DeviceBlockLabel_DragDrop(const QString& proposal) {
  try {
    QString moment = proposal;
    // The dialog works on the copy `moment`, and what it leaves there is stored. When it returns
    // false, neither the settings nor the label change.
    if (!TFDeviceParameters::Execute_StartReadingDateFrom(pare, devId_, moment)) return;
    // Stored first, shown second: if the write throws, the label keeps the old moment.
    TAPIRegistry::SetString(Parameters::ConfigKey, TDeviceBlock::LastReadValueName(S(devId_)), S(moment));
    ShowMoment(moment);
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}

void TDeviceBlockWidget::Seleccionar_SelectEditFullDeviceParameters() {
  // Declared outside the try block because the last PaintId needs the status after a failure too.
  TDevice device;
  try {
    TResponse response;
    gAPI->getDevice(response, device, S(devId_));
    // Marks the row for as long as the editor is open; the call at the end of the method undoes it
    // on success and on failure alike.
    PaintId(true, device.Status());
    const QString body = TFDeviceParameters::Execute_SelectEditFullDeviceParameters(
        pare, devId_, Q(device.Name()), Q(device.TnaMode()), device.TnaFixedCode(), device.TnaRequired(),
        device.tnaKeys(), device.Status() != 0, lists_, observations, num_tnakeys);
    // An inactive device can be opened in the editor, but nothing is sent for it. An empty body
    // sends nothing either.
    if (device.Status() != 0 && !body.isEmpty()) {
      TResponse put;
      gAPI->putDevice(put, S(devId_), S(body));
      if (!put.ok) throw std::runtime_error(RefusalText(put));
    }
  } catch (const std::exception& e) {
    ShowError("Error on UPDATING DEVICE \"" + devId_ + "\" INFO: " + e.what());
  }
  PaintId(false, device.Status());
}

// The checks stand before the try block so that their texts get the "Error Message: " prefix once;
// inside it, the handler would add a second one.
void TDeviceBlockWidget::GetDeviceParameters(std::string& sJsonDevice) {
  TResponse response;
  TDevice device;
  gAPI->getDevice(response, device, S(devId_));
  if (!response.ok) throw ErrorMessage(RefusalText(response));
  if (device.TnaMode().empty()) throw ErrorMessage("device " + S(devId_) + " has no T&A settings");
  try {
    Json labels = Json::array();
    // Exactly 16 labels are written, whatever the device has. With 3 keys, labels 1 to 3 carry
    // their names and 4 to 16 are empty; `has` also keeps the index within tnaKeys().
    for (int i = 1; i <= kTnaLabels; ++i) {
      const bool has = i <= static_cast<int>(device.tnaKeys().size());
      labels.push_back(Json{{"label", has ? device.tnaKeys()[i - 1]->Name() : std::string()}});
    }
    Json tna = Json::object();
    tna["mode"] = device.TnaMode();
    tna["fixed_code"] = device.TnaFixedCode();
    tna["required"] = device.TnaRequired();
    tna["tna_keys"] = std::move(labels);
    sJsonDevice = Json{{"Device", {{"tna", std::move(tna)}}}}.dump();
  } catch (const std::exception& e) {
    throw ErrorMessage(e.what());
  }
}

// Copies the key mapping within the settings first and contacts BioStar 2 afterwards, so a refusal
// there leaves the new mapping in place. `sJsonDevice` is sent as given and must be a complete
// body such as GetDeviceParameters builds.
void TDeviceBlockWidget::SetDeviceParameters(const std::string& sJsonDevice, const std::string& origen_id) {
  const std::string target = S(devId_);
  try {
    TAPIRegistry reg(Parameters::ConfigKey, true);
    for (int k = TDeviceBlock::kFirstKey; k <= TDeviceBlock::kLastKey; ++k) {
      const std::string key = std::to_string(k);
      for (const char* suffix : {TDeviceBlock::kSuffixUrl, TDeviceBlock::kSuffixId, TDeviceBlock::kSuffixLeaveTypeId,
                                 TDeviceBlock::kSuffixLocationId}) {
        const std::string value = reg.ReadString(TDeviceBlock::TnaKeyValueName(origen_id, key, suffix));
        const std::string name = TDeviceBlock::TnaKeyValueName(target, key, suffix);
        // An empty source value deletes the target's, so no earlier mapping of this device
        // survives the paste.
        if (value.empty()) {
          reg.DeleteValue(name);
        } else {
          reg.WriteString(name, value);
        }
      }
      // A missing flag reads as 0, and 0 is stored by deleting the value, so "off" has one form in
      // the target.
      const int obs =
          reg.TryReadInteger(TDeviceBlock::TnaKeyValueName(origen_id, key, TDeviceBlock::kSuffixObservation)).value_or(0);
      const std::string name = TDeviceBlock::TnaKeyValueName(target, key, TDeviceBlock::kSuffixObservation);
      if (obs != 0) {
        reg.WriteInteger(name, obs);
      } else {
        reg.DeleteValue(name);
      }
    }
    TResponse response;
    TDevice device;
    gAPI->getDevice(response, device, target);
    // Thrown without the prefix, as the handler below adds it to every failure in this method.
    if (!response.ok) throw std::runtime_error(RefusalText(response));
    // For any other status the paste ends with the settings, and no error is raised.
    if (device.Status() == 1 || device.Status() == 2) {
      TResponse put;
      gAPI->putDevice(put, target, sJsonDevice);
      if (!put.ok) throw std::runtime_error(RefusalText(put));
    }
  } catch (const std::exception& e) {
    throw ErrorMessage(e.what());
  }
}
