#pragma once

// The JSON form of keys inside stored key pairs and sessions: an array of
// exactly 32 integers from 0 to 255, in byte order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/bytes.hpp"
#include "util/json.hpp"

namespace vorn::core::ratchet::detail {

util::json::OrderedJson key_array(util::ByteView bytes);
// The same array appended as compact text.
void append_key_array(std::string& out, util::ByteView bytes);

// Reads `value` into `into`; anything but 32 integers in 0-255 fails.
tl::expected<void, util::json::JsonError> read_key(const util::json::Json& value,
                                                   std::span<std::uint8_t, 32> into);

// The same for a member that must be there.
tl::expected<void, util::json::JsonError> read_required_key(const util::json::ObjectReader& reader,
                                                            std::string_view key,
                                                            std::span<std::uint8_t, 32> into);

}  // namespace vorn::core::ratchet::detail
