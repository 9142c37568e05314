// The frame's further section builders: the values each writes when built and on a change, the
// section sizes, the legacy copy of the unnumbered basic-authentication values, and the "+" and
// "-" tabs of the multi-account and multi-device sections.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "TCrypt.h"
#include "TEditNumeric.h"
#include "TFAppConfig.h"
#include "TTabControl_amb_Variables.h"
#include "settings/StoredSettings.h"
#include "support/TestSupport.h"

using guitest::Stored;
using guitest::StoredSettings;

namespace {

// Calls the frame's section builders one at a time and checks what they store when built, what
// they store on a change and how large the sections are. Fields and stored values share their
// names, so Find() and Stored() are used with the same text. Secrets are compared after decoding
// with the test key, once the two-character kind prefix of Stored() is cut off. In the tab
// sections "+" and "-" are tabs themselves: selecting one is the command, and its index moves as
// accounts come and go. Stored values must be set before the builder runs, since it reads them to
// fill the fields and to decide how many tabs to make.
QString Unscrambled(const QString& stored) {
  return QString::fromStdString(TCrypt::DecodePWDEx(stored.mid(2).toStdString(), guitest::kTestSecurity));
}

// Writes straight to the store, past the frame, to set up values as an earlier run would have left
// them.
void Set(const std::string& name, const std::string& value) { TAPIRegistry::SetString(Parameters::ConfigKey, name, value); }

// Includes the "+" and "-" tabs, so one comparison checks the number of accounts, their order and
// whether the commands are offered.
QStringList Captions(const QTabWidget* tabs) {
  QStringList captions;
  for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
  return captions;
}

}  // namespace

// Qt Test calls init() and cleanup() around each test and data row, so a section built in one does
// not appear in the next.
class TFAppConfigSectionsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testsupport::TempStore> store_;
  std::unique_ptr<TFAppConfig> frame_;

  template <class T>
  T* Find(const QString& name) {
    // Gives null when there is no such widget or it has another type. Some tests rely on that to
    // show that a field was not created.
    return frame_->findChild<T*>(name);
  }
  QFrame* Section(const QString& name) { return Find<QFrame>("LBI_" + name); }
  // The new frame is built before the old one is destroyed, and the store is kept, so the next
  // section sees what the previous frame saved.
  void Restart() { frame_ = std::make_unique<TFAppConfig>(); }

 private slots:
  void init() {
    // Store, key, frame: the frame reads and writes settings as soon as it is constructed.
    store_ = std::make_unique<testsupport::TempStore>();
    guitest::PrepareSettingsKey();
    Restart();
  }
  void cleanup() {
    // The frame must go before the store it writes to.
    frame_.reset();
    store_.reset();
  }

  void singleFieldSectionsWriteTheirDefaults() {
    testsupport::TempDir dir;
    // The folder does not exist yet; only its parent does. Building the section is expected to
    // create it.
    const QString folder = QString::fromStdString((dir.path() / "export").string());
    frame_->API_Field("api-base", "API base address", "https://api.example.invalid", false);
    // The last argument marks the value as secret, so it is scrambled in the store, unlike the
    // plain address above.
    frame_->API_Field("api-secret", "API secret", "s3", true);
    // A numeric field still stores a string, "s:60" and not "i:60". The 3 is the most characters
    // it accepts.
    frame_->API_FieldNumeric("api-timeout", "Time-out", "60", 3);
    frame_->API_FieldBool("api-enabled", "Enabled", "Enable", true);
    frame_->API_OpenDialogField("api-export", "Export folder", folder, TOpenDialog_File_or_Directory::OD_Directory);
    // The default is picked by its text from the list separated by semicolons, and the text is
    // stored, not its position.
    frame_->API_FieldCombobox("api-mode", "Mode", "Live", "Test;Live");

    QCOMPARE(Stored("api-base"), QString("s:https://api.example.invalid"));
    QCOMPARE(Unscrambled(Stored("api-secret")), QString("s3"));
    QCOMPARE(Stored("api-timeout"), QString("s:60"));
    QCOMPARE(Find<TEditNumeric>("api-timeout")->maxLength(), 3);
    QCOMPARE(Stored("api-enabled"), QString("i:1"));
    QCOMPARE(Find<QCheckBox>("api-enabled")->text(), QString("Enable"));
    QCOMPARE(Stored("api-export"), "s:" + folder);
    QVERIFY(std::filesystem::is_directory(dir.path() / "export"));
    QCOMPARE(Stored("api-mode"), QString("s:Live"));

    // In the order of the calls above, because the loop also checks the order of the sections. The
    // folder section is the tallest and the combo box section one pixel lower than the rest.
    const std::vector<std::pair<QString, int>> heights{{"api-base", 55}, {"api-secret", 55}, {"api-timeout", 55},
                                                       {"api-enabled", 55}, {"api-export", 72}, {"api-mode", 54}};
    // After the frame's own BioStar 2 section.
    QCOMPARE(frame_->Components().size(), heights.size() + 1);
    QCOMPARE(frame_->Components()[0]->objectName(), QString("LBI_bs2_api"));
    // Offset by one because index 0 is the BioStar 2 section.
    for (std::size_t i = 0; i < heights.size(); ++i) {
      QCOMPARE(frame_->Components()[i + 1]->objectName(), "LBI_" + heights[i].first);
      QCOMPARE(frame_->Components()[i + 1]->height(), heights[i].second);
      QVERIFY(frame_->Components()[i + 1]->isHidden());
    }
    QVERIFY(!Find<QLabel>("api-base_label"));
  }

  void panelIsReturnedAndNotAppended() {
    QFrame* panel = frame_->API_Panel("Free panel", 90);
    QCOMPARE(panel->height(), 90);
    QCOMPARE(frame_->Components().size(), std::size_t(1));  // the BioStar 2 section only
    // The panel is kept in the list of panels but left out of Components(), so whatever works on
    // the components does not reach it.
    QCOMPARE(frame_->lbiSettings().back(), panel);
  }

  void basicAuthenticator_data() {
    QTest::addColumn<QString>("types");
    QTest::addColumn<QString>("doc");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("urlY");
    QTest::newRow("plain") << "" << "" << 116 << 40;
    // The type combo box takes 43 pixels above the address: the height goes from 116 to 159 and
    // the address from 40 to 83.
    QTest::newRow("with types") << "None;Basic" << "" << 159 << 83;
    // The documentation adds the 30 pixels passed by the test, 116 + 30 = 146, but the address
    // stays at 40, so it does not push the fields down.
    QTest::newRow("with documentation") << "" << "Ask the vendor for the account." << 146 << 40;
  }
  void basicAuthenticator() {
    QFETCH(QString, types);
    QFETCH(QString, doc);
    QFETCH(int, height);
    QFETCH(int, urlY);
    // Value names are put together from the first argument and these endings: "hook" and
    // "-api-url" give hook-api-url.
    frame_->API_BasicAuthenticator("hook", "Web hook", types, 30, doc, "-api-url", "URL", "-api-basic-auth-username",
                                   "User", "-api-basic-auth-password", "Password");
    QCOMPARE(Section("hook")->height(), height);
    QCOMPARE(Find<QLineEdit>("hook-api-url")->y(), urlY);
    // No combo box is made for an empty type list.
    QCOMPARE(bool(Find<QComboBox>("hook-api-type")), !types.isEmpty());
    // Only the address has a default; the type combo has none.
    QCOMPARE(Stored("hook-api-url"), QString("s:https://"));
    // An empty result means the value does not exist. A value without a default is not written
    // until it is changed.
    QCOMPARE(Stored("hook-api-type"), QString());
    // The two are the security string and the address.
    QCOMPARE(StoredSettings().size(), std::size_t(2));
    Find<QLineEdit>("hook-api-basic-auth-username")->setText("admin");
    Find<QLineEdit>("hook-api-basic-auth-password")->setText("pa55");
    QCOMPARE(Stored("hook-api-basic-auth-username"), QString("s:admin"));
    // First that the typed text cannot be read in the store, then that decoding gives it back.
    QVERIFY(!Stored("hook-api-basic-auth-password").contains("pa55"));
    QCOMPARE(Unscrambled(Stored("hook-api-basic-auth-password")), QString("pa55"));
  }

  void multiBasicTakesTheUnnumberedValuesForAccountOne() {
    Set("hook-api-url", "https://old.example.invalid");
    Set("hook-api-basic-auth-username", "olduser");
    // Scrambled with the key that the frame uses, or the copied password could not be shown again
    // below.
    Set("hook-api-basic-auth-password", TCrypt::EncodePWDEx("oldpw", guitest::kTestSecurity));
    // The new address is only a default and loses against the unnumbered one.
    frame_->API_Multi_BasicAutheticator("hook", "Web hooks", "https://new.example.invalid", true);
    QCOMPARE(Stored("hook-api-url-1"), QString("s:https://old.example.invalid"));
    QCOMPARE(Stored("hook-api-basic-auth-username-1"), QString("s:olduser"));
    // Read from the field, which shows that the copied password can still be decoded.
    QCOMPARE(Find<QLineEdit>("hook-api-basic-auth-password-1")->text(), QString("oldpw"));
    // The values are copied, not moved: the unnumbered one stays in the store.
    QCOMPARE(Stored("hook-api-url"), QString("s:https://old.example.invalid"));
  }

  void multiBasicAccountsWithPlusAndMinus() {
    // The stored names alone are enough to make two accounts; their addresses are missing and get
    // the default.
    Set("hook-api-name-1", "First");
    Set("hook-api-name-2", "Second");
    frame_->API_Multi_BasicAutheticator("hook", "Web hooks", "https://new.example.invalid", true);
    auto* tabs = Find<QTabWidget>("TC_hook");
    QCOMPARE(Section("hook")->height(), 158);
    QCOMPARE(Captions(tabs), QStringList({"1", "2", "+", "-"}));
    QCOMPARE(Stored("hook-api-url-1"), QString("s:https://new.example.invalid"));
    QCOMPARE(Stored("hook-api-url-2"), QString("s:https://new.example.invalid"));

    // The tabs are 1, 2, +, -. Selecting index 2 puts the new account in front of "+", so it takes
    // over that index and stays current.
    tabs->setCurrentIndex(2);  // "+"
    QCOMPARE(Captions(tabs), QStringList({"1", "2", "3", "+", "-"}));
    QCOMPARE(tabs->currentIndex(), 2);
    QCOMPARE(Stored("hook-api-url-3"), QString("s:https://"));
    // Typed values are stored as they change, which is what the list below reads.
    Find<QLineEdit>("hook-api-name-3")->setText("Third");
    Find<QLineEdit>("hook-api-basic-auth-password-3")->setText("pw3");

    QComboBox names;
    // A static function that gets no frame, so it has to take the accounts from the store. The
    // first one comes out selected.
    TFAppConfig::API_Multi_BasicAutheticator_GetList("hook", names);
    QCOMPARE(names.count(), 3);
    QCOMPARE(names.itemText(2), QString("Third"));
    QCOMPARE(names.currentIndex(), 0);

    // With three accounts "-" is at index 4. Account 3, the last and also the current one, is
    // removed and the first becomes current.
    tabs->setCurrentIndex(4);  // "-"
    QCOMPARE(Captions(tabs), QStringList({"1", "2", "+", "-"}));
    QCOMPARE(tabs->currentIndex(), 0);
    // Values left behind would bring the account back at the next build or fill the next one added
    // under this number.
    for (const char* value : {"hook-api-name-3", "hook-api-url-3", "hook-api-basic-auth-username-3",
                                 "hook-api-basic-auth-password-3"})
      QCOMPARE(Stored(value), QString());
    QCOMPARE(Stored("hook-api-name-2"), QString("s:Second"));

    tabs->setCurrentIndex(2);  // "+" again starts empty
    // The number 3 is used again, so the name and password of the removed account must not come
    // back in the new fields.
    QCOMPARE(Find<QLineEdit>("hook-api-name-3")->text(), QString());
    QCOMPARE(Find<QLineEdit>("hook-api-basic-auth-password-3")->text(), QString());
  }

  void minusKeepsTheOnlyAccount() {
    // Nothing is stored, yet one empty account is made.
    frame_->API_Multi_BasicAutheticator("hook", "Web hooks", "https://new.example.invalid", true);
    auto* tabs = Find<QTabWidget>("TC_hook");
    Find<QLineEdit>("hook-api-name-1")->setText("Only");
    tabs->setCurrentIndex(2);  // "-"
    QCOMPARE(Captions(tabs), QStringList({"1", "+", "-"}));
    // The last account is neither removed nor emptied.
    QCOMPARE(Stored("hook-api-name-1"), QString("s:Only"));
  }

  void singleAccountSectionsHaveNoPlusOrMinus() {
    frame_->API_Multi_BasicAutheticator("hook", "Web hook", "https://a.example.invalid", false);
    frame_->API_Multi_APIKey("keyed", "Keyed API", "https://k.example.invalid", false, "X-Url", "X-Api-Key", {});
    // With false for the multiple-accounts argument there are no command tabs, so the account
    // cannot be added to or removed.
    QCOMPARE(Captions(Find<QTabWidget>("TC_hook")), QStringList({"1"}));
    QCOMPARE(Captions(Find<QTabWidget>("TC_keyed")), QStringList({"1"}));
  }

  void oauth2SectionWritesItsDefaults() {
    frame_->API_OAuth2("idp", "Identity provider", "https://idp.example.invalid/token", "client_credentials");
    QCOMPARE(Section("idp")->height(), 159);
    QCOMPARE(Stored("idp-api-url"), QString("s:https://idp.example.invalid/token"));
    QCOMPARE(Stored("idp-api-oauth2-grant-type"), QString("s:client_credentials"));
    // No default is passed for the client id, so nothing is stored until it is typed.
    QCOMPARE(Stored("idp-api-oauth2-client-id"), QString());
    QCOMPARE(Find<QLineEdit>("idp-api-oauth2-client-secret")->echoMode(), QLineEdit::Password);
    Find<QLineEdit>("idp-api-oauth2-client-secret")->setText("shh");
    // The client secret is scrambled like a password, while the client id below is stored as plain
    // text.
    QCOMPARE(Unscrambled(Stored("idp-api-oauth2-client-secret")), QString("shh"));
    Find<QLineEdit>("idp-api-oauth2-client-id")->setText("cid");
    QCOMPARE(Stored("idp-api-oauth2-client-id"), QString("s:cid"));
  }

  void apiKeySectionHoldsItsAddressAndHeaders() {
    Set("keyed-api-name-1", "Main");
    frame_->API_Multi_APIKey("keyed", "Keyed API", "https://k.example.invalid", true, "X-Url", "X-Api-Key", {});
    // Looked up by its own class, because the address and the header names are kept on the tab
    // control rather than in fields or settings.
    auto* tabs = Find<TTabControl_amb_Variables>("TC_keyed");
    QVERIFY(tabs);
    QCOMPARE(tabs->Url(), QString("https://k.example.invalid"));
    QCOMPARE(tabs->UrlHeader(), QString("X-Url"));
    QCOMPARE(tabs->ApiKeyHeader(), QString("X-Api-Key"));
    QCOMPARE(Captions(tabs), QStringList({"1", "+", "-"}));
    QCOMPARE(Find<QLineEdit>("keyed-api-name-1")->text(), QString("Main"));
    // One account, so "+" is at index 1.
    tabs->setCurrentIndex(1);
    Find<QLineEdit>("keyed-api-name-2")->setText("Branch");
    QCOMPARE(Stored("keyed-api-name-2"), QString("s:Branch"));
    // Now the tabs are 1, 2, +, - and index 3 removes account 2 together with its stored name.
    tabs->setCurrentIndex(3);
    QCOMPARE(Stored("keyed-api-name-2"), QString());
    QCOMPARE(Captions(tabs), QStringList({"1", "+", "-"}));
  }

  void ipPortDevices() {
    // Only the second device is stored. That still gives two tabs, with the first filled from the
    // defaults.
    Set("door-api-ip-2", "192.0.2.2");
    frame_->API_Multi_IPPort("door", "Door controllers", "TCP;UDP", true);
    auto* tabs = Find<QTabWidget>("TC_door");
    QCOMPARE(Section("door")->height(), 121);
    // The first device is marked as the main one in its caption; this comes with the last
    // argument, true.
    QCOMPARE(Captions(tabs), QStringList({"1 (Main Device)", "2", "+", "-"}));
    QCOMPARE(Stored("door-api-ip-1"), QString("s:192.168.1.100"));
    QCOMPARE(Stored("door-api-port-1"), QString("s:9922"));
    QCOMPARE(Stored("door-api-ip-2"), QString("s:192.0.2.2"));
    // The port default is applied value by value: device 2 keeps its stored address and gets only
    // the missing port.
    QCOMPARE(Stored("door-api-port-2"), QString("s:9922"));
    // -1 means nothing is selected: the type has no default and waits for a choice.
    QCOMPARE(Find<QComboBox>("door-api-type-1")->currentIndex(), -1);
    Find<QComboBox>("door-api-type-2")->setCurrentIndex(1);
    // The text of the choice is stored, so index 1 of "TCP;UDP" gives UDP.
    QCOMPARE(Stored("door-api-type-2"), QString("s:UDP"));

    tabs->setCurrentIndex(3);  // "-"
    // The address has to go too, since a stored address is what makes a device appear at the next
    // build.
    QCOMPARE(Stored("door-api-ip-2"), QString());
    QCOMPARE(Stored("door-api-type-2"), QString());
    // A new frame on the same store, since the section named "door" already exists in the old one.
    Restart();
    frame_->API_Multi_IPPort("door", "Door controllers", "", false);
    // Here false only drops the "(Main Device)" mark. Unlike in the account sections, "+" and "-"
    // are still offered.
    QCOMPARE(Captions(Find<QTabWidget>("TC_door")), QStringList({"1", "+", "-"}));
    QVERIFY(!Find<QComboBox>("door-api-type-1"));
  }
};

// Creates the widget application and runs the slots; the .moc include has to follow the class.
QTEST_MAIN(TFAppConfigSectionsTest)
#include "TFAppConfigSectionsTest.moc"
