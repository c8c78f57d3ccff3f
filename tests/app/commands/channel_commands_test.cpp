// Declaring, following and opening channels through the commands, against
// the fake node's wallets on one chain and the real hub server on 127.0.0.1
// as the hosted resolver: what is published, what the chain then commits to
// and what opening the channel shows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/own_names.hpp"
#include "core/channel/channel.hpp"
#include "core/channel/group.hpp"
#include "core/profile/document.hpp"
#include "core/profile/publish.hpp"
#include "core/profile/resolve.hpp"
#include "util/codecs.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/running_hub.hpp"

namespace vorn::app {
namespace {

using core::channel::Channel;
using core::channel::Kind;
using testing::keys_of;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::FakeNode;

using Calls = std::vector<std::string>;
using Names = std::vector<std::string>;

// Compared as a whole string with the command's message, so a change of wording there has to be
// made here too.
constexpr std::string_view NO_RESOLVER =
    "Set a hosted resolver under Settings → Public profiles first, so people can find the channel.";

// Adds a third node and a real hub to the wallets of the base fixture. The hub's node shares
// chain_, so a name registered or updated through Alice's or Bob's node is known to the hub as
// well.
class ChannelCommandTest : public testing::WalletCommandTest {
 protected:
  // The base fixture goes first because state_ and the wallet nodes are used right after it. The
  // calls of Alice's node are cleared last, so a test counts only what its own steps cause.
  void SetUp() override {
    WalletCommandTest::SetUp();
    ASSERT_TRUE(hub_node_.seed_new_phrase());
    set_profiles(hub_.url());
    alice_node_.clear_calls();
  }

  void set_profiles(std::optional<std::string> resolver_url) {
    settings::ProfileSettings profiles;
    profiles.resolver_url = std::move(resolver_url);
    profiles.allow_private = true;
    ASSERT_TRUE(state_->save_profile_settings(profiles));
  }

  // Builds fresh chat settings and saves them, so the given list replaces the earlier one and is
  // not added to it.
  void set_chat_hubs(std::vector<std::string> hubs) {
    settings::ChatSettings chat;
    chat.hubs = std::move(hubs);
    ASSERT_TRUE(state_->save_chat_settings(chat));
  }

  // Declares through the command and mines the name update.
  OrderedJson declare(const std::string& name, const OrderedJson& channel) {
    // The job is the reply from before the block is mined, which is why a caller sees it as
    // pending although the update is in the chain when this returns.
    OrderedJson job = ok("channel_declare", {{"name", name}, {"channel", channel}});
    chain_->mine_block();
    return job;
  }

  // Publishes a declaration for a name of another wallet, as its owner's
  // application would, and mines it.
  void publish_for(FakeNode& node, const Channel& channel, Json document = Json::object()) {
    // The client talks to the node that is passed in, so the name must belong to that node's
    // wallet. Nothing goes through state_, and Alice's application therefore does not learn the
    // name as one of its own.
    const auto client = vorn::testing::client_for(node.url());
    const auto job = core::profile::publish(*client, channel.name, core::channel::with_channel(document, channel),
                                            core::profile::Hosting{core::profile::Hosting::Resolver{hub_.url()}}, 1);
    // A failed ASSERT leaves only this helper, without mining. The calling test goes on and
    // reports the consequences too.
    ASSERT_TRUE(job) << job.error().display();
    chain_->mine_block();
  }

  // Opens the channel as Alice's application sees it; a declaration has to be mined before it
  // shows here.
  OrderedJson channel_view(const std::string& name) { return ok("channel_open", {{"name", name}}); }

  // The document that resolving the name shows.
  OrderedJson document_of(const std::string& name) {
    // Goes through the profile command, which follows links between documents. A test that needs
    // the document exactly as committed has to use resolve_committed instead.
    const OrderedJson profile = ok("resolve_profile", {{"name", name}});
    EXPECT_EQ(profile["status"]["status"], "verified") << profile.dump();
    return profile["document"];
  }

  // The order of these two matters: hub_ is built from the address of hub_node_, and members are
  // destroyed in reverse, so the hub goes before the node it asks.
  FakeNode hub_node_{chain_};
  vorn::testing::RunningHub hub_{*bitnames::ClientConfig::create(hub_node_.url())};
};

// Turns the reply of channel_open back into a Channel by way of its text, since the two JSON types
// differ. If it cannot be read the test fails but gets an empty Channel, so no empty optional is
// dereferenced.
Channel channel_of(const OrderedJson& view) {
  auto channel = Channel::from_json(Json::parse(view.dump()));
  EXPECT_TRUE(channel) << view.dump();
  return channel ? *channel : Channel{};
}

TEST_F(ChannelCommandTest, AGroupIsPublishedWithItsOwnerAndAKeyForEachMember) {
  // The name inside the channel is deliberately wrong: the view below must say alice, so the
  // command's own name argument wins. Only bob is listed, which leaves adding the owner to the
  // command.
  const OrderedJson job = declare("alice", {{"name", "not-alice"}, {"kind", "group"}, {"members", {"bob"}}});
  EXPECT_EQ(job["name"], "alice");
  EXPECT_EQ(job["stage"], "pending");
  // One sealing for each recipient: bob, who was listed, and alice, who was added as owner.
  EXPECT_EQ(alice_node_.call_count("encrypt_msg"), 2U);
  // The reply must be the very job that the name book stored, and declaring must also have
  // remembered alice as an own name.
  const auto jobs = state_->with_names([](names::NameBook& book) { return book.profiles(); });
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0].to_json(), job);
  EXPECT_EQ(state_->own_names(), Names{"alice"});

  const OrderedJson view = channel_view("alice");
  // The full list of fields in their order. It also proves by absence that a new group carries no
  // title and no earlier keys.
  EXPECT_EQ(keys_of(view), (Names{"name", "kind", "authors", "hubs", "members", "keys", "epoch", "moderators", "banned",
                                  "can_post", "followed"}));
  EXPECT_EQ(view["name"], "alice");
  EXPECT_EQ(view["kind"], "group");
  // The owner is appended after the members that were sent, so the order is bob, alice, while the
  // keys below come out sorted by name.
  EXPECT_EQ(view["members"], OrderedJson({"bob", "alice"}));
  EXPECT_EQ(keys_of(view["keys"]), (Names{"alice", "bob"}));
  EXPECT_EQ(view["epoch"], 1);
  EXPECT_EQ(view["hubs"], OrderedJson::array());
  // Bob is a member too, but he is not among the names this application holds, so only alice is
  // offered for posting.
  EXPECT_EQ(view["can_post"], OrderedJson({"alice"}));
  EXPECT_EQ(view["followed"], false);
  // The name had no document: now it holds only the channel.
  EXPECT_EQ(keys_of(document_of("alice")), Names{"channel"});

  // Each member's wallet opens its own copy, and both hold the same key.
  const Channel channel = channel_of(view);
  // Each copy is opened through the node whose wallet owns that name, alice's by her node and
  // bob's by his.
  const auto for_alice = core::channel::open_group_key(*vorn::testing::client_for(alice_node_.url()), channel, "alice");
  const auto for_bob = core::channel::open_group_key(*vorn::testing::client_for(bob_node_.url()), channel, "bob");
  ASSERT_TRUE(for_alice && for_bob);
  EXPECT_TRUE(std::equal(for_alice->view().begin(), for_alice->view().end(), for_bob->view().begin()));

  // Declaring again with the same members keeps the key and its epoch, sealed
  // afresh; the keys sent are dropped and the owner is not added twice.
  declare("alice", {{"kind", "group"}, {"members", {"alice", "bob"}}, {"epoch", 1}, {"keys", {{"zed", "old"}}}});
  const OrderedJson again = channel_view("alice");
  EXPECT_EQ(again["members"], OrderedJson({"alice", "bob"}));
  EXPECT_EQ(keys_of(again["keys"]), (Names{"alice", "bob"}));
  // The sealed copy differs although the key inside is the same, so comparing copies cannot tell
  // whether a key was changed; the opened keys are compared below for that.
  EXPECT_NE(again["keys"]["bob"], view["keys"]["bob"]);
  EXPECT_EQ(again["epoch"], 1);
  // No key was replaced, so there is nothing earlier to carry along.
  EXPECT_FALSE(again.contains("earlier_keys"));
  const auto kept = core::channel::open_group_key(*vorn::testing::client_for(bob_node_.url()), channel_of(again), "bob");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::equal(kept->view().begin(), kept->view().end(), for_bob->view().begin()));
}

// Alice's profile lives at another hub, which her record points at; the
// hosted resolver of her settings does not hold it.
TEST_F(ChannelCommandTest, AProfileThatCannotBeFetchedIsNeverPublishedAway) {
  // A second hub on the same chain, kept apart from hub_ so that it can be stopped while the
  // resolver in Alice's settings goes on answering.
  FakeNode other_node{chain_};
  ASSERT_TRUE(other_node.seed_new_phrase());
  vorn::testing::RunningHub other{*bitnames::ClientConfig::create(other_node.url())};
  const Json held = {{"bio", "Alice"}, {"pay", {{"bitcoin", "bc1qalice"}}}};
  ok("publish_profile", {{"name", "alice"}, {"document", held}, {"hosting", {{"kind", "resolver"}, {"url", other.url()}}}});
  chain_->mine_block();

  // From here the chain still commits to the profile, but the place her record names gives no
  // answer.
  other.stop();
  const OrderedJson group = {{"kind", "group"}, {"members", {"bob"}}};
  // Both kinds are tried because a group has an extra step, the sealing of keys, which must not
  // run before the profile has been fetched.
  for (const OrderedJson& channel : {OrderedJson{{"kind", "community"}}, group}) {
    const auto [kind, message] = failure("channel_declare", {{"name", "alice"}, {"channel", channel}});
    EXPECT_EQ(kind, "resolver");
    EXPECT_EQ(message,
              "The current profile of `alice` couldn't be fetched and checked against the chain, so it can't be "
              "changed without losing what it holds. Try again once its resolver answers.");
  }
  // Nothing was sealed and no name update was sent, so the refused attempts leave both the wallet
  // and the chain as they were.
  EXPECT_EQ(alice_node_.call_count("encrypt_msg"), 0U);
  EXPECT_EQ(chain_->mempool_size(), 0U);

  // Once it answers again, the declaration goes on top of what it holds.
  other.restart();
  declare("alice", {{"kind", "community"}});
  const OrderedJson document = document_of("alice");
  // The earlier fields bio and pay stand beside the new channel. Had the declaration started from
  // an empty document, only channel would be left.
  EXPECT_EQ(keys_of(document), (Names{"bio", "channel", "pay"}));
  EXPECT_EQ(document["pay"], OrderedJson({{"bitcoin", "bc1qalice"}}));
}

TEST_F(ChannelCommandTest, ARepublishedDocumentKeepsItsLinksAsCommitted) {
  // A link that resolves, one that does not, and a nested object with numbers.
  const Json linked = {{"avatar", "cat.png"}};
  ok("publish_profile", {{"name", "alice"}, {"document", linked}, {"hosting", {{"kind", "resolver"}, {"url", hub_.url()}}}});
  chain_->mine_block();
  // The link names its target by the commitment of the linked document, in hex. That document was
  // published first under the same name so that the hub holds it when the link is followed.
  const std::string hash = util::hex_encode(core::profile::commitment_of(linked));
  // The hash of 64 times b stands for a document nobody published here, so that link stays
  // unresolved. The integer, the fraction and the nested list must come through republishing
  // unchanged as well.
  const Json held = {{"bio", "Alice"},
                     {"about", {{"$commit", {{"hash", hash}}}}},
                     {"lost", {{"$commit", {{"hash", std::string(64, 'b')}}}}},
                     {"stats", {{"posts", 3}, {"ratio", 0.5}, {"deep", {{"list", {1, 2}}}}}}};
  ok("publish_profile", {{"name", "alice"}, {"document", held}, {"hosting", {{"kind", "resolver"}, {"url", hub_.url()}}}});
  chain_->mine_block();
  // Resolving shows the links followed.
  EXPECT_EQ(document_of("alice")["about"], OrderedJson({{"avatar", "cat.png"}}));

  // Reads the document with its links left as they were committed. Comparing the output of
  // resolve_profile would not show a link that had been replaced by its target.
  const auto committed = [&] {
    const auto profile = core::profile::resolve_committed(*vorn::testing::client_for(alice_node_.url()), "alice",
                                                          state_->profile_settings().resolve_options());
    EXPECT_TRUE(profile && profile->document);
    return profile && profile->document ? *profile->document : Json();
  };
  declare("alice", {{"kind", "community"}});
  // The channel part is taken from the result itself, so this comparison tests the other fields: a
  // lost link, or one written out in full, would make the documents differ.
  Json expected = held;
  expected["channel"] = committed()["channel"];
  EXPECT_EQ(committed(), expected);

  // The same for the other command that republishes the profile here.
  ok("chat_rotate_prekey", {{"name", "alice"}});
  chain_->mine_block();
  const Json rotated = committed();
  EXPECT_TRUE(rotated.contains("chat"));
  // Rotating may add chat and nothing else. With chat taken out, the rest must equal the document
  // from before, the declared channel included.
  Json without_chat = rotated;
  without_chat.erase("chat");
  EXPECT_EQ(without_chat, expected);
}

TEST_F(ChannelCommandTest, WithoutAResolverItFailsOnlyAfterEveryRecipientWasAsked) {
  // A resolver made of blanks counts as none, just like a missing one.
  for (const auto& resolver : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
    set_profiles(resolver);
    alice_node_.clear_calls();
    const auto [kind, message] =
        failure("channel_declare", {{"name", "alice"}, {"channel", {{"kind", "group"}, {"members", {"bob"}}}}});
    EXPECT_EQ(kind, "config");
    EXPECT_EQ(message, NO_RESOLVER);
    // One lookup stands alone at the front, then each of the two recipients, bob and alice, takes
    // a lookup and a sealing. The missing resolver is therefore reported after the sealing, and
    // moving that check forward changes this list.
    EXPECT_EQ(alice_node_.calls(),
              (Calls{"bitname_data", "bitname_data", "encrypt_msg", "bitname_data", "encrypt_msg"}));
  }
  EXPECT_EQ(chain_->mempool_size(), 0U);
  // A declaration that failed must not leave alice remembered as an own name.
  EXPECT_TRUE(state_->own_names().empty());
}

TEST_F(ChannelCommandTest, RefusalsComeFromTheirStep) {
  // An empty message means that only the kind is compared. The first two rows share their message
  // but differ in kind: an unknown member is bad input, an unknown owner is a name not found.
  struct Case {
    std::string what;
    std::string name;
    OrderedJson channel;
    std::string kind;
    std::string message;
  } cases[] = {
      {"an unknown member", "alice", {{"kind", "group"}, {"members", {"bob", "zed"}}}, "invalid_input",
       "no BitName called `zed` is registered"},
      {"an unknown owner", "zed", {{"kind", "community"}}, "not_found", "no BitName called `zed` is registered"},
      {"a name of another wallet", "bob", {{"kind", "community"}}, "not_your_key", ""},
  };
  for (const Case& c : cases) {
    const auto [kind, message] = failure("channel_declare", {{"name", c.name}, {"channel", c.channel}});
    EXPECT_EQ(kind, c.kind) << c.what << ": " << message;
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
  // Checked once after the loop, so it covers all three refusals: none sent a name update or
  // remembered a name.
  EXPECT_EQ(chain_->mempool_size(), 0U);
  EXPECT_TRUE(state_->own_names().empty());

  // A declaration the reader refuses never reaches the command.
  const Reply no_kind = dispatcher_.invoke_sync("channel_declare", R"({"name":"alice","channel":{"members":[]}})");
  // The outcome is invalid_args and not a failure of the command, since the arguments could not be
  // read into a channel without its kind.
  EXPECT_EQ(no_kind.outcome, Reply::Outcome::invalid_args);
  EXPECT_NE(no_kind.body.find("missing field `kind`"), std::string::npos) << no_kind.body;
}

TEST_F(ChannelCommandTest, BroadcastsKeepWhatWasSentAndOtherProfileKeysStay) {
  ok("publish_profile", {{"name", "alice"},
                         {"document", {{"bio", "Alice"}}},
                         {"hosting", {{"kind", "resolver"}, {"url", hub_.url()}}}});
  chain_->mine_block();
  // Publishing the profile made calls of its own; they are dropped so that the count of sealings
  // below belongs to the declaration.
  alice_node_.clear_calls();

  // The same fields that a group declaration would overwrite, keys and epoch, are sent here with
  // made-up values to show that a broadcast passes them through.
  declare("alice", {{"kind", "broadcast"},
                    {"authors", {"bob"}},
                    {"members", {"x"}},
                    {"keys", {{"x", "sealed"}}},
                    {"epoch", 5},
                    {"hubs", {"http://127.0.0.1:9/"}},
                    {"title", "News"}});
  EXPECT_EQ(alice_node_.call_count("encrypt_msg"), 0U);
  const OrderedJson view = channel_view("alice");
  // The owner is not added, unlike in a group, where the list would have become x, alice.
  EXPECT_EQ(view["members"], OrderedJson({"x"}));
  EXPECT_EQ(view["keys"], OrderedJson({{"x", "sealed"}}));
  EXPECT_EQ(view["epoch"], 5);
  EXPECT_EQ(view["hubs"], OrderedJson({"http://127.0.0.1:9/"}));
  EXPECT_EQ(view["title"], "News");
  // A text that was not given is left out of the view and does not appear as an empty string.
  EXPECT_FALSE(view.contains("description"));
  EXPECT_EQ(keys_of(document_of("alice")), (Names{"bio", "channel"}));
  EXPECT_EQ(document_of("alice")["bio"], "Alice");
}

TEST_F(ChannelCommandTest, NoHubsListedTakesTheChatHubsWithoutBlanks) {
  set_chat_hubs({"http://hub-one.example/", "  ", "http://hub-two.example "});
  declare("alice", {{"kind", "community"}});
  // The entry of two blanks is dropped, but the last address keeps its trailing space: blanks
  // decide whether an entry counts and are not trimmed off.
  EXPECT_EQ(channel_view("alice")["hubs"], OrderedJson({"http://hub-one.example/", "http://hub-two.example "}));
  declare("alice", {{"kind", "community"}, {"hubs", {"http://mine.example/"}}});
  // Hubs listed by the channel replace the chat hubs, they are not merged with them.
  EXPECT_EQ(channel_view("alice")["hubs"], OrderedJson({"http://mine.example/"}));
}

TEST_F(ChannelCommandTest, AFailedSaveOfTheJobStillAnswersWithIt) {
  // Only names.json is blocked, the file in which the job would be kept. The command must still
  // resolve with the job and not turn the failed save into an error.
  testing::block_writes_to(data_file("names.json"));
  const OrderedJson job = ok("channel_declare", {{"name", "alice"}, {"channel", {{"kind", "community"}}}});
  EXPECT_EQ(job["name"], "alice");
  testing::allow_writes_to(data_file("names.json"));
}

TEST_F(ChannelCommandTest, FollowingKeepsTrimmedNamesOnceInByteOrder) {
  // The steps build on each other: each list is what remains after that step and all those before
  // it.
  struct Step {
    std::string command;
    std::string name;
    Names list;
  } steps[] = {
      {"channel_follow", "  news\t", {"news"}},
      {"channel_follow", "news", {"news"}},
      {"channel_follow", "Alpha", {"Alpha", "news"}},
      {"channel_follow", "alpha", {"Alpha", "alpha", "news"}},
      {"channel_unfollow", "zzz", {"Alpha", "alpha", "news"}},
      {"channel_unfollow", " news ", {"Alpha", "alpha"}},
  };
  // Capital A is byte 65 and small a is byte 97, so Alpha, alpha, news is the order by bytes, and
  // the two spellings count as two names. Following twice or unfollowing an unknown name changes
  // nothing and is no error.
  for (const Step& step : steps) {
    EXPECT_EQ(ok(step.command, {{"name", step.name}}), OrderedJson(step.list)) << step.command << " " << step.name;
  }
  // Only a name is followed.
  for (const char* blank : {"", " \t"}) {
    EXPECT_EQ(failure("channel_follow", {{"name", blank}}), std::make_pair(std::string("invalid_input"),
                                                                         std::string("Enter a BitName.")));
  }
  // The refused blank names have left the list as the last step made it.
  EXPECT_EQ(ok("channels_followed"), OrderedJson({"Alpha", "alpha"}));
  // Kept in contacts.vault: a state opened again reads the same list.
  auto reopened = open();
  EXPECT_EQ(reopened->followed(), (Names{"Alpha", "alpha"}));
}

TEST_F(ChannelCommandTest, OpeningListsTheOwnNamesThatMayPostAndWhetherItIsFollowed) {
  // Three channel names go to Bob's wallet and carol to Alice's, so Alice's application has two
  // possible authors and owns none of the channels opened below.
  for (const char* name : {"dora", "erin", "fern"}) ASSERT_TRUE(bob_node_.register_name(name));
  ASSERT_TRUE(alice_node_.register_name("carol"));
  // Own names are normally remembered when a command uses them, as declaring does. Here they are
  // added directly, because none of the tested channels is declared by Alice.
  commands::remember_own(*state_, "alice");
  commands::remember_own(*state_, "carol");
  // Taken from the state and not written out, so the row for erin, where both may post, does not
  // depend on the order of the own names.
  const Names own = state_->own_names();
  ASSERT_EQ(own.size(), 2U);

  publish_for(bob_node_, Channel{.name = "bob", .kind = Kind::Broadcast, .authors = {"dora"}});
  publish_for(bob_node_, Channel{.name = "dora", .kind = Kind::Community, .banned = {"carol"}});
  publish_for(bob_node_, Channel{.name = "erin", .kind = Kind::Community});
  // Alice is both a member and banned, and only carol is expected: a ban outweighs membership.
  publish_for(bob_node_, Channel{.name = "fern", .kind = Kind::Group, .members = {"carol", "alice"},
                                 .banned = {"alice"}});
  struct Case {
    std::string name;
    Names can_post;
  } cases[] = {
      {"bob", {}},
      {"dora", {"alice"}},
      {"erin", own},
      {"fern", {"carol"}},
  };
  // The channels were published without keys and titles, so the view must omit those fields.
  for (const Case& c : cases) {
    const OrderedJson view = channel_view(c.name);
    EXPECT_EQ(view["can_post"], OrderedJson(c.can_post)) << c.name;
    EXPECT_FALSE(view.contains("keys")) << c.name;
    EXPECT_FALSE(view.contains("title")) << c.name;
  }

  ok("channel_follow", {{"name", "Bob"}});
  // Following compares the exact spelling: Bob does not make the channel bob followed.
  EXPECT_EQ(channel_view("bob")["followed"], false);
  ok("channel_follow", {{"name", "bob"}});
  EXPECT_EQ(channel_view("bob")["followed"], true);
}

TEST_F(ChannelCommandTest, OpeningANameWithoutAVerifiedDeclarationIsNotFound) {
  // The commitment is 64 times the letter a and no document for it is published here, so ghost has
  // a record whose profile cannot be shown to match.
  vorn::testing::RegisterOptions ghost;
  ghost.commitment = std::string(64, 'a');
  ASSERT_TRUE(bob_node_.register_name("ghost", ghost));
  ASSERT_TRUE(bob_node_.register_name("plain"));
  auto client = vorn::testing::client_for(bob_node_.url());
  ASSERT_TRUE(core::profile::publish(*client, "plain", Json{{"bio", "no channel"}},
                                     core::profile::Hosting{core::profile::Hosting::Resolver{hub_.url()}}, 1));
  chain_->mine_block();
  // Three different causes share one answer: a commitment without its document, a verified
  // document without a channel, and a name with no document at all.
  for (const char* name : {"ghost", "plain", "alice"}) {
    const auto [kind, message] = failure("channel_open", {{"name", name}});
    EXPECT_EQ(kind, "not_found") << name;
    EXPECT_EQ(message, fmt::format("`{}` is not a channel: its BitName publishes no channel description", name));
  }
  // A name that is not registered is told apart by its message, though the kind is the same.
  const auto [kind, message] = failure("channel_open", {{"name", "zed"}});
  EXPECT_EQ(kind, "not_found");
  EXPECT_EQ(message, "no BitName called `zed` is registered");
}

}  // namespace
}  // namespace vorn::app
