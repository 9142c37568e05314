// Turns SIGTERM and SIGINT into a callback on a thread of its own. The constructor blocks both
// signals in the calling thread; threads started afterwards inherit the mask, so the signals
// reach only this watcher and never interrupt a tick. A thread started earlier (by a library, say)
// may still receive one: a handler then only wakes the watcher, so the signal never ends the
// process. One watcher per process at a time.
#pragma once

#include <functional>
#include <thread>

namespace platform::service {

class StopSignalWatcher {
 public:
  // `onSignal` runs on the watcher's thread, once per signal received; it must be thread-safe.
  explicit StopSignalWatcher(std::function<void(int signal)> onSignal);
  ~StopSignalWatcher();  // ends the watcher thread; later stop signals are ignored
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> onSignal_;
  int signalFd_ = -1;
  int wakeFd_ = -1;     // ends the watcher
  int handlerFd_ = -1;  // written by the signal handler
  std::thread thread_;
};

}  // namespace platform::service
