// Posting to and reading channels end to end: two application states on one
// fake chain (the owner Alice and the member Bob), the real hub server on
// 127.0.0.1 as resolver and channel hub, a second real hub whose node runs
// another chain (so it refuses every post), and a scripted hub whose answers
// to "vorn_channel_posts" each case writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/all.hpp"
#include "core/channel/channel.hpp"
#include "core/channel/group.hpp"
#include "core/hub/client.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/app/wallet_fixture.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/running_hub.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vorn::app {
namespace {

using core::channel::Post;
using vorn::testing::HttpReply;
using vorn::testing::HttpRequest;
using vorn::testing::ScriptedHttpServer;
using util::json::Json;
using util::json::OrderedJson;
using vorn::testing::FakeNode;

using Names = std::vector<std::string>;

// Expected word for word when neither the channel nor the chat settings give a usable entry.
constexpr std::string_view NO_HUB =
    "There is no hub to publish it to. Add one under Settings → Chat hubs, or list one on the channel.";
// The reason shown beside an empty text when a group post cannot be opened by the reader.
constexpr std::string_view NO_KEY = "you don't have the key for this group";
// Used twice: the scripted hub sends it as its error, and the posting test expects it back inside
// the command's message.
constexpr std::string_view NO_POSTS_HERE = "this hub takes no posts";

// One read as the test expects it: its text and its reason ("" when verified).
struct Shown {
  std::string text;
  std::string reason;
  bool operator==(const Shown&) const = default;
};

// Lets a failed comparison print readable posts. The text is cut at 40 bytes because some posts
// here are 4096 bytes long.
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
  return out << "{" << shown.text.substr(0, 40) << " | " << (shown.reason.empty() ? "verified" : shown.reason) << "}";
}

// Besides reducing each read to a Shown, it checks on every read that a reason is present exactly
// when the post is not verified.
std::vector<Shown> shown(const OrderedJson& reads) {
  std::vector<Shown> out;
  for (const auto& read : reads) {
    const bool verified = read["trust"] == "verified";
    EXPECT_EQ(read.contains("reason"), !verified) << read.dump();
    out.push_back({read["text"].get<std::string>(), verified ? "" : read["reason"].get<std::string>()});
  }
  return out;
}

// Alice acts through state_ of the base fixture and Bob through a state, keychain and dispatcher
// of his own. They share only the chain and the hubs, so whatever one sees of the other has
// travelled through those.
class ChannelPostsTest : public testing::WalletCommandTest {
 protected:
  void SetUp() override {
    WalletCommandTest::SetUp();
    for (FakeNode* node : {&hub_node_, &other_node_}) ASSERT_TRUE(node->seed_new_phrase());
    ASSERT_TRUE(alice_node_.register_names({"carol", "dan", "town", "news", "club", "nohub", "badaddr", "refused",
                                            "twice"}));
    ASSERT_TRUE(bob_node_.register_name("rot"));
    bob_settings_ok();
    for (AppState* state : {state_.get(), bob_state_.get()}) {
      settings::ProfileSettings profiles;
      profiles.resolver_url = hub_.url();
      profiles.allow_private = true;
      ASSERT_TRUE(state->save_profile_settings(profiles));
    }
    bad_.set_handler([this](const HttpRequest& request) { return answer(request); });
  }

  // Points Bob's application at his own node, whose wallet holds the keys of bob and rot.
  void bob_settings_ok() {
    settings::NodeSettings node;
    node.url = bob_node_.url();
    ASSERT_TRUE(bob_state_->save_node_settings(node, std::nullopt));
  }

  // Runs as the initializer of bob_state_, so it may use only members declared before that one,
  // here bob_keychain_ and what the base fixture holds. Separate config and data folders keep
  // Bob's settings and names apart from Alice's.
  std::shared_ptr<AppState> open_bob() {
    auto state = AppState::load(root_ / "bob" / "config", root_ / "bob" / "data", bob_keychain_);
    state->install_keychain(open_keychain(*state));
    return state;
  }

  // The scripted hub: refuses every post, lists what the case gave it.
  HttpReply answer(const HttpRequest& request) {
    // The request's id is repeated in both replies, as JSON-RPC requires. Any method other than
    // vorn_channel_posts is refused and counted as a post.
    const Json body = Json::parse(request.body);
    std::lock_guard lock(mutex_);
    if (body["method"] == "vorn_channel_posts") {
      return HttpReply::json(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", bad_posts_}}.dump());
    }
    ++bad_post_calls_;
    return HttpReply::json(Json{{"jsonrpc", "2.0"},
                                {"id", body["id"]},
                                {"error", {{"code", -1}, {"message", std::string(NO_POSTS_HERE)}}}}
                               .dump());
  }

  // Takes any JSON value, not just a list, so that a test can also make the hub answer with
  // something malformed. The lock is the one that answer takes while it reads the value.
  void bad_hub_lists(Json posts) {
    std::lock_guard lock(mutex_);
    bad_posts_ = std::move(posts);
  }

  // The count runs on for the whole test and is not reset, so a caller compares it with an earlier
  // reading.
  std::size_t bad_post_calls() {
    std::lock_guard lock(mutex_);
    return bad_post_calls_;
  }

  // The state is a parameter because Alice and Bob have separate chat settings; the list replaces
  // what was saved there.
  void set_chat_hubs(AppState& state, std::vector<std::string> hubs) {
    settings::ChatSettings chat;
    chat.hubs = std::move(hubs);
    ASSERT_TRUE(state.save_chat_settings(chat));
  }

  // Declares as Alice and mines the name update.
  void declare(const std::string& name, const OrderedJson& channel) {
    ok("channel_declare", {{"name", name}, {"channel", channel}});
    chain_->mine_block();
  }

  Reply invoke(Dispatcher& dispatcher, std::string_view command, const OrderedJson& args) {
    return dispatcher.invoke_sync(command, args.dump());
  }

  // Runs the command in Bob's application. A failure is reported with the reply's body, which is
  // then parsed all the same.
  OrderedJson ok_as_bob(std::string_view command, const OrderedJson& args) {
    const Reply reply = invoke(bob_dispatcher_, command, args);
    EXPECT_EQ(reply.outcome, Reply::Outcome::resolved) << command << ": " << reply.body;
    return OrderedJson::parse(reply.body);
  }

  // Posts from Alice's application, so the author has to be a name in her wallet for this to
  // succeed.
  OrderedJson post(const std::string& channel, const std::string& author, const std::string& text) {
    return ok("channel_post", {{"name", channel}, {"author", author}, {"text", text}});
  }

  // Reads as Alice; Bob's view of the same channel comes from ok_as_bob.
  OrderedJson read(const std::string& channel) { return ok("channel_posts", {{"name", channel}}); }

  // A post signed by its author's wallet, as a client of the chain would
  // make it, for the scripted hub to hand out.
  Post signed_post(const std::string& channel, const std::string& author, std::string text, std::uint64_t at_ms) {
    // The id is computed from channel, author, time and text, so those must be final before it is
    // set. A test that wants a damaged post changes a field afterwards and leaves id and signature
    // as they are.
    Post made{.channel = channel, .author = author, .text = std::move(text), .at_ms = at_ms};
    made.id = core::channel::post_id(made.channel, made.author, made.at_ms, made.text);
    // The names bob and rot live in Bob's wallet and the others used here in Alice's; the wrong
    // node could not sign for the name.
    FakeNode& wallet = author == "bob" || author == "rot" ? bob_node_ : alice_node_;
    // The key is read from the chain at this moment. A post made before its author rotates the key
    // therefore stays signed with the old one.
    const auto record = chain_->name_record(author);
    EXPECT_TRUE(record) << author;
    const auto key = bitnames::VerifyingKey::from_text((*record)["signing_pubkey"].get<std::string>());
    const auto signature = vorn::testing::client_for(wallet.url())->sign_arbitrary_msg(key, made.message());
    EXPECT_TRUE(signature);
    made.signature = std::string(signature->hex_digits());
    return made;
  }

  static Json listed(const std::vector<Post>& posts) {
    Json out = Json::array();
    for (const Post& p : posts) out.push_back(Json(p.to_json()));
    return out;
  }

  // This node shares chain_, so the real hub can look up the names that the tests register and
  // accept their posts.
  FakeNode hub_node_{chain_};
  vorn::testing::RunningHub hub_{*bitnames::ClientConfig::create(hub_node_.url())};
  // Built without chain_, so the names registered in SetUp are unknown to it. The hub on top of it
  // therefore refuses posts with a message that the name is not registered.
  FakeNode other_node_;  // a chain of its own
  vorn::testing::RunningHub refusing_{*bitnames::ClientConfig::create(other_node_.url())};
  ScriptedHttpServer bad_;

  // The order of these three is needed: open_bob hands the keychain to the state it loads, and the
  // dispatcher's context holds that state.
  std::shared_ptr<secrets::MemoryKeychain> bob_keychain_ = std::make_shared<secrets::MemoryKeychain>();
  std::shared_ptr<AppState> bob_state_ = open_bob();
  Dispatcher bob_dispatcher_{commands::all(), CommandContext{bob_state_}, 4};

  // Guards the list and the counter below, which both the scripted hub's handler and the test code
  // use.
  std::mutex mutex_;
  Json bad_posts_ = Json::array();
  std::size_t bad_post_calls_ = 0;
};

TEST_F(ChannelPostsTest, AMemberPostsToAGroupAndBothReadItVerifiedAndOpened) {
  // The hub that refuses is listed first, so this also shows that one hub taking the post is
  // enough for posting to succeed.
  declare("alice", {{"kind", "group"}, {"members", {"bob"}}, {"hubs", {refusing_.url(), hub_.url()}}});

  // Blanks and line ends around the text are removed, while the line break inside it stays as it
  // was sent.
  const OrderedJson reply = ok_as_bob("channel_post", {{"name", "alice"}, {"author", "bob"}, {"text", "  hello\r\nworld \n"}});
  EXPECT_EQ(testing::keys_of(reply), (Names{"id", "channel", "author", "text", "at_ms", "signature", "trust"}));
  EXPECT_EQ(reply["trust"], "verified");
  EXPECT_EQ(reply["channel"], "alice");
  EXPECT_EQ(reply["author"], "bob");
  const std::string signature = reply["signature"];
  // A signature of 64 bytes written as hex digits, without a prefix.
  EXPECT_EQ(signature.size(), 128U);
  EXPECT_FALSE(signature.starts_with("0x"));
  // The stored text is sealed; its id and signature cover the sealed form.
  const std::string sealed = reply["text"];
  // Base64 of the text plus 40 bytes that sealing adds. The text has 12 bytes, so 52 are encoded:
  // (52 + 2) / 3 gives 18 groups, and 4 times 18 is 72 characters.
  EXPECT_EQ(sealed.size(), 4 * ((std::string("hello\r\nworld").size() + 40 + 2) / 3));
  EXPECT_EQ(reply["id"], core::channel::post_id("alice", "bob", reply["at_ms"], sealed));
  // Posting remembers the author as an own name of the application that posted.
  EXPECT_EQ(bob_state_->own_names(), Names{"bob"});

  const std::vector<Shown> expected = {{"hello\r\nworld", ""}};
  EXPECT_EQ(shown(read("alice")), expected);
  EXPECT_EQ(shown(ok_as_bob("channel_posts", {{"name", "alice"}})), expected);
  const OrderedJson reads = read("alice");
  ASSERT_EQ(reads.size(), 1U);
  // The read shows the opened text, but id and signature are still those of the sealed form.
  // Computing the id anew from the shown text would give another value.
  EXPECT_EQ(reads[0]["id"], reply["id"]);
  EXPECT_EQ(reads[0]["signature"], signature);
}

TEST_F(ChannelPostsTest, PostingRefusalsComeFromTheirStep) {
  // Carol is listed as an author but not as a member, which separates the right to post from
  // holding a key.
  declare("alice", {{"kind", "group"}, {"members", {"bob"}}, {"authors", {"carol"}}, {"hubs", {hub_.url()}}});
  // Banning the owner herself shows that owning a channel does not outweigh a ban.
  declare("town", {{"kind", "community"}, {"hubs", {hub_.url()}}, {"banned", {"town", "dan"}}});
  declare("nohub", {{"kind", "community"}});
  declare("badaddr", {{"kind", "community"}, {"hubs", {"not a hub"}}});
  declare("refused", {{"kind", "community"}, {"hubs", {refusing_.url(), bad_.url()}}});
  declare("twice", {{"kind", "community"}, {"hubs", {bad_.url()}}});

  // The number of signatures tells how far the command got: 0 means it refused before asking the
  // wallet, 1 that it signed and then failed or succeeded at the hubs. A missing hub is thus
  // noticed only after signing.
  struct Case {
    std::string what;
    std::string channel;
    std::string author;
    std::string text;
    std::vector<std::string> chat_hubs;
    std::string kind;  // "" for a success
    std::string message;
    std::size_t signatures;  // signing calls made
  } cases[] = {
      {"4096 bytes", "town", "alice", " " + std::string(4096, 'a') + "\n", {}, "", "", 1},
      {"4097 bytes", "town", "alice", std::string(4097, 'a'), {}, "invalid_input",
       "that post is too long (4097 bytes; the limit is 4096)", 0},
      {"blanks and line feeds", "town", "alice", " \n\t\r\n \u3000", {}, "invalid_input", "Write something first.", 0},
      {"the banned owner", "town", "town", "hi", {}, "not_your_key", "`town` may not post to town", 0},
      {"a banned author", "town", "dan", "hi", {}, "not_your_key", "`dan` may not post to town", 0},
      {"an author who is no member", "alice", "carol", "hi", {}, "not_your_key",
       "`carol` is not a member of alice, so there is no key for them", 0},
      {"an author the node doesn't know", "town", "zed", "hi", {}, "unreachable",
       "no BitName called `zed` is registered", 0},
      {"no hub at all", "nohub", "alice", "hi", {"  ", "\t"}, "config", std::string(NO_HUB), 1},
      {"only an unusable address", "badaddr", "alice", "hi", {}, "unreachable", "No hub took the post. ", 1},
      {"both hubs refusing", "refused", "alice", "hi", {}, "unreachable",
       fmt::format("No hub took the post. {}: no BitName called `refused` is registered", refusing_.url()), 1},
      {"a hub listed twice", "twice", "alice", "hi", {bad_.url()}, "unreachable",
       fmt::format("No hub took the post. {}: {}", bad_.url(), NO_POSTS_HERE), 1},
  };
  // The first row sends 4098 bytes that trim to 4096, so the limit applies after trimming. An
  // unusable address adds no reason to the message, and of two refusing hubs only the first one's
  // reason is given.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The chat settings outlast a case, so they are written each time, also when the list is
    // empty.
    set_chat_hubs(*state_, c.chat_hubs);
    alice_node_.clear_calls();
    // The scripted hub's counter also rises in other cases, so only the difference made by this
    // case is meaningful.
    const std::size_t bad_before = bad_post_calls();
    const OrderedJson args = {{"name", c.channel}, {"author", c.author}, {"text", c.text}};
    if (c.kind.empty()) {
      const OrderedJson reply = ok("channel_post", args);
      EXPECT_EQ(reply["text"], std::string(util::trim(c.text)));
    } else {
      EXPECT_EQ(failure("channel_post", args), std::make_pair(c.kind, c.message));
    }
    EXPECT_EQ(alice_node_.call_count("sign_arbitrary_msg"), c.signatures);
    // The same hub stands in the channel's list and in the chat settings, yet it must be asked
    // only once.
    if (c.channel == "twice") {
      EXPECT_EQ(bad_post_calls(), bad_before + 1);
    }
  }
  // The last case left the scripted hub among the chat hubs. Without it, the read shows what the
  // real hub took: the one accepted post and none of the refused ones.
  set_chat_hubs(*state_, {});
  EXPECT_EQ(shown(read("town")), (std::vector<Shown>{{std::string(4096, 'a'), ""}}));
}

TEST_F(ChannelPostsTest, ReadingJudgesEveryPostItselfWhateverTheHubsSay) {
  // The scripted hub is listed before the real one, so its copy of a post arrives first and would
  // win if arrival alone decided.
  declare("news", {{"kind", "community"}, {"hubs", {bad_.url(), hub_.url()}}, {"banned", {"dan"}}});
  // The genuine post that the real hub holds.
  const OrderedJson genuine = post("news", "alice", "the real one");
  Post held = *Post::from_json(Json::parse(genuine.dump()));
  // One second after the genuine post. Reads are listed with the newest first, so the scripted
  // posts come before the genuine one in the expected lists.
  const std::uint64_t t = held.at_ms + 1000;

  // Rot signs, then rotates its key.
  const Post before_rotation = signed_post("news", "rot", "old key", t);
  const auto new_key = bob_node_.call("get_new_verifying_key");
  ASSERT_TRUE(new_key);
  // This has to follow the signing above: the post keeps a signature that was right when it was
  // made but does not match the key the name publishes now.
  ASSERT_TRUE(bob_node_.update_name("rot", Json{{"signing_pubkey", {{"Set", new_key->get<std::string>()}}}}));

  const Post x = signed_post("news", "bob", "x", t + 1);
  const Post y = signed_post("news", "bob", "y", t + 2);
  // The same signature in another spelling. The change to capitals starts after the first two
  // characters, so the x of the prefix stays small.
  Post upper = held;
  upper.signature = "0x" + held.signature;
  std::transform(upper.signature.begin() + 2, upper.signature.end(), upper.signature.begin() + 2,
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Id and signature remain those of x, so the text no longer fits the id. The forged copy of the
  // genuine post below is made the same way.
  Post x_changed = x;
  x_changed.text = "changed";
  Post held_forged = held;
  held_forged.text = "forged";
  Post not_hex = x;
  // The length is right and only the digits are wrong, so a check of the length alone would let it
  // pass.
  not_hex.signature = std::string(128, 'z');
  // Without this field the element cannot be read as a post at all, which differs from a post
  // whose signature is false.
  Json no_signature = Json(y.to_json());
  no_signature.erase("signature");
  // Both carry the same time, so sorting by time alone cannot order them; they must keep the order
  // in which the hub listed them.
  const Post first = signed_post("news", "bob", "first", t);
  const Post second = signed_post("news", "alice", "second", t);

  const Shown real{"the real one", ""};
  // The expected number of checks shows which posts reach the node. A wrong id, another channel, a
  // banned author or a signature that is not hex is settled without it, so in those rows only the
  // genuine post costs a check.
  struct Case {
    std::string what;
    Json bad_answer;
    std::vector<Shown> expected;
    std::size_t verifications;  // signature checks the node makes
    bool fail_one_check = false;
  } cases[] = {
      {"the same post from two hubs, the first hub's copy in 0x capitals", listed({upper}), {real}, 1},
      {"two posts with one id", listed({x, x_changed}), {{"x", ""}, real}, 2},
      {"a text changed after signing", listed({x_changed}), {{"changed", "its id doesn't match its contents"}, real}, 1},
      {"a post copied from another channel", listed({signed_post("town", "alice", "elsewhere", t)}),
       {{"elsewhere", "it was signed for town, not news"}, real}, 1},
      {"an author banned after posting", listed({signed_post("news", "dan", "banned", t)}),
       {{"banned", "dan may not post to news"}, real}, 1},
      {"a key rotated since posting", listed({before_rotation}),
       {{"old key", "it isn't signed with the key rot publishes now"}, real}, 2},
      {"a signature that is not hex", listed({not_hex}), {{"x", "the signature is damaged"}, real}, 1},
      {"the node failing during one check", listed({x, y}), {{"y", ""}, real}, 3, true},
      {"a bad element in one hub's answer", Json::array({Json(x.to_json()), no_signature}), {real}, 1},
      {"a forged copy listed before the genuine one", listed({held_forged}), {real}, 1},
      {"equal times in arrival order", listed({first, second}), {{"first", ""}, {"second", ""}, real}, 3},
  };
  // With x and y listed and the first check failing, x is missing although y is newer, so checks
  // follow arrival and sorting comes later. One unreadable element costs the whole answer, the
  // good x included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bad_hub_lists(c.bad_answer);
    alice_node_.clear_calls();
    // Drops a failure left over from an earlier case, so that only the case that asks for one
    // meets it.
    alice_node_.clear_injections();
    if (c.fail_one_check) alice_node_.fail_method("verify_signature", vorn::testing::NODE_REFUSED, "busy", 1);
    const OrderedJson reads = read("news");
    EXPECT_EQ(shown(reads), c.expected);
    EXPECT_EQ(alice_node_.call_count("verify_signature"), c.verifications);
    if (c.what.starts_with("the same post")) {
      // When two hubs hold the same post, the first copy that passes is shown just as that hub
      // spelled it.
      EXPECT_EQ(reads[0]["signature"], upper.signature);
    }
    if (c.what.starts_with("a forged copy")) {
      // The forged copy shares the genuine post's id. It must not take that id's place, or a hub
      // could hide a post by answering first with a changed one.
      EXPECT_EQ(reads[0]["id"], held.id);
    }
  }
  alice_node_.clear_injections();

  // A hub that cannot be read adds nothing and fails nothing.
  bad_hub_lists(Json("not a list"));
  // An answer that is no list is treated like that of a hub with nothing to say, and the genuine
  // post of the other hub is still read.
  EXPECT_EQ(shown(read("news")), std::vector<Shown>{real});
}

TEST_F(ChannelPostsTest, GroupPostsOpenOnlyWithTheRightKey) {
  declare("alice", {{"kind", "group"}, {"members", {"bob"}}, {"hubs", {hub_.url()}}});
  // Owner and only other member are both names of Alice's wallet, so Bob is able to fetch the
  // posts but has no copy of the key.
  declare("club", {{"kind", "group"}, {"members", {"carol"}}, {"hubs", {hub_.url()}}});
  ok_as_bob("channel_post", {{"name", "alice"}, {"author", "bob"}, {"text", "for the group"}});
  post("club", "club", "for the club");

  // Bob holds no key of the club: every post is shown empty.
  EXPECT_EQ(shown(ok_as_bob("channel_posts", {{"name", "club"}})), (std::vector<Shown>{{"", std::string(NO_KEY)}}));
  // Alice's application holds the names club and carol, so it can open the same post.
  EXPECT_EQ(shown(read("club")), (std::vector<Shown>{{"for the club", ""}}));

  // A post sealed under another key is shown empty; the others open.
  set_chat_hubs(*state_, {bad_.url()});
  // A random key stands for one that the group never gave out. The post is properly signed by bob,
  // so nothing but the sealing is wrong with it.
  const auto other_key = util::random_array<32>();
  const Post foreign = signed_post("alice", "bob", *core::channel::seal_text(other_key, "secret"), 1);
  bad_hub_lists(listed({foreign}));
  // The foreign post has the time 1 and so comes last. It is listed with its reason and an empty
  // text, not left out.
  EXPECT_EQ(shown(read("alice")), (std::vector<Shown>{{"for the group", ""}, {"", std::string(NO_KEY)}}));
}

// Bob (his own application) and Carol and Dan (names of Alice's wallet) are
// the members; Carol is removed later.
TEST_F(ChannelPostsTest, EveryEpochStaysReadableToTheMembersWhoRemain) {
  // Posts may fall into the same millisecond, so the reads are sorted by text to keep the
  // comparison independent of their times.
  const auto texts = [](const OrderedJson& reads) {
    std::vector<Shown> out = shown(reads);
    std::sort(out.begin(), out.end(), [](const Shown& a, const Shown& b) { return a.text < b.text; });
    return out;
  };
  const auto view = [&] { return ok("channel_open", {{"name", "alice"}}); };
  // Resolves the channel anew at each call, so it gives the declaration in force at that moment.
  const auto channel = [&] { return *core::channel::Channel::from_json(Json::parse(view().dump())); };
  const auto bob_posts = [&](const std::string& text) {
    ok_as_bob("channel_post", {{"name", "alice"}, {"author", "bob"}, {"text", text}});
  };
  const OrderedJson members = {"bob", "carol", "dan"};
  declare("alice", {{"kind", "group"}, {"members", members}, {"hubs", {hub_.url()}}});
  const auto alice_client = vorn::testing::client_for(alice_node_.url());
  // Carol's key is opened while she is still a member and kept for later. Alice's node does it,
  // since carol is a name of that wallet.
  const auto first_key = core::channel::open_group_key(*alice_client, channel(), "carol");
  ASSERT_TRUE(first_key);
  bob_posts("one");

  // A new title keeps the key: nothing posted so far goes dark.
  declare("alice", {{"kind", "group"}, {"members", members}, {"hubs", {hub_.url()}}, {"title", "Club"}});
  // The title is no reason for a new key: the epoch stays at 1 as long as the members are the
  // same.
  EXPECT_EQ(view()["epoch"], 1);
  bob_posts("two");
  const std::vector<Shown> two = {{"one", ""}, {"two", ""}};
  EXPECT_EQ(texts(read("alice")), two);
  EXPECT_EQ(texts(ok_as_bob("channel_posts", {{"name", "alice"}})), two);

  // Carol removed: a new key, the earlier one carried for those who remain.
  declare("alice", {{"kind", "group"}, {"members", {"bob", "dan"}}, {"hubs", {hub_.url()}}});
  const OrderedJson removed = view();
  // Removing a member moves the epoch from 1 to 2. Carol has no copy of the new key, and the key
  // of epoch 1 is carried under its number, written as text.
  EXPECT_EQ(removed["epoch"], 2);
  EXPECT_EQ(testing::keys_of(removed["keys"]), (Names{"alice", "bob", "dan"}));
  EXPECT_EQ(testing::keys_of(removed["earlier_keys"]), Names{"1"});
  bob_posts("three");
  post("alice", "dan", "four");
  // In alphabetical order, as texts sorts them. Two posts were sealed under the first key and two
  // under the second, and both applications open all four.
  const std::vector<Shown> all = {{"four", ""}, {"one", ""}, {"three", ""}, {"two", ""}};
  EXPECT_EQ(texts(ok_as_bob("channel_posts", {{"name", "alice"}})), all);
  EXPECT_EQ(texts(read("alice")), all);

  // Carol's key of the first epoch opens nothing written since.
  std::map<std::string, std::string> opened;
  // The hub stores sealed texts, so Bob's opened reads are used to tell by id which stored post
  // holds which text.
  for (const auto& read : ok_as_bob("channel_posts", {{"name", "alice"}})) {
    opened[read["id"].get<std::string>()] = read["text"].get<std::string>();
  }
  // Asks the hub directly and not through a command, to get the stored posts in their sealed form.
  const auto held = core::hub::Hub::create(hub_.url())->call<std::vector<Post>>("vorn_channel_posts",
                                                                                Json::array({"alice", 100}));
  ASSERT_TRUE(held);
  ASSERT_EQ(held->size(), 4U);
  for (const Post& stored : *held) {
    const std::string text = opened[stored.id];
    // The old key must open one and two and fail on three and four, so each post is tested in both
    // directions by one comparison.
    EXPECT_EQ(core::channel::open_text(first_key->view(), stored.text).has_value(), text == "one" || text == "two")
        << text;
  }
  // Carol's wallet is still Alice's and the name is valid; she is refused because the present
  // declaration holds no key for her.
  EXPECT_EQ(failure("channel_post", {{"name", "alice"}, {"author", "carol"}, {"text", "hi"}}),
            std::make_pair(std::string("not_your_key"),
                           std::string("`carol` is not a member of alice, so there is no key for them")));

  // Declaring again with the same members keeps the epoch and what it carries.
  declare("alice", {{"kind", "group"}, {"members", {"bob", "dan"}}, {"hubs", {hub_.url()}}, {"title", "Club"}});
  // Only the title changed again, so the epoch stays at 2. The earlier key must also be carried
  // on, or the first two posts could no longer be opened.
  EXPECT_EQ(view()["epoch"], 2);
  EXPECT_EQ(texts(ok_as_bob("channel_posts", {{"name", "alice"}})), all);
}

TEST_F(ChannelPostsTest, AGroupPostIsNoLongerThanAHubStoresSealed) {
  declare("alice", {{"kind", "group"}, {"members", {"bob"}}, {"hubs", {hub_.url()}}});
  // One byte too many: 3033 plus 40 is 3073 bytes, which takes 1025 groups of base64 and so 4100
  // characters, over the 4096 a post may have.
  EXPECT_EQ(failure("channel_post", {{"name", "alice"}, {"author", "alice"}, {"text", std::string(3033, 'g')}}),
            std::make_pair(std::string("invalid_input"),
                           std::string("that post is too long (3033 bytes; the limit is 3032)")));
  // The longest text that fits: 3032 plus 40 is 3072 bytes, exactly 1024 groups of three and so
  // 4096 characters once sealed.
  const OrderedJson taken = post("alice", "alice", std::string(3032, 'g'));
  EXPECT_EQ(taken["text"].get<std::string>().size(), core::channel::MAX_POST_TEXT_BYTES);
  EXPECT_EQ(shown(read("alice")), (std::vector<Shown>{{std::string(3032, 'g'), ""}}));
}

TEST_F(ChannelPostsTest, AHubIsTakenAtItsWordForNoMoreThanAHundredPosts) {
  declare("news", {{"kind", "community"}, {"hubs", {bad_.url()}}});
  // Each post with its own id and a signature of another: checked, and
  // found false, at the cost of two node calls.
  const std::string signature = signed_post("news", "alice", "signed", 1).signature;
  std::vector<Post> flood;
  // Times fall from 1000 to 851, so the posts are listed from newest to oldest and p99 is the
  // hundredth.
  for (std::uint64_t i = 0; i < 150; ++i) {
    Post made{.channel = "news", .author = "alice", .text = fmt::format("p{}", i), .at_ms = 1000 - i,
              .signature = signature};
    // Each id is right for its post, so none is turned away for its id and the signature has to be
    // checked.
    made.id = core::channel::post_id(made.channel, made.author, made.at_ms, made.text);
    flood.push_back(std::move(made));
  }
  bad_hub_lists(listed(flood));
  alice_node_.clear_calls();
  const OrderedJson reads = read("news");
  ASSERT_EQ(reads.size(), 100U);
  // The first hundred of the hub's list are kept, p0 to p99, and the remaining 50 are dropped.
  EXPECT_EQ(reads[99]["text"], "p99");
  // The cut comes before the checks: the 50 surplus posts cost the node nothing, so a hub cannot
  // raise the work by listing more.
  EXPECT_EQ(alice_node_.call_count("verify_signature"), 100U);
}

TEST_F(ChannelPostsTest, AnAnswerLargerThanAHundredPostsCanHoldIsRefusedAndTheOtherHubsAreRead) {
  declare("news", {{"kind", "community"}, {"hubs", {bad_.url(), hub_.url()}}});
  post("news", "alice", "the real one");
  // 40,000 posts, some 9 MB: more than a hundred of the longest posts
  // take, whatever they hold.
  const Post one = signed_post("news", "alice", "filler", 1);
  // The same post over and over, because only the size of the answer matters here.
  Json flood = Json::array();
  for (int i = 0; i < 40'000; ++i) flood.push_back(Json(one.to_json()));
  // Guards the premise: if the allowance grew beyond this answer, the read below would no longer
  // test a refusal for size.
  ASSERT_GT(flood.dump().size(), core::channel::max_posts_answer_bytes("news", 100));
  bad_hub_lists(std::move(flood));
  testing::LogCapture log;
  // Had the oversized answer been accepted, the filler post would be listed too, since its
  // signature is genuine.
  EXPECT_EQ(shown(read("news")), (std::vector<Shown>{{"the real one", ""}}));
  const std::string text = log.text();
  // The refusal is not shown to the reader, so the log is where it can be seen, along with the
  // address of the hub concerned.
  EXPECT_NE(text.find("cannot read that channel there"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("hub={}", bad_.url())), std::string::npos) << text;
}

TEST_F(ChannelPostsTest, AHundredOfTheLongestPostsFitWhatAnAnswerMayTake) {
  declare("news", {{"kind", "community"}, {"hubs", {bad_.url()}}});
  // Every byte of every text escaped at its longest.
  std::vector<Post> longest;
  for (std::uint64_t i = 0; i < 100; ++i) {
    Post made{.channel = "news", .author = "alice", .text = std::string(core::channel::MAX_POST_TEXT_BYTES, '\x01'),
              .at_ms = 1000 - i, .signature = std::string(128, 'a')};
    // The first byte becomes a letter and so takes one character, not six, which makes each text
    // five shorter than the longest possible.
    made.text[0] = static_cast<char>('a' + i % 26);
    made.id = core::channel::post_id(made.channel, made.author, made.at_ms, made.text);
    longest.push_back(std::move(made));
  }
  const Json answer = listed(longest);
  // The hundred texts alone take 100 times (4095 times 6 plus 1), or 2,457,100 characters. The
  // bound of 2,457,600 less 600 is 2,457,000, so it holds even without counting the other fields.
  ASSERT_GT(answer.dump().size(), 100U * 6 * core::channel::MAX_POST_TEXT_BYTES - 100U * 6);
  bad_hub_lists(answer);
  // Only the count matters: the signatures are made up, so the posts are listed without being
  // verified, but the answer must not be refused for its size.
  EXPECT_EQ(read("news").size(), 100U);
}

TEST_F(ChannelPostsTest, ReadingLogsWhatItLeavesOutAtDebugLevel) {
  declare("news", {{"kind", "community"}, {"hubs", {bad_.url(), hub_.url()}}});
  post("news", "alice", "the real one");
  bad_hub_lists(Json("not a list"));
  // The failure is armed for a single call, which the next read uses up on the genuine post.
  alice_node_.fail_method("verify_signature", vorn::testing::NODE_REFUSED, "busy", 1);
  testing::LogCapture log;
  // Empty for two separate reasons: one hub's answer cannot be read, and the other hub's only post
  // could not be checked.
  EXPECT_EQ(read("news"), OrderedJson::array());
  const std::string text = log.text();
  // Three things must be in the log: the hub that could not be read, its address, and the post
  // whose check failed with the node's own message.
  EXPECT_NE(text.find("cannot read that channel there err=cannot reach the hub at "), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("hub={}", bad_.url())), std::string::npos) << text;
  EXPECT_NE(text.find("cannot check a post err=`verify_signature` failed: busy"), std::string::npos) << text;
  // The post whose check failed stays out; the next read checks it again.
  EXPECT_EQ(shown(read("news")), (std::vector<Shown>{{"the real one", ""}}));
}

TEST_F(ChannelPostsTest, HubsThatOnlyTheChannelListsKeepToTheRuleForOthersAddresses) {
  declare("town", {{"kind", "community"}, {"hubs", {hub_.url()}}});
  // The resolver has the same private address as the hub and still works, since the channel
  // resolves and the failure below comes from the hub.
  settings::ProfileSettings profiles;
  profiles.resolver_url = hub_.url();
  profiles.allow_private = false;
  ASSERT_TRUE(state_->save_profile_settings(profiles));

  const auto [kind, message] = failure("channel_post", {{"name", "town"}, {"author", "alice"}, {"text", "hi"}});
  EXPECT_EQ(kind, "unreachable");
  // The address appears twice, once as the label of the hub and once inside its error.
  EXPECT_EQ(message, fmt::format("No hub took the post. {0}: cannot reach the hub at {0} (points to a local-network "
                                 "address, which Vorn doesn't follow by default)",
                                 hub_.url()));
  // Posting fails with the reason, but reading skips the hub and gives an empty list.
  EXPECT_EQ(read("town"), OrderedJson::array());

  // The same hub among the user's own chat hubs is the user's choice.
  set_chat_hubs(*state_, {hub_.url()});
  post("town", "alice", "hi");
  // Only the chat settings changed in between; private addresses are still not allowed for hubs
  // that come from the channel alone.
  EXPECT_EQ(shown(read("town")), (std::vector<Shown>{{"hi", ""}}));
}

TEST_F(ChannelPostsTest, ReadingWithNoHubGivesAnEmptyList) {
  declare("nohub", {{"kind", "community"}});
  // Neither the channel nor the chat settings name a hub. For reading that is no error, while
  // posting to this channel would fail with a message.
  EXPECT_EQ(read("nohub"), OrderedJson::array());
  // The name is still resolved first, so an unregistered one fails and is not mistaken for a
  // channel without posts.
  const auto [kind, message] = failure("channel_posts", {{"name", "zed"}});
  EXPECT_EQ(kind, "not_found");
  EXPECT_EQ(message, "no BitName called `zed` is registered");
}

}  // namespace
}  // namespace vorn::app
