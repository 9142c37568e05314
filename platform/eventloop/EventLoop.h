// A message loop with one-shot-style window timers, run on one thread: the stand-in for the
// service thread's timer messages. A timer ticks `interval` after it was enabled (or after its
// last tick began, while it stays enabled); disabling it and enabling it again inside its own tick
// therefore makes the next tick come `interval` after the tick ended. A stop request may come from
// any thread; it is handled between ticks, never inside one, and before any tick that is due.
// No exception escapes the loop: a tick that throws is reported to the error handler and the loop
// goes on. A timer with an interval of 0 (or less) never ticks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace platform::eventloop {

using TimerId = std::uint64_t;

// Inside a catch block: the text of the exception being handled, its what() when it is a
// std::exception, else "unknown exception".
std::string CurrentExceptionText();

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // A new timer, disabled, with an interval of 1000 ms. Loop thread only (as are the next four).
  TimerId CreateTimer(std::function<void()> onTick);
  void DestroyTimer(TimerId id);
  // Changing the interval of an enabled timer restarts its wait.
  void SetInterval(TimerId id, std::chrono::milliseconds interval);
  std::chrono::milliseconds Interval(TimerId id) const;
  void SetEnabled(TimerId id, bool enabled);
  bool Enabled(TimerId id) const;

  // Thread-safe. The next Run() turn handles it.
  void RequestStop();
  bool StopRequested() const;

  // Delivers ticks until a stop request arrives; then calls onStop (if set) and returns.
  void Run(const std::function<void()>& onStop = {});

  // Receives the text of any exception that escaped a tick or onStop. Default: stderr.
  void SetErrorHandler(std::function<void(const std::string&)> handler);

 private:
  struct Timer {
    std::function<void()> onTick;
    std::chrono::milliseconds interval{1000};
    bool enabled = false;
    Clock::time_point due{};
  };
  void Report(const std::string& text) noexcept;
  void DeliverTick(TimerId id);

  std::map<TimerId, Timer> timers_;
  TimerId nextId_ = 1;
  mutable std::mutex mutex_;  // guards stopRequested_ (and the wait)
  std::condition_variable wake_;
  bool stopRequested_ = false;
  std::function<void(const std::string&)> onError_;
};

}  // namespace platform::eventloop
