#include "app/commands/node.hpp"

#include <utility>

#include <fmt/format.h>

namespace vorn::app::commands {

namespace {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

constexpr std::string_view UPDATE_EXPECTATION = "struct SettingsUpdate";

}  // namespace

SettingsView SettingsView::of(const settings::Settings& settings,
                              const secrets::SecretStore& store) {
  return SettingsView{
      .node = settings.node,
      .profiles = settings.profiles,
      .chat = settings.chat,
      .has_secret = store.secret().has_value(),
      .secret_storage = store.storage(),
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
  auto secret = reader.optional<std::string>("secret");
  if (!secret) return tl::unexpected(std::move(secret.error()));
  return SettingsUpdate{std::move(*node), std::move(*secret)};
}

std::optional<std::string> secret_for_test(const SettingsUpdate& update,
                                           const std::optional<std::string>& held) {
  if (update.secret) return update.secret;
  if (update.node.auth_kind == settings::AuthKind::None) return std::nullopt;
  return held;
}

}  // namespace vorn::app::commands
