#pragma once

#include <cstdint>

namespace vorn::util {

// Milliseconds since the Unix epoch: whole seconds times 1000 plus the
// sub-second nanoseconds divided by 1,000,000 (remainder dropped); 0 when the
// system clock reads earlier than the epoch. Every `_ms` field written by the
// application comes from here.
std::uint64_t now_ms();

}  // namespace vorn::util
