#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorn::util {

// A read-write lock that serves callers in the order they arrive: each lock
// or lock_shared call draws a ticket, and a caller proceeds only when every
// earlier ticket has been served. Readers whose tickets follow one another
// hold the lock together; a writer waits for the readers before it and holds
// back the readers after it. So a steady stream of readers cannot starve a
// writer, and a burst of writers cannot starve the readers.
//
// Not recursive: a thread that holds the lock in either mode and asks for it
// again (in either mode) may wait for ever behind a writer queued meanwhile.
//
// Meets the standard Lockable and SharedLockable requirements, so
// std::unique_lock and std::shared_lock work with it.
class FairSharedMutex {
 public:
  FairSharedMutex() = default;
  FairSharedMutex(const FairSharedMutex&) = delete;
  FairSharedMutex& operator=(const FairSharedMutex&) = delete;

  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
    writer_ = true;
    ++serving_;
  }

  // Takes the lock only when nobody holds it and nobody is waiting for it.
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (serving_ != next_ticket_ || writer_ || readers_ != 0) return false;
    ++next_ticket_;
    ++serving_;
    writer_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      writer_ = false;
    }
    turn_.notify_all();
  }

  void lock_shared() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(guard, [&] { return serving_ == ticket && !writer_; });
    ++readers_;
    ++serving_;
    guard.unlock();
    // The next ticket may be another reader that can join at once.
    turn_.notify_all();
  }

  // Takes a share only when no writer holds the lock and nobody is waiting.
  bool try_lock_shared() {
    std::lock_guard guard(mutex_);
    if (serving_ != next_ticket_ || writer_) return false;
    ++next_ticket_;
    ++serving_;
    ++readers_;
    return true;
  }

  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard guard(mutex_);
      last = --readers_ == 0;
    }
    if (last) turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;  // the ticket the next caller draws
  std::uint64_t serving_ = 0;      // the ticket whose turn it is
  std::uint64_t readers_ = 0;      // readers holding the lock
  bool writer_ = false;            // a writer holds the lock
};

}  // namespace vorn::util
