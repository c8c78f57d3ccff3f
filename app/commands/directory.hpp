#pragma once

// The directory of every registered BitName the node knows (`directory`),
// the sample of the name log on its own (`refresh_names`), putting a typed
// name to its hash (`resolve_directory_name`) and the address that holds a
// name now (`name_key_control`).
//
// The node reports names by hash only: an entry shows a name's text when the
// book of own names (own and recently looked-up names) or the address book
// knows it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "app/state/namelog.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/types.hpp"
#include "core/identity/address_book.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

void register_directory(Registry& registry);

namespace directory {

// One registered name.
struct DirectoryEntry {
  bitnames::BitNameHash hash;
  std::optional<std::string> name;  // when known
  bitnames::BitNameData record;
  // One of the wallet's unspent outputs holds the name.
  bool is_mine = false;
  // The contact saved under exactly `name`, judged against the record.
  std::optional<core::identity::ContactStatus> contact;
  // The time of the newest event of this hash in the name log.
  std::optional<std::uint64_t> last_change_ms;

  // {"hash", "name", "seq_id", "signing_key", "encryption_key",
  //  "socket_addr_v4", "commitment", "paymail_fee_sats", "is_mine",
  //  "contact", "last_change_ms"}; absent values as null. The IPv6 address
  // is not shown.
  util::json::OrderedJson to_json() const;
};

// The reply of `directory`.
struct DirectoryView {
  std::vector<DirectoryEntry> entries;  // in the node's order
  std::uint64_t named = 0;              // entries with a name
  namelog::Watching watching;           // right after the sample

  // {"entries", "named", "watching"}.
  util::json::OrderedJson to_json() const;
};

// The reply of `refresh_names`: what one sample of the name log found.
struct Refreshed {
  std::uint64_t changes = 0;     // events other than "registered"
  std::uint64_t registered = 0;  // "registered" events
  std::uint64_t total_names = 0;  // names in the node's list
  namelog::Watching watching;

  // {"changes", "registered", "total_names", "watching"}.
  util::json::OrderedJson to_json() const;
};

void to_json(util::json::OrderedJson& json, const DirectoryView& view);
void to_json(util::json::OrderedJson& json, const Refreshed& refreshed);

}  // namespace directory
}  // namespace vorn::app::commands
