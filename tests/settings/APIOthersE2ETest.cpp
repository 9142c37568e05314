// A further endpoint configured in the "Multi-API REST Call" tab drives the real BS2_CLOCKVANE:
// the administrator adds endpoint 1 with "+", writes its address template, chooses basic
// authentication, limits it to one device and unticks one user group. One punch slot sends
// exactly the punch of that device and of a ticked group to the endpoint, with the credentials.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>
#include <csignal>

#include "Base64.h"
#include "TAPIOthersTI.h"
#include "TCrypt.h"
#include "e2e/E2ESupport.h"
#include "fakes/Bs2Punch.h"
#include "fakes/FakeOtherApi.h"
#include "fakes/FakeVendorCloud.h"
#include "settings/DeviceTestSupport.h"
#include "settings/LoggedInBioStar2.h"
#include "shared/ScopedZone.h"
#include "settings/ServiceRun.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using namespace std::chrono_literals;
using e2e::Conf;

namespace {

// Builds the name from the id, so "7" becomes "User 7"; the group id is what the endpoint's group
// ticks are later matched against.
std::string AddUser(fakes::FakeBioStar2& bs2, const std::string& id, const std::string& group) {
  fakes::Bs2User user;
  user.userId = id;
  user.name = "User " + id;
  user.userGroupId = group;
  return bs2.AddUser(std::move(user));
}

}  // namespace

class APIOthersE2ETest : public QObject {
  Q_OBJECT
 private slots:
  // Fixes local time before the slot runs: Madrid is one hour ahead of UTC on 1 March, and the
  // expected punch time depends on it.
  void initTestCase() { zone_ = std::make_unique<ScopedZone>("Europe/Madrid"); }

  void theServiceSendsThePunchToTheConfiguredEndpoint() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    // Declared ahead of the doubles, the fakes and the tab, so it is destroyed after all of them.
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    fakes::FakeVendorCloud cloud{"clockvane", "cloud-secret"};
    guitest::LoggedInBioStar2 bs2;
    fakes::FakeOtherApi endpoint;
    endpoint.RequireBasicAuth("punch-user", "punch pass");

    const auto serviceDir = e2e::PrepareServiceFolder(store.dir());
    e2e::WriteCommonSettings(cloud.BaseUrl(), "cloud-secret");
    e2e::Schedule("refresh-punch", "Refresh punch");
    Conf("bs2-api-url", bs2.fake.BaseUrl());
    Conf("bs2-userid", guitest::LoggedInBioStar2::kLoginId);
    Conf("bs2-password", TCrypt::EncodePWDEx(guitest::LoggedInBioStar2::kPassword, e2e::kSecurity, 0, 5));
    Conf("event_type_punches", "'4867'");
    for (const char* device : {"541", "542"}) {
      bs2.fake.AddDevice(devicetest::Device(device, std::string("Door ") + device));
      TAPIRegistry::SetBool(Parameters::ConfigKey, std::string("device_") + device, true);
      // Both devices start from 08:00+01:00, which is 07:00 UTC and earlier than all three
      // punches. The punch on 542 is therefore new as well, and only the endpoint's device list
      // can hold it back.
      Conf(std::string(device) + "_ultim_llegit", "2024-03-01T08:00:00.000+01:00");
    }
    const std::string staff = bs2.fake.AddUserGroup(fakes::Bs2UserGroup{"", "Staff", "1", std::nullopt});
    const std::string night = bs2.fake.AddUserGroup(fakes::Bs2UserGroup{"", "Night", "1", std::nullopt});
    for (const std::string& group : {staff, night}) {
      // These keys are separate from the endpoint's own other-usergroups-1-<id> ticks. Staff is
      // false here and still has to reach the endpoint.
      TAPIRegistry::SetBool(Parameters::ConfigKey, "userGroup_" + group, false);  // nothing for Factorial
    }
    AddUser(bs2.fake, "7", staff);
    AddUser(bs2.fake, "8", night);
    // The second and third punches each differ from this one in a single filtered property, the
    // group or the device, so a wrongly sent request points to the filter that failed.
    bs2.fake.AddEvent(fakes::Bs2Punch("541", "7", 1, "2024-03-01T09:00:00.00Z"));  // sent
    bs2.fake.AddEvent(fakes::Bs2Punch("541", "8", 1, "2024-03-01T09:01:00.00Z"));  // group unticked
    bs2.fake.AddEvent(fakes::Bs2Punch("542", "7", 1, "2024-03-01T09:02:00.00Z"));  // another device

    // The administrator's work in the tab.
    TAPIOthersTI tab(nullptr, "Multi-API REST Call", &bs2.api);
    tab.Upload();
    // With no address stored the tabs are "-" and "+", so index 1 is "+". Selecting it inserts
    // endpoint 1 in front, which the next check confirms.
    tab.Tabs()->setCurrentIndex(1);  // "+"
    QCOMPARE(tab.Tabs()->tabText(0), QString("1"));
    auto* memo = tab.findChild<QPlainTextEdit*>("other-api-url-1");
    // The controls store their value at every change, so no save step is needed before the service
    // starts. The quoted T in the date format is a literal letter.
    memo->setPlainText(QString::fromStdString(endpoint.BaseUrl()) +
                       "/punch?u=[user_id]&k=[tna_key]&at=[datetime;yyyy-mm-dd\"T\"hh:nn:ss]&g=[user_group_id]"
                       "&d=[device_id]");
    auto* auth = tab.findChild<QComboBox*>("other-api-auth-1");
    // findText gives -1 if the entry is missing, which would select nothing.
    auth->setCurrentIndex(auth->findText("BasicAuth"));
    tab.findChild<QLineEdit*>("other-api-basic-auth-username-1")->setText("punch-user");
    tab.findChild<QLineEdit*>("other-api-basic-auth-password-1")->setText("punch pass");
    tab.findChild<QLineEdit*>("other-devices-1")->setText("541");
    // A group without a stored tick counts as ticked, so only Night needs a change and Staff stays
    // allowed.
    tab.UserGroupItem(1, QString::fromStdString(night))->setCheckState(0, Qt::Unchecked);
    QCOMPARE(doubles.dialogs().Texts(), QStringList());

    // One punch slot of the real service.
    const guitest::ServiceRun run = guitest::RunServiceUntil(serviceDir, guitest::kPunchJobEnd, 60s);
    QVERIFY2(run.sawLine, run.log.c_str());
    // A run without an exit status becomes -1 and fails here too.
    QCOMPARE(run.status.value_or(-1), 0);

    const auto requests = endpoint.Requests();
    // The count comes first because a failed check leaves the test, so requests[0] is never read
    // from an empty list.
    QVERIFY2(requests.size() == 1, e2e::ReadTodayLog(serviceDir).c_str());
    QCOMPARE(requests[0].path, std::string("/punch"));
    QCOMPARE(requests[0].Param("u"), std::string("7"));
    QCOMPARE(requests[0].Param("k"), std::string("1"));
    // 09:00 UTC plus one hour for Madrid gives 10:00.
    QCOMPARE(requests[0].Param("at"), std::string("2024-03-01T10:00:00"));
    QCOMPARE(requests[0].Param("g"), staff);
    QCOMPARE(requests[0].Param("d"), std::string("541"));
    // The space in the password must come through storing and reading back unchanged.
    QCOMPARE(requests[0].Header("Authorization"), "Basic " + Base64::Encode("punch-user:punch pass"));
    QVERIFY(e2e::ReadTodayLog(serviceDir).find("API-Other-1: ") != std::string::npos);
  }

 private:
  std::unique_ptr<ScopedZone> zone_;
};

QTEST_MAIN(APIOthersE2ETest)
#include "APIOthersE2ETest.moc"
