/*
 * Keeps two kinds of limit per source: takings over time and bytes held at once. SourceBudget runs
 * no timer; it works out the refill from the time passed in whenever a bucket is touched. In
 * ByteBudget, grow waits on freed_ and give_back wakes it, and a source leaves the table when its
 * bytes reach zero.
 */
#include "hub/budget.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <iterator>

#include <fmt/format.h>

namespace vorn::hub {

void SourceBudget::refill(Bucket& bucket, std::uint64_t now_ms) const {
  // A clock that stands still or steps back refills nothing, which also keeps the unsigned
  // subtraction below from wrapping. The zero interval empties the bucket and must return before
  // the division.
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
    // Advances by whole intervals only, so the remainder counts towards the next one: with an
    // interval of 1000, 5 used since 0 and now 2500, 3 stay used and since_ms becomes 2000.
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

ByteBudget::Hold::~Hold() {
  if (bytes_ > 0) budget_.give_back(source_, bytes_);
}

bool ByteBudget::Hold::grow(std::size_t more, std::chrono::milliseconds wait) {
  if (more == 0) return true;
  ByteBudget& b = budget_;
  std::unique_lock lock(b.mutex_);
  const auto fits = [&] {
    const auto it = b.by_source_.find(source_);
    const std::size_t mine = it == b.by_source_.end() ? 0 : it->second;
    return b.used_ + more <= b.total_ && mine + more <= b.per_source_;
  };
  // Refuses at once what waiting cannot help, as this hold's own bytes stay taken meanwhile:
  // holding 80 of 100 per source, 30 more can never fit.
  if (more > b.total_ || bytes_ + more > b.per_source_) return false;
  if (!b.freed_.wait_for(lock, wait, fits)) return false;
  b.take(source_, more);
  bytes_ += more;
  return true;
}

void ByteBudget::Hold::settle(std::size_t bytes) {
  if (bytes < bytes_) {
    budget_.give_back(source_, bytes_ - bytes);
  } else if (bytes > bytes_) {
    const std::lock_guard lock(budget_.mutex_);
    budget_.take(source_, bytes - bytes_);
  }
  bytes_ = bytes;
}

void ByteBudget::take(const std::string& source, std::size_t bytes) {
  used_ += bytes;
  by_source_[source] += bytes;
  peak_ = std::max(peak_, used_);
}

// Takes the mutex itself, so callers must not hold it. All waiters are woken because each waits
// for a different size and source.
void ByteBudget::give_back(const std::string& source, std::size_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    used_ -= std::min(used_, bytes);
    const auto it = by_source_.find(source);
    if (it != by_source_.end()) {
      it->second -= std::min(it->second, bytes);
      if (it->second == 0) by_source_.erase(it);
    }
  }
  freed_.notify_all();
}

std::size_t ByteBudget::in_flight() const {
  const std::lock_guard lock(mutex_);
  return used_;
}

std::size_t ByteBudget::peak() const {
  const std::lock_guard lock(mutex_);
  return peak_;
}

std::string source_key(std::string_view address) {
  std::string text(address);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      return fmt::format("{}.{}.{}.{}", v6.s6_addr[12], v6.s6_addr[13], v6.s6_addr[14], v6.s6_addr[15]);
    }
    std::array<std::uint8_t, 16> network{};
    // Only the first 8 bytes are copied and the rest stay zero, so every address of one /64 gives
    // the same key.
    std::copy_n(v6.s6_addr, 8, network.begin());
    char shown[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, network.data(), shown, sizeof shown);
    return fmt::format("{}/64", shown);
  }
  return text;
}

}  // namespace vorn::hub
