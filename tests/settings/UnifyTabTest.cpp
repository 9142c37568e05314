// The unification tab built from the lists the Factorial client reads for two accounts: what a
// mapping made in it stores is what the service's rewrite resolves for each account; stored rows,
// ids no longer offered, "Add" and "Del".
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>
#include <string>

#include "TFactorialChoiceLists.h"
#include "TMultiAccountUnify.h"
#include "TMultiAccountUnifyTab.h"
#include "settings/TwoFactorialAccounts.h"
#include "support/gui/ScriptedDialogs.h"

using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

namespace {

// Selects an entry by its visible caption. A missing caption fails the test, but QVERIFY2 returns
// only from this helper, so the calling test runs on. Selecting the entry that is already current
// emits no change signal in Qt.
void Choose(QComboBox* combo, const QString& caption) {
  const int index = combo->findText(caption);
  QVERIFY2(index >= 0, qPrintable(caption));
  combo->setCurrentIndex(index);
}

}  // namespace

// Each test builds its own setup in the same order: dialog doubles, accounts, seeded entries,
// optional stored rows, then the lists and the tab. Stored rows and entries have to be in place
// before ListsOf, because the lists are a snapshot handed to Upload.
class UnifyTabTest : public QObject {
  Q_OBJECT

  static void Seed(guitest::TwoFactorialAccounts& setup) {
    // Ids and names differ between the two accounts (11 and 71, 21 and 81, 31 and 91), so a value
    // taken from the wrong account shows up in the comparisons.
    auto& acme = setup.factorial.Data("acme");
    auto& globex = setup.factorial.Data("globex");
    acme.Add(Collection::kBreakConfigurations, Json{{"id", 11}, {"name", "Lunch"}});
    acme.Add(Collection::kBreakConfigurations, Json{{"id", 12}, {"name", "Coffee"}});
    globex.Add(Collection::kBreakConfigurations, Json{{"id", 71}, {"name", "Comida"}});
    acme.Add(Collection::kProjects, Json{{"id", 21}, {"name", "Dock"}, {"status", "active"}});
    globex.Add(Collection::kProjects, Json{{"id", 81}, {"name", "Muelle"}, {"status", "active"}});
    acme.Add(Collection::kLeaveTypes, Json{{"id", 31}, {"translated_name", "Medical"}});
    globex.Add(Collection::kLeaveTypes, Json{{"id", 91}, {"translated_name", "Medico"}});
  }

  // The lists as the loader reads them for the two accounts, with the stored unified rows.
  static TFactorialChoiceLists ListsOf(guitest::TwoFactorialAccounts& setup) {
    return ReadFactorialChoiceLists(setup.client, {"acme", "globex"});
  }

  // A row's frame carries the name of its stored value, for example "unify_breaks_1", as object
  // name. The result is null when there is no such row, which the tests use to check that a row is
  // gone.
  static QFrame* Row(TMultiAccountUnifyTab& tab, const char* valueName) { return tab.findChild<QFrame*>(valueName); }

 private slots:
  void aMappingMadeInTheTabIsWhatTheServiceResolves_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("acmeEntry");
    QTest::addColumn<QString>("globexEntry");
    QTest::addColumn<QString>("acmeId");
    QTest::addColumn<QString>("globexId");
    // Each row names the list's object name, the prefix of the stored values, the two entries to
    // pick and the ids expected for them. Picking "Lunch" and "Comida" has to store 11 and 71.
    QTest::newRow("breaks") << "lb_breaks" << "unify_breaks_" << "Lunch" << "Comida" << "11" << "71";
    QTest::newRow("projects") << "lb_projects" << "unify_projects_" << "Dock" << "Muelle" << "21" << "81";
    QTest::newRow("leave types") << "lb_leave_types" << "unify_leavetypes_" << "Medical" << "Medico" << "31" << "91";
  }
  void aMappingMadeInTheTabIsWhatTheServiceResolves() {
    QFETCH(QString, list);
    QFETCH(QString, kind);
    QFETCH(QString, acmeEntry);
    QFETCH(QString, globexEntry);
    QFETCH(QString, acmeId);
    QFETCH(QString, globexId);
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup);
    const TFactorialChoiceLists lists = ListsOf(setup);
    TMultiAccountUnifyTab tab("Unify Multi-Account Parameters");
    tab.Upload(lists.breaks, lists.projects, lists.leaveTypes);

    // The buttons are found by the list's object name plus "_Add". The store holds no rows yet, so
    // the new row gets number 1.
    tab.findChild<QPushButton*>(list + "_Add")->click();
    QFrame* row = tab.findChild<QFrame*>(kind + "1");
    QVERIFY(row);
    // The name is typed as key events and the combos are changed through their index, so storing
    // relies on the tab's own change handling; the test calls no save.
    QTest::keyClicks(row->findChild<QLineEdit*>("unify_name"), "Shared");
    Choose(row->findChild<QComboBox*>("acme"), acmeEntry);
    Choose(row->findChild<QComboBox*>("globex"), globexEntry);

    const std::string valueName = (kind + "1").toStdString();
    // The stored text is compared character by character, so the key order counts too: unify_name
    // first, then the accounts in their configured order, with the ids as strings.
    QCOMPARE(QString::fromStdString(setup.Stored(valueName)),
             QString(R"({"unify_name":"Shared","acme":"%1","globex":"%2"})").arg(acmeId, globexId));
    // The body holds the value name between percent signs. For globex, "%unify_breaks_1%" must
    // become just "71", which links the text the tab stored to the rewrite.
    std::string body = "%" + valueName + "%";
    std::string msg;
    QVERIFY(TMultiAccountUnify::VerifyExistsUnifyInBody(kind.toStdString(), "globex", body, msg));
    QCOMPARE(QString::fromStdString(body), globexId);
    // A marker inside other text is replaced in place: for acme "p%unify_breaks_1%" becomes "p11",
    // with the leading letter kept.
    body = "p%" + valueName + "%";
    QVERIFY(TMultiAccountUnify::VerifyExistsUnifyInBody(kind.toStdString(), "acme", body, msg));
    QCOMPARE(QString::fromStdString(body), "p" + acmeId);
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void columnsAreTheAccountsAndLeaveOutUnifiedAndSingleAccountEntries() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup);
    // Written before ListsOf so that the lists contain the unified row next to the entries of the
    // accounts.
    setup.Conf("unify_breaks_1", R"({"unify_name":"Lunch","acme":"11","globex":"71"})");
    TFactorialChoiceLists lists = ListsOf(setup);
    // An entry that belongs to no account, as a list may carry for a "nothing chosen" option. It
    // must produce neither a column nor a combo entry.
    lists.breaks.push_back(Json{{"id", "0"}, {"name", "<none>"}});
    TMultiAccountUnifyTab tab("Unify Multi-Account Parameters");
    tab.Upload(lists.breaks, lists.projects, lists.leaveTypes);

    QCOMPARE(tab.windowTitle(), QString("Unify Multi-Account Parameters"));
    QCOMPARE(tab.tc->count(), 3);
    QCOMPARE(tab.tc->tabText(0), QString("Breaks"));
    QCOMPARE(tab.tc->tabText(2), QString("LeaveTypes"));
    QCOMPARE(tab.lb_breaks->property("TagString").toString(), QString("unify_breaks_"));
    QFrame* row = Row(tab, "unify_breaks_1");
    QVERIFY(row);
    QCOMPARE(row->findChild<QLineEdit*>("unify_name")->text(), QString("Lunch"));
    QCOMPARE(row->findChildren<QComboBox*>().size(), 2);
    QComboBox* acme = row->findChild<QComboBox*>("acme");
    QStringList entries;
    for (int i = 0; i < acme->count(); ++i) entries << acme->itemText(i);
    // "<no use>" comes first, followed by acme's own breaks in the order they were seeded. The
    // unified "Lunch" adds no second "Lunch", and globex's "Comida" does not appear.
    QCOMPARE(entries, (QStringList{"<no use>", "Lunch", "Coffee"}));
    // The stored ids 11 and 71 are turned back into the captions of the matching entries.
    QCOMPARE(acme->currentText(), QString("Lunch"));
    QCOMPARE(row->findChild<QComboBox*>("globex")->currentText(), QString("Comida"));
    // Building stores nothing.
    QCOMPARE(setup.Stored("unify_breaks_1"), std::string(R"({"unify_name":"Lunch","acme":"11","globex":"71"})"));
  }

  void storedIdsThatAreNotOfferedSurviveAnEditUntilTheirComboChanges() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup);
    // Two things the tab cannot show: 999 is not among acme's breaks, and "initech" is not one of
    // the configured accounts.
    setup.Conf("unify_breaks_1", R"({"unify_name":"Lunch","acme":"999","globex":"71","initech":"5"})");
    const TFactorialChoiceLists lists = ListsOf(setup);
    TMultiAccountUnifyTab tab("Unify Multi-Account Parameters");
    tab.Upload(lists.breaks, lists.projects, lists.leaveTypes);
    QFrame* row = Row(tab, "unify_breaks_1");
    QComboBox* acme = row->findChild<QComboBox*>("acme");
    // An id without a matching entry is displayed as "<no use>", although the stored 999 is still
    // there. Display and stored value differ until the combo is changed.
    QCOMPARE(acme->currentText(), QString("<no use>"));

    // The key goes to the end of the name, giving "LunchS". Editing the name must rewrite only
    // unify_name; building the row anew from the combos would lose 999 and the initech entry.
    QTest::keyClicks(row->findChild<QLineEdit*>("unify_name"), "S");
    QCOMPARE(setup.Stored("unify_breaks_1"),
             std::string(R"({"unify_name":"LunchS","acme":"999","globex":"71","initech":"5"})"));
    QTest::keyClick(row->findChild<QLineEdit*>("unify_name"), Qt::Key_Backspace);
    QCOMPARE(setup.Stored("unify_breaks_1"),
             std::string(R"({"unify_name":"Lunch","acme":"999","globex":"71","initech":"5"})"));

    // The detour through "Coffee" is needed because the combo already shows "<no use>", and
    // selecting it again would signal no change. Only after a real change is 999 replaced, by an
    // empty id; initech keeps its "5".
    Choose(acme, "Coffee");
    Choose(acme, "<no use>");
    QCOMPARE(setup.Stored("unify_breaks_1"),
             std::string(R"({"unify_name":"Lunch","acme":"","globex":"71","initech":"5"})"));
    std::string body = "%unify_breaks_1%";
    std::string msg;
    // An empty id counts as not mapped: the rewrite reports failure and names both the value and
    // the account in its message.
    QVERIFY(!TMultiAccountUnify::VerifyExistsUnifyInBody("unify_breaks_", "acme", body, msg));
    QCOMPARE(msg, std::string(R"("unify_breaks_1" not defined in account "acme")"));
  }

  void addStoresTheNewRowAtOnceAndDelRemovesTheLast() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup);
    // One row is stored beforehand, so "Add" has to continue with number 2 and "Del" can be
    // followed down to an empty list.
    setup.Conf("unify_leavetypes_1", R"({"unify_name":"Medical","acme":"31","globex":"91"})");
    const TFactorialChoiceLists lists = ListsOf(setup);
    TMultiAccountUnifyTab tab("Unify Multi-Account Parameters");
    tab.Upload(lists.breaks, lists.projects, lists.leaveTypes);
    auto* add = tab.findChild<QPushButton*>("lb_leave_types_Add");
    auto* del = tab.findChild<QPushButton*>("lb_leave_types_Del");

    add->click();
    // The row is stored by the click itself, before anything is typed, with an empty name and an
    // empty id for each of the two accounts.
    QCOMPARE(setup.Stored("unify_leavetypes_2"), std::string(R"({"unify_name":"","acme":"","globex":""})"));
    QVERIFY(Row(tab, "unify_leavetypes_2"));
    // Reads the rows back through the class that offers them to other lists: the stored row and
    // the still empty new one make two.
    Json offered = Json::array();
    TMultiAccountUnify::AddUnifyInJSON(TMultiAccountUnify::kLeaveTypes, offered);
    QCOMPARE(offered.size(), std::size_t{2});

    del->click();
    // Asks whether the value exists instead of comparing its text, so a row that was merely
    // blanked would not pass. The frame must go together with the value.
    QVERIFY(!TAPIRegistry(Parameters::ConfigKey, true).ValueExists("unify_leavetypes_2"));
    QVERIFY(!Row(tab, "unify_leavetypes_2"));
    // The second click removes the row that was stored before the tab was built, so "Del" is not
    // limited to rows added in this session.
    del->click();
    QVERIFY(!TAPIRegistry(Parameters::ConfigKey, true).ValueExists("unify_leavetypes_1"));
    del->click();  // no rows: nothing happens
    QVERIFY(doubles.dialogs().messages.empty());
    QCOMPARE(tab.lb_leave_types->findChildren<QLineEdit*>().size(), 0);
  }

  void aKindWithoutEntriesGetsNoTabAndCleanRemovesAll() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup);
    TFactorialChoiceLists lists = ListsOf(setup);
    TMultiAccountUnifyTab tab("Unify Multi-Account Parameters");
    // With an empty project list the projects tab is left out, so "LeaveTypes" moves from index 2
    // to index 1 and lb_projects stays null. Code that uses the list pointers has to allow for
    // that.
    tab.Upload(lists.breaks, Json::array(), lists.leaveTypes);
    QCOMPARE(tab.tc->count(), 2);
    QCOMPARE(tab.tc->tabText(1), QString("LeaveTypes"));
    QVERIFY(tab.lb_projects == nullptr);
    // Clean removes the pages and also resets the list pointers to null, so nothing is left
    // pointing at removed widgets.
    tab.Clean();
    QCOMPARE(tab.tc->count(), 0);
    QVERIFY(tab.lb_breaks == nullptr && tab.lb_leave_types == nullptr);
  }

  void aStoredRowThatIsNoUnifiedItemIsShownDisabledAndNeverRewritten() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    Seed(setup);
    // The unreadable row comes first, so the test also shows that it does not keep the next one
    // from being loaded.
    setup.Conf("unify_breaks_1", "not json");
    setup.Conf("unify_breaks_2", R"({"unify_name":"Coffee","acme":"12","globex":"71"})");
    const TFactorialChoiceLists lists = ListsOf(setup);
    TMultiAccountUnifyTab tab("Unify Multi-Account Parameters");
    tab.Upload(lists.breaks, lists.projects, lists.leaveTypes);
    QVERIFY(!Row(tab, "unify_breaks_1")->isEnabled());
    QCOMPARE(Row(tab, "unify_breaks_2")->findChild<QLineEdit*>("unify_name")->text(), QString("Coffee"));
    // The disabled row still occupies number 1, so the new row becomes number 3. Neither building
    // the tab nor adding a row may touch the text "not json".
    tab.findChild<QPushButton*>("lb_breaks_Add")->click();
    QVERIFY(Row(tab, "unify_breaks_3"));
    QCOMPARE(setup.Stored("unify_breaks_1"), std::string("not json"));
  }
};

QTEST_MAIN(UnifyTabTest)
#include "UnifyTabTest.moc"
