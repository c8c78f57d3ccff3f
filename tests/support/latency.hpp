#pragma once

// What a run of an honest client's requests took, beside an attack.

#include <algorithm>
#include <chrono>
#include <vector>

namespace vorn::testing {

// The 99th percentile of the times, in milliseconds (0 for none).
inline long p99_ms(std::vector<std::chrono::milliseconds> took) {
  if (took.empty()) return 0;
  std::sort(took.begin(), took.end());
  return static_cast<long>(took[std::min(took.size() - 1, took.size() * 99 / 100)].count());
}

}  // namespace vorn::testing
