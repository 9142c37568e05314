// The bottom bar: which controls show and are enabled on each page, the language choice, the
// help menu built from the `help` setting and the links it opens.
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TFAppBottomPanel.h"
#include "support/TestSupport.h"
#include "support/gui/FreshSettings.h"

// Builds the bottom bar in a small copy of the main window's layout and checks what it shows,
// stores and opens. Settings are written first, then a Window is built and initialised, and page
// changes, clicks or hand-made events drive the bar. Results are read from the controls, the
// settings key and the doubles for dialogs and links. The macro makes TFHelp usable as a column
// type of a test table; it specialises a Qt template, so it must stand outside the unnamed
// namespace.
Q_DECLARE_METATYPE(TFHelp)

namespace {

using Json = nlohmann::json;

// One help link in the setting's form: the given members.
Json Link(std::initializer_list<std::pair<const char*, Json>> members) {
  // Starting from an object makes an empty member list give {} and not null.
  Json link = Json::object();
  for (const auto& [name, value] : members) link[name] = value;
  return link;
}

// Gives the text of a JSON array, the form the help setting is stored in; a single link still
// becomes an array of one.
QString Links(std::initializer_list<Json> links) { return QString::fromStdString(Json(links).dump()); }

// The first link has English and Catalan members, the second English ones alone. ENG therefore
// yields two menu items and CAT one.
const QString kTwoLinks = Links({Link({{"name_ENG", "Manual"},
                                        {"url_ENG", "https://help.example/manual"},
                                        {"name_CAT", "Manual CAT"},
                                        {"url_CAT", "https://help.example/cat"}}),
                                  Link({{"name_ENG", "Questions"}, {"url_ENG", "http://help.example/faq"}})});
// Has no Catalan members, so with CAT the setting is valid but the menu stays empty.
const QString kOneEnglishLink = Links({Link({{"name_ENG", "Manual"}, {"url_ENG", "https://help.example/m"}})});

// The main window's layout: the page stack above the bar, its four pages in their order, and
// the bar initialised as the main window does.
struct Window {
  // The layout makes the stack and the bar children of this widget, which deletes them; the raw
  // pointers below own nothing.
  QWidget form;
  QStackedWidget* TC = new QStackedWidget;
  QWidget* pages[4] = {};  // configuration, application, test, credential
  TFAppBottomPanel* bar = new TFAppBottomPanel;

  Window() {
    auto* layout = new QVBoxLayout(&form);
    // The stretch of 1 gives spare height to the page stack, so the bar stays at the bottom.
    layout->addWidget(TC, 1);
    layout->addWidget(bar);
    // Iterating by reference stores each new page in the array while the same expression hands it
    // to the stack.
    for (QWidget*& page : pages) TC->addWidget(page = new QWidget);
    form.resize(570, 605);
  }
  // Kept apart from the constructor, so a test can set handlers or look at the bar before it is
  // initialised.
  void Initialise(TFHelp help = TFHelp::helpMultiLanguage) {
    bar->Inicialitzar(TC, pages[0], pages[1], pages[2], pages[3], nullptr, help);
    // Ties refresh A to the application page, which is why the page table expects it there and
    // hidden elsewhere.
    bar->AddRefresh(bar->btnRefresh_A(), pages[1], "Refresh");
  }
  void ShowPage(int index) {
    // QStackedWidget reports a page only when the index changes, so another page is visited first.
    // For index 3 this goes to (3 + 1) % 4 = 0 and then to 3; for index 0, the page a new window
    // starts on, to 1 and back.
    TC->setCurrentIndex((index + 1) % 4);
    TC->setCurrentIndex(index);
  }
};

void Store(const char* name, const QString& value) {
  TAPIRegistry::SetString(Parameters::ConfigKey, name, value.toStdString());
}

// An absent value comes back as std::nullopt, so a test can tell it from a stored empty text.
std::optional<std::string> Stored(const char* name) {
  return TAPIRegistry(Parameters::ConfigKey, true).TryReadString(name);
}

// "hidden", "on" (shown, enabled, opaque) or "off" (shown, disabled, at 0.4).
QString StateOf(QWidget* control, QWidget* bar) {
  // Asks whether the control would show if the bar did, so the answer is right in tests that never
  // show the window.
  if (!control->isVisibleTo(bar)) return "hidden";
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(control->graphicsEffect());
  // A control without an effect is drawn opaque, hence 1.0.
  const qreal opacity = effect ? effect->opacity() : 1.0;
  if (control->isEnabled() && qFuzzyCompare(opacity, 1.0)) return "on";
  if (!control->isEnabled() && effect && qFuzzyCompare(opacity, 0.4)) return "off";
  // Reports a mix that fits neither state, such as a disabled control without an effect, which
  // gives enabled 0 and opacity 1. The failed comparison then prints both values.
  return QString("inconsistent (enabled %1, opacity %2)").arg(control->isEnabled()).arg(opacity);
}

void SendEvent(QObject* target, QEvent::Type type) {
  // Qt handles Enter events as QEnterEvent, so a plain QEvent of that type would be cast to a
  // class it is not.
  if (type == QEvent::Enter) {
    QEnterEvent event(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    // sendEvent delivers before it returns, so an event on the stack is enough and the real
    // pointer's position plays no part.
    QCoreApplication::sendEvent(target, &event);
  } else {
    QEvent event(type);
    QCoreApplication::sendEvent(target, &event);
  }
}

// Press and release carry the button states Qt reports for a real click: left held during the
// press, none held after the release.
void ClickItem(QLabel* item) {
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(item, &press);
  QCoreApplication::sendEvent(item, &release);
}

// The tests compare this list in order, so the labels must come in the order of the links in the
// setting.
QStringList ItemTexts(TFAppBottomPanel* bar) {
  QStringList texts;
  for (QLabel* item : bar->pnlHelp()->findChildren<QLabel*>()) texts << item->text();
  return texts;
}

}  // namespace

class TFAppBottomPanelTest : public QObject {
  Q_OBJECT
  std::unique_ptr<guitest::FreshSettings> fresh;

  guitest::ScriptedDialogs& dialogs() { return fresh->dialogs(); }

 private slots:
  // QtTest calls init and cleanup around each data row as well, so a language or help value stored
  // by one row does not reach the next.
  void init() { fresh = std::make_unique<guitest::FreshSettings>(); }
  void cleanup() { fresh.reset(); }

  // An icon is "off" on its own page, as with the test icon on the test page. The configuration
  // icon is "on" only on the application page.
  void pageControls_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("states");  // access, the five icons, refresh A, refresh B
    QTest::newRow("configuration")
        << 0 << QStringList{"on", "hidden", "hidden", "hidden", "hidden", "hidden", "hidden", "hidden"};
    QTest::newRow("application (the settings page)")
        << 1 << QStringList{"hidden", "on", "off", "on", "on", "hidden", "on", "hidden"};
    QTest::newRow("test") << 2 << QStringList{"hidden", "off", "on", "off", "on", "hidden", "hidden", "hidden"};
    QTest::newRow("credentials")
        << 3 << QStringList{"hidden", "off", "on", "on", "off", "hidden", "hidden", "hidden"};
  }
  void pageControls() {
    QFETCH(int, page);
    QFETCH(QStringList, states);
    Window w;
    // Without a handler the access button stays disabled, and the "on" expected on the
    // configuration page could not come about.
    w.bar->SetClickHandler(w.bar->Btn_AccesAplicacio(), [] {});
    w.Initialise();
    w.ShowPage(page);
    TFAppBottomPanel* bar = w.bar;
    // The order must match that of the state lists in the table.
    const QList<QWidget*> controls = {bar->Btn_AccesAplicacio(), bar->imgConfig(),  bar->imgSettings(),
                                      bar->imgTest(),            bar->imgUserIdChange(), bar->imgAplicacio(),
                                      bar->btnRefresh_A(),       bar->btnRefresh_B()};
    QStringList actual;
    for (QWidget* control : controls) actual << StateOf(control, bar);
    QCOMPARE(actual, states);
    QCOMPARE(bar->btnRefresh_A()->toolTip(), QString("Refresh"));
  }

  void pageIconsWaitForTheFirstPageChange() {
    Window w;
    w.Initialise();
    // The casts bring the different control types to one pointer type, which the braced list
    // needs.
    for (QWidget* control : {static_cast<QWidget*>(w.bar->imgConfig()), static_cast<QWidget*>(w.bar->imgSettings()),
                             static_cast<QWidget*>(w.bar->imgTest()), static_cast<QWidget*>(w.bar->btnRefresh_A()),
                             static_cast<QWidget*>(w.bar->btnRefresh_B())})
      QVERIFY2(!control->isVisibleTo(w.bar), qPrintable(control->objectName()));
    QVERIFY(w.bar->Btn_AccesAplicacio()->isVisibleTo(w.bar));
  }

  void accessButtonWorksOnlyWithAHandler() {
    Window w;
    QPushButton* access = w.bar->Btn_AccesAplicacio();
    QCOMPARE(access->parentWidget(), static_cast<QWidget*>(w.bar));
    QVERIFY(!access->isEnabled());
    access->setEnabled(true);  // as a successful BioStar 2 login does
    // Enabling has no lasting effect while there is no handler, so a login cannot offer a button
    // that would do nothing.
    QVERIFY(!access->isEnabled());

    int first = 0;
    int second = 0;
    w.bar->SetClickHandler(access, [&] { ++first; });
    QVERIFY(access->isEnabled());
    access->setEnabled(false);  // a failed login
    QVERIFY(!access->isEnabled());
    access->setEnabled(true);
    access->click();
    // A new handler replaces the earlier one. Had both been kept, the second click would have
    // raised first to 2.
    w.bar->SetClickHandler(access, [&] { ++second; });
    access->click();
    QCOMPARE(first, 1);
    QCOMPARE(second, 1);
  }

  void pageIconClicksReachTheirHandlers() {
    Window w;
    w.Initialise();
    w.bar->SetClickHandler(w.bar->imgTest(), [&] { w.TC->setCurrentIndex(2); });
    // The handler throws on purpose: the bar must turn the exception into a message, since Qt does
    // not support exceptions leaving an event handler.
    w.bar->SetClickHandler(w.bar->imgConfig(), [&] { throw std::runtime_error("BioStar 2 is not reachable"); });
    w.ShowPage(1);
    w.bar->imgTest()->click();
    QCOMPARE(w.TC->currentIndex(), 2);
    // The handler changed the page, and the icon of the page now open went off in the same step.
    QCOMPARE(StateOf(w.bar->imgTest(), w.bar), QString("off"));
    w.ShowPage(1);  // the configuration icon works only from the settings page
    w.bar->imgConfig()->click();
    QCOMPARE(dialogs().Texts(), QStringList{"BioStar 2 is not reachable"});
  }

  // The stored text must equal an item exactly, case included: "esp" and "FRA" both fall back to
  // ENG.
  void storedLanguageIsSelected_data() {
    QTest::addColumn<QString>("stored");  // "<missing>": no value
    QTest::addColumn<QString>("shown");
    QTest::newRow("missing") << "<missing>" << "ENG";
    QTest::newRow("ESP") << "ESP" << "ESP";
    QTest::newRow("CAT") << "CAT" << "CAT";
    QTest::newRow("not an item") << "FRA" << "ENG";
    QTest::newRow("other case") << "esp" << "ENG";
  }
  void storedLanguageIsSelected() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    // The language box is hidden when there is no help setting, so its visibility could not be
    // checked without this.
    Store("help", kTwoLinks);
    if (stored != "<missing>") Store("language", stored);
    Window w;
    w.Initialise();
    auto* combo = w.bar->findChild<QComboBox*>("CB_Language");
    QCOMPARE(combo->currentText(), shown);
    QVERIFY(combo->isVisibleTo(w.bar));
    QCOMPARE(combo->toolTip(), QString("Selected Language"));
    const std::optional<std::string> after = Stored("language");
    // Falling back to ENG must not write to the store: a missing value stays missing and "FRA"
    // stays "FRA".
    QCOMPARE(after.has_value(), stored != "<missing>");
    if (after) QCOMPARE(QString::fromStdString(*after), stored);
  }

  void chosenLanguageIsStoredButTheMenuStays() {
    Store("help", kTwoLinks);
    Window w;
    w.Initialise();
    auto* combo = w.bar->findChild<QComboBox*>("CB_Language");
    combo->setCurrentText("CAT");
    QCOMPARE(Stored("language"), std::optional<std::string>("CAT"));
    combo->setCurrentText("ESP");
    QCOMPARE(Stored("language"), std::optional<std::string>("ESP"));
    // The items still come from the English links read at initialisation; a bar initialised with
    // CAT would list "Manual CAT" instead.
    QCOMPARE(ItemTexts(w.bar), QStringList({"Manual", "Questions"}));
  }

  // The rows separate three outcomes: a usable array shows the help icon even if no link fits, a
  // missing setting hides it silently, and an unreadable one hides it with a warning.
  void helpMenuFromTheSetting_data() {
    QTest::addColumn<QString>("help");  // "<missing>": no value
    QTest::addColumn<QString>("language");
    QTest::addColumn<TFHelp>("kind");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("languageShown");
    QTest::addColumn<bool>("helpShown");
    QTest::addColumn<bool>("warned");
    const TFHelp multi = TFHelp::helpMultiLanguage;
    QTest::newRow("English links") << kTwoLinks << "ENG" << multi << QStringList{"Manual", "Questions"} << true << true
                                   << false;
    QTest::newRow("only one link in Catalan") << kTwoLinks << "CAT" << multi << QStringList{"Manual CAT"} << true
                                              << true << false;
    QTest::newRow("no link in the language") << kOneEnglishLink << "CAT" << multi << QStringList{} << true << true
                                             << false;
    // One element lacks its link and two are not objects at all; they are passed over without
    // spoiling the valid one.
    QTest::newRow("element without its link skipped")
        << Links({Link({{"name_ENG", "No link"}}),
                  Link({{"name_ENG", "Guide"}, {"url_ENG", "https://help.example/g"}}), "text", 7})
        << "ENG" << multi << QStringList{"Guide"} << true << true << false;
    QTest::newRow("a name that is not a text skipped")
        << Links({Link({{"name_ENG", 5}, {"url_ENG", "https://help.example/5"}})}) << "ENG" << multi
        << QStringList{} << true << true << false;
    // The single set reads "name_" and "url_" without a language suffix, so "name_ENG" is ignored
    // and the language box is hidden.
    QTest::newRow("single set")
        << Links({Link({{"name_", "Guide"}, {"url_", "https://help.example/g"}, {"name_ENG", "No"}})}) << "ENG"
        << TFHelp::helpSingle << QStringList{"Guide"} << false << true << false;
    QTest::newRow("missing") << "<missing>" << "ENG" << multi << QStringList{} << false << false << false;
    // Dropping the last three characters removes the closing quote, brace and bracket, leaving an
    // unfinished text.
    QTest::newRow("not JSON") << kOneEnglishLink.chopped(3) << "ENG" << multi << QStringList{} << false << false
                              << true;
    // This is valid JSON, but the outermost value must be an array, so it warns like a broken
    // text.
    QTest::newRow("an object, not an array")
        << QString::fromStdString(Link({{"name_ENG", "Manual"}, {"url_ENG", "https://help.example/m"}}).dump())
        << "ENG" << multi << QStringList{} << false << false << true;
  }
  void helpMenuFromTheSetting() {
    QFETCH(QString, help);
    QFETCH(QString, language);
    QFETCH(TFHelp, kind);
    QFETCH(QStringList, items);
    QFETCH(bool, languageShown);
    QFETCH(bool, helpShown);
    QFETCH(bool, warned);
    if (help != "<missing>") Store("help", help);
    Store("language", language);
    Window w;
    w.Initialise(kind);
    QCOMPARE(ItemTexts(w.bar), items);
    QCOMPARE(w.bar->HelpItemCount(), int(items.size()));
    // The height is 8 plus 26 for each item: 60 for two items, 34 for one and 8 for an empty menu.
    QCOMPARE(w.bar->pnlHelp()->height(), 8 + 26 * int(items.size()));
    QCOMPARE(w.bar->findChild<QComboBox*>("CB_Language")->isVisibleTo(w.bar), languageShown);
    QCOMPARE(w.bar->findChild<QToolButton*>("imgHelp")->isVisibleTo(w.bar), helpShown);
    QCOMPARE(dialogs().messages.size(), size_t(warned ? 1 : 0));
    if (warned) {
      QCOMPARE(dialogs().messages.front().kind, TDialogs::Kind::Warning);
      QVERIFY(dialogs().messages.front().text.contains("\"help\""));
    }
    // The bar stays usable whatever the help setting holds.
    w.ShowPage(2);
    QCOMPARE(StateOf(w.bar->imgTest(), w.bar), QString("off"));
  }

  void helpMenuOpensOverTheIconAndHidesAfterThePointerLeaves() {
    Store("help", kTwoLinks);
    Window w;
    w.Initialise();
    // The window must really be shown here, because isVisible() and the positions below depend on
    // it.
    w.form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.form));
    auto* icon = w.bar->findChild<QToolButton*>("imgHelp");
    QFrame* menu = w.bar->pnlHelp();

    SendEvent(icon, QEvent::Enter);
    QVERIFY(menu->isVisible());
    // As a child of the window and not of the bar, the menu can extend over the pages above
    // without being clipped.
    QCOMPARE(menu->parentWidget(), &w.form);
    const QPoint iconTopRight = icon->mapTo(&w.form, QPoint(icon->width(), 0));
    // QRect::right() and bottom() give the last pixel inside, hence the + 1. The menu's lower
    // right corner meets the icon's upper right corner.
    QCOMPARE(menu->geometry().right() + 1, iconTopRight.x());
    QCOMPARE(menu->geometry().bottom() + 1, iconTopRight.y());
    QCOMPARE(menu->width(), 320);

    // From the icon into the menu and onto an item: it stays.
    SendEvent(icon, QEvent::Leave);
    SendEvent(menu, QEvent::Enter);
    auto* item = menu->findChildren<QLabel*>().front();
    SendEvent(item, QEvent::Enter);
    QCOMPARE(item->palette().color(QPalette::WindowText), QColor(0x1E, 0x90, 0xFF));
    QVERIFY(item->font().underline());
    // Leaves time for a hide begun by leaving the icon to take effect; entering the menu must have
    // called it off.
    QTest::qWait(450);
    QVERIFY(menu->isVisible());

    SendEvent(item, QEvent::Leave);
    QCOMPARE(item->palette().color(QPalette::WindowText), QColor(Qt::black));
    QVERIFY(!item->font().underline());
    SendEvent(menu, QEvent::Leave);
    // The menu hides after a delay, so the condition is polled for up to two seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 2000);
  }

  // The stored link is English and the language Catalan, so the icon is there but entering it must
  // not open an empty frame.
  void aMenuWithoutLinksNeverOpens() {
    Store("help", kOneEnglishLink);
    Store("language", "CAT");
    Window w;
    w.Initialise();
    w.form.show();
    SendEvent(w.bar->findChild<QToolButton*>("imgHelp"), QEvent::Enter);
    QVERIFY(!w.bar->pnlHelp()->isVisible());
  }

  // The refused rows include a web address with a blank inside, so the right scheme at the start
  // is not enough.
  void helpLinksOpenOnlyWhenTheyAreWebLinks_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opened");
    QTest::newRow("https") << "https://help.example/manual?lang=ENG" << true;
    QTest::newRow("http") << "http://help.example/faq" << true;
    QTest::newRow("file") << "file:///etc/shadow" << false;
    QTest::newRow("program") << "/usr/bin/xterm" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("blank inside") << "https://help.example/a b" << false;
  }
  void helpLinksOpenOnlyWhenTheyAreWebLinks() {
    QFETCH(QString, url);
    QFETCH(bool, opened);
    Store("help", Links({Link({{"name_ENG", "Link"}, {"url_ENG", url.toStdString()}})}));
    Window w;
    w.Initialise();
    w.form.show();
    SendEvent(w.bar->findChild<QToolButton*>("imgHelp"), QEvent::Enter);
    QFrame* menu = w.bar->pnlHelp();
    QVERIFY(menu->isVisible());
    ClickItem(menu->findChildren<QLabel*>().front());
    // The menu closes on a click whether or not the link is accepted.
    QVERIFY(!menu->isVisible());
    // The double records the links handed over for opening, so the test can compare them.
    const auto& links = fresh->doubles.opener().opened;
    if (opened) {
      QCOMPARE(links.size(), size_t(1));
      QCOMPARE(links.front(), QUrl(url));
      QVERIFY(dialogs().messages.empty());
    } else {
      QVERIFY(links.empty());
      QCOMPARE(dialogs().messages.size(), size_t(1));
      // The refused address must appear in the message, so the user can see which link was not
      // opened.
      QVERIFY(dialogs().messages.front().text.contains(url));
    }
  }
};

QTEST_MAIN(TFAppBottomPanelTest)
#include "TFAppBottomPanelTest.moc"
