#pragma once

// The node client of the application state: built from the node section of
// the settings and the node secret.

#include <memory>
#include <optional>
#include <string>

#include "app/dispatch/command_error.hpp"
#include "app/state/settings.hpp"

namespace bitnames {
class RpcClient;
}

namespace vorn::app {

// Shared by reference: a client replaced by new settings stays valid for the
// calls that already hold it.
using NodeClient = std::shared_ptr<bitnames::RpcClient>;

// The client for the node section and the node secret (which the caller
// passes only when the section's authentication uses one). Its failure is
// the command error every node command then reports: kind config for an
// unusable address.
CommandResult<NodeClient> build_client(const settings::NodeSettings& node,
                                       const std::optional<std::string>& secret);

// Whether a client could be configured for the section (no secret): the
// check made before node settings are saved.
CommandResult<void> check_node_settings(const settings::NodeSettings& node);

}  // namespace vorn::app
