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
#include <vector>

class QScrollArea;
class QVBoxLayout;
class QPushButton;
class QLineEdit;
class QLabel;
class QProgressBar;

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

 protected:
  // The fixed BioStar 2 section, created by the frame and first in the list.
  QFrame* LBI_bs2_api = nullptr;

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
