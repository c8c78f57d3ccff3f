#pragma once

// The own hub commands: `own_hub_status`, `own_hub_start`, `own_hub_stop`,
// `own_hub_use` and `save_own_hub_settings`. All five answer with the same
// view of the hub (OwnHub). Starts follow each other: a start that finds the
// hub running answers its status and changes nothing. A running hub keeps
// the settings it was started with; saved settings apply from the next
// start. None of them logs anything.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "app/dispatch/command_registry.hpp"
#include "app/state/settings.hpp"
#include "app/state/state.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

namespace ownhub {

inline constexpr std::string_view NOT_RUNNING = "The hub is not running.";

// The reply of every own hub command.
struct OwnHub {
  bool running = false;                 // a hub is held and still serving
  std::optional<std::string> url;       // "http://{bound address}" while a hub is held
  std::optional<std::string> data_dir;  // its data folder while a hub is held
  // A hub is held and the chat hub list holds its listed address exactly.
  bool in_use = false;
  settings::OwnHubSettings settings;
};

// {"running", "url", "data_dir", "in_use", "settings"}, every key always there.
void to_json(util::json::OrderedJson& json, const OwnHub& view);

// The argument "update" of `save_own_hub_settings`: {"hub": {...}} or
// [{...}]; other members are ignored.
struct OwnHubUpdate {
  settings::OwnHubSettings hub;

  static tl::expected<OwnHubUpdate, util::json::JsonError> from_json(const util::json::Json& value);
};

// The hub as it stands.
OwnHub describe(AppState& state);

}  // namespace ownhub

// Registers the five own hub commands.
void register_ownhub(Registry& registry);

}  // namespace vorn::app::commands
