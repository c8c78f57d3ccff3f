#include "app/state/conversation_locks.hpp"

namespace vorn::app {

ConversationLocks::Guard ConversationLocks::lock(std::string_view name) {
  Map::iterator entry;
  {
    std::lock_guard guard(map_mutex_);
    entry = entries_.find(name);
    if (entry == entries_.end()) entry = entries_.try_emplace(std::string(name)).first;
    ++entry->second.users;
  }
  // The map's mutex is released before the wait: other names go on meanwhile.
  entry->second.mutex.lock();
  return Guard(this, entry);
}

void ConversationLocks::release(Map::iterator entry) {
  entry->second.mutex.unlock();
  std::lock_guard guard(map_mutex_);
  if (--entry->second.users == 0) entries_.erase(entry);
}

std::size_t ConversationLocks::size() const {
  std::lock_guard guard(map_mutex_);
  return entries_.size();
}

}  // namespace vorn::app
