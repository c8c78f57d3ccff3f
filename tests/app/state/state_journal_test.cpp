#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/secrets/journal.hpp"
#include "app/state/chat_keys.hpp"
#include "core/ratchet/key_pair.hpp"
#include "core/ratchet/session.hpp"
#include "util/crypto.hpp"
#include "tests/app/state_fixture.hpp"

namespace vorn::app {
namespace {

namespace fs = std::filesystem;
using core::chat::History;
using testing::incoming;
using testing::read_text;
using testing::write_text;

// A history and a key store as the whole-file writer leaves them.
struct StoredChat {
  History history;
  ChatKeys keys;
};

StoredChat stored_chat() {
  StoredChat chat;
  chat.history.add("bob", incoming("b1"));
  chat.history.add("carol", incoming("c1"));
  (void)chat.keys.prekey("me");
  (void)chat.keys.rotate_prekey("me");
  return chat;
}

class StateJournalTest : public testing::StateTest {
 protected:
  vault::Vault plain_vault() { return vault::Vault::from_key(vault_key()); }

  // Copies what is on disk now to `to`, as a process killed at this moment
  // leaves it.
  void copy_data_to(const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
    }
  }

  std::shared_ptr<AppState> open_on(const fs::path& data) {
    auto state = AppState::load(config_dir(), data, keychain_);
    state->install_keychain(state->open_keychain());
    return state;
  }
};

TEST_F(StateJournalTest, FilesOfTheWholeFileWriterAreReadAndAFoldLeavesSuchFiles) {
  StoredChat chat = stored_chat();
  ASSERT_TRUE(plain_vault().save(data_file("chat.vault"), chat.history));
  ASSERT_TRUE(plain_vault().save(data_file("chat-keys.vault"), chat.keys));
  const std::string history_file = read_text(data_file("chat.vault"));
  const std::string keys_file = read_text(data_file("chat-keys.vault"));

  const fs::path killed = data_dir().parent_path() / "killed";
  {
    auto state = open();
    EXPECT_EQ(state->history(), chat.history);
    EXPECT_EQ(*state->chat_keys(), chat.keys);

    // Changes go to the journals; the vault files stay as they were.
    ASSERT_TRUE(state->with_history([](History& history) { history.add("bob", incoming("b2")); }));
    ASSERT_TRUE(state->with_history([](History& history) { history.mark_read("carol"); }));
    ASSERT_TRUE(state->with_chat_keys_for("bob", [](ChatKeys& keys) { (void)keys.rotate_prekey("me"); }));
    ASSERT_TRUE(state->with_chat_keys([](ChatKeys& keys) { (void)keys.prekey("other"); }));
    // A peer's session taken over by another, a first message remembered,
    // and another peer's sessions dropped: each in its part of the store.
    const auto prekey = chat.keys.prekey("me").public_key;
    for (const char* peer : {"bob", "carol", "bob"}) {
      ASSERT_TRUE(state->with_chat_keys_for(peer, [&](ChatKeys& keys) {
        keys.keep_session(peer, *core::ratchet::Session::start(prekey), OpenedWith::fresh);
        keys.remember_accepted(AcceptedFirst{prekey, util::random_array<32>(), 0});
      }));
    }
    ASSERT_TRUE(state->with_chat_keys_for("carol", [](ChatKeys& keys) { EXPECT_TRUE(keys.drop_sessions("carol")); }));
    chat.history.add("bob", incoming("b2"));
    chat.history.mark_read("carol");
    chat.keys = *state->chat_keys();
    EXPECT_EQ(state->history(), chat.history);
    EXPECT_EQ(read_text(data_file("chat.vault")), history_file);
    EXPECT_EQ(read_text(data_file("chat-keys.vault")), keys_file);
    EXPECT_TRUE(fs::exists(data_file("chat.journal")));
    EXPECT_TRUE(fs::exists(data_file("chat-keys.journal")));
    copy_data_to(killed);

    // Folded: the vault files hold everything, in the form the whole-file
    // reader reads, and the journals are gone.
    state->fold_journals();
    EXPECT_FALSE(fs::exists(data_file("chat.journal")));
    EXPECT_FALSE(fs::exists(data_file("chat-keys.journal")));
    EXPECT_EQ(*plain_vault().load<History>(data_file("chat.vault")), chat.history);
    EXPECT_EQ(*plain_vault().load<ChatKeys>(data_file("chat-keys.vault")), chat.keys);
  }
  // Killed before the fold: the journals are replayed on the old files.
  auto restarted = open_on(killed);
  EXPECT_EQ(restarted->history(), chat.history);
  EXPECT_EQ(*restarted->chat_keys(), chat.keys);
}

TEST_F(StateJournalTest, AChangeThatChangesNothingWritesNothing) {
  auto state = open();
  ASSERT_TRUE(state->with_history([](History& history) { history.add("bob", incoming("b1")); }));
  ASSERT_TRUE(state->with_chat_keys([](ChatKeys& keys) { (void)keys.prekey("me"); }));
  state->fold_journals();
  const std::string history_file = read_text(data_file("chat.vault"));
  const std::string keys_file = read_text(data_file("chat-keys.vault"));

  ASSERT_TRUE(state->with_history([](History& history) { history.mark_read("bob"); }));
  ASSERT_TRUE(fs::exists(data_file("chat.journal")));  // marking it read was a change
  state->fold_journals();
  const std::string marked = read_text(data_file("chat.vault"));
  EXPECT_NE(marked, history_file);

  // Read already, a known message again, a name without a conversation, a
  // session that is not there, a prekey that exists.
  ASSERT_TRUE(state->with_history([](History& history) {
    history.mark_read("bob");
    history.mark_read("nobody");
    history.add("bob", incoming("b1"));
    (void)history.forget("nobody");
  }));
  ASSERT_TRUE(state->with_chat_keys([](ChatKeys& keys) {
    (void)keys.sessions.erase("nobody");
    (void)keys.prekey("me");
  }));
  ASSERT_TRUE(state->with_chat_keys_for("nobody", [](ChatKeys& keys) { (void)keys.sessions.erase("nobody"); }));
  EXPECT_FALSE(fs::exists(data_file("chat.journal")));
  EXPECT_FALSE(fs::exists(data_file("chat-keys.journal")));
  EXPECT_EQ(read_text(data_file("chat.vault")), marked);
  EXPECT_EQ(read_text(data_file("chat-keys.vault")), keys_file);
}

TEST_F(StateJournalTest, AChangeThatCannotBeStoredIsTakenBack) {
  auto state = open();
  ASSERT_TRUE(state->with_history([](History& history) { history.add("bob", incoming("b1")); }));
  const History before = state->history();
  // Folded, and the journal's place taken by a folder: the next append fails.
  state->fold_journals();
  fs::create_directories(data_file("chat.journal"));
  const auto refused = state->with_history([](History& history) {
    history.add("bob", incoming("b2"));
    (void)history.forget("bob");
    history.add("carol", incoming("c1"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(state->history(), before);
  fs::remove(data_file("chat.journal"));
  ASSERT_TRUE(state->with_history([](History& history) { history.add("bob", incoming("b2")); }));
}

TEST_F(StateJournalTest, ADamagedJournalIsReportedAndNeverSavedOver) {
  {
    auto state = open();
    for (const char* id : {"b1", "b2", "b3"}) {
      ASSERT_TRUE(state->with_history([id](History& history) { history.add("bob", incoming(id)); }));
    }
    const fs::path killed = data_dir().parent_path() / "damaged";
    copy_data_to(killed);
    std::string journal = read_text(killed / "chat.journal");
    journal[journal.size() - 200] ^= 1;  // inside the second record (each is about 150 bytes)
    write_text(killed / "chat.journal", journal);

    auto damaged = open_on(killed);
    const auto reason = damaged->history_error();
    ASSERT_TRUE(reason);
    EXPECT_NE(reason->find("chat.journal is damaged: record 2 does not open"), std::string::npos) << *reason;
    EXPECT_TRUE(damaged->history().conversations().empty());
    EXPECT_FALSE(damaged->with_history([](History& history) { history.add("bob", incoming("b4")); }));
    damaged->fold_journals();
    EXPECT_EQ(read_text(killed / "chat.journal"), journal);
  }
}

TEST_F(StateJournalTest, ChangesMadeSideBySideAreAllStoredInTheOrderTheyWereMade) {
  constexpr int WRITERS = 4;
  constexpr int EACH = 15;
  History made;
  ChatKeys keys;
  {
    auto state = open();
    std::vector<std::thread> writers;
    std::atomic<int> refused{0};
    for (int w = 0; w < WRITERS; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < EACH; ++i) {
          const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
          // One conversation shared by all, and one of each writer's own.
          if (!state->with_history([&](History& history) {
                history.add("bob", incoming(id));
                history.add("peer" + std::to_string(w), incoming(id));
              })) {
            ++refused;
          }
          if (!state->with_chat_keys([&](ChatKeys& store) { (void)store.prekey("me" + id); })) ++refused;
        }
      });
    }
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(refused, 0);
    made = state->history();
    keys = *state->chat_keys();
    ASSERT_EQ(made.messages("bob").size(), static_cast<std::size_t>(WRITERS * EACH));
    EXPECT_EQ(keys.prekeys.size(), static_cast<std::size_t>(WRITERS * EACH));
    // What the journals hold, as a process killed now leaves them.
    copy_data_to(data_dir().parent_path() / "killed");
  }
  auto again = open_on(data_dir().parent_path() / "killed");
  EXPECT_EQ(again->history(), made);
  EXPECT_EQ(*again->chat_keys(), keys);
}

// A fold copies a large history piece by piece while changes go on beside
// it: the vault file it writes and the journal that took the changes made
// meanwhile hold every change, whether or not a conversation was forgotten
// in the middle of the copy.
TEST_F(StateJournalTest, AFoldMadeWhileChangesComeHoldsEveryChange) {
  constexpr int STORED = 3000;  // per conversation: the copy takes several pieces
  constexpr int CHANGES = 300;
  for (const bool forgets : {false, true}) {
    SCOPED_TRACE(forgets ? "with a forget" : "adds and reads alone");
    const fs::path data = data_dir().parent_path() / (forgets ? "forgets" : "adds");
    History made;
    {
      auto state = open_on(data);
      ASSERT_TRUE(state->with_history([&](History& history) {
        for (int i = 0; i < STORED; ++i) {
          for (const char* peer : {"bob", "carol", "dave"}) history.add(peer, incoming(std::string(peer) + std::to_string(i)));
        }
      }));
      state->fold_journals();
      std::atomic<bool> writing{true};
      std::thread writer([&] {
        for (int i = 0; i < CHANGES; ++i) {
          const std::string id = "late" + std::to_string(i);
          EXPECT_TRUE(state->with_history([&](History& history) {
            history.add(i % 2 ? "bob" : "carol", incoming(id));
            if (i % 10 == 0) history.mark_read("bob");
            if (forgets && i == CHANGES / 2) (void)history.forget("dave");
            if (forgets && i == CHANGES / 2 + 1) history.add("dave", incoming("dave again"));
          }));
        }
        writing = false;
      });
      for (int folds = 0; folds < 200 && writing.load(); ++folds) {
        ASSERT_TRUE(state->with_history([&](History& history) { history.add("erin", incoming("e" + std::to_string(folds))); }));
        state->fold_journals();
      }
      writer.join();
      made = state->history();
      ASSERT_EQ(made.messages("bob").size() + made.messages("carol").size(), 2u * STORED + CHANGES);
      // What the files hold, as a process killed now leaves them.
      const fs::path killed = data.parent_path() / (data.filename().string() + "-killed");
      fs::create_directories(killed);
      for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.is_regular_file()) fs::copy_file(entry.path(), killed / entry.path().filename());
      }
    }
    auto again = open_on(data.parent_path() / (data.filename().string() + "-killed"));
    EXPECT_EQ(again->history(), made);
  }
}

// Writes that a killed run began leave their temporary files in the
// configuration and data folders; the next start removes them, and nothing
// else: no other file, nothing in a subfolder, nothing this process wrote.
TEST_F(StateJournalTest, AStartRemovesTheTemporaryFilesOfAnEarlierRun) {
  fs::create_directories(config_dir());
  fs::create_directories(data_dir() / "hub");
  const auto aged = [](const fs::path& path, std::string_view text) {
    write_text(path, std::string(text));
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec back{now.tv_sec - 3600, 0};
    const timespec times[2] = {back, back};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  aged(config_dir() / "settings.tmp", "{half");
  aged(config_dir() / "vault-lock.tmp", "half");
  aged(data_dir() / "contacts.tmp", "half");
  aged(data_dir() / "names.json.tmp", "half");
  aged(data_dir() / "other.txt", "[]");
  aged(data_dir() / "tmp", "not a temporary file");
  aged(data_dir() / "hub" / "index.tmp", "the hub's own");
  write_text(data_dir() / "chat.tmp", "written by this process");
  fs::create_directory(data_dir() / "kept.tmp");

  auto state = open();
  EXPECT_FALSE(fs::exists(config_dir() / "settings.tmp"));
  EXPECT_FALSE(fs::exists(config_dir() / "vault-lock.tmp"));
  EXPECT_FALSE(fs::exists(data_dir() / "contacts.tmp"));
  EXPECT_FALSE(fs::exists(data_dir() / "names.json.tmp"));
  EXPECT_EQ(read_text(data_dir() / "other.txt"), "[]");
  EXPECT_TRUE(fs::exists(data_dir() / "tmp"));
  EXPECT_TRUE(fs::exists(data_dir() / "hub" / "index.tmp"));
  EXPECT_TRUE(fs::exists(data_dir() / "chat.tmp"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "kept.tmp"));
}

}  // namespace
}  // namespace vorn::app
