/*
 * Takes one now_ms() reading between two of the system clock; the bounds are inclusive because all
 * three can fall in the same millisecond.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(NowMs, AgreesWithTheSystemClock) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto now = vorn::util::now_ms();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
