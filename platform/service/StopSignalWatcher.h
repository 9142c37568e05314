// Turns SIGTERM and SIGINT into a callback on a thread of its own. The constructor blocks both
// signals in the calling thread, so it must run before any other thread starts (threads inherit
// the mask); the signals then reach only this watcher, never interrupt a tick.
#pragma once

#include <functional>
#include <thread>

namespace platform::service {

class StopSignalWatcher {
 public:
  // `onSignal` runs on the watcher's thread, once per signal received; it must be thread-safe.
  explicit StopSignalWatcher(std::function<void(int signal)> onSignal);
  ~StopSignalWatcher();  // ends the watcher thread; the signals stay blocked
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void Watch();

  std::function<void(int)> onSignal_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace platform::service
