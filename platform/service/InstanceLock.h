// The single-instance lock of a running service: an exclusive fcntl write lock on a lock file,
// with the holder's PID written inside. Other processes test the lock to learn whether the
// service runs and which PID to signal.
//
// The lock is an open-file-description lock (F_OFD_SETLK): it conflicts with every other open of
// the file, in this process too, and testing it never releases it. File descriptors are
// close-on-exec, so a spawned program does not inherit the lock.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace platform::service {

class InstanceLock {
 public:
  // Takes the lock and writes our PID into the file; std::nullopt when another process holds it.
  // Throws std::runtime_error when the file cannot be created.
  static std::optional<InstanceLock> TryAcquire(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  ~InstanceLock();  // releases the lock (the file stays)

  // Whether some open file description holds the lock on `path` (a missing file: false).
  static bool IsHeld(const std::string& path);
  // The PID of the process holding the lock on `path`, or std::nullopt when nobody holds it.
  // Throws std::runtime_error when the lock is held but the file names no PID.
  static std::optional<pid_t> Holder(const std::string& path);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform::service
