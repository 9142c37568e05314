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

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

// The handler's eventfd; the counter's value carries the last signal's number.
volatile int g_handlerFd = -1;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

extern "C" void OnStopSignal(int signal) {
  int saved = errno;
  std::uint64_t value = static_cast<std::uint64_t>(signal);
  if (write(g_handlerFd, &value, sizeof value) < 0) {
    // Nothing can be done inside a signal handler.
  }
  errno = saved;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
}

void CloseIfOpen(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

StopSignalWatcher::StopSignalWatcher(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  sigset_t set = StopSignals();
  int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) {
    errno = error;
    throw SystemError("cannot block the stop signals");
  }
  // Non-blocking: a handler in another thread may take the signal that woke the poll.
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  handlerFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signalFd_ < 0 || wakeFd_ < 0 || handlerFd_ < 0) {
    std::runtime_error failure = SystemError("cannot watch the stop signals");
    CloseIfOpen(signalFd_);
    CloseIfOpen(wakeFd_);
    CloseIfOpen(handlerFd_);
    throw failure;
  }
  g_handlerFd = handlerFd_;
  SetDisposition(OnStopSignal);  // also undoes an "ignore" inherited from whoever started us
  thread_ = std::thread([this] { Watch(); });
}

StopSignalWatcher::~StopSignalWatcher() {
  SetDisposition(SIG_IGN);
  std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) != sizeof one) {
    // Cannot happen with an eventfd below its maximum.
  }
  thread_.join();
  g_handlerFd = -1;
  close(handlerFd_);
  close(wakeFd_);
  close(signalFd_);
}

void StopSignalWatcher::Watch() {
  for (;;) {
    pollfd fds[3] = {{signalFd_, POLLIN, 0}, {handlerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents != 0) return;
    int signal = 0;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) == sizeof info) signal = static_cast<int>(info.ssi_signo);
    } else if (fds[1].revents & POLLIN) {
      std::uint64_t value = 0;
      if (read(handlerFd_, &value, sizeof value) == sizeof value) signal = static_cast<int>(value);
      if (signal != SIGTERM && signal != SIGINT) signal = SIGTERM;  // several signals were summed
    }
    if (signal == 0) continue;
    try {
      onSignal_(signal);
    } catch (...) {
      // A failing callback must not end the process from this thread.
    }
  }
}

}  // namespace platform::service
