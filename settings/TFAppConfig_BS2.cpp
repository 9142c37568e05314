// The BioStar 2 connection section of the settings frame: its controls, its loading from the
// settings, the login path and the storing of the connection after a successful login.
#include <QApplication>
#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QUrl>
#include <optional>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TCrypt.h"
#include "TDM_BS2API.h"
#include "TFAppConfig.h"
#include "TGuard.h"
#include "TRegControls.h"
#include "sys/Sys.h"
#include "QtText.h"

namespace {

constexpr const char* kHeader = "BIOSTAR2 API COMMUNICATION";
// Added to the header after a failed login and dropped again by the next successful one.
constexpr const char* kUnavailable = " - UNAVAILABLE";
constexpr int kSectionHeight = 121;
constexpr int kLabelTop = 24;
constexpr int kFirstRow = 40;
constexpr int kSecondRow = 84;
constexpr int kSecondRowLabelTop = 68;
constexpr int kRowHeight = 22;

// The source is created on first use and returned by reference, so that a replacement takes effect
// for every later call.
std::function<std::vector<std::string>()>& LocalAddressSource() {
  static std::function<std::vector<std::string>()> source = [] { return platform::sys::LocalIPv4Addresses(); };
  return source;
}

void SetHeaderColour(QLabel* header, const char* colour) {
  // Setting a style sheet replaces the previous one as a whole, so the bold weight has to be
  // repeated with each colour.
  header->setStyleSheet(QString("font-weight: bold; color: %1;").arg(colour));
}

QLabel* PlaceLabel(QWidget* parent, const QString& text, int x, int y, int width) {
  auto* label = new QLabel(text, parent);
  label->setGeometry(x, y, width, 16);
  return label;
}

QLineEdit* PlaceEdit(QWidget* parent, const char* name, int x, int y, int width) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  edit->setGeometry(x, y, width, kRowHeight);
  return edit;
}

// What a legacy bs2-api-url ("https://10.0.0.5:8443/api/") says of the connection.
struct LegacyAddress {
  QString scheme;  // "http", "https" or empty
  QString host;    // without the brackets of an IPv6 address
  QString port;    // empty when the URL has none
};

// Gives nothing for blank text, for an invalid URL and for one without a host, and the caller then
// falls back to its other sources.
std::optional<LegacyAddress> ParseLegacyUrl(const std::string& text) {
  const QString trimmed = Q(text).trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  const QUrl url(trimmed.contains("://") ? trimmed : "//" + trimmed);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  LegacyAddress address;
  address.scheme = url.scheme().toLower();
  address.host = url.host();
  // QUrl reports a missing port as -1, and the text then stays empty.
  if (url.port() >= 0) address.port = QString::number(url.port());
  return address;
}

// The address as it stands in a URL: an IPv6 address in brackets.
std::string UrlHost(const QString& address) {
  return (address.contains(':') ? "[" + address + "]" : address).toStdString();
}

// One string of the settings key; a value that cannot be read shows its text and reads empty.
std::string ReadSetting(TAPIRegistry& key, const char* name) {
  std::string value;
  // Each value is guarded on its own, so one that fails does not keep the others from being
  // loaded.
  Guarded([&] { value = key.ReadString(name); }, "BioStar 2 settings");
  return value;
}

// The window shows it is busy while it waits for BioStar 2.
class BusyCursor {
 public:
  // Override cursors form a stack, so each set needs exactly one restore. The destructor sees to
  // that even when the login throws, and the deleted copies keep the two in balance.
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
  BusyCursor(const BusyCursor&) = delete;
  BusyCursor& operator=(const BusyCursor&) = delete;
};

}  // namespace

std::string TFAppConfig::GetFirstLocalIP() {
  try {
    // The first pair of parentheses fetches the source, the second runs it. An empty list or an
    // empty first address leads to the loopback address, as an exception does.
    std::vector<std::string> addresses = LocalAddressSource()();
    if (!addresses.empty() && !addresses.front().empty()) return addresses.front();
  } catch (const std::exception&) {
    // Without a readable list the loopback address is offered.
  }
  return "127.0.0.1";
}

void TFAppConfig::SetLocalAddressSource(std::function<std::vector<std::string>()> source) {
  // An empty function is tolerated: calling it throws a standard exception, which ends in the
  // loopback address.
  LocalAddressSource() = std::move(source);
}

void TFAppConfig::BuildBS2Section() {
  auto* section = new QFrame(LB_components->widget());
  section->setObjectName("LBI_bs2_api");
  section->setFixedHeight(kSectionHeight);
  LBI_bs2_api = section;

  L_bs2_api_header = new QLabel(kHeader, section);
  L_bs2_api_header->setObjectName("L_bs2_api_header");
  L_bs2_api_header->setGeometry(0, 0, 2000, 25);
  L_bs2_api_header->setContentsMargins(16, 0, 0, 0);
  // The header stays red until a login has succeeded.
  SetHeaderColour(L_bs2_api_header, "red");

  PlaceLabel(section, "Protocol", 16, kLabelTop, 121);
  auto* protocolFrame = new QFrame(section);
  protocolFrame->setObjectName("GB_bs2_api_protocol");
  protocolFrame->setGeometry(16, kFirstRow, 121, kRowHeight);
  protocolFrame->setStyleSheet("#GB_bs2_api_protocol { border: 1px solid grey; }");
  RB_http = new QRadioButton("HTTP", protocolFrame);
  RB_http->setObjectName("RB_http");
  RB_http->setGeometry(4, 1, 56, 20);
  RB_https = new QRadioButton("HTTPS", protocolFrame);
  RB_https->setObjectName("RB_https");
  RB_https->setGeometry(60, 1, 60, 20);
  auto* protocolGroup = new QButtonGroup(section);
  protocolGroup->setObjectName("RB_http_https");
  protocolGroup->addButton(RB_http);
  protocolGroup->addButton(RB_https);
  // HTTPS is the choice until the settings are loaded.
  RB_https->setChecked(true);

  PlaceLabel(section, "IP", 152, kLabelTop, 105);
  E_bs2_api_ip = PlaceEdit(section, "E_bs2_api_ip", 152, kFirstRow, 105);
  PlaceLabel(section, ":", 259, kFirstRow + 3, 6);
  PlaceLabel(section, "Port", 265, kLabelTop, 40);
  E_bs2_api_port = PlaceEdit(section, "E_bs2_api_port", 265, kFirstRow, 40);
  auto* taSlash = PlaceLabel(section, "/", 307, kFirstRow + 3, 6);
  auto* taLabel = PlaceLabel(section, "T&A Port", 313, kLabelTop, 60);
  E_bs2_api_ta_port = PlaceEdit(section, "E_bs2_api_ta_port", 313, kFirstRow, 40);
  // The T&A port is hidden but stays in use: it is loaded, passed to the login and stored like the
  // visible fields.
  for (QWidget* hidden : {static_cast<QWidget*>(taSlash), static_cast<QWidget*>(taLabel),
                          static_cast<QWidget*>(E_bs2_api_ta_port)})
    hidden->hide();

  PlaceLabel(section, "User Id.:", 16, kSecondRowLabelTop, 97);
  E_bs2_userid = PlaceEdit(section, "E_bs2_userid", 16, kSecondRow, 97);
  E_bs2_userid->setPlaceholderText("<Admin. 'Login Id'>");
  PlaceLabel(section, "Password:", 121, kSecondRowLabelTop, 167);
  E_bs2_password = PlaceEdit(section, "E_bs2_password", 121, kSecondRow, 167);
  E_bs2_password->setPlaceholderText("<Admin. - 'Password'>");
  E_bs2_password->setEchoMode(QLineEdit::Password);
  TRegControls::AddEyeButton(*E_bs2_password)->setObjectName("Btn_bs2_password");
  // Enter in the password field takes the same path as the login button.
  connect(E_bs2_password, &QLineEdit::returnPressed, this, GuardedSlot([this] { btn_try_api_loginClick(); }));

  btn_try_api_login = new QPushButton("Try Biostar2 local API Login ", section);
  btn_try_api_login->setObjectName("btn_try_api_login");
  btn_try_api_login->setGeometry(296, kSecondRow, 168, kRowHeight);
  connect(btn_try_api_login, &QPushButton::clicked, this, GuardedSlot([this] { btn_try_api_loginClick(); }));

  AppendSection(section);
}

void TFAppConfig::LoadBS2Section() {
  TAPIRegistry key(Parameters::ConfigKey, true);
  const std::string protocol = ReadSetting(key, "bs2-api-protocol");
  const std::string storedIp = ReadSetting(key, "bs2-api-ip");
  // The legacy URL counts only while no address is stored on its own. A successful login stores
  // one, and from then on the URL is no longer read here.
  const std::optional<LegacyAddress> legacy =
      storedIp.empty() ? ParseLegacyUrl(ReadSetting(key, "bs2-api-url")) : std::nullopt;

  // A stored protocol outranks the scheme of the legacy URL. Without either, or with any text
  // other than "http", the choice is HTTPS.
  const bool schemeFromLegacyUrl = protocol.empty() && legacy && !legacy->scheme.isEmpty();
  const bool http = schemeFromLegacyUrl ? legacy->scheme == "http" : protocol == "http";
  (http ? RB_http : RB_https)->setChecked(true);

  // The stored address comes first, then the legacy host, then the first local address.
  QString address = !storedIp.empty() ? Q(storedIp) : legacy ? legacy->host : QString();
  if (address.isEmpty()) address = Q(GetFirstLocalIP());
  E_bs2_api_ip->setText(address);

  QString port = legacy && !legacy->port.isEmpty() ? legacy->port : Q(ReadSetting(key, "bs2-api-port"));
  if (port.isEmpty()) port = http ? "80" : "443";
  E_bs2_api_port->setText(port);

  QString taPort = Q(ReadSetting(key, "bs2-api-ta-port"));
  if (taPort.isEmpty()) taPort = http ? "3000" : "3002";
  E_bs2_api_ta_port->setText(taPort);

  E_bs2_userid->setText(Q(ReadSetting(key, "bs2-userid")));
  // The password field is never filled from the store: the stored password serves the first
  // login only, and the eye button shows nothing but what the user typed.
  E_bs2_password->clear();
}

std::string TFAppConfig::LoadStoredBS2Password() {
  const std::string scrambled = TAPIRegistry::GetString(Parameters::ConfigKey, "bs2-password");
  // An empty result means that no password is stored; Decode is called only when there is
  // something to decode.
  return scrambled.empty() ? std::string() : TCrypt::Decode(scrambled);
}

void TFAppConfig::btn_try_api_loginClick() { RunLoginPath(E_bs2_password->text().toStdString()); }

void TFAppConfig::RunLoginPath(const std::string& password) {
  try {
    // The order matters: the settings are stored only after LoginBS2 has returned without an
    // exception, so a failed attempt leaves the stored connection untouched.
    LoginBS2(password);
    ShowLoginOutcome(true, {});
    bs2LoggedIn_ = true;
    // An exception from here on, such as one from scrambling the password, also ends in the
    // handlers below. They turn the header red, clear the login flag and hide the rest of the
    // page, although BioStar 2 accepted the login.
    SaveBS2Settings();
    SetRestOfPageVisible(true);
    if (Parameters::AppShowServicePanel) Btn_ServiceClick(nullptr);
  } catch (const std::exception& e) {
    ShowLoginOutcome(false, QString::fromStdString(e.what()));
  } catch (...) {
    ShowLoginOutcome(false, "Unknown error");
  }
  // Reached on success and failure alike, so the button follows the flag in both cases. The button
  // may be missing.
  if (Btn_AccesAplicacio) Btn_AccesAplicacio->setEnabled(bs2LoggedIn_);
}

void TFAppConfig::ShowLoginOutcome(bool loggedIn, const QString& reason) {
  L_bs2_api_header->setText(loggedIn ? QString(kHeader) : QString(kHeader) + kUnavailable);
  SetHeaderColour(L_bs2_api_header, loggedIn ? "green" : "red");
  // The reason is empty after a success, which clears the tooltip left by an earlier failure.
  L_bs2_api_header->setToolTip(reason);
  // Only the failure side changes the flag and the page here. After a success the caller does so
  // itself, step by step.
  if (loggedIn) return;
  bs2LoggedIn_ = false;
  SetRestOfPageVisible(false);
}

void TFAppConfig::LoginBS2(const std::string& password) {
  BusyCursor busy;
  TResponse response;
  // Takes the values as the fields show them now, stored or not. The response is not read here;
  // RunLoginPath learns of a failure through an exception.
  gAPI_->Login(response, RB_https->isChecked(), UrlHost(E_bs2_api_ip->text()), E_bs2_api_port->text().toStdString(),
               E_bs2_userid->text().toStdString(), password, E_bs2_api_ta_port->text().toStdString());
}

void TFAppConfig::SaveBS2Settings() {
  const std::string protocol = RB_http->isChecked() ? "http" : "https";
  const std::string ip = E_bs2_api_ip->text().toStdString();
  const std::string port = E_bs2_api_port->text().toStdString();
  const std::string taPort = E_bs2_api_ta_port->text().toStdString();
  const std::string host = UrlHost(E_bs2_api_ip->text());
  const QString typedPassword = E_bs2_password->text();
  // Scrambled before anything is written, so a missing security string stores nothing.
  const std::string scrambled = typedPassword.isEmpty() ? std::string() : TCrypt::Encode(typedPassword.toStdString());

  TAPIRegistry key(Parameters::ConfigKey, true);
  key.WriteString("bs2-api-protocol", protocol);
  key.WriteString("bs2-api-ip", ip);
  key.WriteString("bs2-api-port", port);
  // This URL and the T&A one repeat the protocol, address and ports stored beside them, so they
  // have to be written together to agree.
  key.WriteString("bs2-api-url", protocol + "://" + host + ":" + port + "/api/");
  key.WriteString("bs2-api-ta-port", taPort);
  key.WriteString("bs2-api-ta-url", protocol + "://" + host + ":" + taPort + "/tna/");
  key.WriteString("bs2-userid", E_bs2_userid->text().toStdString());
  // An empty field (the first login used the stored password) leaves the stored one.
  if (!typedPassword.isEmpty()) key.WriteString("bs2-password", scrambled);
}
