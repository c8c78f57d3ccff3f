#pragma once

// The managed node commands: `managed_node_status`, `managed_node_install`,
// `managed_node_start`, `managed_node_stop` and `save_network_settings`. All
// five answer with the same view of the node (ManagedNode). Starting the node
// points the node connection at it and, when peers are configured, adds a
// task that dials them whenever the node has none, the first time as soon
// as the new node answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/dispatch/command_registry.hpp"
#include "app/runtime/periodic.hpp"
#include "app/state/node_client.hpp"
#include "app/state/settings.hpp"
#include "app/state/state.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

namespace nodesetup {

// How often a peer-keeping task looks at the node's peers.
inline constexpr std::chrono::seconds PEER_CHECK_PERIOD{60};
// The download progress is sent after each further MiB.
inline constexpr std::uint64_t PROGRESS_STEP = 1024 * 1024;

// How often a peer-keeping task asks a node that does not answer yet (one
// just spawned) until its first pass.
inline constexpr std::chrono::seconds PEER_ANSWER_POLL{1};

struct Options {
  runtime::Clock::duration peer_period = PEER_CHECK_PERIOD;
  runtime::Clock::duration peer_answer_poll = PEER_ANSWER_POLL;
};

// The reply of every managed node command.
struct ManagedNode {
  bool supported = false;
  std::optional<std::string> target;  // the asset of this platform's build
  // The digest that build must have; none while the release is not
  // configured (no install is possible then).
  std::optional<std::string> sha256;
  bool installed = false;
  std::optional<std::string> path;
  bool running = false;
  std::optional<std::string> rpc_url;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> log;  // the last 20 lines of this run's log
  settings::NetworkSettings network;
};

// {"supported", "version", "target", "sha256", "installed", "path",
//  "running", "rpc_url", "pid", "log", "network"}, every key always there.
void to_json(util::json::OrderedJson& json, const ManagedNode& view);

// The argument "update" of `save_network_settings`: {"network": {...}} or
// [{...}]; other members are ignored.
struct NetworkUpdate {
  settings::NetworkSettings network;

  static tl::expected<NetworkUpdate, util::json::JsonError> from_json(const util::json::Json& value);
};

// The node as it stands. The child is polled under the state's write lock;
// its log is read after the lock is let go.
ManagedNode describe(AppState& state);

// Whether a progress report of `received` bytes (of `total`, when the server
// announced one) is sent, the last one sent having been at `last`: after each
// further PROGRESS_STEP, and once the announced total is reached.
bool progress_due(std::uint64_t last, std::uint64_t received, std::optional<std::uint64_t> total);

// One pass of peer keeping: when the node lists no peer, or cannot say,
// dials every address in order (each outcome logged).
void dial_when_alone(const bitnames::RpcClient& client, const std::vector<std::string>& peers);

// Starts a task that makes its first pass as soon as the node answers (it
// lists its peers; asked every `answer_poll`, one `period` at the longest)
// and then one pass per `period`, on the client and peers it was given,
// until it is asked to stop.
runtime::TaskThread keep_peered(NodeClient client, std::vector<std::string> peers,
                                runtime::Clock::duration period = PEER_CHECK_PERIOD,
                                runtime::Clock::duration answer_poll = PEER_ANSWER_POLL);

}  // namespace nodesetup

// Registers the five managed node commands.
void register_nodesetup(Registry& registry, nodesetup::Options options = {});

}  // namespace vorn::app::commands
