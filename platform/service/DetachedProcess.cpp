/*
 * Spawns a program into its own session and keeps a non-blocking pipe on its stderr. The
 * constructor builds the argument and environment arrays, spawns, and keeps the read end. After
 * that the caller polls TryWait, which reaps the process and collects its last output, while
 * ErrorText empties the pipe into a bounded buffer. Once the reaped flag is set, the PID is no
 * longer waited for or signalled, because the system may give that number to another process.
 */
#include "service/DetachedProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform::service {

namespace {

constexpr std::size_t kMaxErrorText = 4096;

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Spawn attributes and file actions, released when the spawn is done.
class SpawnSetup {
 public:
  explicit SpawnSetup(int errorWriteFd) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The pipe's descriptors are close-on-exec, but the copy made by dup2 is not, so the program
    // keeps stderr and no other end of the pipe.
    posix_spawn_file_actions_adddup2(&actions_, errorWriteFd, STDERR_FILENO);
    // File actions run before the exec, so a relative program path would be looked up from "/" and
    // not from the caller's folder.
    posix_spawn_file_actions_addchdir_np(&actions_, "/");
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawnattr_t* Attr() const { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until the
// spawn returns. The closing nullptr marks the end of the array for exec.
std::vector<char*> PointerVector(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

DetachedProcess::DetachedProcess(const std::string& program, const std::vector<std::string>& environment) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
  std::vector<std::string> args{program};
  std::vector<std::string> env = environment;
  std::vector<char*> argv = PointerVector(args);
  std::vector<char*> envp = PointerVector(env);
  int error;
  {
    SpawnSetup setup(fds[1]);
    error = posix_spawn(&pid_, program.c_str(), setup.Actions(), setup.Attr(), argv.data(), envp.data());
  }
  // The parent must give up its write end, or a read would never report end of file after the
  // program has closed stderr.
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
  }
  errorFd_ = fds[0];
  fcntl(errorFd_, F_SETFL, fcntl(errorFd_, F_GETFL) | O_NONBLOCK);
}

DetachedProcess::~DetachedProcess() {
  if (errorFd_ >= 0) close(errorFd_);
  if (reaped_) return;
  // The thread may outlive this object, so it takes a copy of the PID and nothing else.
  pid_t pid = pid_;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<std::string> DetachedProcess::TryWait() {
  if (reaped_) return "ended";
  int status = 0;
  pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result == 0) return std::nullopt;
  if (result < 0 && errno == EINTR) return std::nullopt;
  reaped_ = true;
  ErrorText();  // whatever it wrote before it ended
  if (result < 0) return "ended";  // reaped elsewhere (SIGCHLD ignored by the caller)
  return StatusText(status);
}

const std::string& DetachedProcess::ErrorText() {
  char buffer[1024];
  while (errorFd_ >= 0) {
    ssize_t n = read(errorFd_, buffer, sizeof buffer);
    if (n > 0) {
      // Output beyond the limit is still read but dropped, so a talkative program does not block
      // on a full pipe. With 4000 bytes kept and 1024 read, 96 are appended.
      if (errorText_.size() < kMaxErrorText) {
        errorText_.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, kMaxErrorText - errorText_.size())));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: nothing more now; 0: the writer closed
  }
  return errorText_;
}

void DetachedProcess::Terminate() {
  if (!reaped_) kill(pid_, SIGTERM);
}

}  // namespace platform::service
