#pragma once

// The base of test cases on the chat fixture: a fixture of their own, its
// users and hub, and the calls the cases make as a user.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/node_client.hpp"
#include "core/chat/history.hpp"
#include "core/hub/records.hpp"
#include "core/hub/texts.hpp"
#include "hub/mailbox.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/chat_fixture.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace vorn::testing {

class ChatTest : public ::testing::Test {
 protected:
  using OrderedJson = util::json::OrderedJson;

  explicit ChatTest(ChatFixtureOptions options = {}) : fix_(std::move(options)) {}

  ChatUser& alice() { return fix_.alice(); }
  ChatUser& bob() { return fix_.bob(); }
  ChatUser& carol() { return fix_.carol(); }
  std::string hub() { return fix_.hub().url(); }

  // Invokes a command that must resolve; its result (null when it did not).
  static OrderedJson resolved(ChatUser& user, std::string_view command,
                              const OrderedJson& args = OrderedJson::object()) {
    const app::Reply reply = user.invoke(command, args);
    EXPECT_EQ(reply.outcome, app::Reply::Outcome::resolved) << command << ": " << reply.body;
    auto parsed = util::json::parse_strict_ordered(reply.body);
    return parsed ? *parsed : OrderedJson();
  }

  // chat_send from the user to `to`, which must go through; its result.
  static OrderedJson sent(ChatUser& from, std::string_view to, std::string_view text) {
    return resolved(from, "chat_send", {{"from", from.name()}, {"to", to}, {"text", text}});
  }

  // The user's node client.
  static app::NodeClient client_of(ChatUser& user) {
    auto client = user.state().rpc();
    EXPECT_TRUE(client);
    return client ? *client : app::NodeClient();
  }

  static std::vector<core::chat::Message> messages(ChatUser& user, std::string_view peer) {
    return user.state().conversation_messages(peer);
  }

  // Writes `count` envelopes from `from` into the folder of the fixture
  // hub's mailbox for `name`, as the hub stores them (texts no key opens);
  // the files written.
  std::vector<std::filesystem::path> fill_mailbox(std::string_view name, std::string_view from, std::uint64_t count) {
    const std::filesystem::path box = fix_.hub().hub().mailboxes()->box_dir(name);
    std::filesystem::create_directories(box);
    const std::uint64_t now = util::now_ms();
    std::vector<std::filesystem::path> files;
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::string armored = std::string(ARMORED_LEAD) + std::to_string(k);
      const core::hub::Waiting item{
          .id = core::hub::envelope_id(armored, now + k, std::nullopt),
          .from = std::string(from),
          .armored = armored,
          .sent_at_ms = now + k,
          .stored_at_ms = now + k,
          .attachment = std::nullopt};
      files.push_back(box / (item.id + ".json"));
      app::testing::write_file(files.back(), item.to_json_text());
    }
    return files;
  }
  static constexpr std::string_view ARMORED_LEAD = "-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\n";

  // Saves the user's chat settings: these hubs, the mailbox on or off.
  static void set_chat(ChatUser& user, std::vector<std::string> hubs, bool use_mailbox = true) {
    app::settings::ChatSettings chat;
    chat.hubs = std::move(hubs);
    chat.use_mailbox = use_mailbox;
    ASSERT_TRUE(user.state().save_chat_settings(chat));
  }

  ChatFixture fix_;
};

}  // namespace vorn::testing
