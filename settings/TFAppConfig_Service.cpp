// The service panel of the settings frame: state, sentence, the one action button, and the
// lock of the settings sections while the service runs.
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <array>

#include "Parameters.h"
#include "ServiceManager.h"
#include "TDialogs.h"
#include "TFAppConfig.h"
#include "TFNewVersion.h"
#include "TGuard.h"
#include "TThreadGestioServei.h"

namespace {

constexpr int kPanelHeight = 48;
constexpr int kImageSize = 40;

struct StateTexts {
  const char* name;
  const char* sentence;
};

// By TServiceState, in order.
constexpr std::array<StateTexts, 7> kStateTexts{{
    {"Stopped", " service has been stopped."},
    {"Start Pending", " service is pending to start."},
    {"Stop Pending", " service is pending to stop."},
    {"Running", " service has been started."},
    {"Continue Pending", " service is still pending."},
    {"Pause Pending", " service is pending to pause."},
    {"Paused", " service is paused."},
}};

// Runs `onDoubleClick` when the watched widget is double-clicked.
class DoubleClickFilter : public QObject {
 public:
  DoubleClickFilter(QObject* parent, std::function<void()> onDoubleClick)
      : QObject(parent), onDoubleClick_(std::move(onDoubleClick)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonDblClick) {
      onDoubleClick_();
      return true;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> onDoubleClick_;
};

// Ends the workers' waits when the frame goes, so that none outlives the program's end.
class WorkersEndGuard : public QObject {
 public:
  using QObject::QObject;
  ~WorkersEndGuard() override { TThreadGestioServei::EndAll(); }
};

QLineEdit* AddReadOnlyEdit(QWidget* parent, const QString& name) {
  auto* edit = new QLineEdit("---", parent);
  edit->setObjectName(name);
  edit->setReadOnly(true);
  return edit;
}

// Either widget may be null. The indicator shows while the button is disabled, so the button
// cannot be clicked again until the work has ended.
void SetBusy(QWidget* indicator, QWidget* button, bool busy) {
  if (indicator) {
    indicator->setVisible(busy);
    indicator->setEnabled(busy);
  }
  if (button) button->setEnabled(!busy);
}

}  // namespace

void TFAppConfig::CreateServicePanel() {
  P_service = new QFrame(this);
  P_service->setObjectName("P_service");
  P_service->setFixedHeight(kPanelHeight);
  auto* row = new QHBoxLayout(P_service);
  row->setContentsMargins(4, 4, 4, 4);

  upgradeImage_ = new QLabel(P_service);
  upgradeImage_->setObjectName("P_service_Upgrade");
  upgradeImage_->setFixedSize(kImageSize, kImageSize);
  upgradeImage_->setPixmap(style()->standardIcon(QStyle::SP_ArrowUp).pixmap(kImageSize - 8, kImageSize - 8));
  upgradeImage_->setAlignment(Qt::AlignCenter);
  upgradeImage_->setToolTip("<dbl-click> to upgrade App");
  upgradeImage_->installEventFilter(new DoubleClickFilter(upgradeImage_, [this] {
    Guarded([this] { TryUpgradeVersion(upgradeImage_); }, "Upgrade");
  }));
  row->addWidget(upgradeImage_);

  E_Service = AddReadOnlyEdit(P_service, "E_Service");
  row->addWidget(E_Service, 1);
  E_Service_Status = AddReadOnlyEdit(P_service, "E_Service_Status");
  E_Service_Status->setAlignment(Qt::AlignCenter);
  E_Service_Status->setFixedWidth(110);
  row->addWidget(E_Service_Status);

  AIndicator_ActualitzarServei = new QProgressBar(P_service);
  AIndicator_ActualitzarServei->setObjectName("AIndicator_ActualitzarServei");
  AIndicator_ActualitzarServei->setRange(0, 0);  // turning
  AIndicator_ActualitzarServei->setTextVisible(false);
  AIndicator_ActualitzarServei->setFixedSize(kImageSize, 12);
  row->addWidget(AIndicator_ActualitzarServei);

  Btn_Service = new QPushButton("---", P_service);
  Btn_Service->setObjectName("Btn_Service");
  connect(Btn_Service, &QPushButton::clicked, this, GuardedSlot([this] { Btn_ServiceClick(Btn_Service); }, "Service"));
  row->addWidget(Btn_Service);

  // The cast is unchecked, so the frame must already have a QVBoxLayout when this is called.
  static_cast<QVBoxLayout*>(layout())->addWidget(P_service);
  // A child of the frame, so Qt deletes it, and thereby ends the workers, when the frame is
  // destroyed.
  new WorkersEndGuard(this);
}

// Serves both as click handler and as refresh: with a Sender it may start a worker, with null it
// only rereads the state and updates the panel. The state is asked for anew each time, so a change
// made outside the program is seen as well.
void TFAppConfig::Btn_ServiceClick(QObject* Sender) {
  if (workersRunning_ == 0) SetBusy(AIndicator_ActualitzarServei, Btn_Service, false);
  // While a counted worker is running even a real click only refreshes, so create, start and stop
  // from this panel do not overlap.
  const bool act = Sender != nullptr && workersRunning_ == 0;
  int state = 0;
  try {
    TServiceManager manager;
    manager.SetActive(true);
    state = static_cast<int>(manager.GetServiceByName(Parameters::ServiceName).State());
  } catch (const std::exception&) {
    // Any standard exception lands here, not just a service that is not found, and is shown as a
    // missing service. A usable program starts the "create" worker and returns at once; the texts
    // change when the worker ends.
    if (act) {
      const QString program = ServiceProgramPath();
      if (ServiceProgramUsable(program)) return StartServiceWorker("create", program);
      ShowError("The service program \"" + program + "\" is missing or not executable: the service " +
                QString::fromStdString(Parameters::ServiceName) + " was not created.");
    }
    return ShowServiceMissing();
  }
  // Both tests use the state read above, so one click starts at most one worker. Pending and
  // paused states start none, and the panel shows the state from before the worker.
  if (act && state == static_cast<int>(TServiceState::ssStopped)) StartServiceWorker("start");
  if (act && state == static_cast<int>(TServiceState::ssRunning)) StartServiceWorker("stop");
  ShowServiceState(state);
}

void TFAppConfig::ShowServiceState(int stateIndex) {
  // stateIndex is used unchecked and must be 0 to 6. Only Running locks the sections and offers
  // "Stop"; Start Pending, for one, leaves them open and the button reading "Start".
  const StateTexts& texts = kStateTexts[static_cast<std::size_t>(stateIndex)];
  E_Service_Status->setText(texts.name);
  E_Service->setText(QString::fromStdString(Parameters::AppCode) + texts.sentence);
  const bool running = stateIndex == static_cast<int>(TServiceState::ssRunning);
  Btn_Service->setText(running ? "Stop" : "Start");
  SetSettingsEnabled(!running);
}

void TFAppConfig::ShowServiceMissing() {
  E_Service_Status->setText("Not Exist");
  E_Service->setText(QString::fromStdString(Parameters::AppCode) + " service not created.");
  Btn_Service->setText("Create");
  SetSettingsEnabled(true);
}

void TFAppConfig::SetSettingsEnabled(bool enabled) {
  for (QFrame* section : lbiSettings_) section->setEnabled(enabled);
}

void TFAppConfig::StartServiceWorker(const QString& accio, const QString& programPath) {
  SetBusy(AIndicator_ActualitzarServei, Btn_Service, true);
  ++workersRunning_;
  auto* worker = new TThreadGestioServei(accio, AIndicator_ActualitzarServei, Btn_Service, programPath);
  // The queued connection runs the handler in the frame's own thread, so workersRunning_ is
  // changed by that thread alone and needs no lock. The call is dropped if the frame is gone
  // first.
  connect(worker, &TThreadGestioServei::Ended, this, [this] { ServiceThreadTerminate(); },
          Qt::QueuedConnection);
}

void TFAppConfig::ServiceThreadTerminate() {
  // The count falls first, because the refresh would otherwise still see a worker running. The
  // null Sender matters: after a "stop" the state is Stopped, and a real sender would start the
  // service again.
  --workersRunning_;
  if (workersRunning_ == 0) SetBusy(AIndicator_ActualitzarServei, Btn_Service, false);
  Guarded([this] { Btn_ServiceClick(nullptr); }, "Service");
}

// True means that ServeiAturat has been called or is due once the worker ends, false that a
// standard exception got in the way. Callers must not take true as proof that the service has
// already stopped.
bool TFAppConfig::StopServiceBeforeUpgrade(QWidget* indicator, QWidget* button) {
  try {
    TServiceManager manager;
    manager.SetActive(true);
    TServiceInfo* service = nullptr;
    try {
      service = &manager.GetServiceByName(Parameters::ServiceName);
    } catch (const EServiceNotFound&) {
      // not installed: nothing to stop
    }
    // States other than Running, pending ones included, go straight on without a worker.
    if (service == nullptr || service->State() != TServiceState::ssRunning) {
      TFNewVersion::ServeiAturat(this);
      return true;
    }
    SetBusy(indicator, button, true);
    auto* worker = new TThreadGestioServei("stop", indicator, button);
    // This worker is not counted in workersRunning_, so its end resets the two widgets here
    // instead of in ServiceThreadTerminate.
    connect(worker, &TThreadGestioServei::Ended, this, [worker] {
      SetBusy(worker->ain(), worker->btn(), false);
      TFNewVersion::ServeiAturat(worker);
    }, Qt::QueuedConnection);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

QString TFAppConfig::ServiceProgramPath() const {
  const QString folder = serviceProgramFolder_.isEmpty() ? QCoreApplication::applicationDirPath() : serviceProgramFolder_;
  return folder + "/" + QString::fromStdString(Parameters::AppName);
}

bool TFAppConfig::ServiceProgramUsable(const QString& path) const {
  const QFileInfo program(path);
  // isFile rules out a folder, whose execute permission could otherwise pass the second test.
  return program.isFile() && program.isExecutable();
}
