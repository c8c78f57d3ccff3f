#include "hub/budget.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

namespace vorn::hub {

void SourceBudget::refill(Bucket& bucket, std::uint64_t now_ms) const {
  if (now_ms <= bucket.since_ms || refill_ms_ == 0) {
    if (refill_ms_ == 0) bucket.used = 0;
    return;
  }
  const std::uint64_t back = (now_ms - bucket.since_ms) / refill_ms_;
  if (back >= bucket.used) {
    bucket.used = 0;
    bucket.since_ms = now_ms;
  } else {
    bucket.used -= back;
    bucket.since_ms += back * refill_ms_;
  }
}

bool SourceBudget::take(std::string_view source, std::uint64_t now_ms) {
  const std::lock_guard guard(mutex_);
  if (buckets_.size() >= PRUNE_AT) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      refill(it->second, now_ms);
      it = it->second.used == 0 ? buckets_.erase(it) : std::next(it);
    }
  }
  auto [it, fresh] = buckets_.try_emplace(std::string(source), Bucket{0, now_ms});
  Bucket& bucket = it->second;
  if (!fresh) refill(bucket, now_ms);
  if (bucket.used >= burst_) return false;
  if (bucket.used == 0) bucket.since_ms = now_ms;
  ++bucket.used;
  return true;
}

std::string source_key(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return fmt::format("{}.{}.{}.{}", v6.s6_addr[12], v6.s6_addr[13], v6.s6_addr[14], v6.s6_addr[15]);
    }
    std::array<std::uint8_t, 16> network{};
    std::copy_n(v6.s6_addr, 8, network.begin());
    char shown[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, network.data(), shown, sizeof shown);
    return fmt::format("{}/64", shown);
  }
  return text;
}

}  // namespace vorn::hub
