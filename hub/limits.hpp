#pragma once

#include <cstdint>

namespace vorn::hub {

// How far a signed request's or a published record's time may lie from the
// hub's clock, either way.
inline constexpr std::uint64_t CLOCK_WINDOW_MS = 600000;

}  // namespace vorn::hub
