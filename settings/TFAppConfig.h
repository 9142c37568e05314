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

#include "http/HttpClient.h"

class QLabel;
class QLineEdit;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;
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
  // The service panel and its refresh, once the panel exists: VisualitzarSettings and the login
  // path show it and refresh it as they do the other parts of the page.
  void SetServicePanel(QWidget* panel, std::function<void()> refresh);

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
  QWidget* servicePanel_ = nullptr;
  std::function<void()> refreshServicePanel_;
  // ---- end of start-up, access control, placement and BioStar 2 section ----

 private:
  QScrollArea* LB_components = nullptr;
  QVBoxLayout* componentsLayout_ = nullptr;
  std::vector<QFrame*> components_;
  std::vector<QFrame*> lbiSettings_;
};
