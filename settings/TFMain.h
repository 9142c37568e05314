// The settings program's main window: four pages in TC (tabs hidden) — the settings page
// TI_config with the settings frame, the application page TI_aplicacio with its tab control
// TC_aplicacio, the test page TI_test and the credential page TI_user_id_change — above the
// bottom bar. Creating the window runs its creation steps in order, each under the guard (a
// failing step shows its text and the next step runs); closing it stores the window placement.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>

#include "http/HttpClient.h"

class QComboBox;
class QPushButton;
class QStackedWidget;
class QTabWidget;
class TAPIOthersTI;
class TAbsencesAsSanctions;
class TApplicationOptions;
class TDevicesTI;
class TFAppBottomPanel;
class TFAppConfig;
class TFTestConsole;
class TFUserIdChange;
class TLegalEntitiesLBI;
class TLocationLBI;
class TMultiAccountUnifyTab;
class TTI_ddbbToPunch;
class TUserGroupsTI;

class TFMain : public QWidget {
  Q_OBJECT
 public:
  // The client size the window gets when no placement is stored.
  static constexpr int kDefaultClientWidth = 570;
  static constexpr int kDefaultClientHeight = 605;

  // Builds the window: the program identity, the settings frame started with the access
  // control on (placement, BioStar 2 section and its first login), the settings page shown, the
  // three job schedule sections, the tabs of the application page (empty until the access check
  // fills them, but for "DDBB to Punch", filled from the settings at once), the "language=" arguments stored, then the bottom bar with its page icons bound (the access
  // button stays disabled until it has a handler). `arguments` are the command-line arguments after the
  // program path; bs2Timeouts those of the program's BioStar 2 client.
  explicit TFMain(const QStringList& arguments, platform::http::Timeouts bs2Timeouts = {},
                  QWidget* parent = nullptr);
  ~TFMain() override;

  TFAppConfig* FAppConfig() const { return FAppConfig_; }
  TFAppBottomPanel* FAppBottomPanel() const { return FAppBottomPanel_; }
  // The API test console of the test page, with the account and endpoint lists the loader fills.
  TFTestConsole* FTestConsole() const { return FTestConsole_; }
  // The further endpoints tab, whose endpoint list the loader hands to the console.
  TAPIOthersTI* APIOthers() const { return TI_APIOthers; }

  // Page switches of the bottom bar. imgConfigClick puts the settings page back into its
  // access-controlled state (only the BioStar 2 section) before it shows it; ImgUserIdChangeClick
  // loads the credential tool's users again (default order, no marks) before it shows its page.
  void imgConfigClick();
  void imgAplicacioClick();
  void imgTestClick();
  void ImgUserIdChangeClick();

  // Stores the rest of each argument after "language=" as the setting `language`, first
  // argument to last (the last one stays); arguments without it change nothing.
  static void StoreLanguageArguments(const QStringList& arguments);

  // ---- Factorial accounts: the account test, the access check and the loader (TFMain_Access.cpp) ----
  // The address the first account's URL takes on a new installation.
  static constexpr const char* kFactorialApiUrl = "https://api.factorial.invalid";
  // The Test button of account n ("Tag"): reads the account's custom fields, page by page, into
  // factorial-custom-fields-<n> (label#id;... of the fields with a position and of type "text",
  // "long_text" or "cents"; "#" and ";" in a label become blanks), refills the account's tab
  // and captions the button "Ok". When that fails: an account with an API key shows the error
  // and reads "Nok"; an OAuth2 account gets the code prompt with the error and its authorisation
  // address, and a code given there is exchanged for tokens (the creation text is shown, the
  // tokens never) and the test runs again; a cancelled prompt or a failed exchange reads "Nok".
  void VerifyFactorialAPIAccessClick(QPushButton& Sender);
  // The access button and the application page's refresh: checks every account's "me" request
  // (after the client took its proxy afresh) and notes its company data in
  // info_num_credentials_<n>. With any account failing, a warning names each failing account
  // and nothing more runs. Otherwise BioStar 2 is logged in again from the settings page; when
  // that fails the settings page stays with its bottom panel, else the loader runs.
  void FAppConfigBtn_AccesAplicacioClick();
  // Fills the application page: the proxy afresh, the user groups, location, legal-entity and
  // sanction tabs, the devices and unification tabs with the Factorial lists of every account,
  // the options, the account list of the test page; then shows the application page. A failing
  // step shows its message ("ERROR getUserGroupsList:" + text, ...) and the next step runs.
  void LoadApplicationSettings();
  // The Factorial account names of the test page, in account order.
  QComboBox* AccountList() const { return cbx_select_account_test; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildPages();
  void FormCreate(const QStringList& arguments);
  void AddJobSchedules();
  void AddApplicationTabs();
  void PrepareBottomPanel();
  void FormClose();
  // ---- Factorial accounts (TFMain_Access.cpp) ----
  void BuildAccountList();
  void AddFactorialAccounts();
  void BindAccessCheck();
  void ReadCustomFieldList(int n);
  bool ObtainTokens(int n, const QString& error);
  QString CheckAccounts();
  void RunLoaderStep(const QString& failurePrefix, const std::function<void()>& step);
  void LoadFactorialLists();
  void FillAccountList();
  void FillFurtherEndpointList();
  QComboBox* cbx_select_account_test = nullptr;
  // ---- end of the Factorial accounts ----

  QStackedWidget* TC = nullptr;
  QWidget* TI_config = nullptr;
  QWidget* TI_aplicacio = nullptr;
  QTabWidget* TC_aplicacio = nullptr;
  QWidget* TI_aplicacio_main = nullptr;
  TApplicationOptions* LB_aplicacio = nullptr;
  QWidget* TI_test = nullptr;
  QWidget* TI_user_id_change = nullptr;
  TFAppConfig* FAppConfig_ = nullptr;
  TFAppBottomPanel* FAppBottomPanel_ = nullptr;
  // The tabs of the application page after "Configuration Parameters", in their order.
  TDevicesTI* TI_Devices = nullptr;
  TMultiAccountUnifyTab* TI_MultiAccountUnify = nullptr;
  TUserGroupsTI* TI_UserGroups = nullptr;
  TLocationLBI* TI_Locations = nullptr;
  TLegalEntitiesLBI* TI_LegalEntities = nullptr;
  TAbsencesAsSanctions* TI_DisciplinarySanctions = nullptr;
  TAPIOthersTI* TI_APIOthers = nullptr;
  TFTestConsole* FTestConsole_ = nullptr;
  TTI_ddbbToPunch* TI_ddbbToPunch = nullptr;
  // The credential transfer tool filling the credential page.
  TFUserIdChange* FUserChange = nullptr;
  bool closed_ = false;
};
