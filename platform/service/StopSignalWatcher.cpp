#include "service/StopSignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform::service {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  sigset_t set = StopSignals();
  // A signal ignored by whoever started us must still reach the watcher.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    errno = error;
    throw SystemError("cannot block the stop signals");
  }
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signalFd_ < 0) throw SystemError("cannot watch the stop signals");
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    close(signalFd_);
    throw SystemError("cannot create the watcher's wake-up");
  }
  thread_ = std::thread([this] { Watch(); });
}

StopSignalWatcher::~StopSignalWatcher() {
  std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) != sizeof one) {
    // Cannot happen with an eventfd below its maximum; the join below would then wait.
  }
  thread_.join();
  close(wakeFd_);
  close(signalFd_);
}

void StopSignalWatcher::Watch() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) == sizeof info) {
        try {
          onSignal_(static_cast<int>(info.ssi_signo));
        } catch (...) {
          // A failing callback must not end the process from this thread.
        }
      }
    }
  }
}

}  // namespace platform::service
