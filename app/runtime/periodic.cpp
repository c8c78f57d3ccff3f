#include "app/runtime/periodic.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vorn::app::runtime {

bool wait_until(std::stop_token stop, Clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Nothing but the stop token ever notifies: the wait ends at the deadline
  // or on a stop request.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

void run_periodic(std::stop_token stop, Clock::duration period,
                  const std::function<void(std::uint64_t tick)>& run, const WaitUntil& wait,
                  Clock::time_point start) {
  for (std::uint64_t tick = 0;; ++tick) {
    const Clock::time_point deadline = start + period * static_cast<Clock::rep>(tick);
    if (!wait(stop, deadline)) return;
    run(tick);
  }
}

TaskThread::TaskThread(std::string name, std::function<void(std::stop_token)> body)
    : thread_([name = std::move(name), body = std::move(body)](std::stop_token stop) {
        // Linux keeps at most 15 bytes of a thread name.
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        body(std::move(stop));
      }) {}

}  // namespace vorn::app::runtime
