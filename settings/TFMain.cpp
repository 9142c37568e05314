/*
 * Assembles the window and moves control between its pages. BuildPages creates the widgets first;
 * FormCreate then runs guarded steps that build on one another, from the program identity through
 * the settings frame and the tabs to the bottom bar, with the upgrade check last. The BioStar 2
 * client is created inside the settings frame, so whatever needs it either asks the frame when
 * required or is created after the frame has started. Once the window stands, the click handlers
 * change the current page of TC, and closing hands over to the frame a single time.
 */
#include "TFMain.h"

#include <QCloseEvent>
#include <QToolButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Parameters.h"
#include "TAPIOthersTI.h"
#include "TAPIRegistry.h"
#include "TAbsencesAsSanctions.h"
#include "TApplicationOptions.h"
#include "TDevicesTI.h"
#include "TFAppBottomPanel.h"
#include "TFAppConfig.h"
#include "TFTestConsole.h"
#include "TGuard.h"
#include "TLegalEntitiesLBI.h"
#include "TFUserIdChange.h"
#include "TLocationLBI.h"
#include "TMultiAccountUnifyTab.h"
#include "TTI_ddbbToPunch.h"
#include "TUserGroupsTI.h"

namespace {

constexpr const char* kLanguageArgument = "language=";
// The access button's caption: the title of the configuration it opens.
constexpr const char* kAppCaption = "Configuration >>";

QWidget* AddPage(QStackedWidget* pages, const char* name) {
  auto* page = new QWidget(pages);
  page->setObjectName(name);
  pages->addWidget(page);
  return page;
}

// A layout without margins that makes `child` fill `page`.
void Fill(QWidget* page, QWidget* child) {
  // The layout installs itself on page and makes page the parent of child, so Qt deletes both
  // together with the page.
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(child);
}

}  // namespace

// The order is fixed: the timeouts need the frame that BuildPages creates, and they must be set
// before FormCreate, where Inicialitzar builds the client from them.
TFMain::TFMain(const QStringList& arguments, platform::http::Timeouts bs2Timeouts, QWidget* parent)
    : QWidget(parent) {
  setObjectName("TFMain");
  BuildPages();
  FAppConfig_->SetBS2Timeouts(bs2Timeouts);
  FormCreate(arguments);
}

TFMain::~TFMain() = default;

void TFMain::BuildPages() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  TC = new QStackedWidget(this);
  TC->setObjectName("TC");
  // The stretch of 1 gives the pages the spare height, while the bottom panel is added without
  // any.
  layout->addWidget(TC, 1);

  TI_config = AddPage(TC, "TI_config");
  FAppConfig_ = new TFAppConfig(TI_config);
  Fill(TI_config, FAppConfig_);

  TI_aplicacio = AddPage(TC, "TI_aplicacio");
  TC_aplicacio = new QTabWidget(TI_aplicacio);
  TC_aplicacio->setObjectName("TC_aplicacio");
  Fill(TI_aplicacio, TC_aplicacio);
  TI_aplicacio_main = new QWidget(TC_aplicacio);
  TI_aplicacio_main->setObjectName("TI_aplicacio_main");
  // The title stays empty here; FormCreate sets it later through index 0, so this tab has to be
  // added first.
  TC_aplicacio->addTab(TI_aplicacio_main, QString());
  // The client does not exist yet at this point. The lambda asks the frame each time it is called,
  // so it finds the client that Inicialitzar creates later.
  LB_aplicacio = new TApplicationOptions([this] { return FAppConfig_->gAPI(); }, TI_aplicacio_main);
  Fill(TI_aplicacio_main, LB_aplicacio);

  TI_test = AddPage(TC, "TI_test");
  FTestConsole_ = new TFTestConsole([this] { return FAppConfig_->gAPI(); }, TI_test);
  Fill(TI_test, FTestConsole_);
  // Takes the combo box from the test console, so FTestConsole_ must already exist.
  BuildAccountList();
  TI_user_id_change = AddPage(TC, "TI_user_id_change");
  FUserChange = new TFUserIdChange(TI_user_id_change);
  Fill(TI_user_id_change, FUserChange);
  connect(FUserChange->ImgAplicacio(), &QToolButton::clicked, this, GuardedSlot([this] { imgAplicacioClick(); }));

  FAppBottomPanel_ = new TFAppBottomPanel(this);
  layout->addWidget(FAppBottomPanel_);
}

void TFMain::FormCreate(const QStringList& arguments) {
  // Comes first because Inicialitzar builds the window title and the button caption from these
  // parameters. AppName is derived from AppCode and therefore follows SetAppParameters.
  Guarded([] {
    Parameters::SetAppParameters(Parameters::kAppCode, Parameters::kAppDescription, Parameters::kAppVersion,
                                 kAppCaption, 1);
    Parameters::AppName = "BS2_" + Parameters::AppCode + "_Settings";
  }, "Identity");
  Guarded([this] { TC_aplicacio->setTabText(0, "Configuration Parameters"); }, "Pages");
  Guarded([this] {
    // A failed login already leaves the frame in its access-controlled state inside Inicialitzar;
    // the call below brings a successful login to the same state, so the window starts alike in
    // both cases.
    const bool loggedIn = FAppConfig_->Inicialitzar(this, true, FAppBottomPanel_->Btn_AccesAplicacio(),
                                                    kDefaultClientWidth, kDefaultClientHeight);
    if (loggedIn) FAppConfig_->VisualitzarSettings(true, false);
  }, "Settings frame");
  Guarded([this] { TC->setCurrentWidget(TI_config); }, "Pages");
  Guarded([this] { AddFactorialAccounts(); }, "Factorial accounts");
  Guarded([this] { AddJobSchedules(); }, "Job schedules");
  Guarded([this] { AddApplicationTabs(); }, "Application tabs");
  // Stored before the upgrade check at the end, whose dialog reads this setting.
  Guarded([&arguments] { StoreLanguageArguments(arguments); }, "Language argument");
  Guarded([this] { PrepareBottomPanel(); }, "Bottom panel");
  // Runs after PrepareBottomPanel, which sets up the panel whose access and refresh buttons are
  // bound here.
  Guarded([this] { BindAccessCheck(); }, "Access check");
  // Needs no guard of its own, since the function catches standard exceptions and logs them.
  if (Parameters::AutoUpgradeCheck) FAppConfig_->TryUpgradeVersionAtStart();
}

void TFMain::AddJobSchedules() {
  FAppConfig_->TimerPeriodically_Afegir("refresh-punch", "Refresh punch", 0, 5, false, "", false, 0, 0);
  FAppConfig_->TimerPeriodically_Afegir("refresh-users", "Refresh users", 0, 30, false, "", false, 0, 2);
  FAppConfig_->TimerPeriodically_Afegir("websocket-events-refresh", "Refresh Web Socket Events", 12, 0, true,
                                        "enable-websocket-event-refresh", false, 0, 0);
}

void TFMain::AddApplicationTabs() {
  // The tabs receive the pointer itself rather than a lambda, so this step has to come after
  // Inicialitzar has created the client.
  TDM_BS2API* bs2 = FAppConfig_->gAPI();
  TI_Devices = new TDevicesTI(this, bs2, "Devices to Punch", "device_");
  TC_aplicacio->addTab(TI_Devices, TI_Devices->Header());
  TI_MultiAccountUnify = new TMultiAccountUnifyTab("Unify Multi-Account Parameters", this);
  TC_aplicacio->addTab(TI_MultiAccountUnify, TI_MultiAccountUnify->windowTitle());
  // The setting is read once, when the tab is created; a later change does not reach this tab
  // through the constructor argument.
  const bool punchDevicesPerGroup = TAPIRegistry::GetBool(Parameters::ConfigKey, "punch_devices_on_user_groups");
  TI_UserGroups = new TUserGroupsTI(this, bs2, "User Groups", "userGroup_", punchDevicesPerGroup, "device_");
  TC_aplicacio->addTab(TI_UserGroups, TI_UserGroups->Header());
  TI_Locations = new TLocationLBI("Filter Employees by Locations", this);
  TI_LegalEntities = new TLegalEntitiesLBI("Filter Employees by Legal Entities", this);
  TI_DisciplinarySanctions = new TAbsencesAsSanctions("Disciplinary Sanctions", this);
  // The element type is spelled out because the three pointers have different classes and a plain
  // braced list could not deduce a common one.
  for (QWidget* tab : std::initializer_list<QWidget*>{TI_Locations, TI_LegalEntities, TI_DisciplinarySanctions})
    TC_aplicacio->addTab(tab, tab->windowTitle());
  TI_ddbbToPunch = new TTI_ddbbToPunch(this, "DDBB to Punch");
  TC_aplicacio->addTab(TI_ddbbToPunch, TI_ddbbToPunch->Header());
  // This inner guard keeps a failed upload from skipping the creation of the tab that follows.
  Guarded([this] { TI_ddbbToPunch->Upload(); }, "DDBB to Punch");
  TI_APIOthers = new TAPIOthersTI(this, "Multi-API REST Call", bs2);
  TC_aplicacio->addTab(TI_APIOthers, TI_APIOthers->Header());
  Guarded([this] { TI_APIOthers->Upload(); }, "Multi-API REST Call");
}

void TFMain::PrepareBottomPanel() {
  FAppBottomPanel_->Inicialitzar(TC, TI_config, TI_aplicacio, TI_test, TI_user_id_change, nullptr,
                                 TFHelp::helpMultiLanguage);
  FAppBottomPanel_->AddRefresh(FAppBottomPanel_->btnRefresh_A(), TI_aplicacio, "Refresh");
  FAppBottomPanel_->SetClickHandler(FAppBottomPanel_->imgConfig(), [this] { imgConfigClick(); });
  FAppBottomPanel_->SetClickHandler(FAppBottomPanel_->imgSettings(), [this] { imgAplicacioClick(); });
  FAppBottomPanel_->SetClickHandler(FAppBottomPanel_->imgTest(), [this] { imgTestClick(); });
  FAppBottomPanel_->SetClickHandler(FAppBottomPanel_->imgUserIdChange(), [this] { ImgUserIdChangeClick(); });
  // The credential page's own icon leads to the same page as imgSettings of the bottom bar, which
  // is bound above.
  FUserChange->ImgAplicacio()->hide();
}

void TFMain::StoreLanguageArguments(const QStringList& arguments) {
  for (const QString& argument : arguments) {
    // The marker is found anywhere in the argument: in "--language=ESP" it starts at 2 and is 9
    // long, so the text from 11 on, "ESP", is stored. The search is case-sensitive, and
    // "language=" with nothing after it stores an empty text.
    const qsizetype at = argument.indexOf(kLanguageArgument);
    if (at < 0) continue;
    const QString language = argument.mid(at + qsizetype(std::char_traits<char>::length(kLanguageArgument)));
    TAPIRegistry::SetString(Parameters::ConfigKey, "language", language.toStdString());
  }
}

void TFMain::imgConfigClick() {
  // The sections are reset before the page is shown, so sections opened earlier do not appear
  // first.
  FAppConfig_->VisualitzarSettings(true, false);
  TC->setCurrentWidget(TI_config);
}

void TFMain::imgAplicacioClick() { TC->setCurrentWidget(TI_aplicacio); }

void TFMain::imgTestClick() { TC->setCurrentWidget(TI_test); }

void TFMain::ImgUserIdChangeClick() {
  // The page changes only after the tool has been prepared; an exception here leaves the current
  // page in place.
  FUserChange->Inicialitza(FAppConfig_->gAPI());
  TC->setCurrentWidget(TI_user_id_change);
}

void TFMain::closeEvent(QCloseEvent* event) {
  // FormClose does not veto the close: its errors are handled by the guard, and the event goes on
  // to QWidget afterwards.
  FormClose();
  QWidget::closeEvent(event);
}

void TFMain::FormClose() {
  if (closed_) return;
  // Set before the work starts, so a further close event neither stores the placement again nor
  // repeats a close that failed.
  closed_ = true;
  Guarded([this] { FAppConfig_->Tancar(this, true); }, "Close");
}
