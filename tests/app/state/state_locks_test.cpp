#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/conversation_locks.hpp"
#include "app/runtime/fair_shared_mutex.hpp"

namespace vorn::app {
namespace {

TEST(FairSharedMutex, WritersExcludeEveryoneAndReadersShare) {
  runtime::FairSharedMutex mutex;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> overlap{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if ((i + t) % 5 == 0) {
          std::unique_lock lock(mutex);
          if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
          writers.fetch_sub(1);
        } else {
          std::shared_lock lock(mutex);
          readers.fetch_add(1);
          if (writers.load() != 0) overlap = true;
          readers.fetch_sub(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
}

TEST(FairSharedMutex, TryLockOnlyWhenFree) {
  runtime::FairSharedMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  mutex.unlock();

  ASSERT_TRUE(mutex.try_lock_shared());
  EXPECT_TRUE(mutex.try_lock_shared());  // readers share
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock_shared();
  mutex.unlock_shared();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// A writer that is waiting holds back readers that come after it, so a
// stream of readers cannot starve it.
TEST(FairSharedMutex, QueuedWriterGoesBeforeLaterReaders) {
  runtime::FairSharedMutex mutex;
  mutex.lock_shared();  // an early reader holds the lock

  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    writer_done = true;
  });
  // Wait until the writer has queued: from then on no newcomer gets in.
  while (mutex.try_lock_shared()) mutex.unlock_shared();

  std::atomic<bool> reader_saw_writer{false};
  std::thread reader([&] {
    std::shared_lock lock(mutex);
    reader_saw_writer = writer_done.load();
  });

  mutex.unlock_shared();
  writer.join();
  reader.join();
  EXPECT_TRUE(reader_saw_writer.load());
}

TEST(ConversationLocks, OneNameAtATimeAndIdleEntriesGo) {
  ConversationLocks locks;
  int counter = 0;  // guarded by the "alice" conversation only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto guard = locks.lock("alice");
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 8 * 500);
  EXPECT_EQ(locks.size(), 0u);
}

TEST(ConversationLocks, DifferentNamesRunTogetherAndNamesAreExact) {
  ConversationLocks locks;
  auto alice = locks.lock("alice");
  // Another name, and the same name in other case or with blanks, are other
  // conversations: taking them while "alice" is held does not wait.
  std::thread other([&] {
    auto bob = locks.lock("bob");
    auto upper = locks.lock("Alice");
    auto padded = locks.lock(" alice");
    EXPECT_EQ(locks.size(), 4u);
  });
  other.join();
  EXPECT_EQ(alice.name(), "alice");
  EXPECT_EQ(locks.size(), 1u);

  ConversationLocks::Guard moved = std::move(alice);
  EXPECT_EQ(locks.size(), 1u);
  { auto gone = std::move(moved); }
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace vorn::app
