/*
 * Tests a thread pool's growth limit, its draining on destruction, its survival of a throwing task
 * and its handling of move-only closures. Each case puts the pool in an inner block, because the
 * checks after it count on the destructor to finish every accepted task first.
 */
#include "app/runtime/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vorn::app::runtime {
namespace {

// Bounds the waits so that a pool which never starts a task fails an expectation instead of
// hanging the run.
constexpr auto DEADLOCK_GUARD = std::chrono::seconds(60);

TEST(ThreadPoolTest, GrowsOnDemandUpToItsLimitAndQueuesBeyond) {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int finished = 0;
  bool release = false;
  {
    ThreadPool pool({.name = "test", .max_threads = 2});
    EXPECT_EQ(pool.thread_count(), 0u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(mutex);
        ++running;
        changed.notify_all();
        // Waiting releases the mutex, which lets the second task enter; both then occupy their
        // threads, so running stays at 2 until release is set.
        changed.wait_for(lock, DEADLOCK_GUARD, [&] { return release; });
        ++finished;
      }));
    }
    {
      std::unique_lock lock(mutex);
      // Two run at once; the third waits for a free thread.
      ASSERT_TRUE(changed.wait_for(lock, DEADLOCK_GUARD, [&] { return running == 2; }));
      EXPECT_EQ(pool.thread_count(), 2u);
      release = true;
    }
    changed.notify_all();
  }
  EXPECT_EQ(finished, 3);
}

TEST(ThreadPoolTest, RunsEveryAcceptedTaskBeforeItIsGone) {
  std::atomic<int> done = 0;
  {
    ThreadPool pool({.name = "test", .max_threads = 3});
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }));
  }
  EXPECT_EQ(done, 500);
}

TEST(ThreadPoolTest, ATaskThatThrowsDoesNotTakeThePoolDown) {
  std::atomic<int> done = 0;
  {
    ThreadPool pool({.name = "test", .max_threads = 1});
    ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
    ASSERT_TRUE(pool.submit([&] { ++done; }));
  }
  EXPECT_EQ(done, 1);
}

TEST(ThreadPoolTest, TakesMoveOnlyTasks) {
  auto value = std::make_unique<int>(41);
  std::promise<int> result;
  auto future = result.get_future();
  {
    ThreadPool pool({.name = "test", .max_threads = 1});
    // Neither unique_ptr nor promise can be copied, so the closure can only be moved; mutable is
    // needed because set_value changes the captured promise.
    ASSERT_TRUE(pool.submit([v = std::move(value), p = std::move(result)]() mutable {
      p.set_value(*v + 1);
    }));
  }
  EXPECT_EQ(future.get(), 42);
}

}  // namespace
}  // namespace vorn::app::runtime
