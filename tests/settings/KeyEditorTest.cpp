// The per-device key editor and the start-date dialog, driven as the administrator would through
// the scripted dialogs; what they store is read back through the readers the punch job uses.
#include <QCheckBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPushButton>
#include <QTimeEdit>
#include <QtTest>

#include "DateUtils.h"
#include "TDeviceBlock.h"
#include "settings/DeviceTestSupport.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

using devicetest::Choose;
using devicetest::Conf;
using devicetest::Json;
using devicetest::Setting;
using devicetest::Snapshot;

namespace {

// Drives the modal key editor and the start-date dialog from scripts and checks what they return
// and store. A test queues a script in the installed doubles, then opens the dialog through a
// static call that blocks; the script runs inside that call, so it must be queued first.
// Afterwards the test looks at the returned JSON body and at the settings, either raw or through
// the TDeviceBlock readers. init gives every test row a fresh store, so rows can't influence one
// another. A failed check inside a script leaves the script's lambda but not the test function,
// which goes on after the dialog.
const char* kDevice = "7";
const QStringList kLabels = {"In", "Out", "Lunch", "Back", "Trip \"A\"", "Site\\B"};

// A script for the key editor: runs `fill` on it and closes it with `result`.
guitest::ScriptedDialogs::DialogScript EditorScript(std::function<void(TFDeviceParameters&)> fill,
                                                    int result = QDialog::Accepted) {
  // The cast is unchecked, so the script has to run on the dialog it was written for. The result
  // is returned even when a check inside fill failed, so the dialog still closes and the test can
  // end.
  return [fill = std::move(fill), result](QDialog& dialog) {
    fill(static_cast<TFDeviceParameters&>(dialog));
    return result;
  };
}

// Returns the JSON body for the device, or an empty string when the editor was cancelled or closed
// without a change. The labels go to keys 1 to 6 in list order, so key 5 is Trip "A"; the higher
// keys have none.
QString OpenEditor(bool active = true, const QString& mode = "1", int fixedCode = 1) {
  const auto keys = devicetest::Keys(kLabels);
  return TFDeviceParameters::Execute_SelectEditFullDeviceParameters(nullptr, kDevice, "Entrance", mode, fixedCode,
                                                                    false, keys, active, devicetest::Lists(), true, 16);
}

// Gives null when the dialog has no child of that type and name. Most callers dereference the
// result at once, so a widget renamed in the editor crashes the test instead of failing a
// comparison.
template <class T>
T* Child(QDialog& dialog, const QString& name) {
  return dialog.findChild<T*>(name);
}
// The combos carry the same names as the settings values they edit: key 3 with "_url" gives
// 7_tnakey_3_url. The 7 is written out here and has to match kDevice.
QComboBox* KeyCombo(QDialog& dialog, int key, const char* suffix) {
  return Child<QComboBox>(dialog, QString("7_tnakey_%1%2").arg(key).arg(suffix));
}

}  // namespace

class KeyEditorTest : public QObject {
  Q_OBJECT
 private slots:
  // Set once for the whole run, before any data table is built, because the start-date rows expect
  // Madrid's offsets of +01:00 in winter and +02:00 in summer.
  void initTestCase() { zone_ = std::make_unique<ScopedZone>("Europe/Madrid"); }

  // Qt Test calls this before every data row, not just once per test function. The store is
  // created before the doubles.
  void init() {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion, "", 1);
    store_ = std::make_unique<testsupport::TempStore>();
    doubles_ = std::make_unique<guitest::InstalledDoubles>();
  }
  // Releases in the reverse order of init, so the doubles are gone before the store they worked
  // on.
  void cleanup() {
    doubles_.reset();
    store_.reset();
  }

  // A choice in a key's combo is stored so that the readers give the punch job that mapping.
  void aChosenEntryReadsBackThroughTheReaders_data() {
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("leave");
    QTest::addColumn<QString>("location");
    QTest::addColumn<int>("obs");
    // Key 3 is stored as Clock-Out, leave type 55 and location 3 beforehand.
    QTest::newRow("clock-in office") << "_url" << "Clock-In \"Office\"" << "in" << "office" << "55" << "3" << 0;
    // The toggle has no id. The stored mapping is Clock-Out, so this row proves that a new url
    // replaces the old one.
    QTest::newRow("toggle") << "_url" << "In/Out" << "io" << "" << "55" << "3" << 0;
    QTest::newRow("break configuration") << "_url" << "Lunch" << "start" << "7" << "55" << "3" << 0;
    // A unified break shares the url "start" with an ordinary break configuration; the id alone
    // tells them apart.
    QTest::newRow("unified break") << "_url" << "Meal [unify]" << "start" << "%unify_breaks_1%" << "55" << "3" << 0;
    QTest::newRow("project") << "_url" << "Alpha" << "pj-start" << "p12" << "55" << "3" << 0;
    // The entry text includes the indent that places it under its project. Its id s40p12 ends in
    // p12, the id of Alpha two rows of data further up.
    QTest::newRow("subproject") << "_url" << "   > Design" << "pj-start" << "s40p12" << "55" << "3" << 0;
    QTest::newRow("project with a number id") << "_url" << "Beta" << "pj-start" << "p13" << "55" << "3" << 0;
    // Clears the url and id but leaves the leave type and location, which belong to other combos.
    QTest::newRow("no use") << "_url" << "<no use>" << "" << "" << "55" << "3" << 0;
    QTest::newRow("leave type none") << "_leave_type_id" << "<none>" << "out" << "" << "" << "3" << 0;
    QTest::newRow("location none") << "_location_id" << "<none>" << "out" << "" << "55" << "" << 0;
    QTest::newRow("device name") << "_observation" << "Send Device Name" << "out" << "" << "55" << "3" << 2;
  }
  void aChosenEntryReadsBackThroughTheReaders() {
    QFETCH(QString, suffix);
    QFETCH(QString, entry);
    // All three values are stored before the editor opens, so a row that changes one combo also
    // shows that the values of the others survive.
    Conf("7_tnakey_3_url", "out");
    Conf("7_tnakey_3_leave_type_id", "55");
    Conf("7_tnakey_3_location_id", "3");
    doubles_->dialogs().dialogScripts.push_back(
        EditorScript([&](TFDeviceParameters& d) { QVERIFY(Choose(KeyCombo(d, 3, suffix.toLatin1()), entry)); }));
    // A non-empty body is the sign that the editor was accepted with a change.
    QVERIFY(!OpenEditor().isEmpty());
    QFETCH(QString, url);
    QFETCH(QString, id);
    QFETCH(QString, leave);
    QFETCH(QString, location);
    QFETCH(int, obs);
    QCOMPARE(QString::fromStdString(TDeviceBlock::GetTnaKey_URL(kDevice, "3")), url);
    QCOMPARE(QString::fromStdString(TDeviceBlock::GetTnaKey_ID(kDevice, "3")), id);
    QCOMPARE(QString::fromStdString(TDeviceBlock::GetTnaKey_LeaveTypeID(kDevice, "3")), leave);
    QCOMPARE(QString::fromStdString(TDeviceBlock::GetTnaKey_LocationID(kDevice, "3")), location);
    QCOMPARE(TDeviceBlock::GetTnaKey_OBS(kDevice, "3"), obs);
  }

  // The stored mapping selects the combos' entries when the editor opens; one that is not
  // offered shows the first entry and stays stored while nothing changes it.
  void theEditorOpensOnTheStoredMapping() {
    Conf("7_tnakey_2_url", "pj-start");
    Conf("7_tnakey_2_id", "s40p12");
    Conf("7_tnakey_4_url", "start");
    Conf("7_tnakey_4_id", "99");  // a break configuration no longer offered
    // The observation is an integer value, unlike the url and id, which are texts. The value 1
    // selects the entry at index 1, Send Event Info.
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "7_tnakey_2_observation", 1);
    TAPIRegistry::SetString(Parameters::ConfigKey, "7_tnakey_5_observation", "2");  // not an integer: 0
    // Compared again after the editor closes, to show that opening and accepting leaves even the
    // values it can't show untouched.
    const QStringList before = Snapshot();
    doubles_->dialogs().dialogScripts.push_back(EditorScript([](TFDeviceParameters& d) {
      QCOMPARE(d.windowTitle(), QString("Entrance (7) - ACTIVE"));
      QCOMPARE(KeyCombo(d, 2, "_url")->currentText(), QString("   > Design"));
      QCOMPARE(KeyCombo(d, 4, "_url")->currentText(), QString("<no use>"));
      QCOMPARE(KeyCombo(d, 2, "_observation")->currentText(), QString("Send Event Info"));
      QCOMPARE(KeyCombo(d, 5, "_observation")->currentIndex(), 0);
      // Key 16 is the last row: it exists without any stored mapping, while a lookup for key 17
      // finds no combo.
      QCOMPARE(KeyCombo(d, 16, "_url")->currentText(), QString("<no use>"));
      QVERIFY(KeyCombo(d, 17, "_url") == nullptr);
      QCOMPARE(Child<QLineEdit>(d, "TnaDeviceLabel_1")->text(), QString("In"));
      QCOMPARE(Child<QLineEdit>(d, "TnaDeviceLabel_9")->text(), QString());
      // Key 0 has a mapping but no label to edit, even on an active device.
      QVERIFY(!Child<QLineEdit>(d, "TnaDeviceLabel_0")->isEnabled());
      QVERIFY(Child<QLineEdit>(d, "TnaDeviceLabel_1")->isEnabled());
      // Filling the combos must not count as a change, although key 4 shows <no use> where a break
      // is stored. Otherwise accepting would overwrite that break.
      QVERIFY(!d.TnaModified());
    }));
    QCOMPARE(OpenEditor(), QString());
    QCOMPARE(Snapshot(), before);
  }

  // Changing one location stores only that value and still sends every label.
  void oneChangeStoresOnlyItsValueAndTheBodyCarriesAllLabels() {
    Conf("7_tnakey_1_url", "in");
    const QStringList before = Snapshot();
    doubles_->dialogs().dialogScripts.push_back(
        EditorScript([](TFDeviceParameters& d) { QVERIFY(Choose(KeyCombo(d, 6, "_location_id"), "HQ")); }));
    const Json body = Json::parse(OpenEditor().toStdString());
    // The expected state is built from the earlier snapshot plus one entry, so any extra value
    // written by the editor fails the comparison. HQ is location 3. Sorting puts the added entry
    // where the snapshot lists it.
    QStringList expected = before;
    expected << "7_tnakey_6_location_id=3/0";
    expected.sort();
    QCOMPARE(Snapshot(), expected);
    const Json& tna = body["Device"]["tna"];
    // The first 30 characters of the raw text fix what a member lookup can't show: mode comes
    // first inside tna, and it is the text "1", not a number.
    QCOMPARE(QString::fromStdString(body.dump()).left(30), QString("{\"Device\":{\"tna\":{\"mode\":\"1\",\""));
    QCOMPARE(tna["fixed_code"].get<int>(), 1);
    QCOMPARE(tna["required"].get<bool>(), false);
    // Keys 1 to 16 are sent, so key n is at index n - 1: index 4 is key 5 and index 15 is key 16,
    // whose missing label goes out as an empty text. Key 0 is not in the list.
    QCOMPARE(tna["tna_keys"].size(), std::size_t(16));
    QCOMPARE(tna["tna_keys"][4]["label"].get<std::string>(), std::string("Trip \"A\""));
    QCOMPARE(tna["tna_keys"][5]["label"].get<std::string>(), std::string("Site\\B"));
    QCOMPARE(tna["tna_keys"][15]["label"].get<std::string>(), std::string());
  }

  // A typed label reaches the device through the body; the undo button gives back the label the
  // device had.
  void typedLabelsAreSentAndUndoGivesBackTheDevicesLabel() {
    // Both labels are changed but just key 2 is undone, so the test also shows that undo leaves
    // the other rows alone.
    doubles_->dialogs().dialogScripts.push_back(EditorScript([](TFDeviceParameters& d) {
      for (const char* name : {"TnaDeviceLabel_1", "TnaDeviceLabel_2"}) {
        QLineEdit* label = Child<QLineEdit>(d, name);
        // keyClicks adds to the text already there, so without the clear the label would become
        // "InGate". The key events also make the line edit emit textEdited, which setText does
        // not.
        label->clear();
        QTest::keyClicks(label, "Gate");
      }
      Child<QAction>(d, "TnaKey_UndoChange_2")->trigger();
      QCOMPARE(Child<QLineEdit>(d, "TnaDeviceLabel_2")->text(), QString("Out"));
      QVERIFY(d.TnaModified());
    }));
    const Json labels = Json::parse(OpenEditor().toStdString())["Device"]["tna"]["tna_keys"];
    QCOMPARE(labels[0]["label"].get<std::string>(), std::string("Gate"));
    QCOMPARE(labels[1]["label"].get<std::string>(), std::string("Out"));
    // Labels belong to the device: they travel in the body and leave nothing in the settings.
    QCOMPARE(Snapshot(), QStringList());
  }

  // Header combos give one choice to every key, 0 to 16, and show no selection afterwards.
  void aHeaderChoiceSetsEveryKey_data() {
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("observation") << "ObsToFactorial" << "Send Device Name" << "_observation";
    QTest::newRow("location") << "LocationToFactorial" << "HQ" << "_location_id";
  }
  void aHeaderChoiceSetsEveryKey() {
    QFETCH(QString, header);
    QFETCH(QString, entry);
    QFETCH(QString, suffix);
    doubles_->dialogs().dialogScripts.push_back(EditorScript([&](TFDeviceParameters& d) {
      QComboBox* all = Child<QComboBox>(d, header);
      QVERIFY(Choose(all, entry));
      // Read right after the choice, while the dialog is still open: the header has already passed
      // the entry on and cleared itself.
      QCOMPARE(all->currentIndex(), -1);
    }));
    QVERIFY(!OpenEditor().isEmpty());
    // Includes key 0, which has mapping combos though its label is disabled. The suffix of the row
    // picks the reader to ask; Send Device Name reads back as 2 and HQ as location 3.
    for (int key = 0; key <= 16; ++key) {
      const std::string k = std::to_string(key);
      if (suffix == "_observation") QCOMPARE(TDeviceBlock::GetTnaKey_OBS(kDevice, k), 2);
      if (suffix == "_location_id") QCOMPARE(TDeviceBlock::GetTnaKey_LocationID(kDevice, k), std::string("3"));
    }
  }

  // Cancel after a change asks; No shows the editor again with the change, Yes drops it.
  void cancellingAChangeAsksAndKeepsItOnNo() {
    auto& dialogs = doubles_->dialogs();
    // Scripts and answers are used up in step: the first Rejected meets the answer false and
    // brings the editor back for the second script, whose Rejected meets true and ends the call.
    dialogs.dialogScripts.push_back(EditorScript(
        [](TFDeviceParameters& d) { QVERIFY(Choose(KeyCombo(d, 2, "_url"), "Clock-Out")); }, QDialog::Rejected));
    dialogs.dialogScripts.push_back(EditorScript(
        [](TFDeviceParameters& d) {
          QCOMPARE(KeyCombo(d, 2, "_url")->currentText(), QString("Clock-Out"));
          QVERIFY(d.TnaModified());
        },
        QDialog::Rejected));
    dialogs.yesNoAnswers = {false, true};
    QCOMPARE(OpenEditor(), QString());
    QCOMPARE(dialogs.questions, QStringList(2, "Changes made to the device configuration will be lost.\r\nAre you sure?"));
    QCOMPARE(dialogs.dialogsShown.size(), 2);
    QCOMPARE(Setting("7_tnakey_2_url"), std::string());
    // An empty text would also fit a value that was stored empty, so this checks that no value was
    // written at all.
    QVERIFY(!TAPIRegistry::OpenExisting(Parameters::ConfigKey)->ValueExists("7_tnakey_2_url"));
  }

  // An inactive device: INACTIVE caption, labels, mode and switch disabled, no row moves, no
  // labels in the body; its mapping is still stored.
  void anInactiveDeviceStillStoresItsMapping() {
    doubles_->dialogs().dialogScripts.push_back(EditorScript([](TFDeviceParameters& d) {
      QVERIFY(d.windowTitle().endsWith(" - INACTIVE"));
      QVERIFY(!Child<QLineEdit>(d, "TnaDeviceLabel_3")->isEnabled());
      QVERIFY(!Child<QComboBox>(d, "TnaMode")->isEnabled());
      QVERIFY(!Child<QCheckBox>(d, "TnaRequired")->isEnabled());
      // The row move is refused because it would renumber labels, which can't be changed on an
      // inactive device.
      QVERIFY(!d.MoveRow(5, 2));
      QVERIFY(Choose(KeyCombo(d, 1, "_url"), "Clock-In"));
    }));
    const Json body = Json::parse(OpenEditor(false).toStdString());
    // The member is still present as an empty array, and the body is returned because the mapping
    // changed.
    QCOMPARE(body["Device"]["tna"]["tna_keys"], Json::array());
    QCOMPARE(Setting("7_tnakey_1_url"), std::string("in"));
  }

  // Mode 4 shows the fixed key and hides the switch, mode 1 the other way round.
  void theModeDecidesWhichHeaderControlShows_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("fixedShown");
    QTest::addColumn<bool>("switchShown");
    QTest::newRow("fixed") << "4" << true << false;
    QTest::newRow("by user") << "1" << false << true;
    QTest::newRow("by schedule") << "2" << false << false;
  }
  void theModeDecidesWhichHeaderControlShows() {
    QFETCH(QString, mode);
    QFETCH(bool, fixedShown);
    QFETCH(bool, switchShown);
    doubles_->dialogs().dialogScripts.push_back(EditorScript([&](TFDeviceParameters& d) {
      // The mode text is used as the combo's index, so "4" selects the entry at index 4.
      QCOMPARE(Child<QComboBox>(d, "TnaMode")->currentIndex(), mode.toInt());
      // isVisibleTo asks whether the widget would show if the dialog did, so the answer doesn't
      // depend on the dialog being on screen.
      QCOMPARE(Child<QComboBox>(d, "TnaFixedCode")->isVisibleTo(&d), fixedShown);
      QCOMPARE(Child<QCheckBox>(d, "TnaRequired")->isVisibleTo(&d), switchShown);
      // The fixed code is loaded in the modes that hide it too, so switching to mode 4 shows the
      // device's own code.
      QCOMPARE(Child<QComboBox>(d, "TnaFixedCode")->currentText(), QString("Code 3"));
    }));
    QCOMPARE(OpenEditor(true, mode, 3), QString());
  }

  // Dragging key 5's row onto key 2's gives keys 2 to 5 their new numbers: labels and mappings
  // move together, also a mapping the editor does not offer.
  void aMovedRowTakesItsLabelAndMappingToItsNewKey() {
    // Moving key 5 to 2 shifts the rows between down by one: old 5 becomes 2, old 2 becomes 3, old
    // 3 becomes 4 and old 4 becomes 5. Keys 1 and 6 stay outside the range.
    Conf("7_tnakey_2_url", "in");
    Conf("7_tnakey_3_url", "start");
    Conf("7_tnakey_3_id", "99");  // not offered: the row shows <no use>
    Conf("7_tnakey_5_url", "out");
    Conf("7_tnakey_5_location_id", "3");
    doubles_->dialogs().dialogScripts.push_back(EditorScript([](TFDeviceParameters& d) {
      QVERIFY(d.MoveRow(5, 2));
      QCOMPARE(Child<QLineEdit>(d, "TnaDeviceLabel_2")->text(), QString("Trip \"A\""));
    }));
    const Json body = Json::parse(OpenEditor().toStdString());
    const Json& labels = body["Device"]["tna"]["tna_keys"];
    QCOMPARE(labels[1]["label"].get<std::string>(), std::string("Trip \"A\""));
    QCOMPARE(labels[2]["label"].get<std::string>(), std::string("Out"));
    QCOMPARE(labels[4]["label"].get<std::string>(), std::string("Back"));
    QCOMPARE(TDeviceBlock::GetTnaKey_URL(kDevice, "2"), std::string("out"));
    QCOMPARE(TDeviceBlock::GetTnaKey_LocationID(kDevice, "2"), std::string("3"));
    QCOMPARE(TDeviceBlock::GetTnaKey_URL(kDevice, "3"), std::string("in"));
    QCOMPARE(TDeviceBlock::GetTnaKey_URL(kDevice, "4"), std::string("start"));
    // Break 99 can't be read back from the combo, which shows <no use>, so the move has to carry
    // the stored id itself.
    QCOMPARE(TDeviceBlock::GetTnaKey_ID(kDevice, "4"), std::string("99"));
    // Old key 4 had no mapping, so the "out" and location 3 formerly stored for key 5 must be
    // cleared, not left behind.
    QCOMPARE(TDeviceBlock::GetTnaKey_URL(kDevice, "5"), std::string(""));
    QCOMPARE(TDeviceBlock::GetTnaKey_LocationID(kDevice, "5"), std::string(""));
  }

  // A device whose T&A settings cannot be read (no mode): a clear message, and the editor
  // cannot be confirmed, so nothing is stored even after a change.
  void aDeviceWithoutTnaSettingsCannotBeConfirmed_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("no mode") << "";
    QTest::newRow("not a number") << "x";
    QTest::newRow("out of range") << "9";
  }
  void aDeviceWithoutTnaSettingsCannotBeConfirmed() {
    QFETCH(QString, mode);
    const QStringList before = Snapshot();
    // The script ends with Accepted despite the disabled button, so the empty result below doesn't
    // rest on the button alone.
    doubles_->dialogs().dialogScripts.push_back(EditorScript([](TFDeviceParameters& d) {
      QVERIFY(!Child<QPushButton>(d, "btnOk")->isEnabled());
      // The outcome of the choice is not checked; the test has to hold whether or not the combo
      // takes it.
      Choose(Child<QComboBox>(d, "TnaMode"), "Fixed");
    }));
    doubles_->dialogs().yesNoAnswers = {true};
    QCOMPARE(OpenEditor(true, mode), QString());
    QCOMPARE(Snapshot(), before);
    const QStringList texts = doubles_->dialogs().Texts();
    QCOMPARE(texts.size(), 1);
    // Fixes just the prefix naming the method; the wording after it may change freely.
    QVERIFY2(texts.front().startsWith("Error on \"TFDeviceParameters.Execute_SelectEditFullDeviceParameters\": "),
             qPrintable(texts.front()));
  }

  // The editor reopens at the size it was left; the first time at 890 by 550.
  void theEditorReopensAtItsLastSize() {
    // Two scripts are queued for two calls: the first resizes the editor and the second sees the
    // result. The size is kept although no mapping was changed.
    doubles_->dialogs().dialogScripts.push_back(EditorScript([](TFDeviceParameters& d) {
      QCOMPARE(d.size(), QSize(890, 550));
      d.resize(700, 400);
    }));
    doubles_->dialogs().dialogScripts.push_back(
        EditorScript([](TFDeviceParameters& d) { QCOMPARE(d.size(), QSize(700, 400)); }));
    OpenEditor();
    OpenEditor();
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "FDevSCT.Width"), 700);
    QCOMPARE(TAPIRegistry::GetInteger(Parameters::ConfigKey, "FDevSCT.Height"), 400);
  }

  // The start-date dialog shows the proposal in local time (today and now when it is no moment)
  // and returns the chosen moment with the local offset.
  void theStartDateDialogProposesAndReturnsLocalMoments_data() {
    QTest::addColumn<QString>("proposal");
    QTest::addColumn<QString>("shownDate");
    QTest::addColumn<QString>("shownTime");
    // On 1 March Madrid is at +01:00, so 09:05:30 UTC shows as 10:05:30. In the next row 23:30 at
    // -02:00 is 01:30 UTC on the following day, and +02:00 in July makes it 03:30 on 2 July.
    QTest::newRow("utc moment") << "2024-03-01T09:05:30.00Z" << "2024-03-01" << "10:05:30";
    QTest::newRow("offset moment") << "2024-07-01T23:30:00.000-02:00" << "2024-07-02" << "03:30:00";
    // An empty shownTime skips the time check, since the current time can't be known in advance.
    QTest::newRow("never set") << "--" << QDate::currentDate().toString("yyyy-MM-dd") << "";
    QTest::newRow("empty") << "" << QDate::currentDate().toString("yyyy-MM-dd") << "";
  }
  void theStartDateDialogProposesAndReturnsLocalMoments() {
    QFETCH(QString, proposal);
    QFETCH(QString, shownDate);
    QFETCH(QString, shownTime);
    doubles_->dialogs().dialogScripts.push_back(EditorScript([&](QDialog& d) {
      QCOMPARE(d.windowTitle(), QString("541"));
      QCOMPARE(Child<QDateEdit>(d, "DateEdit")->date().toString("yyyy-MM-dd"), shownDate);
      if (!shownTime.isEmpty()) QCOMPARE(Child<QTimeEdit>(d, "TimeEdit")->text(), shownTime);
      // Summer time starts in Madrid on this very day, before 08:15. The result must therefore
      // carry +02:00, taken from the chosen moment and not from a proposal in winter.
      Child<QDateEdit>(d, "DateEdit")->setDate(QDate(2024, 3, 31));
      Child<QTimeEdit>(d, "TimeEdit")->setTime(QTime(8, 15, 0));
    }));
    // The call reads the proposal from this variable and writes the chosen moment back into it.
    QString moment = proposal;
    QVERIFY(TFDeviceParameters::Execute_StartReadingDateFrom(nullptr, "541", moment));
    QCOMPARE(moment, QString("2024-03-31T08:15:00.000+02:00"));
  }

  // No script is queued here, so nothing accepts the dialog.
  void aCancelledStartDateDialogAnswersFalse() {
    QString moment = "2024-03-01T09:05:30.000Z";
    QVERIFY(!TFDeviceParameters::Execute_StartReadingDateFrom(nullptr, "541", moment));
  }

 private:
  // Members are destroyed in reverse order, so the zone outlives the store and the doubles.
  std::unique_ptr<ScopedZone> zone_;
  std::unique_ptr<testsupport::TempStore> store_;
  std::unique_ptr<guitest::InstalledDoubles> doubles_;
};

// QTEST_MAIN creates the QApplication that widgets need. The moc include below it is required
// because the class with Q_OBJECT is defined in this source file.
QTEST_MAIN(KeyEditorTest)
#include "KeyEditorTest.moc"
