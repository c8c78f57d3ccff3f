#pragma once

// The check shared by the formats that carry their own Argon2id settings (the
// backup file, the password-encrypted message), made before any key is
// derived from settings read out of a file or a message.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::core {

// The most a file or a message may ask of the key derivation. Argon2 reserves
// and zeroes all of its memory before hashing, and without a bound a crafted
// header could ask for terabytes of memory or years of work before its
// passphrase is even tried.
inline constexpr std::uint32_t ARGON2_MAX_MEMORY_KIB = 1024 * 1024;  // 1 GiB
inline constexpr std::uint32_t ARGON2_MAX_PASSES = 16;
inline constexpr std::uint32_t ARGON2_MAX_LANES = 16;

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

// Why settings read from a file or a message are refused: Argon2's own
// limits first, then the bounds above, in the same words for every format
// ("memory cost is too large (Vorn allows at most 1048576 KiB)", "time cost
// is too large (Vorn allows at most 16 passes)", "too many threads (Vorn
// allows at most 16 lanes)"); nullopt when they may be used.
inline std::optional<std::string> key_settings_refusal(std::uint32_t memory_kib, std::uint32_t passes,
                                                       std::uint32_t lanes) {
  if (const auto refusal = argon2_refusal(memory_kib, passes, lanes)) return std::string(*refusal);
  if (memory_kib > ARGON2_MAX_MEMORY_KIB) {
    return fmt::format("memory cost is too large (Vorn allows at most {} KiB)", ARGON2_MAX_MEMORY_KIB);
  }
  if (passes > ARGON2_MAX_PASSES) {
    return fmt::format("time cost is too large (Vorn allows at most {} passes)", ARGON2_MAX_PASSES);
  }
  if (lanes > ARGON2_MAX_LANES) return fmt::format("too many threads (Vorn allows at most {} lanes)", ARGON2_MAX_LANES);
  return std::nullopt;
}

}  // namespace vorn::core
