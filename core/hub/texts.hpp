#pragma once

// The texts a name signs to prove itself to a hub, the text an endpoint
// record's signature covers, and the keys by which a hub files what it keeps.
// The hub server rebuilds each text from the values of a request with these
// same functions, so both sides sign and check the same bytes.
//
// Every text is UTF-8, its lines joined by a single line feed with none after
// the last; values go in exactly as passed (no trimming, no escaping),
// numbers in plain decimal, lists joined by "," without blanks.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/types.hpp"
#include "core/hub/error.hpp"

namespace vorn::core::hub {

// "vorn mailbox deposit v1\nto: {to}\nfrom: {from}\nat: {at_ms}\nenvelope: {digest}",
// the digest being the BLAKE3 hash of the armored text followed directly by
// the attachment (nothing when there is none), as 64 lowercase hex digits.
std::string deposit_message(std::string_view to, std::string_view from, std::uint64_t at_ms,
                            std::string_view armored, std::optional<std::string_view> attachment);

// "vorn mailbox fetch v1\nname: {name}\nat: {at_ms}"
std::string fetch_message(std::string_view name, std::uint64_t at_ms);

// "vorn mailbox ack v1\nname: {name}\nat: {at_ms}\nids: {ids joined by ","}"
std::string ack_message(std::string_view name, std::uint64_t at_ms, std::span<const std::string> ids);

// "vorn endpoint record v1\nendpoint: {id}\nat: {at_ms}\naddresses: {addresses joined by ","}\nrelay: {relay or "-"}"
std::string endpoint_message(std::string_view endpoint_id, std::uint64_t at_ms,
                             std::span<const std::string> addresses, std::optional<std::string_view> relay_url);

// The hub's id of a stored envelope: the first 16 bytes of the BLAKE3 hash of
// the send time as 8 bytes big-endian, the armored text and the attachment
// (nothing when there is none), as 32 lowercase hex digits. Chat message ids
// are made the same way.
std::string envelope_id(std::string_view armored, std::uint64_t sent_at_ms,
                        std::optional<std::string_view> attachment);

// The key of a name's mailbox. A text that starts with exactly "hash:" names
// the hash itself: the rest, trimmed, is read as a hash (an optional "0x" and
// 64 hex digits of either case), and a rest that is none fails with
// UnknownName carrying the whole text. Any other text is hashed as the name
// it is, byte for byte.
tl::expected<bitnames::BitNameHash, HubError> mailbox_hash(std::string_view name);

// The mailbox name of a name known only by its hash: "hash:" and the 64
// lowercase hex digits. mailbox_hash gives the hash back.
std::string by_hash(const bitnames::BitNameHash& hash);

// Milliseconds since the Unix epoch by the system clock (0 before 1970).
std::uint64_t now_ms();

}  // namespace vorn::core::hub
