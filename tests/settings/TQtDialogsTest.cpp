// The real dialogs on a platform without a screen: nobody can answer, so nothing waits — a
// message goes to stderr, a question is answered No, a modal dialog and the pickers are cancelled.
#include <QDialog>
#include <QTimer>
#include <QtTest>

#include "TDialogs.h"

class TQtDialogsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::platformName(), QString("offscreen"));
    // Were a box or a dialog to wait for an answer after all, it is closed and the test fails.
    closer_.setInterval(1000);
    connect(&closer_, &QTimer::timeout, this, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        waited_ = true;
        modal->close();
      }
    });
    closer_.start();
  }

  void nothingWaitsForAnAnswer() {
    TQtDialogs dialogs;
    dialogs.Message(TDialogs::Kind::Error, "text");
    QVERIFY(!dialogs.AskYesNo("Delete?"));
    QVERIFY(!dialogs.AskYesNoAs(TDialogs::Kind::Warning, "Upgrade?", true));
    QDialog dialog;
    dialog.setObjectName("TFGetString");
    QCOMPARE(dialogs.Exec(dialog), int(QDialog::Rejected));
    QCOMPARE(dialogs.PickOpenFile("/tmp", "a.txt", "*"), std::optional<QString>());
    QCOMPARE(dialogs.PickDirectory("Folder", "/tmp"), std::optional<QString>());
    QVERIFY(!waited_);
  }

 private:
  bool waited_ = false;
  QTimer closer_;
};

QTEST_MAIN(TQtDialogsTest)
#include "TQtDialogsTest.moc"
