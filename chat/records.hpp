#pragma once

// Signed endpoint records and the transport: the record of the own endpoint,
// and the dialable address a record fetched from a hub gives once its
// signature holds.

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "chat/chat.hpp"
#include "chat/error.hpp"
#include "chat/p2p/address.hpp"
#include "chat/p2p/endpoint.hpp"
#include "core/hub/records.hpp"

namespace vorn::chat {

// The signed record of where the endpoint can be reached now: its id, its
// direct addresses in ascending order (IPv4 before IPv6, then address, then
// port), its first relay URL, the time given and the Ed25519 signature of
// `key` over the record's text as 128 lowercase hex digits. `key` must be the
// one the endpoint was started with (Chat::secret_key); a record signed with
// another fails every check.
core::hub::EndpointRecord describe(const p2p::Endpoint& endpoint, const SecretKey& key, std::uint64_t at_ms);
// The same from an addressing as the endpoint reports it.
core::hub::EndpointRecord describe(const p2p::EndpointAddr& addressing, const SecretKey& key, std::uint64_t at_ms);

// The address to dial for a record from a directory: none for an id that
// names no key (silently), for a signature that does not hold (one warning),
// and when no address or relay URL in it reads. Addresses and the relay URL
// that do not read are skipped.
std::optional<p2p::EndpointAddr> addr_from_record(const core::hub::EndpointRecord& record);

// Reads an endpoint id as the directory does (white space around it ignored;
// 64 lowercase hex digits, or unpadded Base32 of either case). Fails with
// ChatError::BadEndpointId carrying the input untrimmed.
tl::expected<p2p::EndpointId, ChatError> parse_endpoint_id(std::string_view text);

}  // namespace vorn::chat
