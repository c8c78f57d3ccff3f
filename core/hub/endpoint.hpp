#pragma once

// The checks of endpoint ids and endpoint records that need nothing of the
// networking layer: the hub server's directory and the transport share them.

#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "core/hub/error.hpp"
#include "util/bytes.hpp"

namespace vorn::core::hub {

// An endpoint's Ed25519 public key.
using EndpointKey = util::ByteArray<32>;

// Reads an endpoint id: white space around it is ignored; 64 characters are
// lowercase hex digits, any other length unpadded Base32 of either case; the
// 32 bytes must be a valid Ed25519 public key. The error carries the input
// untrimmed.
tl::expected<EndpointKey, BadEndpointId> parse_endpoint_id(std::string_view text);

// Whether `signature` is the signature of the key that `endpoint_id` names
// over `signed_text`. The id is trimmed and read as parse_endpoint_id reads
// it; every leading "0x" of the signature is dropped and the rest must be hex
// digits of either case for exactly 64 bytes; the check is libsodium's strict
// one (weak keys and non-canonical signatures are refused). Every problem
// gives false.
bool verify_record(std::string_view endpoint_id, util::ByteView signed_text, std::string_view signature);

// The key of a record that verify_record accepts, or nothing. A sender checks
// its peer's same record with every message: the last RECORDS_REMEMBERED
// records that held are remembered by a digest of the three texts, and one
// seen again is taken without checking its key and signature once more.
std::optional<EndpointKey> verified_record_key(std::string_view endpoint_id, util::ByteView signed_text,
                                               std::string_view signature);

inline constexpr std::size_t RECORDS_REMEMBERED = 256;

}  // namespace vorn::core::hub
