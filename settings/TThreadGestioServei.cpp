/*
 * Runs one service action per thread object: the constructor registers the object and starts the
 * thread, run performs the action and emits Ended, and the destructor waits and unregisters. The
 * set of live workers lets EndAll reach those still running when the application is about to quit.
 * A failed action is logged in the thread, and Ended follows all the same.
 */
#include "TThreadGestioServei.h"

#include <QCoreApplication>
#include <set>

#include "Parameters.h"
#include "ServiceManager.h"
#include "TAppServiceLog.h"

namespace {

// The workers alive, touched on the GUI thread only.
std::set<TThreadGestioServei*>& Workers() {
  static std::set<TThreadGestioServei*> workers;
  return workers;
}

void LogQuietly(const std::string& text) {
  try {
    TAppServiceLog::GuardarError(text);
  } catch (const std::exception&) {
    // no log folder: the refresh shows the outcome anyway
  }
}

}  // namespace

TThreadGestioServei::TThreadGestioServei(const QString& t_accio, QWidget* t_ain, QWidget* t_btn,
                                         const QString& programPath)
    : accio_(t_accio), ain_(t_ain), btn_(t_btn), programPath_(programPath) {
  Workers().insert(this);
  // Ended is emitted before finished, so a handler queued to the same thread runs before this
  // deletion.
  connect(this, &QThread::finished, this, &QObject::deleteLater, Qt::QueuedConnection);
  if (QCoreApplication* app = QCoreApplication::instance()) {
    connect(app, &QCoreApplication::aboutToQuit, this, &TThreadGestioServei::EndAll);
  }
  start();
}

TThreadGestioServei::~TThreadGestioServei() {
  wait();
  Workers().erase(this);
}

void TThreadGestioServei::EndAll() {
  EndServiceWaits(true);
  // wait() handles no events, so no deferred deletion can change the set during this loop.
  for (TThreadGestioServei* worker : Workers()) worker->wait();
  EndServiceWaits(false);
}

void TThreadGestioServei::run() {
  Execute();
  emit Ended();
}

void TThreadGestioServei::Execute() {
  try {
    TServiceManager manager;
    manager.SetActive(true);
    if (accio_ == "start") {
      manager.GetServiceByName(Parameters::ServiceName).ServiceStart(true);
    } else if (accio_ == "stop") {
      manager.GetServiceByName(Parameters::ServiceName).ServiceStop(true);
    } else if (accio_ == "create") {
      manager.CreateService(Parameters::ServiceName, Parameters::ServiceDisplayName, programPath_.toStdString());
    }
  } catch (const EServiceWaitsEnded&) {
    // the program ends: the request was sent, the service is not waited for
  } catch (const std::exception& e) {
    LogQuietly("Service " + accio_.toStdString() + ": " + e.what());
  }
}
