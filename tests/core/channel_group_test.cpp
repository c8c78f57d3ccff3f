// Group keys and sealed group posts: the Base64 rules, sealing and opening
// post texts under a key, and the group key sealed through the fake node's
// real encryption, which only the wallet holding a name's key can open.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/group.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/crypto.hpp"

namespace vorn::core::channel {
namespace {

using vorn::testing::FakeChain;
using vorn::testing::FakeNode;
using vorn::testing::RegisterOptions;

using Calls = std::vector<std::string>;

util::Bytes bytes_of(std::string_view text) { return util::Bytes(text.begin(), text.end()); }

// The size can be set so that tests can hand over keys that are too short or too long; the default
// is the proper length.
util::Bytes key_of(std::uint8_t fill, std::size_t size = GROUP_KEY_BYTES) { return util::Bytes(size, fill); }

// ---- Base64 ---------------------------------------------------------------------

TEST(ChannelBase64Test, WritesTheStandardAlphabetWithPadding) {
  EXPECT_EQ(base64(bytes_of("")), "");
  EXPECT_EQ(base64(bytes_of("A")), "QQ==");
  EXPECT_EQ(base64(bytes_of("AB")), "QUI=");
  // These 24 bits split into 62, 63, 62, 63, the two values for which the standard and the URL
  // alphabet differ. The 32-byte key below takes 11 groups of 4 characters, which makes 44.
  EXPECT_EQ(base64(util::Bytes{0xfb, 0xff, 0xbf}), "+/+/");
  EXPECT_EQ(base64(key_of(7)).size(), 44U);
}

TEST(ChannelBase64Test, ReadsOnlyTheCanonicalFormTrimmedAtTheEnds) {
  struct Case {
    std::string text;
    // Each byte string has exactly one accepted text, apart from white space at the ends. In
    // `QUJ=` the J is 001001 and its last two bits belong to no byte, so they must be zero; `QR==`
    // fails likewise on its last four. An empty text is valid and gives no bytes, which differs
    // from a refusal.
    std::optional<std::string> bytes;
  } cases[] = {
      {"QUJD", "ABC"},
      {" \n\tQUJD \r\n", "ABC"},
      {"\u00a0QUI=\u3000", "AB"},
      {"", ""},
      {"QU\nJD", std::nullopt},      // a line feed inside
      {"QU JD", std::nullopt},       // a blank inside
      {"QUI", std::nullopt},         // padding missing
      {"QQ=", std::nullopt},         // padding short
      {"QUJ=", std::nullopt},        // unused bits not zero
      {"QR==", std::nullopt},        // unused bits not zero
      {"QU*D", std::nullopt},        // outside the alphabet
      {"QU-_", std::nullopt},        // the URL alphabet
      {"QUJD====", std::nullopt},    // padding where none belongs
  };
  for (const Case& c : cases) {
    const auto decoded = unbase64(c.text);
    if (c.bytes) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(*decoded, bytes_of(*c.bytes)) << c.text;
    } else {
      EXPECT_FALSE(decoded) << c.text;
    }
  }
}

// ---- sealing and opening post texts ------------------------------------------------

TEST(ChannelSealTest, SealedTextsHaveTheirLengthAndOpenUnderTheirKeyOnly) {
  const util::Bytes key = key_of(1);
  // The lengths 0, 1 and 2 cover all three Base64 padding cases, and 4096 covers a long post.
  for (const std::size_t n : {0U, 1U, 2U, 3U, 4U, 100U, 4096U}) {
    const std::string text(n, 'x');
    const auto sealed = seal_text(key, text);
    ASSERT_TRUE(sealed) << n;
    // Forty bytes are added before encoding, 24 of nonce and 16 of tag, and the `+ 2` rounds up to
    // whole groups. For 4 characters that is 46 / 3 = 15 groups, or 60 characters; an empty post
    // still takes 56.
    EXPECT_EQ(sealed->size(), 4 * ((n + 40 + 2) / 3)) << n;
    EXPECT_EQ(open_text(key, *sealed), text) << n;
  }
  EXPECT_EQ(seal_text(key, "")->size(), 56U);

  // The line break and the blanks at the end belong to the post and must come back unchanged.
  // White space is trimmed only around the sealed form, as the last check shows.
  const std::string text = "h\u00e9llo\r\n  group ";
  const auto first = seal_text(key, text);
  const auto second = seal_text(key, text);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // a fresh nonce each time
  EXPECT_EQ(open_text(key, *first), text);
  EXPECT_EQ(open_text(key, *second), text);
  EXPECT_EQ(open_text(key, " \n" + *first + "\n "), text);
}

TEST(ChannelSealTest, OpeningFailsForEveryDamage) {
  const util::Bytes key = key_of(1);
  const std::string sealed = *seal_text(key, "a post");
  std::string changed = sealed;
  // The 24 nonce bytes fill the first 32 characters, so position 30 lies in the nonce. The choice
  // between A and B makes sure the character really changes, whatever the random nonce put there.
  changed[30] = changed[30] == 'A' ? 'B' : 'A';
  std::string split = sealed;
  split.insert(20, "\n");
  struct Case {
    std::string what;
    util::Bytes key;
    std::string sealed;
  } cases[] = {
      {"another key", key_of(2), sealed},
      {"one changed character", key, changed},
      {"a line feed inside", key, split},
      {"fewer than 24 decoded bytes", key, base64(util::Bytes(23, 0))},
      {"no ciphertext after the nonce", key, base64(util::Bytes(24, 0))},
      {"not Base64", key, "not base64!"},
      {"a 31-byte key", key_of(1, 31), sealed},
      {"a 33-byte key", key_of(1, 33), sealed},
  };
  for (const Case& c : cases) EXPECT_EQ(open_text(c.key, c.sealed), std::nullopt) << c.what;

  // Authentic bytes that are no UTF-8 do not open either.
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();
  // Builds the sealed layout by hand, nonce first and then ciphertext with its tag. `seal_text`
  // isn't used because the aim is a plaintext that authenticates but isn't valid text.
  util::Bytes raw(nonce.begin(), nonce.end());
  const util::Bytes cipher = util::xchacha_seal(key, nonce, util::Bytes{0xff, 0xfe});
  raw.insert(raw.end(), cipher.begin(), cipher.end());
  EXPECT_EQ(open_text(key, base64(raw)), std::nullopt);
}

TEST(ChannelSealTest, RefusesKeysOfTheWrongSize) {
  for (const std::size_t size : {0U, 31U, 33U}) {
    // Sealing reports a bad key size as an error with a message, unlike `open_text`, which just
    // returns nothing.
    const auto sealed = seal_text(key_of(1, size), "x");
    ASSERT_FALSE(sealed) << size;
    EXPECT_EQ(sealed.error().display(), "that group key is the wrong size");
  }
}

// ---- group keys through the node ------------------------------------------------------

class GroupKeyTest : public ::testing::Test {
 protected:
  // Three wallets with separate phrases share one chain, so each can look up all the names but
  // holds the private keys of its own alone. `nokey` is registered without an encryption key for
  // the tests of that refusal. Alice's call list is cleared last, so that tests see only the calls
  // they cause.
  void SetUp() override {
    for (FakeNode* node : {&alice_node, &bob_node, &carol_node}) ASSERT_TRUE(node->seed_new_phrase());
    ASSERT_TRUE(alice_node.register_name("alice"));
    ASSERT_TRUE(bob_node.register_name("bob"));
    ASSERT_TRUE(carol_node.register_name("carol"));
    RegisterOptions no_encryption;
    no_encryption.encryption_key = false;
    ASSERT_TRUE(carol_node.register_name("nokey", no_encryption));
    alice_node.clear_calls();
  }

  // The group is owned by `alice` and lists just `bob` as a member, whatever keys are passed in.
  // Tests can therefore give an entry to a name outside the member list.
  Channel group_with(std::map<std::string, std::string> keys) {
    return Channel{.name = "alice", .kind = Kind::Group, .members = {"bob"}, .keys = std::move(keys)};
  }

  // The order of these members matters. The nodes are built from the chain and the clients from
  // the nodes' addresses, and destruction runs the other way, so the clients go before the nodes
  // they talk to.
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  FakeNode alice_node{chain}, bob_node{chain}, carol_node{chain};
  std::shared_ptr<bitnames::RpcClient> alice = vorn::testing::client_for(alice_node.url());
  std::shared_ptr<bitnames::RpcClient> bob = vorn::testing::client_for(bob_node.url());
  std::shared_ptr<bitnames::RpcClient> carol = vorn::testing::client_for(carol_node.url());
};

TEST_F(GroupKeyTest, AKeySealedToTwoMembersOpensOnlyInTheirOwnWallets) {
  auto sealed = seal_group_key(*alice, {"bob", "alice"});
  ASSERT_TRUE(sealed) << sealed.error().display();
  // Each recipient costs a lookup for the public key and then an encryption, finished before the
  // next recipient is begun.
  EXPECT_EQ(alice_node.calls(), (Calls{"bitname_data", "encrypt_msg", "bitname_data", "encrypt_msg"}));
  ASSERT_EQ(sealed->keys.size(), 2U);
  const util::Bytes key(sealed->key.view().begin(), sealed->key.view().end());
  // The sealed values are the node's ciphertexts, not the key's text.
  for (const auto& [name, value] : sealed->keys) EXPECT_NE(value, base64(key)) << name;

  const Channel channel = group_with(sealed->keys);
  // Both names have an entry in the channel, so a failure here can't be a missing one. It comes
  // from the node, whose wallet lacks the private key for that name.
  const struct {
    std::shared_ptr<bitnames::RpcClient> wallet;
    std::string name;
    bool opens;
  } cases[] = {
      {alice, "alice", true}, {bob, "bob", true},    {alice, "bob", false},
      {bob, "alice", false},  {carol, "bob", false}, {carol, "alice", false},
  };
  for (const auto& c : cases) {
    const auto opened = open_group_key(*c.wallet, channel, c.name);
    ASSERT_EQ(opened.has_value(), c.opens) << c.name;
    if (opened) {
      EXPECT_EQ(util::Bytes(opened->view().begin(), opened->view().end()), key) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<ChannelError::Node>(opened.error().value)) << opened.error().display();
    }
  }
}

TEST_F(GroupKeyTest, TheKeyNeverReachesTheLog) {
  std::string text;
  std::string key_text;
  {
    // The capture lives in an inner scope, and the texts are copied out before it ends so that the
    // checks can run afterwards.
    vorn::app::testing::LogCapture log;
    auto sealed = seal_group_key(*alice, {"alice"});
    ASSERT_TRUE(sealed);
    const auto opened = open_group_key(*alice, group_with(sealed->keys), "alice");
    ASSERT_TRUE(opened);
    key_text = base64(opened->view());
    text = log.text();
  }
  EXPECT_NE(text.find("encrypt_msg"), std::string::npos) << text;  // the calls are logged, by method alone
  EXPECT_EQ(text.find(key_text), std::string::npos) << text;
  // The first check proves that the capture saw the calls, without which finding no key would mean
  // little. This last one also catches a key that was logged but cut short.
  EXPECT_EQ(text.find(key_text.substr(0, 20)), std::string::npos) << text;
}

TEST_F(GroupKeyTest, SealingStopsAtTheFirstRecipientItCannotSealTo) {
  struct Case {
    std::vector<std::string> recipients;
    std::string error;
    Calls calls;
  } cases[] = {
      {{"bob", "zed", "alice"}, "no BitName called `zed` is registered", {"bitname_data", "encrypt_msg", "bitname_data"}},
      {{"nokey", "bob"},
       "`nokey` publishes no encryption key, so the group key can't be sealed to them",
       {"bitname_data"}},
  };
  for (const Case& c : cases) {
    alice_node.clear_calls();
    const auto sealed = seal_group_key(*alice, c.recipients);
    ASSERT_FALSE(sealed) << c.error;
    EXPECT_EQ(sealed.error(), (ChannelError{ChannelError::Message{c.error}}));
    EXPECT_EQ(alice_node.calls(), c.calls) << c.error;
  }

  alice_node.fail_method("encrypt_msg", vorn::testing::NODE_REFUSED, "no");
  const auto refused = seal_group_key(*alice, {"bob"});
  ASSERT_FALSE(refused);
  // A refusal by the node keeps its own error kind, while an unusable recipient is reported as a
  // plain message.
  EXPECT_TRUE(std::holds_alternative<ChannelError::Node>(refused.error().value));
}

TEST_F(GroupKeyTest, ARecipientTwiceIsSealedTwiceAndKeptOnceAndNoRecipientsAskNothing) {
  const auto twice = seal_group_key(*alice, {"bob", "bob"});
  ASSERT_TRUE(twice);
  // The result is a map by name, so the second ciphertext for `bob` shares a slot with the first.
  // Both were made from the same key, so it doesn't matter which one remains.
  EXPECT_EQ(twice->keys.size(), 1U);
  EXPECT_EQ(alice_node.call_count("encrypt_msg"), 2U);
  EXPECT_TRUE(open_group_key(*bob, group_with(twice->keys), "bob"));

  alice_node.clear_calls();
  const auto none = seal_group_key(*alice, {});
  ASSERT_TRUE(none);
  // With nobody to seal to, the call still succeeds and makes a key, without contacting the node.
  EXPECT_TRUE(none->keys.empty());
  EXPECT_TRUE(alice_node.calls().empty());
  EXPECT_NE(util::Bytes(none->key.view().begin(), none->key.view().end()), util::Bytes(GROUP_KEY_BYTES, 0));
}

TEST_F(GroupKeyTest, OpeningNeedsAnEntryAKeyAndBase64OfThirtyTwoBytes) {
  const auto bob_key = bitnames::EncryptionPubKey::from_text(
      (*chain->name_record("bob"))["encryption_pubkey"].get<std::string>());
  // Alice's node can encrypt to `bob` with nothing but the public key on the chain. This lets the
  // table put any text behind a ciphertext that Bob's wallet really opens.
  const auto sealed_to_bob = [&](const std::string& text) { return *alice->encrypt_msg(bob_key, text); };

  struct Case {
    std::string what;
    std::map<std::string, std::string> keys;
    std::string name;
    ChannelError error;
  } cases[] = {
      {"the owner without an entry", {{"bob", sealed_to_bob(base64(key_of(3)))}}, "alice",
       ChannelError{ChannelError::NotAMember{"alice", "alice"}}},
      {"an opened value of 16 bytes", {{"bob", sealed_to_bob(base64(key_of(3, 16)))}}, "bob",
       ChannelError{ChannelError::Message{"that group key is damaged"}}},
      {"an opened value that is no Base64", {{"bob", sealed_to_bob("not a key")}}, "bob",
       ChannelError{ChannelError::Message{"that group key is damaged"}}},
      {"an unknown name", {{"zed", "x"}}, "zed",
       ChannelError{ChannelError::Message{"no BitName called `zed` is registered"}}},
      {"a name without encryption key", {{"nokey", "x"}}, "nokey",
       ChannelError{ChannelError::Message{"`nokey` publishes no encryption key"}}},
  };
  for (const Case& c : cases) {
    const auto opened = open_group_key(*bob, group_with(c.keys), c.name);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), c.error) << c.what << ": " << opened.error().display();
  }
  EXPECT_EQ((ChannelError{ChannelError::NotAMember{"alice", "alice"}}.display()),
            "`alice` is not a member of alice, so there is no key for them");

  // Padding around the opened text is trimmed before it is read.
  const auto padded = open_group_key(*bob, group_with({{"bob", sealed_to_bob(" " + base64(key_of(3)) + "\n")}}), "bob");
  ASSERT_TRUE(padded);
  EXPECT_EQ(util::Bytes(padded->view().begin(), padded->view().end()), key_of(3));
}

}  // namespace
}  // namespace vorn::core::channel
