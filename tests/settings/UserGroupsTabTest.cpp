// The user groups tab against the fake BioStar 2: the tree of groups (a group listed before its
// parent, groups without a listed parent at the root), the ticks, the values a tick change
// writes, the device children and the lists it refuses.
#include <QTreeWidget>
#include <QtTest>

#include "TDM_BS2API.h"
#include "TUserGroupsTI.h"
#include "fakes/FakeBioStar2.h"
#include "settings/DeviceTestSupport.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using devicetest::Snapshot;

namespace {

// The same pair goes to the fake server's constructor and to Login in init(), so a change here
// reaches both sides.
constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";

// Night (1030) comes before its parent Staff (1025); Orphan's parent is not listed; NoDepth has
// no "depth" and so no parent; group 1060 is named like Staff's id.
const char* kGroups = R"({"UserGroupCollection":{"total":"6","rows":[
  {"id":"1","name":"All Users","depth":"0"},
  {"id":"1030","name":"Night","depth":"2","parent_id":{"id":"1025","name":"Staff"}},
  {"id":"1025","name":"Staff","depth":"1","parent_id":{"id":"1","name":"All Users"}},
  {"id":"1040","name":"Orphan","depth":"2","parent_id":{"id":"999","name":"Gone"}},
  {"id":"1050","name":"NoDepth"},
  {"id":"1060","name":"1025","depth":"1","parent_id":{"id":"1","name":"All Users"}}]},
  "Response":{"code":"0","message":"Success"}})";

// Reads the value name that the tab keeps in the parent's UserRole data, such as "userGroup_1025".
// A top-level item gives "<root>", so it cannot be mistaken for a parent without data.
QString Parent(QTreeWidgetItem* item) {
  return item->parent() == nullptr ? QString("<root>") : item->parent()->data(0, Qt::UserRole).toString();
}

// A settings key that cannot be opened counts as an absent value. The negative checks below
// therefore come after a read that already proves the key exists.
bool Has(const std::string& name) {
  auto reg = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  return reg && reg->ValueExists(name);
}

}  // namespace

// Qt Test runs init() before and cleanup() after each test function and each data row, so every
// case starts with its own store, fake server and session. The tests change ticks through the tree
// widget and then read the settings store.
class UserGroupsTabTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    store_ = std::make_unique<testsupport::TempStore>();
    doubles_ = std::make_unique<guitest::InstalledDoubles>();
    bs2_ = std::make_unique<fakes::FakeBioStar2>(kLoginId, kPassword);
    // With status 200 FailWith serves kGroups as an ordinary reply. It stays in force until
    // ClearFailures, which the tests that need another list call first.
    bs2_->FailWith("GET", "user_groups", 200, kGroups);
    api_ = std::make_unique<TDM_BS2API>();
    TResponse response;
    api_->Login(response, bs2_->BaseUrl(), kLoginId, kPassword, "");
  }
  // Tears down in the reverse order of init(). The tab was built on the raw pointer from api_, so
  // it must go before the session, and the session before the server it logged in to. Qt Test
  // calls this after a failed test too.
  void cleanup() {
    tab_.reset();
    api_.reset();
    bs2_.reset();
    doubles_.reset();
    store_.reset();
  }

  // Every group sits under its parent, also when listed before it; the others at the root.
  void theTreeFollowsTheParents_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QString>("text");
    QTest::newRow("root group") << "userGroup_1" << "<root>" << "All Users";
    QTest::newRow("listed before its parent") << "userGroup_1030" << "userGroup_1025" << "Night";
    QTest::newRow("under the root group") << "userGroup_1025" << "userGroup_1" << "Staff";
    QTest::newRow("parent not listed") << "userGroup_1040" << "<root>" << "Orphan";
    QTest::newRow("no depth") << "userGroup_1050" << "<root>" << "NoDepth";
  }
  void theTreeFollowsTheParents() {
    QFETCH(QString, item);
    QFETCH(QString, parent);
    QFETCH(QString, text);
    Open(false);
    QTreeWidgetItem* found = tab_->Item(item);
    QVERIFY(found != nullptr);
    QCOMPARE(Parent(found), parent);
    QCOMPARE(found->text(0), text);
    // Groups without children, such as Orphan and NoDepth, must report expanded as well.
    QVERIFY(found->isExpanded());
  }

  // A group without a stored choice shows ticked, a stored false unticked; loading writes nothing.
  void loadingTicksFromTheStoreAndWritesNothing() {
    // Stored before Open(), because the ticks are set while Upload builds the tree.
    TAPIRegistry::SetBool(Parameters::ConfigKey, "userGroup_1040", false);
    TAPIRegistry::SetString(Parameters::ConfigKey, "userGroup_1050", "yes");  // unreadable: default
    // Taken after the two values above are stored, so that the comparison at the end covers only
    // what loading does.
    const QStringList before = Snapshot();
    Open(false);
    QCOMPARE(tab_->Item("userGroup_1025")->checkState(0), Qt::Checked);
    QCOMPARE(tab_->Item("userGroup_1040")->checkState(0), Qt::Unchecked);
    QCOMPARE(tab_->Item("userGroup_1050")->checkState(0), Qt::Checked);
    QCOMPARE(Snapshot(), before);
  }

  // Unticking a group stores false under its value and removes its companions; every ticked item
  // is written with its companions; the children keep their own ticks.
  void unTickingAGroupStoresFalseAndRemovesItsCompanions() {
    Open(false);
    tab_->Item("userGroup_1030")->setCheckState(0, Qt::Unchecked);
    QCOMPARE(TAPIRegistry::GetBoolExcept(Parameters::ConfigKey, "userGroup_1030"), false);
    QVERIFY(!Has("userGroup_1030_name"));
    QVERIFY(!Has("userGroup_Night"));
    // Only Night was touched, yet Staff must now be stored as well: userGroup_1025 = true,
    // userGroup_1025_name = "Staff" and userGroup_Staff = 1025.
    QCOMPARE(TAPIRegistry::GetBoolExcept(Parameters::ConfigKey, "userGroup_1025"), true);
    QCOMPARE(devicetest::Setting("userGroup_1025_name"), std::string("Staff"));
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "userGroup_Staff"), 1025);
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "userGroup_All Users"), 1);

    tab_->Item("userGroup_1030")->setCheckState(0, Qt::Checked);
    QCOMPARE(devicetest::Setting("userGroup_1030_name"), std::string("Night"));
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "userGroup_Night"), 1030);
  }

  // A group named like another group's id never touches that group's selection.
  void aGroupNamedLikeAnIdLeavesThatSelectionAlone() {
    Open(false);
    tab_->Item("userGroup_1025")->setCheckState(0, Qt::Unchecked);
    // By the naming rule this group's name companion would be userGroup_1025, the very value that
    // holds Staff's choice. Removing that companion on unticking would lose the false stored one
    // line earlier.
    tab_->Item("userGroup_1060")->setCheckState(0, Qt::Unchecked);
    QCOMPARE(TAPIRegistry::GetBoolExcept(Parameters::ConfigKey, "userGroup_1025"), false);
    // Ticking is the other half of the clash: writing the companion would put 1060 over Staff's
    // false. The _name companion carries the group's own id, cannot clash, and is still written.
    tab_->Item("userGroup_1060")->setCheckState(0, Qt::Checked);
    QCOMPARE(TAPIRegistry::GetBoolExcept(Parameters::ConfigKey, "userGroup_1025"), false);
    QCOMPARE(devicetest::Setting("userGroup_1060_name"), std::string("1025"));
  }

  // With devices per group, each group lists the selected devices, ticked from their own values.
  void devicesSelectedOnTheDevicesTabBecomeChildren_data() {
    QTest::addColumn<bool>("perGroup");
    QTest::addColumn<bool>("listFails");
    QTest::addColumn<bool>("child");
    QTest::newRow("devices per group") << true << false << true;
    QTest::newRow("option off") << false << false << false;
    QTest::newRow("device list fails") << true << true << false;
  }
  void devicesSelectedOnTheDevicesTabBecomeChildren() {
    QFETCH(bool, perGroup);
    QFETCH(bool, listFails);
    QFETCH(bool, child);
    bs2_->AddDevice(devicetest::Device("541", "Entrance"));
    bs2_->AddDevice(devicetest::Device("542", "Garage"));
    // Only 541 is selected on the devices tab. 542 has a value under Staff but no device_542, so a
    // leftover value alone must not make it a child.
    TAPIRegistry::SetBool(Parameters::ConfigKey, "device_541", true);
    TAPIRegistry::SetBool(Parameters::ConfigKey, "userGroup_1025_541", true);
    TAPIRegistry::SetBool(Parameters::ConfigKey, "userGroup_1025_542", true);
    // Only the device list fails here. Open() must still get through without raising and show the
    // groups, just without device children.
    if (listFails) bs2_->FailWith("GET", "devices", 503, "");
    Open(perGroup);
    QVERIFY(tab_->Item("userGroup_1025_542") == nullptr);
    QTreeWidgetItem* found = tab_->Item("userGroup_1025_541");
    QCOMPARE(found != nullptr, child);
    QVERIFY(tab_->Item("userGroup_1025") != nullptr);
    if (!child) return;
    QCOMPARE(found->text(0), QString("Entrance(541)"));
    QCOMPARE(Parent(found), QString("userGroup_1025"));
    QCOMPARE(found->checkState(0), Qt::Checked);
    // A device child without a stored value starts unticked, the opposite of a group, which starts
    // ticked.
    QCOMPARE(tab_->Item("userGroup_1030_541")->checkState(0), Qt::Unchecked);
    QCOMPARE(found->foreground(0).color(), QColor(0x00, 0x00, 0xFF));
    QVERIFY(found->font(0).italic());
    // A child's value name is its group's value name, an underscore and the device id. Its name
    // companion holds the displayed text, and ticking it leaves the group's own tick as it was.
    tab_->Item("userGroup_1030_541")->setCheckState(0, Qt::Checked);
    QCOMPARE(TAPIRegistry::GetBoolExcept(Parameters::ConfigKey, "userGroup_1030_541"), true);
    QCOMPARE(devicetest::Setting("userGroup_1030_541_name"), std::string("Entrance(541)"));
    QCOMPARE(tab_->Item("userGroup_1030")->checkState(0), Qt::Checked);
  }

  // A group list that fails, is refused or cannot be read raises and leaves the tree empty.
  void aBadGroupListRaisesAndShowsNoTree_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("text");
    QTest::newRow("server error") << "500" << "HTTPProtocolError:500";
    QTest::newRow("refused") << "refused" << "BioStar 2 refused the user group list: No groups for you";
    QTest::newRow("truncated") << "truncated" << "GET user_groups";
    QTest::newRow("id not an integer") << "id" << "user group id";
    QTest::newRow("row not an object") << "row" << "user group row";
  }
  void aBadGroupListRaisesAndShowsNoTree() {
    QFETCH(QString, failure);
    QFETCH(QString, text);
    // Drops the kGroups reply from init(), so that the failure set up next is the one served.
    bs2_->ClearFailures();
    devicetest::FailList(*bs2_, failure, "user_groups", "No groups for you");
    if (failure == "id") {
      // The first row is valid and only the second has a bad id. The empty tree checked at the end
      // shows that no group appears when a later row fails.
      bs2_->FailWith("GET", "user_groups", 200,
                     R"({"UserGroupCollection":{"total":"2","rows":[{"id":"1","name":"All Users","depth":"0"},{"id":"x7","name":"Odd","depth":"0"}]},"Response":{"code":"0"}})");
    }
    if (failure == "row") {
      bs2_->FailWith("GET", "user_groups", 200,
                     R"({"UserGroupCollection":{"total":"1","rows":["x"]},"Response":{"code":"0"}})");
    }
    // Built here and not through Open(), because Upload has to run inside RaisedText to catch the
    // error, while the tab must outlive it for the look at its tree.
    tab_ = std::make_unique<TUserGroupsTI>(nullptr, api_.get(), "User Groups", "userGroup_", false, "device_");
    const QString raised = devicetest::RaisedText([this] { tab_->Upload(true); });
    QVERIFY2(raised.contains(text), qPrintable(raised));
    QCOMPARE(tab_->Tree()->topLevelItemCount(), 0);
  }

  // An empty list is not an error. The tree shows one line of text that cannot be ticked, so it
  // cannot cause a tick change that would store a value for no group.
  void anEmptyGroupListSaysSo() {
    bs2_->ClearFailures();
    bs2_->FailWith("GET", "user_groups", 200, R"({"UserGroupCollection":{"total":"0","rows":[]},"Response":{"code":"0"}})");
    Open(false);
    QCOMPARE(tab_->Tree()->topLevelItemCount(), 1);
    QCOMPARE(tab_->Tree()->topLevelItem(0)->text(0), QString("BioStar 2 lists no user group."));
    QVERIFY(!(tab_->Tree()->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable));
  }

  // Refreshing rebuilds the tree from BioStar 2 without writing; ticks made before stay stored.
  void refreshingRebuildsTheTreeFromBioStar2() {
    Open(false);
    tab_->Item("userGroup_1040")->setCheckState(0, Qt::Unchecked);
    // From here the fake answers with its own group list in place of kGroups, which is why 1040 is
    // gone after the refresh.
    bs2_->ClearFailures();
    // The id is passed empty and the fake returns the one it gave, which the lookup below needs.
    const std::string added = bs2_->AddUserGroup(fakes::Bs2UserGroup{"", "Cleaners", "1", std::nullopt});
    // Taken after 1040 was unticked, so its stored false is part of what must survive although its
    // item disappears.
    const QStringList before = Snapshot();
    tab_->Clean();
    tab_->Upload(true);
    QCOMPARE(Snapshot(), before);
    QVERIFY(tab_->Item("userGroup_1040") == nullptr);
    QTreeWidgetItem* cleaners = tab_->Item(QString::fromStdString("userGroup_" + added));
    QVERIFY(cleaners != nullptr);
    QCOMPARE(Parent(cleaners), QString("userGroup_1"));
    // A rebuilt tree must still react to ticks, so a change after the refresh is stored as before.
    cleaners->setCheckState(0, Qt::Unchecked);
    QCOMPARE(TAPIRegistry::GetBoolExcept(Parameters::ConfigKey, "userGroup_" + added), false);
  }

 private:
  // Loads at once, so stored choices and the fake's lists must be in place before the call.
  void Open(bool devicesPerGroup) {
    tab_ = std::make_unique<TUserGroupsTI>(nullptr, api_.get(), "User Groups", "userGroup_", devicesPerGroup, "device_");
    tab_->Upload(true);
  }

  std::unique_ptr<testsupport::TempStore> store_;
  std::unique_ptr<guitest::InstalledDoubles> doubles_;
  std::unique_ptr<fakes::FakeBioStar2> bs2_;
  std::unique_ptr<TDM_BS2API> api_;
  std::unique_ptr<TUserGroupsTI> tab_;
};

// Provides main() with the QApplication that widgets need. The .moc include that follows is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(UserGroupsTabTest)
#include "UserGroupsTabTest.moc"
