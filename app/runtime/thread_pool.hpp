#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn::app::runtime {

// A pool of worker threads for work that may block (node calls, keychain,
// Argon2, files). Threads are started on demand: a task that finds no idle
// worker gets a new thread until `max_threads` are running; beyond that it
// waits in the queue. Started threads stay until the pool is destroyed.
//
// Destroying the pool refuses new tasks, runs every task already accepted and
// joins the threads, so a task accepted by `submit` always runs.
class ThreadPool {
 public:
  struct Options {
    // Shown as the threads' names (at most 15 bytes are kept, with a number).
    std::string name = "vorn-pool";
    std::size_t max_threads = 4;
  };

  explicit ThreadPool(Options options);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task` (any callable taking no arguments; it may be move-only).
  // Returns false, and drops the task unrun, when the pool is shutting down or
  // no thread could be started to run it.
  template <class F>
  bool submit(F&& task) {
    static_assert(std::is_invocable_v<std::decay_t<F>&>, "a pool task takes no arguments");
    return enqueue(Task(std::forward<F>(task)));
  }

  // Threads started so far (never more than `max_threads`).
  std::size_t thread_count() const;
  std::size_t max_threads() const { return options_.max_threads; }

 private:
  // A type-erased, move-only task.
  class Task {
   public:
    template <class F>
    explicit Task(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
    void operator()() { impl_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F&& f) : fn(std::move(f)) {}
      explicit Impl(const F& f) : fn(f) {}
      void run() override { fn(); }
      F fn;
    };
    std::unique_ptr<Base> impl_;
  };

  bool enqueue(Task task);
  void work();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace vorn::app::runtime
