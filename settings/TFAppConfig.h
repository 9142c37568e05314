// The settings frame: one scrolling list of sections (LB_components) above the service panel.
// The first section is the fixed BioStar 2 connection section (LBI_bs2_api); the others are
// generated at start-up by the section builders (the Factorial accounts section, one section
// per service job), each made of controls bound to settings values. The frame owns the
// program's BioStar 2 client, restores and stores the main window's placement, and decides which
// sections, the service panel and the bottom panel are visible (the access control).
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TRegControls.h"
#include "http/HttpClient.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QScrollArea;
class QTabWidget;
class QVBoxLayout;
class QProgressBar;
class QPushButton;
class TDM_BS2API;

class TFAppConfig : public QFrame {
  Q_OBJECT
 public:
  explicit TFAppConfig(QWidget* parent = nullptr);
  ~TFAppConfig() override;

  // A new section of the given height with its title (shown in upper case, bold, green) and,
  // when buttonCaption is not empty, a header button of that width at the title's right, named
  // <section's objectName>_<caption>, that runs onClick. The section is owned by the list,
  // recorded in lbiSettings and hidden; the caller adds its controls (at absolute positions)
  // and then calls AppendSection. objectName is the section's name ("LBI_" + value prefix).
  QFrame* AddSection(const QString& objectName, const QString& title, int height,
                     const QString& buttonCaption = {}, int buttonWidth = 0,
                     std::function<void()> onClick = {});
  // Appends a section made by AddSection to LB_components, after those already there.
  void AppendSection(QFrame* section);
  // LBI_bs2_api gets the first flag, every other section of LB_components the second.
  void SetSectionsVisible(bool bs2Section, bool otherSections);

  // The sections of LB_components in display order (LBI_bs2_api first).
  const std::vector<QFrame*>& Components() const { return components_; }
  // Every generated section in creation order (the service panel disables them as a group).
  const std::vector<QFrame*>& lbiSettings() const { return lbiSettings_; }

  // ---- Start-up, access control, window placement and the BioStar 2 section ----

  // The callback the main window may hand to Inicialitzar; stored, never run by the frame.
  using TFAppConfig_AccesAplicacio = std::function<void(QObject* sender)>;

  // Prepares the frame for the main form `cform`: its caption (AppDescription + " (" +
  // AppVersion + ")"), the access button's text (AppCaption; the button may be null while the
  // window has no bottom panel), the program's BioStar 2 client gAPI, then the settings key
  // opened for writing: when the store cannot be opened read-write it shows "\"<AppDescription>\"
  // must be executed as Administrator !" and ends the program. Then the stored placement (client
  // size def_width x def_height when none is stored, moved back onto the screen, a minimised
  // window restored as normal) and, with the access control on, the BioStar 2 section filled
  // from the settings and a first login with the stored values; with it off the section counts
  // as logged in and is hidden. Any other failure shows its own text and the frame goes on with
  // defaults. True when the section is logged in; when false, VisualitzarSettings has run.
  bool Inicialitzar(QWidget* cform, bool activar_control_acces, QPushButton* _btn_acces_aplicacio,
                    int def_width, int def_height, TFAppConfig_AccesAplicacio _AccesAplicacio = {});
  // Which parts of the page show. Access control on: only the BioStar 2 section (bottom panel
  // and service panel hidden). Off: the bottom panel, the service panel when AppShowServicePanel,
  // the other sections when AppShowServicePanel or show_components, never the BioStar 2 section.
  void VisualitzarSettings(bool activar_control_acces, bool show_components);
  // Stores WindowState (0 normal, 1 minimised, 2 maximised), Left, Top, Width and Height of the
  // window, in this order, as integers (the normal geometry of a maximised window).
  void GravarMidaFinestra(QWidget* cform);
  // When _gravar_mida_finestra, GravarMidaFinestra; then frees gAPI. A failure is raised again as
  // a std::runtime_error with the same text.
  void Tancar(QWidget* cform, bool _gravar_mida_finestra);

  // The login path of the BioStar 2 section (the login button, Enter in the password field): logs
  // gAPI in with the fields; on success the header turns green, the eight connection values are
  // stored and the rest of the page shows; on any failure the header turns red with
  // " - UNAVAILABLE" and the failure's text as its tooltip, nothing is stored, the rest of the page
  // hides and no message is shown. The access button is enabled exactly after a success.
  void btn_try_api_loginClick();
  // True after a successful BioStar 2 login from the section (or with the access control off).
  bool BS2LoggedIn() const { return bs2LoggedIn_; }
  // The program's BioStar 2 client (null before Inicialitzar and after Tancar).
  TDM_BS2API* gAPI() const { return gAPI_.get(); }
  // The first of the computer's local IPv4 addresses, or "127.0.0.1" when it has none.
  static std::string GetFirstLocalIP();
  // Where GetFirstLocalIP takes the addresses from (the network interfaces unless replaced).
  static void SetLocalAddressSource(std::function<std::vector<std::string>()> source);
  // The HTTP time-outs of the BioStar 2 client that Inicialitzar creates.
  void SetBS2Timeouts(platform::http::Timeouts timeouts) { bs2Timeouts_ = timeouts; }

  // ---- Service panel and upgrade check (TFAppConfig_Service.cpp, TFAppConfig_Upgrade.cpp) ----
  // The panel P_service (height 48, at the bottom) with E_Service, E_Service_Status,
  // Btn_Service, AIndicator_ActualitzarServei and the upgrade image; the texts read "---" until
  // the first refresh.
  //
  // Without a sender: shows whether the service exists and its state, "Stop" and the settings
  // sections disabled while it runs, "Start" and enabled otherwise, "Not Exist" / "Create" when
  // it is missing. With a sender (a click): also starts the action the state calls for on a
  // worker ("start" when stopped, "stop" when running, "create" when missing; none in a pending
  // state); the worker's end refreshes the panel. While a worker runs the indicator stays on and
  // the button disabled. A service program missing beside the program is shown and nothing is
  // created.
  void Btn_ServiceClick(QObject* Sender);
  // The stop before an upgrade: a running service is stopped on a worker, with the given
  // indicator on and button disabled (touched only while they exist), and TFNewVersion::ServeiAturat
  // runs at the worker's end; a service that is not running or not installed calls it at once.
  // False when the service control failed.
  bool StopServiceBeforeUpgrade(QWidget* indicator, QWidget* button);
  // Asks the vendor cloud for the latest version and shows the upgrade dialog when it is newer
  // than this program (a double-click, Sender set: whatever the version); Yes ends the program.
  // Failures throw (the image's double-click shows them as an error).
  void TryUpgradeVersion(QObject* Sender);
  // The check at the end of the main window's creation: TryUpgradeVersion without a sender; a
  // failure goes to the error log only, so an unreachable cloud never holds up the start.
  void TryUpgradeVersionAtStart();
  // The folder that holds the service program BS2_CLOCKVANE (the program's own folder unless set).
  void SetServiceProgramFolder(const QString& folder) { serviceProgramFolder_ = folder; }
  // How the program ends after an accepted upgrade (default: the workers' waits are cut short and
  // the application quits once its event loop runs).
  static void SetProgramEnd(std::function<void()> end);

  // ---- Sections of controls bound to settings values (TFAppConfig_Sections.cpp) ----
  // The frame's builders of bound controls.
  TRegControls& RegControls() { return regControls_; }

  // Each builder below opens the settings key, builds a section named "LBI_" + name with the
  // description as title, fills it with bound controls whose value names begin with `name`, and
  // appends it to LB_components (hidden until the sections are shown). Failures are raised.
  // An empty section, returned and not appended.
  QFrame* API_Panel(const QString& description, int height);
  // One edit (scrambled when `password`) for the value `name` itself.
  void API_Field(const QString& name, const QString& description, const QString& def, bool password);
  void API_FieldNumeric(const QString& name, const QString& description, const QString& def, int maxLength);
  void API_FieldBool(const QString& name, const QString& description, const QString& caption, bool def);
  void API_OpenDialogField(const QString& name, const QString& description, const QString& def,
                           TOpenDialog_File_or_Directory kind);
  void API_FieldCombobox(const QString& name, const QString& description, const QString& def,
                         const QString& items);
  // Address (default "https://"), user name and scrambled password under name + each suffix;
  // with `types`, first a "Type" combo box for name + "-api-type"; a documentation text of the
  // given height below, when there is one.
  void API_BasicAuthenticator(const QString& name, const QString& description, const QString& types,
                              int docHeight, const QString& docText, const QString& urlSuffix,
                              const QString& urlLabel, const QString& userSuffix, const QString& userLabel,
                              const QString& passwordSuffix, const QString& passwordLabel);
  // One tab per account i (1, then while name + "-api-name-<i>" is not empty) with name, address,
  // user name and scrambled password; with `multiAccount`, "+" and "-" tabs add an account and
  // remove the last one with its values. An empty "-api-url-1" takes the unnumbered values.
  void API_Multi_BasicAutheticator(const QString& name, const QString& description, const QString& defaultUrl,
                                   bool multiAccount);
  // Appends the account names (account 1 even when empty) and selects the first.
  static void API_Multi_BasicAutheticator_GetList(const QString& name, QComboBox& combo);
  void API_OAuth2(const QString& name, const QString& description, const QString& url, const QString& grantType);
  // A TTabControl_amb_Variables holding the address and the two header names, one tab per
  // account with its name; "+" and "-" tabs with `multiAccount`. The verify handler is accepted
  // for the callers and bound to nothing: the section has no test button.
  void API_Multi_APIKey(const QString& name, const QString& description, const QString& url, bool multiAccount,
                        const QString& urlHeader, const QString& apiKeyHeader,
                        const std::function<void(QPushButton&)>& verify);
  // One tab per device i (1, then while name + "-api-ip-<i>" is not empty) with address, port and,
  // with `types`, a type combo box; "+" and "-" tabs add a device and remove the last one with
  // its values.
  void API_Multi_IPPort(const QString& name, const QString& description, const QString& types, bool firstIsMain);

  // ---- Job schedule sections (TFAppConfig_Schedules.cpp) ----
  // A job's section: its start time and repetition period (minutes of the day), an optional
  // enable box, and the description, written at every build.
  void TimerPeriodically_Afegir(const QString& nom, const QString& descripcio, int def_repeat_each_hour,
                                int def_repeat_each_minute, bool enable_option, const QString& enable_name,
                                bool def_check, int def_start_time_hour, int def_start_time_minute);
  // A section with one frequency time edit and the description.
  void TimerRepeatedly_Afegir(const QString& nom, const QString& descripcio, int def_frequency_hour,
                              int def_frequency_minute);

  // ---- Factorial accounts section (TFAppConfig_Accounts.cpp) ----
  // The Test button's handler, handed in by the main window.
  using TVerifyAccount = std::function<void(QPushButton&)>;
  // The accounts section "LBI_" + name: height 244, the description as title, a "Proxy" header
  // button (50 wide) that opens the proxy dialog, and a tab control "TC_" + name with one tab
  // per account (1, then each n while name + "-api-name-<n>" is not empty), each built by
  // API_Multi_OAuth2_AddTTabItem with defaultUrl; with multiAccount a "+" tab adds account m + 1
  // (default address "https://") and a "-" tab removes the last one (never the only one) and
  // deletes every value of that account. Before the tabs, an empty name + "-api-url-1" takes
  // name + "-api-url", "-api-access-token" and "-api-refresh-token" into the "-1" values (the
  // old values stay). Failures are raised.
  void API_Multi_OAuth2(const QString& name, const QString& description, TVerifyAccount verify,
                        const QString& defaultUrl, bool multiAccount);
  // One account tab (objectName name + "-tab-<n>", caption n) with its bound name, URL and
  // scrambled API key edits, the Test button (name + "-api-test-<n>", "Tag" n, running verify),
  // the five field-mapping combo boxes, the custom-field columns stored for the account between
  // its Add and Delete buttons, all filled by API_Multi_OAuth2_UpgradeTTabItem_Factorial.
  QWidget* API_Multi_OAuth2_AddTTabItem(TAPIRegistry& reg, const QString& name, int n, const QString& defaultUrl,
                                        const TVerifyAccount& verify);
  // Fills account n's (the button's "Tag") mapping combo boxes from "Factorial Id.", "Company
  // Identifier" and the account's custom-field list (the ID mapping without "<none>", linked so
  // that any other ID mapping than "Factorial Id." forces Title to "Factorial Id."), resolves
  // its columns (a warning lists the BioStar 2 fields that do not exist) and writes
  // info_num_accounts_<n>: {"name":..,"type":"APIKEY"|"OAUTH2"} followed by the members of
  // info_num_credentials_<n> when that holds any.
  void API_Multi_OAuth2_UpgradeTTabItem_Factorial(const QString& name, QPushButton& testButton);
  // Resolves column k of account n against BioStar 2 (its id stored, empty when the field does
  // not exist) and fills its combo box; the text "\"Field \"<field>\" doesn't exist" when it does
  // not exist, else empty. A failure on the way is swallowed: the text reached so far.
  QString API_Multi_OAuth2_UpgradeTTabItem_Factorial_cuf_num(TAPIRegistry& reg, const QString& name, int n, int k);
  // Column k's combo box name + "_field_<k>_<n>", still empty, 140 right of the previous element
  // (whose x is previousX), labelled "to \"<field>\"" with the field as its hint.
  QWidget* API_MultiOAuth2_FactorialField_to_BiostarCustomUserField_Show(TAPIRegistry& reg, QWidget* tab,
                                                                        const QString& name, QObject* previous,
                                                                        int previousX, int k);
  // The Add button: a BioStar 2 custom user field picked from BioStar 2's list becomes the next
  // column (its name stored, the column resolved); Cancel adds nothing; a failing list is shown.
  void API_Multi_OAuth2_FactorialField_to_BiostarCustomUserField_Add(QPushButton& add);
  // The Delete button: removes the last column with its name and mapping values (its id stays).
  void API_Multi_OAuth2_FactorialField_to_BiostarCustomUserField_Del(QPushButton& del);
  // Appends the account names (account 1 even when empty) and selects the first.
  static void API_Multi_OAuth2_GetList(const QString& name, QComboBox& combo);
  // ---- end of the Factorial accounts section ----

 private:
  // Accounts tabs followed by "+" and "-": "+" builds tab m + 1 with addAccount (on a freshly
  // opened settings key) and selects it; "-" removes the last account tab (never the only one),
  // calls removeAccount with its number and selects the first tab.
  void BindPlusMinusTabs(QTabWidget* tabs, std::function<QWidget*(TAPIRegistry&, int)> addAccount,
                         std::function<void(int)> removeAccount);
  TRegControls regControls_{this};
  // ---- end of the sections of bound controls ----

 protected:
  // The fixed BioStar 2 section, created by the frame and first in the list.
  QFrame* LBI_bs2_api = nullptr;

 private:
  void BuildBS2Section();
  void LoadBS2Section();
  std::string LoadStoredBS2Password();
  void RunLoginPath(const std::string& password);
  void LoginBS2(const std::string& password);
  void SaveBS2Settings();
  void ShowLoginOutcome(bool loggedIn, const QString& reason);
  void SetRestOfPageVisible(bool visible);
  QWidget* BottomPanel() const;

  QLabel* L_bs2_api_header = nullptr;
  QRadioButton* RB_http = nullptr;
  QRadioButton* RB_https = nullptr;
  QLineEdit* E_bs2_api_ip = nullptr;
  QLineEdit* E_bs2_api_port = nullptr;
  QLineEdit* E_bs2_api_ta_port = nullptr;
  QLineEdit* E_bs2_userid = nullptr;
  QLineEdit* E_bs2_password = nullptr;
  QPushButton* btn_try_api_login = nullptr;
  QPushButton* Btn_AccesAplicacio = nullptr;
  TFAppConfig_AccesAplicacio AccesAplicacio;
  std::unique_ptr<TDM_BS2API> gAPI_;
  platform::http::Timeouts bs2Timeouts_;
  bool bs2LoggedIn_ = false;
  // ---- end of start-up, access control, placement and BioStar 2 section ----

 private:
  QScrollArea* LB_components = nullptr;
  QVBoxLayout* componentsLayout_ = nullptr;
  std::vector<QFrame*> components_;
  std::vector<QFrame*> lbiSettings_;

  // ---- Service panel ----
  void CreateServicePanel();
  void StartServiceWorker(const QString& accio, const QString& programPath = {});
  void ServiceThreadTerminate();
  void ShowServiceState(int stateIndex);
  void ShowServiceMissing();
  void SetSettingsEnabled(bool enabled);
  QString ServiceProgramPath() const;
  bool ServiceProgramUsable(const QString& path) const;
  QFrame* P_service = nullptr;
  QLineEdit* E_Service = nullptr;
  QLineEdit* E_Service_Status = nullptr;
  QPushButton* Btn_Service = nullptr;
  QProgressBar* AIndicator_ActualitzarServei = nullptr;
  QLabel* upgradeImage_ = nullptr;
  QString serviceProgramFolder_;
  int workersRunning_ = 0;
};
