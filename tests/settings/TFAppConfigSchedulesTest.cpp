// The job schedule sections: the main window's three jobs on a fresh settings key write their
// start time, period, description and enable box at once; the period's minimum; a stored period
// below it is shown as it is; the description is written at every build.
#include <QCheckBox>
#include <QLabel>
#include <QTimeEdit>
#include <QtTest>
#include <memory>

#include "TFAppConfig.h"
#include "settings/StoredSettings.h"
#include "support/TestSupport.h"

using guitest::Stored;
using guitest::StoredSettings;

// Builds job schedule sections on a bare TFAppConfig, without the main window or a server, and
// compares the edit fields with the stored values. The time edits carry the name of the value they
// write, so one name finds both the field and its setting. Stored() gives the kind as a prefix,
// "i:" for an integer and "s:" for a string, and times are stored as whole minutes, so 12:00 is
// "i:720". Every test and data row starts with a new store and a new frame, created in that order
// and destroyed in reverse.
class TFAppConfigSchedulesTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testsupport::TempStore> store_;
  // Declared after store_ so that it is also destroyed first when the test object goes away. The
  // frame must not outlive the store it writes to.
  std::unique_ptr<TFAppConfig> frame_;

  // The main window's three job schedules, in its order.
  void AddMainWindowJobs() {
    // The first two numbers are the period in hours and minutes, the last two the start time in
    // the same form. An empty box name with false before it gives a section without an enable box.
    frame_->TimerPeriodically_Afegir("refresh-punch", "Refresh punch", 0, 5, false, "", false, 0, 0);
    // The start of 00:02 is the only one that is not midnight, which lets the tests tell a written
    // start time from a zero.
    frame_->TimerPeriodically_Afegir("refresh-users", "Refresh users", 0, 30, false, "", false, 0, 2);
    frame_->TimerPeriodically_Afegir("websocket-events-refresh", "Refresh Web Socket Events", 12, 0, true,
                                     "enable-websocket-event-refresh", false, 0, 0);
  }

  QTimeEdit* TimeEdit(const QString& name) { return frame_->findChild<QTimeEdit*>(name); }

 private slots:
  void init() {
    // The store has to be in place before the key is prepared in it, and the key before the frame,
    // whose constructor already builds the BioStar 2 section.
    store_ = std::make_unique<testsupport::TempStore>();
    guitest::PrepareSettingsKey();
    frame_ = std::make_unique<TFAppConfig>();
  }
  void cleanup() {
    // The reverse of init(): the frame goes while its store still exists.
    frame_.reset();
    store_.reset();
  }

  void mainWindowJobsOnAFreshKey_data() {
    // Titles are the description in capitals, while the stored description keeps its own case.
    QTest::addColumn<QString>("job");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("period");
    QTest::addColumn<QString>("description");
    QTest::newRow("punches from midnight every 5 minutes")
        << "refresh-punch" << "REFRESH PUNCH" << "i:0" << "i:5" << "s:Refresh punch";
    QTest::newRow("users from 00:02 every 30 minutes")
        << "refresh-users" << "REFRESH USERS" << "i:2" << "i:30" << "s:Refresh users";
    // 12 hours and 0 minutes become 12 * 60 = 720.
    QTest::newRow("web socket events every 12 hours")
        << "websocket-events-refresh" << "REFRESH WEB SOCKET EVENTS" << "i:0" << "i:720" << "s:Refresh Web Socket Events";
  }
  void mainWindowJobsOnAFreshKey() {
    QFETCH(QString, job);
    QFETCH(QString, title);
    QFETCH(QString, start);
    QFETCH(QString, period);
    QFETCH(QString, description);
    // All three jobs are added for every row, so a job's values are also shown not to be disturbed
    // by its neighbours.
    AddMainWindowJobs();
    // Read right after building: the defaults are stored without any change by the user.
    QCOMPARE(Stored(job + "-timer-periodically-start-time"), start);
    QCOMPARE(Stored(job + "-timer-periodically-repetitions"), period);
    QCOMPARE(Stored(job + "-timer-periodically-descripcio"), description);

    auto* section = frame_->findChild<QFrame*>("LBI_" + job);
    QVERIFY(section);
    QCOMPARE(section->height(), 76);
    // New sections start hidden, and it is up to the access control to show them.
    QVERIFY(section->isHidden());
    QCOMPARE(section->findChild<QLabel*>("LBI_" + job + "_title")->text(), title);
    // The field must sit inside its own job's section, not merely exist somewhere in the frame.
    QCOMPARE(TimeEdit(job + "-timer-periodically-start-time")->parent(), section);
    QCOMPARE(section->findChild<QLabel*>(job + "-timer-periodically-repetitions_label")->text(), QString("Repeat each"));
    QCOMPARE(section->findChild<QLabel*>(job + "-timer-periodically-start-time_label")->text(), QString("Start Time (hh:mm)"));
  }

  void onlyTheThirdJobHasAnEnableBox() {
    AddMainWindowJobs();
    auto* box = frame_->findChild<QCheckBox*>("enable-websocket-event-refresh");
    QVERIFY(box);
    QCOMPARE(box->parent(), frame_->findChild<QFrame*>("LBI_websocket-events-refresh"));
    QCOMPARE(box->text(), QString("Enable"));
    QVERIFY(!box->isChecked());
    // The unchecked state is written as 0 at build time, before the box is touched.
    QCOMPARE(Stored("enable-websocket-event-refresh"), QString("i:0"));
    QCOMPARE(frame_->findChildren<QCheckBox*>().size(), 1);
    // Three sections in order, each with its four values (three without the box), and the
    // security string: nothing else is written.
    QCOMPARE(StoredSettings().size(), std::size_t(1 + 3 + 3 + 4));
    // After the frame's own BioStar 2 section.
    QCOMPARE(frame_->Components().size(), std::size_t(4));
    // Index 0 is the section the frame makes for itself, so the jobs start at 1 in the order in
    // which they were added.
    QCOMPARE(frame_->Components()[0]->objectName(), QString("LBI_bs2_api"));
    QCOMPARE(frame_->Components()[3]->objectName(), QString("LBI_websocket-events-refresh"));
    // A click is stored at once; there is no separate save step.
    box->click();
    QCOMPARE(Stored("enable-websocket-event-refresh"), QString("i:1"));
  }

  void changesAreStoredAsMinutesWithThePeriodAtLeastOneMinute_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QTime>("set");
    QTest::addColumn<QTime>("shown");
    QTest::addColumn<QString>("after");
    // Zero would be a period with no length, so the field corrects itself to one minute and the
    // corrected value is what gets stored.
    QTest::newRow("period 00:00 jumps to 00:01") << "refresh-users-timer-periodically-repetitions" << QTime(0, 0) << QTime(0, 1) << "i:1";
    // 1 * 60 + 15 = 75.
    QTest::newRow("period 01:15") << "refresh-users-timer-periodically-repetitions" << QTime(1, 15) << QTime(1, 15) << "i:75";
    // The last minute of the day: 23 * 60 + 59 = 1439.
    QTest::newRow("start 23:59") << "refresh-users-timer-periodically-start-time" << QTime(23, 59) << QTime(23, 59) << "i:1439";
    // Midnight is a valid start, so the minimum applies to the period only. This job starts at
    // 00:02, so setting 00:00 is a real change; setting an equal time would send no signal and
    // prove nothing.
    QTest::newRow("start 00:00 allowed") << "refresh-users-timer-periodically-start-time" << QTime(0, 0) << QTime(0, 0) << "i:0";
  }
  void changesAreStoredAsMinutesWithThePeriodAtLeastOneMinute() {
    QFETCH(QString, value);
    QFETCH(QTime, set);
    QFETCH(QTime, shown);
    QFETCH(QString, after);
    AddMainWindowJobs();
    // setTime() sends the change signal as an edit by the user would, and the value is stored from
    // there.
    TimeEdit(value)->setTime(set);
    QCOMPARE(TimeEdit(value)->time(), shown);
    QCOMPARE(Stored(value), after);
  }

  void storedValuesAreShownAndOnlyTheDescriptionIsRewritten() {
    // Written before the section is built, to stand for settings from an earlier run. 0 is below
    // the minimum that the field enforces on a change.
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "refresh-users-timer-periodically-repetitions", 0);
    TAPIRegistry::SetInteger(Parameters::ConfigKey, "refresh-users-timer-periodically-start-time", 125);
    TAPIRegistry::SetString(Parameters::ConfigKey, "refresh-users-timer-periodically-descripcio", "old text");
    // The defaults passed here, 30 minutes and 00:02, must lose against the stored 0 and 125.
    frame_->TimerPeriodically_Afegir("refresh-users", "Refresh users", 0, 30, false, "", false, 0, 2);
    QCOMPARE(TimeEdit("refresh-users-timer-periodically-repetitions")->time(), QTime(0, 0));
    // Showing a period below the minimum must not correct it in the store. The minimum takes
    // effect when the field is changed.
    QCOMPARE(Stored("refresh-users-timer-periodically-repetitions"), QString("i:0"));
    // 125 minutes are 2 * 60 + 5, so 02:05.
    QCOMPARE(TimeEdit("refresh-users-timer-periodically-start-time")->time(), QTime(2, 5));
    QCOMPARE(Stored("refresh-users-timer-periodically-start-time"), QString("i:125"));
    // The description comes from the program and not from the user, so a stored older text is
    // replaced at each build.
    QCOMPARE(Stored("refresh-users-timer-periodically-descripcio"), QString("s:Refresh users"));
  }

  void repeatedScheduleWritesItsFrequencyAndDescription() {
    // This kind of schedule has a frequency but no start time passed: 1 hour and 30 minutes are
    // stored as 90.
    frame_->TimerRepeatedly_Afegir("cleanup", "Clean up", 1, 30);
    QCOMPARE(Stored("cleanup-timer-repeatedly-frequency"), QString("i:90"));
    QCOMPARE(Stored("cleanup-timer-repeatedly-descripcio"), QString("s:Clean up"));
    auto* section = frame_->findChild<QFrame*>("LBI_cleanup");
    QVERIFY(section);
    QCOMPARE(section->height(), 76);
    QCOMPARE(section->findChild<QLabel*>("cleanup-timer-repeatedly-frequency_label")->text(), QString("Frequency (hh:mm)"));
    // The one-minute minimum holds here as well: 00:00 is stored as 1.
    TimeEdit("cleanup-timer-repeatedly-frequency")->setTime(QTime(0, 0));
    QCOMPARE(Stored("cleanup-timer-repeatedly-frequency"), QString("i:1"));
  }
};

// Needs a widget application, which this macro creates because Qt Widgets is in use.
QTEST_MAIN(TFAppConfigSchedulesTest)
#include "TFAppConfigSchedulesTest.moc"
