// The further endpoints tab against the fake BioStar 2: the endpoint tabs read from the store, the
// user-group tree (parents, orphans, ticks) and what a tick writes, the "+" and "-" tabs, the
// bound controls and the URL memo, the endpoint list of the test console, and BioStar 2 failing.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

#include "TAPIOthersTI.h"
#include "TCrypt.h"
#include "settings/LoggedInBioStar2.h"
#include "settings/DeviceTestSupport.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using devicetest::Conf;
using devicetest::Setting;
using devicetest::Snapshot;

namespace {

constexpr const char* kSecurity = "Vq7Zc2xK9mPe+Rt4";

// Night (7) is listed before its parent Staff (5); Orphan's parent is not listed; NoDepth has no
// "depth" and so no parent.
const char* kGroups = R"({"UserGroupCollection":{"total":"5","rows":[
  {"id":"1","name":"All Users","depth":"0"},
  {"id":"7","name":"Night","depth":"2","parent_id":{"id":"5","name":"Staff"}},
  {"id":"5","name":"Staff","depth":"1","parent_id":{"id":"1","name":"All Users"}},
  {"id":"9","name":"Orphan","depth":"2","parent_id":{"id":"999","name":"Gone"}},
  {"id":"11","name":"NoDepth"}]},
  "Response":{"code":"0","message":"Success"}})";

QString Parent(QTreeWidgetItem* item) {
  return item->parent() == nullptr ? QString("<root>") : item->parent()->text(0);
}

QStringList TabTexts(QTabWidget* tabs) {
  QStringList texts;
  for (int k = 0; k < tabs->count(); ++k) texts << tabs->tabText(k);
  return texts;
}

}  // namespace

class APIOthersTabTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    store_ = std::make_unique<testsupport::TempStore>();
    doubles_ = std::make_unique<guitest::InstalledDoubles>();
    Conf("crypt-security-string", kSecurity);
    bs2_ = std::make_unique<guitest::LoggedInBioStar2>();
    bs2_->fake.FailWith("GET", "user_groups", 200, kGroups);
  }
  void cleanup() {
    tab_.reset();
    bs2_.reset();
    doubles_.reset();
    store_.reset();
  }

  // The endpoints are listed up to the first empty address; "-" and "+" follow them.
  void theTabsFollowTheStoredAddresses_data() {
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("tabs");
    QTest::newRow("two endpoints") << QStringList{"https://a.invalid/[user_id]", "https://b.invalid/", ""}
                                   << QStringList{"1", "2", "-", "+"};
    QTest::newRow("none") << QStringList{} << QStringList{"-", "+"};
    QTest::newRow("a gap ends the list") << QStringList{"https://a.invalid/", "", "https://c.invalid/"}
                                         << QStringList{"1", "-", "+"};
  }
  void theTabsFollowTheStoredAddresses() {
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, tabs);
    for (int k = 0; k < addresses.size(); ++k) Conf("other-api-url-" + std::to_string(k + 1), addresses[k].toStdString());
    const QStringList before = Snapshot();
    Open();
    QCOMPARE(TabTexts(tab_->Tabs()), tabs);
    QCOMPARE(Snapshot(), before);  // building writes nothing
    for (int i = 1; i <= tabs.size() - 2; ++i) {
      auto* memo = tab_->findChild<QPlainTextEdit*>(QString("other-api-url-%1").arg(i));
      QVERIFY(memo != nullptr);
      QCOMPARE(memo->toPlainText(), addresses[i - 1]);
    }
    auto* help = tab_->findChild<QLabel*>("other-api-help");
    QCOMPARE(help->text(), QString(TAPIOthersTI::kPlaceholderHelp));
    QCOMPARE(help->textFormat(), Qt::PlainText);
  }

  // Every group is in the tree: under its parent also when listed before it, at the root when its
  // parent is not listed; ticked unless stored false.
  void theGroupTreeKeepsOrphansAtTheRoot_data() {
    QTest::addColumn<QString>("gid");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<bool>("ticked");
    QTest::newRow("root group") << "1" << "<root>" << true;
    QTest::newRow("listed before its parent") << "7" << "Staff" << true;
    QTest::newRow("under the root group") << "5" << "All Users" << false;
    QTest::newRow("parent not listed") << "9" << "<root>" << true;
    QTest::newRow("no depth") << "11" << "<root>" << true;
  }
  void theGroupTreeKeepsOrphansAtTheRoot() {
    QFETCH(QString, gid);
    QFETCH(QString, parent);
    QFETCH(bool, ticked);
    Conf("other-api-url-1", "https://a.invalid/");
    Conf("other-api-url-2", "https://b.invalid/");
    TAPIRegistry::SetBool(Parameters::ConfigKey, "other-usergroups-2-5", false);
    Open();
    for (int i : {1, 2}) {
      QTreeWidgetItem* item = tab_->UserGroupItem(i, gid);
      QVERIFY(item != nullptr);
      QCOMPARE(Parent(item), parent);
      QCOMPARE(item->data(0, Qt::UserRole).toString(), QString("other-usergroups-%1-%2").arg(i).arg(gid));
    }
    QCOMPARE(tab_->UserGroupItem(2, gid)->checkState(0) == Qt::Checked, ticked);
    QCOMPARE(tab_->UserGroupItem(1, gid)->checkState(0), Qt::Checked);
  }

  // Unticking group 5 on endpoint 2 writes false under other-usergroups-2-5 and nothing else;
  // ticking it again writes true.
  void aTickChangeStoresOnlyThatItem() {
    Conf("other-api-url-1", "https://a.invalid/");
    Conf("other-api-url-2", "https://b.invalid/");
    Open();
    const QStringList before = Snapshot();
    tab_->UserGroupItem(2, "5")->setCheckState(0, Qt::Unchecked);
    QStringList after = Snapshot();
    QCOMPARE(after.size(), before.size() + 1);
    QVERIFY(after.contains("other-usergroups-2-5=/0"));
    tab_->UserGroupItem(2, "5")->setCheckState(0, Qt::Checked);
    QVERIFY(Snapshot().contains("other-usergroups-2-5=/1"));
    QVERIFY(!devicetest::HasSetting("other-usergroups-1-5"));
    QVERIFY(!devicetest::HasSetting("other-usergroups-2-7"));
  }

  // "+" adds the next endpoint before "-" with the template on a host that never resolves,
  // stored at once; "-" then takes it away again and stores its address empty.
  void plusAddsTheTemplateAndMinusTakesItBack() {
    Conf("other-api-url-1", "https://a.invalid/");
    Conf("other-api-auth-2", "BasicAuth");  // left over from an endpoint 2 removed earlier
    Open();
    const QStringList before = Snapshot();
    QTabWidget* tabs = tab_->Tabs();
    tabs->setCurrentIndex(2);  // "+"
    QCOMPARE(TabTexts(tabs), (QStringList{"1", "2", "-", "+"}));
    QCOMPARE(tabs->currentIndex(), 1);
    QCOMPARE(Setting("other-api-url-2"), std::string(TAPIOthersTI::kNewEndpointTemplate));
    QVERIFY(Setting("other-api-url-2").rfind("https://example.invalid/", 0) == 0);
    QCOMPARE(tab_->findChild<QComboBox*>("other-api-auth-2")->currentText(), QString("BasicAuth"));
    QVERIFY(tab_->UserGroupItem(2, "7") != nullptr);

    tabs->setCurrentIndex(2);  // "-"
    QCOMPARE(TabTexts(tabs), (QStringList{"1", "-", "+"}));
    QCOMPARE(tabs->currentIndex(), 0);
    QStringList expected = before;
    expected << "other-api-url-2=/0";
    expected.sort();
    QCOMPARE(Snapshot(), expected);
  }

  // "-" removes the last endpoint and ends the list there; the first stays.
  void minusEmptiesTheLastEndpoint() {
    Conf("other-api-url-1", "https://a.invalid/");
    Conf("other-api-url-2", "https://b.invalid/");
    Conf("other-devices-2", "541");
    Open();
    QTabWidget* tabs = tab_->Tabs();
    tabs->setCurrentIndex(2);  // "-"
    QCOMPARE(TabTexts(tabs), (QStringList{"1", "-", "+"}));
    QCOMPARE(Setting("other-api-url-2"), std::string());
    QCOMPARE(Setting("other-api-url-1"), std::string("https://a.invalid/"));
    QCOMPARE(Setting("other-devices-2"), std::string("541"));
    QComboBox numbers;
    TAPIOthersTI::API_Multi_APIurl_GetList("other", numbers);
    QCOMPARE(numbers.count(), 1);
  }

  // The bound controls write at every change: the auth choice only once made, the password
  // scrambled, the memo's whole text; an emptied memo keeps the last address.
  void theControlsStoreTheirValues() {
    Conf("other-api-url-1", "https://a.invalid/");
    Open();
    QVERIFY(!devicetest::HasSetting("other-api-auth-1"));
    tab_->findChild<QComboBox*>("other-api-auth-1")->setCurrentIndex(1);
    QCOMPARE(Setting("other-api-auth-1"), std::string("BasicAuth"));
    tab_->findChild<QLineEdit*>("other-api-basic-auth-username-1")->setText("punch-user");
    tab_->findChild<QLineEdit*>("other-api-basic-auth-password-1")->setText("p@ss word");
    tab_->findChild<QLineEdit*>("other-devices-1")->setText("541,542");
    QCOMPARE(Setting("other-api-basic-auth-username-1"), std::string("punch-user"));
    QVERIFY(Setting("other-api-basic-auth-password-1") != "p@ss word");
    QCOMPARE(TCrypt::DecodePWDEx(Setting("other-api-basic-auth-password-1"), kSecurity), std::string("p@ss word"));
    QCOMPARE(Setting("other-devices-1"), std::string("541,542"));

    auto* memo = tab_->findChild<QPlainTextEdit*>("other-api-url-1");
    memo->selectAll();
    QTest::keyClicks(memo, "https://x.invalid/?u=[user_id]");
    QCOMPARE(Setting("other-api-url-1"), std::string("https://x.invalid/?u=[user_id]"));
    memo->clear();
    QCOMPARE(Setting("other-api-url-1"), std::string("https://x.invalid/?u=[user_id]"));
    QCOMPARE(doubles_->dialogs().Texts(), QStringList());
  }

  // The console's endpoint list: the numbers up to the first empty address, appended to what
  // the combo box holds, the first one selected.
  void theEndpointListStopsAtTheFirstEmptyAddress_data() {
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("selected");
    QTest::newRow("three") << QStringList{"a", "b", "c"} << QStringList{"old", "1", "2", "3"} << 0;
    QTest::newRow("gap") << QStringList{"a", "", "c"} << QStringList{"old", "1"} << 0;
    QTest::newRow("none") << QStringList{} << QStringList{"old"} << 0;
  }
  void theEndpointListStopsAtTheFirstEmptyAddress() {
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, items);
    QFETCH(int, selected);
    for (int k = 0; k < addresses.size(); ++k) Conf("other-api-url-" + std::to_string(k + 1), addresses[k].toStdString());
    QComboBox combo;
    combo.addItem("old");
    combo.setCurrentIndex(-1);
    TAPIOthersTI::API_Multi_APIurl_GetList("other", combo);
    QStringList shown;
    for (int k = 0; k < combo.count(); ++k) shown << combo.itemText(k);
    QCOMPARE(shown, items);
    QCOMPARE(combo.currentIndex(), selected);
    QComboBox empty;
    TAPIOthersTI::API_Multi_APIurl_GetList("other", empty);
    QCOMPARE(empty.currentIndex(), addresses.isEmpty() ? -1 : 0);
  }

  // BioStar 2 refusing or not answering leaves the trees empty and the stored choices as they
  // are; a refresh that fails says why.
  void aFailingGroupListLeavesTheTreeEmpty_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("server error") << "server error";
    QTest::newRow("malformed reply") << "malformed";
    QTest::newRow("no answer") << "stopped";
  }
  void aFailingGroupListLeavesTheTreeEmpty() {
    QFETCH(QString, failure);
    Conf("other-api-url-1", "https://a.invalid/");
    TAPIRegistry::SetBool(Parameters::ConfigKey, "other-usergroups-1-5", false);
    bs2_->fake.ClearFailures();
    if (failure == "stopped") bs2_->fake.Stop();
    if (failure == "malformed") bs2_->fake.FailMalformed("GET", "user_groups");
    if (failure == "server error") bs2_->fake.FailWith("GET", "user_groups", 503, "");
    const QStringList before = Snapshot();
    Open();
    QCOMPARE(tab_->UserGroupTree(1)->topLevelItemCount(), 0);
    QTest::mouseClick(tab_->findChild<QPushButton*>("other-usergroups-1-refresh"), Qt::LeftButton);
    QCOMPARE(tab_->UserGroupTree(1)->topLevelItemCount(), 0);
    QCOMPARE(doubles_->dialogs().Texts().size(), 1);
    QCOMPARE(Snapshot(), before);
  }

  // The refresh button reads the groups again.
  void refreshShowsTheCurrentGroups() {
    Conf("other-api-url-1", "https://a.invalid/");
    Open();
    bs2_->fake.ClearFailures();
    bs2_->fake.AddUserGroup(fakes::Bs2UserGroup{"", "Late", "1", std::nullopt});
    QTest::mouseClick(tab_->findChild<QPushButton*>("other-usergroups-1-refresh"), Qt::LeftButton);
    QTreeWidget* tree = tab_->UserGroupTree(1);
    QCOMPARE(tree->topLevelItemCount(), 1);
    QCOMPARE(tree->topLevelItem(0)->text(0), QString("All Users"));
    QCOMPARE(tree->topLevelItem(0)->child(0)->text(0), QString("Late"));
  }

 private:
  void Open() {
    tab_ = std::make_unique<TAPIOthersTI>(nullptr, "Multi-API REST Call", &bs2_->api);
    tab_->Upload();
  }

  std::unique_ptr<testsupport::TempStore> store_;
  std::unique_ptr<guitest::InstalledDoubles> doubles_;
  std::unique_ptr<guitest::LoggedInBioStar2> bs2_;
  std::unique_ptr<TAPIOthersTI> tab_;
};

QTEST_MAIN(APIOthersTabTest)
#include "APIOthersTabTest.moc"
