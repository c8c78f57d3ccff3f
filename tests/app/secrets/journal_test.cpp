#include "app/secrets/journal.hpp"

#include <atomic>
#include <future>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/app/temp_files.hpp"

namespace fs = std::filesystem;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;
using vorn::app::vault::Journal;
using vorn::app::vault::JournalError;
using vorn::app::vault::VaultNonce;

namespace {

using JournalTexts = std::vector<std::string>;

VaultNonce journal_nonce(std::uint8_t fill) {
  VaultNonce nonce{};
  nonce.fill(fill);
  return nonce;
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { key_.fill(7); }

  fs::path vault_path() const { return dir_.path() / "chat.vault"; }
  fs::path journal_path() const { return Journal::path_for(vault_path()); }
  fs::path next_path() const { return Journal::next_path_for(vault_path()); }
  vorn::util::ByteView key() const { return vorn::util::ByteView(key_.data(), key_.size()); }

  // What a fresh start (a new process) reads on top of the vault file `base`.
  tl::expected<JournalTexts, JournalError> reload(const std::optional<VaultNonce>& base) {
    Journal fresh(vault_path());
    return fresh.load(key(), base, 0);
  }

  // A journal on `base` holding `texts`.
  void write_journal(const std::optional<VaultNonce>& base, const JournalTexts& texts) {
    Journal journal(vault_path());
    ASSERT_TRUE(journal.load(key(), base, 0));
    for (const std::string& text : texts) ASSERT_TRUE(journal.append(key(), text));
  }

  TempDir dir_;
  std::array<std::uint8_t, 32> key_{};
};

TEST_F(JournalTest, RecordsComeBackInOrderAndAppendsContinueAfterThem) {
  EXPECT_EQ(reload(std::nullopt), JournalTexts{});  // no journal: nothing
  write_journal(journal_nonce(1), {"one", "two"});
  {
    Journal journal(vault_path());
    ASSERT_EQ(journal.load(key(), journal_nonce(1), 0), (JournalTexts{"one", "two"}));
    EXPECT_FALSE(journal.empty());
    ASSERT_TRUE(journal.append(key(), std::string(5000, 'x')));
  }
  EXPECT_EQ(reload(journal_nonce(1)), (JournalTexts{"one", "two", std::string(5000, 'x')}));
  // A journal is readable only with its key.
  key_.fill(8);
  const auto other = reload(journal_nonce(1));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, JournalError::Kind::Damaged);
}

TEST_F(JournalTest, AJournalCutAtAnyByteOfItsLastRecordKeepsTheRecordsBeforeIt) {
  const std::string last = "the third record, never answered";
  write_journal(journal_nonce(1), {"first", "second", last});
  const std::string three = read_whole(journal_path());
  const std::string two = three.substr(0, three.size() - (4 + 24 + last.size() + 16));
  for (std::size_t cut = two.size(); cut < three.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(journal_path(), std::string_view(three).substr(0, cut));
    {
      Journal journal(vault_path());
      ASSERT_EQ(journal.load(key(), journal_nonce(1), 0), (JournalTexts{"first", "second"}));
      // The torn tail is gone: the next record follows the good ones.
      ASSERT_TRUE(journal.append(key(), "after"));
    }
    ASSERT_EQ(reload(journal_nonce(1)), (JournalTexts{"first", "second", "after"}));
  }
  write_file(journal_path(), three);
  ASSERT_EQ(reload(journal_nonce(1)), (JournalTexts{"first", "second", last}));
  // Zeros where the last record should be (the size grew, the data did not
  // land) are a torn record too.
  write_file(journal_path(), two + std::string(40, '\0'));
  EXPECT_EQ(reload(journal_nonce(1)), (JournalTexts{"first", "second"}));
  // A header cut short: the file was being made; nothing was answered.
  for (std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{40}}) {
    write_file(journal_path(), std::string_view(two).substr(0, cut));
    EXPECT_EQ(reload(journal_nonce(1)), JournalTexts{});
  }
}

TEST_F(JournalTest, ADamagedRecordBeforeTheLastRefusesTheWholeJournal) {
  write_journal(journal_nonce(1), {"first", "second", "third"});
  const std::string whole = read_whole(journal_path());
  struct Case {
    const char* what;
    std::size_t at;  // counted from the end
    const char* detail;
  };
  // The last record ends the file; the second starts about two records
  // before the end. Records are 4 + 24 + text + 16 bytes long.
  const std::size_t third = 4 + 24 + 5 + 16;
  const std::size_t second = 4 + 24 + 6 + 16;
  for (const Case& c : {Case{"a flipped byte in the second record", third + 10, "record 2 does not open"},
                        Case{"a length that cannot be", third + second, "record 2 has an impossible length"}}) {
    SCOPED_TRACE(c.what);
    std::string damaged = whole;
    if (std::string(c.what).find("length") != std::string::npos) {
      damaged[damaged.size() - c.at] = 1;  // 1 byte: shorter than a nonce and tag
      for (int i = 1; i < 4; ++i) damaged[damaged.size() - c.at + i] = 0;
    } else {
      damaged[damaged.size() - c.at] ^= 0x40;
    }
    write_file(journal_path(), damaged);
    const auto loaded = reload(journal_nonce(1));
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, JournalError::Kind::Damaged);
    EXPECT_NE(loaded.error().display().find(c.detail), std::string::npos) << loaded.error().display();
    EXPECT_NE(loaded.error().display().find("is damaged"), std::string::npos);
    // Nothing is removed or cut off.
    EXPECT_EQ(read_whole(journal_path()), damaged);
  }
  write_file(journal_path(), "not a journal at all, but long enough to hold a header and more");
  EXPECT_FALSE(reload(journal_nonce(1)));
}

TEST_F(JournalTest, AFoldedJournalIsNeverReplayedAgainWhereverTheFoldStopped) {
  // The fold writes the vault file under nonce 2 with "a" and "b"; "c" is
  // appended while it runs.
  struct Stop {
    const char* where;
    bool vault_in_place;  // the new vault file was renamed into place
    bool finished;        // finish_fold ran
  };
  for (const Stop& stop : {Stop{"before the vault file was in place", false, false},
                           Stop{"after the vault file, before finishing", true, false},
                           Stop{"after finishing", true, true}}) {
    SCOPED_TRACE(stop.where);
    fs::remove(journal_path());
    fs::remove(next_path());
    {
      Journal journal(vault_path());
      ASSERT_TRUE(journal.load(key(), journal_nonce(1), 0));
      ASSERT_TRUE(journal.append(key(), "a"));
      ASSERT_TRUE(journal.append(key(), "b"));
      journal.begin_fold(journal_nonce(2));
      ASSERT_TRUE(journal.append(key(), "c"));
      if (stop.finished) {
        ASSERT_TRUE(journal.finish_fold(0));
      }
    }  // the process stops here
    const VaultNonce on = stop.vault_in_place ? journal_nonce(2) : journal_nonce(1);
    const JournalTexts expected = stop.vault_in_place ? JournalTexts{"c"} : JournalTexts{"a", "b", "c"};
    ASSERT_EQ(reload(on), expected);
    // Read again (the first read may have tidied the files): the same.
    ASSERT_EQ(reload(on), expected);
    EXPECT_FALSE(fs::exists(next_path()));
  }
}

TEST_F(JournalTest, AFoldThatCouldNotWriteItsVaultFileKeepsEveryRecordOnTheOldOne) {
  Journal journal(vault_path());
  ASSERT_TRUE(journal.load(key(), journal_nonce(1), 0));
  ASSERT_TRUE(journal.append(key(), "a"));
  journal.begin_fold(journal_nonce(2));
  ASSERT_TRUE(journal.append(key(), "b"));
  ASSERT_TRUE(journal.abandon_fold(key()));
  ASSERT_TRUE(journal.append(key(), "c"));
  EXPECT_FALSE(fs::exists(next_path()));
  EXPECT_EQ(reload(journal_nonce(1)), (JournalTexts{"a", "b", "c"}));
  // A journal that names another vault file as its base is not replayed.
  EXPECT_EQ(reload(journal_nonce(2)), JournalTexts{});
  EXPECT_FALSE(fs::exists(journal_path()));
}

TEST_F(JournalTest, AFoldWithNothingAppendedMeanwhileLeavesNoJournal) {
  Journal journal(vault_path());
  ASSERT_TRUE(journal.load(key(), std::nullopt, 0));
  EXPECT_TRUE(journal.empty());
  ASSERT_TRUE(journal.append(key(), "a"));
  journal.begin_fold(journal_nonce(3));
  ASSERT_TRUE(journal.finish_fold(100));
  EXPECT_TRUE(journal.empty());
  EXPECT_FALSE(fs::exists(journal_path()));
  ASSERT_TRUE(journal.append(key(), "b"));
  EXPECT_EQ(reload(journal_nonce(3)), JournalTexts{"b"});
  EXPECT_EQ(reload(std::nullopt), JournalTexts{});
}

TEST_F(JournalTest, RecordsWrittenDuringAFlushShareTheNextOneAndComeBackInOrder) {
  // The first flush is held until the test lets it go.
  std::mutex mu;
  std::condition_variable changed;
  int flushes = 0;
  bool released = false;
  bool held_ended = false;
  Journal journal(vault_path(), [&](int fd) {
    std::unique_lock lock(mu);
    if (++flushes == 1) {
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
      held_ended = true;
    }
    return ::fdatasync(fd) == 0;
  });
  ASSERT_TRUE(journal.load(key(), journal_nonce(1), 0));
  ASSERT_TRUE(journal.append(key(), "first"));  // made with its file, flushed with it
  const auto second = journal.write(key(), "second");
  ASSERT_TRUE(second);
  tl::expected<void, JournalError> second_synced;
  std::jthread first_flush([&] { second_synced = journal.sync(*second); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return flushes == 1; }));
  }
  // Writing goes on while that flush is under way; both records wait for
  // the one flush after it.
  const auto third = journal.write(key(), "third");
  const auto fourth = journal.write(key(), "fourth");
  ASSERT_TRUE(third && fourth);
  {
    const std::lock_guard lock(mu);
    EXPECT_FALSE(held_ended);  // the writes did not wait for it
  }
  tl::expected<void, JournalError> third_synced, fourth_synced;
  std::jthread third_waits([&] { third_synced = journal.sync(*third); });
  std::jthread fourth_waits([&] { fourth_synced = journal.sync(*fourth); });
  {
    const std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  first_flush.join();
  third_waits.join();
  fourth_waits.join();
  EXPECT_TRUE(second_synced && third_synced && fourth_synced);
  EXPECT_EQ(flushes, 2);
  EXPECT_EQ(reload(journal_nonce(1)), (JournalTexts{"first", "second", "third", "fourth"}));
}

TEST_F(JournalTest, AFailedFlushFailsWhatItCoveredAndRefusesMoreUntilReadAgain) {
  std::atomic<bool> failing{false};
  Journal journal(vault_path(), [&](int fd) {
    if (failing) {
      errno = EIO;
      return false;
    }
    return ::fdatasync(fd) == 0;
  });
  ASSERT_TRUE(journal.load(key(), journal_nonce(1), 0));
  ASSERT_TRUE(journal.append(key(), "first"));
  failing = true;
  const auto second = journal.write(key(), "second");
  const auto third = journal.write(key(), "third");
  ASSERT_TRUE(second && third);
  const auto failed = journal.sync(*second);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("a flush to disk failed"), std::string::npos) << failed.error().display();
  EXPECT_FALSE(journal.sync(*third));  // covered by the same flush
  failing = false;
  const auto refused = journal.append(key(), "fourth");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("until it is read again"), std::string::npos) << refused.error().display();
  // Read again, it holds what reached the file and takes records again.
  ASSERT_EQ(journal.load(key(), journal_nonce(1), 0), (JournalTexts{"first", "second", "third"}));
  ASSERT_TRUE(journal.append(key(), "fourth"));
  EXPECT_EQ(reload(journal_nonce(1)), (JournalTexts{"first", "second", "third", "fourth"}));
}

// After a failed fdatasync the kernel may have dropped the pages it could
// not write, and a later flush can succeed without them: a record written
// while the failing flush was under way fails with it, though a flush of
// its own would have said yes.
TEST_F(JournalTest, ARecordWrittenDuringAFailedFlushFailsWithIt) {
  std::atomic<int> flushes{0};
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  Journal journal(vault_path(), [&](int fd) {
    if (flushes++ == 0) {
      entered.set_value();
      gone.wait();
      errno = EIO;
      return false;
    }
    return ::fdatasync(fd) == 0;
  });
  ASSERT_TRUE(journal.load(key(), journal_nonce(1), 0));
  ASSERT_TRUE(journal.append(key(), "first"));
  const auto second = journal.write(key(), "second");
  ASSERT_TRUE(second);
  auto failing = std::async(std::launch::async, [&] { return journal.sync(*second); });
  entered.get_future().wait();
  const auto third = journal.write(key(), "third");
  go.set_value();
  ASSERT_TRUE(third);
  EXPECT_FALSE(failing.get());
  EXPECT_FALSE(journal.sync(*third));
  EXPECT_EQ(flushes, 1);
}

}  // namespace
