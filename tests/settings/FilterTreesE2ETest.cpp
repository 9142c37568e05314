// The filter trees and the real BS2_CLOCKVANE: the locations and legal entities the administrator
// checks in the trees, for two accounts, are exactly the employees the service's user job then
// brings into BioStar 2.
#include <QTreeWidget>
#include <QtTest>
#include <chrono>
#include <csignal>
#include <string>

#include "TCrypt.h"
#include "TLegalEntitiesLBI.h"
#include "TLocationLBI.h"
#include "e2e/E2ESupport.h"
#include "fakes/FakeBioStar2.h"
#include "fakes/FakeVendorCloud.h"
#include "settings/TwoFactorialAccounts.h"
#include "settings/ServiceRun.h"
#include "support/ChildProcess.h"
#include "support/gui/ScriptedDialogs.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;

namespace {

// Checks the child whose id is kept in its user data, as a click in the tree would. An id that no
// child has is passed over in silence, so a wrong id shows up only in later checks.
void Check(QTreeWidget* tree, int root, const QString& id) {
  QTreeWidgetItem* parent = tree->topLevelItem(root);
  for (int i = 0; i < parent->childCount(); ++i) {
    if (parent->child(i)->data(0, Qt::UserRole).toString() == id) parent->child(i)->setCheckState(0, Qt::Checked);
  }
}

// The location and legal entity decide whether a filter lets the employee through. The identifier
// becomes the BioStar 2 user id, because both accounts are mapped to it.
void AddEmployee(fakes::FakeFactorialData& data, int id, const char* name, const char* identifier, int location,
                 int legalEntity) {
  data.Add(Collection::kEmployees, Json{{"id", id}, {"first_name", name}, {"last_name", "Gil"},
                                        {"company_identifier", identifier}, {"location_id", location},
                                        {"legal_entity_id", legalEntity}});
}

}  // namespace

// Each account has one employee who passes both filters and one who fails exactly one: Biel by his
// location in acme, Mia by her legal entity in globex. A filter that the service ignored, or
// applied to one account only, would therefore bring in an extra user.
class FilterTreesE2ETest : public QObject {
  Q_OBJECT
 private slots:
  void theUserJobBringsExactlyTheCheckedEmployees() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    fakes::FakeBioStar2 bs2{"admin", "bs2-pw"};
    fakes::FakeVendorCloud cloud{"clockvane", "cloud-pw"};
    const auto serviceDir = e2e::PrepareServiceFolder(setup.store.dir());
    e2e::WriteCommonSettings(cloud.BaseUrl(), "cloud-pw");
    e2e::Schedule("refresh-users", "Refresh users");
    e2e::Conf("bs2-api-url", bs2.BaseUrl());
    e2e::Conf("bs2-userid", "admin");
    e2e::Conf("bs2-password", TCrypt::EncodePWDEx("bs2-pw", e2e::kSecurity, 0, 5));
    // With this mapping the expected users are 7 and 20. Under the Factorial id they would be 501
    // and 601.
    e2e::Conf("factorial_id_to_biostar_1", "company_identifier");
    e2e::Conf("factorial_id_to_biostar_2", "company_identifier");

    auto& acme = setup.factorial.Data("acme");
    acme.Add(Collection::kLegalEntities, Json{{"id", 2}, {"legal_name", "Acme Iberia"}});
    acme.Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port"}});
    acme.Add(Collection::kLocations, Json{{"id", 5}, {"name", "Elsewhere"}});
    AddEmployee(acme, 501, "Ona", "7", 4, 2);
    // Biel shares legal entity 2 with Ona, so only the unchecked location 5 keeps him out.
    AddEmployee(acme, 502, "Biel", "8", 5, 2);
    auto& globex = setup.factorial.Data("globex");
    globex.Add(Collection::kLegalEntities, Json{{"id", 3}, {"legal_name", "Globex"}});
    globex.Add(Collection::kLegalEntities, Json{{"id", 6}, {"legal_name", "Globex Two"}});
    globex.Add(Collection::kLocations, Json{{"id", 9}, {"name", "Dock"}});
    AddEmployee(globex, 601, "Jan", "20", 9, 3);
    // Mia shares location 9 with Jan, so only the unchecked legal entity 6 keeps her out.
    AddEmployee(globex, 602, "Mia", "21", 9, 6);

    TLocationLBI locations("Filter Employees by Locations");
    // The upload has to come first: it creates the root items that Check looks up by index.
    locations.Upload(&setup.accounts);
    Check(locations.tv, 0, "4");
    Check(locations.tv, 1, "9");
    TLegalEntitiesLBI legalEntities("Filter Employees by Legal Entities");
    legalEntities.Upload(&setup.accounts);
    Check(legalEntities.tv, 0, "2");
    Check(legalEntities.tv, 1, "3");
    // Root index 1 is account 2, hence the suffix _2. Checking the store here tells a fault in the
    // trees from one in the service.
    QCOMPARE(setup.Stored("locations_selected_2"), std::string("9"));
    QCOMPARE(setup.Stored("legal_entities_selected_2"), std::string("3"));

    const guitest::ServiceRun run = guitest::RunServiceUntil(serviceDir, guitest::kUserJobEnd, 40s);
    QVERIFY2(run.sawLine, run.log.c_str());
    QVERIFY(run.status.has_value());

    QStringList users;
    for (const auto& user : bs2.Users()) users << QString::fromStdString(user.userId);
    // The ids are sorted as text, which puts "20" before "7".
    users.sort();
    QCOMPARE(users, (QStringList{"1", "20", "7"}));  // "1" is the fake's administrator
  }
};

QTEST_MAIN(FilterTreesE2ETest)
#include "FilterTreesE2ETest.moc"
