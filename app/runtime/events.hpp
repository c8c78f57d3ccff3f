#pragma once

// Events from the back end to the front ends: a name and a JSON payload,
// handed to every subscriber. Both front doors (the desktop window and the
// browser bridge) subscribe; background tasks and commands emit.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace vorn::app {

namespace events {
inline constexpr std::string_view KEYCHAIN_READY = "keychain-ready";
inline constexpr std::string_view LOCKED = "locked";
inline constexpr std::string_view IDENTITY_CHANGED = "identity-changed";
inline constexpr std::string_view CHAT_READY = "chat-ready";
inline constexpr std::string_view CHAT_MESSAGE = "chat-message";
inline constexpr std::string_view NODE_INSTALL_PROGRESS = "node-install-progress";
}  // namespace events

class EventBus {
 public:
  // Called on the emitting thread with the event's name and its payload as
  // compact JSON text. It must not block: a front end queues the event and
  // returns. A listener whose subscription has just ended may still be called
  // once by an emit that had already picked it, so it holds what it uses by
  // shared ownership.
  using Listener = std::function<void(std::string_view name, const std::string& payload_json)>;

  // Ends the subscription when destroyed (or reset).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

    void reset();
    explicit operator bool() const { return !bus_.expired(); }

   private:
    friend class EventBus;
    struct Listeners;
    Subscription(std::weak_ptr<Listeners> bus, std::uint64_t id) : bus_(std::move(bus)), id_(id) {}

    std::weak_ptr<Listeners> bus_;
    std::uint64_t id_ = 0;
  };

  EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  [[nodiscard]] Subscription subscribe(Listener listener) const;

  // Sends the event to every current subscriber, in the order they
  // subscribed. A payload that cannot be written as JSON is sent with its
  // invalid UTF-8 replaced; nothing here fails to the caller.
  void emit(std::string_view name, const util::json::OrderedJson& payload = nullptr) const;

  std::size_t subscriber_count() const;

 private:
  std::shared_ptr<Subscription::Listeners> listeners_;
};

}  // namespace vorn::app
