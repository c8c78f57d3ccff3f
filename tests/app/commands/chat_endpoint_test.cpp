// Publishing the chat endpoint, announcing it to hubs, stranger allowances,
// the chat settings and hub descriptions, on the chat fixture: users with
// wallets on one fake chain, the real hub on 127.0.0.1 and endpoints on
// loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands/all.hpp"
#include "app/commands/chat.hpp"
#include "app/runtime/lifecycle.hpp"
#include "chat/records.hpp"
#include "core/hub/client.hpp"
#include "core/profile/resolve.hpp"
#include "core/ratchet/session.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/chat_fixture.hpp"
#include "tests/support/chat_test.hpp"
#include "util/time.hpp"

namespace vorn::app {
namespace {

using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::ChatFixture;
using vorn::testing::ChatTest;
using vorn::testing::ChatUser;

// Compared whole with the refusal's message, so a change to the wording in the command must be
// made here too, down to the arrow.
constexpr std::string_view NO_RESOLVER =
    "Set a hosted resolver under Settings → Public profiles first, so people can find your endpoint.";

using testing::keys_of;

// Checks the outcome without ending the test, so a refusal still shows its body in the failure.
// The ordered parse keeps the members as they were sent, which the comparisons through keys_of
// rely on. A body that does not parse comes back as null, so the caller's own comparison fails
// too.
OrderedJson result_of(const Reply& reply) {
  EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << reply.body;
  auto parsed = util::json::parse_strict_ordered(reply.body);
  EXPECT_TRUE(parsed) << reply.body;
  return parsed ? *parsed : OrderedJson();
}

// The kind and message of a refusal, which never carries data here.
std::pair<std::string, std::string> failure_of(const Reply& reply) {
  // As in result_of, the checks do not end the test. A body that does not parse or has no kind
  // gives two empty strings, which match none of the refusals expected here.
  EXPECT_EQ(reply.outcome, Reply::Outcome::rejected) << reply.body;
  const auto parsed = util::json::parse_strict(reply.body);
  if (!parsed || !parsed->contains("kind")) return {};
  EXPECT_FALSE(parsed->contains("data")) << reply.body;
  return {parsed->at("kind").get<std::string>(), parsed->at("message").get<std::string>()};
}

using vorn::testing::rpc_reply;

// The helpers look at one publication from different sides: what the command answers, what a
// reader resolves for the name, and what the hub holds for the endpoint. The tests compare these
// with each other, so each helper asks afresh and keeps nothing between calls.
class ChatEndpointTest : public ChatTest {
 protected:
  // The type is tested again before the value is read, because get<bool> throws on any other JSON
  // type and would hide the answer printed by the check above.
  bool published(ChatUser& user) {
    const OrderedJson answer = result_of(user.invoke("chat_endpoint_published", {{"name", user.name()}}));
    EXPECT_TRUE(answer.is_boolean()) << answer.dump();
    return answer.is_boolean() && answer.get<bool>();
  }

  // The name's document as a reader resolves it now.
  Json document_of(ChatUser& user) {
    // Resolved with the user's own node client and profile settings, so a changed resolver setting
    // matters here as well. A name without a document gives null; indexing that with "chat" gives
    // null again, and a comparison then fails instead of throwing.
    const auto client = user.state().rpc();
    EXPECT_TRUE(client);
    auto profile = core::profile::resolve(**client, user.name(), user.state().profile_settings().resolve_options());
    EXPECT_TRUE(profile) << (profile ? "" : profile.error().display());
    return profile && profile->document ? *profile->document : Json();
  }

  // Empty both when the state cannot give its chat keys and when they hold no prekey for this
  // name. The hex form is the one the document carries under "prekey", so the two compare
  // directly.
  std::optional<std::string> prekey_hex(ChatUser& user) {
    const auto keys = user.state().chat_keys();
    if (!keys) return std::nullopt;
    const auto found = keys->prekeys.find(user.name());
    if (found == keys->prekeys.end()) return std::nullopt;
    return core::ratchet::key_hex(found->second.public_key);
  }

  // The record the hub holds for the endpoint.
  std::optional<core::hub::EndpointRecord> hub_record(const std::string& endpoint_id) {
    // Asks over the hub's URL, as another client would. An empty result can mean that the hub has
    // no record or that the call failed; only the failed call also fails the check here.
    auto hub = core::hub::Hub::create(fix_.hub().url());
    EXPECT_TRUE(hub);
    auto record = hub->get_endpoint(endpoint_id);
    EXPECT_TRUE(record) << (record ? "" : record.error().display());
    return record ? *record : std::nullopt;
  }

  std::size_t documents_at_hub() {
    std::shared_lock lock(fix_.hub().hub().store_lock());
    return fix_.hub().hub().store().size();
  }

  // Publishes a document of the user's own, as publish_profile does, and
  // mines it.
  void publish_document(ChatUser& user, const Json& document) {
    // Called for the check inside result_of; the answer itself is not needed. The block is mined
    // straight away, so that the next command starts from this document and not from an update
    // still in the mempool.
    result_of(user.invoke("publish_profile", {{"name", user.name()}, {"document", OrderedJson(document)}}));
    fix_.mine();
  }

  // Saves a whole new ProfileSettings, so the fields not named here go back to their defaults.
  // Private addresses are allowed because the resolver used in these tests is the hub on
  // 127.0.0.1.
  void set_resolver(ChatUser& user, std::optional<std::string> url) {
    settings::ProfileSettings profiles;
    profiles.resolver_url = std::move(url);
    profiles.allow_private = true;
    ASSERT_TRUE(user.state().save_profile_settings(profiles));
  }

  // Waits until the clock has passed `ms`, so that a new record is newer.
  static void pass_the_millisecond(std::uint64_t ms) {
    while (util::now_ms() <= ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(ChatEndpointTest, PublishedOnceTheBlockIsMinedWithThisDeviceFirstTheHubsAndTheStoredPrekey) {
  EXPECT_FALSE(published(alice()));
  const OrderedJson job = result_of(alice().invoke("chat_publish_endpoint", {{"name", "alice"}}));
  // The exact list in its exact order. It also shows that a name listed on no other device gets
  // neither other_devices nor devices_note in the answer.
  EXPECT_EQ(keys_of(job), (std::vector<std::string>{"name", "txid", "commitment", "socket_addr", "stage",
                                                    "started_at_ms"}));
  EXPECT_EQ(job["name"], "alice");
  EXPECT_EQ(job["stage"], "pending");
  EXPECT_FALSE(published(alice()));  // the name update waits in the mempool

  fix_.mine();
  EXPECT_TRUE(published(alice()));
  const Json chat = document_of(alice())["chat"];
  // The device appears twice in the document: first in the endpoints list and alone under
  // endpoint. The two must name the same id.
  EXPECT_EQ(chat["endpoints"], Json::array({alice().endpoint_id()}));
  EXPECT_EQ(chat["endpoint"], alice().endpoint_id());
  EXPECT_EQ(chat["hubs"], Json::array({fix_.hub().url()}));
  ASSERT_TRUE(prekey_hex(alice()));
  EXPECT_EQ(chat["prekey"], *prekey_hex(alice()));
  EXPECT_EQ(alice().state().own_names(), (std::vector<std::string>{"alice"}));
  // Bob, who has not published, is not published.
  EXPECT_FALSE(published(fix_.bob()));
}

// Each case publishes a starting document, runs the command and compares the whole resulting
// document, so a member lost or added anywhere shows up. An absent onlyThisDevice and a false one
// both keep the other devices.
TEST_F(ChatEndpointTest, TheDocumentKeepsWhatItHeldAndListsThisDeviceAsAsked) {
  struct Case {
    std::string what;
    // A null function leaves the name as the case before left it.
    std::function<Json(const std::string& id)> before;  // a document published first
    std::optional<bool> only;        // "onlyThisDevice"; absent when none
    bool no_hubs = false;            // no hub configured at all
    // A function, because the endpoint id, the hub's port and the prekey are known only at run
    // time.
    std::function<Json(const std::string& id, const std::string& hub, const std::string& prekey)> expected;
  };
  // The cases share one alice and run in order. The first needs a name that has no document yet,
  // so it has to stay first; the later ones each replace the document through their own starting
  // one.
  const std::vector<Case> cases = {
      {"a name without a document gets one of the chat object alone", nullptr, std::nullopt, false,
       [](const std::string& id, const std::string& hub, const std::string& prekey) {
         return Json{{"chat", {{"endpoint", id}, {"endpoints", {id}}, {"hubs", {hub}}, {"prekey", prekey}}}};
       }},
      {"listed already: moved to the front, not repeated; the rest kept",
       [](const std::string& id) {
         // This device stands second of three: e1, id, e2 must become id, e1, e2. The relay member
         // is one the command does not set, so it shows that the rest of the chat object survives.
         return Json{{"bio", "hi"}, {"chat", {{"endpoints", {"e1", id, "e2"}}, {"relay", "keep"}}}};
       },
       false, false,
       [](const std::string& id, const std::string& hub, const std::string& prekey) {
         return Json{{"bio", "hi"},
                     {"chat",
                      {{"endpoint", id}, {"endpoints", {id, "e1", "e2"}}, {"hubs", {hub}}, {"prekey", prekey},
                       {"relay", "keep"}}}};
       }},
      {"four others: this device and the first three",
       [](const std::string&) { return Json{{"chat", {{"endpoints", {"e1", "e2", "e3", "e4"}}}}}; },
       std::nullopt, false,
       [](const std::string& id, const std::string& hub, const std::string& prekey) {
         // The list holds at most four: with this device in front of e1 to e4 there would be five,
         // so e4, the last, falls off.
         return Json{{"chat",
                      {{"endpoint", id}, {"endpoints", {id, "e1", "e2", "e3"}}, {"hubs", {hub}}, {"prekey", prekey}}}};
       }},
      {"only this device",
       [](const std::string&) { return Json{{"chat", {{"endpoints", {"e1", "e2"}}, {"endpoint", "e1"}}}}; }, true,
       false,
       [](const std::string& id, const std::string& hub, const std::string& prekey) {
         // Both old traces of e1 must go, the one in the list and the one under endpoint.
         return Json{{"chat", {{"endpoint", id}, {"endpoints", {id}}, {"hubs", {hub}}, {"prekey", prekey}}}};
       }},
      {"a chat member that is no object is replaced",
       [](const std::string&) { return Json{{"chat", "old"}, {"name", "Alice"}}; }, std::nullopt, false,
       [](const std::string& id, const std::string& hub, const std::string& prekey) {
         // Only the chat member is replaced; its neighbour in the document stays.
         return Json{{"chat", {{"endpoint", id}, {"endpoints", {id}}, {"hubs", {hub}}, {"prekey", prekey}}},
                     {"name", "Alice"}};
       }},
      {"no hub configured: an empty list",
       [](const std::string&) { return Json{{"chat", {{"hubs", {"http://old.example"}}}}}; }, std::nullopt, true,
       [](const std::string& id, const std::string&, const std::string& prekey) {
         // The old hub must not survive: the list is written as empty, neither left out nor kept
         // from before.
         return Json{{"chat", {{"endpoint", id}, {"endpoints", {id}}, {"hubs", Json::array()}, {"prekey", prekey}}}};
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = alice().endpoint_id();
    if (c.before) publish_document(alice(), c.before(id));
    if (c.no_hubs) set_chat(alice(), {});
    // Read after the starting document and the settings are in place, so that only the command
    // itself can make the record newer.
    const auto record = hub_record(id);
    ASSERT_TRUE(record);
    // Records are timed in whole milliseconds. Without the wait, a second announcement could carry
    // the same time as the first and the "newer" check below would fail by chance.
    pass_the_millisecond(record->at_ms);

    OrderedJson args = {{"name", "alice"}};
    // Left out altogether when the case has no value, so that the command's own default is tested
    // too.
    if (c.only) args["onlyThisDevice"] = *c.only;
    result_of(alice().invoke("chat_publish_endpoint", args));
    fix_.mine();
    ASSERT_TRUE(prekey_hex(alice()));
    // The prekey is read only after the command has run, since the first publication is what makes
    // it.
    EXPECT_EQ(document_of(alice()), c.expected(id, fix_.hub().url(), *prekey_hex(alice())));
    // The record is announced to the configured hubs, and to none without them.
    const auto after = hub_record(id);
    ASSERT_TRUE(after);
    if (c.no_hubs) {
      // An unchanged time is the sign that nothing was announced.
      EXPECT_EQ(after->at_ms, record->at_ms);
      // Gives the hub back, since the cases share alice and a case added after this one would
      // otherwise run without it.
      set_chat(alice(), {fix_.hub().url()});
    } else {
      EXPECT_GT(after->at_ms, record->at_ms);
    }
  }
}

TEST_F(ChatEndpointTest, WithTheEndpointStoppedPublishingIsOfflineAndNothingIsPublished) {
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  EXPECT_TRUE(published(alice()));
  alice().stop_endpoint();
  // The mined document still lists the device; the answer is false because no endpoint is running
  // now. Starting it again below is enough to make it true, without another publication.
  EXPECT_FALSE(published(alice()));
  EXPECT_EQ(failure_of(alice().invoke("chat_publish_endpoint", {{"name", "alice"}})),
            std::make_pair(std::string("chat_offline"), std::string("Peer-to-peer networking hasn't started yet.")));
  // The earlier publication is already in a block, so an entry here could only come from the
  // refused call.
  EXPECT_EQ(fix_.chain().mempool_size(), 0u);

  alice().start_endpoint();
  EXPECT_TRUE(published(alice()));  // the same key, the same endpoint id
}

TEST_F(ChatEndpointTest, WithoutAResolverTheCallFailsAfterTheyPrekeyIsMadeAndASecondCallPublishesThatPrekey) {
  set_resolver(alice(), std::nullopt);
  EXPECT_EQ(failure_of(alice().invoke("chat_publish_endpoint", {{"name", "alice"}})),
            std::make_pair(std::string("config"), std::string(NO_RESOLVER)));
  // A resolver of blanks alone counts as none.
  set_resolver(alice(), "   ");
  EXPECT_EQ(failure_of(alice().invoke("chat_publish_endpoint", {{"name", "alice"}})).first, "config");
  EXPECT_EQ(fix_.chain().mempool_size(), 0u);
  // Taken after two refused calls: the prekey was stored before the resolver was looked at, and it
  // stays stored.
  const auto prekey = prekey_hex(alice());
  ASSERT_TRUE(prekey);

  set_resolver(alice(), fix_.hub().url());
  ASSERT_TRUE(fix_.publish_endpoint(alice()));
  // The call that succeeds must reuse the stored prekey, not make another.
  EXPECT_EQ(document_of(alice())["chat"]["prekey"], *prekey);
}

TEST_F(ChatEndpointTest, APrekeyThatCannotBeStoredIsNeverPublished) {
  struct Case {
    std::string what;
    std::function<void(ChatUser&)> arrange;
    std::string message_start;
  };
  const std::string lead = "cannot save chat keys: ";
  const std::vector<Case> cases = {
      {"a session-only vault", [](ChatUser& user) { user.reload(vault::Vault::keyless(false)); },
       lead + std::string(commands::chat::NO_VAULT_KEY)},
      {"chat-keys.vault cannot be written",
       [](ChatUser& user) { testing::block_writes_to(user.data_file("chat-keys.vault")); }, lead + "cannot write "},
      {"chat-keys.vault cannot be read",
       [](ChatUser& user) { testing::write_text(user.data_file("chat-keys.vault"), "not a vault"); },
       lead + std::string(AppState::CHAT_KEYS_UNREADABLE)},
      {"locked", [](ChatUser& user) { user.lock(); }, lead + std::string(AppState::LOCKED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fixture of its own for each case, because the arrangements damage or lock alice's storage
    // and must not carry over to the next one.
    ChatFixture fix;
    ChatUser& user = fix.alice();
    const auto record = fix.chain().name_record("alice");
    std::size_t documents = 0;
    {
      // The inner scope releases the lock before the command runs. Held any longer, it would block
      // a hub thread that wants to write to the store.
      std::shared_lock lock(fix.hub().hub().store_lock());
      documents = fix.hub().hub().store().size();
    }
    c.arrange(user);

    const auto [kind, message] = failure_of(user.invoke("chat_publish_endpoint", {{"name", "alice"}}));
    EXPECT_EQ(kind, "internal");
    // Only the start is compared, because some messages go on with details that depend on the
    // machine, such as what follows "cannot write".
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << message;
    EXPECT_EQ(fix.chain().mempool_size(), 0u);
    fix.chain().mine_block();
    // Checked after a block is mined, so that it covers the chain itself as well as the mempool.
    EXPECT_EQ(fix.chain().name_record("alice"), record);
    // Declared after the fixture, so it is destroyed first at the end of the round and the hub is
    // never torn down while its store lock is held.
    std::shared_lock lock(fix.hub().hub().store_lock());
    EXPECT_EQ(fix.hub().hub().store().size(), documents);
  }
}

TEST_F(ChatEndpointTest, TheHubsRecordVerifiesAgainstTheRunningEndpointAlsoAfterALockedAppAnnounced) {
  const std::string id = alice().endpoint_id();
  const auto first = hub_record(id);
  ASSERT_TRUE(first);
  const auto dial = vorn::chat::addr_from_record(*first);
  ASSERT_TRUE(dial);
  EXPECT_EQ(dial->id().to_string(), id);
  EXPECT_FALSE(first->addresses.empty());
  // The fixture's hub names no relay, so the record has none and must carry direct addresses.
  EXPECT_FALSE(first->relay_url);

  // The mail task of the application, as the lifecycle fills it, on a
  // locked app: the vault cannot give the key, the endpoint still has it.
  const std::string key_file = testing::read_text(alice().data_file("chat-key.vault"));
  alice().lock();
  pass_the_millisecond(first->at_ms);
  const BackgroundSteps steps = state_lifecycle().background_steps(alice().shared_state(), AppHandle{});
  // The step is a function object that may be empty; calling an empty std::function would throw.
  ASSERT_TRUE(steps.announce_endpoint);
  steps.announce_endpoint();

  const auto second = hub_record(id);
  ASSERT_TRUE(second);
  EXPECT_GT(second->at_ms, first->at_ms);
  const auto again = vorn::chat::addr_from_record(*second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id().to_string(), id);
  // The same id and an untouched file show that the announcement used the running endpoint's key
  // and neither made nor stored a new one.
  EXPECT_EQ(testing::read_text(alice().data_file("chat-key.vault")), key_file);
}

TEST_F(ChatEndpointTest, AnUnusableAndAFailingHubDoNotStopTheGoodOne) {
  fix_.bad_hub().set_handler(
      [](const vorn::testing::HttpRequest&) { return vorn::testing::HttpReply::json("oops", 500); });
  const std::string id = alice().endpoint_id();
  const auto first = hub_record(id);
  ASSERT_TRUE(first);
  pass_the_millisecond(first->at_ms);

  // The settings refuse an unusable address; a settings file written by
  // hand holds one all the same.
  auto file = util::json::parse_strict(testing::read_text(alice().config_dir() / "settings.json"));
  ASSERT_TRUE(file);
  (*file)["chat"]["hubs"] = Json::array({"ftp://127.0.0.1/", fix_.bad_hub().url(), fix_.hub().url()});
  // The unusable and the failing hub are listed before the good one, so that giving up at the
  // first error would leave the good hub's record old.
  testing::write_text(alice().config_dir() / "settings.json", file->dump());
  alice().reload();  // its start announces to the hubs
  const auto second = hub_record(id);
  ASSERT_TRUE(second);
  EXPECT_GT(second->at_ms, first->at_ms);
  // It was asked for its relay first, then handed the record.
  ASSERT_EQ(fix_.bad_hub().requests().size(), 2u);
  EXPECT_NE(fix_.bad_hub().requests()[0].body.find("vorn_hub_info"), std::string::npos);
  EXPECT_NE(fix_.bad_hub().requests()[1].body.find("vorn_endpoint_put"), std::string::npos);

  // And with a publication: the job is the answer all the same.
  const OrderedJson job = result_of(alice().invoke("chat_publish_endpoint", {{"name", "alice"}}));
  EXPECT_EQ(job["stage"], "pending");
  // The count is of the hubs that took the record: one of the three configured.
  EXPECT_EQ(commands::chat::announce_endpoint(alice().state()), 1u);
}

TEST_F(ChatEndpointTest, AllowancesAreSetReplacedAndRemovedUnderTheTrimmedName) {
  using core::identity::Allowance;
  using Allowed = std::map<std::string, Allowance, std::less<>>;
  EXPECT_TRUE(result_of(alice().invoke("chat_allow", {{"name", "dave"}, {"once", true}})).is_null());
  // The whole map is compared each time, so a second entry for the same name or a lost neighbour
  // would show as well.
  EXPECT_EQ(alice().state().contacts().allowed(), (Allowed{{"dave", Allowance::once}}));
  result_of(alice().invoke("chat_allow", {{"name", "dave"}, {"once", false}}));
  EXPECT_EQ(alice().state().contacts().allowed(), (Allowed{{"dave", Allowance::always}}));

  result_of(alice().invoke("chat_allow", {{"name", "  erin \t"}, {"once", true}}));
  EXPECT_EQ(alice().state().contacts().allowed(), (Allowed{{"dave", Allowance::always}, {"erin", Allowance::once}}));
  EXPECT_TRUE(result_of(alice().invoke("chat_disallow", {{"name", "\terin  "}})).is_null());
  EXPECT_EQ(alice().state().contacts().allowed(), (Allowed{{"dave", Allowance::always}}));

  // Nothing to remove: answered null, and the book is saved all the same.
  const std::string before = testing::read_text(alice().data_file("contacts.vault"));
  EXPECT_TRUE(result_of(alice().invoke("chat_disallow", {{"name", "frank"}})).is_null());
  EXPECT_NE(testing::read_text(alice().data_file("contacts.vault")), before);
  EXPECT_EQ(alice().state().contacts().allowed(), (Allowed{{"dave", Allowance::always}}));

  // A failed save changes nothing.
  testing::block_writes_to(alice().data_file("contacts.vault"));
  EXPECT_EQ(failure_of(alice().invoke("chat_allow", {{"name", "gina"}, {"once", true}})).first, "internal");
  // The name must be missing from the book in memory too, otherwise it would allow someone the
  // file does not.
  EXPECT_EQ(alice().state().contacts().allowed(), (Allowed{{"dave", Allowance::always}}));
}

// Uses a bare state instead of the chat fixture: it is loaded with a keychain that nothing here
// opens, which is the situation both commands must refuse.
TEST(ChatAllowances, BeforeTheKeychainIsOpenBothCommandsWaitAndChangeNothing) {
  testing::TempDir dir;
  auto state = AppState::load(dir.path() / "config", dir.path() / "data", std::make_shared<secrets::MemoryKeychain>());
  Dispatcher dispatcher(commands::all(), CommandContext{state}, 2);
  const std::string waiting(AppState::WAITING_FOR_KEYCHAIN);
  for (const auto& [command, args] : std::vector<std::pair<std::string, OrderedJson>>{
           {"chat_allow", {{"name", "dave"}, {"once", true}}}, {"chat_disallow", {{"name", "dave"}}}}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(failure_of(dispatcher.invoke_sync(command, args.dump())), std::make_pair(std::string("internal"), waiting));
  }
  EXPECT_TRUE(state->contacts().allowed().empty());
  // A refusal must not leave a new, empty contacts file behind either.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "contacts.vault"));
}

TEST_F(ChatEndpointTest, ChatSettingsAreStoredAsGivenAndRefusedWhole) {
  const std::string hub = fix_.hub().url();
  // Blank entries are kept as they are and take no part in any hub list.
  const OrderedJson blanks = {{"hubs", {"", "   ", hub}}, {"use_mailbox", false}};
  EXPECT_EQ(result_of(alice().invoke("save_chat_settings", {{"chat", blanks}})), blanks);
  EXPECT_EQ(alice().state().chat_settings().hubs, (std::vector<std::string>{"", "   ", hub}));
  // The stored list has three entries and the list in use one: blanks are skipped on reading, not
  // removed on saving.
  EXPECT_EQ(alice().state().chat_settings().own_hubs(), (std::vector<std::string>{hub}));

  // A missing mailbox switch is on.
  EXPECT_EQ(result_of(alice().invoke("save_chat_settings", {{"chat", {{"hubs", {hub}}}}})),
            OrderedJson({{"hubs", {hub}}, {"use_mailbox", true}}));
  // Kept from the last accepted save, to compare byte for byte after the refusals below.
  const std::string file = testing::read_text(alice().config_dir() / "settings.json");

  // Another scheme, or no host: nothing stored, nothing announced.
  for (const std::string& bad : {std::string("ftp://127.0.0.1/"), std::string("http://"), std::string("hub")}) {
    SCOPED_TRACE(bad);
    // The usable hub comes first and the switch differs from the stored one. Saving the good part,
    // or announcing before every entry is checked, would therefore show in the settings or in that
    // hub's requests.
    const OrderedJson chat = {{"hubs", {fix_.bad_hub().url(), bad}}, {"use_mailbox", false}};
    EXPECT_EQ(failure_of(alice().invoke("save_chat_settings", {{"chat", chat}})).first, "config");
  }
  EXPECT_EQ(alice().state().chat_settings().hubs, (std::vector<std::string>{hub}));
  EXPECT_TRUE(alice().state().chat_settings().use_mailbox);
  EXPECT_EQ(testing::read_text(alice().config_dir() / "settings.json"), file);
  EXPECT_TRUE(fix_.bad_hub().requests().empty());
}

TEST_F(ChatEndpointTest, HubInfoDescribesTheRealHubWithAndWithoutARelay) {
  // The blanks and the newline around the address must be trimmed, or the call would not reach the
  // hub.
  const OrderedJson info = result_of(alice().invoke("hub_info", {{"url", "  " + fix_.hub().url() + "\n"}}));
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"name", "roles", "relay_url", "retention_days",
                                                     "max_envelope_bytes", "max_envelopes_per_name", "version"}));
  EXPECT_TRUE(info["relay_url"].is_null());
  EXPECT_EQ(info, fix_.hub().hub().info().to_json());
  EXPECT_EQ(info["roles"], OrderedJson({"resolver", "directory", "channels", "mailbox"}));

  vorn::testing::RunningHubOptions relayed;
  relayed.relay_url = "https://relay.example.org/";
  // A second hub on the same node that differs in its relay option, so the relay_url in its answer
  // can come only from there.
  vorn::testing::RunningHub with_relay(*bitnames::ClientConfig::create(fix_.hub_node().url()), relayed);
  const OrderedJson other = result_of(alice().invoke("hub_info", {{"url", with_relay.url()}}));
  EXPECT_EQ(other["relay_url"], "https://relay.example.org/");
  EXPECT_EQ(other, with_relay.hub().info().to_json());
}

TEST_F(ChatEndpointTest, HubInfoFailuresAreConfigForTheAddressAndUnreachableForTheCall) {
  auto& bad = fix_.bad_hub();
  const std::string url = bad.url();
  // The standing answer, a proper RPC error, serves the cases that queue no reply of their own.
  bad.set_handler([](const vorn::testing::HttpRequest& request) {
    return vorn::testing::HttpReply::json(
        rpc_reply(request, Json{{"code", -32601}, {"message", "Method not found: vorn_hub_info"}}, "error"));
  });
  struct Case {
    std::string url;
    std::optional<vorn::testing::HttpReply> reply;
    std::string kind;
    std::string message;  // the start of the message
    bool whole = true;    // the message is exactly that
  };
  vorn::testing::HttpReply dropped;
  dropped.drop = true;
  dropped.body = std::string(100, 'x');
  // The address in each message is the trimmed one, so blanks alone are quoted as an empty string.
  // An error the hub itself reports is passed on word for word, while a dropped connection or a
  // reply that is no RPC answer is reported as a hub that cannot be reached.
  const std::vector<Case> cases = {
      {"", std::nullopt, "config", "`` is not a usable hub address"},
      {"  \t", std::nullopt, "config", "`` is not a usable hub address"},
      {"ftp://127.0.0.1/", std::nullopt, "config", "`ftp://127.0.0.1/` is not a usable hub address"},
      {"127.0.0.1:80", std::nullopt, "config", "`127.0.0.1:80` is not a usable hub address"},
      {"  " + url + "  ", std::nullopt, "unreachable", "Method not found: vorn_hub_info"},
      {" " + url, dropped, "unreachable", "cannot reach the hub at " + url + " (", false},
      {url, vorn::testing::HttpReply::json("{}"), "unreachable", "cannot reach the hub at " + url + " (", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Queued only for cases that really call the hub. A refused address makes no call, and a reply
    // queued for it would be left for a later case.
    if (c.reply) bad.enqueue(*c.reply);
    const auto [kind, message] = failure_of(alice().invoke("hub_info", {{"url", c.url}}));
    EXPECT_EQ(kind, c.kind);
    if (c.whole) {
      EXPECT_EQ(message, c.message);
    } else {
      // What follows the opening bracket is the detail of the failure, which is not fixed here.
      EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    }
  }
}

}  // namespace
}  // namespace vorn::app
