#include "eventloop/EventLoop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::eventloop::EventLoop;
using platform::eventloop::TimerId;
using Clock = EventLoop::Clock;
using Ms = std::chrono::milliseconds;

Ms Since(Clock::time_point start) { return std::chrono::duration_cast<Ms>(Clock::now() - start); }

class EventLoopTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::vector<std::string> errors;

  void SetUp() override {
    loop.SetErrorHandler([this](const std::string& text) { errors.push_back(text); });
  }
  // A safety net: no test may hang the suite.
  std::jthread Watchdog(Ms after = 5s) {
    return std::jthread([this, after](std::stop_token stop) {
      auto end = Clock::now() + after;
      while (!stop.stop_requested() && Clock::now() < end) std::this_thread::sleep_for(5ms);
      loop.RequestStop();
    });
  }
};

TEST_F(EventLoopTest, EnabledTimerTicksEveryIntervalOnTheLoopThread) {
  std::vector<Ms> ticks;
  auto start = Clock::now();
  const auto loopThread = std::this_thread::get_id();
  bool otherThread = false;
  TimerId id = loop.CreateTimer([&] {
    ticks.push_back(Since(start));
    otherThread |= std::this_thread::get_id() != loopThread;
    if (ticks.size() == 4) loop.RequestStop();
  });
  EXPECT_FALSE(loop.Enabled(id));
  EXPECT_EQ(loop.Interval(id), 1000ms);
  loop.SetInterval(id, 30ms);
  loop.SetEnabled(id, true);
  auto watchdog = Watchdog();
  loop.Run();

  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_FALSE(otherThread);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_GE(ticks[i], Ms(30 * (i + 1))) << "tick " << i;
  EXPECT_LT(ticks.back(), 1000ms);
}

// The job timers of the scheduler disable themselves for the tick and enable themselves again at
// its end: their next tick must come one interval after the tick ended, not after it began.
TEST_F(EventLoopTest, DisableAndEnableInsideTheTickDelaysTheNextTick) {
  struct Case {
    bool reenable;
    Ms minGapAfterTickEnd;
    Ms maxGapAfterTickEnd;
  };
  for (Case c : {Case{true, 50ms, 1000ms}, Case{false, 0ms, 40ms}}) {
    EventLoop local;
    std::vector<Clock::time_point> began, ended;
    TimerId id = 0;
    id = local.CreateTimer([&] {
      began.push_back(Clock::now());
      if (c.reenable) local.SetEnabled(id, false);
      std::this_thread::sleep_for(80ms);  // longer than the interval
      if (c.reenable) local.SetEnabled(id, true);
      ended.push_back(Clock::now());
      if (began.size() == 2) local.RequestStop();
    });
    local.SetInterval(id, 50ms);
    local.SetEnabled(id, true);
    local.Run();
    ASSERT_EQ(began.size(), 2u);
    Ms gap = std::chrono::duration_cast<Ms>(began[1] - ended[0]);
    EXPECT_GE(gap, c.minGapAfterTickEnd) << "reenable=" << c.reenable;
    EXPECT_LT(gap, c.maxGapAfterTickEnd) << "reenable=" << c.reenable;
  }
}

TEST_F(EventLoopTest, StopRequestedInATickIsHandledBeforeTicksThatAreDue) {
  int aTicks = 0, bTicks = 0, stops = 0;
  TimerId a = loop.CreateTimer([&] {
    ++aTicks;
    loop.RequestStop();
    std::this_thread::sleep_for(60ms);  // b (20 ms) and a itself are due again when this ends
  });
  TimerId b = loop.CreateTimer([&] { ++bTicks; });
  loop.SetInterval(a, 10ms);
  loop.SetInterval(b, 20ms);
  loop.SetEnabled(a, true);
  loop.SetEnabled(b, true);
  loop.Run([&] { ++stops; });
  EXPECT_EQ(aTicks, 1);
  EXPECT_EQ(bTicks, 0);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(loop.StopRequested());
}

TEST_F(EventLoopTest, StopFromAnotherThreadWakesAWaitingLoop) {
  for (Ms interval : {Ms(0), Ms(3600 * 1000)}) {  // no armed timer; a timer due in an hour
    EventLoop local;
    TimerId id = local.CreateTimer([] {});
    local.SetInterval(id, interval);
    local.SetEnabled(id, true);
    bool stopped = false;
    auto start = Clock::now();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      local.RequestStop();
    });
    local.Run([&] { stopped = true; });
    EXPECT_TRUE(stopped);
    EXPECT_GE(Since(start), 50ms);
    EXPECT_LT(Since(start), 2000ms) << "interval " << interval.count();
  }
}

TEST_F(EventLoopTest, StopBeforeRunDeliversNoTick) {
  int ticks = 0;
  TimerId id = loop.CreateTimer([&] { ++ticks; });
  loop.SetInterval(id, 1ms);
  loop.SetEnabled(id, true);
  std::this_thread::sleep_for(10ms);  // already due
  loop.RequestStop();
  bool stopped = false;
  loop.Run([&] { stopped = true; });
  EXPECT_EQ(ticks, 0);
  EXPECT_TRUE(stopped);
}

TEST_F(EventLoopTest, ThrowingTickIsReportedAndTheLoopGoesOn) {
  int ticks = 0;
  TimerId id = loop.CreateTimer([&] {
    ++ticks;
    if (ticks == 1) throw std::runtime_error("tick failed");
    if (ticks == 2) throw 42;
    loop.RequestStop();
  });
  loop.SetInterval(id, 20ms);
  loop.SetEnabled(id, true);
  auto watchdog = Watchdog();
  loop.Run([] { throw std::runtime_error("stop failed"); });
  EXPECT_EQ(ticks, 3);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "tick failed");
  EXPECT_FALSE(errors[1].empty());
  EXPECT_EQ(errors[2], "stop failed");
}

TEST_F(EventLoopTest, FailingErrorHandlerDoesNotEndTheLoop) {
  loop.SetErrorHandler([](const std::string&) { throw std::runtime_error("handler failed"); });
  int ticks = 0;
  TimerId id = loop.CreateTimer([&] {
    if (++ticks == 2) loop.RequestStop();
    throw std::runtime_error("tick failed");
  });
  loop.SetInterval(id, 10ms);
  loop.SetEnabled(id, true);
  auto watchdog = Watchdog();
  testing::internal::CaptureStderr();
  loop.Run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ticks, 2);
  EXPECT_NE(err.find("tick failed"), std::string::npos);
}

TEST_F(EventLoopTest, TimerMayDestroyItselfAndOthersInItsTick) {
  int aTicks = 0, bTicks = 0;
  TimerId b = loop.CreateTimer([&] { ++bTicks; });
  TimerId a = 0;
  a = loop.CreateTimer([&] {
    ++aTicks;
    loop.DestroyTimer(a);
    loop.DestroyTimer(b);
    TimerId c = loop.CreateTimer([&] { loop.RequestStop(); });
    loop.SetInterval(c, 20ms);
    loop.SetEnabled(c, true);
  });
  loop.SetInterval(a, 10ms);
  loop.SetInterval(b, 15ms);
  loop.SetEnabled(a, true);
  loop.SetEnabled(b, true);
  auto watchdog = Watchdog();
  loop.Run();
  EXPECT_EQ(aTicks, 1);
  EXPECT_EQ(bTicks, 0);
  EXPECT_TRUE(errors.empty());
}

TEST_F(EventLoopTest, DisabledTimerDoesNotTickAndIntervalChangeRestartsTheWait) {
  int disabledTicks = 0;
  TimerId disabled = loop.CreateTimer([&] { ++disabledTicks; });
  loop.SetInterval(disabled, 5ms);

  Clock::time_point restarted{};
  Clock::time_point ticked{};
  TimerId slow = loop.CreateTimer([&] {
    ticked = Clock::now();
    loop.RequestStop();
  });
  loop.SetInterval(slow, 60ms);
  loop.SetEnabled(slow, true);
  TimerId changer = 0;
  changer = loop.CreateTimer([&] {
    loop.SetEnabled(changer, false);
    loop.SetInterval(slow, 80ms);  // was due 20 ms from now
    restarted = Clock::now();
  });
  loop.SetInterval(changer, 40ms);
  loop.SetEnabled(changer, true);
  auto watchdog = Watchdog();
  loop.Run();
  EXPECT_EQ(disabledTicks, 0);
  EXPECT_GE(std::chrono::duration_cast<Ms>(ticked - restarted), 80ms);
}

}  // namespace
