// The guard that keeps exceptions inside slots, and the link rule of the opener.
#include <QPushButton>
#include <QtTest>
#include <stdexcept>

#include "TAppServiceLog.h"
#include "TGuard.h"
#include "TUrlOpener.h"
#include "support/TestSupport.h"
#include "support/gui/ScriptedDialogs.h"

class TGuardTest : public QObject {
  Q_OBJECT
 private slots:
  // Qt calls the slots of a signal in the order they were connected. The second slot therefore
  // runs after the throwing one, and after == 1 shows that the exception did not leave the first.
  void aFailingSlotShowsItsTextLogsItAndTheProgramGoesOn() {
    guitest::InstalledDoubles doubles;
    testsupport::TempDir logs;
    TAppServiceLog::SetLogFolder(logs.path());
    QPushButton button;
    int after = 0;
    QObject::connect(&button, &QPushButton::clicked,
                     GuardedSlot([] { throw std::runtime_error("Error opening the key"); }, "Login"));
    QObject::connect(&button, &QPushButton::clicked, [&] { ++after; });
    button.click();
    QCOMPARE(doubles.dialogs().Texts(), QStringList{"Error opening the key"});
    QCOMPARE(doubles.dialogs().messages.front().kind, TDialogs::Kind::Error);
    QCOMPARE(after, 1);
    bool logged = false;
    // The name of the log file is not assumed: it is enough that some file in the folder has the
    // line, with the "Login" context before the text.
    for (const auto& entry : std::filesystem::directory_iterator(logs.path()))
      logged = logged || testsupport::ReadFile(entry.path()).find("Login: Error opening the key") != std::string::npos;
    QVERIFY(logged);
    // The log folder is a setting of the whole process, so it is cleared before the temporary
    // folder goes away.
    TAppServiceLog::SetLogFolder({});
  }

  // The int 42 is not a std::exception and has no text, hence "Unknown error" and a false result.
  // That being the one message shown proves that the first call showed nothing.
  void aStepThatEndsWellShowsNothing() {
    guitest::InstalledDoubles doubles;
    int ran = 0;
    QVERIFY(Guarded([&] { ++ran; }));
    QVERIFY(!Guarded([] { throw 42; }));
    QCOMPARE(ran, 1);
    QCOMPARE(doubles.dialogs().Texts(), QStringList{"Unknown error"});
  }

  // The rows from "file" on pass false for httpsOnly, so their refusal comes from the link itself
  // and not from the demand for https.
  void openableLinks_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("httpsOnly");
    QTest::addColumn<bool>("openable");
    QTest::newRow("https") << "https://example.com/help?lang=ENG" << true << true;
    QTest::newRow("http where https is asked") << "http://example.com/" << true << false;
    QTest::newRow("http allowed") << "http://example.com/" << false << true;
    QTest::newRow("file") << "file:///etc/passwd" << false << false;
    QTest::newRow("blank inside") << "https://example.com/a b" << false << false;
    QTest::newRow("quote inside") << "https://example.com/\"x" << false << false;
    QTest::newRow("no host") << "https://" << false << false;
    QTest::newRow("script") << "javascript:alert(1)" << false << false;
  }
  void openableLinks() {
    QFETCH(QString, link);
    QFETCH(bool, httpsOnly);
    QFETCH(bool, openable);
    QCOMPARE(IsOpenableLink(link, httpsOnly), openable);
  }
};

QTEST_MAIN(TGuardTest)
#include "TGuardTest.moc"
