/*
 * Installs, starts, stops and describes the node process that the app runs itself, and keeps that
 * node supplied with peers. Each command that succeeds replies with what describe finds after its
 * work. Starting spawns the process under the lock on the managed handle, then saves the new URL
 * as the node connection, and only then asks for the client that the peer-keeping task will use.
 * That task runs apart from the command, owns its client and peer list, and is handed to the state
 * to keep.
 */
#include "app/commands/nodesetup.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/commands/with_state.hpp"
#include "app/dispatch/command_context.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/node/managed_node.hpp"
#include "app/node/node_setup.hpp"
#include "app/runtime/events.hpp"
#include "bitnames-rpc/client.hpp"
#include "util/log.hpp"

namespace vorn::app::commands {

namespace nodesetup {

namespace {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

constexpr std::string_view NODESETUP_LOG_TARGET = "vorn_lib::nodesetup";
constexpr std::string_view UPDATE_EXPECTATION = "struct NetworkUpdate";
constexpr std::size_t LOG_LINES = 20;

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

void to_json(OrderedJson& json, const ManagedNode& view) {
  json = OrderedJson::object();
  json["supported"] = view.supported;
  // Taken from the constant, not from the view: it is the version this app installs, and it is
  // there even when nothing is installed.
  json["version"] = node_setup::NODE_VERSION;
  json["target"] = or_null(view.target);
  json["sha256"] = or_null(view.sha256);
  json["installed"] = view.installed;
  json["path"] = or_null(view.path);
  json["running"] = view.running;
  json["rpc_url"] = or_null(view.rpc_url);
  json["pid"] = or_null(view.pid);
  json["log"] = or_null(view.log);
  json["network"] = view.network.to_json();
}

tl::expected<NetworkUpdate, JsonError> NetworkUpdate::from_json(const Json& value) {
  if (value.is_array()) {
    // The array form holds just the network section, so `[]` and a list of two are both refused
    // with their length.
    if (value.size() != 1) {
      return tl::unexpected(
          util::json::invalid_length(value.size(), fmt::format("{} with 1 element", UPDATE_EXPECTATION)));
    }
    auto network = settings::NetworkSettings::from_json(value[0]);
    if (!network) return tl::unexpected(std::move(network.error()));
    return NetworkUpdate{std::move(*network)};
  }
  const util::json::ObjectReader reader(value, std::string(UPDATE_EXPECTATION));
  auto network = reader.required<settings::NetworkSettings>("network");
  if (!network) return tl::unexpected(std::move(network.error()));
  return NetworkUpdate{std::move(*network)};
}

ManagedNode describe(AppState& state) {
  ManagedNode view;
  // Without a build for this platform, `supported` stays false and both the target and the digest
  // are null.
  if (const auto target = node_setup::current_target()) {
    view.supported = true;
    view.target = std::string(target->asset);
    // Null while no digest is filled in: the unset one is no build's.
    view.sha256 = state.node_release_settings().configured_sha256(target->asset);
  }
  if (const auto program = node_setup::installed(state.data_dir())) {
    view.installed = true;
    view.path = program->string();
  }
  // Only the poll needs the lock; the log is read once it is let go.
  std::optional<std::filesystem::path> log;
  state.with_managed([&](ManagedHandle& handle) {
    // With no handle, `running` stays false and the URL, process id and log stay null. A handle
    // whose process has ended still fills those three in, so `running` is what tells the cases
    // apart.
    if (!handle) return;
    view.running = handle->running();
    view.rpc_url = handle->url();
    view.pid = static_cast<std::uint32_t>(handle->pid());
    // The path is copied out because the handle must not be used once the lock is released, when
    // another command may replace it.
    log = handle->log();
  });
  if (log) view.log = managed_node::tail_file(*log, LOG_LINES);
  view.network = state.network_settings();
  return view;
}

bool progress_due(std::uint64_t last, std::uint64_t received, std::optional<std::uint64_t> total) {
  // The subtraction is unsigned, so `received` must not be below `last`. With a total of 1500000
  // and nothing sent yet, 1048576 is reported, 1300000 is not (251424 further), and 1500000 is,
  // because it equals the total. Without an announced total, a last piece shorter than a step is
  // not reported.
  return received - last >= PROGRESS_STEP || (total && received == *total);
}

namespace {

using PeerList = tl::expected<std::vector<bitnames::Peer>, bitnames::Error>;

// A pass on what the node said when asked for its peers.
void dial_unless_peered(const bitnames::RpcClient& client, const PeerList& listed,
                        const std::vector<std::string>& peers) {
  // A node that cannot say counts as one without peers.
  if (listed && !listed->empty()) return;
  // Every address is tried; one that fails is logged and does not keep the later ones from being
  // dialled.
  for (const std::string& peer : peers) {
    if (auto dialled = client.connect_peer(peer); dialled) {
      VORN_LOG_INFO(NODESETUP_LOG_TARGET, "dialled peer={}", peer);
    } else {
      VORN_LOG_WARN(NODESETUP_LOG_TARGET, "could not reach peer peer={} err={}", peer, dialled.error().display());
    }
  }
}

}  // namespace

void dial_when_alone(const bitnames::RpcClient& client, const std::vector<std::string>& peers) {
  dial_unless_peered(client, client.list_peers(), peers);
}

runtime::TaskThread keep_peered(NodeClient client, std::vector<std::string> peers, runtime::Clock::duration period,
                                runtime::Clock::duration answer_poll) {
  // The client and the peers are moved into the closure and the durations copied, so the task does
  // not depend on the caller's variables after this function returns.
  return runtime::TaskThread("peer-keeping", [client = std::move(client), peers = std::move(peers), period,
                                              answer_poll](std::stop_token stop) {
    // A node just spawned is not listening yet: the first pass waits until
    // it lists its peers, asking every answer_poll, and is made after one
    // period at the latest (dialling then, as for a node that cannot say).
    const runtime::Clock::time_point began = runtime::Clock::now();
    const runtime::Clock::time_point latest = began + period;
    PeerList listed = client->list_peers();
    while (!listed && runtime::Clock::now() < latest) {
      // The wait is capped at `latest`, so a long answer_poll cannot push the first pass past it.
      // With the defaults the node is asked about once a second for up to 60 seconds. A false
      // result ends the task without dialling.
      if (!runtime::wait_until(stop, std::min(runtime::Clock::now() + answer_poll, latest))) return;
      listed = client->list_peers();
    }
    // list_peers is not given the stop token, so a stop that came during the call is noticed here,
    // before any peer is dialled.
    if (stop.stop_requested()) return;
    // Uses the answer the loop ended with instead of asking again; if that is still an error, the
    // peers are dialled.
    dial_unless_peered(*client, listed, peers);
    // The first pass was just made, so the periodic ones are given a start one period from now.
    // Each of them asks for a fresh peer list.
    runtime::run_periodic(
        stop, period, [&](std::uint64_t) { dial_when_alone(*client, peers); }, runtime::wait_until,
        runtime::Clock::now() + period);
  });
}

namespace {

constexpr std::string_view NOT_INSTALLED = "There is no node installed yet. Set one up first.";

std::string io_text(const util::FileError& error) {
  // The system's text is preferred; an error without a code falls back on its own message.
  return error.code ? error.code.message() : error.message;
}

CommandResult<ManagedNode> install(AppState& state, const EventBus* events) {
  // The byte count of the last report, shared with the callback by reference so that it lasts from
  // one call to the next.
  std::uint64_t last = 0;
  const auto progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!progress_due(last, received, total)) return;
    // Without an event bus the install runs the same, only silently. The event carries a pair, the
    // bytes received and the total, with null for an unknown total.
    if (events) events->emit(events::NODE_INSTALL_PROGRESS, OrderedJson::array({received, or_null(total)}));
    last = received;
  };
  auto installed = node_setup::install(state.data_dir(), state.node_release_settings(), progress);
  if (!installed) return tl::unexpected(to_command_error(installed.error()));
  return describe(state);
}

CommandResult<ManagedNode> start(AppState& state, const Options& options) {
  const auto program = node_setup::installed(state.data_dir());
  if (!program) return tl::unexpected(CommandError(ErrorKind::not_found, std::string(NOT_INSTALLED)));
  // Read once, so the process is started with the same settings whose peers are dialled below.
  const settings::NetworkSettings network = state.network_settings();

  // Checking, starting and storing under one hold of the lock: two starts at
  // once launch one process.
  std::optional<util::FileError> failure;
  std::optional<std::string> started_url;
  state.with_managed([&](ManagedHandle& handle) {
    // `started_url` stays empty on this path, so a node that is already running leaves the saved
    // connection alone.
    if (handle && handle->running()) return;
    auto started = managed_node::start(*program, state.data_dir() / "node" / "data", network);
    if (!started) {
      failure = std::move(started.error());
      return;
    }
    // Must come before `*started` is moved into the new handle below.
    started_url = started->url();
    // A handle left from an ended run is only reaped as it goes.
    handle = std::make_shared<managed_node::Managed>(std::move(*started));
  });
  if (failure) {
    return tl::unexpected(CommandError::internal(fmt::format("The node would not start: {}", io_text(*failure))));
  }

  if (started_url) {
    // Starts from the saved settings and replaces only the URL, so the other node settings are
    // kept; no secret is passed along with them.
    settings::NodeSettings node = state.node_settings();
    node.url = *started_url;
    if (auto saved = state.save_node_settings(std::move(node), std::nullopt); !saved) {
      return tl::unexpected(std::move(saved.error()));
    }
  }

  // Also when the node was already running: every start adds one task.
  if (!network.peers.empty()) {
    // Asked for after the new URL has been saved, since the task has to talk to the node just
    // started. If no client can be built, the start still succeeds, only without peer keeping.
    if (auto client = state.rpc()) {
      state.keep_task(keep_peered(std::move(*client), network.peers, options.peer_period, options.peer_answer_poll));
    }
  }
  return describe(state);
}

CommandResult<ManagedNode> stop(AppState& state) {
  state.stop_managed();
  // And one an earlier run of the app started and left running.
  if (const auto program = node_setup::installed(state.data_dir())) {
    // The data directory has to be the same path that start passes to managed_node::start, or the
    // earlier process would be looked for in the wrong place.
    managed_node::end_earlier(*program, state.data_dir() / "node" / "data");
  }
  return describe(state);
}

CommandResult<ManagedNode> save_network(AppState& state, NetworkUpdate update) {
  // start reads these settings when it runs, so a process spawned earlier still has the ones it
  // was given.
  if (auto saved = state.save_network_settings(std::move(update.network)); !saved) {
    return tl::unexpected(std::move(saved.error()));
  }
  return describe(state);
}

}  // namespace

}  // namespace nodesetup

void register_nodesetup(Registry& registry, nodesetup::Options options) {
  using nodesetup::ManagedNode;
  using nodesetup::NetworkUpdate;
  registry.add("managed_node_status",
               with_state([](AppState& state) -> CommandResult<ManagedNode> { return nodesetup::describe(state); }));
  // Registered without with_state because it needs the event bus from the context as well, and so
  // it checks for a missing state itself.
  registry.add("managed_node_install", [](const CommandContext& context) -> CommandResult<ManagedNode> {
    if (!context.state) return tl::unexpected(CommandError::internal("Vorn has not started yet."));
    // The pointer may be null, which install accepts. The call returns only when the install has
    // ended; until then the progress events are the sign of life.
    return nodesetup::install(*context.state, context.events.get());
  });
  // `options` is captured by value, as the handler is called after this function has returned.
  registry.add("managed_node_start",
               with_state([options](AppState& state) { return nodesetup::start(state, options); }));
  registry.add("managed_node_stop", with_state([](AppState& state) { return nodesetup::stop(state); }));
  registry.add("save_network_settings", with_state([](AppState& state, NetworkUpdate update) {
                 return nodesetup::save_network(state, std::move(update));
               }),
               arg<NetworkUpdate>("update"));
}

}  // namespace vorn::app::commands
