// The devices tab and its device blocks against the fake BioStar 2: which devices are listed,
// the selection, the start moment, editing a device's keys and copying a device's mapping.
#include <QCheckBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QTimeEdit>
#include <QtTest>

#include "TDM_BS2API.h"
#include "TDeviceBlock.h"
#include "TDeviceBlockWidget.h"
#include "TDevicesTI.h"
#include "fakes/FakeBioStar2.h"
#include "settings/DeviceTestSupport.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using devicetest::Choose;
using devicetest::Conf;
using devicetest::Device;
using devicetest::Json;
using devicetest::Setting;
using devicetest::Snapshot;

namespace {

// Before each test, init builds a new store, dialog doubles, a fake with three devices, a
// logged-in client and an empty tab. Upload fills the tab from the fake, so stored values and a
// failing device list must be prepared before it. Tests then act on a device's block or on the
// tab's shared copy and paste menu, with dialog scripts and answers queued ahead of the action
// that opens them. Outcomes are checked in the store, in the requests the fake received and in the
// dialogs shown.
constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";

// Tells a value that was never written or was deleted from one stored as false or empty. A
// settings key that does not exist yet counts as having no values.
bool HasValue(const std::string& name) {
  auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  return reg && reg->ValueExists(name);
}

}  // namespace

class DevicesTabTest : public QObject {
  Q_OBJECT
 private slots:
  // The expected moments carry Madrid offsets: +01:00 in early March and +02:00 from the end of
  // that month.
  void initTestCase() { zone_ = std::make_unique<ScopedZone>("Europe/Madrid"); }

  // Runs before every data row as well, so no row sees the store or the requests of another.
  void init() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    store_ = std::make_unique<testsupport::TempStore>();
    doubles_ = std::make_unique<guitest::InstalledDoubles>();
    bs2_ = std::make_unique<fakes::FakeBioStar2>(kLoginId, kPassword);
    // The three devices differ in status (1, 0 and 2), which decides how the id is drawn and
    // whether changes are sent to BioStar 2.
    bs2_->AddDevice(Device("541", "Entrance", 1));
    bs2_->AddDevice(Device("542", "Garage", 0));
    // The brackets in the name matter because the label appends the moment in brackets too.
    bs2_->AddDevice(Device("543", "Door [OLD]", 2));
    api_ = std::make_unique<TDM_BS2API>();
    TResponse response;
    api_->Login(response, bs2_->BaseUrl(), kLoginId, kPassword, "");
    tab_ = std::make_unique<TDevicesTI>(nullptr, api_.get(), "Devices to Punch", "device_");
  }
  // Reverse of the order in init: the tab holds a plain pointer to the client, and the client
  // talks to the fake, so each user goes before what it uses.
  void cleanup() {
    tab_.reset();
    api_.reset();
    bs2_.reset();
    doubles_.reset();
    store_.reset();
  }

  // Every device appears but the types that cannot punch, active or not, ticked from its stored
  // selection; showing them writes nothing.
  void theTabListsEveryDeviceThatCanPunch() {
    // Each excluded type gets an active device with an id such as "96" or "9254", so status cannot
    // be the reason for leaving it out.
    for (const char* type : {"6", "7", "11", "14", "15", "33", "254", "255"}) {
      bs2_->AddDevice(Device(std::string("9") + type, "Excluded", 1, type));
    }
    // Type 2 differs from the helper's default of 10 and is still listed, so the tab does not
    // simply accept the default type.
    bs2_->AddDevice(Device("560", "Reader", 1, "2"));
    TAPIRegistry::SetBool(Parameters::ConfigKey, "device_542", true);
    // Taken after the selection is seeded and before the upload, so any difference comes from
    // filling the tab.
    const QStringList before = Snapshot();
    Upload();
    QCOMPARE(Ids(), QStringList({"541", "542", "543", "560"}));
    QCOMPARE(Snapshot(), before);
    QVERIFY(!Check("541")->isChecked());
    QVERIFY(Check("542")->isChecked());
    // "[--]" stands for a device without a stored start moment.
    QCOMPARE(Block("541")->findChild<QLabel*>("DeviceBlockLabel")->text(), QString("Entrance [--]"));
    QCOMPARE(Id("541")->font().bold(), true);
    QCOMPARE(Id("542")->font().italic(), true);
    QCOMPARE(Id("542")->palette().color(QPalette::Text), QColor(0x80, 0x80, 0x80));
    // The tab is never shown here, so isVisible would be false for every child; isHidden tells
    // whether the label itself was hidden.
    QVERIFY(tab_->findChild<QLabel*>("LB_NoDevices")->isHidden());
  }

  // The check box stores device_<D> at every change.
  void theCheckBoxStoresTheSelection() {
    Upload();
    Check("541")->setChecked(true);
    QVERIFY(TDeviceBlock::IsDeviceSelected("541"));
    Check("541")->setChecked(false);
    // Unticking stores false instead of deleting the value, which the selection reader alone could
    // not show.
    QVERIFY(HasValue("device_541"));
    QVERIFY(!TDeviceBlock::IsDeviceSelected("541"));
  }

  // A device list that fails, is refused or cannot be read raises and lists nothing; an empty
  // list says so.
  void aBadDeviceListRaisesAndListsNothing_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("text");
    QTest::newRow("server error") << "500" << "HTTPProtocolError:500";
    QTest::newRow("refused") << "refused" << "BioStar 2 refused the device list: Devices hidden";
    QTest::newRow("truncated") << "truncated" << "GET devices";
    QTest::newRow("row without name") << "row" << "name";
    // The raised text names the device, so an administrator can find the row that broke the list.
    QTest::newRow("type not a number") << "type" << "device_type_id.id of device 561";
  }
  // FailList knows the first three failures and ignores the other two, which are set up here.
  void aBadDeviceListRaisesAndListsNothing() {
    QFETCH(QString, failure);
    QFETCH(QString, text);
    devicetest::FailList(*bs2_, failure, "devices", "Devices hidden");
    if (failure == "row") {
      // The reply is valid JSON with code 0 and only the row's name is missing, so the error must
      // come from reading the row.
      bs2_->FailWith("GET", "devices", 200,
                     R"({"DeviceCollection":{"total":"1","rows":[{"id":"561","status":"1","device_type_id":{"id":"10","name":"T"}}]},"Response":{"code":"0"}})");
    }
    // Added after the three good devices of init. None of those may be listed either: one
    // unreadable row rejects the whole list.
    if (failure == "type") bs2_->AddDevice(Device("561", "Odd", 1, "ten"));
    const QString raised = devicetest::RaisedText([this] { Upload(); });
    QVERIFY2(raised.contains(text), qPrintable(raised));
    QCOMPARE(Ids(), QStringList());
  }

  // Zero rows with code 0 is a valid answer: nothing is raised and the label appears, unlike the
  // failures above.
  void anEmptyDeviceListSaysSo() {
    bs2_->FailWith("GET", "devices", 200, R"({"DeviceCollection":{"total":"0","rows":[]},"Response":{"code":"0"}})");
    Upload();
    QCOMPARE(Ids(), QStringList());
    QVERIFY(!tab_->findChild<QLabel*>("LB_NoDevices")->isHidden());
  }

  // A short click on a label proposes the device's own moment; the confirmed moment is stored as
  // the marker the punch job reads from, and the label shows it after the name (brackets in the
  // name kept). Cancelling changes nothing.
  void aClickOnALabelSetsTheStartMoment() {
    // Stored in UTC and shown in local time: 09:05:30Z becomes 10:05:30 with +01:00.
    Conf("543_ultim_llegit", "2024-03-01T09:05:30.00Z");
    Upload();
    QLabel* label = Label("543");
    QCOMPARE(label->text(), QString("Door [OLD] [2024-03-01T10:05:30.000+01:00]"));
    // Moves from March to April, so the new moment must take the offset of its own date, +02:00,
    // and not that of the old one.
    doubles_->dialogs().dialogScripts.push_back(DateScript("543", "2024-03-01", QDate(2024, 4, 2), QTime(6, 30, 0)));
    QTest::mouseClick(label, Qt::LeftButton);
    QCOMPARE(doubles_->dialogs().dialogsShown, QStringList{"TFDeviceParameters"});
    QCOMPARE(Setting("543_ultim_llegit"), std::string("2024-04-02T06:30:00.000+02:00"));
    QCOMPARE(TDeviceBlock::GetLastRead("543"), std::string("2024-04-02T06:30:00.000+02:00"));
    QCOMPARE(label->text(), QString("Door [OLD] [2024-04-02T06:30:00.000+02:00]"));

    QTest::mouseClick(label, Qt::LeftButton);  // no script: cancelled
    QCOMPARE(Setting("543_ultim_llegit"), std::string("2024-04-02T06:30:00.000+02:00"));
    // The label is checked along with the store, because it could change on its own when the
    // dialog is cancelled.
    QCOMPARE(label->text(), QString("Door [OLD] [2024-04-02T06:30:00.000+02:00]"));
  }

  // Dropping one device's label on another proposes the source's moment for the target; a drop of
  // anything else is refused and stores nothing.
  void aDroppedLabelProposesItsMomentAndForeignDataIsRefused() {
    Conf("541_ultim_llegit", "2024-05-06T07:00:00.000+02:00");
    Upload();
    doubles_->dialogs().dialogScripts.push_back(DateScript("542", "2024-05-06", QDate(2024, 5, 6), QTime(7, 0, 0)));
    // Calls the drop handler directly with the moment the source block shows. The script expects
    // the caption "542", so the dialog must belong to the target.
    Block("542")->DeviceBlockLabel_DragDrop(Block("541")->ShownMoment());
    QCOMPARE(Setting("542_ultim_llegit"), std::string("2024-05-06T07:00:00.000+02:00"));

    QMimeData text;
    text.setText("2020-01-01T00:00:00Z");
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Label("543"), &enter);
    QVERIFY(!enter.isAccepted());
    // Qt would not deliver a drop after a refused enter. Sending it anyway checks that the drop
    // handler refuses foreign data by itself.
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Label("543"), &drop);
    QVERIFY(!HasValue("543_ultim_llegit"));
    // The one dialog is that of the accepted drop; the foreign one opened none.
    QCOMPARE(doubles_->dialogs().dialogsShown.size(), 1);
  }

  // A double click on the id reads the device, runs the key editor and sends its body for an
  // active device; an inactive one keeps its mapping without a request; a refusal is shown.
  void aDoubleClickEditsTheDevice_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("refuse");
    QTest::addColumn<int>("puts");
    QTest::addColumn<QString>("message");
    QTest::newRow("active") << "541" << false << 1 << "";
    QTest::newRow("inactive") << "542" << false << 0 << "";
    QTest::newRow("refused") << "541" << true << 1
                             << "Error on UPDATING DEVICE \"541\" INFO: Mode refused (code 20)";
  }
  // The script is the same for each row; only the device's status and the scripted refusal decide
  // what is sent and shown.
  void aDoubleClickEditsTheDevice() {
    QFETCH(QString, device);
    QFETCH(bool, refuse);
    QFETCH(int, puts);
    QFETCH(QString, message);
    if (refuse) bs2_->FailNotOk("PUT", "devices/541", "20", "Mode refused");
    Upload();
    const QString url = device + "_tnakey_1_url";
    doubles_->dialogs().dialogScripts.push_back([url](QDialog& d) {
      QComboBox* combo = d.findChild<QComboBox*>(url);
      combo->setCurrentIndex(combo->findText("Clock-Out"));
      d.findChild<QLineEdit*>("TnaDeviceLabel_1")->setText("Enter");
      // setText does not emit textEdited, the signal for typing by a user, so it is emitted by
      // hand.
      emit d.findChild<QLineEdit*>("TnaDeviceLabel_1")->textEdited("Enter");
      return int(QDialog::Accepted);
    });
    QTest::mouseDClick(Id(device), Qt::LeftButton);
    // Holds for the refused row too: the mapping is stored whether or not BioStar 2 accepts the
    // update.
    QCOMPARE(TDeviceBlock::GetTnaKey_URL(device.toStdString(), "1"), std::string("out"));
    const auto sent = bs2_->RequestsTo("PUT", "devices/" + device.toStdString());
    QCOMPARE(int(sent.size()), puts);
    if (puts == 1) {
      const Json tna = sent.front().Json()["Device"]["tna"];
      QCOMPARE(tna["tna_keys"][0]["label"].get<std::string>(), std::string("Enter"));
      // The device was read with two keys, but the body sent back has all 16.
      QCOMPARE(tna["tna_keys"].size(), std::size_t(16));
    }
    QCOMPARE(doubles_->dialogs().Texts(), message.isEmpty() ? QStringList() : QStringList{message});
    QCOMPARE(Id(device)->palette().color(QPalette::Text),
             device == "541" ? QColor(0x00, 0x00, 0x00) : QColor(0x80, 0x80, 0x80));
  }

  // Paste stays disabled until a copy; a confirmed paste copies keys 0 to 16 (deleting what the
  // source lacks), sends the source's T&A settings to a target of status 1 or 2 and opens the
  // target's editor; the question names both devices.
  void aConfirmedPasteCopiesTheWholeMapping_data() {
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("puts");
    QTest::newRow("status 2") << "543" << 1;
    QTest::newRow("status 0") << "542" << 0;
    // Pasting a device on itself must keep its mapping, so the copy may not delete the target's
    // values before it has read the source's.
    QTest::newRow("the source itself") << "541" << 1;
  }
  void aConfirmedPasteCopiesTheWholeMapping() {
    QFETCH(QString, target);
    QFETCH(int, puts);
    const std::string t = target.toStdString();
    // Keys 0 and 16 are the two ends of the copied range; a loop that is one short at either end
    // would lose one of them.
    Conf("541_tnakey_0_url", "io");
    Conf("541_tnakey_2_url", "start");
    Conf("541_tnakey_2_id", "7");
    Conf("541_tnakey_16_leave_type_id", "55");
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "541_tnakey_2_observation", 2);
    // These values exist only on the target and must disappear. With 541 as its own target they
    // would belong to the source and rightly stay, so they are not seeded.
    if (t != "541") {
      Conf(t + "_tnakey_5_url", "out");
      Conf(t + "_tnakey_5_location_id", "3");
      TAPIRegistry::SetInteger(Parameters::ConfigKey, t + "_tnakey_5_observation", 1);
    }
    // The start moment belongs to the device and not to the key mapping, so it must come through
    // the paste unchanged.
    Conf(t + "_ultim_llegit", "2024-01-01T00:00:00.000+01:00");
    Upload();
    QVERIFY(!PasteAction()->isEnabled());
    OpenMenu("541");
    CopyAction()->trigger();
    QCOMPARE(PasteAction()->text(), QString("Paste [541]"));
    QVERIFY(PasteAction()->isEnabled());
    // The question is asked inside trigger, so the answer has to be ready before it.
    doubles_->dialogs().yesNoAnswers = {true};
    OpenMenu(target);
    PasteAction()->trigger();

    QCOMPARE(doubles_->dialogs().questions,
             QStringList{QString("Copy ALL the settings defined on Device [541] to device [%1].\r\nAre you sure?").arg(target)});
    QCOMPARE(TDeviceBlock::GetTnaKey_URL(t, "0"), std::string("io"));
    QCOMPARE(TDeviceBlock::GetTnaKey_ID(t, "2"), std::string("7"));
    QCOMPARE(TDeviceBlock::GetTnaKey_OBS(t, "2"), 2);
    QCOMPARE(TDeviceBlock::GetTnaKey_LeaveTypeID(t, "16"), std::string("55"));
    // Text and integer values are checked separately, since the observation is stored as an
    // integer and the others as text.
    QVERIFY(!HasValue(t + "_tnakey_5_url"));
    QVERIFY(!HasValue(t + "_tnakey_5_location_id"));
    QVERIFY(!HasValue(t + "_tnakey_5_observation"));
    QCOMPARE(Setting(t + "_ultim_llegit"), std::string("2024-01-01T00:00:00.000+01:00"));
    const auto sent = bs2_->RequestsTo("PUT", "devices/" + t);
    // The inactive device still gets its mapping in the store; only the request is left out.
    QCOMPARE(int(sent.size()), puts);
    if (puts == 1) {
      const Json labels = sent.front().Json()["Device"]["tna"]["tna_keys"];
      QCOMPARE(labels.size(), std::size_t(16));
      QCOMPARE(labels[1]["label"].get<std::string>(), std::string("Out"));
    }
    // The editor opens for each target, including the one that was sent nothing.
    QCOMPARE(doubles_->dialogs().dialogsShown, QStringList{"TFDeviceParameters"});
    QCOMPARE(doubles_->dialogs().Texts(), QStringList());
  }

  // A paste that cannot read the source's T&A settings, or is answered No, stores and sends nothing.
  void aPasteThatCannotReadTheSourceStoresNothing_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    QTest::newRow("refused read") << "refused" << "Error Message: Device not here (code 202)";
    QTest::newRow("no T&A settings") << "notna" << "Error Message: device 544 has no T&A settings";
    QTest::newRow("answered No") << "no" << "";
  }
  void aPasteThatCannotReadTheSourceStoresNothing() {
    QFETCH(QString, source);
    QFETCH(QString, message);
    fakes::Bs2Device plain = Device("544", "Turnstile", 1);
    // Only the "notna" row takes the T&A settings away; in the other two rows the source can be
    // read in full when it is copied.
    plain.hasTna = source != "notna";
    bs2_->AddDevice(plain);
    Conf("544_tnakey_1_url", "in");
    Upload();
    OpenMenu("544");
    CopyAction()->trigger();
    // Scripted after the copy, so the refusal meets the read that the paste makes.
    if (source == "refused") bs2_->FailNotOk("GET", "devices/544/config", "202", "Device not here");
    // The seeded mapping of 544 is part of this snapshot, so copying even that one value to 541
    // would show.
    const QStringList before = Snapshot();
    OpenMenu("541");
    PasteAction()->trigger();
    // No answer is queued for the "no" row, so the double's own reply stands for the
    // administrator's No.
    QCOMPARE(Snapshot(), before);
    QVERIFY(bs2_->RequestsTo("PUT", "devices/541").empty());
    QCOMPARE(doubles_->dialogs().Texts(), message.isEmpty() ? QStringList() : QStringList{message});
    // The source is read before the question is asked: when the read fails, the administrator is
    // not asked at all.
    QCOMPARE(doubles_->dialogs().questions.size(), source == "no" ? 1 : 0);
  }

  // A target that BioStar 2 will not read or update: the failure is shown, the mapping copied
  // before it stays, and no editor opens.
  void aPasteRefusedByTheTargetIsShownAndKeepsTheCopiedMapping_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::newRow("read refused") << "GET" << "devices/543/config";
    QTest::newRow("update refused") << "PUT" << "devices/543";
  }
  // Both rows expect the same result, because the copy in the store comes before any request for
  // the target. A refusal at either request does not undo it.
  void aPasteRefusedByTheTargetIsShownAndKeepsTheCopiedMapping() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    Conf("541_tnakey_4_url", "end");
    Upload();
    OpenMenu("541");
    CopyAction()->trigger();
    // Only 543 refuses; the source 541 is still read normally, so the paste gets past the
    // question.
    bs2_->FailNotOk(method.toStdString(), path.toStdString(), "20", "Not now");
    doubles_->dialogs().yesNoAnswers = {true};
    OpenMenu("543");
    PasteAction()->trigger();
    QCOMPARE(doubles_->dialogs().Texts(), QStringList{"Error Message: Not now (code 20)"});
    QCOMPARE(TDeviceBlock::GetTnaKey_URL("543", "4"), std::string("end"));
    QCOMPARE(doubles_->dialogs().dialogsShown, QStringList());
  }

  // Refilling replaces the blocks and starts again with a disabled "Paste".
  void refillingStartsAgainWithoutACopy() {
    Upload();
    OpenMenu("541");
    CopyAction()->trigger();
    // Without Clean the second Upload would meet the blocks of the first; the list must hold each
    // id once.
    tab_->Clean();
    Upload();
    QCOMPARE(Ids(), QStringList({"541", "542", "543"}));
    QVERIFY(!PasteAction()->isEnabled());
    QCOMPARE(PasteAction()->text(), QString("Paste"));
  }

 private:
  // Fetches the device list during the call and raises if it is bad. The key editor later offers
  // the choices passed here.
  void Upload() {
    const TKeyEditorLists lists = devicetest::Lists();
    tab_->Upload(lists.tipus_fitxatges, lists.clock_type, lists.projects_list, lists.leave_types, lists.locations, true,
                 16, true);
  }
  // Keeps the order of the blocks, so comparing with a list checks the order as well as the
  // content.
  QStringList Ids() const {
    QStringList ids;
    for (TDeviceBlockWidget* block : tab_->Blocks()) ids << block->DeviceId();
    return ids;
  }
  // Gives null for an id that is not listed. The lookups below use the result directly, so they
  // need an uploaded device.
  TDeviceBlockWidget* Block(const QString& id) const {
    for (TDeviceBlockWidget* block : tab_->Blocks()) {
      if (block->DeviceId() == id) return block;
    }
    return nullptr;
  }
  QCheckBox* Check(const QString& id) const { return Block(id)->findChild<QCheckBox*>("device_" + id); }
  // The id edit and the label have the same object name in every block, so the search has to start
  // from one block and not from the tab.
  QLineEdit* Id(const QString& id) const { return Block(id)->findChild<QLineEdit*>("edDevId"); }
  QLabel* Label(const QString& id) const { return Block(id)->findChild<QLabel*>("DeviceBlockLabel"); }
  // Both actions sit in one menu owned by the tab and shared by its blocks, which is how a copy on
  // one device can be pasted on another.
  QAction* CopyAction() const { return tab_->CopyPasteMenu()->findChild<QAction*>("DeviceInfoCopy"); }
  QAction* PasteAction() const { return tab_->CopyPasteMenu()->findChild<QAction*>("DeviceInfoPaste"); }
  // A right click on the device's id.
  void OpenMenu(const QString& id) {
    // Emits the request directly instead of simulating a right click. This call also tells the tab
    // which device the next action is for, so it must come before trigger. The menu is hidden
    // again because the tests trigger its actions themselves.
    emit Id(id)->customContextMenuRequested(QPoint(2, 2));
    tab_->CopyPasteMenu()->hide();
  }
  // Checks the dialog's caption and proposed date, then confirms `date` and `time`.
  static guitest::ScriptedDialogs::DialogScript DateScript(QString caption, QString proposedDate, QDate date,
                                                           QTime time) {
    // Captures by value, because the script runs long after this function has returned and its
    // parameters are gone.
    return [=](QDialog& d) {
      // A wrong caption or proposed date is not reported here. The script rejects the dialog,
      // nothing is stored, and the caller's check of the stored moment fails.
      const bool asExpected = d.windowTitle() == caption &&
                              d.findChild<QDateEdit*>("DateEdit")->date().toString("yyyy-MM-dd") == proposedDate;
      d.findChild<QDateEdit*>("DateEdit")->setDate(date);
      d.findChild<QTimeEdit*>("TimeEdit")->setTime(time);
      return asExpected ? int(QDialog::Accepted) : int(QDialog::Rejected);
    };
  }

  // Set once in initTestCase and left alone by cleanup, so the zone lasts for all tests; the
  // members below are replaced for each one.
  std::unique_ptr<ScopedZone> zone_;
  std::unique_ptr<testsupport::TempStore> store_;
  std::unique_ptr<guitest::InstalledDoubles> doubles_;
  std::unique_ptr<fakes::FakeBioStar2> bs2_;
  std::unique_ptr<TDM_BS2API> api_;
  std::unique_ptr<TDevicesTI> tab_;
};

QTEST_MAIN(DevicesTabTest)
#include "DevicesTabTest.moc"
