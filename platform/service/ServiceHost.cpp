#include "service/ServiceHost.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "registry/RegistryStore.h"
#include "service/InstanceLock.h"
#include "service/ServiceControl.h"
#include "service/ServiceRegistration.h"
#include "service/StopSignalWatcher.h"

namespace platform::service {

void ServiceThread::ProcessRequests() {
  if (terminated_) return;
  loop_.Run([this] {
    terminated_ = true;
    app_.ServiceStop();
  });
  terminated_ = true;
}

namespace {

struct Switches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// "--install", "-install" and "/install" (any letter case) are the same switch.
std::string SwitchWord(const std::string& argument) {
  std::string word = Lower(argument);
  if (word.rfind("--", 0) == 0) return word.substr(2);
  if (!word.empty() && (word[0] == '-' || word[0] == '/')) return word.substr(1);
  return "";
}

Switches ParseSwitches(int argc, char** argv) {
  Switches switches;
  for (int i = 1; i < argc; ++i) {
    std::string word = SwitchWord(argv[i]);
    if (word == "install") {
      switches.install = true;
    } else if (word == "uninstall") {
      switches.uninstall = true;
    } else if (word == "silent") {
      switches.silent = true;
    } else {
      throw std::invalid_argument(std::string("unknown argument \"") + argv[i] +
                                  "\" (use --install or --uninstall, each with optional --silent)");
    }
  }
  if (switches.install && switches.uninstall) {
    throw std::invalid_argument("--install and --uninstall exclude each other");
  }
  return switches;
}

// The absolute path of the running program.
std::string ProgramPath() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
    throw std::runtime_error("cannot find the path of the running program");
  }
  return std::string(buffer.data(), static_cast<size_t>(n));
}

int Install(ServiceApplication& app, bool silent) {
  ServiceControl control(registry::DefaultStore());
  control.Create(app.Name(), ProgramPath(), app.DisplayName(), kStartAutomatic);
  app.ServiceAfterInstall();
  if (!silent) std::printf("Service %s installed.\n", app.Name().c_str());
  return 0;
}

int Uninstall(ServiceApplication& app, bool silent) {
  ServiceControl control(registry::DefaultStore());
  control.Delete(app.Name());
  if (!silent) std::printf("Service %s uninstalled.\n", app.Name().c_str());
  return 0;
}

std::string HolderText(const std::string& lockPath) {
  try {
    if (std::optional<pid_t> pid = InstanceLock::Holder(lockPath)) return " (PID " + std::to_string(*pid) + ")";
  } catch (const std::exception&) {
    // The message goes without the PID.
  }
  return "";
}

int Run(ServiceApplication& app) {
  registry::RegistryStore& store = registry::DefaultStore();
  const std::string name = StoredServiceName(store, app.Name());
  const std::string lockPath = LockFilePath(store.Path(), name);
  // Declared first so that it is released last, once the service has wound down.
  std::optional<InstanceLock> lock;

  // Before any thread starts, so that every thread inherits the blocked stop signals; and before
  // the lock, because the lock tells others that the service runs: a stop signal sent as soon as
  // they see it must become a stop request, never end the process with the default action.
  eventloop::EventLoop loop;
  StopSignalWatcher watcher([&loop](int) { loop.RequestStop(); });

  lock = InstanceLock::TryAcquire(lockPath);
  if (!lock) {
    std::fprintf(stderr, "%s: another instance is already running%s\n", name.c_str(), HolderText(lockPath).c_str());
    return 1;
  }

  ServiceThread thread(app, loop);
  try {
    app.ServiceExecute(thread);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "%s: unknown failure\n", name.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int RunService(ServiceApplication& app, int argc, char** argv) {
  std::string name = "service";
  try {
    app.ServiceCreate();
    name = app.Name();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    Switches switches = ParseSwitches(argc, argv);
    if (switches.install) return Install(app, switches.silent);
    if (switches.uninstall) return Uninstall(app, switches.silent);
    return Run(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown failure\n", name.c_str());
  }
  return 1;
}

}  // namespace platform::service
