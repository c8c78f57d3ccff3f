#pragma once

// What one source address may do per time: a bucket of `burst` takings per
// address, refilled by one every `refill_ms`. Addresses whose buckets are
// full again are forgotten, so that the table stays small.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorn::hub {

class SourceBudget {
 public:
  SourceBudget(std::uint64_t burst, std::uint64_t refill_ms) : burst_(burst), refill_ms_(refill_ms) {}

  // Takes one from the address's bucket at the hub's clock `now_ms`: false,
  // and nothing taken, when it is empty. Any thread.
  bool take(std::string_view source, std::uint64_t now_ms);

 private:
  struct Bucket {
    std::uint64_t used = 0;  // taken and not yet refilled
    std::uint64_t since_ms = 0;
  };
  // Refills the bucket up to `now_ms`; the caller holds the mutex.
  void refill(Bucket& bucket, std::uint64_t now_ms) const;

  static constexpr std::size_t PRUNE_AT = 4096;
  const std::uint64_t burst_;
  const std::uint64_t refill_ms_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Whom a request counts against: an IPv4 address as it is (also one mapped
// into IPv6), an IPv6 address by its /64 network, the block one client
// commonly holds whole; any other text as it is.
std::string source_key(std::string_view address);

}  // namespace vorn::hub
