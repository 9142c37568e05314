#include "service/InstanceLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace platform::service {

namespace {

std::runtime_error SystemError(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

struct flock WholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;  // required by the OFD commands
  return lock;
}

// The lock type another process holds on the file, F_UNLCK when none.
short HeldType(int fd, const std::string& path) {
  struct flock probe = WholeFile(F_RDLCK);  // conflicts with any write lock
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) throw SystemError("cannot test the lock file", path);
  return probe.l_type;
}

std::optional<pid_t> ReadPid(int fd) {
  char buffer[32] = {};
  ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  long pid = std::strtol(buffer, &end, 10);
  if (end == buffer || pid <= 0 || (*end != '\n' && *end != '\0')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

void WritePid(int fd, const std::string& path) {
  std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    throw SystemError("cannot write the lock file", path);
  }
}

// Opens an existing lock file for testing; -1 when it does not exist.
int OpenForTest(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno != ENOENT) throw SystemError("cannot open the lock file", path);
  return fd;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::optional<InstanceLock> InstanceLock::TryAcquire(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw SystemError("cannot create the lock file", path);
  struct flock lock = WholeFile(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int error = errno;
    close(fd);
    if (error == EAGAIN || error == EACCES) return std::nullopt;
    errno = error;
    throw SystemError("cannot lock the lock file", path);
  }
  InstanceLock held(fd);
  WritePid(fd, path);
  return held;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ < 0) return;
  // Leave no stale PID behind for the next reader.
  if (ftruncate(fd_, 0) != 0) {
    // Nothing to do: the lock goes with the descriptor anyway.
  }
  close(fd_);
}

bool InstanceLock::IsHeld(const std::string& path) {
  int fd = OpenForTest(path);
  if (fd < 0) return false;
  FdCloser closer(fd);
  return HeldType(fd, path) != F_UNLCK;
}

std::optional<pid_t> InstanceLock::Holder(const std::string& path) {
  int fd = OpenForTest(path);
  if (fd < 0) return std::nullopt;
  FdCloser closer(fd);
  // A new holder writes its PID right after it took the lock; give it that moment, generously,
  // as a busy machine may hold the holder back between the two steps.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    if (HeldType(fd, path) == F_UNLCK) return std::nullopt;
    if (std::optional<pid_t> pid = ReadPid(fd)) return pid;
    if (std::chrono::steady_clock::now() >= end) {
      throw std::runtime_error("the lock file " + path + " is held but names no process");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace platform::service
