#pragma once

// What the application state's two files share: the state's mutable part
// (AppState::Inner, guarded by the state's lock) and the few helpers both
// use. Only app/state/state.cpp and app/state/chat_stores.cpp (the chat
// history and the chat key store with their journals) include it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/state/file_stamp.hpp"
#include "app/state/state.hpp"
#include "util/log.hpp"

namespace vorn::app {
namespace state_detail {

inline constexpr std::string_view STATE_LOG_TARGET = "vorn_lib::state";

using ReadLock = std::shared_lock<runtime::FairSharedMutex>;
using WriteLock = std::unique_lock<runtime::FairSharedMutex>;

inline CommandError refusal(std::string_view lead, const std::string& reason) {
  return CommandError::internal(std::string(lead) + reason);
}

}  // namespace state_detail

struct AppState::Inner {
  Inner(names::NameBook names, namelog::NameLog name_log)
      : names(std::move(names)), name_log(std::move(name_log)) {}

  settings::Settings settings;
  names::NameBook names;
  namelog::NameLog name_log;
  secrets::SecretStore secrets;
  CommandResult<NodeClient> client;
  ManagedHandle managed;
  OwnHubHandle own_hub;
  vault::Vault vault;
  bool vault_ready = true;  // the keychain's vault has been installed (or an unlock did)
  bool locked = false;
  std::uint64_t last_activity_ms = 0;

  core::identity::AddressBook contacts;
  std::optional<std::string> contacts_error;  // while present, the book is never saved
  core::chat::History history;
  std::optional<std::string> history_error;  // while present, the history is never saved
  bool history_journal_ready = false;        // the journal beside chat.vault was read (or started)

  // The chat key store as stored (chat-keys.vault and its journal), read on
  // first use and again when the file changed behind the state's back.
  bool keys_ready = false;
  ChatKeys keys;
  std::optional<std::string> keys_error;  // while present, the store is never saved
  state_detail::FileStamp keys_stamp;
  std::atomic<bool> keys_folding{false};  // a fold is replacing chat-keys.vault

  ChatHandle chat;
  std::string chat_endpoint_id;
  std::optional<std::string> chat_error;

  // Vault-backed data can change only once the keychain is open and while
  // the app is unlocked.
  std::optional<CommandError> refusal() const {
    if (!vault_ready) return CommandError::internal(std::string(WAITING_FOR_KEYCHAIN));
    if (locked) return CommandError::internal(std::string(LOCKED));
    return std::nullopt;
  }

  void take_contacts(ContactsLoad loaded) {
    if (loaded) {
      contacts = loaded->value_or(core::identity::AddressBook{});
      contacts_error.reset();
    } else {
      VORN_LOG_ERROR(state_detail::STATE_LOG_TARGET, "cannot read contacts err={}", loaded.error().display());
      contacts = core::identity::AddressBook{};
      contacts_error = loaded.error().display();
    }
  }

};

}  // namespace vorn::app
