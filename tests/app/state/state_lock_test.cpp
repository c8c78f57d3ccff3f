/*
 * Drives the application state through its locked, unlocked and keychain-less phases, and through
 * saves that fail. A test usually starts from open(), a state with its keychain installed, or from
 * load(), one still waiting for it. The data folder and the in-memory keychain belong to the
 * fixture, so they outlast a state object and a second state finds what an earlier one left. Order
 * matters: a lock file present at load() gives a state that starts locked, while one written after
 * open() has no effect until lock() is called. Failure checks pair the returned error with what
 * memory or disk holds afterwards.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/runtime/lifecycle.hpp"
#include "tests/app/state_fixture.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

using core::chat::History;
using testing::incoming;
using core::identity::AddressBook;
using testing::block_writes_to;
using testing::read_text;
using testing::StateTest;
using testing::write_text;

class StateLock : public StateTest {
 protected:
  // The tests pass the vault key straight to unlock_with and never unseal this text, so they rely
  // on the file being there, not on its content.
  void set_lock_file() { write_text(data_file(lock::LOCK_FILE_NAME), "sealed key"); }

  // A data folder whose vault follows alice, then an app lock set on it;
  // the vault's key, which the passphrase would give.
  vault::VaultKey lock_a_vault_following_alice() {
    {
      // The inner scope lets go of this state before the lock file is written, so alice is
      // followed on an unlocked vault.
      auto earlier = open();
      // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void.
      // After a failure the helper goes on and still returns a key.
      EXPECT_TRUE(earlier->follow("alice", true));
    }
    set_lock_file();
    return vault_key();
  }
};

TEST_F(StateLock, LockingEmptiesMemoryAndRefusesChangesUntilUnlocked) {
  auto state = open();
  set_lock_file();
  ASSERT_TRUE(state->follow("alice", true));
  ASSERT_TRUE(state->with_history([](History& h) { h.add("bob", incoming("1")); }));
  ASSERT_TRUE(state->with_chat_keys([](ChatKeys& keys) { keys.prekey("me"); }));
  // Taken before lock(), since afterwards vault_key() gives nothing and unlock_with needs it
  // below.
  const auto key = state->vault_key();
  ASSERT_TRUE(key);
  EXPECT_EQ(state->lock_state(), lock::LockState::Unlocked);

  state->lock();
  EXPECT_EQ(state->lock_state(), lock::LockState::Locked);
  EXPECT_FALSE(state->vault_key());
  // Locking leaves this true although the key is gone. It turns false after unlock_with, when the
  // key came from the caller and not from the keychain.
  EXPECT_TRUE(state->vault_is_keychain_backed());
  EXPECT_TRUE(state->followed().empty());
  EXPECT_TRUE(state->history().conversations().empty());
  EXPECT_FALSE(state->vault_is_open());

  // Read after lock(), so the comparison below covers just the refused calls: a change that
  // reached the file in spite of its error would show as different bytes.
  const std::string contacts_file = read_text(data_file("contacts.vault"));
  const CommandError locked = CommandError::internal(std::string(AppState::LOCKED));
  EXPECT_EQ(state->follow("carol", true).error(), locked);
  EXPECT_EQ(state->update_contacts([](AddressBook& book) { book.block("eve"); }).error(), locked);
  EXPECT_EQ(state->with_history([](History& h) { h.add("dan", incoming("2")); }).error(), locked);
  EXPECT_EQ(state->with_chat_keys([](ChatKeys& keys) { keys.sessions.clear(); }).error(), locked);
  // Reading the chat keys while locked is an error, whereas followed() and history() answer with
  // empty values.
  EXPECT_EQ(state->chat_keys().error(), locked);
  EXPECT_EQ(read_text(data_file("contacts.vault")), contacts_file);

  // What was saved before lock() comes back: alice, bob's one message and one prekey. The list is
  // exactly alice, so the refused carol was not queued for later.
  state->unlock_with(*key);
  EXPECT_EQ(state->lock_state(), lock::LockState::Unlocked);
  EXPECT_FALSE(state->vault_is_keychain_backed());
  EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});
  EXPECT_EQ(state->history().messages("bob").size(), 1u);
  EXPECT_EQ(state->chat_keys()->prekeys.size(), 1u);
  EXPECT_LT(state->idle_ms(util::now_ms()), 60'000u);  // the unlock counts as activity
  EXPECT_TRUE(state->follow("carol", true));
}

TEST_F(StateLock, AnAppLockAtStartLocksInTheSameStep) {
  const auto key = lock_a_vault_following_alice();

  auto state = load();
  // Counted after load(), so the equality below speaks for install_keychain alone.
  const std::size_t keychain_changes = keychain_->changes();
  state->install_keychain(open_keychain(*state));
  EXPECT_EQ(keychain_->changes(), keychain_changes);  // the keychain's vault key is left alone
  EXPECT_EQ(state->lock_state(), lock::LockState::Locked);
  EXPECT_FALSE(state->vault_key());
  EXPECT_TRUE(state->vault_is_keychain_backed());
  EXPECT_TRUE(state->followed().empty());
  // The storage reads the same as without any keychain, yet here changes are refused and there
  // they are kept in memory. Storage alone does not tell the two apart.
  EXPECT_EQ(state->contacts_status().storage, vault::VaultStorage::SessionOnly);
  EXPECT_EQ(state->follow("bob", true).error().message, AppState::LOCKED);

  state->unlock_with(key);
  EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});
}

// The passphrase may come before the keychain is open: the app reads as
// locked until then, and the vault the passphrase opened stays open when
// the keychain's part is installed after it.
TEST_F(StateLock, AnUnlockBeforeTheKeychainIsOpenStays) {
  const auto key = lock_a_vault_following_alice();

  auto state = load();
  EXPECT_EQ(state->lock_state(), lock::LockState::Locked);
  state->unlock_with(key);
  EXPECT_EQ(state->lock_state(), lock::LockState::Unlocked);
  // The lock file is still present, which leaves the vault closed in the test above. Here the key
  // has already arrived, so the install must not close it again.
  state->install_keychain(open_keychain(*state));
  EXPECT_EQ(state->lock_state(), lock::LockState::Unlocked);
  EXPECT_TRUE(state->vault_is_open());
  EXPECT_TRUE(state->vault_key());
  EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});
  EXPECT_TRUE(state->follow("bob", true));
}

// The start-up seam: the bootstrap step opens the keychain and installs it,
// saying whether an app lock kept the vault closed.
TEST_F(StateLock, TheBootstrapStepInstallsTheKeychain) {
  const StateLifecycle lifecycle = state_lifecycle();
  // The unlocked round has to go first: the lock file stays in the shared data folder once it is
  // written.
  for (const bool with_lock : {false, true}) {
    if (with_lock) set_lock_file();
    auto state = lifecycle.load(Folders{config_dir(), data_dir()}, keychain_);
    ASSERT_TRUE(state);
    const BackgroundSteps steps = lifecycle.background_steps(state, AppHandle{});
    // False in both rounds before the keychain step. After it, the round without a lock turns to
    // true and the locked one stays false.
    EXPECT_FALSE(steps.mail_can_be_stored());
    auto opened = steps.open_keychain();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->locked, with_lock);
    EXPECT_EQ(state->vault_is_open(), !with_lock);
    EXPECT_EQ(steps.mail_can_be_stored(), !with_lock);
    EXPECT_EQ(state->vault_key().has_value(), !with_lock);
    lifecycle.stop_managed(*state);
  }
}

// Without any usable keychain the vault has no key: changes then live for
// this session only, which is all that can be had.
TEST_F(StateLock, WithoutKeychainChangesAreKeptForTheSession) {
  // Set before open(), because the install step in there is where the state would get its vault
  // key.
  keychain_->fail_with(secrets::KeychainError::no_access("no secret service"));
  auto state = open();
  EXPECT_EQ(state->contacts_status().storage, vault::VaultStorage::SessionOnly);
  ASSERT_TRUE(state->follow("alice", true));
  EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});
  ASSERT_TRUE(state->with_chat_keys([](ChatKeys& keys) { keys.prekey("me"); }));
  EXPECT_FALSE(std::filesystem::exists(data_file("contacts.vault")));
  // With nothing to store it in, every call makes a new endpoint key.
  auto first = state->chat_secret_key();
  auto second = state->chat_secret_key();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(util::constant_time_equal(first->view(), second->view()));
}

TEST_F(StateLock, AFailedSaveChangesNothingAndSaysSo) {
  auto state = open();
  ASSERT_TRUE(state->follow("alice", true));
  ASSERT_TRUE(state->with_history([](History& h) { h.add("bob", incoming("1")); }));
  ASSERT_TRUE(state->with_chat_keys([](ChatKeys& keys) { keys.prekey("me"); }));
  // Blocked after the first saves, so there is earlier data to keep. For chat-keys.vault,
  // chat-keys.tmp and chat-keys.journal become folders; the vault file itself stays as it was.
  for (const char* file : {"contacts.vault", "chat.vault", "chat-keys.vault"}) block_writes_to(data_file(file));

  auto followed = state->follow("carol", true);
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().kind, ErrorKind::internal);
  // rfind from position 0 can match only at the very start, so this tests the prefix and leaves
  // the rest of the message free.
  EXPECT_EQ(followed.error().message.rfind("cannot write ", 0), 0u) << followed.error().message;
  EXPECT_EQ(state->followed(), std::vector<std::string>{"alice"});

  auto added = state->with_history([](History& h) { h.add("bob", incoming("2")); });
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message.rfind("cannot write ", 0), 0u);
  EXPECT_EQ(state->history().messages("bob").size(), 1u);

  // A sender learns that the advanced session was not recorded.
  auto rotated = state->with_chat_keys([](ChatKeys& keys) { return keys.rotate_prekey("me"); });
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().message.rfind("cannot write ", 0), 0u);
  EXPECT_TRUE(state->chat_keys()->retired.empty());
}

TEST_F(StateLock, AFailingOperationSavesNothing) {
  auto state = open();
  // The callback blocks mallory before it returns its error, so a change already made has to be
  // dropped, not just left unsaved.
  auto refused = state->update_contacts([](AddressBook& book) -> CommandResult<int> {
    book.block("mallory");
    return tl::unexpected(CommandError(ErrorKind::not_found, "no such contact"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::not_found);
  EXPECT_FALSE(state->contacts().is_blocked("mallory"));
  EXPECT_FALSE(std::filesystem::exists(data_file("contacts.vault")));

  auto answered = state->update_contacts([](AddressBook& book) -> CommandResult<int> {
    book.block("mallory");
    return 7;
  });
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 7);
  EXPECT_TRUE(state->contacts().is_blocked("mallory"));
}

TEST_F(StateLock, ChatEndpointStatusAndTheHistoryInMemory) {
  auto state = open();
  ASSERT_TRUE(state->with_history([](History& h) { h.add("bob", incoming("1")); }));
  // A file written behind the state's back is not read over what it holds.
  write_text(data_file("chat.vault"), "not a vault file");

  state->install_chat_failure("address in use");
  EXPECT_EQ(state->chat_status().error, "address in use");
  EXPECT_FALSE(state->chat_status().endpoint_id);

  state->install_chat(nullptr, "endpoint-1");
  EXPECT_FALSE(state->chat_status().error);
  EXPECT_EQ(state->history().messages("bob").size(), 1u);
  // Neither install read chat.vault again: its text is no vault, and a reread would have met that.
  EXPECT_FALSE(state->history_error());
}

TEST_F(StateLock, IdleTimeCountsFromTheLastActivity) {
  auto state = open();
  // A fresh state counts from 0, so a "now" of 5 gives 5. After touch(), 60,000 ms ahead gives
  // about 60,000, and the limit of 61,000 allows for the time between the two clock reads.
  EXPECT_EQ(state->idle_ms(5), 5u);
  state->touch();
  const std::uint64_t now = util::now_ms();
  EXPECT_LT(state->idle_ms(now + 60'000), 61'000u);
  EXPECT_EQ(state->idle_ms(0), 0u);  // an activity after "now" (clock set back)
}

TEST_F(StateLock, StoppingWithNothingRunningReturns) {
  auto state = open();
  state->stop_managed();
  // The callbacks still run when nothing is managed and get a null handle, so a callback must test
  // it before use.
  EXPECT_FALSE(state->with_managed([](ManagedHandle& handle) { return handle != nullptr; }));
  EXPECT_FALSE(state->with_hub([](OwnHubHandle& handle) { return handle != nullptr; }));
}

}  // namespace
}  // namespace vorn::app
