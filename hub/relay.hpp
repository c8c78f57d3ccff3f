#pragma once

// The relay a hub announces, run beside it: the relay server on the hub's
// bind address at the port of the relay URL.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "chat/p2p/relay.hpp"

namespace vorn::hub {

// `bind_host` as the hub binds it (an IPv6 address in brackets), `relay_url`
// a vorn-relay://host:port URL. Fails with a text.
tl::expected<chat::p2p::relay::Server, std::string> host_relay(std::string_view bind_host, std::string_view relay_url);

}  // namespace vorn::hub
