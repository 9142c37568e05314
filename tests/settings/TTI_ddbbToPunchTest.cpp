// The external databases tab: the source tabs from the store, the values its controls store, the
// layout help, the start-date dialog, the "-" and "+" tabs, the source list, and the connection
// test of an SQLite source configured in the tab (its memo lines, a missing file, a table name
// that is not an identifier). Madrid local time.
#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QtTest>
#include <filesystem>
#include <memory>

#include <soci/soci.h>

#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "TTI_ddbbToPunch.h"
#include "settings/StoredSettings.h"
#include "shared/ScopedZone.h"
#include "support/TestSupport.h"
#include "support/gui/FreshSettings.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

QString Value(const char* value, int n) { return QString("ddbb_to_punch-") + value + "-" + QString::number(n); }

void Store(const QString& name, const QString& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name.toStdString(), value.toStdString());
}

// The start-date dialog's script: the moment chosen, or cancelled; it records the caption.
guitest::ScriptedDialogs::DialogScript ChooseMoment(QDate date, QTime time, bool accept, QString* caption) {
  return [=](QDialog& dialog) {
    *caption = dialog.windowTitle();
    dialog.findChild<QDateEdit*>("DateEdit")->setDate(date);
    dialog.findChild<QTimeEdit*>("TimeEdit")->setTime(time);
    return accept ? QDialog::Accepted : QDialog::Rejected;
  };
}

}  // namespace

class TTI_ddbbToPunchTest : public QObject {
  Q_OBJECT
 private slots:
  void init() {
    zone_ = std::make_unique<ScopedZone>("Europe/Madrid");
    settings_ = std::make_unique<guitest::FreshSettings>();
    guitest::PrepareSettingsKey();
  }
  void cleanup() {
    tab_.reset();
    settings_.reset();
    zone_.reset();
  }

  // Sources 1 and 2 are listed; source 4 lies after the first empty provider. A source without a
  // start moment gets the current one, a stored one stays.
  void theSourcesComeFromTheStore() {
    Store(Value("bbdd-provider", 1), "SQLite");
    Store(Value("bbdd-provider", 2), "MySQL");
    Store(Value("bbdd-provider", 4), "ODBC");
    Store(Value("ultim-llegit", 2), "2024-03-01T08:00:00.000+01:00");
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    Open();
    QCOMPARE(TabTexts(), (QStringList{"1", "2", "-", "+"}));
    const QDateTime stored = QDateTime::fromString(guitest::Stored(Value("ultim-llegit", 1)).mid(2), Qt::ISODateWithMs);
    QVERIFY2(stored >= before && stored <= QDateTime::currentDateTime(), qPrintable(stored.toString()));
    QCOMPARE(guitest::Stored(Value("ultim-llegit", 2)), QString("s:2024-03-01T08:00:00.000+01:00"));
    QCOMPARE(Edit(2, "ultim-llegit")->text(), QString("2024-03-01T08:00:00.000+01:00"));
    QCOMPARE(Combo(2, "bbdd-provider")->currentText(), QString("MySQL"));
    QCOMPARE(guitest::Stored(Value("ultim-llegit", 4)), QString());
  }

  // Building writes nothing but the start moment: no layout or provider until one is chosen.
  void theCombosStoreOnlyAChoice() {
    Store(Value("bbdd-provider", 1), "SQLite");
    Open();
    QCOMPARE(Combo(1, "ddbb_type")->currentIndex(), -1);
    QCOMPARE(guitest::Stored(Value("ddbb_type", 1)), QString());
    Combo(1, "ddbb_type")->setCurrentIndex(1);
    QCOMPARE(guitest::Stored(Value("ddbb_type", 1)), QString("s:002"));
  }

  // Each edit stores its text at every change; the password is stored scrambled.
  void theEditsStoreTheirValues_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("typed");
    QTest::newRow("username") << "username" << "reader";
    QTest::newRow("server") << "server" << "db.example.invalid";
    QTest::newRow("port") << "port" << "5432";
    QTest::newRow("database") << "database" << "/srv/clock.db";
    QTest::newRow("table") << "table" << "punches";
  }
  void theEditsStoreTheirValues() {
    QFETCH(QString, value);
    QFETCH(QString, typed);
    Store(Value("bbdd-provider", 1), "SQLite");
    Open();
    QTest::keyClicks(Edit(1, value.toUtf8().constData()), typed);
    QCOMPARE(guitest::Stored(Value(value.toUtf8().constData(), 1)), "s:" + typed);
  }
  void thePasswordIsStoredScrambled() {
    Store(Value("bbdd-provider", 1), "SQLite");
    Open();
    QLineEdit* password = Edit(1, "password");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QTest::keyClicks(password, "s3cret;'\"");
    const std::string stored = TAPIRegistry::GetString(Parameters::ConfigKey, "ddbb_to_punch-password-1");
    QVERIFY(stored != "s3cret;'\"");
    QCOMPARE(Q(TCrypt::Decode(stored)), QString("s3cret;'\""));
  }

  // The help button adds the text of the layout shown, each click once more; no layout, nothing.
  void theHelpButtonAddsTheLayoutsText_data() {
    QTest::addColumn<int>("layout");
    QTest::addColumn<int>("clicks");
    QTest::addColumn<QString>("memo");
    QTest::newRow("001 once") << 0 << 1 << TTI_ddbbToPunch::LayoutHelp("001");
    QTest::newRow("001 twice") << 0 << 2
                               << TTI_ddbbToPunch::LayoutHelp("001") + "\n" + TTI_ddbbToPunch::LayoutHelp("001");
    QTest::newRow("002") << 1 << 1 << TTI_ddbbToPunch::LayoutHelp("002");
    QTest::newRow("no layout") << -1 << 1 << "";
  }
  void theHelpButtonAddsTheLayoutsText() {
    QFETCH(int, layout);
    QFETCH(int, clicks);
    QFETCH(QString, memo);
    Store(Value("bbdd-provider", 1), "SQLite");
    Open();
    Combo(1, "ddbb_type")->setCurrentIndex(layout);
    for (int click = 0; click < clicks; ++click) {
      QTest::mouseClick(Page(1)->findChild<QToolButton*>("DdbbTypeHelp_1"), Qt::LeftButton);
    }
    QCOMPARE(Memo(1)->toPlainText(), QString(memo).replace("\r\n", "\n"));
  }
  void theLayoutHelpTexts() {
    QCOMPARE(TTI_ddbbToPunch::LayoutHelp("002").split("\r\n").size(), 8);
    QCOMPARE(TTI_ddbbToPunch::LayoutHelp("001").split("\r\n")[5],
             QString("Punch Type = Field \"InOut\" (Bit: \"0/False\"=Clock-in and \"1/True\"=Clock-Out)"));
    QCOMPARE(TTI_ddbbToPunch::LayoutHelp("002").split("\r\n")[3], QString("Database Name = C:\\..\\*.mdb"));
  }

  // A double-click on the start edit opens the start-date dialog with the source number as its
  // caption; a confirmed moment is shown and stored, a cancelled one changes nothing.
  void theStartMomentComesFromTheDateDialog_data() {
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QString>("moment");
    QTest::newRow("confirmed") << true << "2024-03-31T08:15:00.000+02:00";
    QTest::newRow("cancelled") << false << "2024-03-01T08:00:00.000+01:00";
  }
  void theStartMomentComesFromTheDateDialog() {
    QFETCH(bool, accept);
    QFETCH(QString, moment);
    Store(Value("bbdd-provider", 1), "SQLite");
    Store(Value("bbdd-provider", 2), "SQLite");
    Store(Value("ultim-llegit", 2), "2024-03-01T08:00:00.000+01:00");
    Open();
    QString caption;
    settings_->dialogs().dialogScripts.push_back(ChooseMoment(QDate(2024, 3, 31), QTime(8, 15), accept, &caption));
    QTest::mouseDClick(Edit(2, "ultim-llegit"), Qt::LeftButton);
    QCOMPARE(settings_->dialogs().dialogsShown, QStringList{"TFDeviceParameters"});
    QCOMPARE(caption, QString("2"));
    QCOMPARE(Edit(2, "ultim-llegit")->text(), moment);
    QCOMPARE(guitest::Stored(Value("ultim-llegit", 2)), "s:" + moment);
  }

  // "+" adds the next source before "-" with its start moment stored; without a provider it is
  // gone when the tab is built again, its values kept. "-" removes the last source by emptying
  // its provider.
  void thePlusAndMinusTabs() {
    Store(Value("bbdd-provider", 1), "SQLite");
    Open();
    tab_->Sources()->setCurrentIndex(2);
    QCOMPARE(TabTexts(), (QStringList{"1", "2", "-", "+"}));
    QCOMPARE(tab_->Sources()->currentIndex(), 1);
    QVERIFY(guitest::Stored(Value("ultim-llegit", 2)).startsWith("s:"));
    QTest::keyClicks(Edit(2, "server"), "kept");
    Open();
    QCOMPARE(TabTexts(), (QStringList{"1", "-", "+"}));
    QCOMPARE(guitest::Stored(Value("server", 2)), QString("s:kept"));

    Store(Value("bbdd-provider", 2), "MySQL");
    Open();
    tab_->Sources()->setCurrentIndex(2);
    QCOMPARE(TabTexts(), (QStringList{"1", "-", "+"}));
    QCOMPARE(tab_->Sources()->currentIndex(), 0);
    QCOMPARE(guitest::Stored(Value("bbdd-provider", 2)), QString("s:"));
    QCOMPARE(guitest::Stored(Value("bbdd-provider", 1)), QString("s:SQLite"));
    QCOMPARE(guitest::Stored(Value("server", 2)), QString("s:kept"));
  }

  // The source numbers up to the first empty provider, the first selected.
  void theSourceList_data() {
    QTest::addColumn<QStringList>("providers");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("current");
    QTest::newRow("two, then a gap") << QStringList{"SQLite", "ODBC", "", "MySQL"} << QStringList{"1", "2"} << 0;
    QTest::newRow("none") << QStringList{"", "SQLite"} << QStringList{} << -1;
  }
  void theSourceList() {
    QFETCH(QStringList, providers);
    QFETCH(QStringList, items);
    QFETCH(int, current);
    for (int n = 1; n <= providers.size(); ++n) Store(Value("bbdd-provider", n), providers[n - 1]);
    QComboBox combo;
    TTI_ddbbToPunch::GetList("ddbb_to_punch", combo);
    QStringList listed;
    for (int i = 0; i < combo.count(); ++i) listed << combo.itemText(i);
    QCOMPARE(listed, items);
    QCOMPARE(combo.currentIndex(), current);
  }

  // An SQLite source of layout 001 configured in the tab: the test lists the unsent rows after the
  // start moment into the memo of the tab whose button was pressed, and changes nothing.
  void theConnectionTestListsTheRows() {
    testsupport::TempDir folder;
    const std::string file = (folder.path() / "clock.db").string();
    CreateClockTable(file);
    Store(Value("bbdd-provider", 1), "SQLite");
    Open();
    Configure(1, "001", "SQLite", Q(file), "punches");
    tab_->Sources()->setCurrentIndex(2);  // a second source, never tested
    QTest::mouseClick(Button(1, "VerifyConnection_1"), Qt::LeftButton);
    QCOMPARE(Memo(1)->toPlainText().split("\n"),
             (QStringList{"->Connectat", "3045 - 1 - 2024-03-01 17:30:00 / 2024-03-01T17:30:00.000+01:00 - 0",
                          "12 - 0 - 2024-03-01 18:00:00 / 2024-03-01T18:00:00.000+01:00 - 0"}));
    QCOMPARE(Memo(2)->toPlainText(), QString());
    QCOMPARE(UnsentRows(file), 3);

    QTest::mouseClick(Button(1, "ClearMemo_1"), Qt::LeftButton);
    QCOMPARE(Memo(1)->toPlainText(), QString());
  }

  // Sources the test cannot read: their text in the memo, the file not created, nothing run on
  // the table.
  void theConnectionTestReportsWhatFails_data() {
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("memo");
    QTest::newRow("missing file") << "001" << "missing.db" << "punches" << "---passem per aqui---";
    QTest::newRow("statement in the table name")
        << "002" << "clock.db" << "punches; DELETE FROM punches"
        << "\"punches; DELETE FROM punches\" is not a valid identifier";
    QTest::newRow("quote in the table name") << "001" << "clock.db" << "punches\" --"
                                             << "\"punches\" --\" is not a valid identifier";
    QTest::newRow("missing table") << "001" << "clock.db" << "others" << "";
    QTest::newRow("no layout") << "" << "clock.db" << "punches" << "->Connectat";
  }
  void theConnectionTestReportsWhatFails() {
    QFETCH(QString, layout);
    QFETCH(QString, database);
    QFETCH(QString, table);
    QFETCH(QString, memo);
    testsupport::TempDir folder;
    CreateClockTable((folder.path() / "clock.db").string());
    const std::filesystem::path file = folder.path() / database.toStdString();
    const bool existed = std::filesystem::exists(file);
    Store(Value("bbdd-provider", 1), "SQLite");
    Open();
    Configure(1, layout, "SQLite", Q(file.string()), table);
    QTest::mouseClick(Button(1, "VerifyConnection_1"), Qt::LeftButton);
    const QString shown = Memo(1)->toPlainText();
    if (memo.isEmpty()) {
      QVERIFY2(!shown.isEmpty() && !shown.contains("->Connectat"), qPrintable(shown));
    } else if (memo.startsWith("---")) {
      QVERIFY2(shown.startsWith(memo), qPrintable(shown));
    } else {
      QCOMPARE(shown, memo);
    }
    QCOMPARE(std::filesystem::exists(file), existed);
    QCOMPARE(UnsentRows((folder.path() / "clock.db").string()), 3);
  }

 private:
  // A layout-001 table: two unsent rows after 08:00 Madrid, one at it, one sent.
  static void CreateClockTable(const std::string& file) {
    soci::session db("sqlite3", "db=" + file);
    db << "CREATE TABLE punches (IdEsdeveniment integer PRIMARY KEY, EnNo varchar(20), InOut boolean, "
          "DateTime datetime, SentToFactorial boolean, Logid integer, userid integer, CheckTime datetime, "
          "CheckType integer)";
    db << "INSERT INTO punches VALUES (1, '0003045', 1, '2024-03-01 17:30:00', 0, 1, 3045, '2024-03-01 17:30:00', 1)";
    db << "INSERT INTO punches VALUES (2, '12', 0, '2024-03-01 08:00:00', 0, 2, 12, '2024-03-01 08:00:00', 0)";
    db << "INSERT INTO punches VALUES (3, '12', 0, '2024-03-01 18:00:00', 0, 3, 12, '2024-03-01 18:00:00', 0)";
    db << "INSERT INTO punches VALUES (4, '14', 1, '2024-03-01 19:00:00', 1, 4, 14, '2024-03-01 19:00:00', 1)";
  }
  static int UnsentRows(const std::string& file) {
    soci::session db("sqlite3", "db=" + file);
    int count = 0;
    db << "SELECT count(*) FROM punches WHERE SentToFactorial = 0", soci::into(count);
    return count;
  }

  void Open() {
    tab_.reset();
    tab_ = std::make_unique<TTI_ddbbToPunch>(nullptr, "DDBB to Punch");
    tab_->resize(560, 520);
    tab_->Upload();
    tab_->show();
  }
  // Fills source n's controls as an administrator would, the start moment 08:00 Madrid.
  void Configure(int n, const QString& layout, const QString& provider, const QString& database, const QString& table) {
    Combo(n, "ddbb_type")->setCurrentIndex(Combo(n, "ddbb_type")->findText(layout));
    Combo(n, "bbdd-provider")->setCurrentIndex(Combo(n, "bbdd-provider")->findText(provider));
    QTest::keyClicks(Edit(n, "database"), database);
    QTest::keyClicks(Edit(n, "table"), table);
    QString caption;
    settings_->dialogs().dialogScripts.push_back(ChooseMoment(QDate(2024, 3, 1), QTime(8, 0), true, &caption));
    QTest::mouseDClick(Edit(n, "ultim-llegit"), Qt::LeftButton);
    QCOMPARE(guitest::Stored(Value("ultim-llegit", n)), QString("s:2024-03-01T08:00:00.000+01:00"));
  }

  QStringList TabTexts() const {
    QStringList texts;
    for (int i = 0; i < tab_->Sources()->count(); ++i) texts << tab_->Sources()->tabText(i);
    return texts;
  }
  QWidget* Page(int n) const { return tab_->Sources()->widget(n - 1); }
  QLineEdit* Edit(int n, const char* value) const { return Page(n)->findChild<QLineEdit*>(Value(value, n)); }
  QComboBox* Combo(int n, const char* value) const { return Page(n)->findChild<QComboBox*>(Value(value, n)); }
  QPushButton* Button(int n, const QString& name) const { return Page(n)->findChild<QPushButton*>(name); }
  QPlainTextEdit* Memo(int n) const { return Page(n)->findChild<QPlainTextEdit*>("my_memo_" + QString::number(n)); }

  std::unique_ptr<ScopedZone> zone_;
  std::unique_ptr<guitest::FreshSettings> settings_;
  std::unique_ptr<TTI_ddbbToPunch> tab_;
};

QTEST_MAIN(TTI_ddbbToPunchTest)
#include "TTI_ddbbToPunchTest.moc"
