/*
 * Serves the node connection commands: reading and saving the settings, testing unsaved ones, and
 * checking the node in use. Requests arrive as a SettingsUpdate decoded from JSON, and settings go
 * back as a SettingsView, which tells whether a secret is held but not the secret. Saving and
 * testing first put the URL through url_password_refusal. Testing then picks its secret with
 * secret_for_test and probes a client built for that one call, while the check of the node in use
 * probes the client the state hands out.
 */
#include "app/commands/node.hpp"

#include <utility>

#include <fmt/format.h>

#include "app/commands/with_state.hpp"
#include "bitnames-rpc/config.hpp"
#include "app/state/node_client.hpp"
#include "app/commands/node_status.hpp"
#include "bitnames-rpc/url.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

constexpr std::string_view UPDATE_EXPECTATION = "struct SettingsUpdate";

// The node URL as the front end may see it: a password written into it
// (settings from before such URLs were refused) is left out.
std::string url_without_password(const std::string& text) {
  auto url = bitnames::parse_url(util::trim(text));
  // Text that does not parse has no password field to clear. An `@` may mark credentials in it, so
  // such text goes through redact_url_text; without one it is returned untouched.
  if (!url) return text.find('@') == std::string::npos ? text : bitnames::redact_url_text(text);
  if (url->password.empty()) return text;
  url->password.clear();
  return url->href();
}

}  // namespace

std::optional<CommandError> url_password_refusal(const settings::NodeSettings& node) {
  const auto url = bitnames::parse_url(util::trim(node.url));
  // A URL that does not parse is not refused here: this check only speaks of a password it can see
  // in the parsed form.
  if (!url || url->password.empty()) return std::nullopt;
  return CommandError(ErrorKind::config,
                      "The node URL holds a password: leave it out of the URL and put it in the password field, "
                      "where it is kept in the keychain.");
}

SettingsView SettingsView::of(SettingsSnapshot snapshot) {
  // Done before the parts are moved out, so the view is built from the stripped URL.
  snapshot.settings.node.url = url_without_password(snapshot.settings.node.url);
  // `default_url` comes from a default-constructed NodeSettings, so it does not depend on what is
  // stored.
  return SettingsView{
      .node = std::move(snapshot.settings.node),
      .profiles = std::move(snapshot.settings.profiles),
      .chat = std::move(snapshot.settings.chat),
      .has_secret = snapshot.has_secret,
      .secret_storage = snapshot.secret_storage,
      .default_url = settings::NodeSettings{}.url,
  };
}

void to_json(OrderedJson& json, const SettingsView& view) {
  json = OrderedJson::object();
  json["node"] = view.node.to_json();
  json["profiles"] = view.profiles.to_json();
  json["chat"] = view.chat.to_json();
  json["has_secret"] = view.has_secret;
  json["secret_storage"] = view.secret_storage;
  json["default_url"] = view.default_url;
}

tl::expected<SettingsUpdate, JsonError> SettingsUpdate::from_json(const Json& value) {
  if (value.is_array()) {
    // The array form is positional and needs exactly two elements: `[node]` is refused with length
    // 1, while `[node, null]` is accepted and gives no secret.
    if (value.size() != 2) {
      return tl::unexpected(util::json::invalid_length(
          value.size(), fmt::format("{} with 2 elements", UPDATE_EXPECTATION)));
    }
    auto node = settings::NodeSettings::from_json(value[0]);
    if (!node) return tl::unexpected(std::move(node.error()));
    auto secret = util::json::decode<std::optional<std::string>>(value[1]);
    if (!secret) return tl::unexpected(std::move(secret.error()));
    return SettingsUpdate{std::move(*node), std::move(*secret)};
  }
  const util::json::ObjectReader reader(value, std::string(UPDATE_EXPECTATION));
  auto node = reader.required<settings::NodeSettings>("node");
  if (!node) return tl::unexpected(std::move(node.error()));
  // Here the secret may be left out altogether, unlike in the array form; one that cannot be
  // decoded is still an error.
  auto secret = reader.optional<std::string>("secret");
  if (!secret) return tl::unexpected(std::move(secret.error()));
  return SettingsUpdate{std::move(*node), std::move(*secret)};
}

namespace {

std::uint16_t port_of(const bitnames::Url& url) {
  if (url.port) return *url.port;
  return url.scheme == "https" ? 443 : 80;
}

// Both texts are usable node addresses with the same scheme, host and port.
bool same_node_address(std::string_view a, std::string_view b) {
  const auto first = bitnames::transport::parse_endpoint(a);
  const auto second = bitnames::transport::parse_endpoint(b);
  // False when either text is not a usable endpoint, which makes secret_for_test withhold the held
  // secret. User names and paths are not compared.
  return first && second && first->scheme == second->scheme && first->host == second->host &&
         port_of(*first) == port_of(*second);
}

}  // namespace

std::optional<std::string> secret_for_test(const SettingsUpdate& update,
                                           const std::optional<std::string>& held,
                                           std::string_view saved_url) {
  // A secret in the update is returned before the authentication kind is looked at, so the kind
  // only decides about the held one.
  if (update.secret) return update.secret;
  if (update.node.auth_kind == settings::AuthKind::None) return std::nullopt;
  if (!same_node_address(update.node.url, saved_url)) return std::nullopt;
  return held;
}

namespace {

CommandResult<SettingsView> get_settings(const AppState& state) {
  return SettingsView::of(state.settings_snapshot());
}

CommandResult<SettingsView> save_settings(AppState& state, SettingsUpdate update) {
  // Checked before the update is moved from, so a refused URL changes nothing in the state.
  if (auto refused = url_password_refusal(update.node)) return tl::unexpected(std::move(*refused));
  if (auto saved = state.save_node_settings(std::move(update.node), std::move(update.secret)); !saved) {
    return tl::unexpected(std::move(saved.error()));
  }
  // Read back from the state instead of echoing the update, so the reply shows whether a secret is
  // held after the save and where.
  return get_settings(state);
}

// Probes a client of its own, built from the update; the state is only read
// for the saved node's address and its secret, and nothing is stored.
CommandResult<NodeStatus> test_connection(const AppState& state, const SettingsUpdate& update) {
  if (auto refused = url_password_refusal(update.node)) return tl::unexpected(std::move(*refused));
  // The URL and the secret come from one call, so the held secret is judged against the address it
  // was read with.
  const NodeConnection saved = state.node_connection();
  auto client = build_client(update.node, secret_for_test(update, saved.secret, saved.node.url));
  if (!client) return tl::unexpected(std::move(client.error()));
  // A node that does not answer is still a successful command: the failure is inside the
  // NodeStatus. Only a refused URL or a client that cannot be built gives a command error.
  return probe(**client);
}

// The probe works on its own reference to the client, so a save meanwhile
// leaves this check on the client it started with.
CommandResult<NodeStatus> node_status(const AppState& state) {
  auto client = state.rpc();
  if (!client) return tl::unexpected(std::move(client.error()));
  return probe(**client);
}

}  // namespace

void register_node(Registry& registry) {
  registry.add("get_settings", with_state([](AppState& state) { return get_settings(state); }));
  registry.add("save_settings", with_state([](AppState& state, SettingsUpdate update) {
                 return save_settings(state, std::move(update));
               }),
               arg<SettingsUpdate>("update"));
  registry.add("test_connection", with_state([](AppState& state, SettingsUpdate update) {
                 return test_connection(state, update);
               }),
               arg<SettingsUpdate>("update"));
  registry.add("node_status", with_state([](AppState& state) { return node_status(state); }));
}

}  // namespace vorn::app::commands
