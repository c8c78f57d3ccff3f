#pragma once

// Long-lived background work: each task is a thread of its own that sleeps
// until its next tick or until it is asked to stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace vorn::app::runtime {

using Clock = std::chrono::steady_clock;

// Sleeps until `deadline` (at once when it has passed) unless a stop is
// requested first. True when the deadline came, false when stopped.
using WaitUntil = std::function<bool(std::stop_token, Clock::time_point deadline)>;

// The waiting of WaitUntil on a condition variable, woken by the stop token.
bool wait_until(std::stop_token stop, Clock::time_point deadline);

// Calls `run` on this thread once per tick until a stop is requested: the
// first tick is `start`, tick n is `start + n * period`. A run that outlasts
// the period delays the next one and the ticks missed meanwhile follow at
// once, one after the other, until the schedule has caught up; runs never
// overlap. `run` receives the number of the tick (0 first).
void run_periodic(std::stop_token stop, Clock::duration period,
                  const std::function<void(std::uint64_t tick)>& run,
                  const WaitUntil& wait = wait_until, Clock::time_point start = Clock::now());

// A named thread that is asked to stop and joined when destroyed.
class TaskThread {
 public:
  TaskThread() = default;
  TaskThread(std::string name, std::function<void(std::stop_token)> body);
  TaskThread(TaskThread&&) = default;
  TaskThread& operator=(TaskThread&&) = default;
  ~TaskThread() = default;  // std::jthread: request_stop, then join

  void request_stop() { thread_.request_stop(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::jthread thread_;
};

}  // namespace vorn::app::runtime
