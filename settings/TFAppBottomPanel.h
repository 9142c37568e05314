// The bottom bar of the main window: the access button that leads from the configuration page
// into the application, one icon per page of the window's page stack, refresh buttons that show
// only on their own page, the language choice (stored as `language`) and a help icon whose
// hover menu opens the help links of the `help` setting.
//
// The main window places the bar, binds the clicks (SetClickHandler) and calls Inicialitzar and
// AddRefresh; the bar decides which of its controls show on which page. Every control is a
// direct child of the bar, so the access button's parent is the bar itself.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>
#include <utility>
#include <vector>

class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

// Whether the help links come in one set (members "name_", "url_") or one set per language
// (members "name_" + language, "url_" + language) with the language choice shown.
enum class TFHelp { helpSingle, helpMultiLanguage };

class TFAppBottomPanel : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kHeight = 36;

  explicit TFAppBottomPanel(QWidget* parent = nullptr);
  ~TFAppBottomPanel() override;

  // Ties the bar to the page stack and its pages (_ti_settings, _ti_test, _ti_user_id_change and
  // _ti_aplicacio may be null: their icons then never show), hides the page icons and the refresh
  // buttons until the first page change, selects the stored language (multi-language: "ENG" when
  // `language` is missing or not an item; nothing is stored) and builds the help menu from
  // `help`. Without a usable `help` neither the language choice nor the help icon shows; a `help`
  // that is not a JSON array is also reported in a warning. The language is read here only.
  // A failing settings store is raised.
  void Inicialitzar(QStackedWidget* _tc, QWidget* _ti_config, QWidget* _ti_settings, QWidget* _ti_test,
                    QWidget* _ti_user_id_change, QWidget* _ti_aplicacio, TFHelp _help);
  // Ties a refresh button to the page on which it alone shows; a non-empty hint becomes its tooltip.
  void AddRefresh(QAbstractButton* _btnRefresh, QWidget* _visibleOnTabItem, const QString& _hint);

  // Binds a control's click (replacing an earlier binding); the handler runs under the guard.
  // The access button stays disabled until it has a handler; binding one enables it.
  void SetClickHandler(QAbstractButton* control, std::function<void()> handler);

  QPushButton* Btn_AccesAplicacio() const { return btnAcces_; }
  QToolButton* imgConfig() const { return pageIcons_[kConfig]; }
  QToolButton* imgSettings() const { return pageIcons_[kSettings]; }
  QToolButton* imgTest() const { return pageIcons_[kTest]; }
  QToolButton* imgUserIdChange() const { return pageIcons_[kUserIdChange]; }
  QToolButton* imgAplicacio() const { return pageIcons_[kAplicacio]; }
  QToolButton* btnRefresh_A() const { return btnRefreshA_; }
  QToolButton* btnRefresh_B() const { return btnRefreshB_; }
  // The help menu (null before Inicialitzar) and the number of links in it.
  QFrame* pnlHelp() const { return pnlHelp_; }
  int HelpItemCount() const { return static_cast<int>(helpItems_.size()); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum PageIcon { kConfig, kSettings, kTest, kUserIdChange, kAplicacio, kPageIconCount };

  void TabChange();
  void LanguageChange();
  void SelectStoredLanguage();
  void LoadHelpItems(const QString& language);
  void HideHelpControls();
  void CreateHelpPanel();
  void AddHelpItem(const QString& name, const QString& url);
  void ShowHelpPanel();
  void HelpItemClick(QLabel* item);
  void SetHelpItemHovered(QLabel* item, bool hovered);
  void HelpHideTimer();
  void ShowPageIcon(PageIcon icon, bool shown, bool enabled);

  QPushButton* btnAcces_ = nullptr;
  QToolButton* pageIcons_[kPageIconCount] = {};
  QToolButton* btnRefreshA_ = nullptr;
  QToolButton* btnRefreshB_ = nullptr;
  QComboBox* CB_Language = nullptr;
  QToolButton* imgHelp = nullptr;

  QStackedWidget* TC = nullptr;
  QWidget* pages_[kPageIconCount] = {};  // the page each icon leads to (TI_config first)
  std::vector<std::pair<QAbstractButton*, QWidget*>> refreshButtons_;
  std::map<QAbstractButton*, QMetaObject::Connection> clickBindings_;

  QPointer<QFrame> pnlHelp_;
  std::vector<QLabel*> helpItems_;
  QTimer* tmrHelpHide = nullptr;
};
