// The Factorial accounts section and the real BS2_CLOCKVANE: the mappings the administrator
// chooses in the section (the BioStar 2 id from the company identifier, a Factorial custom field
// into a BioStar 2 custom user field) are what the service's user job then applies.
#include <QComboBox>
#include <QPushButton>
#include <QtTest>
#include <chrono>
#include <csignal>

#include "AccountsWindow.h"
#include "e2e/E2ESupport.h"
#include "fakes/FakeVendorCloud.h"
#include "settings/ServiceRun.h"
#include "support/ChildProcess.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Collection = fakes::FakeFactorialData::Collection;
using accountstest::Control;

// The scenario runs in three stages: both vendors are seeded, the section's controls are driven as
// an administrator would, and the service then runs its user job. No mapping is written to the
// settings by hand, so a wrong user in BioStar 2 means that the section and the service disagree.
class FactorialAccountsE2ETest : public QObject {
  Q_OBJECT
 private slots:
  void theUserJobAppliesTheMappingsChosenInTheSection() {
    accountstest::AccountsWindow fixture;
    fakes::FakeVendorCloud cloud{"clockvane", "cloud-pw"};
    const auto serviceDir = e2e::PrepareServiceFolder(fixture.setup.store.dir());
    e2e::WriteCommonSettings(cloud.BaseUrl(), "cloud-pw");
    e2e::Schedule("refresh-users", "Refresh users");
    // These selections match the location_id 4 and legal_entity_id 2 of employee 501 below, so the
    // filters let her through.
    e2e::Conf("locations_selected_1", "4");
    e2e::Conf("legal_entities_selected_1", "2");
    fakes::FakeFactorialData& acme = fixture.setup.factorial.Data("acme");
    acme.Add(Collection::kLegalEntities, Json{{"id", 2}, {"legal_name", "Acme Iberia"}});
    acme.Add(Collection::kLocations, Json{{"id", 4}, {"name", "Port"}});
    // Id 77 links this field to the value set below, while its label is the text looked up in the
    // column's list.
    acme.Add(Collection::kCustomFields, Json{{"id", 77}, {"label_text", "Locker"}, {"field_type", "text"}});
    acme.Add(Collection::kEmployees, Json{{"id", 501}, {"first_name", "Ona"}, {"last_name", "Gil"},
                                          {"company_identifier", "7"}, {"location_id", 4}, {"legal_entity_id", 2}});
    acme.SetCustomFieldValue(77, 501, "L-12");
    fixture.bs2.AddCustomField("3", "Badge");

    TFMain& window = fixture.Open();
    QTest::mouseClick(Control<QPushButton>(window, "factorial-api-test-1"), Qt::LeftButton);
    auto* id = Control<QComboBox>(window, "factorial_id_to_biostar_1");
    id->setCurrentIndex(id->findText("Company Identifier"));
    // The script has to be queued before the click, because the dialog opens and is answered
    // within that click.
    fixture.doubles.dialogs().dialogScripts.push_back([](QDialog& dialog) {
      auto* names = dialog.findChild<QComboBox*>("CB_string");
      names->setCurrentIndex(names->findText("Badge"));
      return int(QDialog::Accepted);
    });
    QTest::mouseClick(Control<QPushButton>(window, "factorial-cuf-add-1"), Qt::LeftButton);
    auto* column = Control<QComboBox>(window, "factorial_field_1_1");
    column->setCurrentIndex(column->findText("Locker"));
    QVERIFY2(fixture.doubles.dialogs().messages.empty(), qPrintable(fixture.doubles.dialogs().Texts().join("|")));
    window.close();

    // The wait ends at the job's closing log line or after 40 seconds.
    const guitest::ServiceRun run = guitest::RunServiceUntil(serviceDir, guitest::kUserJobEnd, 40s);
    QVERIFY2(run.sawLine, run.log.c_str());
    QVERIFY(run.status.has_value());

    // User id "7" is her company identifier. Had the default mapping been applied, she would carry
    // her Factorial id 501 and not be found here.
    std::optional<fakes::Bs2User> ona;
    for (const auto& user : fixture.bs2.Users())
      if (user.userId == "7") ona = user;
    QVERIFY2(ona.has_value(), e2e::ReadTodayLog(serviceDir).c_str());
    // Key "3" is the id of Badge and "L-12" the Locker value. The whole list is compared, so an
    // extra custom field fails too.
    QCOMPARE(ona->customFields, (std::vector<std::pair<std::string, std::string>>{{"3", "L-12"}}));
  }
};

QTEST_MAIN(FactorialAccountsE2ETest)
#include "FactorialAccountsE2ETest.moc"
