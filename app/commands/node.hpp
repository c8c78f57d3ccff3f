#pragma once

// The node connection commands: `get_settings` shows the stored connection
// settings, `save_settings` stores new ones, `test_connection` checks
// settings that have not been saved and `node_status` checks the node in use.
// The node secret (password or bearer token) never leaves the back end: the
// settings view only says whether one is held and where it is kept.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/dispatch/command_registry.hpp"
#include "app/secrets/node_secret.hpp"
#include "app/state/settings.hpp"
#include "app/state/state.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

// Registers `get_settings`, `save_settings`, `test_connection` and
// `node_status`.
void register_node(Registry& registry);

// The reply of `get_settings` and `save_settings`.
struct SettingsView {
  settings::NodeSettings node;
  settings::ProfileSettings profiles;
  settings::ChatSettings chat;
  bool has_secret = false;  // a node secret is held in memory
  secrets::SecretStorage secret_storage = secrets::SecretStorage::SessionOnly;
  std::string default_url;  // the node address to go back to

  // The view of the settings and the secret store as the state holds them.
  static SettingsView of(SettingsSnapshot snapshot);
};

// {"node", "profiles", "chat", "has_secret", "secret_storage", "default_url"}.
void to_json(util::json::OrderedJson& json, const SettingsView& view);

// The argument "update" of `save_settings` and `test_connection`: a node
// section and perhaps a secret. Read from {"node", "secret"} (other members
// ignored) or from [node, secret]; an absent secret and null both mean that
// none is given.
struct SettingsUpdate {
  settings::NodeSettings node;
  std::optional<std::string> secret;

  static tl::expected<SettingsUpdate, util::json::JsonError> from_json(const util::json::Json& value);
};

// The secret a connection test uses: the one given; else none without
// authentication; else the one held, but only when the tested URL has the
// scheme, host and port of `saved_url` (the saved node's address; a port left
// out counts as the scheme's default). A held password or token thus never
// goes to a host the user did not save it for.
std::optional<std::string> secret_for_test(const SettingsUpdate& update,
                                           const std::optional<std::string>& held,
                                           std::string_view saved_url);

// Why a node URL may not be stored or tried: a password written into it
// (kind config), which belongs in the password field and so in the keychain.
std::optional<CommandError> url_password_refusal(const settings::NodeSettings& node);

}  // namespace vorn::app::commands
