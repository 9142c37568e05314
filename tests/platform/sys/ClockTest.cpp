/*
 * Checks the real clock against the standard library's clocks, then the process-wide clock by
 * installing a hand-driven one and taking it out again. That replacement is shared state, so the
 * second test has to reset it before it ends.
 */
#include "sys/Clock.h"

#include <gtest/gtest.h>

using namespace platform::sys;
using namespace std::chrono_literals;

TEST(ClockTest, SystemClockReadsTheWallClockAndReallySleeps) {
  SystemClock clock;
  const auto before = std::chrono::system_clock::now();
  const auto now = clock.Now();
  EXPECT_LE(before - 1ms, now);
  EXPECT_LE(now, std::chrono::system_clock::now() + 1ms);

  const auto start = std::chrono::steady_clock::now();
  clock.Sleep(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ClockTest, CurrentClockIsTheSystemClockUntilReplaced) {
  EXPECT_NE(dynamic_cast<SystemClock*>(&CurrentClock()), nullptr);

  ManualClock manual(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1});
  SetCurrentClock(&manual);
  CurrentClock().Sleep(2s);
  EXPECT_EQ(CurrentClock().Now(), std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 2s);
  EXPECT_EQ(manual.Slept(), 2s);

  // The manual clock is a local object, so the pointer must be dropped before it goes out of
  // scope.
  SetCurrentClock(nullptr);
  EXPECT_NE(dynamic_cast<SystemClock*>(&CurrentClock()), nullptr);
}
