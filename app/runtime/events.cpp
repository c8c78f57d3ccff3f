/*
 * Keeps a mutex-guarded list of listeners and hands each event to a snapshot of it. The bus owns
 * the list, while a subscription holds a weak reference and an id, so ending one after the bus is
 * gone does nothing.
 */
#include "app/runtime/events.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "util/log.hpp"

namespace vorn::app {

struct EventBus::Subscription::Listeners {
  mutable std::mutex mutex;
  // Ids are not reused: with 1 and 2 given out and 1 removed, the next is 3, so a reset cannot
  // remove a later listener.
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Listener>>> entries;
};

EventBus::Subscription::Subscription(Subscription&& other) noexcept
    : bus_(std::move(other.bus_)), id_(other.id_) {
  other.bus_.reset();
}

EventBus::Subscription& EventBus::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Ends the subscription held so far; overwriting it first would leave its listener registered
    // with no handle to remove it.
    reset();
    bus_ = std::move(other.bus_);
    id_ = other.id_;
    other.bus_.reset();
  }
  return *this;
}

EventBus::Subscription::~Subscription() { reset(); }

void EventBus::Subscription::reset() {
  if (auto listeners = bus_.lock()) {
    std::lock_guard lock(listeners->mutex);
    std::erase_if(listeners->entries, [&](const auto& entry) { return entry.first == id_; });
  }
  bus_.reset();
}

EventBus::EventBus() : listeners_(std::make_shared<Subscription::Listeners>()) {}

EventBus::Subscription EventBus::subscribe(Listener listener) const {
  std::lock_guard lock(listeners_->mutex);
  const std::uint64_t id = listeners_->next_id++;
  listeners_->entries.emplace_back(id, std::make_shared<const Listener>(std::move(listener)));
  return Subscription(listeners_, id);
}

void EventBus::emit(std::string_view name, const util::json::OrderedJson& payload) const {
  std::string text;
  try {
    text = payload.dump(-1, ' ', false, util::json::OrderedJson::error_handler_t::replace);
  } catch (const std::exception&) {
    // Still valid JSON, so listeners get the event even when its payload cannot be written.
    text = "null";
  }
  std::vector<std::shared_ptr<const Listener>> picked;
  {
    // Held only for copying: a listener may subscribe, reset or emit itself, which would deadlock
    // on this non-recursive mutex.
    std::lock_guard lock(listeners_->mutex);
    picked.reserve(listeners_->entries.size());
    for (const auto& entry : listeners_->entries) picked.push_back(entry.second);
  }
  for (const auto& listener : picked) {
    try {
      (*listener)(name, text);
    } catch (const std::exception& failure) {
      VORN_LOG_DEBUG("vorn_lib::events", "event listener failed event={} err={}", name,
                     failure.what());
    }
  }
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(listeners_->mutex);
  return listeners_->entries.size();
}

}  // namespace vorn::app
