// Wall-clock time and pauses, behind one seam so that in-process tests can run at fixed local
// times and without waiting. Production code reads time and sleeps through CurrentClock().
#pragma once

#include <chrono>

namespace platform::sys {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// clock_gettime(CLOCK_REALTIME) and a real sleep.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  void Sleep(std::chrono::milliseconds duration) override;
};

// A clock that stands still until told; Sleep advances it without waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::milliseconds duration) override { now_ += duration; slept_ += duration; }
  void Set(std::chrono::system_clock::time_point t) { now_ = t; }
  void Advance(std::chrono::milliseconds d) { now_ += d; }
  std::chrono::milliseconds Slept() const { return slept_; }

 private:
  std::chrono::system_clock::time_point now_;
  std::chrono::milliseconds slept_{0};
};

Clock& CurrentClock();
// Replaces the clock (nullptr restores the system clock). Not thread-safe: set it before use.
void SetCurrentClock(Clock* clock);

}  // namespace platform::sys
