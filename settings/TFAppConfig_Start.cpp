// The frame's start-up, its access control, the window placement and the close.
#include <unistd.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TDM_BS2API.h"
#include "TDialogs.h"
#include "TFAppConfig.h"
#include "TGuard.h"
#include "registry/RegistryStore.h"
#include "QtText.h"

namespace {

// WindowState values of the settings.
constexpr int kStateNormal = 0;
// A minimised window is stored as 1; ApplyPlacement maximises for 2 and treats every other value
// as normal.
constexpr int kStateMaximised = 2;

// The stored placement; a value that is missing or not an integer is empty.
struct StoredPlacement {
  // Each value is optional on its own, so a store that lacks only one of them still supplies the
  // others.
  std::optional<int> left, top, width, height, state;
};

// True when this process may open the store file for reading and writing, or create it (and
// the folders above it) as the store does when it is missing. On this system the administrator
// is whoever may write the store.
bool MayWriteStore(const std::filesystem::path& path) {
  // The error_code overloads report a failed query as false instead of throwing, so a path that
  // cannot be examined is handled like a missing one.
  std::error_code ec;
  if (std::filesystem::exists(path, ec))
    return !std::filesystem::is_directory(path, ec) && ::access(path.c_str(), R_OK | W_OK) == 0;
  std::filesystem::path folder = path.parent_path();
  // Climbs to the nearest folder that exists: for /a/b/c/store with only /a present, folder goes
  // from /a/b/c to /a/b to /a. The comparison with parent_path() ends the climb at the root, which
  // is its own parent.
  while (!folder.empty() && !std::filesystem::exists(folder, ec) && folder != folder.parent_path())
    folder = folder.parent_path();
  // A relative path without an existing folder runs out of parents and ends empty, which means the
  // current directory.
  if (folder.empty()) folder = ".";
  // Creating an entry in a folder takes write and search permission together. An ancestor that is
  // a plain file is refused, since nothing can be created below it.
  return std::filesystem::is_directory(folder, ec) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The store and the settings key, opened (and created) for writing.
void OpenSettingsKeyForWriting() {
  platform::registry::DefaultStore();
  TAPIRegistry key(Parameters::ConfigKey, true);
}

// std::exit does not unwind the stack, so local objects of the callers are not destroyed; the
// message has to be shown before it.
[[noreturn]] void EndAsNotAdministrator() {
  ShowError(Q("\"" + Parameters::AppDescription + "\" must be executed as Administrator !"));
  std::exit(EXIT_FAILURE);
}

StoredPlacement ReadStoredPlacement() {
  StoredPlacement placement;
  std::optional<TAPIRegistry> key = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  // Without the key every value stays empty and ApplyPlacement falls back to its defaults.
  if (!key) return placement;
  placement.left = key->TryReadInteger("Left");
  placement.top = key->TryReadInteger("Top");
  placement.width = key->TryReadInteger("Width");
  placement.height = key->TryReadInteger("Height");
  placement.state = key->TryReadInteger("WindowState");
  return placement;
}

// A coordinate whose window would leave the desktop on either side goes back to 0.
int HeldOnDesktop(int position, int extent, int desktopStart, int desktopExtent) {
  // With a desktop from 0 to 1920 and a window 570 wide, position 1350 ends exactly at 1920 and is
  // kept, while 1351 ends at 1921 and becomes 0. A position below desktopStart becomes 0 as well.
  return (position + extent > desktopExtent || desktopStart > position) ? 0 : position;
}

void ApplyPlacement(QWidget* cform, const StoredPlacement& stored, int defWidth, int defHeight) {
  // The size is set before the position because the checks below use the form's actual width and
  // height, which can differ from the stored ones when the form has size limits.
  cform->resize(stored.width.value_or(defWidth), stored.height.value_or(defHeight));
  // Without a screen the desktop is taken to be as large as the form, so 0 is the only coordinate
  // that passes and the form goes to 0, 0.
  const QRect desktop = QGuiApplication::primaryScreen()
                            ? QGuiApplication::primaryScreen()->availableVirtualGeometry()
                            : QRect(0, 0, cform->width(), cform->height());
  const int left = HeldOnDesktop(stored.left.value_or(0), cform->width(), desktop.left(), desktop.width());
  const int top = HeldOnDesktop(stored.top.value_or(0), cform->height(), desktop.top(), desktop.height());
  cform->move(left, top);
  // A window closed while minimised comes back as a normal one.
  cform->setWindowState(stored.state.value_or(kStateNormal) == kStateMaximised ? Qt::WindowMaximized
                                                                               : Qt::WindowNoState);
}

}  // namespace

// Starts the frame and returns whether the user counts as logged in. The access check comes before
// the first write to the store, and the placement is applied before the login path runs.
bool TFAppConfig::Inicialitzar(QWidget* cform, bool activar_control_acces, QPushButton* _btn_acces_aplicacio,
                               int def_width, int def_height, TFAppConfig_AccesAplicacio _AccesAplicacio) {
  cform->setWindowTitle(Q(Parameters::AppDescription + " (" + Parameters::AppVersion + ")"));
  Btn_AccesAplicacio = _btn_acces_aplicacio;
  // The button is optional; without it BottomPanel() gives null and the bottom panel is left
  // alone.
  if (Btn_AccesAplicacio) Btn_AccesAplicacio->setText(Q(Parameters::AppCaption));
  AccesAplicacio = std::move(_AccesAplicacio);
  // The client takes bs2Timeouts_ at this moment, so the timeouts have to be set before this call.
  gAPI_ = std::make_unique<TDM_BS2API>(bs2Timeouts_);

  if (!MayWriteStore(platform::registry::DefaultStorePath())) EndAsNotAdministrator();
  Guarded(OpenSettingsKeyForWriting, "Settings key");

  // Declared outside the guard: when reading fails the assignment never happens, the placement
  // stays empty and the default size applies.
  StoredPlacement placement;
  Guarded([&] { placement = ReadStoredPlacement(); }, "Window placement");
  ApplyPlacement(cform, placement, def_width, def_height);

  if (activar_control_acces) {
    std::string storedPassword;
    // A failure in this step does not skip RunLoginPath, which then runs without the stored
    // password.
    Guarded([&] {
      LoadBS2Section();
      storedPassword = LoadStoredBS2Password();
    }, "BioStar 2 settings");
    RunLoginPath(storedPassword);
  } else {
    // Without access control no login takes place; the flag is simply set, so the caller sees a
    // logged-in state.
    bs2LoggedIn_ = true;
    LBI_bs2_api->hide();
    if (Parameters::AppShowServicePanel) Guarded([this] { Btn_ServiceClick(nullptr); }, "Service panel");
  }

  if (!bs2LoggedIn_) VisualitzarSettings(activar_control_acces, false);
  return bs2LoggedIn_;
}

// The panel is found as the parent of the access button, so callers must be ready for null.
QWidget* TFAppConfig::BottomPanel() const {
  return Btn_AccesAplicacio ? Btn_AccesAplicacio->parentWidget() : nullptr;
}

// Switches between two states: under access control the bottom and service panels are hidden,
// otherwise the bottom panel returns and the service panel follows
// Parameters::AppShowServicePanel. show_components counts only in the second state.
void TFAppConfig::VisualitzarSettings(bool activar_control_acces, bool show_components) {
  QWidget* bottomPanel = BottomPanel();
  if (activar_control_acces) {
    if (bottomPanel) bottomPanel->hide();
    P_service->hide();
    SetSectionsVisible(true, false);
    return;
  }
  if (bottomPanel) bottomPanel->show();
  P_service->setVisible(Parameters::AppShowServicePanel);
  SetSectionsVisible(false, Parameters::AppShowServicePanel || show_components);
}

// Leaves LBI_bs2_api as it is, and shows the service panel only when the program's parameters
// allow it, even if visible is true.
void TFAppConfig::SetRestOfPageVisible(bool visible) {
  for (QFrame* section : Components())
    if (section != LBI_bs2_api) section->setVisible(visible);
  P_service->setVisible(visible && Parameters::AppShowServicePanel);
  if (QWidget* bottomPanel = BottomPanel()) bottomPanel->setVisible(visible);
}

void TFAppConfig::GravarMidaFinestra(QWidget* cform) {
  const bool maximised = cform->isMaximized();
  // Minimised is tested first, so a window that is both minimised and maximised is stored as 1 and
  // comes back normal.
  const int state = cform->isMinimized() ? 1 : maximised ? kStateMaximised : kStateNormal;
  const QRect normal = cform->normalGeometry();
  // A maximised window stores its normal geometry with state 2. The next start applies that size
  // and position before maximising, so leaving the maximised state gives the former window back.
  // An invalid normal geometry falls back to the current one.
  const bool useNormal = maximised && normal.isValid();
  TAPIRegistry key(Parameters::ConfigKey, true);
  key.WriteInteger("WindowState", state);
  key.WriteInteger("Left", useNormal ? normal.x() : cform->x());
  key.WriteInteger("Top", useNormal ? normal.y() : cform->y());
  key.WriteInteger("Width", useNormal ? normal.width() : cform->width());
  key.WriteInteger("Height", useNormal ? normal.height() : cform->height());
}

// Releases the client whether or not storing the placement succeeds. An error goes on to the
// caller as a runtime_error that keeps only the text, not the original type.
void TFAppConfig::Tancar(QWidget* cform, bool _gravar_mida_finestra) {
  try {
    if (_gravar_mida_finestra) GravarMidaFinestra(cform);
    gAPI_.reset();
  } catch (const std::exception& e) {
    gAPI_.reset();
    throw std::runtime_error(e.what());
  }
}
