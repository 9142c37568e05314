/*
 * Runs a bar whose controls follow the current page of a page stack, with a hover menu of help
 * links. The constructor makes the controls; Inicialitzar then takes the stack and its pages,
 * picks the language and fills the menu from the settings. From there TabChange sets what shows at
 * each page change, using pages_ and the pairs collected by AddRefresh. The menu is driven by
 * eventFilter: entering the help icon opens it, leaving starts tmrHelpHide, and a mouse release on
 * an item opens its link.
 */
#include "TFAppBottomPanel.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <nlohmann/json.hpp>
#include <optional>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDialogs.h"
#include "TGuard.h"
#include "TUrlOpener.h"

namespace {

constexpr int kIconWidth = 33;
constexpr double kDisabledOpacity = 0.4;
constexpr int kHelpWidth = 320;
constexpr int kHelpPadding = 4;
constexpr int kHelpItemHeight = 26;
constexpr int kHelpItemLeftMargin = 6;
constexpr int kHelpHideMs = 300;
const QColor kHelpItemColour(0, 0, 0);
const QColor kHelpItemHoverColour(0x1E, 0x90, 0xFF);
const char* const kUrlProperty = "url";

QToolButton* AddIcon(QWidget* bar, QHBoxLayout* layout, const QString& name, QStyle::StandardPixmap pixmap) {
  auto* icon = new QToolButton(bar);
  icon->setObjectName(name);
  icon->setAutoRaise(true);
  icon->setFixedWidth(kIconWidth);
  icon->setIcon(bar->style()->standardIcon(pixmap));
  layout->addWidget(icon);
  return icon;
}

// The string member `name` of a help element, or nothing when it has none.
std::optional<QString> StringMember(const nlohmann::json& element, const std::string& name) {
  if (!element.is_object()) return std::nullopt;
  const auto found = element.find(name);
  if (found == element.end() || !found->is_string()) return std::nullopt;
  return QString::fromStdString(found->get<std::string>());
}

}  // namespace

TFAppBottomPanel::TFAppBottomPanel(QWidget* parent) : QFrame(parent) {
  setObjectName("TFAppBottomPanel");
  setFixedHeight(kHeight);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(2, 1, 2, 1);
  layout->setSpacing(2);

  btnAcces_ = new QPushButton(">> Aplicacio >>", this);
  btnAcces_->setObjectName("Btn_AccesAplicacio");
  btnAcces_->setFixedWidth(289);
  btnAcces_->setEnabled(false);
  btnAcces_->installEventFilter(this);
  layout->addWidget(btnAcces_);

  pageIcons_[kConfig] = AddIcon(this, layout, "imgConfig", QStyle::SP_FileDialogDetailedView);
  pageIcons_[kSettings] = AddIcon(this, layout, "imgSettings", QStyle::SP_FileDialogListView);
  pageIcons_[kTest] = AddIcon(this, layout, "imgTest", QStyle::SP_MediaPlay);
  pageIcons_[kUserIdChange] = AddIcon(this, layout, "imgUserIdChange", QStyle::SP_ArrowRight);
  pageIcons_[kAplicacio] = AddIcon(this, layout, "imgAplicacio", QStyle::SP_DirHomeIcon);
  // ShowPageIcon casts the effect of a page icon to QGraphicsOpacityEffect without a check, so
  // each of them must get one here.
  for (QToolButton* icon : pageIcons_) icon->setGraphicsEffect(new QGraphicsOpacityEffect(icon));
  btnRefreshA_ = AddIcon(this, layout, "btnRefresh_A", QStyle::SP_BrowserReload);
  btnRefreshB_ = AddIcon(this, layout, "btnRefresh_B", QStyle::SP_BrowserReload);
  layout->addStretch(1);

  CB_Language = new QComboBox(this);
  CB_Language->setObjectName("CB_Language");
  CB_Language->addItems({"CAT", "ENG", "ESP"});
  CB_Language->setToolTip("Selected Language");
  layout->addWidget(CB_Language);
  imgHelp = AddIcon(this, layout, "imgHelp", QStyle::SP_MessageBoxQuestion);
}

// pnlHelp_ is a QPointer, so it reads null when the window has already deleted the menu, and
// nothing is deleted twice.
TFAppBottomPanel::~TFAppBottomPanel() {
  // Once shown, the help menu belongs to the window; it goes with the bar all the same.
  if (pnlHelp_ && pnlHelp_->parent() != this) delete pnlHelp_.data();
}

void TFAppBottomPanel::Inicialitzar(QStackedWidget* _tc, QWidget* _ti_config, QWidget* _ti_settings,
                                    QWidget* _ti_test, QWidget* _ti_user_id_change, QWidget* _ti_aplicacio,
                                    TFHelp _help) {
  TC = _tc;
  pages_[kConfig] = _ti_config;
  pages_[kSettings] = _ti_settings;
  pages_[kTest] = _ti_test;
  pages_[kUserIdChange] = _ti_user_id_change;
  pages_[kAplicacio] = _ti_aplicacio;
  // TabChange runs only when the page changes, not here, so the hides below last until the stack
  // first switches.
  connect(TC, &QStackedWidget::currentChanged, this, GuardedSlot([this] { TabChange(); }));

  for (QToolButton* icon : pageIcons_) icon->hide();
  btnRefreshA_->hide();
  btnRefreshB_->hide();

  if (_help == TFHelp::helpMultiLanguage) {
    CB_Language->show();
    SelectStoredLanguage();
    connect(CB_Language, &QComboBox::currentIndexChanged, this, GuardedSlot([this] { LanguageChange(); }));
  } else {
    CB_Language->hide();
    const QSignalBlocker blocker(CB_Language);
    // With no selection currentText() is empty, so LoadHelpItems reads the plain members "name_"
    // and "url_".
    CB_Language->setCurrentIndex(-1);
  }
  // Shown before the links are loaded, because LoadHelpItems hides the icon again when the setting
  // is unusable.
  imgHelp->show();

  CreateHelpPanel();
  LoadHelpItems(CB_Language->currentText());
}

void TFAppBottomPanel::SelectStoredLanguage() {
  TAPIRegistry key(Parameters::ConfigKey, true);
  const QString stored = QString::fromStdString(key.TryReadString("language").value_or(""));
  const int index = CB_Language->findText(stored);
  const QSignalBlocker blocker(CB_Language);
  // findText gives -1 for a stored text that is not an item, say "FRA", and "ENG" (index 1) is
  // taken. Signals are blocked so that this selection cannot be stored as if the user had made it.
  CB_Language->setCurrentIndex(index >= 0 ? index : CB_Language->findText("ENG"));
}

void TFAppBottomPanel::LoadHelpItems(const QString& language) {
  TAPIRegistry key(Parameters::ConfigKey, true);
  const std::optional<std::string> help = key.TryReadString("help");
  if (!help) {
    HideHelpControls();
    return;
  }
  // With exceptions switched off, malformed text gives a discarded value, which is not an array,
  // so bad syntax ends in the same warning as a wrong type.
  const nlohmann::json links = nlohmann::json::parse(*help, nullptr, false);
  if (!links.is_array()) {
    HideHelpControls();
    ShowWarning("The help links could not be read: the setting \"help\" is not a JSON array.");
    return;
  }
  const std::string nameMember = "name_" + language.toStdString();
  const std::string urlMember = "url_" + language.toStdString();
  for (const auto& element : links) {
    const std::optional<QString> name = StringMember(element, nameMember);
    const std::optional<QString> url = StringMember(element, urlMember);
    // An element lacking either member is skipped without a message: under "ENG", one with only
    // name_CAT and url_CAT adds no item.
    if (name && url) AddHelpItem(*name, *url);
  }
}

void TFAppBottomPanel::HideHelpControls() {
  CB_Language->hide();
  imgHelp->hide();
}

// Only stores the choice; the menu keeps the links loaded for the language that Inicialitzar
// selected.
void TFAppBottomPanel::LanguageChange() {
  TAPIRegistry::SetString(Parameters::ConfigKey, "language", CB_Language->currentText().toStdString());
}

void TFAppBottomPanel::AddRefresh(QAbstractButton* _btnRefresh, QWidget* _visibleOnTabItem, const QString& _hint) {
  refreshButtons_.emplace_back(_btnRefresh, _visibleOnTabItem);
  _btnRefresh->setToolTip(_hint);
}

void TFAppBottomPanel::SetClickHandler(QAbstractButton* control, std::function<void()> handler) {
  const auto bound = clickBindings_.find(control);
  // Without the disconnect, one click would run both the earlier handler and the new one.
  if (bound != clickBindings_.end()) disconnect(bound->second);
  clickBindings_[control] = connect(control, &QAbstractButton::clicked, this, GuardedSlot(std::move(handler)));
  // The binding must be in clickBindings_ by now, since eventFilter disables the button again when
  // it is enabled without one.
  if (control == btnAcces_) btnAcces_->setEnabled(true);
}

void TFAppBottomPanel::TabChange() {
  QWidget* current = TC->currentWidget();
  const bool onConfig = current == pages_[kConfig];
  btnAcces_->setVisible(onConfig);
  // Unlike the icons below, this one is enabled on a single page, the settings page. On the test
  // page, for instance, it shows dimmed and cannot be clicked.
  ShowPageIcon(kConfig, !onConfig, current == pages_[kSettings]);
  // These icons vanish on the configuration page and when their page is null; the icon of the page
  // on view stays visible but dimmed.
  for (PageIcon icon : {kSettings, kTest, kUserIdChange, kAplicacio})
    ShowPageIcon(icon, pages_[icon] != nullptr && !onConfig, current != pages_[icon]);
  for (const auto& [button, page] : refreshButtons_) button->setVisible(current == page);
}

void TFAppBottomPanel::ShowPageIcon(PageIcon icon, bool shown, bool enabled) {
  QToolButton* image = pageIcons_[icon];
  image->setVisible(shown);
  image->setEnabled(enabled);
  static_cast<QGraphicsOpacityEffect*>(image->graphicsEffect())->setOpacity(enabled ? 1.0 : kDisabledOpacity);
}

void TFAppBottomPanel::CreateHelpPanel() {
  if (pnlHelp_) return;
  imgHelp->setToolTip({});
  imgHelp->installEventFilter(this);
  pnlHelp_ = new QFrame(this);
  pnlHelp_->setObjectName("pnlHelp");
  pnlHelp_->setStyleSheet(
      "QFrame#pnlHelp { background-color: #FFFFFF; border: 1px solid #B0B0B0; border-radius: 4px; }");
  // An empty menu is 8 high, just its padding; AddHelpItem adds 26 per link, so three links make
  // 86.
  pnlHelp_->setFixedSize(kHelpWidth, 2 * kHelpPadding);
  pnlHelp_->hide();
  pnlHelp_->installEventFilter(this);
  tmrHelpHide = new QTimer(this);
  tmrHelpHide->setObjectName("tmrHelpHide");
  tmrHelpHide->setInterval(kHelpHideMs);
  connect(tmrHelpHide, &QTimer::timeout, this, [this] { HelpHideTimer(); });
}

void TFAppBottomPanel::AddHelpItem(const QString& name, const QString& url) {
  auto* item = new QLabel(name, pnlHelp_);
  item->setObjectName("pnlHelp_item_" + QString::number(helpItems_.size() + 1));
  item->setProperty(kUrlProperty, url);
  // HelpItemCount() does not include this item yet, so it serves as a zero-based row: the third
  // item gets y = 4 + 2 * 26 = 56.
  item->setGeometry(kHelpPadding, kHelpPadding + HelpItemCount() * kHelpItemHeight, kHelpWidth - 2 * kHelpPadding,
                    kHelpItemHeight);
  item->setContentsMargins(kHelpItemLeftMargin, 0, 0, 0);
  item->setCursor(Qt::PointingHandCursor);
  SetHelpItemHovered(item, false);
  item->installEventFilter(this);
  helpItems_.push_back(item);
  pnlHelp_->setFixedHeight(pnlHelp_->height() + kHelpItemHeight);
}

void TFAppBottomPanel::SetHelpItemHovered(QLabel* item, bool hovered) {
  QPalette palette = item->palette();
  palette.setColor(QPalette::WindowText, hovered ? kHelpItemHoverColour : kHelpItemColour);
  item->setPalette(palette);
  QFont font = item->font();
  font.setUnderline(hovered);
  item->setFont(font);
}

void TFAppBottomPanel::ShowHelpPanel() {
  QWidget* form = window();
  if (helpItems_.empty() || form == this) return;
  // A child is clipped to its parent and the bar is only 36 high, so the menu moves to the window.
  // setParent also hides it, hence the show() afterwards.
  if (pnlHelp_->parentWidget() != form) pnlHelp_->setParent(form);
  const QPoint iconTopRight = imgHelp->mapTo(form, QPoint(imgHelp->width(), 0));
  // The menu's bottom right corner meets the icon's top right one: with that at (900, 760) and a
  // menu 86 high, it moves to (580, 674).
  pnlHelp_->move(iconTopRight.x() - pnlHelp_->width(), iconTopRight.y() - pnlHelp_->height());
  pnlHelp_->show();
  pnlHelp_->raise();
}

void TFAppBottomPanel::HelpHideTimer() {
  // The timer is a repeating one; unless stopped it would fire again every 300 ms.
  tmrHelpHide->stop();
  pnlHelp_->hide();
}

void TFAppBottomPanel::HelpItemClick(QLabel* item) {
  tmrHelpHide->stop();
  pnlHelp_->hide();
  const QString url = item->property(kUrlProperty).toString();
  if (!IsOpenableLink(url, false)) {
    ShowWarning("The help link \"" + url + "\" was not opened: only http:// and https:// links are opened.");
    return;
  }
  UrlOpener().Open(QUrl(url));
}

bool TFAppBottomPanel::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  // This button is watched from the constructor on, when tmrHelpHide is still null, so the branch
  // returns before the timer is used. The nested event from setEnabled(false) finds the button
  // disabled and changes nothing.
  if (watched == btnAcces_) {
    // Without a handler the access button would do nothing: it stays disabled.
    if (type == QEvent::EnabledChange && btnAcces_->isEnabled() && !clickBindings_.count(btnAcces_))
      btnAcces_->setEnabled(false);
    return false;
  }
  auto* item = qobject_cast<QLabel*>(watched);
  const bool isItem = item != nullptr && item->parent() == pnlHelp_;
  if (type == QEvent::Enter) {
    // Entering the icon, the menu or an item cancels a pending hide, so the pointer has 300 ms to
    // cross from one to another.
    tmrHelpHide->stop();
    if (watched == imgHelp) ShowHelpPanel();
    if (isItem) SetHelpItemHovered(item, true);
  } else if (type == QEvent::Leave && (watched == imgHelp || watched == pnlHelp_ || isItem)) {
    if (isItem) SetHelpItemHovered(item, false);
    tmrHelpHide->start();
  } else if (type == QEvent::MouseButtonRelease && isItem) {
    Guarded([this, item] { HelpItemClick(item); });
    return true;
  }
  return false;
}
