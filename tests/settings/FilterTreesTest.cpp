// The locations, legal-entities and sanctions trees filled from the fake Factorial for two
// accounts: what they show and check, what a check change stores (only the account whose child
// changed, keeping its stored ids that no child shows), and how a failing element or request
// ends the upload without storing anything.
#include <QCheckBox>
#include <QTreeWidget>
#include <QtTest>
#include <functional>
#include <memory>
#include <string>

#include "TAbsencesAsSanctions.h"
#include "TLegalEntitiesLBI.h"
#include "TLocationLBI.h"
#include "settings/TwoFactorialAccounts.h"
#include "support/gui/ScriptedDialogs.h"

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

namespace {

// The three trees share most of their behaviour, so the kind is a data column and one test body
// runs once per tree.
enum class TabKind { Locations, LegalEntities, Sanctions };

struct KindFacts {
  Collection collection;
  // The JSON member whose text the tree shows for an item.
  const char* member;
  const char* path;
  // The account number is appended to this: "locations_selected_" and 2 give the value that holds
  // account 2's checked ids.
  const char* selectionPrefix;
};

// Sanctions leaves the switch and is answered by the last return, so every path returns something.
// A new kind without a case of its own would silently get the facts of sanctions, here and in
// MakeTab.
KindFacts FactsOf(TabKind kind) {
  switch (kind) {
    case TabKind::Locations:
      return {Collection::kLocations, "name", fakes::FakeFactorial::kLocations, "locations_selected_"};
    case TabKind::LegalEntities:
      return {Collection::kLegalEntities, "legal_name", fakes::FakeFactorial::kLegalEntities, "legal_entities_selected_"};
    case TabKind::Sanctions:
      break;
  }
  return {Collection::kLeaveTypes, "translated_name", fakes::FakeFactorial::kLeaveTypes,
          "absences_as_sanctions_selected_"};
}

std::unique_ptr<TFactorialPickTree> MakeTab(TabKind kind) {
  switch (kind) {
    case TabKind::Locations:
      return std::make_unique<TLocationLBI>("Filter Employees by Locations");
    case TabKind::LegalEntities:
      return std::make_unique<TLegalEntitiesLBI>("Filter Employees by Legal Entities");
    case TabKind::Sanctions:
      break;
  }
  return std::make_unique<TAbsencesAsSanctions>("Disciplinary Sanctions");
}

// Returns null when the root or the id isn't there. The tests use the result directly, so a
// missing item ends in a crash and not in a failed comparison.
QTreeWidgetItem* Child(QTreeWidget* tree, int root, const QString& id) {
  QTreeWidgetItem* parent = tree->topLevelItem(root);
  for (int i = 0; parent && i < parent->childCount(); ++i) {
    if (parent->child(i)->data(0, Qt::UserRole).toString() == id) return parent->child(i);
  }
  return nullptr;
}

// The ids come in tree order, which is the order the tests compare. The root has to exist, as
// there is no null check here.
QStringList CheckedIds(QTreeWidget* tree, int root) {
  QStringList ids;
  QTreeWidgetItem* parent = tree->topLevelItem(root);
  for (int i = 0; i < parent->childCount(); ++i) {
    if (parent->child(i)->checkState(0) == Qt::Checked) ids << parent->child(i)->data(0, Qt::UserRole).toString();
  }
  return ids;
}

// The text the upload throws; empty when it ends well.
QString UploadFailure(TFactorialPickTree& tab, QComboBox& accounts) {
  // Turning the exception into text lets a test go on and look at the state the failed upload left
  // behind.
  try {
    tab.Upload(&accounts);
  } catch (const std::exception& e) {
    return QString::fromStdString(e.what());
  }
  return {};
}

}  // namespace

// QtTest can carry the enum in a data column only once it is a known metatype, and the macro has
// to stand outside any namespace.
Q_DECLARE_METATYPE(TabKind)

class FilterTreesTest : public QObject {
  Q_OBJECT

  // Items 1, 2, 12, 123 for acme and 7, 8 for globex, in the kind's collection.
  void Seed(guitest::TwoFactorialAccounts& setup, TabKind kind) {
    const KindFacts facts = FactsOf(kind);
    // The ids share digits on purpose. A search for "2" inside the stored text "1,12" would find a
    // match, while a comparison of whole ids doesn't.
    for (int id : {1, 2, 12, 123}) {
      setup.factorial.Data("acme").Add(facts.collection, Json{{"id", id}, {facts.member, "A" + std::to_string(id)}});
    }
    for (int id : {7, 8}) {
      setup.factorial.Data("globex").Add(facts.collection, Json{{"id", id}, {facts.member, "G" + std::to_string(id)}});
    }
  }

  // Kept apart from the rows, because QtTest wants all columns before the first row and some tests
  // add columns of their own after this one.
  static void AddKindColumn() { QTest::addColumn<TabKind>("kind"); }
  static void AddKindRows() {
    QTest::newRow("locations") << TabKind::Locations;
    QTest::newRow("legal entities") << TabKind::LegalEntities;
    QTest::newRow("sanctions") << TabKind::Sanctions;
  }

 private slots:
  void uploadShowsEveryAccountWithItsStoredChoices_data() {
    AddKindColumn();
    AddKindRows();
  }
  void uploadShowsEveryAccountWithItsStoredChoices() {
    QFETCH(TabKind, kind);
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup, kind);
    const KindFacts facts = FactsOf(kind);
    setup.Conf(std::string(facts.selectionPrefix) + "1", "1,12");
    setup.Conf(std::string(facts.selectionPrefix) + "2", "8");
    auto tab = MakeTab(kind);
    // The sanctions tab has no check box, so cb can be null. For the others a stored true shows
    // that the upload reads the state back, as a new box is unchecked.
    if (tab->cb) TAPIRegistry::SetBool(Parameters::ConfigKey, tab->cb->objectName().toStdString(), true);

    tab->Upload(&setup.accounts);

    QTreeWidget* tree = tab->tv;
    QCOMPARE(tree->topLevelItemCount(), 2);
    QCOMPARE(tree->topLevelItem(0)->text(0), QString("acme"));
    QCOMPARE(tree->topLevelItem(1)->text(0), QString("globex"));
    // A root carries its account number, which starts at 1, and not its index in the tree.
    QCOMPARE(tree->topLevelItem(1)->data(0, Qt::UserRole).toString(), QString("2"));
    QVERIFY(tree->topLevelItem(0)->isExpanded() && tree->topLevelItem(1)->isExpanded());
    QCOMPARE(Child(tree, 0, "12")->text(0), QString("A12"));
    // "1,12" checks 1 and 12, not 2 or 123.
    QCOMPARE(CheckedIds(tree, 0), (QStringList{"1", "12"}));
    QCOMPARE(CheckedIds(tree, 1), QStringList{"8"});
    if (tab->cb) QVERIFY(tab->cb->isChecked());
    // The request per account, sanctions asking the active leave types only.
    const auto requests = setup.factorial.RequestsTo("globex", "GET", facts.path);
    QCOMPARE(requests.size(), std::size_t{1});
    // A missing parameter reads as "-", so the line also proves that locations and legal entities
    // send no "active" at all.
    QCOMPARE(requests[0].Param("active").value_or("-"), std::string(kind == TabKind::Sanctions ? "true" : "-"));
    // Filling stores nothing.
    QCOMPARE(setup.Stored(std::string(facts.selectionPrefix) + "1"), std::string("1,12"));
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void aCheckChangeStoresOnlyItsAccount_data() {
    AddKindColumn();
    QTest::addColumn<QString>("storedAcme");
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("check");
    QTest::addColumn<QString>("expectedAcme");
    // Item 1 is checked after 12 but is stored before it, because the list is rebuilt from the
    // tree and not appended to.
    QTest::newRow("check, tree order") << TabKind::Locations << "12" << "1" << true << "1,12";
    // With nothing left checked the value stays in the store as an empty text.
    QTest::newRow("uncheck the last one") << TabKind::LegalEntities << "2" << "2" << false << "";
    // Id 99 has no child in the tree. Rebuilding from the children alone would lose it when 2 is
    // unchecked.
    QTest::newRow("unshown ids kept on uncheck") << TabKind::Sanctions << "99,2" << "2" << false << "99";
    // Shown ids come first in tree order and the unshown ones follow, so 99 ends up behind 123.
    QTest::newRow("unshown ids kept on check") << TabKind::Locations << "99" << "123" << true << "123,99";
  }
  void aCheckChangeStoresOnlyItsAccount() {
    QFETCH(TabKind, kind);
    QFETCH(QString, storedAcme);
    QFETCH(QString, id);
    QFETCH(bool, check);
    QFETCH(QString, expectedAcme);
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup, kind);
    const std::string prefix = FactsOf(kind).selectionPrefix;
    setup.Conf(prefix + "1", storedAcme.toStdString());
    setup.Conf(prefix + "2", "8,55");  // 55 is no item of globex any more
    auto tab = MakeTab(kind);
    tab->Upload(&setup.accounts);

    // Setting the state in code sends the same change signal as a click, and the store is updated
    // before the call returns.
    Child(tab->tv, 0, id)->setCheckState(0, check ? Qt::Checked : Qt::Unchecked);

    QCOMPARE(QString::fromStdString(setup.Stored(prefix + "1")), expectedAcme);
    // Had globex been rewritten as well, this text would most likely have changed, as 55 is not
    // among its children.
    QCOMPARE(setup.Stored(prefix + "2"), std::string("8,55"));
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void theCheckBoxStoresItsStateOnlyWhenChanged_data() {
    AddKindColumn();
    QTest::newRow("locations") << TabKind::Locations;
    QTest::newRow("legal entities") << TabKind::LegalEntities;
  }
  void theCheckBoxStoresItsStateOnlyWhenChanged() {
    QFETCH(TabKind, kind);
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    auto tab = MakeTab(kind);
    // The box's object name doubles as the name of its stored value, so renaming the control would
    // lose the administrator's choice.
    const std::string name = tab->cb->objectName().toStdString();
    QCOMPARE(name, std::string(kind == TabKind::Locations ? "CB_locationname_to_biostarusergroups"
                                                           : "CB_legalentityname_to_biostarusergroups"));
    tab->Upload(&setup.accounts);
    QVERIFY(!tab->cb->isChecked());
    TAPIRegistry reg(Parameters::ConfigKey, true);
    // Showing the tab must not create the value. It appears with the first real click.
    QVERIFY(!reg.ValueExists(name));

    tab->cb->click();
    QCOMPARE(reg.TryReadBool(name), std::optional<bool>(true));
    // Unchecking stores false and doesn't remove the value, so "switched off" stays distinct from
    // "not touched yet".
    tab->cb->click();
    QCOMPARE(reg.TryReadBool(name), std::optional<bool>(false));
  }

  // An element without a valid id or display member: the locations and sanctions tabs keep the
  // children before it and go on with the next account, the legal-entities tab stops.
  void aFailingElement_data() {
    AddKindColumn();
    QTest::addColumn<QString>("badElement");
    QTest::addColumn<QString>("failure");
    // Elements are counted from 1 in the message: the bad one stands second in the answer, after a
    // good one.
    QTest::newRow("locations, id not an integer")
        << TabKind::Locations << R"({"id":"4,5","name":"Bad"})" << R"(account "acme": element 2 has no valid "id")";
    QTest::newRow("sanctions, no display member")
        << TabKind::Sanctions << R"({"id":5})" << R"(account "acme": element 2 has no valid "translated_name")";
    QTest::newRow("legal entities, id not an integer")
        << TabKind::LegalEntities << R"({"id":"x","legal_name":"Bad"})" << R"(account "acme": element 2 has no valid "id")";
  }
  void aFailingElement() {
    QFETCH(TabKind, kind);
    QFETCH(QString, badElement);
    QFETCH(QString, failure);
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup, kind);
    const KindFacts facts = FactsOf(kind);
    // The bad element sits between two good ones, so the test can tell what happens before it and
    // after it. The good ones carry all three display members, which lets one body serve every
    // kind.
    const std::string body = std::string(R"({"data":[{"id":"1","name":"A1","legal_name":"A1","translated_name":"A1"},)") +
                             badElement.toStdString() + R"(,{"id":"3","name":"A3","legal_name":"A3","translated_name":"A3"}]})";
    // The status is 200: the request itself succeeds, and only the content of the answer is wrong.
    setup.factorial.FailWith("acme", "GET", std::string(facts.path), 200, body);
    // Item 3 comes after the bad element and so gets no child. Its stored id is the one that could
    // get lost.
    setup.Conf(std::string(facts.selectionPrefix) + "1", "3");
    setup.Conf(std::string(facts.selectionPrefix) + "2", "7");
    auto tab = MakeTab(kind);
    if (tab->cb) TAPIRegistry::SetBool(Parameters::ConfigKey, tab->cb->objectName().toStdString(), true);

    const QString thrown = UploadFailure(*tab, setup.accounts);

    // The upload reports the error in every kind, even where it goes on to the next account first.
    QVERIFY2(thrown.startsWith(failure), qPrintable(thrown));
    const bool strict = kind == TabKind::LegalEntities;
    // Just A1 is shown. The bad element and the good one behind it are both left out.
    QCOMPARE(tab->tv->topLevelItem(0)->childCount(), 1);
    QCOMPARE(tab->tv->topLevelItemCount(), strict ? 1 : 2);
    // Painting is switched back on although the upload ended with an exception. Otherwise the tree
    // would stay frozen on the page.
    QVERIFY(tab->tv->updatesEnabled());
    // The stored true reaches the box on the two tabs that go on, while the strict tab stops
    // before that and its box stays unchecked.
    if (tab->cb) QCOMPARE(tab->cb->isChecked(), !strict);

    // A check on the cut account keeps its unshown id 3; the strict tab stores nothing at all.
    Child(tab->tv, 0, "1")->setCheckState(0, Qt::Checked);
    // The lenient tabs store the checked 1 and then the unshown 3.
    QCOMPARE(setup.Stored(std::string(facts.selectionPrefix) + "1"), std::string(strict ? "3" : "1,3"));
    QCOMPARE(setup.Stored(std::string(facts.selectionPrefix) + "2"), std::string("7"));
  }

  void aFailingRequestEndsTheUploadWithTheClientsText_data() {
    AddKindColumn();
    AddKindRows();
  }
  void aFailingRequestEndsTheUploadWithTheClientsText() {
    QFETCH(TabKind, kind);
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup, kind);
    const KindFacts facts = FactsOf(kind);
    // The second account fails, so acme is already filled when the upload ends.
    setup.factorial.FailWith("globex", "GET", std::string(facts.path), 403);
    setup.Conf(std::string(facts.selectionPrefix) + "1", "12");
    setup.Conf(std::string(facts.selectionPrefix) + "2", "7");
    auto tab = MakeTab(kind);

    const QString thrown = UploadFailure(*tab, setup.accounts);

    QVERIFY2(thrown.startsWith("ERROR FACTORIAL -> \r\n  -->Status Code / Text: 403"), qPrintable(thrown));
    // Unlike a bad element, a failed request leaves no root for its account, whichever the kind.
    QCOMPARE(tab->tv->topLevelItemCount(), 1);
    QVERIFY(tab->tv->updatesEnabled());
    if (tab->cb) QVERIFY(!TAPIRegistry(Parameters::ConfigKey, true).ValueExists(tab->cb->objectName().toStdString()));
    Child(tab->tv, 0, "1")->setCheckState(0, Qt::Checked);
    // Acme was filled completely, and two kinds store the new check beside 12. The legal-entities
    // tab stores nothing after a failed upload, even for the account that went well.
    QCOMPARE(setup.Stored(std::string(facts.selectionPrefix) + "1"),
             std::string(kind == TabKind::LegalEntities ? "12" : "1,12"));
    QCOMPARE(setup.Stored(std::string(facts.selectionPrefix) + "2"), std::string("7"));
  }

  void cleanEmptiesTheTreeAndAnotherUploadFillsItAgain() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup, TabKind::Locations);
    TLocationLBI tab("Filter Employees by Locations");
    tab.Upload(&setup.accounts);
    tab.Clean();
    QCOMPARE(tab.tv->topLevelItemCount(), 0);
    tab.Upload(&setup.accounts);
    // Two roots and not four: the second upload starts from an empty tree.
    QCOMPARE(tab.tv->topLevelItemCount(), 2);
    // The tree must still react to changes after it was emptied and filled again, and must store
    // under the right account.
    Child(tab.tv, 1, "7")->setCheckState(0, Qt::Checked);
    QCOMPARE(setup.Stored("locations_selected_2"), std::string("7"));
    // Neither emptying the tree nor filling it twice may create a value for acme, where nothing
    // was checked.
    QVERIFY(!TAPIRegistry(Parameters::ConfigKey, true).ValueExists("locations_selected_1"));
  }
};

QTEST_MAIN(FilterTreesTest)
#include "FilterTreesTest.moc"
