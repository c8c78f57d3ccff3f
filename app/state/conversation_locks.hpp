#pragma once

// The per-conversation locks of the chat service's ratchet work.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace vorn::app {

// One mutex per peer name, serialising the ratchet work of one conversation
// (sealing, opening and the chat commands that touch its session) while
// different conversations run in parallel.
//
// Names are used exactly as given: no trimming, case kept. An entry lives
// only while someone holds or waits for its guard, so the map holds at most
// one entry per conversation in use and does not grow with every name ever
// seen.
class ConversationLocks {
 public:
  class Guard;

  ConversationLocks() = default;
  ConversationLocks(const ConversationLocks&) = delete;
  ConversationLocks& operator=(const ConversationLocks&) = delete;

  // Waits until no other guard of `name` is held and returns one. Never
  // call this while holding the application state's lock.
  Guard lock(std::string_view name);

  // How many names have an entry (a guard held or awaited).
  std::size_t size() const;

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;  // guards held or awaited; changed under `map_mutex_`
  };
  using Map = std::map<std::string, Entry, std::less<>>;

  void release(Map::iterator entry);

  mutable std::mutex map_mutex_;
  Map entries_;  // std::map: iterators and entries stay put while others come and go
};

// Holds one conversation until destroyed (or moved from).
class ConversationLocks::Guard {
 public:
  Guard(Guard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = std::exchange(other.owner_, nullptr);
      entry_ = other.entry_;
    }
    return *this;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { reset(); }

  // The name this guard holds.
  const std::string& name() const { return entry_->first; }

 private:
  friend class ConversationLocks;
  Guard(ConversationLocks* owner, Map::iterator entry) : owner_(owner), entry_(entry) {}

  void reset() {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->release(entry_);
  }

  ConversationLocks* owner_;
  Map::iterator entry_;
};

}  // namespace vorn::app
