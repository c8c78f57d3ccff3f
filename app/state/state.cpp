/*
 * Keeps the application's shared state behind one reader-writer lock and coordinates those who
 * change it. Readers copy values out under the lock; settings writers queue on their own mutex, so
 * settings.json is written while readers go on. The state may start without a vault key:
 * install_keychain or unlock_with puts the opened vault in place and wakes wait_until_open, and
 * lock takes the key and the decrypted data away again. Code that needs several locks takes them
 * in the order settings writer, history fold, keys fold, state lock. end_tasks closes the chat,
 * joins the threads and folds the journals.
 */
#include "app/state/state.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <shared_mutex>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "app/dispatch/error_conversions.hpp"
#include "app/node/managed_hub.hpp"
#include "app/state/state_inner.hpp"
#include "chat/chat.hpp"
#include "bitnames-rpc/config.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vorn::app {

namespace {

using core::chat::History;
using core::identity::AddressBook;
using settings::AuthKind;
using state_detail::ReadLock;
using state_detail::refusal;
using state_detail::STATE_LOG_TARGET;
using state_detail::WriteLock;

// The system's own words for a failed file operation, without the path.
std::string io_text(const util::FileError& error) {
  return error.code ? error.code.message() : error.message;
}

// Without authentication the store is not even asked, so a secret that is still stored does not
// reach the client.
std::optional<std::string> secret_for(const settings::NodeSettings& node, const secrets::SecretStore& store) {
  if (node.auth_kind == AuthKind::None) return std::nullopt;
  return store.secret();
}

// A hub or resolver address that is not blank must be a usable endpoint;
// a refusal names the field (`what`: "hub", "resolver") rather than the node.
CommandResult<void> check_endpoint(std::string_view address, std::string_view what) {
  // Blank entries may be saved because they are ignored on use: the hub lists leave them out and
  // resolve_options skips a blank resolver.
  if (util::is_blank(address)) return {};
  if (auto parsed = bitnames::transport::parse_endpoint(address); !parsed) {
    CommandError error = to_command_error(parsed.error());
    constexpr std::string_view NODE_PREFIX = "invalid node endpoint: ";
    std::string_view why = error.message;
    // "invalid node endpoint: X" becomes "invalid hub address: X". `why` points into
    // error.message, so the new text has to be complete before it is assigned over the old one.
    if (why.starts_with(NODE_PREFIX)) why.remove_prefix(NODE_PREFIX.size());
    error.message = fmt::format("invalid {} address: {}", what, why);
    return tl::unexpected(std::move(error));
  }
  return {};
}

}  // namespace


// ---- paths and construction ---------------------------------------------------------

StatePaths::StatePaths(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir)
    : settings(config_dir / "settings.json"),
      contacts(data_dir / "contacts.vault"),
      chat(data_dir / "chat.vault"),
      chat_keys(data_dir / "chat-keys.vault"),
      attachments(data_dir / "attachments"),
      chat_key(data_dir / "chat-key.vault"),
      names(data_dir / "names.json"),
      name_log(data_dir / "namelog.json"),
      data_dir_(attachments.parent_path()) {
  // An empty data directory leaves the relative path "attachments", whose parent is empty. Going
  // on would put the vaults in the current directory, so the process ends here.
  if (data_dir_.empty()) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "attachments live inside the data directory");
    std::abort();
  }
}

AppState::AppState(const std::filesystem::path& config_dir, const std::filesystem::path& data_dir,
                   std::shared_ptr<secrets::Keychain> keychain, secrets::SecretStore secrets, vault::Vault vault,
                   bool vault_ready)
    : paths_(config_dir, data_dir),
      keychain_(std::move(keychain)),
      marks_(data_dir),
      history_journal_(std::make_unique<vault::Journal>(paths_.chat)),
      keys_journal_(std::make_unique<vault::Journal>(paths_.chat_keys)) {
  // Writes an earlier run began and never ended leave their temporary files.
  util::remove_stale_temporaries(config_dir, util::is_atomic_temp_name);
  util::remove_stale_temporaries(data_dir, util::is_atomic_temp_name);
  settings::Settings settings = settings::Settings::load(paths_.settings);
  // Built before `secrets` is moved into the state below. A failure does not stop the start: it is
  // stored in place of the client, and rpc() hands it to each caller.
  CommandResult<NodeClient> client = build_client(settings.node, secret_for(settings.node, secrets));
  ContactsLoad contacts = vault.load<AddressBook>(paths_.contacts);

  inner_ = std::make_unique<Inner>(names::NameBook::load(paths_.names), namelog::NameLog::load(paths_.name_log));
  Inner& inner = *inner_;
  inner.settings = std::move(settings);
  inner.secrets = std::move(secrets);
  inner.client = std::move(client);
  inner.vault = std::move(vault);
  inner.take_contacts(std::move(contacts));
  inner.vault_ready = vault_ready;
  // Started last, because the thread gets `this` and may run at once: what it uses must already be
  // in place.
  folder_ = std::jthread([this](std::stop_token stop) { run_folder(stop); });
}

// Harmless after an earlier end_tasks: the task list is then empty and the folder thread no longer
// joinable.
AppState::~AppState() { end_tasks(); }

std::shared_ptr<AppState> AppState::create(const std::filesystem::path& config_dir,
                                           const std::filesystem::path& data_dir, secrets::SecretStore secrets,
                                           vault::Vault vault, std::shared_ptr<secrets::Keychain> keychain) {
  return std::shared_ptr<AppState>(
      new AppState(config_dir, data_dir, std::move(keychain), std::move(secrets), std::move(vault), true));
}

// Starts with a keyless vault that is marked not ready, so contacts_status answers Loading until
// install_keychain or unlock_with supplies the real one. `create` takes an opened vault and is
// ready at once.
std::shared_ptr<AppState> AppState::load(const std::filesystem::path& config_dir,
                                         const std::filesystem::path& data_dir,
                                         std::shared_ptr<secrets::Keychain> keychain) {
  secrets::SecretStore store = secrets::SecretStore::open(keychain);
  return std::shared_ptr<AppState>(
      new AppState(config_dir, data_dir, std::move(keychain), std::move(store), vault::Vault::keyless(true), false));
}

// ---- readers ----------------------------------------------------------------------

settings::NodeSettings AppState::node_settings() const {
  ReadLock lock(lock_);
  return inner_->settings.node;
}

settings::ChatSettings AppState::chat_settings() const {
  ReadLock lock(lock_);
  return inner_->settings.chat;
}

settings::ProfileSettings AppState::profile_settings() const {
  ReadLock lock(lock_);
  return inner_->settings.profiles;
}

settings::NetworkSettings AppState::network_settings() const {
  ReadLock lock(lock_);
  return inner_->settings.network;
}

settings::NodeReleaseSettings AppState::node_release_settings() const {
  ReadLock lock(lock_);
  return inner_->settings.node_release;
}

settings::OwnHubSettings AppState::own_hub_settings() const {
  ReadLock lock(lock_);
  return inner_->settings.own_hub;
}

settings::LockSettings AppState::lock_settings() const {
  ReadLock lock(lock_);
  return inner_->settings.lock;
}

// One lock covers the three values, so they belong to the same moment. Of the secret only its
// presence is told, not its text.
SettingsSnapshot AppState::settings_snapshot() const {
  ReadLock lock(lock_);
  return SettingsSnapshot{inner_->settings, inner_->secrets.secret().has_value(), inner_->secrets.storage()};
}

std::optional<std::string> AppState::node_secret() const {
  ReadLock lock(lock_);
  return inner_->secrets.secret();
}

// Section and secret are read under one lock. Two separate calls could pair a new section with the
// previous secret when save_node_settings runs between them.
NodeConnection AppState::node_connection() const {
  ReadLock lock(lock_);
  return NodeConnection{inner_->settings.node, inner_->secrets.secret()};
}

CommandResult<NodeClient> AppState::rpc() const {
  ReadLock lock(lock_);
  return inner_->client;
}

AddressBook AppState::contacts() const {
  ReadLock lock(lock_);
  return inner_->contacts;
}

std::vector<std::string> AppState::followed() const {
  ReadLock lock(lock_);
  return inner_->contacts.followed();
}

// Until the vault is ready a contacts error is held back, because the contacts were then loaded
// without a key and the error would say nothing about the file.
ContactsStatus AppState::contacts_status() const {
  ReadLock lock(lock_);
  if (!inner_->vault_ready) return ContactsStatus{vault::VaultStorage::Loading, std::nullopt};
  return ContactsStatus{vault::storage_of(inner_->vault, true), inner_->contacts_error};
}

std::vector<std::string> AppState::own_names() const {
  ReadLock lock(lock_);
  return inner_->names.own_names();
}

ChatHandle AppState::chat() const {
  ReadLock lock(lock_);
  return inner_->chat;
}

ChatStatus AppState::chat_status() const {
  ReadLock lock(lock_);
  ChatStatus status;
  if (inner_->chat) status.endpoint_id = inner_->chat_endpoint_id;
  status.error = inner_->chat_error;
  return status;
}

std::optional<vault::VaultKey> AppState::vault_key() const {
  ReadLock lock(lock_);
  return inner_->vault.key();
}

bool AppState::vault_is_keychain_backed() const {
  ReadLock lock(lock_);
  return inner_->vault.keychain_backed();
}

bool AppState::vault_is_open() const {
  ReadLock lock(lock_);
  return !inner_->refusal().has_value();
}

std::optional<CommandError> AppState::vault_refusal() const {
  ReadLock lock(lock_);
  return inner_->refusal();
}

// Returns true once the vault is open and false when the stop request comes first. The condition
// takes the state's read lock while open_mutex_ is held, which fixes the order of these two locks.
bool AppState::wait_until_open(std::stop_token stop) const {
  std::unique_lock guard(open_mutex_);
  return opened_.wait(guard, stop, [this] { return vault_is_open(); });
}

// Taking the mutex for a moment closes a gap: a waiter that has just found the vault closed holds
// it until it sleeps, so the notification cannot fall in between and be lost. Call this without
// the state lock, or it deadlocks with a waiter that holds the mutex and wants to read.
void AppState::vault_may_have_opened() {
  { const std::lock_guard guard(open_mutex_); }
  opened_.notify_all();
}

lock::LockState AppState::lock_state() const {
  if (!lock::is_set(data_dir())) return lock::LockState::Off;
  ReadLock lock(lock_);
  // While the keychain is still being opened the vault is not open either,
  // and with a lock set only the passphrase opens it.
  return inner_->locked || !inner_->vault_ready ? lock::LockState::Locked : lock::LockState::Unlocked;
}

// A clock set back counts as no idle time instead of wrapping around: with the last activity at
// 5000, a now of 6500 gives 1500 and a now of 4900 gives 0.
std::uint64_t AppState::idle_ms(std::uint64_t now_ms) const {
  ReadLock lock(lock_);
  const std::uint64_t last = inner_->last_activity_ms;
  return now_ms > last ? now_ms - last : 0;
}

// ---- vault-backed data ----------------------------------------------------------------

CommandResult<void> AppState::change_contacts(const Step<AddressBook>& step) {
  WriteLock lock(lock_);
  Inner& inner = *inner_;
  if (auto refused = inner.refusal()) return tl::unexpected(std::move(*refused));
  // Contacts that could not be read must not be changed: the save would write a new book over the
  // file that still holds them.
  if (inner.contacts_error) return tl::unexpected(refusal(CONTACTS_UNREADABLE, *inner.contacts_error));

  // The step works on a copy that replaces the book only after it is saved, so a failed save
  // leaves memory as it was. A step that returns false changed nothing: no write, and success.
  AddressBook book = inner.contacts;
  if (!step(book)) return {};
  if (auto saved = inner.vault.save(paths_.contacts, book); !saved) {
    return tl::unexpected(CommandError::internal(saved.error().display()));
  }
  inner.contacts = std::move(book);
  return {};
}

CommandResult<std::vector<std::string>> AppState::follow(std::string_view name, bool on) {
  return update_contacts([&](AddressBook& book) { return book.follow(name, on); });
}

std::optional<util::SecretArray<32>> AppState::chat_secret_key() {
  // The write lock: the call may store a new key.
  WriteLock lock(lock_);
  const vault::Vault& vault = inner_->vault;

  auto loaded = vault.load<util::ByteArray<32>>(paths_.chat_key);
  // Ends here rather than falling through: making a new key would overwrite the stored one that
  // could not be read.
  if (!loaded) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot read the chat key err={}", loaded.error().display());
    return std::nullopt;
  }
  if (*loaded) {
    util::SecretArray<32> key{std::span<const std::uint8_t, 32>(**loaded)};
    // The loaded value is a plain array, so it is wiped by hand once the key has been copied into
    // the SecretArray.
    util::detail::secure_zero((*loaded)->data(), (*loaded)->size());
    return key;
  }

  util::SecretArray<32> fresh;
  util::random_bytes(std::span<std::uint8_t>(fresh.data(), fresh.size()));
  util::ByteArray<32> bytes{};
  std::copy(fresh.view().begin(), fresh.view().end(), bytes.begin());
  auto saved = vault.save(paths_.chat_key, bytes);
  // Wiped before the result is looked at, so that both the success and the failure path leave no
  // plain copy.
  util::detail::secure_zero(bytes.data(), bytes.size());
  // A key that was not stored is not handed out: the next call would make a different one.
  if (!saved) {
    VORN_LOG_ERROR(STATE_LOG_TARGET, "cannot store the chat key err={}", saved.error().display());
    return std::nullopt;
  }
  return fresh;
}

// ---- other state --------------------------------------------------------------------

void AppState::change_names(const std::function<void(names::NameBook&)>& step) {
  WriteLock lock(lock_);
  step(inner_->names);
}

NameSample AppState::sample_names(namelog::NameList names) {
  WriteLock lock(lock_);
  // Taken under the lock, so that samples follow each other in time.
  const std::uint64_t now = util::now_ms();
  namelog::NameLog& log = inner_->name_log;
  NameSample sample;
  // Sampled before the events are copied, so the list returned already includes what this sample
  // added.
  sample.new_events = log.sample(names, now);
  sample.events = log.events();
  sample.watching = log.watching();
  return sample;
}

void AppState::change_managed(const std::function<void(ManagedHandle&)>& step) {
  WriteLock lock(lock_);
  step(inner_->managed);
}

void AppState::change_hub(const std::function<void(OwnHubHandle&)>& step) {
  WriteLock lock(lock_);
  step(inner_->own_hub);
}

// The caller holds the mutex for as long as it keeps the returned lock, and must let it go before
// the state is destroyed.
std::unique_lock<std::mutex> AppState::own_hub_start_guard() { return std::unique_lock(own_hub_starts_); }

std::unique_lock<std::mutex> AppState::mail_collection_guard() { return std::unique_lock(mail_collections_); }

void AppState::stop_managed(std::optional<std::chrono::milliseconds> hub_wait) {
  OwnHubHandle hub;
  {
    WriteLock lock(lock_);
    // Dropping the state's reference kills the node and waits for it.
    inner_->managed.reset();
    hub = std::exchange(inner_->own_hub, nullptr);
  }
  // The hub was taken out under the lock but is ended after it, so readers need not wait for up to
  // hub_wait. A second call finds no hub and does nothing.
  if (hub) hub->end(hub_wait);
}

void AppState::keep_task(runtime::TaskThread task) {
  {
    const std::lock_guard guard(tasks_mutex_);
    // Checked under the mutex that end_tasks holds for its swap: a task is either in the list
    // before the swap, and joined there, or it sees the flag here.
    if (!ending_) {
      tasks_.push_back(std::move(task));
      return;
    }
  }
  // Too late: the application is exiting. Dropping it joins it.
  task.request_stop();
}

bool AppState::ending() const {
  const std::lock_guard guard(tasks_mutex_);
  return ending_;
}

std::size_t AppState::task_count() const {
  const std::lock_guard guard(tasks_mutex_);
  return tasks_.size();
}

void AppState::end_tasks() {
  std::vector<runtime::TaskThread> ending;
  {
    const std::lock_guard guard(tasks_mutex_);
    // Set before chat() is read below. install_chat stores its endpoint first and then asks
    // ending(), so at least one of the two sides closes it.
    ending_ = true;
    // Joining happens on this local list, outside the mutex, so a task that calls keep_task or
    // ending() while it winds down is not blocked by its own join.
    ending.swap(tasks_);
  }
  // Nothing more arrives once the endpoint is closed; what its receiver has
  // not taken yet was never answered "ok", so its sender still holds it.
  if (ChatHandle endpoint = chat()) endpoint->close();
  // All are asked first, so that they end side by side; dropping each joins it.
  for (auto& task : ending) task.request_stop();
  ending.clear();
  // What the journals hold goes into the vault files before the exit.
  if (folder_.joinable()) {
    folder_.request_stop();
    folder_.join();
  }
  // The folder thread has been joined by now, so it cannot start another fold beside this last
  // one.
  fold_journals();
}

void AppState::touch() {
  // Read before waiting for the lock, so the time recorded is that of the activity and not of the
  // moment the lock was granted.
  const std::uint64_t now = util::now_ms();
  WriteLock lock(lock_);
  inner_->last_activity_ms = now;
}

CommandResult<AppState::DeliveryHold> AppState::hold_delivery() const {
  {
    const std::lock_guard guard(deliveries_mutex_);
    if (lockers_ > 0) return tl::unexpected(CommandError::internal(std::string(LOCKED)));
    // Raised under the same mutex as the check for lockers: lock() either counts this delivery and
    // waits for it, or has already turned it away.
    ++deliveries_;
  }
  // Taken before the look, so that a lock that begins after it waits for
  // this delivery, and one that ended before it is seen.
  DeliveryHold hold(this);
  if (auto refused = history_refusal()) return tl::unexpected(std::move(*refused));
  return hold;
}

void AppState::DeliveryHold::release() {
  // The exchange makes a second release do nothing, so one hold lowers the count once. The last
  // one down to zero wakes lock().
  const AppState* state = std::exchange(state_, nullptr);
  if (state == nullptr) return;
  const std::lock_guard guard(state->deliveries_mutex_);
  if (--state->deliveries_ == 0) state->deliveries_done_.notify_all();
}

std::size_t AppState::deliveries_held() const {
  const std::lock_guard guard(deliveries_mutex_);
  return deliveries_;
}

void AppState::lock() {
  // No delivery begins from here on, and those under way store their
  // copies while the key is still there. Each is one attempt, bounded by
  // its own time-outs.
  {
    std::unique_lock guard(deliveries_mutex_);
    // A count rather than a flag: when two calls overlap, deliveries stay shut out until both are
    // done. The wait gives up the mutex, so running deliveries can release their holds.
    ++lockers_;
    deliveries_done_.wait(guard, [this] { return deliveries_ == 0; });
  }
  // Declared before the guards below and therefore destroyed after them. Deliveries are admitted
  // again only when `locked` is set and the state lock is free, so the next one finds the vault
  // refused.
  struct Done {
    const AppState* state;
    ~Done() {
      const std::lock_guard guard(state->deliveries_mutex_);
      --state->lockers_;
    }
  } done{this};
  // A fold under way finishes first.
  const std::lock_guard history_folding(history_fold_);
  const std::lock_guard keys_folding(keys_fold_);
  WriteLock lock(lock_);
  Inner& inner = *inner_;
  // The key and what was decrypted with it go under one write lock, so no reader finds the
  // contacts or history of a vault that is already locked.
  inner.vault = inner.vault.without_key();
  inner.contacts = AddressBook{};
  inner.history = History{};
  inner.history_journal_ready = false;
  inner.keys = ChatKeys{};
  inner.keys_ready = false;
  inner.keys_error.reset();
  history_journal_->close();
  keys_journal_->close();
  inner.locked = true;
}

void AppState::unlock_with(const vault::VaultKey& key) {
  const std::uint64_t now = util::now_ms();
  const std::lock_guard history_folding(history_fold_);
  const std::lock_guard keys_folding(keys_fold_);
  WriteLock lock(lock_);
  Inner& inner = *inner_;
  inner.vault = vault::Vault::from_key(key);
  // The new vault must be in place first, since the contacts and then the history are read with
  // its key. The chat keys are not loaded here, only marked as not ready.
  inner.take_contacts(inner.vault.load<AddressBook>(paths_.contacts));
  inner.history = History{};
  load_history_locked(inner);
  inner.keys_ready = false;
  inner.vault_ready = true;
  inner.locked = false;
  inner.last_activity_ms = now;
  // Released before the notification, because vault_may_have_opened must not be called with the
  // state lock held.
  lock.unlock();
  vault_may_have_opened();
}

// Does the keychain work without changing the state: only node_settings takes the lock, and
// briefly. The result starts with a keyless vault and no contacts, which is what remains of it
// when an app lock is set.
KeychainInstall AppState::open_keychain() const {
  const bool uses_secret = node_settings().auth_kind != AuthKind::None;
  const bool app_lock_set = lock::is_set(data_dir());

  KeychainInstall opened{secrets::SecretStore::open(keychain_), vault::Vault::keyless(true),
                        std::optional<AddressBook>{}, app_lock_set};
  if (uses_secret) opened.secrets.load();
  // With an app lock the keychain's vault key is not touched: the key lives
  // in the lock file until the passphrase opens it.
  if (!app_lock_set) {
    opened.vault = vault::Vault::open(keychain_);
    opened.contacts = opened.vault.load<AddressBook>(paths_.contacts);
  }
  return opened;
}

void AppState::install_keychain(KeychainInstall opened) {
  // Held to the end, so save_node_settings cannot change the section or the secret between the
  // copy taken here and the installation below.
  std::lock_guard writer(settings_writer_);

  std::optional<std::string> carried;
  settings::NodeSettings node;
  {
    ReadLock lock(lock_);
    carried = inner_->secrets.secret();
    node = inner_->settings.node;
  }
  // A secret typed into the settings before the keychain was open goes into
  // the new store, and so into the keychain, before the lock is taken.
  if (carried) opened.secrets.set(*carried);
  // Left empty when the section uses no authentication: the client in place does not depend on a
  // secret and is kept.
  std::optional<CommandResult<NodeClient>> client;
  if (node.auth_kind != AuthKind::None) client = build_client(node, opened.secrets.secret());

  const std::lock_guard history_folding(history_fold_);
  const std::lock_guard keys_folding(keys_fold_);
  WriteLock lock(lock_);
  Inner& inner = *inner_;
  inner.secrets = std::move(opened.secrets);
  if (client) inner.client = std::move(*client);
  // The passphrase may have opened the vault while the keychain was being
  // opened (unlock_with marks it ready): that vault stays open.
  if (opened.app_lock_set && inner.vault_ready && !inner.locked) {
    lock.unlock();
    vault_may_have_opened();
    return;
  }
  inner.keys_ready = false;
  inner.history_journal_ready = false;
  history_journal_->close();
  keys_journal_->close();
  if (opened.app_lock_set) {
    inner.vault = opened.vault.without_key();
    inner.contacts = AddressBook{};
    inner.contacts_error.reset();
    inner.history = History{};
    inner.history_error.reset();
    inner.locked = true;
  } else {
    // Without an app lock the opened vault is used at once, together with the contacts
    // open_keychain read with it. The history is loaded after the vault is in place.
    inner.vault = std::move(opened.vault);
    inner.take_contacts(std::move(opened.contacts));
    load_history_locked(inner);
  }
  inner.vault_ready = true;
  lock.unlock();
  vault_may_have_opened();
}

void AppState::install_chat(ChatHandle endpoint, std::string endpoint_id) {
  {
    WriteLock lock(lock_);
    inner_->chat = endpoint;
    inner_->chat_endpoint_id = std::move(endpoint_id);
    inner_->chat_error.reset();
  }
  // end_tasks closes what it finds installed; one installed after it looked
  // is closed here.
  if (endpoint && ending()) endpoint->close();
}

// An installed endpoint is left alone, so chat_status can report an endpoint id and an error
// together.
void AppState::install_chat_failure(std::string error) {
  WriteLock lock(lock_);
  inner_->chat_error = std::move(error);
}

ConversationLocks::Guard AppState::session_guard(std::string_view name) { return conversations_.lock(name); }

// ---- settings writers ---------------------------------------------------------------

tl::expected<void, util::FileError> AppState::save_settings(const std::function<void(settings::Settings&)>& edit,
                                                            bool keep_on_failure) {
  std::lock_guard writer(settings_writer_);
  settings::Settings next;
  {
    ReadLock lock(lock_);
    next = inner_->settings;
  }
  edit(next);
  auto saved = next.save(paths_.settings);
  if (saved || keep_on_failure) {
    WriteLock lock(lock_);
    inner_->settings = std::move(next);
  }
  return saved;
}

namespace {

CommandResult<void> settings_saved(const tl::expected<void, util::FileError>& saved) {
  if (!saved) return tl::unexpected(CommandError::internal("cannot save settings: " + io_text(saved.error())));
  return {};
}

}  // namespace

CommandResult<void> AppState::save_chat_settings(settings::ChatSettings chat) {
  // The whole list is checked before anything is saved, so one unusable hub leaves both file and
  // state as they were.
  for (const std::string& hub : chat.hubs) {
    if (auto usable = check_endpoint(hub, "hub"); !usable) return usable;
  }
  return settings_saved(save_settings([&](settings::Settings& next) { next.chat = std::move(chat); }, false));
}

CommandResult<void> AppState::save_profile_settings(settings::ProfileSettings profiles) {
  if (profiles.resolver_url) {
    if (auto usable = check_endpoint(*profiles.resolver_url, "resolver"); !usable) return usable;
  }
  return settings_saved(
      save_settings([&](settings::Settings& next) { next.profiles = std::move(profiles); }, false));
}

CommandResult<void> AppState::save_lock_settings(settings::LockSettings lock) {
  return settings_saved(save_settings([&](settings::Settings& next) { next.lock = lock; }, false));
}

CommandResult<settings::NetworkSettings> AppState::save_network_settings(settings::NetworkSettings network) {
  // Copied, not moved, into the record because it is returned to the caller afterwards. A failed
  // write is reported, but the new section stays in use until the application ends.
  auto saved = save_settings([&](settings::Settings& next) { next.network = network; }, true);
  if (!saved) return tl::unexpected(CommandError::internal(io_text(saved.error())));
  return network;
}

CommandResult<settings::OwnHubSettings> AppState::save_own_hub_settings(settings::OwnHubSettings own_hub) {
  auto saved = save_settings([&](settings::Settings& next) { next.own_hub = own_hub; }, true);
  if (!saved) return tl::unexpected(CommandError::internal(io_text(saved.error())));
  return own_hub;
}

// Does not go through save_settings, since section, secret and client must change together. An
// absent secret keeps the stored one, an empty one clears it, and choosing no authentication
// clears it whatever was passed.
CommandResult<void> AppState::save_node_settings(settings::NodeSettings node, std::optional<std::string> secret) {
  if (auto usable = check_node_settings(node); !usable) return usable;

  std::lock_guard writer(settings_writer_);
  settings::Settings next;
  secrets::SecretStore store;
  {
    ReadLock lock(lock_);
    next = inner_->settings;
    store = inner_->secrets;
  }
  next.node = node;
  // A failed write returns before the secret store is touched, so the old section keeps its old
  // secret.
  if (auto saved = next.save(paths_.settings); !saved) return settings_saved(saved);

  // settings.json holds the new section: now the secret follows it, in the
  // keychain first, and then both are put in place with the new client.
  if (node.auth_kind == AuthKind::None || (secret && secret->empty())) {
    store.clear();
  } else if (secret) {
    store.set(std::move(*secret));
  }
  // A failure is not returned, as the settings are already saved; it is stored as the client and
  // reported by rpc().
  CommandResult<NodeClient> client = build_client(node, secret_for(node, store));

  WriteLock lock(lock_);
  inner_->settings = std::move(next);
  inner_->secrets = std::move(store);
  inner_->client = std::move(client);
  return {};
}

}  // namespace vorn::app
