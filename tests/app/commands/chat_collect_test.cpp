// Collecting hub mail on the chat fixture: what waits at the real hub is
// received once and acknowledged only once it is settled; what cannot be kept
// now stays at the hub for the first run after recovery; a locked app, the
// mailbox switch and a second collection at the same time; the mailbox list,
// hubs listed twice, hubs that refuse or cannot be reached, and a full
// mailbox drained in one run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/chat.hpp"
#include "app/commands/own_names.hpp"
#include "app/runtime/background.hpp"
#include "app/runtime/lifecycle.hpp"
#include "bitnames-rpc/types.hpp"
#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "hub/mailbox.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "tests/support/waiting.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

namespace chat = commands::chat;
using core::chat::Envelope;
using core::chat::Message;
using core::hub::Waiting;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::HttpReply;
using vorn::testing::HttpRequest;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;
using vorn::testing::SeenEvent;
using Names = std::vector<std::string>;

class ChatCollectTest : public ChatTest {
 protected:
  // `chat_collect` as the front end calls it: the names, and it never fails.
  Names collect(ChatUser& user) {
    const Reply reply = user.invoke("chat_collect");
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
    const auto parsed = util::json::parse_strict(reply.body);
    EXPECT_TRUE(parsed && parsed->is_array()) << reply.body;
    Names names;
    if (parsed && parsed->is_array()) {
      for (const Json& name : *parsed) names.push_back(name.get<std::string>());
    }
    return names;
  }

  // An envelope as `from` seals or encrypts it for `to`, not delivered.
  Envelope composed(ChatUser& from, std::string_view to, std::string_view text,
                    std::optional<std::string> attachment = std::nullopt) {
    auto made = chat::compose_for(from.state(), client_of(from), from.name(), to, text);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return Envelope{from.name(), made ? made->armored : std::string(), util::now_ms(), std::move(attachment)};
  }

  // Left at the fixture's hub as its sender leaves it there.
  void deposit(ChatUser& from, std::string_view to, const Envelope& envelope) {
    auto hub_client = core::hub::Hub::create(hub());
    ASSERT_TRUE(hub_client);
    auto id = hub_client->deposit(*client_of(from), to, envelope);
    ASSERT_TRUE(id) << id.error().display();
  }

  // How many envelopes wait at the fixture's hub for the name.
  std::size_t waiting(std::string_view name) {
    const std::filesystem::path box = fix_.hub().hub().mailboxes()->box_dir(name);
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(box, ec)) {
      if (entry.path().extension() == ".json") ++count;
    }
    return count;
  }

  // One run of the user's mail task as the application fills it; the
  // names it announced.
  Names mail_task_run(ChatUser& user) {
    EventBus bus;
    Names announced;
    const auto subscription = bus.subscribe([&](std::string_view event, const std::string& payload) {
      if (event == "chat-message") announced.push_back(util::json::parse_strict(payload)->get<std::string>());
    });
    BackgroundContext context;
    context.steps = state_lifecycle().background_steps(user.shared_state(), AppHandle{});
    context.steps.announce_endpoint = nullptr;
    context.steps.lock_if_idle = nullptr;
    context.steps.collect_paid = nullptr;
    context.events = &bus;
    context.wait = [runs = std::make_shared<int>(0)](std::stop_token, runtime::Clock::time_point) {
      return (*runs)++ < 1;
    };
    mail_poll_task({}, context);
    return announced;
  }

  std::size_t chat_events(ChatUser& user) {
    const auto events = user.events();
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [](const SeenEvent& event) { return event.name == "chat-message"; }));
  }
};

TEST_F(ChatCollectTest, MailWaitingAtTheHubIsStoredOnceAndEverySettledItemAcknowledged) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().stop_endpoint();
  const OrderedJson mine = sent(alice(), "bob", "are you there?");
  EXPECT_EQ(mine["note"], "waiting at " + hub() + " until they collect it");
  ASSERT_EQ(waiting("bob"), 1u);

  bob().clear_events();
  EXPECT_EQ(collect(bob()), Names{"alice"});
  auto kept = messages(bob(), "alice");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, mine["id"].get<std::string>());
  EXPECT_EQ(kept[0].text, "are you there?");
  EXPECT_TRUE(kept[0].trust.is_verified()) << kept[0].trust.reason();
  EXPECT_EQ(waiting("bob"), 0u);
  // With nothing waiting, each mailbox costs its fetch's signature alone.
  const std::size_t mailboxes = chat::own_mailboxes(bob().state(), client_of(bob())).size();
  bob().node().clear_calls();
  EXPECT_EQ(collect(bob()), Names{});
  // (Long enough for a signature asked for in the background to arrive.)
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bob().node().call_count("sign_arbitrary_msg"), mailboxes);
  EXPECT_EQ(chat_events(bob()), 0u);  // the command answers; it announces nothing

  {
    SCOPED_TRACE("one envelope delivered directly and through the mailbox");
    const Envelope twice = composed(alice(), "bob", "by both roads");
    vorn::chat::Incoming direct;
    direct.envelope = twice;
    ASSERT_EQ(chat::receive_envelope(bob().state(), direct, "direct"), ReceiveOutcome::stored("alice"));
    deposit(alice(), "bob", twice);
    ASSERT_EQ(waiting("bob"), 1u);
    EXPECT_EQ(collect(bob()), Names{});
    EXPECT_EQ(waiting("bob"), 0u);
    EXPECT_EQ(messages(bob(), "alice").size(), 2u);
  }
  {
    SCOPED_TRACE("a damaged item and one from a blocked name");
    Envelope damaged = composed(alice(), "bob", "damaged");
    damaged.armored.insert(damaged.armored.rfind("-----END"), "!!\n");
    deposit(alice(), "bob", damaged);
    const Reply blocked = bob().invoke("contact_block", {{"name", "carol"}});
    ASSERT_EQ(blocked.outcome, Reply::Outcome::resolved) << blocked.body;
    deposit(carol(), "bob", composed(carol(), "bob", "let me in"));
    ASSERT_EQ(waiting("bob"), 2u);
    // The damaged one is kept in sight as an entry that could not be opened,
    // under the hub it came through (which alone names its sender).
    const std::string by_hub = "hub:" + hub();
    EXPECT_EQ(collect(bob()), Names{by_hub});
    EXPECT_EQ(waiting("bob"), 0u);
    ASSERT_EQ(messages(bob(), "alice").size(), 2u);
    ASSERT_EQ(messages(bob(), by_hub).size(), 1u);
    EXPECT_EQ(messages(bob(), by_hub)[0].text, chat::UNOPENED_TEXT);
    EXPECT_TRUE(messages(bob(), "carol").empty());
  }
}

TEST_F(ChatCollectTest, AnItemThatCannotBeKeptNowStaysAtTheHubUntilTheFirstRunAfterRecovery) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  struct Failure {
    std::string what;
    std::function<void()> fail;
    std::function<void()> recover;
  };
  const std::vector<Failure> failures = {
      {"the node's verification fails",
       [this] { bob().node().answer_http("verify_signature", 502, "bad gateway"); },
       [this] { bob().node().clear_injections(); }},
      {"chat.vault cannot be written",
       [this] { testing::block_writes_to(bob().data_file("chat.vault")); },
       [this] { testing::allow_writes_to(bob().data_file("chat.vault")); }},
  };
  std::size_t stored = 0;
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.what);
    deposit(alice(), "bob", composed(alice(), "bob", failure.what));
    failure.fail();
    EXPECT_EQ(collect(bob()), Names{});
    EXPECT_EQ(waiting("bob"), 1u);
    EXPECT_EQ(messages(bob(), "alice").size(), stored);
    failure.recover();
    EXPECT_EQ(collect(bob()), Names{"alice"});
    EXPECT_EQ(waiting("bob"), 0u);
    const auto kept = messages(bob(), "alice");
    ASSERT_EQ(kept.size(), ++stored);
    EXPECT_EQ(kept.back().text, failure.what);
  }

  SCOPED_TRACE("a direct send told busy while chat.vault cannot be written");
  testing::block_writes_to(bob().data_file("chat.vault"));
  const OrderedJson mine = sent(alice(), "bob", "told busy");
  EXPECT_EQ(mine["note"], "waiting at " + hub() + " until they collect it");
  EXPECT_EQ(bob().outcomes().back(), ReceiveOutcome::of(ReceiveOutcome::Kind::retry_later));
  EXPECT_EQ(collect(bob()), Names{});
  EXPECT_EQ(waiting("bob"), 1u);
  testing::allow_writes_to(bob().data_file("chat.vault"));
  EXPECT_EQ(collect(bob()), Names{"alice"});
  EXPECT_EQ(waiting("bob"), 0u);
  const auto kept = messages(bob(), "alice");
  ASSERT_EQ(kept.size(), stored + 1);
  EXPECT_EQ(kept.back().id, mine["id"].get<std::string>());
  EXPECT_EQ(kept.back().text, "told busy");
}

TEST_F(ChatCollectTest, WhileLockedNothingIsCollectedAndTheFirstRunAfterUnlockStoresIt) {
  ASSERT_TRUE(fix_.publish_endpoint(bob()));
  bob().lock();
  const OrderedJson mine = sent(alice(), "bob", "while you were away");
  EXPECT_EQ(mine["note"], "waiting at " + hub() + " until they collect it");
  ASSERT_EQ(waiting("bob"), 1u);

  bob().node().clear_calls();
  EXPECT_EQ(mail_task_run(bob()), Names{});
  EXPECT_EQ(collect(bob()), Names{});
  EXPECT_EQ(chat::collect_mail(bob().state()), Names{});
  EXPECT_EQ(bob().node().calls(), std::vector<std::string>{});  // nobody was asked
  EXPECT_EQ(waiting("bob"), 1u);

  bob().unlock();
  EXPECT_EQ(mail_task_run(bob()), Names{"alice"});
  EXPECT_EQ(waiting("bob"), 0u);
  const auto kept = messages(bob(), "alice");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, mine["id"].get<std::string>());

  // Without a vault key (no usable keychain) nothing could be written to
  // chat.vault either: the mail waits at the hub.
  deposit(alice(), "bob", composed(alice(), "bob", "kept for the session only?"));
  bob().reload(vault::Vault::keyless());
  EXPECT_EQ(collect(bob()), Names{});
  EXPECT_EQ(mail_task_run(bob()), Names{});
  EXPECT_EQ(waiting("bob"), 1u);
}

TEST_F(ChatCollectTest, ACollectionByHandDuringAMailTaskRunWaitsAndTakesEachItemOnce) {
  constexpr std::size_t COUNT = 6;
  for (std::size_t k = 0; k < COUNT; ++k) deposit(alice(), "bob", composed(alice(), "bob", "note " + std::to_string(k)));
  ASSERT_EQ(waiting("bob"), COUNT);
  const std::size_t mailboxes = chat::own_mailboxes(bob().state(), client_of(bob())).size();

  // Each item's verification is slowed, so the second caller comes while
  // the first run is busy with the items.
  bob().node().set_delay(std::chrono::milliseconds(40), "verify_signature");
  bob().node().clear_calls();
  Names by_task;
  std::thread task([&] { by_task = mail_task_run(bob()); });
  ASSERT_TRUE(vorn::testing::eventually([&] { return bob().node().call_count("verify_signature") > 0; }));
  const Names by_hand = collect(bob());
  task.join();
  bob().node().set_delay(std::chrono::milliseconds(0), "verify_signature");

  EXPECT_EQ(by_task, Names{"alice"});
  EXPECT_EQ(by_hand, Names{});
  EXPECT_EQ(messages(bob(), "alice").size(), COUNT);
  EXPECT_EQ(waiting("bob"), 0u);
  // Two fetches of each mailbox and one acknowledgement, each signed once:
  // the items were received and acknowledged once.
  EXPECT_EQ(bob().node().call_count("verify_signature"), COUNT);
  EXPECT_EQ(bob().node().call_count("sign_arbitrary_msg"), 2 * mailboxes + 1);
}

TEST_F(ChatCollectTest, TheMailboxesAreTheOwnNamesThenTheHeldNamesByHash) {
  ASSERT_TRUE(bob().node().register_name("bobby"));
  const std::string bobby = core::hub::by_hash(bitnames::BitNameHash::of("bobby"));
  const std::string bob_hash = core::hub::by_hash(bitnames::BitNameHash::of("bob"));
  // "bob" is held, "bobby" held later: the wallet's order.
  EXPECT_EQ(chat::own_mailboxes(bob().state(), client_of(bob())), (Names{bob_hash, bobby}));

  commands::remember_own(bob().state(), "bob");
  commands::remember_own(bob().state(), "zed");  // an own name that no output holds
  Names own = bob().state().own_names();
  ASSERT_EQ(own.size(), 2u);
  Names expected = own;
  expected.push_back(bobby);
  EXPECT_EQ(chat::own_mailboxes(bob().state(), client_of(bob())), expected);

  bob().node().fail_method("get_wallet_utxos", vorn::testing::NODE_REFUSED, "not now");
  EXPECT_EQ(chat::own_mailboxes(bob().state(), client_of(bob())), own);
  bob().node().clear_injections();

  // Mail for the held name waits under its hash and is collected there.
  deposit(alice(), "bobby", composed(alice(), "bobby", "to your other name"));
  ASSERT_EQ(waiting(bobby), 1u);
  EXPECT_EQ(collect(bob()), Names{"alice"});
  EXPECT_EQ(waiting(bobby), 0u);
  const auto kept = messages(bob(), "alice");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "to your other name");
}

TEST_F(ChatCollectTest, HubsAreAskedAsListedAndOnlyTheirFailuresToAnswerAreLogged) {
  // A hub that answers every call with its own error, and one nobody runs.
  fix_.bad_hub().set_handler([](const HttpRequest& request) {
    const auto parsed = util::json::parse_strict(request.body);
    const Json reply = {{"jsonrpc", "2.0"},
                        {"id", parsed ? parsed->value("id", Json()) : Json()},
                        {"error", {{"code", -32000}, {"message", "this hub holds no mail"}}}};
    return HttpReply::json(reply.dump());
  });
  const std::string refusing = fix_.bad_hub().url();
  const std::string gone = "http://127.0.0.1:" + std::to_string(vorn::testing::free_loopback_port());
  commands::remember_own(bob().state(), "bob");
  // A held name that publishes no signing key cannot ask for its mail.
  vorn::testing::RegisterOptions without_key;
  without_key.signing_key = false;
  ASSERT_TRUE(bob().node().register_name("keyless", without_key));
  const std::string keyless = core::hub::by_hash(bitnames::BitNameHash::of("keyless"));
  ASSERT_EQ(chat::own_mailboxes(bob().state(), client_of(bob())), (Names{"bob", keyless}));

  {
    SCOPED_TRACE("nothing to ask");
    bob().node().clear_calls();
    for (const auto& [hubs, on] : std::vector<std::pair<std::vector<std::string>, bool>>{
             {{refusing, hub()}, false}, {{}, true}, {{"", "  \t"}, true}}) {
      set_chat(bob(), hubs, on);
      EXPECT_EQ(collect(bob()), Names{});
    }
    EXPECT_EQ(bob().node().calls(), std::vector<std::string>{});
    EXPECT_TRUE(fix_.bad_hub().requests().empty());
  }

  deposit(alice(), "bob", composed(alice(), "bob", "hello"));
  set_chat(bob(), {refusing, "  ", hub(), gone, hub(), refusing});
  Names names;
  std::string logged;
  {
    const testing::LogCapture capture;
    names = collect(bob());
    logged = capture.text();
  }
  EXPECT_EQ(names, Names{"alice"});
  EXPECT_EQ(messages(bob(), "alice").size(), 1u);
  EXPECT_EQ(waiting("bob"), 0u);
  // Each listing is asked for the mailbox that can sign.
  EXPECT_EQ(fix_.bad_hub().requests().size(), 2u);
  // The refusals pass in silence (six lines in all); the hub nobody runs is
  // logged for the mailbox asked there, the name without a key at every
  // listing.
  const std::string no_key = "err=`" + keyless + "` publishes no signing key, so it can't prove itself to a hub hub=";
  Names lines;
  for (std::size_t at = logged.find("cannot collect mail"); at != std::string::npos;
       at = logged.find("cannot collect mail", at + 1)) {
    const std::size_t end = logged.find('\n', at);
    lines.push_back(logged.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  const auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line == text; });
  };
  EXPECT_EQ(lines.size(), 6u) << logged;
  std::size_t unreachable = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("cannot collect mail err=cannot reach the hub at " + gone + " (") &&
        line.ends_with(") hub=" + gone)) {
      ++unreachable;
    }
  }
  EXPECT_EQ(unreachable, 1u) << logged;
  for (const std::string& listed : {refusing, hub(), gone}) {
    EXPECT_EQ(count("cannot collect mail " + no_key + listed), listed == gone ? 1 : 2) << listed << "\n" << logged;
  }
  EXPECT_NE(logged.find("vorn_lib::commands::chat"), std::string::npos) << logged;
}

TEST_F(ChatCollectTest, AFullMailboxDrainsInOneRunButNotPastAnItemToRetry) {
#if defined(VORN_ASAN)
  // A full reply is 16 MiB of JSON: instrumented, the hub takes longer to
  // read and send it than its 10 s I/O limit allows, so the volume is
  // checked in the plain build only.
  GTEST_SKIP() << "a 64 MiB mailbox outlasts the hub's I/O limit under AddressSanitizer";
#endif
  // Envelopes of the largest size a hub takes: a short text with a file of
  // random bytes (which this app cannot open), laid down in the hub's
  // mailbox as a deposit writes them, oldest first.
  const std::uint64_t base = util::now_ms();
  std::size_t laid = 0;
  std::vector<std::string> texts;
  const auto lay = [&](std::size_t count) {
    const std::filesystem::path box = fix_.hub().hub().mailboxes()->box_dir("bob");
    std::filesystem::create_directories(box);
    for (std::size_t k = 0; k < count; ++k, ++laid) {
      const std::string text = "full " + std::to_string(laid);
      Envelope envelope = composed(alice(), "bob", text);
      const std::size_t room = vorn::hub::MAX_ENVELOPE_BYTES - envelope.armored.size();
      envelope.attachment = util::base64_encode(util::random_bytes(room / 4 * 3));
      ASSERT_LE(envelope.armored.size() + envelope.attachment->size(), vorn::hub::MAX_ENVELOPE_BYTES);
      const Waiting item{.id = core::hub::envelope_id(envelope.armored, envelope.sent_at_ms, envelope.attachment),
                         .from = envelope.from,
                         .armored = envelope.armored,
                         .sent_at_ms = envelope.sent_at_ms,
                         .stored_at_ms = base + laid,
                         .attachment = envelope.attachment};
      testing::write_file(box / (item.id + ".json"), item.to_json_text());
      texts.push_back(text);
    }
  };
  lay(vorn::hub::MAX_ENVELOPES_PER_NAME);
  ASSERT_EQ(waiting("bob"), vorn::hub::MAX_ENVELOPES_PER_NAME);
  const std::size_t first_reply = fix_.hub().hub().mailboxes()->list("bob", util::now_ms()).size();
  ASSERT_LT(first_reply, vorn::hub::MAX_ENVELOPES_PER_NAME / 3);

  {
    SCOPED_TRACE("the oldest item's verification fails once");
    bob().node().answer_http("verify_signature", 502, "bad gateway", 1);
    EXPECT_EQ(collect(bob()), Names{"alice"});
    EXPECT_EQ(messages(bob(), "alice").size(), first_reply - 1);
    // No second fetch: only the first reply's settled items are gone.
    EXPECT_EQ(waiting("bob"), vorn::hub::MAX_ENVELOPES_PER_NAME - first_reply + 1);
  }
  {
    SCOPED_TRACE("full again: one run takes it all");
    lay(first_reply - 1);
    ASSERT_EQ(waiting("bob"), vorn::hub::MAX_ENVELOPES_PER_NAME);
    EXPECT_EQ(mail_task_run(bob()), Names{"alice"});
    EXPECT_EQ(waiting("bob"), 0u);
    const auto kept = messages(bob(), "alice");
    ASSERT_EQ(kept.size(), texts.size());
    Names got;
    for (const Message& message : kept) got.push_back(message.text);
    std::sort(got.begin(), got.end());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(got, texts);
  }
}

}  // namespace
}  // namespace vorn::app
