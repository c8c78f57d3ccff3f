/*
 * Checks a periodic loop, the stoppable wait beneath it and a thread that runs it. The loop passes
 * each deadline to a wait function, ticks when that returns true and ends when it returns false,
 * so one case can feed it a fake wait and a fixed start while the others use the real clock.
 */
#include "app/runtime/periodic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vorn::app::runtime::Clock;

TEST(RunPeriodic, FirstTickAtOnceThenEveryPeriodFromTheStart) {
  const Clock::time_point start{};
  std::vector<Clock::time_point> deadlines;
  std::vector<std::uint64_t> ticks;
  std::stop_source source;
  auto wait = [&](std::stop_token, Clock::time_point deadline) {
    deadlines.push_back(deadline);
    // The fifth deadline, start + 240s, is recorded and then refused because 5 <= 4 is false,
    // hence five deadlines but four ticks.
    return deadlines.size() <= 4;
  };
  vorn::app::runtime::run_periodic(source.get_token(), 60s, [&](std::uint64_t tick) { ticks.push_back(tick); },
                                   wait, start);
  EXPECT_EQ(deadlines, (std::vector<Clock::time_point>{start, start + 60s, start + 120s, start + 180s,
                                                        start + 240s}));
  EXPECT_EQ(ticks, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(WaitUntil, PassedDeadlineReturnsAtOnceAndAStopEndsTheWait) {
  std::stop_source source;
  EXPECT_TRUE(vorn::app::runtime::wait_until(source.get_token(), Clock::now() - 1s));
  source.request_stop();
  EXPECT_FALSE(vorn::app::runtime::wait_until(source.get_token(), Clock::now() + 24h));
}

TEST(TaskThread, AStopWakesASleepingTask) {
  std::atomic<int> runs = 0;
  {
    vorn::app::runtime::TaskThread task("test-periodic", [&](std::stop_token stop) {
      vorn::app::runtime::run_periodic(stop, 24h, [&](std::uint64_t) { ++runs; });
    });
    while (runs.load() == 0) std::this_thread::yield();
  }  // joins: the one-day sleep ends on the stop request
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
