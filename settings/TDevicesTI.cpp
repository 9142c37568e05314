/*
 * Shows one block per BioStar 2 device that can punch and copies settings between blocks through a
 * shared context menu. Upload creates the menu first because the blocks receive it, then reads the
 * device list and inserts the blocks. It does not remove earlier ones, so Clean belongs before a
 * repeated Upload. Copy only remembers the source block; its parameters are requested at paste
 * time.
 */
#include "TDevicesTI.h"

#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <stdexcept>

#include "BS2_API_CustomTypes.h"
#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TDeviceBlockWidget.h"
#include "TDialogs.h"

namespace {

// Device types that never punch.
constexpr std::array<int, 8> kNonPunchingTypes = {6, 7, 11, 14, 15, 33, 254, 255};

// Type 6 gives false and type 8 true: a type that is not in the list counts as able to punch.
bool CanPunch(const TDevice& device) {
  const int type = bs2json::IntegerOfText(device.DeviceType().Id(), "device_type_id.id of device " + device.Id());
  return std::find(kNonPunchingTypes.begin(), kNonPunchingTypes.end(), type) == kNonPunchingTypes.end();
}

}  // namespace

TDevicesTI::TDevicesTI(QWidget* _AOwner, TDM_BS2API* _gAPI, const QString& _header, const QString& _device_regedit_name)
    : QWidget(_AOwner), header_(_header), gAPI(_gAPI), device_regedit_name(_device_regedit_name) {
  setObjectName("TDevicesTI");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  sb = new QScrollArea;
  sb->setObjectName("sb");
  sb->setWidgetResizable(true);
  auto* content = new QWidget;
  blocks_ = new QVBoxLayout(content);
  blocks_->setContentsMargins(0, 0, 0, 0);
  blocks_->setSpacing(2);
  noDevices_ = new QLabel("BioStar 2 lists no device that can punch.");
  noDevices_->setObjectName("LB_NoDevices");
  noDevices_->hide();
  blocks_->addWidget(noDevices_);
  // The stretch stays the last item of the layout and keeps the blocks at the top.
  blocks_->addStretch(1);
  sb->setWidget(content);
  layout->addWidget(sb);
}

std::vector<TDeviceBlockWidget*> TDevicesTI::Blocks() const {
  std::vector<TDeviceBlockWidget*> blocks;
  // The layout also holds the label and the stretch. The cast gives null for both, so only blocks
  // remain, in display order.
  for (int i = 0; i < blocks_->count(); ++i) {
    if (auto* block = qobject_cast<TDeviceBlockWidget*>(blocks_->itemAt(i)->widget())) blocks.push_back(block);
  }
  return blocks;
}

void TDevicesTI::Clean() {
  // Blocks() returns its own list, so the loop is not disturbed when a deleted block leaves the
  // layout.
  for (TDeviceBlockWidget* block : Blocks()) delete block;
  delete menu_;
  menu_ = nullptr;
  // The action belongs to the menu and was deleted with it, so only the pointer is reset.
  paste_ = nullptr;
  source_.clear();
  noDevices_->hide();
}

void TDevicesTI::Upload(TJsonArray _tipus_fitxatges, TJsonArray _jsonarray_break_configurations,
                        TJsonArray _jsonarray_projects, TJsonArray _jsonarray_leave_types,
                        TJsonArray _jsonarray_locations, bool _observations, int _num_tnakeys,
                        bool _enable_device_select) {
  menu_ = new QMenu(this);
  menu_->setObjectName("PopupMenu_CopyPaste");
  QAction* copy = menu_->addAction("Copy");
  copy->setObjectName("DeviceInfoCopy");
  paste_ = menu_->addAction("Paste");
  paste_->setObjectName("DeviceInfoPaste");
  paste_->setEnabled(false);
  connect(copy, &QAction::triggered, this, &TDevicesTI::DeviceInfoCopy);
  connect(paste_, &QAction::triggered, this, &TDevicesTI::DeviceInfoPaste);

  TResponse response;
  TDevices devices;
  gAPI->getDevicesList(response, devices);
  if (!response.ok) {
    throw std::runtime_error("BioStar 2 refused the device list: " +
                             (response.message.empty() ? "code " + response.code : response.message));
  }
  // These pointers refer into `devices`, which must stay alive until the blocks are built.
  std::vector<const TDevice*> shown;
  for (const auto& device : devices.device) {
    if (CanPunch(*device)) shown.push_back(device.get());
  }
  const TKeyEditorLists lists{_tipus_fitxatges, _jsonarray_break_configurations, _jsonarray_projects,
                              _jsonarray_leave_types, _jsonarray_locations};
  for (const TDevice* device : shown) {
    auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
    // A missing key, a missing value or one of another kind leaves the device unselected.
    const bool selected = reg && reg->TryReadBool(device_regedit_name.toStdString() + device->Id()).value_or(false);
    auto* block = new TDeviceBlockWidget(this, QString::fromStdString(device->Id()),
                                         QString::fromStdString(device->Name()), device->Status() != 0, selected, gAPI,
                                         lists, _observations, menu_, _num_tnakeys, _enable_device_select);
    // Inserts just before the stretch: with only label and stretch the count is 2, so the first
    // block goes to position 1 and the next to 2.
    blocks_->insertWidget(blocks_->count() - 1, block);
  }
  noDevices_->setVisible(shown.empty());
}

void TDevicesTI::DeviceInfoCopy() {
  TDeviceBlockWidget* from = TDeviceBlockWidget::MenuOpener(menu_);
  if (from == nullptr) return;
  source_ = from;
  paste_->setEnabled(true);
  paste_->setText("Paste [" + from->DeviceId() + "]");
}

void TDevicesTI::DeviceInfoPaste() {
  TDeviceBlockWidget* target = TDeviceBlockWidget::MenuOpener(menu_);
  if (target == nullptr || source_.isNull()) return;
  try {
    std::string body;
    // Read before the question, so that a failure here is reported without asking and before the
    // target is touched.
    source_->GetDeviceParameters(body);
    const QString question = QString("Copy ALL the settings defined on Device [%1] to device [%2].\r\nAre you sure?")
                                 .arg(source_->DeviceId(), target->DeviceId());
    if (!Dialogs().AskYesNoAs(TDialogs::Kind::Error, question, true)) return;
    target->SetDeviceParameters(body, source_->DeviceId().toStdString());
    target->Seleccionar_SelectEditFullDeviceParameters();
  } catch (const std::exception& e) {
    ShowError(e.what());
  }
}
