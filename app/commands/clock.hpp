#pragma once

#include <cstdint>

#include "util/time.hpp"

namespace vorn::app::commands {

// The time source of every `_ms` field the command layer writes.
inline std::uint64_t now_ms() { return util::now_ms(); }

}  // namespace vorn::app::commands
