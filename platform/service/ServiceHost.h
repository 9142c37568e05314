// The foreground service host, in place of the Windows service framework.
//
// RunService() handles the framework's switches (--install, --uninstall, each with optional
// --silent; also spelled /install, /uninstall, /silent) or, with no switch, runs the service as a
// service manager would start it: it takes the single-instance lock beside the store, turns
// SIGTERM and SIGINT into a stop request, and calls ServiceExecute on this (the service) thread.
// Failures before the service runs go to stderr with exit status 1.
//
// --install writes ImagePath (the quoted path of the running program), DisplayName and Start = 2
// in the service key, then calls ServiceAfterInstall; it fails when the service is registered
// already. --uninstall deletes the service key only, and refuses while the service runs. Without
// --silent each confirms on stdout. Any other argument is an error. In a normal run SIGPIPE and
// SIGHUP are ignored; a second instance on the same store exits with status 1; an exception
// escaping ServiceExecute goes to stderr with status 1; otherwise the status is 0.
#pragma once

#include <string>

#include "eventloop/EventLoop.h"

namespace platform::service {

class ServiceThread;

// The events of the service object.
class ServiceApplication {
 public:
  virtual ~ServiceApplication() = default;
  // Runs first in every mode; sets the identity.
  virtual void ServiceCreate() = 0;
  virtual std::string Name() const = 0;         // the service's registered name
  virtual std::string DisplayName() const = 0;
  // After --install has registered the service.
  virtual void ServiceAfterInstall() = 0;
  // The service's run; it calls thread.ProcessRequests() for its request loop.
  virtual void ServiceExecute(ServiceThread& thread) = 0;
  // A stop request was received (handled between ticks). It does not refuse the stop.
  virtual void ServiceStop() = 0;
};

// The running service's thread: its event loop and its termination.
class ServiceThread {
 public:
  ServiceThread(ServiceApplication& app, eventloop::EventLoop& loop) : app_(app), loop_(loop) {}
  eventloop::EventLoop& Loop() { return loop_; }
  bool Terminated() const { return terminated_; }
  // Delivers timer ticks until a stop request; then runs ServiceStop and marks the service
  // terminated. Returns at once when already terminated.
  void ProcessRequests();

 private:
  ServiceApplication& app_;
  eventloop::EventLoop& loop_;
  bool terminated_ = false;
};

// The whole program. Returns the exit status.
int RunService(ServiceApplication& app, int argc, char** argv);

}  // namespace platform::service
