#include "eventloop/EventLoop.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

namespace platform::eventloop {

namespace {

// A timer ticks only while enabled and with a positive interval (a window timer with interval 0
// never fires).
bool IsArmed(const std::chrono::milliseconds& interval, bool enabled) {
  return enabled && interval.count() > 0;
}

}  // namespace

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

EventLoop::EventLoop() = default;

TimerId EventLoop::CreateTimer(std::function<void()> onTick) {
  TimerId id = nextId_++;
  Timer timer;
  timer.onTick = std::move(onTick);
  timers_.emplace(id, std::move(timer));
  return id;
}

void EventLoop::DestroyTimer(TimerId id) { timers_.erase(id); }

void EventLoop::SetInterval(TimerId id, std::chrono::milliseconds interval) {
  auto it = timers_.find(id);
  if (it == timers_.end()) throw std::invalid_argument("unknown timer");
  Timer& timer = it->second;
  if (timer.interval == interval) return;
  timer.interval = interval;
  if (timer.enabled) timer.due = Clock::now() + interval;
}

std::chrono::milliseconds EventLoop::Interval(TimerId id) const {
  auto it = timers_.find(id);
  if (it == timers_.end()) throw std::invalid_argument("unknown timer");
  return it->second.interval;
}

void EventLoop::SetEnabled(TimerId id, bool enabled) {
  auto it = timers_.find(id);
  if (it == timers_.end()) throw std::invalid_argument("unknown timer");
  Timer& timer = it->second;
  if (timer.enabled == enabled) return;
  timer.enabled = enabled;
  if (enabled) timer.due = Clock::now() + timer.interval;
}

bool EventLoop::Enabled(TimerId id) const {
  auto it = timers_.find(id);
  if (it == timers_.end()) throw std::invalid_argument("unknown timer");
  return it->second.enabled;
}

void EventLoop::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
  }
  wake_.notify_all();
}

bool EventLoop::StopRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopRequested_;
}

void EventLoop::SetErrorHandler(std::function<void(const std::string&)> handler) {
  onError_ = std::move(handler);
}

void EventLoop::Report(const std::string& text) noexcept {
  try {
    if (onError_) {
      onError_(text);
      return;
    }
  } catch (...) {
    // The handler itself failed: fall back to stderr below.
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

void EventLoop::Run(const std::function<void()>& onStop) {
  for (;;) {
    // The armed timer that is due first (the lowest id among equals), if any.
    std::optional<TimerId> next;
    Clock::time_point nextDue{};
    for (const auto& [id, timer] : timers_) {
      if (!IsArmed(timer.interval, timer.enabled)) continue;
      if (!next || timer.due < nextDue) {
        next = id;
        nextDue = timer.due;
      }
    }

    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (stopRequested_) break;
      if (!next) {
        wake_.wait(lock, [this] { return stopRequested_; });
        break;
      }
      auto now = Clock::now();
      if (now < nextDue) {
        // A relative wait on the steady clock; woken early by a stop request.
        wake_.wait_for(lock, nextDue - now, [this] { return stopRequested_; });
        continue;  // check the stop first, then pick the due timer again
      }
    }

    DeliverTick(*next);
  }

  if (onStop) {
    try {
      onStop();
    } catch (...) {
      Report(CurrentExceptionText());
    }
  }
}

void EventLoop::DeliverTick(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // While the timer stays enabled, its next tick is due one interval after this one began.
  it->second.due = Clock::now() + it->second.interval;
  // A copy, so that the tick may destroy its own timer.
  std::function<void()> onTick = it->second.onTick;
  if (!onTick) return;
  try {
    onTick();
  } catch (...) {
    Report(CurrentExceptionText());
  }
}

}  // namespace platform::eventloop
