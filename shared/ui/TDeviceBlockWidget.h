// One line of the devices tab: a BioStar 2 device with its id (read-only edit edDevId), its
// selection check box (stores device_<D> at every change) and a label DeviceBlockLabel showing
// the device's name and the moment the punch job reads its events from ("name [moment]", "--"
// when never set). A short click on a label, or a drag of one device's label onto another's,
// opens the start-date dialog proposing the source's moment and stores <D>_ultim_llegit when it
// is confirmed. A double click on the id opens the key editor and sends its T&A body to BioStar 2;
// a right click opens the tab's copy and paste menu, which learns the block through MenuOpener.
// The outer frame, the inner frame and the check box are named "device_" + id. Constructing a
// block writes nothing. GUI thread only.
#pragma once

#include <QFrame>
#include <QString>
#include <string>

#include "TFDeviceParameters.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class TDM_BS2API;

class TDeviceBlockWidget : public QFrame {
  Q_OBJECT
 public:
  // `_dev_status` true for an active device (BioStar 2 status other than 0); `_dev_selected` the
  // current selection; `_gAPI` the program's BioStar 2 client (not owned); `_popupmenu_copypaste`
  // the tab's menu (not owned, may be null). A failure while building is shown as
  // "Error on TDeviceBlock.Create: " + its text; the block keeps what was built.
  TDeviceBlockWidget(QWidget* AOwner, const QString& _dev_id, const QString& _dev_name, bool _dev_status,
                     bool _dev_selected, TDM_BS2API* _gAPI, TKeyEditorLists _lists, bool _observations,
                     QMenu* _popupmenu_copypaste, int _num_tnakeys, bool _enable_device_select);

  QString DeviceId() const { return devId_; }
  // The moment the label shows ("--" when none).
  QString ShownMoment() const { return moment_; }

  // The check box's change handler: stores device_<D>.
  void SelectedChange_ParentName(bool checked);
  // A drop of a label whose shown moment is `proposal` onto this block's label (a short click is
  // a drop of the label onto itself).
  void DeviceBlockLabel_DragDrop(const QString& proposal);
  // The double-click handler: reads the device, runs the key editor, and sends its body to
  // BioStar 2 for an active device; a failure or a refusal is shown as
  // "Error on UPDATING DEVICE \"<id>\" INFO: " + its text.
  void Seleccionar_SelectEditFullDeviceParameters();

  // The device's T&A configuration as read from BioStar 2, with 16 labels. Throws "Error Message: "
  // + the reason when BioStar 2 refuses the read or the device has no T&A settings (a failing
  // read passes its own text), so an empty configuration is never pasted.
  void GetDeviceParameters(std::string& sJsonDevice);
  // Copies (or deletes, where the source has none) the mapping of keys 0 to 16 of device
  // `origen_id` onto this device, then sends `sJsonDevice` to BioStar 2 when this device's
  // status is 1 or 2. Failures throw "Error Message: " + their text; values copied before stay.
  void SetDeviceParameters(const std::string& sJsonDevice, const std::string& origen_id);

  // The block whose id edit last opened `menu`, or null.
  static TDeviceBlockWidget* MenuOpener(const QMenu* menu);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Build(bool selected);
  void ShowMoment(const QString& moment);
  void PaintId(bool editing, int status);
  void OpenCopyPasteMenu(const QPoint& at);

  QString devId_;
  QString devName_;
  bool active_ = false;
  QWidget* pare = nullptr;
  TDM_BS2API* gAPI = nullptr;
  TKeyEditorLists lists_;
  bool observations = false;
  int num_tnakeys = 16;
  bool enableDeviceSelect_ = true;
  QMenu* popup_ = nullptr;
  QString moment_;

  QLineEdit* edDevId = nullptr;
  QCheckBox* selected_ = nullptr;
  QLabel* label_ = nullptr;
  QPoint pressAt_;
  bool pressed_ = false;
};
