/*
 * Reads the wall clock, which can be set back, so later results may be smaller.
 */
#include "util/time.hpp"

#include <time.h>

namespace vorn::util {

std::uint64_t now_ms() {
  timespec ts{};
  // A failed read also gives 0.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000u;
}

}  // namespace vorn::util
