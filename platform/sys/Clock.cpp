/*
 * Supplies the process-wide clock through an atomic pointer; while that is null, callers get a
 * system clock built on first use.
 */
#include "sys/Clock.h"

#include <time.h>

#include <atomic>
#include <thread>

namespace platform::sys {

std::chrono::system_clock::time_point SystemClock::Now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const auto sinceEpoch = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch));
}

void SystemClock::Sleep(std::chrono::milliseconds duration) {
  if (duration > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(duration);
}

namespace {

SystemClock& TheSystemClock() {
  static SystemClock clock;
  return clock;
}

std::atomic<Clock*> currentClock{nullptr};

}  // namespace

Clock& CurrentClock() {
  Clock* clock = currentClock.load();
  return clock != nullptr ? *clock : TheSystemClock();
}

// The pointer is borrowed: the clock must outlive its use here, or be replaced by nullptr before
// it is destroyed.
void SetCurrentClock(Clock* clock) { currentClock.store(clock); }

}  // namespace platform::sys
