/*
 * Turns requests on registered services into process and lock-file operations. A service counts as
 * running when its lock is held, so state queries need no record of who started it. BeginStart and
 * BeginStop check the request, spawn or signal once, and hand back a PendingControl whose Status
 * re-reads lock and process at each call. Start and Stop are polling loops over that object with a
 * deadline. Failures of spawning and of reading the lock's holder are turned into ServiceError
 * there.
 */
#include "service/ServiceControl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "service/DetachedProcess.h"
#include "service/InstanceLock.h"

extern char** environ;

namespace platform::service {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

const char* const kNotFound = "Service not found";
const char* const kTimeout = "Service did not react within timeframe given";

// This process's environment, with CLOCKVANE_REGISTRY naming `storePath`: a started service
// uses the store it is registered in.
std::vector<std::string> ServiceEnvironment(const std::string& storePath) {
  // The "=" belongs to the prefix, so a variable whose name merely begins the same way is passed
  // on.
  const std::string prefix = "CLOCKVANE_REGISTRY=";
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*entry);
  }
  // The service starts in "/", where a relative store path would lead to another file.
  env.push_back(prefix + std::filesystem::absolute(storePath).string());
  return env;
}

// The last non-empty line of a program's stderr.
std::string LastLine(const std::string& text) {
  std::string::size_type end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return "";
  std::string::size_type begin = text.find_last_of('\n', end);
  // For "a\nbc\r\n", `end` is 3 (the "c") and `begin` is 1, so two characters from index 2 are
  // taken: "bc". Without an earlier line break the text is taken from index 0.
  return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// Whether a process holds the lock and has written its PID: only then can it be stopped, so
// only then does a start count as done.
bool RunsUnderLock(const std::string& lockPath) {
  // Holder also answers for a free lock, but on a held one without a PID it retries for up to two
  // seconds before it throws, so a single status reading can take that long.
  if (!InstanceLock::IsHeld(lockPath)) return false;
  try {
    return InstanceLock::Holder(lockPath).has_value();
  } catch (const std::runtime_error&) {
    return false;  // held, but no PID yet
  }
}

bool IsValidStartType(int startType) {
  return startType == kStartAutomatic || startType == kStartManual || startType == kStartDisabled;
}

// Whether the process lives and proceeds: it exists, is no zombie and is not stopped by a signal
// (the state letter of /proc/<pid>/stat).
bool ProcessProceeds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or ")", so the search
  // runs from the end. In "42 (a) b) S 1" the last ")" is at index 8 and the state letter at 10. A
  // process that is gone gives an empty text and thus false.
  std::string::size_type close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X' && state != 'x' && state != 'T' && state != 't';
}

}  // namespace

PendingControl::PendingControl(std::string serviceName, std::string lockPath, std::unique_ptr<DetachedProcess> started,
                               std::optional<pid_t> stopped)
    : serviceName_(std::move(serviceName)),
      lockPath_(std::move(lockPath)),
      started_(std::move(started)),
      stopped_(stopped) {}

PendingControl::~PendingControl() = default;

// A start carries a process object and a stop carries none; that alone selects the reading.
ServiceStatus PendingControl::Status() { return started_ ? StartStatus() : StopStatus(); }

ServiceStatus PendingControl::StartStatus() {
  ServiceStatus status;
  status.waitHintMs = kPendingWaitHintMs;
  // The lock is looked at before the process. It decides even if another process than the spawned
  // one holds it.
  if (RunsUnderLock(lockPath_)) {
    status.state = ServiceState::Running;
    status.acceptsStop = true;
  } else if (std::optional<std::string> ended = started_->TryWait()) {
    if (RunsUnderLock(lockPath_)) {  // another instance came up meanwhile
      status.state = ServiceState::Running;
      status.acceptsStop = true;
    } else {
      // TryWait has already drained the pipe by now, so the last line the program wrote is
      // included.
      std::string reason = LastLine(started_->ErrorText());
      failure_ = "The service " + serviceName_ + " " + *ended + " before it was running" +
                 (reason.empty() ? "" : ": " + reason);
      status.state = ServiceState::Stopped;
    }
  } else {
    started_->ErrorText();  // keep the pipe drained
    status.state = ServiceState::StartPending;
    // The check-point stands still for a stopped process or after the limit, while the state
    // remains StartPending; a waiter recognises a hanging start by that.
    if (ProcessProceeds(started_->Pid()) && Clock::now() - begun_ < kPendingStartLimit) ++checkPoint_;
  }
  status.checkPoint = checkPoint_;
  return status;
}

ServiceStatus PendingControl::StopStatus() {
  ServiceStatus status;
  status.waitHintMs = kPendingWaitHintMs;
  // With no PID there was nothing to stop, and the default state Stopped is returned at once.
  // Otherwise the released lock ends the stop, not the end of the process.
  if (stopped_ && InstanceLock::IsHeld(lockPath_)) {
    status.state = ServiceState::StopPending;
    if (ProcessProceeds(*stopped_)) ++checkPoint_;
  }
  status.checkPoint = checkPoint_;
  return status;
}

void PendingControl::Abandon() {
  if (started_) started_->Terminate();
}

std::string StateName(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped: return "STOPPED";
    case ServiceState::StartPending: return "START_PENDING";
    case ServiceState::StopPending: return "STOP_PENDING";
    case ServiceState::Running: return "RUNNING";
  }
  return "UNKNOWN";
}

ServiceControl::ServiceControl(registry::RegistryStore& store) : store_(store) {}

std::vector<ServiceInfo> ServiceControl::List() {
  std::vector<ServiceInfo> services;
  for (const std::string& key : store_.SubKeys(kServicesKey)) {
    // The name is what follows the last backslash. Without one, rfind gives npos, and adding 1
    // wraps to 0, which keeps the whole key.
    std::string name = key.substr(key.rfind('\\') + 1);
    if (std::optional<ServiceInfo> info = FindService(store_, name)) services.push_back(*info);
  }
  return services;
}

std::optional<ServiceInfo> ServiceControl::Lookup(const std::string& name) { return FindService(store_, name); }

ServiceStatus ServiceControl::Status(const std::string& name) {
  ServiceStatus status;
  status.state = State(name);
  status.acceptsStop = status.state == ServiceState::Running;
  return status;
}

ServiceState ServiceControl::State(const std::string& name) {
  ServiceInfo info = Require(name);
  return InstanceLock::IsHeld(LockPath(info)) ? ServiceState::Running : ServiceState::Stopped;
}

bool ServiceControl::AcceptsStop(const std::string& name) { return State(name) == ServiceState::Running; }

void ServiceControl::Start(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_ptr<PendingControl> start = BeginStart(name);
  const auto end = Clock::now() + timeout;
  for (;;) {
    // The status is read before the deadline is tested, so even a zero timeout gets one reading.
    const ServiceStatus status = start->Status();
    if (status.state == ServiceState::Running) return;
    if (status.state == ServiceState::Stopped) throw ServiceError(start->FailureText());
    if (Clock::now() >= end) {
      // The process gets SIGTERM here; when `start` goes out of scope, its destructor leaves the
      // reaping to a background thread.
      start->Abandon();
      throw ServiceError(kTimeout);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

void ServiceControl::Stop(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_ptr<PendingControl> stop = BeginStop(name);
  const auto end = Clock::now() + timeout;
  while (stop->Status().state != ServiceState::Stopped) {
    // The SIGTERM already sent stays in effect, so the service may still end after this error.
    if (Clock::now() >= end) throw ServiceError(kTimeout);
    std::this_thread::sleep_for(kPollInterval);
  }
}

std::unique_ptr<PendingControl> ServiceControl::BeginStart(const std::string& name) {
  ServiceInfo info = Require(name);
  if (info.startType == kStartDisabled) throw ServiceError("The service " + info.name + " is disabled");
  const std::string lockPath = LockPath(info);
  // This is an early refusal only. The service takes the lock itself, so two starts at the same
  // moment can both pass here, and the lock then decides which instance runs.
  if (InstanceLock::IsHeld(lockPath)) throw ServiceError("An instance of the service " + info.name + " is already running");
  const std::string program = UnquoteImagePath(info.imagePath);
  if (!std::filesystem::path(program).is_absolute()) {
    throw ServiceError("The ImagePath of " + info.name + " is not an absolute path: " + info.imagePath);
  }
  try {
    auto process = std::make_unique<DetachedProcess>(program, ServiceEnvironment(store_.Path()));
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not.
    return std::unique_ptr<PendingControl>(new PendingControl(info.name, lockPath, std::move(process), std::nullopt));
  } catch (const std::runtime_error& e) {
    throw ServiceError(e.what());
  }
}

std::unique_ptr<PendingControl> ServiceControl::BeginStop(const std::string& name) {
  ServiceInfo info = Require(name);
  const std::string lockPath = LockPath(info);
  std::optional<pid_t> pid;
  try {
    pid = InstanceLock::Holder(lockPath);
  } catch (const std::runtime_error& e) {
    throw ServiceError(e.what());
  }
  // ESRCH means that the process ended after its PID was read, which is what a stop wants. A free
  // lock gives no PID, and no signal is sent.
  if (pid && kill(*pid, SIGTERM) != 0 && errno != ESRCH) {
    throw ServiceError("Cannot stop the service " + info.name + ": " + std::strerror(errno));
  }
  return std::unique_ptr<PendingControl>(new PendingControl(info.name, lockPath, nullptr, pid));
}

void ServiceControl::SetStartType(const std::string& name, int startType) {
  if (!IsValidStartType(startType)) throw ServiceError("Invalid start type " + std::to_string(startType));
  ServiceInfo info = Require(name);
  // The key is built from the name in the found record, not from the caller's spelling, which may
  // differ in letter case.
  store_.Write(ServiceKeyPath(info.name), registry::Value::Dword("Start", startType));
}

void ServiceControl::Create(const std::string& name, const std::string& binPath, const std::string& displayName,
                            int startType) {
  if (!IsValidServiceName(name)) throw ServiceError("Invalid service name \"" + name + "\"");
  if (!IsValidStartType(startType)) throw ServiceError("Invalid start type " + std::to_string(startType));
  const std::string program = UnquoteImagePath(binPath);
  if (program.empty()) throw ServiceError("The program path of the service " + name + " is empty");
  // The checks come before the write, so a refused request leaves the store as it was.
  if (FindService(store_, name)) throw ServiceError("The service " + name + " already exists");
  WriteServiceRegistration(store_, name, std::filesystem::absolute(program).string(), displayName, startType);
}

void ServiceControl::Delete(const std::string& name) {
  ServiceInfo info = Require(name);
  // Without its key a running service could no longer be found by name, and so not be stopped
  // through this class.
  if (InstanceLock::IsHeld(LockPath(info))) {
    throw ServiceError("The service " + info.name + " is running; stop it first");
  }
  store_.DeleteKey(ServiceKeyPath(info.name));
}

ServiceInfo ServiceControl::Require(const std::string& name) {
  std::optional<ServiceInfo> info = FindService(store_, name);
  if (!info) throw ServiceError(kNotFound);
  return *info;
}

// The running service derives its lock path from its own store path and name in the same way. Both
// sides must agree, or a running service would read as stopped.
std::string ServiceControl::LockPath(const ServiceInfo& info) const { return LockFilePath(store_.Path(), info.name); }

}  // namespace platform::service
