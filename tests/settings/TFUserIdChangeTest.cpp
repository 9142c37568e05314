// The credential transfer tool against the fake BioStar 2: the users list with its order, filter
// and summaries, the marking rules, the transfers (one destination, a PIN to two), the refusals
// and failures that put the origin back, and the credentials never shown or logged.
#include <QComboBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>
#include <memory>

#include "TAppServiceLog.h"
#include "TDM_BS2API.h"
#include "TFUserIdChange.h"
#include "fakes/FakeBioStar2.h"
#include "support/TestSupport.h"
#include "support/gui/FreshSettings.h"

namespace {

using Json = nlohmann::ordered_json;

// The fake server accepts the login below because it is created with this same pair. A mismatch
// would leave the API without a session before the form is filled.
constexpr const char* kLoginId = "admin";
constexpr const char* kPassword = "bs2-secret";
constexpr const char* kAnnaPin = "918273";
constexpr const char* kDoraPin = "564738";

// Texts that only the credentials of Anna and Dora hold.
const QStringList kSecrets = {"TPL-SECRET-7A", "TPL-SECRET-7B", "FACE-SECRET-7", "70001", "70002", kAnnaPin, kDoraPin};

// One entry holding two template texts, so the summary counts it as FG.1, not 2. The texts in this
// value and the next one are also listed in kSecrets; change them together, or the leak test will
// search for texts that nobody holds.
const Json kAnnaTemplates = Json::parse(R"([{"finger_mask":false,"template0":"TPL-SECRET-7A","template1":"TPL-SECRET-7B"}])");
const Json kAnnaFaces = Json::parse(R"([{"raw_image":"FACE-SECRET-7","index":0}])");

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Qt Test runs init before and cleanup after each data row, so a row starts with fresh settings, a
// newly seeded server and a newly loaded list. A slot ending in _data supplies the rows for the
// slot of the same name. Tests drive the form through real clicks and keys, then compare three
// views: what the grid shows, what the server was sent, and what the server stored.
class TFUserIdChangeTest : public QObject {
  Q_OBJECT
 private slots:
  // The order matters. The server must hold the users and the API must be logged in before
  // Inicialitza, because many tests click rows without reloading and so rely on the list being
  // filled here. The request log is cleared last, so a test that expects exactly one GET does not
  // count the ones from this setup.
  void init() {
    settings_ = std::make_unique<guitest::FreshSettings>();
    bs2_ = std::make_unique<fakes::FakeBioStar2>(kLoginId, kPassword);
    SeedUsers();
    api_ = std::make_unique<TDM_BS2API>();
    TResponse response;
    api_->Login(response, bs2_->BaseUrl(), kLoginId, kPassword, "");
    frame_ = std::make_unique<TFUserIdChange>();
    frame_->resize(760, 420);
    frame_->show();
    frame_->Inicialitza(api_.get());
    bs2_->ClearRequests();
  }
  // Teardown runs in the reverse order of init: the form was given a raw pointer to the API, so it
  // goes first, and the server outlives both. The log folder is reset here rather than in the log
  // test because a failed QCOMPARE returns from the test at once, and the next test would then
  // inherit a folder that is already deleted.
  void cleanup() {
    TAppServiceLog::SetLogFolder({});
    frame_.reset();
    api_.reset();
    bs2_.reset();
    settings_.reset();
  }

  // The users of the root group, by name ascending then id descending, as the default order asks.
  void listsTheUsersInTheDefaultOrder() {
    auto* order = frame_->findChild<QComboBox*>("cb_order_by");
    QCOMPARE(order->count(), 12);
    QCOMPARE(order->currentIndex(), TFUserIdChange::kDefaultOrder);
    Reload();
    // Names and ids happen to ascend together here (Administrator 1, Anna 7, Bob 9, Carl 10, Dora
    // 12), so the listed ids alone cannot tell one order from another. The order_by text sent to
    // the server is what proves the choice.
    const auto gets = bs2_->RequestsTo("GET", "users");
    QCOMPARE(gets.size(), std::size_t{1});
    QCOMPARE(gets[0].Param("group_id").value_or(""), std::string("1"));
    QCOMPARE(gets[0].Param("order_by").value_or(""), std::string("name:false + user_id:true"));
    QCOMPARE(ListedIds(), (QStringList{"1", "7", "9", "10", "12"}));
  }

  // The summary counts cards, fingerprint entries and faces, then adds "/Pin" and "/OL" when they
  // apply. Anna has two cards, one fingerprint entry, one face, a PIN and an operator login, which
  // gives C.2/FG.1/FC.1/VF.0/Pin/OL. The only-PIN cell is "1" for Dora alone: Anna has a PIN too,
  // but also other credentials. User 1 is not seeded by this class; it comes with the fake server.
  void summariesShowEachUsersCredentials_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("summary");
    QTest::addColumn<QString>("onlyPin");
    QTest::addColumn<QString>("group");
    QTest::newRow("everything, operator") << "7" << "C.2/FG.1/FC.1/VF.0/Pin/OL" << "" << "Staff";
    QTest::newRow("one card") << "9" << "C.1/FG.0/FC.0/VF.0" << "" << "All Users";
    QTest::newRow("nothing") << "10" << "C.0/FG.0/FC.0/VF.0" << "" << "All Users";
    QTest::newRow("a PIN only") << "12" << "C.0/FG.0/FC.0/VF.0/Pin" << "1" << "All Users";
    QTest::newRow("operator without credentials") << "1" << "C.0/FG.0/FC.0/VF.0/OL" << "" << "All Users";
  }
  void summariesShowEachUsersCredentials() {
    QFETCH(QString, id);
    QFETCH(QString, summary);
    QFETCH(QString, onlyPin);
    QFETCH(QString, group);
    QCOMPARE(Cell(id, TFUserIdChange::SC_identity), summary);
    QCOMPARE(Cell(id, TFUserIdChange::SC_only_pin), onlyPin);
    QCOMPARE(Cell(id, TFUserIdChange::SC_group), group);
    // Hiding a column does not remove its items, so the cell text above can still be read while
    // the user never sees it.
    QVERIFY(Grid()->isColumnHidden(TFUserIdChange::SC_only_pin));
  }

  // Enter in the filter reloads: ids hold the filter text, names hold it in any letter case.
  void theFilterMatchesIdsAndNames_data() {
    // The filter "1" keeps 1, 10 and 12 because it matches anywhere in the id, and drops 7 and 9.
    // "ann" and "ANN" both keep only Anna.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("ids");
    QTest::newRow("name in lower case") << "ann" << QStringList{"7"};
    QTest::newRow("name in upper case") << "ANN" << QStringList{"7"};
    QTest::newRow("part of ids") << "1" << QStringList{"1", "10", "12"};
    QTest::newRow("nothing matches") << "zz" << QStringList{};
    QTest::newRow("empty lists all") << "" << QStringList{"1", "7", "9", "10", "12"};
  }
  void theFilterMatchesIdsAndNames() {
    QFETCH(QString, filter);
    QFETCH(QStringList, ids);
    auto* edit = frame_->findChild<QLineEdit*>("E_filter");
    edit->setText(filter);
    // No Reload here: the Return key itself must cause the single GET counted below, on top of a
    // log that init left empty.
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(bs2_->RequestsTo("GET", "users").size(), std::size_t{1});
    QCOMPARE(ListedIds(), ids);
  }

  // Choosing another order reloads in that order and drops the marks.
  void anotherOrderReloadsAndDropsTheMarks() {
    Click("7");
    Click("9");
    // A combo box signals a change only when the index really differs, so this step needs
    // kDefaultOrder to be something other than 0. The two marks set before it give the reload
    // something to drop.
    frame_->findChild<QComboBox*>("cb_order_by")->setCurrentIndex(0);
    const auto gets = bs2_->RequestsTo("GET", "users");
    QCOMPARE(gets.size(), std::size_t{1});
    QCOMPARE(gets[0].Param("order_by").value_or(""), std::string("user_id:false + name:false"));
    QCOMPARE(ListedIds(), (QStringList{"1", "7", "9", "10", "12"}));
    QCOMPARE(frame_->Selected(), int(TFUserIdChange::kNoOrigin));
    QCOMPARE(Marks(), QStringList({"", "", "", "", ""}));
  }

  // A list that cannot be read shows no message and leaves no mark behind.
  void aFailedLoadIsSilentAndDropsTheMarks_data() {
    QTest::addColumn<int>("status");
    QTest::newRow("server error") << 500;
    QTest::newRow("refused") << 400;
  }
  void aFailedLoadIsSilentAndDropsTheMarks() {
    QFETCH(int, status);
    Click("7");
    Click("9");
    bs2_->FailNotOk("GET", "users", "20", "Busy", status);
    Reload();
    QCOMPARE(settings_->dialogs().Texts(), QStringList{});
    QCOMPARE(ListedIds(), QStringList{});
    QCOMPARE(frame_->Selected(), int(TFUserIdChange::kNoOrigin));
    QVERIFY(frame_->DestinationRows().empty());
    // The answer Yes is ready, so the zero requests below mean that no origin or destination is
    // left, not that the user declined.
    settings_->dialogs().yesNoAnswers = {true};
    Change();
    QCOMPARE(bs2_->Requests().size(), std::size_t{0});
  }

  // Clicks in the selection column, in order (a "name:" entry clicks the name column).
  void marking_data() {
    // The states are -1 with no origin, 0 with an origin that can still take a destination, and 1
    // once no more are accepted. Anna holds more than a PIN, so 7 then 9 gives 1 and a click on 10
    // changes nothing. Dora holds only a PIN, so 12, 9, 10 stays at 0 with two destinations. An
    // origin can be unmarked only while it has no destination: 7, 7 returns to -1, but 7, 9, 7
    // keeps both marks.
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QStringList>("destinations");
    QTest::newRow("origin") << QStringList{"7"} << 0 << "7" << QStringList{};
    QTest::newRow("origin and its destination") << QStringList{"7", "9"} << 1 << "7" << QStringList{"9"};
    QTest::newRow("a second destination is refused") << QStringList{"7", "9", "10"} << 1 << "7" << QStringList{"9"};
    QTest::newRow("a PIN-only origin takes several") << QStringList{"12", "9", "10"} << 0 << "12"
                                                     << QStringList{"9", "10"};
    QTest::newRow("unmarking the destination reopens") << QStringList{"7", "9", "9"} << 0 << "7" << QStringList{};
    QTest::newRow("then another destination") << QStringList{"7", "9", "9", "10"} << 1 << "7" << QStringList{"10"};
    QTest::newRow("origin kept while destinations") << QStringList{"12", "9", "12"} << 0 << "12"
                                                    << QStringList{"9"};
    QTest::newRow("origin kept with its destination") << QStringList{"7", "9", "7"} << 1 << "7"
                                                      << QStringList{"9"};
    QTest::newRow("origin unmarked") << QStringList{"7", "7"} << -1 << "" << QStringList{};
    QTest::newRow("unmarked origin, new origin") << QStringList{"7", "7", "9"} << 0 << "9" << QStringList{};
    QTest::newRow("other columns do nothing") << QStringList{"name:7", "name:9"} << -1 << "" << QStringList{};
  }
  void marking() {
    QFETCH(QStringList, clicks);
    QFETCH(int, state);
    QFETCH(QString, origin);
    QFETCH(QStringList, destinations);
    for (const QString& click : clicks) {
      if (click.startsWith("name:")) {
        // Five characters are skipped, the length of "name:", which leaves the id.
        Click(click.mid(5), TFUserIdChange::SC_name);
      } else {
        Click(click);
      }
    }
    QCOMPARE(frame_->Selected(), state);
    // The row is negative when there is no origin, so it is tested before it is used as an index.
    QCOMPARE(frame_->OriginRow() < 0 ? QString() : ListedIds()[frame_->OriginRow()], origin);
    QCOMPARE(DestinationIds(), destinations);
    // All rows are checked, not just the marked ones, so a mark left on an unrelated user fails
    // the test too.
    for (const QString& id : ListedIds()) {
      const QString expected = id == origin                 ? TFUserIdChange::kOriginMark
                               : destinations.contains(id) ? TFUserIdChange::kDestinationMark
                                                           : "";
      QCOMPARE(Mark(id), expected);
    }
  }

  // Anna's cards, templates, faces and PIN move to Bob; Anna is emptied first and keeps her
  // operator login; each summary is rebuilt with the user's own "/OL".
  void aTransferMovesTheCredentials() {
    Click("7");
    Click("9");
    settings_->dialogs().yesNoAnswers = {true};
    Change();
    QCOMPARE(settings_->dialogs().questions.size(), 1);
    QVERIFY(settings_->dialogs().questions[0].contains("\"7 - Anna\""));
    QVERIFY(settings_->dialogs().questions[0].contains("\"9 - Bob\""));
    QCOMPARE(settings_->dialogs().Texts(), QStringList{});

    // The full list of writes is compared, which proves both the order and that no third write
    // follows. Emptying must come before giving.
    QCOMPARE(PutTargets(), (QStringList{"users/7", "users/9"}));
    // The emptying request names each kind of credential with an explicit empty value instead of
    // leaving the field out.
    const Json emptied = bs2_->RequestsTo("PUT", "users/7")[0].Json()["User"];
    QCOMPARE(emptied["fingerprint_templates"], Json::array());
    QCOMPARE(emptied["cards"], Json::array());
    QCOMPARE(emptied["credentials"], Json::parse(R"({"faces":[],"visualFaces":[]})"));
    QCOMPARE(emptied["pin"], Json(""));
    const Json given = bs2_->RequestsTo("PUT", "users/9")[0].Json()["User"];
    // The flag is sent as the text "true". A JSON boolean would not compare equal to it.
    QCOMPARE(given["pin_exists"], Json("true"));

    // From here the server's stored state is checked, not only what was sent. Bob's card list must
    // equal Anna's, so the card he had before is replaced, not merged.
    const auto bob = bs2_->User("9");
    QCOMPARE(bob->cardIds, annaCards_);
    QCOMPARE(bob->fingerprintTemplates, kAnnaTemplates);
    QCOMPARE(bob->faces, kAnnaFaces);
    QCOMPARE(bs2_->StoredPin("9").value_or(""), std::string(kAnnaPin));
    const auto anna = bs2_->User("7");
    QVERIFY(anna->cardIds.empty());
    QVERIFY(anna->fingerprintTemplates.empty());
    QVERIFY(anna->faces.empty());
    QCOMPARE(bs2_->StoredPin("7").value_or(""), std::string());

    // The cells are read without a Reload, so the form has to refresh both rows itself. Anna drops
    // from C.2 to C.0 but keeps "/OL"; Bob gains "/Pin" and no "/OL", since the operator login is
    // not part of the transfer.
    QCOMPARE(Cell("7", TFUserIdChange::SC_identity), QString("C.0/FG.0/FC.0/VF.0/OL"));
    QCOMPARE(Cell("9", TFUserIdChange::SC_identity), QString("C.2/FG.1/FC.1/VF.0/Pin"));
    QCOMPARE(frame_->Selected(), int(TFUserIdChange::kNoOrigin));
    QCOMPARE(Marks(), QStringList({"", "", "", "", ""}));
  }

  // A PIN-only origin gives its PIN to both destinations, keeps it, and is never written; the
  // destinations' other credentials are replaced by none.
  void aPinOnlyOriginGivesItsPinToTwoUsers() {
    Click("12");
    Click("9");
    Click("10");
    settings_->dialogs().yesNoAnswers = {true};
    Change();
    QVERIFY(settings_->dialogs().questions[0].contains("\"9 - Bob\", \"10 - Carl\""));
    // users/12 is missing from the writes: a PIN can be held by several users, so the origin need
    // not be emptied.
    QCOMPARE(PutTargets(), (QStringList{"users/9", "users/10"}));
    for (const char* id : {"9", "10"}) {
      QCOMPARE(bs2_->StoredPin(id).value_or(""), std::string(kDoraPin));
      QVERIFY(bs2_->User(id)->cardIds.empty());
      QCOMPARE(Cell(id, TFUserIdChange::SC_identity), QString("C.0/FG.0/FC.0/VF.0/Pin"));
      // Bob started with one card and an empty cell here. Now that only the PIN is left to him,
      // his row must carry the only-PIN flag just as Dora's does.
      QCOMPARE(Cell(id, TFUserIdChange::SC_only_pin), QString("1"));
    }
    QCOMPARE(bs2_->StoredPin("12").value_or(""), std::string(kDoraPin));
    QCOMPARE(Cell("12", TFUserIdChange::SC_identity), QString("C.0/FG.0/FC.0/VF.0/Pin"));
    QCOMPARE(Marks(), QStringList({"", "", "", "", ""}));
  }

  // Without an origin and a destination, or with the answer No, nothing is asked or sent.
  void nothingHappensWithoutBothOrWithNo_data() {
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<int>("questions");
    QTest::newRow("no origin") << QStringList{} << 0;
    QTest::newRow("no destination") << QStringList{"7"} << 0;
    QTest::newRow("answered No") << QStringList{"7", "9"} << 1;
  }
  void nothingHappensWithoutBothOrWithNo() {
    QFETCH(QStringList, clicks);
    QFETCH(int, questions);
    for (const QString& click : clicks) Click(click);
    settings_->dialogs().yesNoAnswers = {false};
    Change();
    QCOMPARE(settings_->dialogs().questions.size(), questions);
    QCOMPARE(bs2_->Requests().size(), std::size_t{0});
    // The first click is the origin, so the remaining ones are the expected destinations. For "7",
    // "9" that is "9"; for an empty list or a lone origin it is empty, because mid(1) past the end
    // gives an empty list.
    QCOMPARE(DestinationIds(), clicks.mid(1));
  }

  // The destination's write fails after Anna was emptied: Anna's credentials are written back, the
  // message tells the last answer, the step and the restoring; the marks stay.
  void aFailedDestinationPutsTheOriginBack_data() {
    // The lines are the answer's code and text, the step that failed, and the outcome of the
    // restoring. With status 400 the code 203 comes from the refused write to Bob, even though the
    // write-back to Anna came later. With status 500 the same body is sent, but the message shows
    // 0 and Success and puts the HTTP error in the step line.
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("refused") << 400
                             << QStringList{"203", "Card is assigned to another user",
                                            "BioStar 2 refused writing the credentials to user \"9 - Bob\".",
                                            "The credentials of user \"7 - Anna\" were written back to it."};
    QTest::newRow("server error") << 500
                                  << QStringList{"0", "Success",
                                                 "BioStar 2 did not accept writing the credentials to user \"9 - "
                                                 "Bob\": HTTPProtocolError:500",
                                                 "The credentials of user \"7 - Anna\" were written back to it."};
  }
  void aFailedDestinationPutsTheOriginBack() {
    QFETCH(int, status);
    QFETCH(QStringList, lines);
    bs2_->FailNotOk("PUT", "users/9", "203", "Card is assigned to another user", status, 1);
    Click("7");
    Click("9");
    settings_->dialogs().yesNoAnswers = {true};
    Change();
    // Three writes: Anna emptied, Bob refused, Anna filled again. The checks that follow confirm
    // that the third one carried everything, including the PIN.
    QCOMPARE(PutTargets(), (QStringList{"users/7", "users/9", "users/7"}));
    QCOMPARE(settings_->dialogs().Texts(), QStringList{lines.join("\r\n")});
    const auto anna = bs2_->User("7");
    QCOMPARE(anna->cardIds, annaCards_);
    QCOMPARE(anna->fingerprintTemplates, kAnnaTemplates);
    QCOMPARE(anna->faces, kAnnaFaces);
    QCOMPARE(bs2_->StoredPin("7").value_or(""), std::string(kAnnaPin));
    QCOMPARE(bs2_->User("9")->cardIds, bobCards_);
    QCOMPARE(Cell("7", TFUserIdChange::SC_identity), QString("C.2/FG.1/FC.1/VF.0/Pin/OL"));
    QCOMPARE(Cell("9", TFUserIdChange::SC_identity), QString("C.1/FG.0/FC.0/VF.0"));
    // The marks survive a failure, unlike after a success, where the state returns to kNoOrigin.
    QCOMPARE(frame_->Selected(), int(TFUserIdChange::kClosed));
    QCOMPARE(DestinationIds(), QStringList{"9"});
  }

  // When writing Anna's credentials back fails too, the message says so.
  void aFailedRestoreIsTold() {
    bs2_->FailNotOk("PUT", "users/9", "203", "Card is assigned to another user", 400, 1);
    // The emptying and the write-back are both a PUT to users/7, and only the second may fail.
    // Setting the failure up front would hit the emptying instead, so it is armed when the first
    // PUT to users/7 is observed. The write-back arms it once more, which has no effect because no
    // further PUT follows.
    bs2_->SetAnswerObserver([this](const fakes::Bs2RecordedRequest& request, int) {
      if (request.method == "PUT" && request.SubPath() == "users/7") {
        bs2_->FailNotOk("PUT", "users/7", "20", "Busy", 400, 1);
      }
    });
    Click("7");
    Click("9");
    settings_->dialogs().yesNoAnswers = {true};
    Change();
    bs2_->SetAnswerObserver({});
    QCOMPARE(PutTargets(), (QStringList{"users/7", "users/9", "users/7"}));
    const QStringList lines{"203", "Card is assigned to another user",
                            "BioStar 2 refused writing the credentials to user \"9 - Bob\".",
                            "The credentials of user \"7 - Anna\" could not be written back to it: "
                            "BioStar 2 refused writing them back."};
    QCOMPARE(settings_->dialogs().Texts(), QStringList{lines.join("\r\n")});
  }

  // Failures before the origin is emptied write nothing more and restore nothing.
  void failuresBeforeEmptyingWriteNothing_data() {
    // The puts column tells how far the transfer got. A refused emptying leaves a single users/7;
    // a second one would mean that a restore was tried although nothing had been taken away.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("origin");
    QTest::addColumn<QStringList>("puts");
    QTest::addColumn<QString>("lastLine");
    QTest::newRow("origin read refused") << "refuse GET" << "7" << QStringList{}
                                         << "BioStar 2 refused reading user \"7 - Anna\".";
    QTest::newRow("origin read malformed") << "malformed GET" << "7" << QStringList{}
                                           << "Reading user \"7 - Anna\" failed (no readable answer).";
    QTest::newRow("emptying refused") << "refuse PUT" << "7" << QStringList{"users/7"}
                                      << "BioStar 2 refused emptying user \"7 - Anna\".";
    QTest::newRow("origin without credentials") << "" << "10" << QStringList{}
                                                << "User \"10 - Carl\" has no credentials to move.";
  }
  void failuresBeforeEmptyingWriteNothing() {
    QFETCH(QString, failure);
    QFETCH(QString, origin);
    QFETCH(QStringList, puts);
    QFETCH(QString, lastLine);
    // No count is passed here, unlike in the tests that fail one request only.
    if (failure == "refuse GET") bs2_->FailNotOk("GET", "users/" + origin.toStdString(), "202", "Not found");
    if (failure == "malformed GET") bs2_->FailMalformed("GET", "users/" + origin.toStdString());
    if (failure == "refuse PUT") bs2_->FailNotOk("PUT", "users/" + origin.toStdString(), "20", "Busy");
    Click(origin);
    Click("9");
    settings_->dialogs().yesNoAnswers = {true};
    Change();
    QCOMPARE(PutTargets(), puts);
    QCOMPARE(settings_->dialogs().Texts().size(), 1);
    // Only the last line is compared, because it names the failed step. The lines before it depend
    // on the server's answer.
    QCOMPARE(settings_->dialogs().Texts()[0].split("\r\n").last(), lastLine);
    QCOMPARE(bs2_->User("7")->cardIds, annaCards_);
    QCOMPARE(bs2_->User("9")->cardIds, bobCards_);
    // Carl has no credentials at all, which does not count as PIN-only, so one destination closes
    // the choice for him just as it does for Anna.
    QCOMPARE(frame_->Selected(), int(TFUserIdChange::kClosed));
  }

  // A refused transfer, an unreadable origin and a transfer that works: the error log holds the
  // failures, and neither it, nor any message or question, holds anything of the credentials.
  void theCredentialsNeverReachALogOrAMessage() {
    testsupport::TempDir logs;
    TAppServiceLog::SetLogFolder(logs.path() / "logs");
    bs2_->FailNotOk("PUT", "users/9", "203", "Card is assigned to another user", 400, 1);
    bs2_->FailMalformed("GET", "users/7", 1);
    // Both failures are limited to one request, so the three runs differ. The first stops at the
    // unreadable GET of Anna, before any write. The second reads her, empties her, is refused by
    // Bob and writes her back. The third succeeds.
    for (int run = 0; run < 3; ++run) {
      // A failed run keeps its marks, so the reload is needed to drop them. Without it the click
      // on 9 would unmark the destination instead of choosing it.
      Reload();
      Click("7");
      Click("9");
      settings_->dialogs().yesNoAnswers = {true};
      Change();
    }
    QCOMPARE(bs2_->StoredPin("9").value_or(""), std::string(kAnnaPin));
    QString logged;
    QDirIterator files(QString::fromStdString((logs.path() / "logs").string()), QDir::Files);
    while (files.hasNext()) logged += Q(testsupport::ReadFile(files.next().toStdString()));
    // These two checks prove that the failures really were logged. With an empty log, the searches
    // for secrets below would pass without testing anything.
    QVERIFY(logged.contains("were written back to it."));
    QVERIFY(logged.contains("no readable answer"));
    const QString shown = settings_->dialogs().Texts().join("\n") + settings_->dialogs().questions.join("\n");
    QStringList secrets = kSecrets;
    // The PIN is also searched in the form in which it was sent, taken from the request and not
    // from the stored value. Change clears the request log, so this is the write of the third run.
    secrets << Q(bs2_->RequestsTo("PUT", "users/9").back().Json()["User"]["pin"].get<std::string>());
    for (const QString& secret : secrets) {
      QVERIFY2(!logged.contains(secret), qPrintable(secret));
      QVERIFY2(!shown.contains(secret), qPrintable(secret));
    }
  }

 private:
  // Administrator (1, an operator), Anna (7: two cards, a template, a face, a PIN, an operator),
  // Bob (9: one card), Carl (10: nothing), Dora (12: a PIN only).
  void SeedUsers() {
    // The group is created first because Anna needs its id. Its parent is group 1, the one the
    // list asks for, and Anna still appears there although she belongs to the subgroup. The other
    // users set no group and show up under "All Users".
    fakes::Bs2UserGroup staff;
    staff.name = "Staff";
    staff.parentId = "1";
    const std::string staffId = bs2_->AddUserGroup(staff);
    // Cards are registered before the users that refer to them. The ids returned by the server are
    // kept, and the tests compare users against these, not against the card numbers.
    annaCards_ = {Card("70001"), Card("70002")};
    bobCards_ = {Card("80001")};

    fakes::Bs2User anna;
    anna.userId = "7";
    anna.name = "Anna";
    anna.userGroupId = staffId;
    anna.pin = kAnnaPin;
    anna.operatorPassword = true;
    anna.cardIds = annaCards_;
    anna.fingerprintTemplates = kAnnaTemplates;
    anna.faces = kAnnaFaces;
    bs2_->AddUser(anna);
    fakes::Bs2User bob;
    bob.userId = "9";
    bob.name = "Bob";
    bob.cardIds = bobCards_;
    bs2_->AddUser(bob);
    fakes::Bs2User carl;
    carl.userId = "10";
    carl.name = "Carl";
    bs2_->AddUser(carl);
    fakes::Bs2User dora;
    dora.userId = "12";
    dora.name = "Dora";
    dora.pin = kDoraPin;
    bs2_->AddUser(dora);
  }
  std::string Card(const std::string& number) {
    fakes::Bs2Card card;
    card.cardId = number;
    return bs2_->AddCard(card);
  }

  // Widgets are found by object name, so renaming one in the form makes findChild return null and
  // breaks the tests that use it.
  QTableWidget* Grid() const { return frame_->findChild<QTableWidget*>("SG_Users"); }
  void Reload() {
    bs2_->ClearRequests();
    QTest::mouseClick(frame_->findChild<QPushButton*>("Btn_Filter"), Qt::LeftButton);
  }
  // The log is cleared before the click, so PutTargets and the request counts cover this one
  // transfer. The tests inspect the results right after the call, which relies on the transfer
  // having finished when the click returns.
  void Change() {
    bs2_->ClearRequests();
    QTest::mouseClick(frame_->findChild<QPushButton*>("Btn_change"), Qt::LeftButton);
  }
  // Ids come in row order, so a position in this list is also the grid row. OriginRow and
  // DestinationRows are turned into ids this way.
  QStringList ListedIds() const {
    QStringList ids;
    for (int row = 0; row < Grid()->rowCount(); ++row) ids << Grid()->item(row, TFUserIdChange::SC_id)->text();
    return ids;
  }
  // The id must be listed. An unknown one gives -1, and the grid has no item for that row.
  int RowOf(const QString& id) const { return static_cast<int>(ListedIds().indexOf(id)); }
  QString Cell(const QString& id, int column) const { return Grid()->item(RowOf(id), column)->text(); }
  // The mark is kept under its own data role, not as the cell's text. A cell with no value there
  // reads as an empty string, which the tests take as unmarked.
  QString Mark(const QString& id) const {
    return Grid()->item(RowOf(id), TFUserIdChange::GC_selected)->data(TFUserIdChange::kMarkRole).toString();
  }
  QStringList Marks() const {
    QStringList marks;
    for (const QString& id : ListedIds()) marks << Mark(id);
    return marks;
  }
  QStringList DestinationIds() const {
    QStringList ids;
    for (int row : frame_->DestinationRows()) ids << ListedIds()[row];
    return ids;
  }
  // A mouse click on the user's cell of that column.
  void Click(const QString& id, int column = TFUserIdChange::GC_selected) {
    QTableWidgetItem* cell = Grid()->item(RowOf(id), column);
    // The click position comes from the cell's visible rectangle, so the cell is scrolled into
    // view first. The event goes to the viewport because that is the widget which receives mouse
    // input in a table.
    Grid()->scrollToItem(cell);
    QTest::mouseClick(Grid()->viewport(), Qt::LeftButton, {}, Grid()->visualItemRect(cell).center());
  }
  // Targets are kept in sending order with repeats, so an emptying and a later write-back of the
  // same user appear as two entries.
  QStringList PutTargets() const {
    QStringList targets;
    for (const auto& request : bs2_->Requests()) {
      if (request.method == "PUT") targets << Q(request.SubPath());
    }
    return targets;
  }

  // Declared in the order in which init creates them. Should cleanup not run, members are
  // destroyed from last to first, so the form still goes before the API and the server.
  std::unique_ptr<guitest::FreshSettings> settings_;
  std::unique_ptr<fakes::FakeBioStar2> bs2_;
  std::unique_ptr<TDM_BS2API> api_;
  std::unique_ptr<TFUserIdChange> frame_;
  std::vector<std::string> annaCards_;
  std::vector<std::string> bobCards_;
};

// Provides main with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TFUserIdChangeTest)
#include "TFUserIdChangeTest.moc"
