// The settings the administrator makes on the devices and user groups tabs drive the real
// BS2_CLOCKVANE: a device selected, one of its keys mapped in the key editor to a clock-in at
// the office, its start moment set, and one user group unticked. One punch slot posts exactly
// the punch of that device, that key, after that moment and of the ticked group.
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QTimeEdit>
#include <QTreeWidget>
#include <QtTest>
#include <csignal>

#include "TCrypt.h"
#include "TDM_BS2API.h"
#include "TDeviceBlockWidget.h"
#include "TDevicesTI.h"
#include "TUserGroupsTI.h"
#include "e2e/E2ESupport.h"
#include "fakes/Bs2Punch.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeFactorial.h"
#include "fakes/FakeVendorCloud.h"
#include "settings/DeviceTestSupport.h"
#include "shared/ScopedZone.h"
#include "settings/ServiceRun.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using namespace std::chrono_literals;
using devicetest::Json;
using e2e::Conf;
using fakes::FakeFactorial;

namespace {

// Joins two halves through one settings store: the settings widgets write it, then a run of the
// real service reads it and works against fakes of BioStar 2 and Factorial. Accounts, devices,
// users and events are set up first, the widget actions follow, and only then the service starts,
// stopping once its punch job's end line is logged. The verdict comes from the requests the fake
// Factorial recorded, so one wrong setting shows up as a missing, additional or different punch.
constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";

// The shared Device helper gives only "In" and "Out". The punches below use key 3, so a third key
// is needed for the editor to have something to map.
void AddDevice(fakes::FakeBioStar2& bs2, const std::string& id, const std::string& name) {
  fakes::Bs2Device device = devicetest::Device(id, name);
  device.timeZone = {1, 0, false};
  device.tnaKeys = {{true, "In"}, {true, "Out"}, {true, "Office"}};
  bs2.AddDevice(device);
}

// The title carries the Factorial employee id: user 7 has the title "1007" and its punch is posted
// for employee 1007.
void AddUser(fakes::FakeBioStar2& bs2, const std::string& id, const std::string& name, const std::string& title,
             const std::string& group) {
  fakes::Bs2User user;
  user.userId = id;
  user.name = name;
  user.userTitle = title;
  user.userGroupId = group;
  bs2.AddUser(std::move(user));
}

}  // namespace

class DevicesE2ETest : public QObject {
  Q_OBJECT
 private slots:
  // Fixes the zone for the whole run, since the moments typed into the dialog and those posted are
  // both written with the local offset.
  void initTestCase() { zone_ = std::make_unique<ScopedZone>("Europe/Madrid"); }

  void theServicePostsWhatTheTabsConfigured() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    fakes::FakeVendorCloud cloud{"clockvane", "cloud-secret"};
    fakes::FakeBioStar2 bs2{kLoginId, kPassword};
    FakeFactorial factorial{{{"acme", "/acme", "acme-key"}}};

    const auto serviceDir = e2e::PrepareServiceFolder(store.dir());
    e2e::WriteCommonSettings(cloud.BaseUrl(), "cloud-secret");
    e2e::Schedule("refresh-punch", "Refresh punch");
    Conf("bs2-api-url", bs2.BaseUrl());
    Conf("bs2-userid", kLoginId);
    // The store holds the password encoded while the fake compares the plain one; the account key
    // below is treated the same way.
    Conf("bs2-password", TCrypt::EncodePWDEx(kPassword, e2e::kSecurity, 0, 5));
    Conf("event_type_punches", "'4867'");
    Conf("factorial-api-name-1", "Acme");
    Conf("factorial-api-url-1", factorial.AccountUrl("acme"));
    Conf("factorial-api-key-1", TCrypt::EncodePWDEx("acme-key", e2e::kSecurity, 0, 5));
    for (const auto& [name, path] : FakeFactorial::EndpointSettings()) Conf(name, path);
    auto& acme = factorial.Data("acme");
    acme.Add(fakes::FakeFactorialData::Collection::kEmployees, Json{{"id", 1007}, {"first_name", "Ann"}});
    acme.Add(fakes::FakeFactorialData::Collection::kEmployees, Json{{"id", 1008}, {"first_name", "Bob"}});

    AddDevice(bs2, "541", "Entrance");
    AddDevice(bs2, "542", "Exit");
    // The group is added with an empty id, and the id returned is what the users and the tree
    // item's name refer to.
    const std::string staff = bs2.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    const std::string night = bs2.AddUserGroup(fakes::Bs2UserGroup{"", "Night", "1", std::nullopt});
    AddUser(bs2, "7", "Ann Lee", "1007", staff);
    AddUser(bs2, "8", "Bob Ray", "1008", night);
    // Event times are UTC. In Madrid on this date 07:00Z is 08:00 and 09:00Z is 10:00, so a start
    // moment of 09:30 falls between the two.
    bs2.AddEvent(fakes::Bs2Punch("541", "7", 3, "2024-03-01T07:00:00.00Z"));  // before the start moment
    bs2.AddEvent(fakes::Bs2Punch("541", "7", 3, "2024-03-01T09:00:00.00Z"));  // posted
    bs2.AddEvent(fakes::Bs2Punch("541", "8", 3, "2024-03-01T09:01:00.00Z"));  // group unticked
    bs2.AddEvent(fakes::Bs2Punch("542", "7", 3, "2024-03-01T09:02:00.00Z"));  // device not selected

    // The administrator's work in the settings program.
    TDM_BS2API api;
    TResponse response;
    // The tabs read their devices and groups through this client, so the login comes before either
    // Upload.
    api.Login(response, bs2.BaseUrl(), kLoginId, kPassword, "");
    TDevicesTI devices(nullptr, &api, "Devices to Punch", "device_");
    const TKeyEditorLists lists = devicetest::Lists();
    devices.Upload(lists.tipus_fitxatges, lists.clock_type, lists.projects_list, lists.leave_types, lists.locations,
                   true, 16, true);
    TDeviceBlockWidget* entrance = devices.Blocks().front();
    QCOMPARE(entrance->DeviceId(), QString("541"));
    entrance->findChild<QCheckBox*>("device_541")->setChecked(true);

    // The dialog runs inside the double click, so its script has to be queued first. The same
    // holds for the date dialog below.
    doubles.dialogs().dialogScripts.push_back([](QDialog& d) {
      QComboBox* key3 = d.findChild<QComboBox*>("541_tnakey_3_url");
      key3->setCurrentIndex(key3->findText("Clock-In \"Office\""));
      return int(QDialog::Accepted);
    });
    QTest::mouseDClick(entrance->findChild<QLineEdit*>("edDevId"), Qt::LeftButton);
    // Confirming the editor sends the device back to BioStar 2 exactly once.
    QCOMPARE(bs2.RequestsTo("PUT", "devices/541").size(), std::size_t(1));

    doubles.dialogs().dialogScripts.push_back([](QDialog& d) {
      // 09:30 local is 08:30Z, later than the first event and earlier than the second.
      d.findChild<QDateEdit*>("DateEdit")->setDate(QDate(2024, 3, 1));
      d.findChild<QTimeEdit*>("TimeEdit")->setTime(QTime(9, 30, 0));
      return int(QDialog::Accepted);
    });
    QTest::mouseClick(entrance->findChild<QLabel*>("DeviceBlockLabel"), Qt::LeftButton);
    QCOMPARE(devicetest::Setting("541_ultim_llegit"), std::string("2024-03-01T09:30:00.000+01:00"));

    TUserGroupsTI groups(nullptr, &api, "User Groups", "userGroup_", false, "device_");
    groups.Upload(true);
    // Only Night is unticked, which leaves user 8 out while Staff, the group of user 7, stays
    // ticked.
    groups.Item(QString::fromStdString("userGroup_" + night))->setCheckState(0, Qt::Unchecked);
    QCOMPARE(doubles.dialogs().Texts(), QStringList());

    // One punch slot of the real service.
    const guitest::ServiceRun run = guitest::RunServiceUntil(serviceDir, guitest::kPunchJobEnd, 60s);
    // Passing the log as the message shows what the service did when the end line never came.
    QVERIFY2(run.sawLine, run.log.c_str());
    QCOMPARE(run.status.value_or(-1), 0);

    std::vector<std::string> posted;
    for (const auto& request : factorial.Requests()) {
      // Requests without a body carry no punch, so they are skipped.
      if (request.body.empty()) continue;
      const Json body = request.BodyJson();
      // The "-" stands for a missing location type, so a key mapped without "office" would differ
      // visibly.
      posted.push_back(request.subPath + " " + body["employee_id"].dump() + " " + body["clock_time"].get<std::string>() +
                       " " + body.value("location_type", std::string("-")));
    }
    // Comparing the whole list rejects additional punches too. The one left is the 09:00Z event,
    // written as 10:00 with +01:00.
    QCOMPARE(posted, std::vector<std::string>{std::string(FakeFactorial::kClockIn) +
                                              " 1007 2024-03-01T10:00:00.000+01:00 office"});
  }

 private:
  std::unique_ptr<ScopedZone> zone_;
};

QTEST_MAIN(DevicesE2ETest)
#include "DevicesE2ETest.moc"
