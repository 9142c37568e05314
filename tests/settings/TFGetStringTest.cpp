// The text prompt and the pick-list prompt: what each shows, what each hands back, and when the
// prompt is shown again instead of answering.
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "TFGetString.h"
#include "support/gui/ScriptedDialogs.h"

namespace {

// One showing of the prompt: what the user leaves in it and how they close it. For the pick
// list, `answer` is the index to select (-1: none).
struct Showing {
  QString answer;
  // True presses btnOk, false btnCancel. Pressing btnOk need not end the prompt: an answer it does
  // not take leads to another showing.
  bool confirm;
};
using Showings = QList<Showing>;

QPushButton* Button(QDialog& dialog, const char* name) { return dialog.findChild<QPushButton*>(name); }

// The click comes first, since it sets the result that the script hands back.
int Close(QDialog& dialog, bool confirm) {
  Button(dialog, confirm ? "btnOk" : "btnCancel")->click();
  return dialog.result();
}

// Queues one script for each showing, in list order, so the list must foresee every time the
// prompt comes back. Each script holds its own copy of its showing and does not depend on the
// caller's list.
void ScriptTextShowings(guitest::ScriptedDialogs& dialogs, const Showings& showings) {
  for (const Showing& s : showings)
    dialogs.dialogScripts.push_back([s](QDialog& dialog) {
      dialog.findChild<QLineEdit*>("E_string")->setText(s.answer);
      return Close(dialog, s.confirm);
    });
}

void ScriptPickShowings(guitest::ScriptedDialogs& dialogs, const Showings& showings) {
  for (const Showing& s : showings)
    dialogs.dialogScripts.push_back([s](QDialog& dialog) {
      // An answer of "-1" clears the selection. toInt gives 0 for a text that is no number, which
      // would pick the first item.
      dialog.findChild<QComboBox*>("CB_string")->setCurrentIndex(s.answer.toInt());
      return Close(dialog, s.confirm);
    });
}

}  // namespace

// Has to stand outside the namespace. It lets one data column carry a whole list of showings.
Q_DECLARE_METATYPE(Showings)

class TFGetStringTest : public QObject {
  Q_OBJECT

 private slots:
  void textPrompt_data() {
    QTest::addColumn<Showings>("showings");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("text");
    QTest::newRow("typed") << Showings{{"Badge number", true}} << true << "Badge number";
    // Blanks around a text are handed back as typed; only a text of nothing but blanks is refused.
    QTest::newRow("kept untrimmed") << Showings{{"  padded ", true}} << true << "  padded ";
    // Blanks confirmed with "Ok" do not answer the prompt. It is shown a second time, and the
    // second text is the one returned.
    QTest::newRow("blanks shown again") << Showings{{"   ", true}, {"Second try", true}} << true << "Second try";
    // Cancelling the second showing drops "typed" as well, so the caller's text is still the one
    // from before the call.
    QTest::newRow("empty shown again, then cancelled") << Showings{{"", true}, {"typed", false}} << false
                                                       << "previous";
    QTest::newRow("cancelled") << Showings{{"typed", false}} << false << "previous";
  }
  void textPrompt() {
    QFETCH(Showings, showings);
    QFETCH(bool, result);
    QFETCH(QString, text);
    // Installed before the prompt runs and kept until the test ends, so the scripted dialogs
    // answer in place of a user.
    guitest::InstalledDoubles doubles;
    ScriptTextShowings(doubles.dialogs(), showings);
    // A starting text no row types, so the cancelled rows prove that the caller's string was left
    // alone.
    QString value = "previous";
    QCOMPARE(TFGetString::Execute(nullptr, "Custom field", value, "-- name --", false), result);
    QCOMPARE(value, text);
    // One entry for each showing: the row with blanks expects two. A prompt that accepted the
    // blanks would be shown only once.
    QCOMPARE(doubles.dialogs().dialogsShown, QStringList(showings.size(), "TFGetString"));
  }

  void textPromptShowsTheGivenText_data() {
    QTest::addColumn<bool>("password");
    QTest::addColumn<int>("echoMode");
    // Held as int because a column of the enum type would need a metatype of its own.
    QTest::newRow("plain") << false << int(QLineEdit::Normal);
    QTest::newRow("password") << true << int(QLineEdit::Password);
  }
  void textPromptShowsTheGivenText() {
    QFETCH(bool, password);
    QFETCH(int, echoMode);
    guitest::InstalledDoubles doubles;
    QStringList shown;
    // This and the two flags below start with values that fail the checks, so a script that never
    // ran cannot pass.
    int shownEchoMode = -1;
    bool onlyTheEdit = false;
    bool okIsDefault = false;
    doubles.dialogs().dialogScripts.push_back([&](QDialog& dialog) {
      auto* edit = dialog.findChild<QLineEdit*>("E_string");
      shown << dialog.windowTitle() << edit->text() << edit->placeholderText();
      shownEchoMode = edit->echoMode();
      // isHidden tells the control's own state even if the dialog is not on the screen, whereas
      // isVisible also depends on its parents being shown.
      onlyTheEdit = !edit->isHidden() && dialog.findChild<QComboBox*>("CB_string")->isHidden();
      okIsDefault = Button(dialog, "btnOk")->isDefault();
      return Close(dialog, false);
    });
    QString value = "given";
    QVERIFY(!TFGetString::Execute(nullptr, "Key", value, "-- key --", password));
    QCOMPARE(shown, QStringList({"Key", "given", "-- key --"}));
    QCOMPARE(shownEchoMode, echoMode);
    QVERIFY(onlyTheEdit);
    QVERIFY(okIsDefault);
  }

  void pickList_data() {
    QTest::addColumn<QString>("items");
    QTest::addColumn<Showings>("showings");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("text");
    QTest::newRow("picked") << "Size;Shoe;Locker" << Showings{{"1", true}} << true << "Shoe";
    // "Ok" with nothing selected shows the list again; the second showing selects index 0, "Size".
    QTest::newRow("no choice shown again") << "Size;Shoe" << Showings{{"-1", true}, {"0", true}} << true << "Size";
    // The text is cut into "Size", "" and "Locker". Index 1 is the empty item and counts as no
    // choice, so the list returns and index 2 answers.
    QTest::newRow("empty item is no choice") << "Size;;Locker" << Showings{{"1", true}, {"2", true}} << true
                                             << "Locker";
    // An item was selected, but cancelling still returns false and leaves the caller's text.
    QTest::newRow("cancelled") << "Size;Shoe" << Showings{{"1", false}} << false << "previous";
    QTest::newRow("no choice, then cancelled") << "Size" << Showings{{"-1", true}, {"0", false}} << false
                                               << "previous";
  }
  void pickList() {
    QFETCH(QString, items);
    QFETCH(Showings, showings);
    QFETCH(bool, result);
    QFETCH(QString, text);
    guitest::InstalledDoubles doubles;
    ScriptPickShowings(doubles.dialogs(), showings);
    QString value = "previous";
    QCOMPARE(TFGetString::ExecuteComboBox(nullptr, "BioStar 2 custom field", value, items), result);
    QCOMPARE(value, text);
    QCOMPARE(doubles.dialogs().dialogsShown.size(), showings.size());
  }

  void pickListShowsTheItemsWithNoneSelected() {
    guitest::InstalledDoubles doubles;
    QStringList shown;
    // Starts at 0, a valid selection, so the -1 expected below must come from the dialog.
    int selected = 0;
    bool editHidden = false;
    doubles.dialogs().dialogScripts.push_back([&](QDialog& dialog) {
      auto* combo = dialog.findChild<QComboBox*>("CB_string");
      for (int i = 0; i < combo->count(); ++i) shown << combo->itemText(i);
      selected = combo->currentIndex();
      editHidden = dialog.findChild<QLineEdit*>("E_string")->isHidden() && !combo->isHidden();
      return Close(dialog, false);
    });
    QString value;
    // The empty item in the middle stays in the list, although it cannot be chosen, so the later
    // items keep their positions. The final semicolon adds no item.
    TFGetString::ExecuteComboBox(nullptr, "Pick", value, "Size;;Locker;");
    QCOMPARE(shown, QStringList({"Size", "", "Locker"}));
    QCOMPARE(selected, -1);
    QVERIFY(editHidden);
  }

  void itemsAreCutAtEverySemicolon_data() {
    QTest::addColumn<QString>("items");
    QTest::addColumn<QStringList>("pieces");
    QTest::newRow("two in a row") << "Size;;Locker" << QStringList{"Size", "", "Locker"};
    QTest::newRow("final semicolon") << "Size;Locker;" << QStringList{"Size", "Locker"};
    // Only the last semicolon is taken as the end of the list; the one before it still closes an
    // empty item. So "Size;Locker;;" gives three pieces, and "Size;Locker;" two.
    QTest::newRow("final empty item") << "Size;Locker;;" << QStringList{"Size", "Locker", ""};
    QTest::newRow("leading semicolon") << ";Size" << QStringList{"", "Size"};
    QTest::newRow("one item") << "Size" << QStringList{"Size"};
    // An empty text gives no items at all, not one empty item.
    QTest::newRow("nothing") << "" << QStringList{};
    // The pieces are not trimmed, so blanks beside a semicolon belong to the item.
    QTest::newRow("blanks kept") << " Size ; Shoe" << QStringList{" Size ", " Shoe"};
  }
  void itemsAreCutAtEverySemicolon() {
    QFETCH(QString, items);
    QFETCH(QStringList, pieces);
    QCOMPARE(TFGetString::SplitItems(items), pieces);
  }
};

QTEST_MAIN(TFGetStringTest)
#include "TFGetStringTest.moc"
