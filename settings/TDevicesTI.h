// The tab "Devices to Punch" of the application page (objectName "TDevicesTI"): one device block
// per BioStar 2 device that can punch, in the scroll box `sb`, and the copy and paste menu of the
// blocks' ids ("Copy" copies a device's whole key mapping, "Paste [<id>]" writes it onto the
// device whose menu was opened, after a question). GUI thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <vector>

#include "TFDeviceParameters.h"

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class QVBoxLayout;
class TDM_BS2API;
class TDeviceBlockWidget;

class TDevicesTI : public QWidget {
  Q_OBJECT
 public:
  // `_header` is the tab's text; `_device_regedit_name` the prefix of the selection values
  // ("device_"). The client is not owned.
  TDevicesTI(QWidget* _AOwner, TDM_BS2API* _gAPI, const QString& _header, const QString& _device_regedit_name);

  QString Header() const { return header_; }

  // Frees every device block and the menu.
  void Clean();
  // Reads the BioStar 2 device list and adds one block per device, in the reply's order, except
  // the device types that cannot punch (6, 7, 11, 14, 15, 33, 254, 255); the "Paste" item starts
  // disabled. A list that fails, is refused or cannot be read raises its text and adds no block;
  // an empty list shows that no device can punch. Writes nothing.
  void Upload(TJsonArray _tipus_fitxatges, TJsonArray _jsonarray_break_configurations, TJsonArray _jsonarray_projects,
              TJsonArray _jsonarray_leave_types, TJsonArray _jsonarray_locations, bool _observations,
              int _num_tnakeys, bool _enable_device_select);

  // The menu's two handlers, for the block whose id opened the menu. A failure is shown with its text.
  void DeviceInfoCopy();
  void DeviceInfoPaste();

  // The blocks in display order.
  std::vector<TDeviceBlockWidget*> Blocks() const;
  QMenu* CopyPasteMenu() const { return menu_; }

 private:
  QString header_;
  TDM_BS2API* gAPI = nullptr;
  QString device_regedit_name;
  QScrollArea* sb = nullptr;
  QVBoxLayout* blocks_ = nullptr;
  QLabel* noDevices_ = nullptr;
  QMenu* menu_ = nullptr;
  QAction* paste_ = nullptr;
  QPointer<TDeviceBlockWidget> source_;
};
