/*
 * Starts, stops and describes the single hub that the application state can hold. The handle is
 * read or swapped in short with_hub steps under the state's lock, while starting and ending a hub
 * happen outside them, so that slow work does not block other users of the state. On success each
 * command answers through describe, which reads the state afresh and therefore shows the result of
 * the change.
 */
#include "app/commands/ownhub.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/with_state.hpp"
#include "app/node/managed_hub.hpp"

namespace vorn::app::commands {

namespace ownhub {

namespace {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

constexpr std::string_view UPDATE_EXPECTATION = "struct OwnHubUpdate";

// What the commands read of a held hub, under the state's lock.
struct Held {
  bool running = false;
  std::string url;
  std::string listed_url;
  std::string data_dir;
};

// Copies the values out, so callers need neither the lock nor the handle afterwards. The result is
// empty only when no hub is held; one that has stopped serving but is still held comes back with
// running false.
std::optional<Held> held(AppState& state) {
  return state.with_hub([](OwnHubHandle& hub) -> std::optional<Held> {
    if (!hub) return std::nullopt;
    return Held{hub->running(), hub->url(), hub->listed_url(), hub->data_dir().string()};
  });
}

// Ends a hub taken out of the state, away from the state's lock.
void end_hub(OwnHubHandle hub) {
  if (hub) hub->end();
}

}  // namespace

void to_json(OrderedJson& json, const OwnHub& view) {
  json = OrderedJson::object();
  json["running"] = view.running;
  json["url"] = view.url ? OrderedJson(*view.url) : OrderedJson(nullptr);
  json["data_dir"] = view.data_dir ? OrderedJson(*view.data_dir) : OrderedJson(nullptr);
  json["in_use"] = view.in_use;
  json["settings"] = view.settings.to_json();
}

tl::expected<OwnHubUpdate, JsonError> OwnHubUpdate::from_json(const Json& value) {
  if (value.is_array()) {
    // The array form must have exactly one element: [] is refused with length 0 and [a, b] with
    // length 2, where the object form passes over extra members.
    if (value.size() != 1) {
      return tl::unexpected(
          util::json::invalid_length(value.size(), fmt::format("{} with 1 element", UPDATE_EXPECTATION)));
    }
    auto hub = settings::OwnHubSettings::from_json(value[0]);
    if (!hub) return tl::unexpected(std::move(hub.error()));
    return OwnHubUpdate{std::move(*hub)};
  }
  const util::json::ObjectReader reader(value, std::string(UPDATE_EXPECTATION));
  auto hub = reader.required<settings::OwnHubSettings>("hub");
  if (!hub) return tl::unexpected(std::move(hub.error()));
  return OwnHubUpdate{std::move(*hub)};
}

OwnHub describe(AppState& state) {
  OwnHub view;
  if (const auto hub = held(state)) {
    view.running = hub->running;
    view.url = hub->url;
    view.data_dir = hub->data_dir;
    const auto hubs = state.chat_settings().hubs;
    view.in_use = std::find(hubs.begin(), hubs.end(), hub->listed_url) != hubs.end();
  }
  view.settings = state.own_hub_settings();
  return view;
}

namespace {

CommandResult<OwnHub> start(AppState& state) {
  // Held until the function returns, through the launch itself. Otherwise two callers could both
  // find no running hub and each launch one. With it, the second waits, finds the first one's hub
  // running and answers its status.
  const auto guard = state.own_hub_start_guard();
  // A hub that is held but no longer running does not count, so the start goes on and replaces it.
  const bool running = state.with_hub([](OwnHubHandle& hub) { return hub && hub->running(); });
  if (running) return describe(state);

  const settings::OwnHubSettings settings = state.own_hub_settings();
  const NodeConnection node = state.node_connection();
  const bool allow_private = state.profile_settings().allow_private;
  auto started = managed_hub::start(settings, node, allow_private, state.data_dir());
  if (!started) {
    return tl::unexpected(CommandError::internal(fmt::format("The hub would not start: {}", started.error())));
  }
  auto handle = std::make_shared<managed_hub::Running>(std::move(*started));
  // A hub held before has stopped serving; it is ended once out of the lock.
  end_hub(state.with_hub([&](OwnHubHandle& hub) { return std::exchange(hub, std::move(handle)); }));
  return describe(state);
}

CommandResult<OwnHub> stop(AppState& state) {
  // The exchange leaves null in the state and finishes before end_hub is entered, so the hub ends
  // outside the lock. With no hub held the old handle is null, end_hub does nothing and the stop
  // still succeeds.
  end_hub(state.with_hub([](OwnHubHandle& hub) { return std::exchange(hub, nullptr); }));
  return describe(state);
}

CommandResult<OwnHub> use(AppState& state, bool use_it) {
  const auto hub = held(state);
  if (!hub) return tl::unexpected(CommandError(ErrorKind::not_found, std::string(NOT_RUNNING)));
  settings::ChatSettings chat = state.chat_settings();
  // Erasing first keeps the address from appearing twice and lets it move to the front. From [a,
  // own, b], use_it true gives [own, a, b] and false gives [a, b].
  std::erase(chat.hubs, hub->listed_url);
  if (use_it) chat.hubs.insert(chat.hubs.begin(), hub->listed_url);
  if (auto saved = state.save_chat_settings(std::move(chat)); !saved) return tl::unexpected(std::move(saved.error()));
  return describe(state);
}

CommandResult<OwnHub> save_settings(AppState& state, OwnHubUpdate update) {
  if (auto saved = state.save_own_hub_settings(std::move(update.hub)); !saved) {
    return tl::unexpected(std::move(saved.error()));
  }
  return describe(state);
}

}  // namespace

}  // namespace ownhub

void register_ownhub(Registry& registry) {
  using ownhub::OwnHub;
  using ownhub::OwnHubUpdate;
  registry.add("own_hub_status",
               with_state([](AppState& state) -> CommandResult<OwnHub> { return ownhub::describe(state); }));
  registry.add("own_hub_start", with_state([](AppState& state) { return ownhub::start(state); }));
  registry.add("own_hub_stop", with_state([](AppState& state) { return ownhub::stop(state); }));
  registry.add("own_hub_use", with_state([](AppState& state, bool use_it) { return ownhub::use(state, use_it); }),
               arg<bool>("useIt"));
  registry.add("save_own_hub_settings", with_state([](AppState& state, OwnHubUpdate update) {
                 return ownhub::save_settings(state, std::move(update));
               }),
               arg<OwnHubUpdate>("update"));
}

}  // namespace vorn::app::commands
