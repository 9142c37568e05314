// The upgrade check of the settings frame: the latest version from the vendor cloud against
// this program's, the upgrade dialog, and the end of the program after Yes.
#include <QCoreApplication>
#include <QMetaObject>
#include <stdexcept>

#include "Parameters.h"
#include "TAPIRegistry.h"
#include "TAppServiceLog.h"
#include "TDM_apiOrrinsetKeepAlive.h"
#include "TFAppConfig.h"
#include "TFNewVersion.h"
#include "TThreadGestioServei.h"

namespace {

// The quit is queued because the check at start runs while the main window is still being
// constructed, when the event loop may not have begun; a direct quit() before exec() has no
// effect. The service threads are ended first.
void QuitWhenTheLoopRuns() {
  TThreadGestioServei::EndAll();
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
  }
}

// Holds the one replaceable end action of the process, created on first use and returned by
// reference so that SetProgramEnd can assign to it.
std::function<void()>& ProgramEnd() {
  static std::function<void()> end = QuitWhenTheLoopRuns;
  return end;
}

// Reads what TFMain::StoreLanguageArguments stored; a missing key or value gives "ENG".
QString UserLanguage() {
  std::optional<TAPIRegistry> key = TAPIRegistry::OpenExisting(Parameters::ConfigKey);
  std::optional<std::string> language = key ? key->TryReadString("language") : std::nullopt;
  return QString::fromStdString(language.value_or("ENG"));
}

}  // namespace

void TFAppConfig::SetProgramEnd(std::function<void()> end) {
  // An empty function restores the default, so the call in TryUpgradeVersion never meets an empty
  // std::function, which would throw.
  ProgramEnd() = end ? std::move(end) : std::function<void()>(QuitWhenTheLoopRuns);
}

void TFAppConfig::TryUpgradeVersion(QObject* Sender) {
  if (DM_apiOrrinsetKeepAlive == nullptr) throw std::logic_error("The vendor-cloud client was not created");
  std::string version;
  std::string notes;
  if (!DM_apiOrrinsetKeepAlive->UltimaVersio(Parameters::AppCode, version, notes)) return;
  const long long own = newversion::VersionValue(Parameters::AppVersion);
  const long long latest = newversion::VersionValue(version);
  // A null Sender marks the check at start, which stays silent unless the cloud version is higher.
  // With a Sender the dialog opens even when this program is up to date.
  if (own >= latest && Sender == nullptr) return;
  const bool upgrade = TFNewVersion::Execute(
      this, QString::fromStdString(version), QString::fromStdString(notes),
      [this](QWidget* indicator, QWidget* button) { return StopServiceBeforeUpgrade(indicator, button); },
      UserLanguage());
  if (upgrade) ProgramEnd()();
}

// Errors go to the log instead of the caller, because TFMain::FormCreate calls this without a
// guard.
void TFAppConfig::TryUpgradeVersionAtStart() {
  try {
    TryUpgradeVersion(nullptr);
  } catch (const std::exception& e) {
    try {
      TAppServiceLog::GuardarError(std::string("Upgrade check: ") + e.what());
    } catch (const std::exception&) {
      // no log folder: the start goes on all the same
    }
  }
}
