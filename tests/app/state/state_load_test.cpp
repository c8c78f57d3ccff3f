/*
 * Starts a state on a prepared folder and checks what it reads back, what it refuses and what it
 * leaves on disk. Settings, own names and the name log are ready as soon as the state is loaded,
 * while contacts, history and chat keys wait until a keychain is installed. The tests therefore
 * use load() to look at the state before that step and open() to get one past it. Cases that need
 * earlier data let a first state write it, drop that state and start another on the same folder.
 * Unreadable files are handled in two ways: vault files stay in place and block changes, while
 * settings and name files are moved aside and replaced by defaults.
 */
#include <algorithm>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/own_names.hpp"
#include "bitnames-rpc/client.hpp"
#include "tests/app/state_fixture.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

using core::chat::History;
using core::chat::Message;
using core::identity::AddressBook;
using core::identity::Contact;
using testing::read_text;
using testing::StateTest;
using testing::write_text;

// The time is fixed, so two messages made from the same id and text carry the same values on every
// run.
Message incoming(std::string id, std::string text) {
  Message message;
  message.id = std::move(id);
  message.text = std::move(text);
  message.at_ms = 1'700'000'000'000;
  return message;
}

class StateLoad : public StateTest {};

// Follows one state across install_keychain. The order of the checks matters: the refusals and the
// empty disk can only be seen before that call, the stored files only after it.
TEST_F(StateLoad, EmptyFolderStartsOnDefaultsAndWaitsForTheKeychain) {
  auto state = load();

  EXPECT_EQ(state->node_settings(), settings::NodeSettings{});
  EXPECT_EQ(state->settings_snapshot().settings, settings::Settings{});
  EXPECT_FALSE(state->settings_snapshot().has_secret);
  auto client = state->rpc();
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->config().endpoint.href(), "http://127.0.0.1:6002/");

  const ContactsStatus status = state->contacts_status();
  EXPECT_EQ(status.storage, vault::VaultStorage::Loading);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(state->lock_state(), lock::LockState::Off);
  // Without recorded activity the idle time is counted from zero, so the clock value passed in
  // comes back whole: 123456 - 0.
  EXPECT_EQ(state->idle_ms(123'456), 123'456u);  // no activity yet
  EXPECT_FALSE(state->chat_status().endpoint_id);
  EXPECT_FALSE(state->vault_is_open());

  // Until the keychain is open, nothing vault-backed changes.
  const CommandError waiting = CommandError::internal(std::string(AppState::WAITING_FOR_KEYCHAIN));
  // The whole error is compared, so a refusal for another reason, such as an unreadable file,
  // would fail here.
  EXPECT_EQ(state->follow("alice", true).error(), waiting);
  EXPECT_EQ(state->with_history([](History& h) { h.add("bob", incoming("1", "hi")); }).error(), waiting);
  EXPECT_EQ(state->with_chat_keys([](ChatKeys& keys) { keys.prekey("me"); }).error(), waiting);
  EXPECT_EQ(state->chat_keys().error(), waiting);

  // Loading writes nothing.
  EXPECT_FALSE(std::filesystem::exists(config_dir()));
  EXPECT_FALSE(std::filesystem::exists(data_dir()));

  state->install_keychain(open_keychain(*state));
  EXPECT_EQ(state->contacts_status().storage, vault::VaultStorage::Encrypted);
  EXPECT_TRUE(state->vault_is_open());
  EXPECT_TRUE(state->vault_is_keychain_backed());

  // The name is trimmed before it is stored: "  alice " is listed as "alice", and the plain
  // spelling then unfollows the same entry.
  auto followed = state->follow("  alice ", true);
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, std::vector<std::string>{"alice"});
  EXPECT_EQ(state->follow("alice", false).value(), std::vector<std::string>{});
  // Contacts reach their vault file with the change itself. Chat keys, below, go to a journal
  // first and need a fold.
  EXPECT_TRUE(std::filesystem::exists(data_file("contacts.vault")));

  auto keys = state->chat_keys();
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, ChatKeys{});
  ASSERT_TRUE(state->with_chat_keys([](ChatKeys& k) { k.prekey("me"); }));
  // The first change is stored in the journal, and a fold makes the file.
  EXPECT_TRUE(std::filesystem::exists(data_file("chat-keys.journal")));
  state->fold_journals();
  EXPECT_TRUE(std::filesystem::exists(data_file("chat-keys.vault")));
}

TEST_F(StateLoad, FullFolderIsReadBack) {
  // A folder left by an earlier run.
  settings::Settings saved_settings;
  saved_settings.node.url = "http://127.0.0.1:7001";
  saved_settings.chat.hubs = {"https://hub.example"};
  saved_settings.lock.after_minutes = 15;
  ASSERT_TRUE(saved_settings.save(config_dir() / "settings.json"));

  {
    // The scope ends this state before another one opens the same folder.
    auto earlier = open();
    ASSERT_TRUE(earlier->update_contacts([](AddressBook& book) {
      book.upsert(Contact{"alice", "7", std::nullopt, std::nullopt, "friend", 1});
      book.block("mallory");
    }));
    ASSERT_TRUE(earlier->with_history([](History& h) { h.add("alice", incoming("m1", "hello")); }));
    ASSERT_TRUE(earlier->with_chat_keys([](ChatKeys& keys) { keys.prekey("me"); }));
  }
  // The lambda is called on the spot, so its state is gone afterwards and only the key is left to
  // compare with the one read later.
  const auto chat_key = [&] {
    auto earlier = open();
    commands::remember_own(*earlier, "zoe");
    commands::remember_own(*earlier, "adam");
    bitnames::BitNameEntry entry{bitnames::BitNameHash::of("zoe"), {}};
    entry.data.seq_id = "1";
    earlier->sample_names(std::span(&entry, 1));  // watching begins
    // Only the fee differs between the two samples, from unset to 500, so exactly one event is
    // expected.
    entry.data.paymail_fee_sats = 500;
    const NameSample sample = earlier->sample_names(std::span(&entry, 1));
    // EXPECT rather than ASSERT, because the lambda returns a value and gtest's fatal assertions
    // need a function returning void.
    EXPECT_EQ(sample.new_events.size(), 1u);
    return earlier->chat_secret_key();
  }();
  ASSERT_TRUE(chat_key);

  auto state = load();
  EXPECT_EQ(state->settings_snapshot().settings, saved_settings);
  EXPECT_EQ(state->chat_settings().hubs, std::vector<std::string>{"https://hub.example"});
  EXPECT_EQ(state->lock_settings().after_minutes, 15u);
  EXPECT_EQ((*state->rpc())->config().endpoint.href(), "http://127.0.0.1:7001/");
  EXPECT_TRUE(state->contacts().contacts().empty());  // the vault is not open yet
  std::vector<std::string> own = state->own_names();
  // Sorted first, so the check does not depend on the order in which names are kept.
  std::sort(own.begin(), own.end());
  EXPECT_EQ(own, (std::vector<std::string>{"adam", "zoe"}));
  const std::size_t watched = state->with_names([](names::NameBook& book) { return book.own().size(); });
  EXPECT_EQ(watched, 2u);
  // An empty sample reports nothing new, even though zoe was watched before; the stored events
  // still come back with it.
  const NameSample unchanged = state->sample_names({});
  EXPECT_TRUE(unchanged.new_events.empty());
  ASSERT_EQ(unchanged.events.size(), 1u);  // the fee change of the earlier run
  EXPECT_EQ(unchanged.events[0].change, namelog::Change::fee);

  state->install_keychain(open_keychain(*state));
  const AddressBook book = state->contacts();
  ASSERT_TRUE(book.get("alice"));
  EXPECT_EQ(book.get("alice")->note, "friend");
  EXPECT_TRUE(book.is_blocked("mallory"));
  EXPECT_EQ(state->history().messages("alice").size(), 1u);
  EXPECT_EQ(state->chat_keys()->prekeys.size(), 1u);
  // The same bytes as in the earlier run show that the key was read from disk and not made again.
  auto again = state->chat_secret_key();
  ASSERT_TRUE(again);
  EXPECT_TRUE(util::constant_time_equal(again->view(), chat_key->view()));
}

// Every file that cannot be read is reported and never written over.
TEST_F(StateLoad, DamagedVaultFilesAreKeptAndRefused) {
  // The text breaks off inside the object, so it cannot be parsed as JSON.
  const std::string garbage = "{\"v\":1,\"nonce\":\"AAAA\",";
  for (const char* file : {"contacts.vault", "chat.vault", "chat-keys.vault", "chat-key.vault"}) {
    write_text(data_file(file), garbage);
  }
  auto state = open();

  // contacts.vault: its error is shown, changes are refused.
  const ContactsStatus status = state->contacts_status();
  ASSERT_TRUE(status.error);
  EXPECT_NE(status.error->find("contacts.vault is damaged"), std::string::npos) << *status.error;
  auto follow = state->follow("alice", true);
  ASSERT_FALSE(follow);
  EXPECT_EQ(follow.error(), CommandError::internal(std::string(AppState::CONTACTS_UNREADABLE) + *status.error));

  // chat.vault likewise.
  const auto history_error = state->history_error();
  ASSERT_TRUE(history_error);
  EXPECT_NE(history_error->find("chat.vault is damaged"), std::string::npos);
  auto added = state->with_history([](History& h) { h.add("bob", incoming("1", "hi")); });
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), CommandError::internal(std::string(AppState::HISTORY_UNREADABLE) + *history_error));
  // A damaged history looks the same as an empty one here; only history_error() tells them apart.
  EXPECT_TRUE(state->history().conversations().empty());

  // chat-keys.vault: reading reports it, changes are refused.
  auto keys = state->chat_keys();
  // Unlike contacts() and history(), chat_keys() returns the error itself instead of an empty
  // store.
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().message.find("chat-keys.vault is damaged"), std::string::npos);
  auto changed = state->with_chat_keys([](ChatKeys& k) { return k.prekey("me"); });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), CommandError::internal(std::string(AppState::CHAT_KEYS_UNREADABLE) + keys.error().message));

  // chat-key.vault: no key rather than a new one over the old.
  EXPECT_FALSE(state->chat_secret_key());

  // Compared last, after every refused change had its chance to write.
  for (const char* file : {"contacts.vault", "chat.vault", "chat-keys.vault", "chat-key.vault"}) {
    EXPECT_EQ(read_text(data_file(file)), garbage) << file;
  }
}

// Vault files sealed under another key count as unreadable too.
TEST_F(StateLoad, VaultFilesOfAnotherKeyAreKeptAndRefused) {
  {
    auto earlier = open();
    ASSERT_TRUE(earlier->follow("alice", true));
    ASSERT_TRUE(earlier->with_history([](History& h) { h.add("bob", incoming("1", "hi")); }));
  }
  const std::string contacts = read_text(data_file("contacts.vault"));
  const std::string chat = read_text(data_file("chat.vault"));

  // Must be swapped before open(), which takes the vault key from this keychain.
  keychain_ = std::make_shared<secrets::MemoryKeychain>();  // a new vault key
  auto state = open();
  ASSERT_TRUE(state->contacts_status().error);
  EXPECT_NE(state->contacts_status().error->find("could not be decrypted"), std::string::npos);
  ASSERT_TRUE(state->history_error());
  EXPECT_FALSE(state->follow("carol", true));
  EXPECT_FALSE(state->with_history([](History& h) { h.add("dan", incoming("2", "yo")); }));
  EXPECT_EQ(read_text(data_file("contacts.vault")), contacts);
  EXPECT_EQ(read_text(data_file("chat.vault")), chat);
}

TEST_F(StateLoad, DamagedSettingsFallBackToDefaultsAndAreMovedAside) {
  write_text(config_dir() / "settings.json", "{ not json");
  auto state = load();
  EXPECT_EQ(state->settings_snapshot().settings, settings::Settings{});
  EXPECT_EQ(read_text(config_dir() / "settings.json.corrupt"), "{ not json");
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "settings.json"));
}

TEST_F(StateLoad, DamagedNameFilesAreMovedAsideBeforeDefaultsAreUsed) {
  write_text(data_file("names.json"), "[1,2");
  // This one is valid JSON, but "events" is a number and not a list; a wrong shape counts as
  // damage just as broken syntax does.
  write_text(data_file("namelog.json"), "{\"events\": 3}");
  auto state = open();
  EXPECT_TRUE(state->own_names().empty());
  EXPECT_EQ(read_text(data_file("names.json.corrupt")), "[1,2");
  EXPECT_EQ(read_text(data_file("namelog.json.corrupt")), "{\"events\": 3}");

  // Saving after the fallback would destroy the old content if it still stood under its own name.
  commands::remember_own(*state, "alice");
  EXPECT_EQ(state->own_names(), std::vector<std::string>{"alice"});
  EXPECT_EQ(read_text(data_file("names.json.corrupt")), "[1,2");  // the saved names stay aside
}

TEST_F(StateLoad, AnUnusableNodeAddressIsKeptAsTheClientError) {
  settings::Settings saved;
  // The address is well formed but its scheme is not accepted, so loading succeeds and only the
  // client fails.
  saved.node.url = "ftp://127.0.0.1:6002";
  ASSERT_TRUE(saved.save(config_dir() / "settings.json"));

  auto state = load();
  // Asked twice, since the error must still be there after the first call has returned it.
  for (int call = 0; call < 2; ++call) {
    auto client = state->rpc();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, ErrorKind::config);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(client.error().message.rfind("invalid node endpoint: ", 0), 0u) << client.error().message;
  }
}

}  // namespace
}  // namespace vorn::app
