#pragma once

// The check shared by the formats that carry their own Argon2id settings (the
// backup file, the password-encrypted message), made before any key is
// derived from settings read out of a file or a message.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::core {

// Why Argon2 itself would refuse these settings, in its own order and words,
// or nullopt when it takes them.
constexpr std::optional<std::string_view> argon2_refusal(std::uint32_t memory_kib, std::uint32_t passes,
                                                         std::uint32_t lanes) noexcept {
  constexpr std::uint32_t LANE_LIMIT = 0xFFFFFF;  // 2^24 - 1
  if (memory_kib < 8 || std::uint64_t{memory_kib} < 8 * std::uint64_t{lanes}) return "memory cost is too small";
  if (passes == 0) return "time cost is too small";
  if (lanes == 0) return "not enough threads";
  if (lanes > LANE_LIMIT) return "too many threads";
  return std::nullopt;
}

}  // namespace vorn::core
