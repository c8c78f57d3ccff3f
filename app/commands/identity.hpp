#pragma once

// The identity commands: setting up the node wallet from a recovery phrase
// (`wallet_new_phrase`, `wallet_restore`), checking a written-down phrase
// (`wallet_check_backup`) and the page of the user's names
// (`identity_overview`). The phrase passes between the user and the node
// only: these commands keep no copy of it and never log it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/types.hpp"
#include "core/identity/name_jobs.hpp"
#include "core/profile/publication.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

// Registers `wallet_new_phrase`, `wallet_restore`, `wallet_check_backup` and
// `identity_overview`.
void register_identity(Registry& registry);

namespace identity {

// One name the wallet holds: its hash, the text the book of own names knows
// for it, and its current on-chain record (none when the node has none).
struct OwnedName {
  bitnames::BitNameHash hash;
  std::optional<std::string> name;
  std::optional<bitnames::BitNameData> record;

  // {"hash", "name", "seq_id", "signing_key", "encryption_key",
  //  "socket_addr_v4", "socket_addr_v6", "commitment", "paymail_fee_sats"},
  // every member written, absent values as null; the commitment in hex.
  util::json::OrderedJson to_json() const;
};

// The reply of `identity_overview`.
struct IdentityOverview {
  bool has_seed = false;
  // Named entries first, by name text in byte order; then the unnamed ones
  // in ascending hash order.
  std::vector<OwnedName> names;
  std::vector<core::identity::Registration> registrations;
  std::vector<core::identity::KeyRotation> rotations;
  std::vector<core::profile::ProfilePublish> profile_jobs;

  // {"has_seed", "names", "registrations", "rotations", "profile_jobs"}.
  util::json::OrderedJson to_json() const;
};

void to_json(util::json::OrderedJson& json, const IdentityOverview& overview);

// The stable order of the overview: entries with a name before those
// without, named ones by their text compared bytewise; ties keep their order.
void sort_for_overview(std::vector<OwnedName>& names);

}  // namespace identity
}  // namespace vorn::app::commands
