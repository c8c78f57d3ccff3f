#pragma once

// What one source address may do per time: a bucket of `burst` takings per
// address, refilled by one every `refill_ms`. Addresses whose buckets are
// full again are forgotten, so that the table stays small.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Bytes in flight, shared by every request: at most `total` together, and
// at most `per_source` held by one source. What a request holds is a Hold,
// given back when it goes.
class ByteBudget {
 public:
  ByteBudget(std::size_t total, std::size_t per_source) : total_(total), per_source_(per_source) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  class Hold {
   public:
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    std::size_t bytes() const { return bytes_; }
    // Takes `more` bytes, waiting at most `wait` for room: false, and
    // nothing taken, when none came in time (at once when they can never
    // fit).
    bool grow(std::size_t more, std::chrono::milliseconds wait);
    // Holds exactly `bytes` from now on: what is over is given back, what is
    // missing taken even past the budget (for an answer already made).
    void settle(std::size_t bytes);

   private:
    friend class ByteBudget;
    Hold(ByteBudget& budget, std::string source) : budget_(budget), source_(std::move(source)) {}
    ByteBudget& budget_;
    std::string source_;
    std::size_t bytes_ = 0;
  };

  // An empty hold for the source. Any thread.
  std::unique_ptr<Hold> hold(std::string source) { return std::unique_ptr<Hold>(new Hold(*this, std::move(source))); }

  std::size_t total() const { return total_; }
  std::size_t per_source() const { return per_source_; }
  // Held now, and the most ever held at once.
  std::size_t in_flight() const;
  std::size_t peak() const;

 private:
  void give_back(const std::string& source, std::size_t bytes);
  void take(const std::string& source, std::size_t bytes);  // the caller holds the mutex

  const std::size_t total_;
  const std::size_t per_source_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::unordered_map<std::string, std::size_t> by_source_;
};

// Whom a request counts against: an IPv4 address as it is (also one mapped
// into IPv6), an IPv6 address by its /64 network, the block one client
// commonly holds whole; any other text as it is.
std::string source_key(std::string_view address);

}  // namespace vorn::hub
