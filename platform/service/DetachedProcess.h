// A program started detached from the caller, the way a service manager starts a service: its own
// session, "/" as working folder, stdin and stdout on /dev/null, default signal handling and an
// empty signal mask, the given environment. Its stderr goes to a pipe that the caller may read
// while it waits for the program to come up. Started from an argument vector, never a shell.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::service {

class DetachedProcess {
 public:
  // Throws std::runtime_error when the program cannot be started (missing, not executable).
  DetachedProcess(const std::string& program, const std::vector<std::string>& environment);
  // Closes the stderr pipe. A process not yet reaped is reaped in the background, so that no
  // zombie stays in the caller, however long it runs.
  ~DetachedProcess();
  DetachedProcess(const DetachedProcess&) = delete;
  DetachedProcess& operator=(const DetachedProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Reaps the process when it has ended: a text such as "exited with status 1"; std::nullopt
  // while it runs.
  std::optional<std::string> TryWait();
  // What the process wrote to stderr so far (non-blocking; at most a few KiB are kept).
  const std::string& ErrorText();
  void Terminate();  // SIGTERM

 private:
  pid_t pid_ = -1;
  int errorFd_ = -1;
  bool reaped_ = false;
  std::string errorText_;
};

}  // namespace platform::service
