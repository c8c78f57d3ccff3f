#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bitnames-rpc/client.hpp"
#include "tests/app/state_fixture.hpp"

namespace vorn::app {
namespace {

using core::chat::History;
using core::chat::Message;
using core::identity::AddressBook;
using settings::AuthKind;
using testing::StateTest;

constexpr int ROUNDS = 40;

// Each writer makes changes of two parts at once; readers running at the
// same time must always see both parts or neither.
class StateConcurrency : public StateTest {};

TEST_F(StateConcurrency, ReadersNeverSeeHalfACommittedChange) {
  auto state = open();
  std::atomic<int> writers_left{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;

  auto writer = [&](auto body) {
    ++writers_left;
    threads.emplace_back([&, body] {
      for (int i = 0; i < ROUNDS; ++i) body(i);
      --writers_left;
    });
  };

  writer([&](int i) {  // a block and a follow of the same name
    const std::string name = "contact-" + std::to_string(i);
    ASSERT_TRUE(state->update_contacts([&](AddressBook& book) {
      book.block(name);
      book.follow(name, true);
    }));
  });
  writer([&](int i) {  // one message in each of two conversations
    ASSERT_TRUE(state->with_history([&](History& history) {
      Message message;
      message.id = std::to_string(i);
      history.add("ann", message);
      history.add("ben", message);
    }));
  });
  writer([&](int i) {  // two equal hubs
    settings::ChatSettings chat;
    const std::string hub = "https://hub-" + std::to_string(i) + ".example";
    chat.hubs = {hub, hub};
    ASSERT_TRUE(state->save_chat_settings(chat));
  });
  writer([&](int i) {  // authentication and its secret, with a client for them
    settings::NodeSettings node;
    node.url = "http://127.0.0.1:" + std::to_string(7000 + i);
    node.auth_kind = i % 2 == 0 ? AuthKind::Bearer : AuthKind::None;
    ASSERT_TRUE(state->save_node_settings(node, i % 2 == 0 ? std::optional<std::string>("t") : std::nullopt));
  });

  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      do {
        const AddressBook book = state->contacts();
        const auto followed = book.followed();
        if (std::vector<std::string>(book.blocked().begin(), book.blocked().end()) != followed) ++torn;

        const History history = state->history();
        if (history.messages("ann").size() != history.messages("ben").size()) ++torn;

        const SettingsSnapshot snapshot = state->settings_snapshot();
        const auto& hubs = snapshot.settings.chat.hubs;
        if (!hubs.empty() && (hubs.size() != 2 || hubs[0] != hubs[1])) ++torn;
        if ((snapshot.settings.node.auth_kind == AuthKind::None) == snapshot.has_secret) ++torn;

        auto client = state->rpc();
        if (!client || (*client)->config().endpoint.href().empty()) ++torn;
      } while (writers_left.load() > 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);

  // Writers of different sections did not undo each other.
  const settings::Settings stored = settings::Settings::load(config_dir() / "settings.json");
  EXPECT_EQ(stored, state->settings_snapshot().settings);
  EXPECT_EQ(stored.node.url, "http://127.0.0.1:" + std::to_string(7000 + ROUNDS - 1));
  EXPECT_EQ(state->contacts().blocked().size(), static_cast<std::size_t>(ROUNDS));
  EXPECT_EQ(state->history().messages("ann").size(), static_cast<std::size_t>(ROUNDS));
}

}  // namespace
}  // namespace vorn::app
