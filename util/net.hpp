#pragma once

// Socket helpers shared by the servers of our own (the HTTP gate, the relay).

#include <sys/socket.h>

#include <string>

namespace vorn::util {

// Whom a connection from `address` counts against when connections are
// limited per source: its IPv4 address (also when it arrives mapped into
// IPv6), or the /64 network of its IPv6 address, the block one client
// commonly holds whole. Empty for any other family. The text is a key, not
// for display.
std::string source_of(const sockaddr_storage& address);

// The network a connection from `address` comes from, for sharing room out
// among crowds: the /24 of its IPv4 address (also when mapped into IPv6), or
// the /48 of its IPv6 address, which one site commonly holds whole. Empty
// for any other family. A key, like source_of's.
std::string network_of(const sockaddr_storage& address);

}  // namespace vorn::util
