/*
 * Exercises an event bus: subscribe registers a listener, emit hands it the event name and the
 * payload as JSON text, and the returned subscription keeps the registration alive for as long as
 * it exists. The cases collect deliveries in locals that the lambdas capture by reference, then
 * check their order, the end of delivery, and a listener that throws.
 */
#include "app/runtime/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using vorn::app::EventBus;

TEST(EventBus, SendsNameAndCompactPayloadToEverySubscriberInOrder) {
  EventBus bus;
  std::vector<std::string> seen;
  auto first = bus.subscribe([&](std::string_view name, const std::string& payload) {
    seen.push_back("1 " + std::string(name) + " " + payload);
  });
  auto second = bus.subscribe([&](std::string_view name, const std::string& payload) {
    seen.push_back("2 " + std::string(name) + " " + payload);
  });
  bus.emit("keychain-ready");
  bus.emit("chat-message", "alice");
  bus.emit("node-install-progress", vorn::util::json::OrderedJson::array({1048576, nullptr}));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "1 keychain-ready null", "2 keychain-ready null", "1 chat-message \"alice\"",
                      "2 chat-message \"alice\"", "1 node-install-progress [1048576,null]",
                      "2 node-install-progress [1048576,null]"}));
}

TEST(EventBus, EndedSubscriptionsGetNothing) {
  EventBus bus;
  int calls = 0;
  {
    auto subscription = bus.subscribe([&](std::string_view, const std::string&) { ++calls; });
    EXPECT_EQ(bus.subscriber_count(), 1u);
    // The move hands the registration over: the count stays 1 although the moved-from object is
    // still in scope, and falls to 0 once the block ends.
    EventBus::Subscription moved = std::move(subscription);
    bus.emit("locked");
    EXPECT_EQ(bus.subscriber_count(), 1u);
  }
  EXPECT_EQ(bus.subscriber_count(), 0u);
  bus.emit("locked");
  EXPECT_EQ(calls, 1);
}

TEST(EventBus, OutlivedBusAndFailingListenersAreHarmless) {
  // Declared outside the block so that it is still registered when the bus is destroyed; reset()
  // then runs with no bus left.
  EventBus::Subscription outliving;
  int calls = 0;
  {
    EventBus bus;
    auto throwing = bus.subscribe([](std::string_view, const std::string&) { throw std::runtime_error("x"); });
    outliving = bus.subscribe([&](std::string_view, const std::string&) { ++calls; });
    bus.emit("locked");
    // Text that is not UTF-8 is sent with replacement characters.
    bus.emit("chat-message", std::string("a\xff"));
  }
  EXPECT_EQ(calls, 2);
  outliving.reset();
}

}  // namespace
