// The builders of bound controls: what each writes when it is built (defaults), what it writes
// on a change and under which kind, scrambled passwords, the time minimum, the digits-only edit,
// combo selection rules, linked combo boxes with their link rule and legacy value, and that
// loading stored values writes nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QtTest>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "TAPIRegistry.h"
#include "TComboBoxInternalLink.h"
#include "TCrypt.h"
#include "TEditNumeric.h"
#include "TRegControls.h"
#include "settings/StoredSettings.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using guitest::Stored;
using guitest::StoredSettings;

namespace {

// Writes a value given as Stored() shows it ("s:<text>", "i:<number>"); "" writes nothing.
void Seed(const QString& name, const QString& shown) {
  if (shown.isEmpty()) return;
  TAPIRegistry reg(Parameters::ConfigKey, true);
  // mid(2) cuts off the two-character prefix. "s:" therefore stores an empty string, which is a
  // different case from "", where the value stays missing.
  if (shown.startsWith("i:")) reg.WriteInteger(name.toStdString(), shown.mid(2).toInt());
  else reg.WriteString(name.toStdString(), shown.mid(2).toStdString());
}

const QString kMappingItems = "<none>#;Factorial Id.#id;Company Identifier#company_identifier;";
const QString kIdItems = "Factorial Id.#id;Company Identifier#company_identifier;";

}  // namespace

// Each test gets its own store, page and builder from init(). Tests compare the controls with what
// Stored() reads back from the store, so they check the written value and its kind together.
class TRegControlsTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testsupport::TempStore> store_;
  std::unique_ptr<QWidget> page_;
  // Works on the widgets of page_, so it is released before the page wherever the two are replaced
  // or torn down.
  std::unique_ptr<TRegControls> controls_;

  TAPIRegistry Reg() { return TAPIRegistry(Parameters::ConfigKey, true); }

  // A new page on the same store, as at the next start of the program.
  void NewPage() {
    // The builder goes first because it was made for the old page. Replacing page_ then deletes
    // the old controls with it, while the store and its values stay.
    controls_.reset();
    page_ = std::make_unique<QWidget>();
    controls_ = std::make_unique<TRegControls>(page_.get());
  }

  // Returns null when no child has that name and type; editLayout uses this to tell that no label
  // was built.
  template <class T>
  T* Find(const QString& name) {
    return page_->findChild<T*>(name);
  }

  // The registry object ends with this call, but the returned edit goes on writing changes. Its
  // later writes must therefore not depend on the reg passed to the builder.
  QLineEdit* Edit(const QString& name, const QString& def, bool password) {
    TAPIRegistry reg = Reg();
    return controls_->AddEdit(reg, page_.get(), name, "Label", def, 16, 22, 200, password);
  }

  // The two linked mapping combos of an account, title filled first, then the ID mapping linked
  // to it: while the ID mapping is not "Factorial Id.", the title shows "Factorial Id." and is
  // locked.
  void BuildLinkedPair() {
    // Both combos are created before either is filled, because filling the ID mapping looks up its
    // linked combo by name and does nothing when that is missing.
    controls_->AddComboBoxInternalLink(page_.get(), "factorial_id_to_biostar_1", "to Biostar \"ID\"", 16, 97, 129,
                                       false, 11, true, "");
    controls_->AddComboBoxInternalLink(page_.get(), "factorial_field_title_1", "to Biostar \"Title\"", 156, 97, 129,
                                       false, 11, true, "");
    TAPIRegistry reg = Reg();
    // Comes before the ID mapping: the link rule selects "Factorial Id." in this combo, so that
    // item has to be in it already. The three empty arguments mean that this combo links to no
    // other.
    controls_->FillComboBoxInternalLink(reg, "factorial_field_title_1", kMappingItems, "<none>", "", "", "");
    controls_->FillComboBoxInternalLink(reg, "factorial_id_to_biostar_1", kIdItems, "Factorial Id.",
                                        "factorial_field_title_1", "Factorial Id.", "Factorial Id.");
  }

 private slots:
  // The store has to be in place before the settings key is prepared in it, and both before a page
  // is built. The key leaves one value in the store, the security string, which the tests that
  // count values include.
  void init() {
    store_ = std::make_unique<testsupport::TempStore>();
    guitest::PrepareSettingsKey();
    NewPage();
  }
  // Tears down in the reverse order of init(), so no control outlives the store it writes to.
  void cleanup() {
    controls_.reset();
    page_.reset();
    store_.reset();
  }

  // In the columns stored and after, "" means that the value is missing and "s:" that it holds an
  // empty string. A default replaces both; without a default each stays as it was.
  void editDefaults_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("def");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::newRow("missing, no default: nothing written") << "" << "" << "" << "";
    QTest::newRow("missing, default written") << "" << "https://" << "https://" << "s:https://";
    QTest::newRow("stored empty, default replaces it") << "s:" << "https://" << "https://" << "s:https://";
    QTest::newRow("stored text kept") << "s:http://bs2" << "https://" << "http://bs2" << "s:http://bs2";
    QTest::newRow("stored empty, no default: left empty") << "s:" << "" << "" << "s:";
  }
  void editDefaults() {
    QFETCH(QString, stored);
    QFETCH(QString, def);
    QFETCH(QString, text);
    QFETCH(QString, after);
    Seed("other-api-url", stored);
    QLineEdit* edit = Edit("other-api-url", def, false);
    QCOMPARE(edit->objectName(), QString("other-api-url"));
    QCOMPARE(edit->text(), text);
    QCOMPARE(Stored("other-api-url"), after);
    QCOMPARE(edit->echoMode(), QLineEdit::Normal);
    // The button that shows the text belongs to password edits, so a plain edit must not have it.
    QVERIFY(!edit->findChild<QPushButton*>("passwordeditbutton"));
  }

  // All rows ask for y = 22 and height 22. With a label the edit moves to 22 + 18 = 40. Font size
  // 16 adds 6 to each measure: label 17 to 23, edit position 40 to 46, edit height 22 to 28. A
  // labelHeight of -1 means that no label exists.
  void editLayout_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<int>("fontSize");
    QTest::addColumn<int>("labelHeight");
    QTest::addColumn<int>("editY");
    QTest::addColumn<int>("editHeight");
    QTest::newRow("standard size: edit 18 below the label") << "Name" << 0 << 17 << 40 << 22;
    QTest::newRow("font size 16 grows label and edit by 6") << "Name" << 16 << 23 << 46 << 28;
    QTest::newRow("no label: edit at the given place") << "" << 0 << -1 << 22 << 22;
  }
  void editLayout() {
    QFETCH(QString, label);
    QFETCH(int, fontSize);
    QFETCH(int, labelHeight);
    QFETCH(int, editY);
    QFETCH(int, editHeight);
    TAPIRegistry reg = Reg();
    QLineEdit* edit = controls_->AddEdit(reg, page_.get(), "n", label, "", 16, 22, 90, false, fontSize);
    // The label is found by the name of its edit with "_label" appended.
    auto* caption = Find<QLabel>("n_label");
    QCOMPARE(caption ? caption->height() : -1, labelHeight);
    QCOMPARE(edit->geometry(), QRect(16, editY, 90, editHeight));
  }

  // The last four arguments are left, top, height and width, with the height before the width: 22,
  // 30 gives a button 30 wide and 22 high.
  void plainButtonCarriesItsTagsAndReceivesItselfOnClick() {
    QPushButton* clicked = nullptr;
    QPushButton* button = controls_->AddButton(page_.get(), "Test", "factorial", 2,
                                               [&](QPushButton& b) { clicked = &b; }, 416, 29, 22, 30);
    QCOMPARE(button->geometry(), QRect(416, 29, 30, 22));
    QCOMPARE(button->property("TagString").toString(), QString("factorial"));
    QCOMPARE(button->property("Tag").toInt(), 2);
    button->click();
    QCOMPARE(clicked, button);
    // The one value is the security string from init(); neither building nor clicking a plain
    // button writes anything.
    QCOMPARE(StoredSettings().size(), std::size_t(1));
  }

  // Typing and setText() both reach the store. Clearing the edit stores an empty string and does
  // not remove the value.
  void editWritesEveryChangeAsAString() {
    QLineEdit* edit = Edit("factorial-api-name-1", "", false);
    QTest::keyClicks(edit, "Acme");
    QCOMPARE(Stored("factorial-api-name-1"), QString("s:Acme"));
    edit->setText("Acme SL");
    QCOMPARE(Stored("factorial-api-name-1"), QString("s:Acme SL"));
    edit->clear();
    QCOMPARE(Stored("factorial-api-name-1"), QString("s:"));
  }

  // A password edit without a default writes nothing when built. Typed text is stored encoded, and
  // the quotes in it have to survive the way there and back.
  void passwordIsStoredScrambledAndShownClearAfterRestart() {
    QLineEdit* edit = Edit("factorial-api-key-1", "", true);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->property("Tag").toInt(), 1);
    QCOMPARE(Stored("factorial-api-key-1"), QString());
    QTest::keyClicks(edit, "k3y-\"secret\"");
    // mid(2) drops the "s:" that Stored() puts before a string.
    const QString scrambled = Stored("factorial-api-key-1").mid(2);
    QVERIFY(!scrambled.contains("secret"));
    QCOMPARE(QString::fromStdString(TCrypt::DecodePWDEx(scrambled.toStdString(), guitest::kTestSecurity)),
             QString("k3y-\"secret\""));

    // A new page makes the edit load from the store, so the clear text below can come only from
    // decoding.
    NewPage();
    QLineEdit* again = Edit("factorial-api-key-1", "", true);
    QCOMPARE(again->text(), QString("k3y-\"secret\""));
    // Loading must not encode and write the password again; the stored text stays the same to the
    // character.
    QCOMPARE(Stored("factorial-api-key-1").mid(2), scrambled);
  }

  // A default takes the same way as typed text: it is encoded before it is written, so the clear
  // default never stands in the store.
  void passwordDefaultIsWrittenScrambled() {
    Edit("cloud-pwd", "default-pw", true);
    const QString stored = Stored("cloud-pwd").mid(2);
    QVERIFY(stored != "default-pw");
    QCOMPARE(TCrypt::DecodePWDEx(stored.toStdString(), guitest::kTestSecurity), std::string("default-pw"));
  }

  void eyeButtonTogglesOnlyTheMasking() {
    QLineEdit* edit = Edit("factorial-api-key-1", "", true);
    edit->setText("pw");
    // Taken after setText(), so the comparison at the end covers just the two clicks on the
    // button.
    const auto before = StoredSettings();
    auto* eye = edit->findChild<QPushButton*>("passwordeditbutton");
    QVERIFY(eye);
    eye->click();
    QCOMPARE(edit->echoMode(), QLineEdit::Normal);
    QCOMPARE(edit->text(), QString("pw"));
    eye->click();
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QVERIFY(StoredSettings() == before);
  }

  // Refused characters are dropped one by one and the digits around them stay: "1a2 -3+x.4" gives
  // 1234. A maxLength of 0 sets no limit, and with 4 the digits 5 and 6 are ignored.
  void numericEditTakesOnlyDigits_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("text");
    QTest::newRow("letters, blanks and signs dropped") << "1a2 -3+x.4" << 0 << "1234";
    QTest::newRow("nothing but letters") << "abc" << 0 << "";
    QTest::newRow("maximum length") << "123456" << 4 << "1234";
  }
  void numericEditTakesOnlyDigits() {
    QFETCH(QString, typed);
    QFETCH(int, maxLength);
    QFETCH(QString, text);
    TAPIRegistry reg = Reg();
    TEditNumeric* edit = controls_->AddEditNumeric(reg, page_.get(), "port", "Port", "", 16, 22, 100, false, maxLength);
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), text);
    // When no digit was typed the text never changed, so there was no write and the value is still
    // missing, not empty.
    QCOMPARE(Stored("port"), text.isEmpty() ? QString() : "s:" + text);
  }

  // Keys for moving and deleting must get past the digit filter. From 9922 with the cursor at the
  // end, Left and Backspace give 992, typing 7 gives 9972, and Home and Delete remove the first 9,
  // leaving 972.
  void numericEditPassesKeysWithoutACharacter() {
    TAPIRegistry reg = Reg();
    TEditNumeric* edit = controls_->AddEditNumeric(reg, page_.get(), "port", "", "9922", 16, 22, 100, false, 0);
    QCOMPARE(Stored("port"), QString("s:9922"));
    edit->setFocus();
    edit->end(false);
    QTest::keyClick(edit, Qt::Key_Left);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QTest::keyClicks(edit, "7");
    QTest::keyClick(edit, Qt::Key_Home);
    QTest::keyClick(edit, Qt::Key_Delete);
    QCOMPARE(edit->text(), QString("972"));
    QCOMPARE(Stored("port"), QString("s:972"));
  }

  // A check box is stored as the integer 0 or 1. Any stored value of that kind beats the default,
  // while a string such as "yes" counts as missing and is overwritten by the default.
  void checkBox_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("def");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("after");
    QTest::newRow("missing takes default false, written") << "" << false << false << "i:0";
    QTest::newRow("missing takes default true, written") << "" << true << true << "i:1";
    QTest::newRow("stored true kept") << "i:1" << false << true << "i:1";
    QTest::newRow("stored false kept") << "i:0" << true << false << "i:0";
    QTest::newRow("not a Boolean: default written") << "s:yes" << true << true << "i:1";
  }
  void checkBox() {
    QFETCH(QString, stored);
    QFETCH(bool, def);
    QFETCH(bool, checked);
    QFETCH(QString, after);
    Seed("enable-websocket-event-refresh", stored);
    TAPIRegistry reg = Reg();
    QCheckBox* box = controls_->AddCheckBox(reg, page_.get(), "enable-websocket-event-refresh", "Enable", def, 250, 40, 105);
    QCOMPARE(box->isChecked(), checked);
    QCOMPARE(Stored("enable-websocket-event-refresh"), after);
    // The click has to flip the loaded state and write it at once, whichever state the row began
    // with.
    box->click();
    QCOMPARE(Stored("enable-websocket-event-refresh"), QString(checked ? "i:0" : "i:1"));
  }

  // Times are stored as minutes since midnight: 02:05 is 2 * 60 + 5 = 125 and 12:00 is 720.
  // Midnight is a real value and is written as 0. The minimum does not touch a loaded value: a
  // stored 0 is shown as 00:00 even with a minimum of 00:01.
  void timeEditLoad_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QTime>("def");
    QTest::addColumn<QTime>("minimum");
    QTest::addColumn<QTime>("shown");
    QTest::addColumn<QString>("after");
    QTest::newRow("missing, default midnight is written") << "" << QTime(0, 0) << QTime(0, 0) << QTime(0, 0) << "i:0";
    QTest::newRow("missing, default written as minutes") << "" << QTime(0, 30) << QTime(0, 1) << QTime(0, 30) << "i:30";
    QTest::newRow("stored minutes shown") << "i:125" << QTime(0, 5) << QTime(0, 1) << QTime(2, 5) << "i:125";
    QTest::newRow("stored below the minimum shown, not rewritten") << "i:0" << QTime(0, 5) << QTime(0, 1) << QTime(0, 0) << "i:0";
    QTest::newRow("not an integer: default written") << "s:12" << QTime(12, 0) << QTime(0, 1) << QTime(12, 0) << "i:720";
  }
  void timeEditLoad() {
    QFETCH(QString, stored);
    QFETCH(QTime, def);
    QFETCH(QTime, minimum);
    QFETCH(QTime, shown);
    QFETCH(QString, after);
    Seed("refresh-punch-timer-periodically-repetitions", stored);
    TAPIRegistry reg = Reg();
    QTimeEdit* edit = controls_->AddTimeEdit(reg, page_.get(), "refresh-punch-timer-periodically-repetitions",
                                            "Repeat each", 128, 22, 105, def, minimum);
    QCOMPARE(edit->time(), shown);
    QCOMPARE(Stored("refresh-punch-timer-periodically-repetitions"), after);
  }

  // Unlike loading, a change is held to the minimum: setting 00:00 with a minimum of 00:01 shows
  // 00:01 and stores 1. The latest time, 23:59, is stored as 23 * 60 + 59 = 1439.
  void timeEditRaisesAChangeToTheMinimum_data() {
    QTest::addColumn<QTime>("minimum");
    QTest::addColumn<QTime>("set");
    QTest::addColumn<QTime>("shown");
    QTest::addColumn<QString>("after");
    QTest::newRow("00:00 below 00:01 jumps to it") << QTime(0, 1) << QTime(0, 0) << QTime(0, 1) << "i:1";
    QTest::newRow("23:59") << QTime(0, 1) << QTime(23, 59) << QTime(23, 59) << "i:1439";
    QTest::newRow("00:00 allowed by a minimum of 00:00") << QTime(0, 0) << QTime(0, 0) << QTime(0, 0) << "i:0";
  }
  void timeEditRaisesAChangeToTheMinimum() {
    QFETCH(QTime, minimum);
    QFETCH(QTime, set);
    QFETCH(QTime, shown);
    QFETCH(QString, after);
    TAPIRegistry reg = Reg();
    // The default 00:07 differs from every time that is set below, so each row is a real change
    // and the stored value cannot be left over from building.
    QTimeEdit* edit = controls_->AddTimeEdit(reg, page_.get(), "job-timer", "Repeat each", 128, 22, 105,
                                            QTime(0, 7), minimum);
    edit->setTime(set);
    QCOMPARE(edit->time(), shown);
    QCOMPARE(Stored("job-timer"), after);
  }

  // An index of -1 means no selection. Equal items are resolved differently: a stored "A" in A;B;A
  // selects the last one, index 2, while the default "B" in A;B;B selects the first, index 1. A
  // stored empty string counts as present, so in the last row it selects the empty third item and
  // the default "A" is not used. A value that matches no item is left in the store.
  void comboBox_data() {
    QTest::addColumn<QString>("items");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("def");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("after");
    QTest::newRow("stored item selected") << "A;B;C" << "s:B" << "" << 1 << "s:B";
    QTest::newRow("stored item gone, no default: no selection") << "A;B;C" << "s:Z" << "" << -1 << "s:Z";
    QTest::newRow("missing: default selected and written") << "A;B;C" << "" << "C" << 2 << "s:C";
    QTest::newRow("default not among the items") << "A;B;C" << "" << "Q" << -1 << "";
    QTest::newRow("last equal item wins") << "A;B;A" << "s:A" << "" << 2 << "s:A";
    QTest::newRow("first equal item for the default") << "A;B;B" << "" << "B" << 1 << "s:B";
    QTest::newRow("trailing separator gives an empty item") << "A;B;" << "s:" << "A" << 2 << "s:";
  }
  void comboBox() {
    QFETCH(QString, items);
    QFETCH(QString, stored);
    QFETCH(QString, def);
    QFETCH(int, index);
    QFETCH(QString, after);
    Seed("other-api-auth-1", stored);
    TAPIRegistry reg = Reg();
    QComboBox* combo = controls_->AddComboBox(reg, page_.get(), "other-api-auth-1", "Auth", items, 16, 22, 150, def);
    // Every separator counts, so "A;B;" has three items and the last is empty.
    QCOMPARE(combo->count(), static_cast<int>(items.split(';').size()));
    QCOMPARE(combo->currentIndex(), index);
    QCOMPARE(Stored("other-api-auth-1"), after);
  }

  // An empty default selects and writes nothing, so the first write comes from the change of
  // selection, and it holds the item's text, not its index.
  void comboBoxWritesTheSelectedText() {
    TAPIRegistry reg = Reg();
    QComboBox* combo = controls_->AddComboBox(reg, page_.get(), "type", "", "MySQL;SQLite", 16, 22, 150, "");
    QCOMPARE(Stored("type"), QString());
    combo->setCurrentIndex(1);
    QCOMPARE(Stored("type"), QString("s:SQLite"));
  }

  // The kind decides what is created for a default path: the folder itself, the folder that is to
  // hold the file, or nothing. An empty createdFolder stands for the last case.
  void pathButtonDefault_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("createdFolder");
    QTest::newRow("folder: the default is created") << int(TOpenDialog_File_or_Directory::OD_Directory) << "export/events" << "export/events";
    QTest::newRow("file in a folder: its folder is created") << int(TOpenDialog_File_or_Directory::OD_Directory_File) << "db/punches.db" << "db";
    QTest::newRow("file: no folder is created") << int(TOpenDialog_File_or_Directory::OD_File) << "in/file.txt" << "";
  }
  void pathButtonDefault() {
    QFETCH(int, kind);
    QFETCH(QString, relative);
    QFETCH(QString, createdFolder);
    testsupport::TempDir dir;
    const QString root = QString::fromStdString(dir.path().string());
    // Absolute and inside the temporary folder, so whatever the builder creates is removed with
    // it.
    const QString def = root + "/" + relative;
    TAPIRegistry reg = Reg();
    QPushButton* button = controls_->AddOpenDialogButton(reg, page_.get(), "path", def, 16, 22, 444,
                                                         static_cast<TOpenDialog_File_or_Directory>(kind));
    QCOMPARE(button->text(), def);
    QCOMPARE(Stored("path"), "s:" + def);
    if (createdFolder.isEmpty()) {
      // "in" is the parent folder of the default in/file.txt; for a plain file it must not be
      // created.
      QVERIFY(!std::filesystem::exists(dir.path() / "in"));
    } else {
      QVERIFY(std::filesystem::is_directory(dir.path() / createdFolder.toStdString()));
    }
  }

  // The pickers start from the current path. A file picker gets folder and file name apart, a
  // folder picker gets the whole path.
  void pathButtonPicksAFileOrAFolder() {
    guitest::InstalledDoubles doubles;
    Seed("file", "s:/data/in/punches.csv");
    Seed("folder", "s:/data/out");
    TAPIRegistry reg = Reg();
    QPushButton* file = controls_->AddOpenDialogButton(reg, page_.get(), "file", "", 16, 22, 444,
                                                       TOpenDialog_File_or_Directory::OD_File);
    QPushButton* folder = controls_->AddOpenDialogButton(reg, page_.get(), "folder", "", 16, 70, 444,
                                                         TOpenDialog_File_or_Directory::OD_Directory);
    // The answers are used up in the order of the clicks; the empty one stands for a cancelled
    // picker. The second file picker already starts at other.csv, which shows that the first pick
    // took effect, and cancelling leaves that path in place.
    doubles.dialogs().pickerAnswers = {"/data/in/other.csv", "", "/srv/export"};
    file->click();
    file->click();  // cancelled
    folder->click();
    QCOMPARE(doubles.dialogs().pickersShown,
             QStringList({"file:/data/in|punches.csv", "file:/data/in|other.csv", "folder:Select Directory|/data/out"}));
    QCOMPARE(file->text(), QString("/data/in/other.csv"));
    QCOMPARE(Stored("file"), QString("s:/data/in/other.csv"));
    QCOMPARE(folder->text(), QString("/srv/export"));
    QCOMPARE(Stored("folder"), QString("s:/srv/export"));
  }

  void linkedComboFill_data() {
    QTest::addColumn<QString>("items");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("defaultLabel");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("after");
    QTest::newRow("stored tag selected and written again") << kMappingItems << "s:id" << "<none>" << "Factorial Id." << "s:id";
    QTest::newRow("missing: default label's tag written") << kMappingItems << "" << "<none>" << "<none>" << "s:";
    QTest::newRow("stored tag gone: falls back to the default label") << kMappingItems + "Badge#cf_9;" << "s:cf_7" << "Badge" << "Badge" << "s:cf_9";
    QTest::newRow("stored tag gone, no default: nothing") << kMappingItems << "s:cf_7" << "" << "" << "s:cf_7";
    QTest::newRow("last equal tag wins") << "A#x;B#x;C#y" << "s:x" << "" << "B" << "s:x";
    QTest::newRow("last pair without a separator") << "A#1;B#2" << "s:2" << "" << "B" << "s:2";
  }
  void linkedComboFill() {
    QFETCH(QString, items);
    QFETCH(QString, stored);
    QFETCH(QString, defaultLabel);
    QFETCH(QString, label);
    QFETCH(QString, after);
    Seed("factorial_field_dept_1", stored);
    TComboBoxInternalLink* combo = controls_->AddComboBoxInternalLink(page_.get(), "factorial_field_dept_1",
                                                                      "to Biostar \"Dept.\"", 436, 97, 129, false, 11,
                                                                      true, "");
    // Adding the combo creates just the control and its label. The items and the stored value come
    // with the fill call, which is why Add takes no registry.
    QCOMPARE(combo->count(), 0);
    QCOMPARE(combo->etiqueta->text(), QString("to Biostar \"Dept.\""));
    TAPIRegistry reg = Reg();
    controls_->FillComboBoxInternalLink(reg, "factorial_field_dept_1", items, defaultLabel, "", "", "");
    QCOMPARE(combo->currentText(), label);
    QCOMPARE(Stored("factorial_field_dept_1"), after);
  }

  void linkedComboStoresTheTagOfTheChosenItem() {
    BuildLinkedPair();
    auto* title = Find<TComboBoxInternalLink>("factorial_field_title_1");
    title->setCurrentIndex(title->findText("Company Identifier"));
    QCOMPARE(Stored("factorial_field_title_1"), QString("s:company_identifier"));
    title->setCurrentIndex(0);
    QCOMPARE(Stored("factorial_field_title_1"), QString("s:"));
  }

  void linkRuleLocksAndFreesTheLinkedCombo() {
    BuildLinkedPair();
    auto* id = Find<TComboBoxInternalLink>("factorial_id_to_biostar_1");
    auto* title = Find<TComboBoxInternalLink>("factorial_field_title_1");
    QCOMPARE(Stored("factorial_id_to_biostar_1"), QString("s:id"));
    QCOMPARE(Stored("factorial_field_title_1"), QString("s:"));
    QVERIFY(title->isEnabled());

    // One change here writes two values: its own tag and the "id" that the rule puts into the
    // title, which is then locked.
    id->setCurrentIndex(id->findText("Company Identifier"));
    QCOMPARE(Stored("factorial_id_to_biostar_1"), QString("s:company_identifier"));
    QCOMPARE(title->currentText(), QString("Factorial Id."));
    QCOMPARE(Stored("factorial_field_title_1"), QString("s:id"));
    QVERIFY(!title->isEnabled());

    id->setCurrentIndex(id->findText("Factorial Id."));
    QVERIFY(title->isEnabled());
    QCOMPARE(title->currentText(), QString("Factorial Id."));
    QCOMPARE(Stored("factorial_field_title_1"), QString("s:id"));
  }

  // The rule also applies while stored values are loaded, without any change by the user. The
  // title is first filled with its stored empty tag, then the fill of the ID mapping overrides it,
  // locks it and stores "id".
  void storedLinkRuleAppliesAtFill() {
    Seed("factorial_id_to_biostar_1", "s:company_identifier");
    Seed("factorial_field_title_1", "s:");
    BuildLinkedPair();
    auto* title = Find<TComboBoxInternalLink>("factorial_field_title_1");
    QCOMPARE(title->currentText(), QString("Factorial Id."));
    QVERIFY(!title->isEnabled());
    QCOMPARE(Stored("factorial_field_title_1"), QString("s:id"));
  }

  // The title combo is not created here. The fill has to stop before it adds items or writes the
  // default, and it must not raise.
  void missingLinkedComboLeavesTheComboUnfilled() {
    auto* id = controls_->AddComboBoxInternalLink(page_.get(), "factorial_id_to_biostar_1", "", 16, 97, 129, false, 0,
                                                  false, "");
    TAPIRegistry reg = Reg();
    controls_->FillComboBoxInternalLink(reg, "factorial_id_to_biostar_1", kIdItems, "Factorial Id.",
                                        "factorial_field_title_1", "Factorial Id.", "Factorial Id.");
    // The combo to be filled may be missing as well; the call then has no effect.
    controls_->FillComboBoxInternalLink(reg, "no_such_combo", kIdItems, "Factorial Id.", "", "", "");
    QCOMPARE(id->count(), 0);
    QCOMPARE(Stored("factorial_id_to_biostar_1"), QString());
  }

  // The old value biostar-id belongs to an ID mapping: the title is filled first in
  // BuildLinkedPair() and still does not take it. Once it has moved, biostar-id is removed from
  // the store.
  void legacyBioStarIdMovesToTheFirstEmptyIdMapping() {
    Seed("biostar-id", "s:company_identifier");
    BuildLinkedPair();
    QCOMPARE(Find<TComboBoxInternalLink>("factorial_id_to_biostar_1")->currentText(), QString("Company Identifier"));
    QCOMPARE(Stored("factorial_id_to_biostar_1"), QString("s:company_identifier"));
    QCOMPARE(Stored("biostar-id"), QString());

    // A second ID mapping finds no old value any more and gets its own default, "id". Had
    // biostar-id stayed in the store, it could be taken over again here.
    controls_->AddComboBoxInternalLink(page_.get(), "factorial_id_to_biostar_2", "", 16, 97, 129, false, 0, false, "");
    TAPIRegistry reg = Reg();
    controls_->FillComboBoxInternalLink(reg, "factorial_id_to_biostar_2", kIdItems, "Factorial Id.", "", "", "");
    QCOMPARE(Stored("factorial_id_to_biostar_2"), QString("s:id"));
  }

  // Without a set width the list is as wide as its longest label plus 40. A width set by hand
  // replaces that, and 0 goes back to measuring. The result does not fall below the width of the
  // combo, which is why the single short item "x" gives 60.
  void dropDownWidth() {
    auto* combo = controls_->AddComboBoxInternalLink(page_.get(), "wide", "", 16, 22, 60, false, 0, false, "");
    TAPIRegistry reg = Reg();
    const QString longLabel = "A rather long custom field label";
    controls_->FillComboBoxInternalLink(reg, "wide", "x#1;" + longLabel + "#2", "", "", "", "");
    QCOMPARE(combo->CalcDropDownWidth(), QFontMetricsF(combo->font()).horizontalAdvance(longLabel) + 40);
    combo->SetDropDownWidth(333);
    QCOMPARE(combo->CalcDropDownWidth(), 333.0);
    combo->SetDropDownWidth(0);
    combo->clear();
    combo->addItem("x");
    QCOMPARE(combo->CalcDropDownWidth(), 60.0);
  }

  // Building a page over stored values must not write: it succeeds while another program holds
  // the store's write lock (any write would wait for it and fail).
  void loadingStoredValuesWritesNothing() {
    // Run twice with the same names. The first run finds no values and writes seven defaults, the
    // second has to find them all. This includes the start time 00:00: were its 0 not stored, or
    // taken for missing, the second run would have to write.
    auto buildAll = [this] {
      TAPIRegistry reg = Reg();
      controls_->AddEdit(reg, page_.get(), "name", "Name", "dflt", 0, 0, 100, false);
      controls_->AddEdit(reg, page_.get(), "key", "Key", "pw", 0, 40, 100, true);
      controls_->AddEditNumeric(reg, page_.get(), "port", "Port", "9922", 0, 80, 100, false, 5);
      controls_->AddCheckBox(reg, page_.get(), "enabled", "Enable", true, 0, 120, 100);
      controls_->AddTimeEdit(reg, page_.get(), "start", "Start", 0, 160, 100, QTime(0, 0), QTime(0, 0));
      controls_->AddComboBox(reg, page_.get(), "auth", "Auth", "None;Basic", 0, 200, 100, "Basic");
      controls_->AddOpenDialogButton(reg, page_.get(), "file", "/tmp/x.txt", 0, 240, 100,
                                     TOpenDialog_File_or_Directory::OD_File);
    };
    buildAll();
    const auto first = StoredSettings();
    QCOMPARE(first.size(), std::size_t(8));  // the security string and the seven values

    // Without a new page the lookups below could find the controls of the first run instead of the
    // loaded ones.
    NewPage();
    // Held to the end of the test, so a write by any builder in the second run would raise out of
    // buildAll().
    testsupport::StoreWriteLock otherWriter(store_->path());
    buildAll();
    QCOMPARE(Find<QLineEdit>("key")->text(), QString("pw"));
    QCOMPARE(Find<QTimeEdit>("start")->time(), QTime(0, 0));
    QCOMPARE(Find<QComboBox>("auth")->currentText(), QString("Basic"));
    QVERIFY(StoredSettings() == first);
  }

  // A write that fails shows the store's message; the control keeps what the user typed and
  // the store its old value. A builder's default write raises to the caller.
  void failingWriteShowsTheStoreMessage() {
    guitest::InstalledDoubles doubles;
    QLineEdit* edit = Edit("factorial-api-name-1", "", false);
    // Stored before the lock is taken, so that there is an old value which the failed write has to
    // leave alone.
    edit->setText("old");
    QString storeMessage;
    {
      // The lock lasts until the end of this block; the check of the stored value after it runs
      // with the store free again.
      testsupport::StoreWriteLock otherWriter(store_->path());
      try {
        // A write that is bound to fail supplies the store's own message, so the test does not
        // depend on its wording.
        TAPIRegistry::SetString(Parameters::ConfigKey, "probe", "x");
      } catch (const std::exception& e) {
        storeMessage = QString::fromStdString(e.what());
      }
      // The write happens in a slot, where no caller could catch the exception, so it ends in a
      // single error dialog. The edit is not set back to "old".
      edit->setText("new");
      QVERIFY(!storeMessage.isEmpty());
      QCOMPARE(doubles.dialogs().Texts(), QStringList{storeMessage});
      QCOMPARE(doubles.dialogs().messages.front().kind, TDialogs::Kind::Error);
      QCOMPARE(edit->text(), QString("new"));

      // A builder is called directly and so can raise: the missing "start" makes it write its
      // default, which fails under the lock.
      TAPIRegistry reg = Reg();
      QVERIFY_THROWS_EXCEPTION(std::exception, controls_->AddTimeEdit(reg, page_.get(), "start", "Start", 0, 0, 100,
                                                                      QTime(0, 2), QTime(0, 0)));
    }
    QCOMPARE(Stored("factorial-api-name-1"), QString("s:old"));
  }
};

QTEST_MAIN(TRegControlsTest)
#include "TRegControlsTest.moc"
