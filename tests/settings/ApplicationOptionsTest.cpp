// The options page: what the first load stores, what each option stores and how the service's
// readers take it, the multi-account check against the fake BioStar 2 (chosen by the
// administrator, and again at every load), the digits-only days edit, options stored as
// another kind.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QtTest>
#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TApplicationOptions.h"
#include "TDM_BS2API.h"
#include "UService_FuncionsParticulars.h"
#include "fakes/FakeBioStar2.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using namespace std::chrono_literals;

namespace {

// Runs a real TApplicationOptions on a temporary settings store, with a fake BioStar 2 answering
// its custom field requests. Each test builds its own OptionsSetup, seeds the store or scripts a
// reply, calls LoadOptions and then works the controls, found by object name. Results are read
// back from the store as well as from the widgets, because the stored value is what the service
// sees. Seeds must be written before LoadOptions, and a scripted reply must be in place before the
// load or the choice that asks for the fields.
constexpr const char* kBase = "Activate Multi-Account (Use Biostar \"Account\" custom-fileld)";
// A well-formed list with no rows. Served with status 200 it makes the check end in "not found", a
// different outcome from "error".
constexpr const char* kNoFields = R"({"CustomFieldCollection":{"total":"0","rows":[]}})";

// A temporary store, the dialog doubles and a BioStar 2 client logged in to the fake.
struct OptionsSetup {
  // The members are built before this body runs, so the store, the log folder and the fake exist
  // by now. ClearRequests drops what the login sent, so a test's request counts hold only its own
  // traffic.
  OptionsSetup() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    TAppServiceLog::SetLogFolder(logs.path());
    TResponse response;
    client.Login(response, bs2.BaseUrl(), "admin", "bs2-pw", "");
    bs2.ClearRequests();
  }
  // Runs before the members are destroyed, so the log stops pointing at the temporary folder while
  // that folder still exists.
  ~OptionsSetup() { TAppServiceLog::SetLogFolder({}); }

  // Matches both widget type and object name and gives null when there is no such child. Callers
  // use the result directly, so the name has to exist with exactly that type.
  template <class W>
  W* Find(const char* name) {
    return options.findChild<W*>(name);
  }
  // Counts the custom field requests since the login; 0 shows that no check was made, which the
  // captions alone could not prove.
  std::size_t FieldChecks() const { return bs2.RequestsTo("GET", "setting/custom_fields").size(); }

  // Members are destroyed in reverse order: the options page goes first, then the client it uses,
  // then the fake, and the store last. Keep that order when adding members.
  testsupport::TempStore store;
  testsupport::TempDir logs;
  guitest::InstalledDoubles doubles;
  fakes::FakeBioStar2 bs2{"admin", "bs2-pw"};
  // One second is shorter than the 3 s delay some tests script, so a delayed reply ends as a
  // timeout on the client side.
  TDM_BS2API client{platform::http::Timeouts{1000ms, 1000ms}};
  // The page asks for the client through this callback. It captures the struct's address, so an
  // OptionsSetup must stay where it was built.
  TApplicationOptions options{[this] { return &client; }};
};

// Collects names without their data; a set makes the comparison independent of the order in which
// the store lists its values.
std::set<std::string> StoredNames() {
  std::set<std::string> names;
  TAPIRegistry reg(Parameters::ConfigKey, true);
  for (const auto& value : reg.Values()) names.insert(value.name);
  return names;
}

}  // namespace

// There is no init or cleanup slot: all state sits in the OptionsSetup local to a test, so each
// data row also starts from an empty store.
class ApplicationOptionsTest : public QObject {
  Q_OBJECT
 private slots:
  // Nothing is seeded and no control is touched, so the names found afterwards were written by the
  // load itself.
  void theFirstLoadStoresTheDefaultsThatDifferFromTheControls() {
    OptionsSetup setup;
    QCOMPARE(setup.options.objectName(), QString("LB_aplicacio"));
    QVERIFY(setup.Find<QWidget>("LBI_Config"));

    setup.options.LoadOptions();

    // Compares the whole set, so an additional stored name fails the test just as a missing one
    // does.
    QCOMPARE(StoredNames(), (std::set<std::string>{"REC_autodefine_in_out", "CB_add_users_from_factorial_to_biostar",
                                                   "CB_update_name_from_factorial_to_biostar",
                                                   "CB_log_files_storage_duration_days",
                                                   "E_log_files_storage_duration_days"}));
    TAPIRegistry reg(Parameters::ConfigKey, true);
    QCOMPARE(reg.TryReadBool("REC_autodefine_in_out"), std::optional<bool>(true));
    // The number of days is kept as text, not as an integer, and so is read with the string
    // reader.
    QCOMPARE(reg.TryReadString("E_log_files_storage_duration_days"), std::optional<std::string>("60"));
    // Item 1 is shown although this name is not in the stored set above: a default on screen is
    // not necessarily a value in the store.
    QCOMPARE(setup.Find<QComboBox>("CB_delete_user_if_terminated_date")->currentIndex(), 1);
    auto* photo = setup.Find<QCheckBox>("CB_update_photo_from_factorial_to_biostar");
    QVERIFY(!photo->isChecked() && !photo->isEnabled());
    // No multi-account mode is stored, so the load has no reason to ask BioStar 2 for its fields.
    QCOMPARE(setup.FieldChecks(), std::size_t{0});
    QVERIFY(setup.doubles.dialogs().messages.empty());
  }

  // What the administrator's change stores, read as the service reads it.
  void eachOptionStoresWhatTheServiceReads_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("change");    // "toggle", "index <n>" or "type <text>"
    QTest::addColumn<QString>("kind");      // how the service reads it: bool, int, text, mail
    QTest::addColumn<QString>("expected");  // what that reading gives
    // A toggle row expects the opposite of the loaded state. The four that expect "false" are the
    // four check boxes the first load stores; the other toggles start unticked and expect "true".
    QTest::newRow("autodefine in/out (punch actions)") << "REC_autodefine_in_out" << "toggle" << "bool" << "false";
    QTest::newRow("add users") << "CB_add_users_from_factorial_to_biostar" << "toggle" << "bool" << "false";
    // The rows for this combo use 2 and 0 but not 1: item 1 is already current after the load, and
    // setting the same index again emits no change signal.
    QTest::newRow("terminated: leave unchanged") << "CB_delete_user_if_terminated_date" << "index 2" << "int" << "2";
    QTest::newRow("terminated: disable") << "CB_delete_user_if_terminated_date" << "index 0" << "int" << "0";
    QTest::newRow("delete PIN") << "CB_delete_biostar_pin_if_factorial_pin_is_empty" << "toggle" << "bool" << "true";
    QTest::newRow("update name") << "CB_update_name_from_factorial_to_biostar" << "toggle" << "bool" << "false";
    QTest::newRow("update e-mail") << "CB_update_email_from_factorial_to_biostar" << "toggle" << "bool" << "true";
    QTest::newRow("update phone") << "CB_update_phone_from_factorial_to_biostar" << "toggle" << "bool" << "true";
    QTest::newRow("delete CSN card") << "CB_if_csncard_empty_delete_in_biostar" << "toggle" << "bool" << "true";
    QTest::newRow("clock-in to break-end") << "CB_change_clockin_to_breakend_if_last_punch_was_breakstart" << "toggle"
                                           << "bool" << "true";
    QTest::newRow("teams as groups") << "CB_link_factorial_teams_with_biostar_user_groups" << "toggle" << "bool"
                                     << "true";
    QTest::newRow("debug lines") << "CB_use_debug_info_in_log_file" << "toggle" << "bool" << "true";
    // Item 2 is stored as chosen although the fake has no custom field at all; only item 1 depends
    // on one.
    QTest::newRow("multi-account by groups") << "CB_enable_multi_account" << "index 2" << "int" << "2";
    QTest::newRow("service-down notice") << "CB_send_email_on_service_not_working" << "toggle" << "bool" << "true";
    QTest::newRow("service-down addresses") << "E_send_email_on_service_not_working" << "type ops@example.com"
                                            << "mail" << "ops@example.com";
    QTest::newRow("forced attendance notice") << "CB_send_email_on_forced_attendance" << "toggle" << "bool" << "true";
    // The typed word EMPTY is a keyword: MailAddressesText turns it into no address.
    QTest::newRow("forced attendance to the employee") << "E_send_email_on_forced_attendance" << "type EMPTY"
                                                       << "mail" << "";
    QTest::newRow("invalid break notice") << "CB_send_email_on_invalid_break" << "toggle" << "bool" << "true";
    QTest::newRow("invalid break addresses") << "E_send_email_on_invalid_break" << "type a@x.es;b@x.es" << "mail"
                                             << "a@x.es;b@x.es";
    QTest::newRow("no log purge") << "CB_log_files_storage_duration_days" << "toggle" << "bool" << "false";
    // The digit is typed after the default that the load put in the edit, so "60" followed by "7"
    // stores "607".
    QTest::newRow("purge days") << "E_log_files_storage_duration_days" << "type 7" << "text" << "607";
  }
  void eachOptionStoresWhatTheServiceReads() {
    QFETCH(QString, control);
    QFETCH(QString, change);
    QFETCH(QString, kind);
    QFETCH(QString, expected);
    OptionsSetup setup;
    // Loading first matters: the change is then applied to the loaded defaults, and what the page
    // stores comes from a change made after loading.
    setup.options.LoadOptions();
    const std::string name = control.toStdString();

    if (change == "toggle") {
      // click() has no effect on a disabled button, so a toggle row works only for a box that the
      // load leaves enabled.
      setup.Find<QCheckBox>(name.c_str())->click();
    } else if (change.startsWith("index ")) {
      // mid(6) cuts off "index ", so "index 2" selects item 2.
      setup.Find<QComboBox>(name.c_str())->setCurrentIndex(change.mid(6).toInt());
    } else {
      // Anything that is neither a toggle nor an index lands here and is taken as "type <text>".
      // Keys are sent one at a time, so the edit's input rules apply as they do for a user.
      auto* edit = setup.Find<QLineEdit>(name.c_str());
      edit->setCursorPosition(edit->text().size());
      QTest::keyClicks(edit, change.mid(5));
    }

    QString read;
    if (kind == "bool") {
      read = TAPIRegistry::GetBoolExcept(Parameters::ConfigKey, name) ? "true" : "false";
    } else if (kind == "int") {
      read = QString::number(TAPIRegistry::GetInteger(Parameters::ConfigKey, name));
    } else if (kind == "mail") {
      // Mail options pass through MailAddressesText, because the raw stored text can hold a
      // keyword instead of addresses.
      read = QString::fromStdString(MailAddressesText(TAPIRegistry::GetString(Parameters::ConfigKey, name)));
    } else {
      read = QString::fromStdString(TAPIRegistry::GetString(Parameters::ConfigKey, name));
    }
    QCOMPARE(read, expected);
  }

  // The administrator chooses item 1: BioStar 2 must have the field "ACCOUNT".
  void choosingMultiAccountByCustomField_data() {
    QTest::addColumn<QString>("bioStar2");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("caption");
    QTest::newRow("found") << "found" << 1 << QString(kBase) + " [Id.5]";
    // All failures fall back to mode 0, but the caption keeps a missing field apart from a check
    // that could not be completed.
    QTest::newRow("not found") << "not found" << 0 << QString(kBase) + " (field \"Account\" not found)";
    QTest::newRow("refused") << "500" << 0 << QString(kBase) + " (field \"Account\" error)";
    QTest::newRow("times out") << "timeout" << 0 << QString(kBase) + " (field \"Account\" error)";
  }
  // The load comes before the replies are scripted. With no mode stored it makes no check, so the
  // scripted outcome meets only the administrator's choice.
  void choosingMultiAccountByCustomField() {
    QFETCH(QString, bioStar2);
    QFETCH(int, mode);
    QFETCH(QString, caption);
    OptionsSetup setup;
    setup.options.LoadOptions();
    // The field is spelled "Account" here and "ACCOUNT" in the reload test, and both are found, so
    // the comparison ignores case.
    if (bioStar2 == "found") setup.bs2.AddCustomField("5", "Account");
    if (bioStar2 == "500") setup.bs2.FailWith("GET", "setting/custom_fields", 500, "");
    if (bioStar2 == "timeout") setup.bs2.DelayReply("GET", "setting/custom_fields", 3s);
    auto* combo = setup.Find<QComboBox>("CB_enable_multi_account");

    // The comparisons follow at once with no waiting, so the request and any fallback must be
    // finished when this call returns.
    combo->setCurrentIndex(1);

    QCOMPARE(combo->currentIndex(), mode);
    QCOMPARE(combo->itemText(1), caption);
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "CB_enable_multi_account"), mode);
    TAPIRegistry reg(Parameters::ConfigKey, true);
    // The id is stored only on success; after a failed check the name is absent, not 0.
    QCOMPARE(reg.TryReadInteger("CB_enable_multi_account_id"), mode == 1 ? std::optional<int>(5) : std::nullopt);
    if (mode == 1) {
      // Leaving item 1 is needed because choosing the current item again emits nothing. A caption
      // extended in place would then read "[Id.5] [Id.5]".
      combo->setCurrentIndex(0);
      combo->setCurrentIndex(1);
      QCOMPARE(combo->itemText(1), caption);  // the id once, not twice
    }
  }

  // While loading, a check that fails changes only the caption of item 1.
  void aLoadKeepsTheStoredModeWhenTheCheckFails_data() {
    QTest::addColumn<QString>("failure");
    QTest::newRow("times out") << "timeout";
    QTest::newRow("server error") << "500";
    QTest::newRow("not reachable") << "stopped";
  }
  // The contrast with a choice: there a failed check drops the mode to 0, here mode 1 and id 5
  // must survive, so a BioStar 2 that is down during a load does not switch the option off.
  void aLoadKeepsTheStoredModeWhenTheCheckFails() {
    QFETCH(QString, failure);
    OptionsSetup setup;
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "CB_enable_multi_account", 1);
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "CB_enable_multi_account_id", 5);
    if (failure == "timeout") setup.bs2.DelayReply("GET", "setting/custom_fields", 3s);
    if (failure == "500") setup.bs2.FailWith("GET", "setting/custom_fields", 500, "");
    if (failure == "stopped") setup.bs2.Stop();

    setup.options.LoadOptions();

    auto* combo = setup.Find<QComboBox>("CB_enable_multi_account");
    QCOMPARE(combo->currentIndex(), 1);
    QCOMPARE(combo->itemText(1), QString(kBase) + " (field \"Account\" error)");
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "CB_enable_multi_account"), 1);
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "CB_enable_multi_account_id"), 5);
    QVERIFY(setup.doubles.dialogs().messages.empty());
  }

  // Both loads run on the same page object. A reply that lacks the field resets the stored mode,
  // unlike a check that fails.
  void everyLoadChecksTheStoredModeAgain() {
    OptionsSetup setup;
    // Only the mode is seeded, so the id 6 found later must have been written by the load.
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "CB_enable_multi_account", 1);
    auto* combo = setup.Find<QComboBox>("CB_enable_multi_account");
    setup.bs2.AddCustomField("6", "ACCOUNT");
    setup.options.LoadOptions();
    QCOMPARE(combo->itemText(1), QString(kBase) + " [Id.6]");
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "CB_enable_multi_account_id"), 6);

    // Checked again although the combo shows item 1 already; the field is gone: mode 0.
    setup.bs2.FailWith("GET", "setting/custom_fields", 200, kNoFields);
    setup.options.LoadOptions();
    // One request for each of the two loads.
    QCOMPARE(setup.FieldChecks(), std::size_t{2});
    QCOMPARE(combo->currentIndex(), 0);
    QCOMPARE(combo->itemText(1), QString(kBase) + " (field \"Account\" not found)");
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "CB_enable_multi_account"), 0);
  }

  // Reads the store after every key. The rejected "x" and "-" leave the former value in place,
  // which is why "3" and "30" each appear twice.
  void theDaysEditTakesDigitsOnlyAndStoresEachKeystroke() {
    OptionsSetup setup;
    // A stored empty text counts as no number, so the load shows the default 60.
    TAPIRegistry::SetString(Parameters::ConfigKey, "E_log_files_storage_duration_days", "");
    setup.options.LoadOptions();
    auto* days = setup.Find<QLineEdit>("E_log_files_storage_duration_days");
    QCOMPARE(days->text(), QString("60"));
    days->clear();
    QStringList stored;
    for (const char* key : {"3", "x", "0", "-", "5"}) {
      QTest::keyClicks(days, key);
      stored << QString::fromStdString(TAPIRegistry::GetString(Parameters::ConfigKey, "E_log_files_storage_duration_days"));
    }
    QCOMPARE(stored, (QStringList{"3", "3", "30", "30", "305"}));

    // A paste with one wrong character is refused whole. Had the letter been filtered out, the
    // edit would read "3054" already here.
    QApplication::clipboard()->setText("4a");
    days->paste();
    QCOMPARE(days->text(), QString("305"));
    QApplication::clipboard()->setText("4");
    days->paste();
    QCOMPARE(TAPIRegistry::GetString(Parameters::ConfigKey, "E_log_files_storage_duration_days"), std::string("3054"));
  }

  // Seeds five values the page cannot use, each wrong in its own way, and expects one message for
  // all of them rather than one each.
  void optionsStoredAsAnotherKindShowTheirDefaultAndAreNamed() {
    OptionsSetup setup;
    TAPIRegistry::SetString(Parameters::ConfigKey, "CB_use_debug_info_in_log_file", "yes");
    TAPIRegistry::SetString(Parameters::ConfigKey, "CB_delete_user_if_terminated_date", "2");
    // An integer, as expected, but no mode the combo offers; it is handled like a value of the
    // wrong kind.
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "CB_enable_multi_account", 7);
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "E_send_email_on_invalid_break", 3);
    // The second character is the letter o, so the text is not a number.
    TAPIRegistry::SetString(Parameters::ConfigKey, "E_log_files_storage_duration_days", "6o");

    setup.options.LoadOptions();

    QVERIFY(!setup.Find<QCheckBox>("CB_use_debug_info_in_log_file")->isChecked());
    QCOMPARE(setup.Find<QComboBox>("CB_delete_user_if_terminated_date")->currentIndex(), 1);
    QCOMPARE(setup.Find<QComboBox>("CB_enable_multi_account")->currentIndex(), 0);
    QCOMPARE(setup.Find<QLineEdit>("E_log_files_storage_duration_days")->text(), QString("60"));
    // The names come in the page's own order, not in the order they were seeded above.
    QCOMPARE(setup.doubles.dialogs().Texts(),
             QStringList{"These options are stored as another kind and show their default: "
                         "CB_delete_user_if_terminated_date, CB_use_debug_info_in_log_file, CB_enable_multi_account, "
                         "E_send_email_on_invalid_break, E_log_files_storage_duration_days"});
    // Values whose control did not change stay as they were.
    QCOMPARE(TAPIRegistry::GetString(Parameters::ConfigKey, "CB_delete_user_if_terminated_date"), std::string("2"));
    QCOMPARE(setup.FieldChecks(), std::size_t{0});
  }
};

// Supplies main with a QApplication. The class is declared in a .cpp file, so its moc output has
// to be included after it.
QTEST_MAIN(ApplicationOptionsTest)
#include "ApplicationOptionsTest.moc"
