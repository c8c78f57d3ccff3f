/*
 * Starts the relay server from two texts: the host comes from the hub's bind address, the port
 * from the relay URL. If either doesn't parse, nothing is started.
 */
#include "hub/relay.hpp"

#include <fmt/format.h>

namespace vorn::hub {

tl::expected<chat::p2p::relay::Server, std::string> host_relay(std::string_view bind_host, std::string_view relay_url) {
  const auto url = chat::p2p::RelayUrl::parse(relay_url);
  if (!url) return tl::unexpected(fmt::format("`{}` is not a relay URL (vorn-relay://host:port)", relay_url));
  const auto at = chat::p2p::SocketAddr::parse(fmt::format("{}:{}", bind_host, url->port()));
  if (!at) return tl::unexpected(fmt::format("cannot run the relay on `{}`", bind_host));
  return chat::p2p::relay::Server::start(*at, *url);
}

}  // namespace vorn::hub
