/*
 * Turns a node section and a secret into a shared RPC client in two steps, configuration and then
 * creation, with either failure converted to a command error; the settings check runs the first
 * step alone and discards its result.
 */
#include "app/state/node_client.hpp"

#include "app/dispatch/error_conversions.hpp"
#include "bitnames-rpc/client.hpp"

namespace vorn::app {

CommandResult<NodeClient> build_client(const settings::NodeSettings& node,
                                       const std::optional<std::string>& secret) {
  auto config = node.client_config(secret);
  if (!config) return tl::unexpected(to_command_error(config.error()));
  auto client = bitnames::RpcClient::create(std::move(*config));
  if (!client) return tl::unexpected(to_command_error(client.error()));
  return NodeClient(std::move(*client));
}

CommandResult<void> check_node_settings(const settings::NodeSettings& node) {
  if (auto config = node.client_config(std::nullopt); !config) {
    return tl::unexpected(to_command_error(config.error()));
  }
  return {};
}

}  // namespace vorn::app
