/*
 * Builds the client configuration from a node section: an unusable address ends the call first,
 * then the clamped time-out and the credentials are filled in.
 */
#include "app/state/settings.hpp"

#include <utility>

namespace vorn::app::settings {

tl::expected<bitnames::ClientConfig, bitnames::Error> NodeSettings::client_config(
    std::optional<std::string_view> secret) const {
  auto config = bitnames::ClientConfig::create(url);
  if (!config) return tl::unexpected(std::move(config.error()));
  config->timeout = effective_timeout();
  // An absent secret becomes empty text; without authentication it is dropped.
  std::string text(secret.value_or(std::string_view()));
  switch (auth_kind) {
    case AuthKind::None: config->auth = bitnames::auth::None{}; break;
    case AuthKind::Basic: config->auth = bitnames::auth::Basic{username, std::move(text)}; break;
    case AuthKind::Bearer: config->auth = bitnames::auth::Bearer{std::move(text)}; break;
  }
  return config;
}

}  // namespace vorn::app::settings
