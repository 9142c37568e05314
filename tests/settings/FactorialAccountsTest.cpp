// The Factorial accounts section of the settings page: the defaults of a new installation, "+"
// and "-", the ID mapping's link to the Title mapping, the custom-field columns and their chain
// across a restart, the legacy conversions and the section's proxy button.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QFrame>
#include <QLayout>
#include <QtTest>

#include "AccountsWindow.h"
#include "SettingsTestHelpers.h"
#include "TComboBoxInternalLink.h"
#include "TDM_apiFACTORIAL.h"
#include "TFAppConfig.h"
#include "support/TestSupport.h"

using accountstest::AccountTabs;
using accountstest::Control;
using accountstest::ItemLabels;
using accountstest::TabCaptions;
using guitest::TwoFactorialAccounts;

namespace {

// Keeps a missing value (nullopt) apart from a stored empty text (""). The tests rely on the
// difference: a new account stores "" for an unset mapping but has no name value at all.
std::optional<std::string> StoredText(const std::string& name) {
  auto value = settingstest::Stored(name);
  if (!value) return std::nullopt;
  return value->text;
}

// A pick-list script that picks the item with this text.
guitest::ScriptedDialogs::DialogScript Pick(const QString& text) {
  // The text is captured by copy, since the script runs later, when the dialog opens, and the
  // caller's temporary string is gone by then.
  return [text](QDialog& dialog) {
    auto* combo = dialog.findChild<QComboBox*>("CB_string");
    combo->setCurrentIndex(combo->findText(text));
    return int(QDialog::Accepted);
  };
}

// Selects a tab by its caption, because the positions of "+" and "-" shift with the number of
// accounts. Both are ordinary tabs, so making one current is what triggers its action.
void PressTab(QWidget& window, const QString& caption) {
  QTabWidget* tabs = AccountTabs(window);
  for (int i = 0; i < tabs->count(); ++i)
    if (tabs->tabText(i) == caption) return tabs->setCurrentIndex(i);
  // A missing caption aborts the whole test program, so a misspelt one can't pass as a press
  // without effect.
  qFatal("no tab %s", qPrintable(caption));
}

}  // namespace

// Each test builds its own store and window, so the order of the tests doesn't matter. Most of
// them act on a control and then read the stored value at once, which also shows that the page
// saves on each change and has no separate save step.
class FactorialAccountsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // A fixed address replaces the machine's own, for all tests of the class, so that results
    // don't depend on where they run.
    TFAppConfig::SetLocalAddressSource([] { return std::vector<std::string>{"127.0.0.9"}; });
  }

  void aNewInstallationHasOneNamelessOAuth2AccountWithTheDefaultMappings() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // Nothing is seeded before this line, so every value checked below was written while the
    // window was built.
    TFMain window({}, accountstest::kShortTimeouts);

    QCOMPARE(TabCaptions(window), (QStringList{"1", "+", "-"}));
    QCOMPARE(StoredText("factorial-api-url-1"), std::optional<std::string>(TFMain::kFactorialApiUrl));
    QCOMPARE(StoredText("factorial-api-name-1"), std::nullopt);
    // The ID mapping is the one mapping with a real default. The four below are stored too, but
    // empty.
    QCOMPARE(StoredText("factorial_id_to_biostar_1"), std::optional<std::string>("id"));
    for (const char* mapping : {"factorial_field_title_1", "factorial_csn_card_1", "factorial_field_dept_1",
                                "factorial_field_pin_1"})
      QCOMPARE(StoredText(mapping), std::optional<std::string>(""));
    QCOMPARE(StoredText("info_num_accounts_1"), std::optional<std::string>(R"({"name":"","type":"OAUTH2"})"));
    QCOMPARE(ItemLabels(*Control<QComboBox>(window, "factorial_id_to_biostar_1")),
             (QStringList{"Factorial Id.", "Company Identifier"}));
    QCOMPARE(ItemLabels(*Control<QComboBox>(window, "factorial_field_pin_1")),
             (QStringList{"<none>", "Factorial Id.", "Company Identifier"}));
    QCOMPARE(window.findChild<QComboBox*>("factorial_field_1_1"), nullptr);
    // The delete button's place shows how many columns there are: 156 with none, then 140 more for
    // each, so 296, 436 and 576 for one, two and three.
    QCOMPARE(Control<QPushButton>(window, "factorial-cuf-del-1")->x(), 156);

    // "-" never removes the only account.
    PressTab(window, "-");
    QCOMPARE(TabCaptions(window), (QStringList{"1", "+", "-"}));
    // The selection returns to the account, so "-" doesn't stay current and can be pressed again.
    QCOMPARE(AccountTabs(window)->currentIndex(), 0);
    QCOMPARE(StoredText("factorial-api-url-1"), std::optional<std::string>(TFMain::kFactorialApiUrl));
    QVERIFY(doubles.dialogs().messages.empty());
  }

  void plusAddsAnAccountAndMinusDeletesAllItsValues() {
    guitest::InstalledDoubles doubles;
    guitest::TwoFactorialAccounts setup;
    // Values of other accounts whose names look alike must survive the removal of account 3.
    const std::vector<std::pair<std::string, std::string>> survivors = {
        {"factorial_field_1_13_bs2_custom_field_name", "Badge"}, {"info_num_accounts_13", "{}"},
        {"factorial-api-access-token-1", "tok-1"}, {"factorial_field_3_1", "id"}};
    // In the column names the first number is the column and the second the account:
    // factorial_field_3_1 is column 3 of account 1, and factorial_field_1_13 is column 1 of
    // account 13. A removal that looked for a bare 3 would hit both.
    for (const auto& [name, value] : survivors) TwoFactorialAccounts::Conf(name, value);
    TFMain window({}, accountstest::kShortTimeouts);
    QCOMPARE(TabCaptions(window), (QStringList{"1", "2", "+", "-"}));

    PressTab(window, "+");
    QCOMPARE(TabCaptions(window), (QStringList{"1", "2", "3", "+", "-"}));
    // The new account takes index 2, just before "+", and becomes the current tab.
    QCOMPARE(AccountTabs(window)->currentIndex(), 2);
    // An added account starts with a bare scheme, unlike the first account of a new installation,
    // which gets the full default address.
    QCOMPARE(StoredText("factorial-api-url-3"), std::optional<std::string>("https://"));
    // The name is typed key by key and checked without leaving the field, so it has to be stored
    // while typing.
    QTest::keyClicks(Control<QLineEdit>(window, "factorial-api-name-3"), "initech");
    QCOMPARE(StoredText("factorial-api-name-3"), std::optional<std::string>("initech"));
    Control<QLineEdit>(window, "factorial-api-key-3")->setText("secret-key");
    // These values are written straight to the store, as if the account had been used for a while.
    // The removal must find them although no control of the open tab was used to set them.
    for (const char* value : {"factorial-api-access-token-3", "factorial-api-refresh-token-3",
                              "factorial-api-created-at-3", "factorial-custom-fields-3", "factorial_field_1_3",
                              "factorial_field_1_3_bs2_custom_field_name", "factorial_field_1_3_bs2_custom_field_id",
                              "info_num_credentials_3"})
      TwoFactorialAccounts::Conf(value, "x");

    // Account 3 is the current tab at this point and also the last one.
    PressTab(window, "-");
    QCOMPARE(TabCaptions(window), (QStringList{"1", "2", "+", "-"}));
    QCOMPARE(AccountTabs(window)->currentIndex(), 0);
    // The "=" ties the match to the end of a name, so info_num_accounts_13 and factorial_field_3_1
    // don't set it off.
    for (const std::string& line : settingstest::StoredValues())
      QVERIFY2(line.find("_3=") == std::string::npos && line.find("-3=") == std::string::npos, line.c_str());
    for (const auto& [name, value] : survivors) QCOMPARE(StoredText(name), std::optional<std::string>(value));

    // Number 3 is used again. The empty name and key and the default mapping show that nothing of
    // the deleted account comes back under the same number.
    PressTab(window, "+");
    QCOMPARE(Control<QLineEdit>(window, "factorial-api-name-3")->text(), QString());
    QCOMPARE(Control<QLineEdit>(window, "factorial-api-key-3")->text(), QString());
    QCOMPARE(StoredText("factorial_id_to_biostar_3"), std::optional<std::string>("id"));
    QCOMPARE(StoredText("info_num_accounts_3"), std::optional<std::string>(R"({"name":"","type":"OAUTH2"})"));
  }

  void anIdMappingOtherThanTheFactorialIdForcesTheTitleMapping() {
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    TFMain window({}, accountstest::kShortTimeouts);
    auto* id = Control<QComboBox>(window, "factorial_id_to_biostar_1");
    auto* title = Control<QComboBox>(window, "factorial_field_title_1");
    QVERIFY(title->isEnabled());

    // The list shows a caption but the store gets the field's own name: "Company Identifier"
    // becomes company_identifier.
    id->setCurrentIndex(id->findText("Company Identifier"));
    QCOMPARE(StoredText("factorial_id_to_biostar_1"), std::optional<std::string>("company_identifier"));
    QCOMPARE(title->currentText(), QString("Factorial Id."));
    // The forced title is stored as well, so whoever reads the settings sees the same choice as
    // the page.
    QCOMPARE(StoredText("factorial_field_title_1"), std::optional<std::string>("id"));
    QVERIFY(!title->isEnabled());

    id->setCurrentIndex(id->findText("Factorial Id."));
    QVERIFY(title->isEnabled());
    // Going back to the Factorial id only unlocks the Title mapping. It keeps the forced "id" and
    // doesn't return to the empty default it had before.
    QCOMPARE(StoredText("factorial_field_title_1"), std::optional<std::string>("id"));

    // The forced mapping comes back with the stored choice at the next start.
    id->setCurrentIndex(id->findText("Company Identifier"));
    // A second window on the same store stands in for a restart. It can know the choice from the
    // stored values alone.
    TFMain again({}, accountstest::kShortTimeouts);
    QVERIFY(!Control<QComboBox>(again, "factorial_field_title_1")->isEnabled());
  }

  void customFieldColumnsAreAddedKeptAcrossARestartAndDeletedFromTheLast() {
    accountstest::AccountsWindow fixture;
    fixture.bs2.AddCustomField("3", "Badge");
    fixture.bs2.AddCustomField("4", "Shoe size");
    // The value pairs a label with an id. "Locker#77" shows up below as the item "Locker", and
    // picking that item stores "77".
    TwoFactorialAccounts::Conf("factorial-custom-fields-1", "Locker#77");
    // A pointer, because the window is opened a second time further down and the variable must
    // then follow the new one.
    TFMain* window = &fixture.Open();
    auto& dialogs = fixture.doubles.dialogs();

    dialogs.dialogScripts.push_back(Pick("Badge"));
    QTest::mouseClick(Control<QPushButton>(*window, "factorial-cuf-add-1"), Qt::LeftButton);
    dialogs.dialogScripts.push_back(Pick("Shoe size"));
    QTest::mouseClick(Control<QPushButton>(*window, "factorial-cuf-add-1"), Qt::LeftButton);
    QCOMPARE(dialogs.dialogsShown, (QStringList{"TFGetString", "TFGetString"}));
    QCOMPARE(StoredText("factorial_field_1_1_bs2_custom_field_name"), std::optional<std::string>("Badge"));
    QCOMPARE(StoredText("factorial_field_1_1_bs2_custom_field_id"), std::optional<std::string>("3"));
    QCOMPARE(StoredText("factorial_field_2_1_bs2_custom_field_id"), std::optional<std::string>("4"));
    auto* second = Control<QComboBox>(*window, "factorial_field_2_1");
    // Column 2 stands where the delete button was with one column: 156 + 140 = 296.
    QCOMPARE(second->x(), 296);
    QCOMPARE(ItemLabels(*second), (QStringList{"<none>", "Factorial Id.", "Company Identifier", "Locker"}));
    // Index 3 is "Locker", the first item after the three fixed ones.
    second->setCurrentIndex(3);
    QCOMPARE(StoredText("factorial_field_2_1"), std::optional<std::string>("77"));
    // Two columns move the button to 156 + 2 * 140 = 436.
    QCOMPARE(Control<QPushButton>(*window, "factorial-cuf-del-1")->x(), 436);
    QVERIFY(dialogs.messages.empty());

    // A third column naming a field BioStar 2 does not have: listed when the tab is filled.
    TwoFactorialAccounts::Conf("factorial_field_3_1_bs2_custom_field_name", "Gone");
    window = &fixture.Open();
    // The message box is the only one so far, so Badge and Shoe size were both found again without
    // complaint.
    QCOMPARE(dialogs.Texts(), QStringList{"Biostar 2 \"Custom User Fields\" ERRORS\r\n\r\n\"Field \"Gone\" doesn't exist\r\n"});
    // The unknown field gets an empty id, which is a stored value and not a missing one.
    QCOMPARE(StoredText("factorial_field_3_1_bs2_custom_field_id"), std::optional<std::string>(""));
    QCOMPARE(Control<QComboBox>(*window, "factorial_field_2_1")->currentText(), QString("Locker"));
    QCOMPARE(Control<QLabel>(*window, "factorial_field_3_1_label")->text(), QString("to \"Gone\""));
    auto* del = Control<QPushButton>(*window, "factorial-cuf-del-1");
    // The column with the unknown field still takes up its place: 156 + 3 * 140 = 576. It stays on
    // the page, so the administrator can see and delete it.
    QCOMPARE(del->x(), 576);

    // Each click removes the last column, so two clicks take away 3 and then 2. The same button is
    // used throughout, since it is moved and not created anew.
    QTest::mouseClick(del, Qt::LeftButton);
    QTest::mouseClick(del, Qt::LeftButton);
    QCOMPARE(del->x(), 296);
    QCOMPARE(window->findChild<QComboBox*>("factorial_field_2_1"), nullptr);
    QVERIFY(window->findChild<QComboBox*>("factorial_field_1_1") != nullptr);
    for (const char* gone : {"factorial_field_3_1_bs2_custom_field_name", "factorial_field_2_1_bs2_custom_field_name",
                             "factorial_field_2_1"})
      QCOMPARE(StoredText(gone), std::nullopt);
    // Deleting a column leaves its stored id behind and removes the name and the mapping. This
    // check pins that, so a change that clears the id as well has to change this line.
    QCOMPARE(StoredText("factorial_field_2_1_bs2_custom_field_id"), std::optional<std::string>("4"));

    // The next column takes the freed number again.
    dialogs.dialogScripts.push_back(Pick("Shoe size"));
    // Column 2 is built a second time in the same window. Its position and the button's 436 show
    // that the earlier deletion left no gap in the row.
    QTest::mouseClick(Control<QPushButton>(*window, "factorial-cuf-add-1"), Qt::LeftButton);
    QCOMPARE(Control<QComboBox>(*window, "factorial_field_2_1")->x(), 296);
    QCOMPARE(del->x(), 436);
  }

  void theAddButtonShowsAFailingFieldListAndACancelAddsNothing() {
    accountstest::AccountsWindow fixture;
    TFMain& window = fixture.Open();
    auto& dialogs = fixture.doubles.dialogs();
    auto* add = Control<QPushButton>(window, "factorial-cuf-add-1");

    // The first click finds a working BioStar 2 and the dialog is cancelled. Only after that is
    // the request made to fail, so the second click takes the error path.
    dialogs.dialogScripts.push_back([](QDialog&) { return int(QDialog::Rejected); });
    QTest::mouseClick(add, Qt::LeftButton);
    fixture.bs2.FailWith("GET", "setting/custom_fields", 500, "");
    QTest::mouseClick(add, Qt::LeftButton);

    // One dialog for two clicks: when the field list can't be read, the pick list isn't opened at
    // all.
    QCOMPARE(dialogs.dialogsShown, QStringList{"TFGetString"});
    QCOMPARE(dialogs.messages.size(), std::size_t(1));
    QCOMPARE(dialogs.messages[0].kind, TDialogs::Kind::Error);
    // Only the start of the text is compared, up to the arrow. What follows it depends on the
    // failed answer.
    QVERIFY2(dialogs.messages[0].text.startsWith("ERROR getCUF: Biostar2 - /api/setting/custom_fields -> "),
             qPrintable(dialogs.messages[0].text));
    QCOMPARE(StoredText("factorial_field_1_1_bs2_custom_field_name"), std::nullopt);
    QCOMPARE(Control<QPushButton>(window, "factorial-cuf-del-1")->x(), 156);
  }

  // Each row is a store before the start and the values expected after it. A plain "name=" expects
  // the value to be missing, so a row can't ask for a stored empty text.
  void legacyValuesMoveToTheFirstAccount_data() {
    QTest::addColumn<QStringList>("seeded");  // name=value
    QTest::addColumn<QStringList>("expected");  // name=value, or name= for a missing value
    QTest::newRow("unnumbered address and tokens")
        << QStringList{"factorial-api-url=https://old.example", "factorial-api-access-token=at",
                       "factorial-api-refresh-token=rt"}
        << QStringList{"factorial-api-url-1=https://old.example", "factorial-api-access-token-1=at",
                       "factorial-api-refresh-token-1=rt", "factorial-api-url=https://old.example",
                       "factorial-api-access-token=at"};
    // An address of its own marks account 1 as set up, so the old token isn't taken over either.
    // Mixing the two would pair a token with the wrong address.
    QTest::newRow("a first account of its own keeps its values")
        << QStringList{"factorial-api-url=https://old.example", "factorial-api-url-1=https://new.example",
                       "factorial-api-access-token=at"}
        << QStringList{"factorial-api-url-1=https://new.example", "factorial-api-access-token-1="};
    // This value is moved, with the old name gone afterwards, whereas the address and access token
    // in the first row are copied and stay under their old names.
    QTest::newRow("a BioStar 2 id mapping")
        << QStringList{"biostar-id=company_identifier"}
        << QStringList{"factorial_id_to_biostar_1=company_identifier", "biostar-id="};
  }

  void legacyValuesMoveToTheFirstAccount() {
    QFETCH(QStringList, seeded);
    QFETCH(QStringList, expected);
    testsupport::TempStore store;
    guitest::InstalledDoubles doubles;
    // Seeding comes before the window, because the conversion runs while the window is built. A
    // pair is split at its first "=", so a value may itself contain one.
    for (const QString& pair : seeded)
      settingstest::SeedString(pair.section('=', 0, 0).toStdString(), pair.section('=', 1).toStdString());
    TFMain window({}, accountstest::kShortTimeouts);
    for (const QString& pair : expected) {
      const std::string value = pair.section('=', 1).toStdString();
      QCOMPARE(StoredText(pair.section('=', 0, 0).toStdString()),
               value.empty() ? std::nullopt : std::optional<std::string>(value));
    }
  }

  void theProxyButtonOpensTheProxyDialogAndTheClientTakesItsProxy() {
    accountstest::AccountsWindow fixture;
    TFMain& window = fixture.Open();
    auto& dialogs = fixture.doubles.dialogs();
    dialogs.dialogScripts.push_back([](QDialog& dialog) {
      dialog.findChild<QLineEdit*>("E_proxy_server")->setText("127.0.0.1");
      dialog.findChild<QLineEdit*>("E_proxy_port")->setText("9");
      return int(QDialog::Accepted);
    });
    // The header button lies within the frame's width, where the administrator can see it.
    auto* proxy = Control<QPushButton>(window, "LBI_factorial_Proxy");
    auto* section = Control<QFrame>(window, "LBI_factorial");
    // The section has to be visible and its layout activated before measuring. Otherwise the
    // button could still have the geometry it got on creation and the check below would say
    // nothing about its real place.
    section->show();
    proxy->parentWidget()->layout()->activate();
    // The button sits in a nested parent, so its position is translated into the section's
    // coordinates before the two are compared.
    const QRect inSection(proxy->mapTo(section, QPoint(0, 0)), proxy->size());
    QVERIFY2(QRect(0, 0, 528, section->height()).contains(inSection),
             qPrintable(QString("button at x %1").arg(inSection.x())));
    QTest::mouseClick(proxy, Qt::LeftButton);
    QCOMPARE(dialogs.dialogsShown, QStringList{"TFAppConfig_ProxyParameters"});
    // The client already has the new proxy when the click returns, without a restart or a new
    // window.
    QCOMPARE(fixture.setup.client.Proxy().server, std::string("127.0.0.1"));
    QCOMPARE(fixture.setup.client.Proxy().port, 9);
  }
};

QTEST_MAIN(FactorialAccountsTest)
#include "FactorialAccountsTest.moc"
