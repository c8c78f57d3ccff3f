#pragma once

// The profile commands: `resolve_profile` shows a name's public record and
// its profile document with the verdict on where the document came from;
// `publish_profile` publishes a document under one of the wallet's names and
// keeps the publication job in the book of own names; `save_profile_settings`
// stores the hosted resolver and the private-address switch; and
// `new_receive_address` asks the wallet for a fresh address to put into a
// document's payment map.

#include <string_view>

#include "app/dispatch/command_registry.hpp"
#include "app/state/state.hpp"
#include "core/profile/publish.hpp"
#include "core/profile/resolve.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

// Publishes `document` under `name` at `hosting` through the node, then
// remembers the name (as the publication cleaned it) among the user's own and
// keeps the job in the book. No lock is held while the node and the resolver
// are asked; a job that names.json can't keep stays in the book for this run
// and is logged.
CommandResult<core::profile::ProfilePublish> publish_document(AppState& state, const bitnames::RpcClient& client,
                                                              std::string_view name, const util::json::Json& document,
                                                              const core::profile::Hosting& hosting);

// The document a name commits to now, exactly as committed (its links left
// as they are), for a command that republishes it with one member changed;
// an empty object for a name that commits to nothing. A name whose committed
// document can't be fetched and checked is refused (kind resolver): starting
// from an empty one would publish away everything it holds.
CommandResult<util::json::Json> committed_document(const bitnames::RpcClient& client, std::string_view name,
                                                   const core::profile::ResolveOptions& options);

void register_profiles(Registry& registry);

}  // namespace vorn::app::commands
