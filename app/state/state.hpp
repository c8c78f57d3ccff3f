#pragma once

// The one application state of the process. It is built once at start-up,
// shared with every command and background task, and lives until the process
// ends.
//
// Its fixed part is the file paths. Everything that changes while the
// application runs lies behind one fair read-write lock: the settings, the
// own names and the name log, the node secret, the node client (or why it
// could not be built), the vault, the address book, the chat history, the
// chat endpoint, the managed node and own hub handles and the lock state.
//
// The rules every operation keeps:
// - Readers take the read lock, copy what they need and let go; nobody holds
//   the lock across a node, network or keychain call.
// - Writers change a copy, save it, and put it in place only once the save
//   succeeded, so that nobody ever sees a change that is not stored (or half
//   of one). Only the network and own-hub settings are taken even when
//   settings.json cannot be written, and the caller is told so.
//   The chat history and the chat key store are the exception: a change is
//   made in place and written to its journal under the lock, and flushed to
//   disk after the lock is let go (one flush serving every change written
//   before it), so others may see it a moment before it is on disk; it is
//   answered only once it is. When that flush fails, the change stays in
//   memory but may not be on disk: it is answered with the failure, and the
//   store refuses every further change, saying so, until it is read again
//   (an unlock or a restart).
// - Nothing stored is lost: a vault file that could not be read is never
//   saved over; the change is refused with the reason instead.
// - No success without storage: while the keychain has not been opened or
//   the app is locked, changes of vault-backed data are refused. Only where
//   the keychain cannot be used at all does the keyless vault keep such
//   changes for the session.
//
// The operations whose names begin with `with_` (and update_contacts) run the
// caller's operation while holding the write lock: the operation must not
// call back into the state (the lock is not recursive) and must not wait on
// anything slow.
//
// Per-conversation guards (session_guard) are taken before, and held across,
// any use of the state; nobody waits for one while holding the state's lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "app/secrets/journal.hpp"
#include "app/state/chat_keys.hpp"
#include "app/state/chat_marks.hpp"
#include "app/dispatch/command_error.hpp"
#include "app/state/conversation_locks.hpp"
#include "app/secrets/lock.hpp"
#include "app/state/namelog.hpp"
#include "app/state/names.hpp"
#include "app/state/node_client.hpp"
#include "app/runtime/fair_shared_mutex.hpp"
#include "app/runtime/periodic.hpp"
#include "app/secrets/node_secret.hpp"
#include "app/state/settings.hpp"
#include "app/secrets/vault.hpp"
#include "core/chat/history.hpp"
#include "core/identity/address_book.hpp"
#include "util/crypto.hpp"

// Handles of parts built elsewhere. The state only holds them; the parts that
// start them define them.
namespace vorn::chat {
class Chat;  // the running peer-to-peer endpoint
}
namespace vorn::app::managed_node {
class Managed;  // the managed node child process
}
namespace vorn::app::managed_hub {
class Running;  // the running own hub server
}

namespace vorn::app {

// The managed node: ending it kills the child process and waits for it, which
// its handle does when the last reference to it is dropped.
using ManagedHandle = std::shared_ptr<managed_node::Managed>;
// The own hub server: ending its handle closes the listener at once and
// waits for the serving thread's requests in flight, so it is ended only
// outside the state's lock (taken out of the slot first).
using OwnHubHandle = std::shared_ptr<managed_hub::Running>;
// The running peer-to-peer endpoint.
using ChatHandle = std::shared_ptr<vorn::chat::Chat>;

// The fixed file paths.
struct StatePaths {
  std::filesystem::path settings;         // configuration folder / settings.json
  std::filesystem::path contacts;         // data folder / contacts.vault
  std::filesystem::path chat;             // data folder / chat.vault
  std::filesystem::path chat_keys;        // data folder / chat-keys.vault
  std::filesystem::path attachments;      // data folder / attachments
  std::filesystem::path chat_key;         // data folder / chat-key.vault
  std::filesystem::path names;            // data folder / names.json
  std::filesystem::path name_log;         // data folder / namelog.json

  StatePaths(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir);

  // The folder that holds the data files: the parent of `attachments`.
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  std::filesystem::path data_dir_;
};

// What reading contacts.vault gave: a book, nothing stored, or why not.
using ContactsLoad = tl::expected<std::optional<core::identity::AddressBook>, vault::VaultError>;

// What the keychain bootstrap hands to install_keychain, all made off the
// state's lock (the keychain may prompt or be slow).
struct KeychainInstall {
  // A freshly opened store; it has read the node secret from the keychain
  // when the node uses authentication.
  secrets::SecretStore secrets;
  // The vault opened from the keychain; keyless when an app lock is set.
  vault::Vault vault;
  // contacts.vault read with that vault (nothing stored with an app lock).
  ContactsLoad contacts = std::optional<core::identity::AddressBook>{};
  // An app lock is set: the state is marked locked in the same step.
  bool app_lock_set = false;
};

// One sample of the name log, with the log as it stands right after it.
struct NameSample {
  std::vector<namelog::Event> new_events;  // what this sample noticed
  std::vector<namelog::Event> events;      // every stored event, oldest first
  namelog::Watching watching;
};

// The chat endpoint for the front end.
struct ChatStatus {
  std::optional<std::string> endpoint_id;  // absent without a running endpoint
  std::optional<std::string> error;        // why it did not start, when it failed
};

// The address book's storage for the front end.
struct ContactsStatus {
  vault::VaultStorage storage = vault::VaultStorage::Loading;
  std::optional<std::string> error;  // why contacts.vault could not be read
};

// The saved node section and the node secret held for it, read together.
struct NodeConnection {
  settings::NodeSettings node;
  std::optional<std::string> secret;
};

// The settings for the front end, with where the node secret is.
struct SettingsSnapshot {
  settings::Settings settings;
  bool has_secret = false;
  secrets::SecretStorage secret_storage = secrets::SecretStorage::SessionOnly;
};

namespace detail {

template <class T>
struct IsCommandResult : std::false_type {};
template <class T>
struct IsCommandResult<CommandResult<T>> : std::true_type {
  using Value = T;
};

// What a fallible writer gives for an operation returning R: R itself, or,
// when the operation already answers a CommandResult, that one (a failed
// operation then changes and saves nothing).
template <class R>
struct Fallible {
  using Type = CommandResult<R>;
};
template <class T>
struct Fallible<CommandResult<T>> {
  using Type = CommandResult<T>;
};

// Runs `op` on the value through `runner`, which calls the step at most once
// with the value and keeps (step returns true) or drops (false) the change.
template <class Arg, class F, class Runner>
auto run_fallible(F& op, Runner&& runner) -> typename Fallible<std::invoke_result_t<F&, Arg&>>::Type {
  using R = std::invoke_result_t<F&, Arg&>;
  using Out = typename Fallible<R>::Type;
  if constexpr (std::is_void_v<R>) {
    return runner([&](Arg& value) {
      std::invoke(op, value);
      return true;
    });
  } else {
    std::optional<R> kept;
    CommandResult<void> done = runner([&](Arg& value) {
      kept.emplace(std::invoke(op, value));
      if constexpr (IsCommandResult<R>::value) {
        return kept->has_value();
      } else {
        return true;
      }
    });
    if constexpr (IsCommandResult<R>::value) {
      if (kept && !kept->has_value()) return Out(tl::unexpect, std::move(kept->error()));
      if (!done) return Out(tl::unexpect, std::move(done.error()));
      return std::move(*kept);
    } else {
      if (!done) return Out(tl::unexpect, std::move(done.error()));
      return Out(std::move(*kept));
    }
  }
}

template <class Arg, class F, class Runner>
auto run_plain(F& op, Runner&& runner) -> std::invoke_result_t<F&, Arg&> {
  using R = std::invoke_result_t<F&, Arg&>;
  if constexpr (std::is_void_v<R>) {
    runner([&](Arg& value) { std::invoke(op, value); });
  } else {
    std::optional<R> kept;
    runner([&](Arg& value) { kept.emplace(std::invoke(op, value)); });
    return std::move(*kept);
  }
}

}  // namespace detail

class AppState {
 public:
  // Fixed texts of the refusals.
  static constexpr std::string_view WAITING_FOR_KEYCHAIN =
      "Vorn is still waiting for access to your keychain; try again in a moment.";
  static constexpr std::string_view LOCKED = "Vorn is locked; unlock it first.";
  static constexpr std::string_view CONTACTS_UNREADABLE =
      "Your saved contacts couldn't be opened, so changes are not saved: ";
  static constexpr std::string_view HISTORY_UNREADABLE =
      "Your saved chat history couldn't be opened, so changes are not saved: ";
  static constexpr std::string_view CHAT_KEYS_UNREADABLE =
      "Your saved chat keys couldn't be opened, so changes are not saved: ";

  // The state at start-up: a secret store on `keychain` that has read
  // nothing yet and a keyless vault, so it waits for the keychain bootstrap
  // (install_keychain) before vault-backed data can change.
  // The keychain is kept: the bootstrap and the lock commands use it too.
  static std::shared_ptr<AppState> load(const std::filesystem::path& config_dir,
                                        const std::filesystem::path& data_dir,
                                        std::shared_ptr<secrets::Keychain> keychain);

  // The state with the given secret store and vault, counted as installed:
  // reads settings.json, builds the node client, reads contacts.vault with
  // the vault, then names.json and namelog.json. Never fails: every file
  // problem is logged and replaced by a default (and a contacts.vault that
  // cannot be read is remembered, see contacts_status).
  static std::shared_ptr<AppState> create(const std::filesystem::path& config_dir,
                                          const std::filesystem::path& data_dir,
                                          secrets::SecretStore secrets, vault::Vault vault,
                                          std::shared_ptr<secrets::Keychain> keychain = nullptr);

  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const StatePaths& paths() const { return paths_; }
  // The keychain the state's secrets live in (null when none was given).
  const std::shared_ptr<secrets::Keychain>& keychain() const { return keychain_; }
  // The parent of the attachments folder.
  const std::filesystem::path& data_dir() const { return paths_.data_dir(); }

  // ---- readers: a copy taken under the read lock; none fails ------------------

  settings::NodeSettings node_settings() const;
  settings::ChatSettings chat_settings() const;
  settings::ProfileSettings profile_settings() const;
  settings::NetworkSettings network_settings() const;
  settings::OwnHubSettings own_hub_settings() const;
  settings::NodeReleaseSettings node_release_settings() const;
  settings::LockSettings lock_settings() const;
  SettingsSnapshot settings_snapshot() const;
  std::optional<std::string> node_secret() const;
  NodeConnection node_connection() const;

  // The node client, or the error that kept it from being built.
  CommandResult<NodeClient> rpc() const;

  // Empty while locked, before the keychain is open, and when contacts.vault
  // could not be read.
  core::identity::AddressBook contacts() const;
  std::vector<std::string> followed() const;
  ContactsStatus contacts_status() const;

  // The own names in the order of their name hashes.
  std::vector<std::string> own_names() const;

  // Empty while locked and when chat.vault could not be read.
  core::chat::History history() const;
  // Runs `op` on the in-memory history (const chat::History&) under the read
  // lock and gives what it returned: for answers that need little of a large
  // history (the conversation list, search hits), without copying it whole.
  // `op` must not call back into the state.
  template <class F>
  auto read_history(F&& op) const {
    return detail::run_plain<const core::chat::History>(
        op, [this](const std::function<void(const core::chat::History&)>& step) { view_history(step); });
  }
  // Whether any conversation holds a message with this id (ids are content
  // digests, so one id is one message wherever it is filed).
  bool history_holds(const core::chat::MessageId& id) const;
  // Whether the history holds ids of the form older versions made.
  bool history_holds_timed_ids() const;
  // A copy of one conversation's messages; empty when there is none.
  std::vector<core::chat::Message> conversation_messages(std::string_view peer) const;
  // Whether the peer's conversation holds a message with this id.
  bool conversation_holds(std::string_view peer, std::string_view id) const;
  // Why chat.vault could not be read; while present the history is not saved.
  std::optional<std::string> history_error() const;
  // Why with_history would refuse a change now (before the keychain is
  // open, while locked, after chat.vault could not be read, or after its
  // journal failed to flush), as it would refuse it; none when a change can
  // be stored.
  std::optional<CommandError> history_refusal() const;

  ChatHandle chat() const;
  ChatStatus chat_status() const;

  std::optional<vault::VaultKey> vault_key() const;
  bool vault_is_keychain_backed() const;
  // The keychain has been opened and the app is not locked: vault-backed
  // data can be read and stored.
  bool vault_is_open() const;
  // Why vault-backed data cannot be read or stored now (LOCKED while locked,
  // WAITING_FOR_KEYCHAIN before the keychain is open); none when it can.
  std::optional<CommandError> vault_refusal() const;
  // Waits until vault_is_open() holds (the keychain bootstrap installed the
  // vault, or an unlock opened it); false when a stop was requested first.
  bool wait_until_open(std::stop_token stop) const;

  // Off without a lock file (checked first, without the lock), else locked
  // or unlocked.
  lock::LockState lock_state() const;
  // `now_ms` minus the time of the last user activity, 0 when that lies later.
  std::uint64_t idle_ms(std::uint64_t now_ms) const;

  // ---- vault-backed data -------------------------------------------------------

  // The one road by which anything changes the address book: `op` runs on a
  // copy (AddressBook&), the copy is saved to contacts.vault and only then
  // put in place; gives what `op` returned. Refused, with nothing changed,
  // before the keychain is open, while locked, when contacts.vault could not
  // be read, and when the save fails. An `op` answering a CommandResult that
  // failed changes nothing and gives its error.
  template <class F>
  auto update_contacts(F&& op) {
    return detail::run_fallible<core::identity::AddressBook>(
        op, [this](const Step<core::identity::AddressBook>& step) { return change_contacts(step); });
  }

  // Adds (on) or removes (off) a followed name through update_contacts;
  // gives the followed names.
  CommandResult<std::vector<std::string>> follow(std::string_view name, bool on);

  // `op` runs on the chat history (chat::History&); what it changed is
  // written to chat.vault's journal (taken back when that fails) and
  // answered once flushed to disk (see the rules above for a failed flush);
  // refused like update_contacts.
  template <class F>
  auto with_history(F&& op) {
    return detail::run_fallible<core::chat::History>(
        op, [this](const Step<core::chat::History>& step) { return change_history(step); });
  }

  // The chat key store as last saved, read from chat-keys.vault. An absent
  // file is an empty store; before the keychain is open, while locked, and
  // when the file cannot be read, the reason.
  CommandResult<ChatKeys> chat_keys() const;

  // Runs `op` on the store (ChatKeys&) and writes what it changed to
  // chat-keys.vault's journal, answered once flushed to disk (see the rules
  // above for a failed flush); gives what `op` returned. Refused before the
  // keychain is open, while locked, and when the file cannot be read (it is
  // then never saved over); a failed save is an error too, so a sender never
  // sends a message whose key it could not record as used.
  template <class F>
  auto with_chat_keys(F&& op) {
    return detail::run_fallible<ChatKeys>(
        op, [this](const Step<ChatKeys>& step) { return change_chat_keys(step); });
  }

  // What one message with `peer` needs of the chat key store: the prekeys,
  // the retired pairs, the accepted first messages and that peer's session
  // (no other), read and refused like chat_keys. Its cost does not grow with
  // the number of sessions stored.
  CommandResult<ChatKeys> chat_keys_for(std::string_view peer) const;
  // with_chat_keys on such a part of the store: `op` may change the peer's
  // session, the prekeys, the retired pairs and the accepted first messages.
  template <class F>
  auto with_chat_keys_for(std::string_view peer, F&& op) {
    return detail::run_fallible<ChatKeys>(
        op, [this, peer](const Step<ChatKeys>& step) { return change_chat_keys_for(peer, step); });
  }

  // One of the lists kept beside chat.vault (chat_marks.hpp) as stored:
  // refused like a change of the history (before the keychain is open, while
  // locked, after chat.vault could not be read); empty when the vault has no
  // key or the file is absent; the reason when the file cannot be read.
  template <class T>
  CommandResult<T> marks() const;
  // Runs `op` on one such list and saves it when `op` answers that it
  // changed. Refused like marks(), and when the file cannot be read or
  // written; a vault without a key keeps nothing.
  template <class T>
  CommandResult<void> change_marks(const std::function<bool(T&)>& op);
  // Whether a message with this id was received in a conversation the user
  // deleted (ForgottenIds); false when that cannot be read now.
  bool forgot_message(std::string_view id) const;

  // Writes chat.vault and chat-keys.vault whole with what their journals
  // hold and empties the journals. Happens by itself when a journal grows
  // large, after a while without changes, and when the application exits;
  // the state's write lock is not held while a whole file is written.
  void fold_journals();

  // The 32-byte secret key of the peer-to-peer endpoint from chat-key.vault;
  // when none is stored a new one is made and stored. None when the file
  // cannot be read or the new key cannot be stored (both logged). With a
  // keyless vault every call makes a new key.
  std::optional<util::SecretArray<32>> chat_secret_key();

  // ---- other state -------------------------------------------------------------

  // `op` runs on the name book itself (names::NameBook&) under the write
  // lock; the book's own operations save names.json.
  template <class F>
  auto with_names(F&& op) {
    return detail::run_plain<names::NameBook>(
        op, [this](const std::function<void(names::NameBook&)>& step) { change_names(step); });
  }

  // Samples the name log with the node's list of names at the current time
  // (the log saves namelog.json).
  NameSample sample_names(namelog::NameList names);

  // `op` runs on the managed node handle (ManagedHandle&) under the write lock.
  template <class F>
  auto with_managed(F&& op) {
    return detail::run_plain<ManagedHandle>(
        op, [this](const std::function<void(ManagedHandle&)>& step) { change_managed(step); });
  }

  // `op` runs on the own hub handle (OwnHubHandle&) under the write lock.
  template <class F>
  auto with_hub(F&& op) {
    return detail::run_plain<OwnHubHandle>(
        op, [this](const std::function<void(OwnHubHandle&)>& step) { change_hub(step); });
  }

  // Held across one start of the own hub: starts follow each other, so a
  // start that finds a hub running leaves it alone.
  std::unique_lock<std::mutex> own_hub_start_guard();

  // Held across one collection of hub mail: collections follow each other,
  // so a second one finds at the hubs only what the first one left there.
  std::unique_lock<std::mutex> mail_collection_guard();

  // Takes the managed node and then the own hub out of the state and ends
  // them: the node is killed and waited for under the lock; the hub's
  // listener is closed after the lock is let go, and its requests in flight
  // are waited for, at most `hub_wait` when one is given.
  void stop_managed(std::optional<std::chrono::milliseconds> hub_wait = std::nullopt);

  // A task that lives until the application exits (the peer keeping of the
  // managed node, the chat receiver). The state keeps it; nothing else holds
  // it. Once end_tasks has run, a task handed over is ended at once.
  void keep_task(runtime::TaskThread task);
  // How many such tasks the state keeps.
  std::size_t task_count() const;
  // Closes the chat endpoint (so nothing more arrives and its receiver sees
  // the end), then asks every kept task to stop and waits for each to end.
  // The exit path runs it after stop_managed, and the state's destructor
  // runs it too, so that no task outlives what it uses. The tasks are ended
  // without the state's lock. An endpoint installed after it is closed at
  // once.
  void end_tasks();
  // end_tasks has run: the application is exiting.
  bool ending() const;

  // The time of the last user activity becomes now.
  void touch();

  // Drops the vault key (keeping whether it is keychain-backed) and empties
  // the address book and the history in memory; sets the locked flag. Sends
  // whose delivery is under way (see DeliveryHold) store their copies
  // first: it refuses new deliveries, waits for those held to end, and only
  // then drops the key.
  void lock();

  // Held by a send from just before one delivery attempt (a peer's
  // transport, or the hubs' mailboxes) until the delivered message's copy is
  // in the history, or the attempt failed: a lock waits for it, so that
  // everything answered as sent is stored. Moving it moves the hold;
  // dropping it (or release) lets a waiting lock go on.
  class DeliveryHold {
   public:
    DeliveryHold() = default;
    DeliveryHold(DeliveryHold&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    DeliveryHold& operator=(DeliveryHold&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::exchange(other.state_, nullptr);
      }
      return *this;
    }
    DeliveryHold(const DeliveryHold&) = delete;
    DeliveryHold& operator=(const DeliveryHold&) = delete;
    ~DeliveryHold() { release(); }
    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class AppState;
    explicit DeliveryHold(const AppState* state) : state_(state) {}
    const AppState* state_ = nullptr;
  };
  // A hold for one delivery attempt; refused as the history would refuse
  // the copy (locked, before the keychain is open, ...) and while a lock
  // waits for the deliveries under way.
  CommandResult<DeliveryHold> hold_delivery() const;
  // How many deliveries are held now.
  std::size_t deliveries_held() const;

  // Installs a vault with the given key (not keychain-backed), reads
  // contacts.vault and chat.vault with it (remembering either's read error),
  // and unlocks; wakes wait_until_open.
  void unlock_with(const vault::VaultKey& key);

  // The keychain bootstrap's blocking step, to be run on a blocking worker
  // and never under the state's lock: opens a new secret store on the
  // state's keychain (reading the node secret when the node uses
  // authentication) and, unless an app lock is set, the vault from the
  // keychain and contacts.vault with it. Its result goes to install_keychain.
  KeychainInstall open_keychain() const;

  // The keychain bootstrap's results, installed in one step: a node secret
  // entered before the keychain was open is carried over into the new store
  // (written to the keychain before the lock is taken), the node client is
  // rebuilt when the node uses authentication, and the vault, the address
  // book and the history read with it are put in place. With an app lock the
  // state becomes locked in the same step. Wakes wait_until_open.
  void install_keychain(KeychainInstall opened);

  // The chat endpoint started; its id is shown by chat_status. After
  // end_tasks the endpoint is closed at once.
  void install_chat(ChatHandle endpoint, std::string endpoint_id);
  // The chat endpoint did not start; a running one (if any) stays.
  void install_chat_failure(std::string error);

  // Serialises the work on one conversation: waits until no other guard of
  // exactly this name is held. Take it before using the state, never while
  // inside one of the state's operations.
  ConversationLocks::Guard session_guard(std::string_view name);

  // ---- settings writers: settings.json is saved before the change is seen -----

  // Hubs that are not blank must be usable http(s) endpoints (kind config);
  // blank entries are kept as they are.
  CommandResult<void> save_chat_settings(settings::ChatSettings chat);
  // A resolver that is present and not blank must be a usable endpoint.
  CommandResult<void> save_profile_settings(settings::ProfileSettings profiles);
  CommandResult<void> save_lock_settings(settings::LockSettings lock);
  // The node address must be usable (kind config, nothing changed). Once
  // settings.json is saved, the node secret changes: cleared with
  // authentication none or an empty secret, replaced by a non-empty one,
  // kept when none is given; then the node client is rebuilt. A failed save
  // changes nothing, the secret included.
  CommandResult<void> save_node_settings(settings::NodeSettings node, std::optional<std::string> secret);
  // The section is put in place even when the save fails (then the I/O
  // error is returned); gives the section as stored.
  CommandResult<settings::NetworkSettings> save_network_settings(settings::NetworkSettings network);
  CommandResult<settings::OwnHubSettings> save_own_hub_settings(settings::OwnHubSettings own_hub);

 private:
  struct Inner;
  template <class T>
  using Step = std::function<bool(T&)>;

  AppState(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
           std::shared_ptr<secrets::Keychain> keychain, secrets::SecretStore secrets, vault::Vault vault,
           bool vault_ready);

  CommandResult<void> change_contacts(const Step<core::identity::AddressBook>& step);
  CommandResult<void> change_history(const Step<core::chat::History>& step);
  void view_history(const std::function<void(const core::chat::History&)>& step) const;
  CommandResult<void> change_chat_keys(const Step<ChatKeys>& step);
  CommandResult<void> change_chat_keys_for(std::string_view peer, const Step<ChatKeys>& step);
  CommandResult<void> change_keys(std::optional<std::string_view> peer, const Step<ChatKeys>& step);

  // chat.vault and its journal read into the history (under the write
  // lock, with history_fold_ held).
  void load_history_locked(Inner& inner);
  // The history as the base of its journal (the in-memory history is
  // written whole when no journal was read yet); false with the reason set.
  std::optional<std::string> history_base_locked(Inner& inner);
  // chat-keys.vault and its journal read into the key store, when not read
  // yet or changed on disk meanwhile (under the write lock).
  void load_keys_locked(Inner& inner) const;
  bool keys_current_locked(const Inner& inner) const;
  void fold_history();
  void fold_keys();
  void want_fold();
  // Waits until the journal holds the change `written` (if one was), then
  // wakes the folder: the answer of a history or key store change.
  CommandResult<void> settle_change(vault::Journal& journal, std::optional<vault::JournalTicket> written, bool fold,
                                    std::string_view what);
  void run_folder(std::stop_token stop);
  void change_managed(const std::function<void(ManagedHandle&)>& step);
  void change_hub(const std::function<void(OwnHubHandle&)>& step);

  void change_names(const std::function<void(names::NameBook&)>& step);
  // Wakes wait_until_open after the vault may have opened.
  void vault_may_have_opened();

  // The settings changed through `edit` on a copy, saved, then put in place
  // (with `keep_on_failure` also when the save failed). Writers of
  // settings.json are serialised by `settings_writer_`.
  tl::expected<void, util::FileError> save_settings(const std::function<void(settings::Settings&)>& edit,
                                                    bool keep_on_failure);

  const StatePaths paths_;
  const std::shared_ptr<secrets::Keychain> keychain_;
  // The lists beside chat.vault; they guard themselves.
  mutable ChatMarks marks_;
  // Serialises every writer of settings.json and of the node secret, so
  // that they can save and talk to the keychain without the state's lock.
  // Taken before `lock_`, never while holding it.
  std::mutex settings_writer_;
  // See own_hub_start_guard. Never taken while holding `lock_`.
  std::mutex own_hub_starts_;
  // See mail_collection_guard. Never taken while holding `lock_`.
  std::mutex mail_collections_;
  mutable runtime::FairSharedMutex lock_;
  std::unique_ptr<Inner> inner_;  // guarded by lock_
  ConversationLocks conversations_;
  // Wakes the waiters of wait_until_open. A waiter reads the state under it;
  // nobody takes it while holding `lock_`.
  mutable std::mutex open_mutex_;
  mutable std::condition_variable_any opened_;
  // The deliveries under way (DeliveryHold) and whether a lock waits for
  // them; never taken while holding `lock_`.
  mutable std::mutex deliveries_mutex_;
  mutable std::condition_variable deliveries_done_;
  mutable std::size_t deliveries_ = 0;  // guarded by deliveries_mutex_
  mutable std::size_t lockers_ = 0;     // locks waiting; guarded by deliveries_mutex_
  mutable std::mutex tasks_mutex_;
  std::vector<runtime::TaskThread> tasks_;  // guarded by tasks_mutex_
  bool ending_ = false;                     // guarded by tasks_mutex_

  // The journals beside chat.vault and chat-keys.vault.
  const std::unique_ptr<vault::Journal> history_journal_;
  const std::unique_ptr<vault::Journal> keys_journal_;
  // Held across a fold, and across every read of chat.vault or
  // chat-keys.vault with their journals: taken before `lock_`.
  std::mutex history_fold_;
  std::mutex keys_fold_;
  // Wakes the folder thread.
  std::mutex fold_wake_;
  std::condition_variable_any fold_wanted_cv_;
  bool fold_wanted_ = false;                              // guarded by fold_wake_
  std::chrono::steady_clock::time_point last_change_{};  // guarded by fold_wake_
  std::jthread folder_;
};

}  // namespace vorn::app
