#pragma once

// Churn against a relay on loopback: clients from many source addresses
// that each keep one link open, close it as soon as the greeting arrives and
// open the next at once, and meanwhile one client from another address
// that registers again and again. Bounded in count and in time.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/latency.hpp"

namespace vorn::testing {

struct ChurnOutcome {
  // How many of the honest client's registrations came through (each: the
  // greeting, its answer and a ping answered), and what each took.
  int registered = 0;
  int tries = 0;
  std::vector<std::chrono::milliseconds> took;
  // Links the attackers opened, in all.
  std::uint64_t attack_links = 0;
  std::chrono::milliseconds attack_time{0};
};

// The relay listens on 127.0.0.1:`port` as `relay_url`. The attackers
// churn from `sources` (127.0.0.0/8 addresses, one client each) for a
// second, then `honest` (another address) registers `tries` times, one
// after another, while they go on.
ChurnOutcome churn_and_register(int port, const std::string& relay_url, const std::vector<std::string>& sources,
                                const std::string& honest, int tries);

}  // namespace vorn::testing
