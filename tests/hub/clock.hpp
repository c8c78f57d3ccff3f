#pragma once

// The fixed clock of the hub's tests: a moment well after any record they
// make, and a day.

#include <cstdint>

namespace vorn::hub::testing {

inline constexpr std::uint64_t NOW = 1'700'000'000'000;
inline constexpr std::uint64_t DAY_MS = 86'400'000;

}  // namespace vorn::hub::testing
