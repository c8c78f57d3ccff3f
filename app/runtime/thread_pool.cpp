#include "app/runtime/thread_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "util/log.hpp"

namespace vorn::app::runtime {

namespace {

constexpr std::string_view THREAD_POOL_LOG_TARGET = "vorn_lib::runtime";

void name_thread(std::thread& thread, const std::string& base, std::size_t number) {
  // The kernel keeps 15 bytes of a thread name.
  std::string name = base.substr(0, 11) + "-" + std::to_string(number);
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(thread.native_handle(), name.c_str());
}

}  // namespace

ThreadPool::ThreadPool(Options options) : options_(std::move(options)) {
  if (options_.max_threads == 0) std::terminate();  // a pool that can never run anything
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No thread is started once `stopping_` is set, so the list is stable here.
  for (auto& thread : threads_) thread.join();
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

bool ThreadPool::enqueue(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // Every idle worker takes one queued task; start a thread for the rest.
    if (queue_.size() > idle_ && threads_.size() < options_.max_threads) {
      try {
        threads_.emplace_back([this] { work(); });
        name_thread(threads_.back(), options_.name, threads_.size());
      } catch (const std::system_error& error) {
        VORN_LOG_ERROR(THREAD_POOL_LOG_TARGET, "cannot start a worker thread err={}", error.what());
        if (threads_.empty()) {
          // Nobody would ever run it.
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to run
    {
      Task task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& error) {
        VORN_LOG_ERROR(THREAD_POOL_LOG_TARGET, "a pool task failed err={}", error.what());
      } catch (...) {
        VORN_LOG_ERROR(THREAD_POOL_LOG_TARGET, "a pool task failed err=unknown exception");
      }
    }  // the task (and what it holds) is gone before the lock is taken again
    lock.lock();
  }
}

}  // namespace vorn::app::runtime
