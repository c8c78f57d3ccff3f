#pragma once

// The address-book commands (`contacts_overview`, `contact_add`,
// `contact_trust_current_keys`, `contact_set_note`, `contact_remove`,
// `contact_block`, `contact_unblock`) and the lookup of one name
// (`lookup_name`). Every change of the book goes through
// AppState::update_contacts, which stores contacts.vault before the change is
// seen; the node is asked without holding the state's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "app/secrets/vault.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/types.hpp"
#include "core/identity/address_book.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace vorn::app {
class AppState;
}

namespace vorn::app::commands {

void register_contacts(Registry& registry);

namespace contacts {

// One saved contact as the front end shows it, with the name's live state.
// Built for each reply, never stored.
struct ContactView {
  core::identity::Contact contact;
  // The contact judged against the name's current record; none without a
  // node client or when the node could not be asked.
  std::optional<core::identity::ContactStatus> status;
  // What the current record publishes; none also when the name has no record.
  std::optional<std::string> current_signing_key;
  std::optional<std::string> current_encryption_key;

  // The contact's six members, then "status", "current_signing_key",
  // "current_encryption_key"; absent values as null.
  util::json::OrderedJson to_json() const;
};

// The reply of `contacts_overview`.
struct ContactsOverview {
  vault::VaultStorage storage = vault::VaultStorage::Loading;
  // Why contacts.vault could not be read, once the keychain has been opened.
  std::optional<std::string> error;
  std::vector<ContactView> contacts;  // in the book's order
  std::vector<std::string> blocked;   // ascending

  // {"storage", "error", "contacts", "blocked"}.
  util::json::OrderedJson to_json() const;
};

// The reply of `lookup_name`.
struct LookupView {
  std::string name;  // cleaned
  bitnames::BitNameHash hash;
  bitnames::BitNameData record;
  // One of the wallet's unspent outputs holds the name.
  bool is_mine = false;
  // The contact saved under exactly `name`, judged against the record.
  std::optional<core::identity::ContactStatus> contact;

  // {"name", "hash", "seq_id", "signing_key", "encryption_key",
  //  "socket_addr_v4", "socket_addr_v6", "commitment", "paymail_fee_sats",
  //  "is_mine", "contact"}; absent values as null, the commitment in hex.
  util::json::OrderedJson to_json() const;
};

void to_json(util::json::OrderedJson& json, const ContactView& view);
void to_json(util::json::OrderedJson& json, const ContactsOverview& overview);
void to_json(util::json::OrderedJson& json, const LookupView& view);

// The contact with the name's live state. Never fails: without a node
// client, or when the node cannot be asked, the status and both current keys
// are none; a name without record is gone.
ContactView view(const AppState& state, core::identity::Contact contact);

// Each byte as two lowercase hex digits, in order, nothing between them.
std::string hex_encode(util::ByteView bytes);

}  // namespace contacts
}  // namespace vorn::app::commands
