// The name and key methods against the fake node over HTTP: registration,
// records, fresh keys, signing and verifying, encrypting and decrypting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitnames-rpc/client.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/bytes.hpp"

namespace {

using bitnames::BitNameHash;
using bitnames::EncryptionPubKey;
using bitnames::Error;
using bitnames::MutableBitNameData;
using bitnames::Signature;
using bitnames::SigningDomain;
using bitnames::VerifyingKey;
using vorn::testing::client_for;
using vorn::testing::describe;
using vorn::testing::FakeChain;
using vorn::testing::FakeNode;
using OJson = vorn::util::json::OrderedJson;

// Copying the whole byte range keeps zero bytes, so the two-byte case `00ff` further down compares
// as two characters and does not stop at the first.
std::string text_of(const vorn::util::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Walks one name through each state in turn: reserved, too early to reveal, revealed but unmined,
// recorded, and finally refused a second time. Every step relies on the chain state left by the
// one before, so the calls and the two kinds of check between them can't be reordered.
TEST(NameMethods, RegistrationRunsFromReservationToRecord) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  const auto rpc = client_for(node.url());
  const auto hash = BitNameHash::of("alice");

  // The returned transaction id is kept because it is the handle used after mining to look the
  // reservation up.
  const auto reservation = rpc->reserve_bitname("alice");
  ASSERT_TRUE(reservation) << describe(reservation);
  // The reveal needs the reservation in a block first.
  const auto early = rpc->register_bitname("alice", std::nullopt);
  // A failure has to be asserted before `error()` is read, since reading the error of an
  // `expected` that holds a value is not allowed. The same order is kept throughout these tests.
  ASSERT_FALSE(early);
  ASSERT_TRUE(early.error().is<Error::Rpc>());
  EXPECT_NE(early.error().get_if<Error::Rpc>()->message.find("could not find bitname reservation"), std::string::npos);

  // This block is what turns the refused reveal above into one that can succeed.
  ASSERT_TRUE(rpc->mine());
  const auto reserved = rpc->get_transaction_info(reservation->text);
  // Two layers are checked here: the outer one says the call worked, the inner one says the node
  // knows the transaction. `txin` is then the sign of being mined: set for this reservation, unset
  // for the registration while it is still pending.
  ASSERT_TRUE(reserved && *reserved) << describe(reserved);
  EXPECT_TRUE((*reserved)->txin.has_value());

  const auto signing = rpc->get_new_verifying_key();
  const auto encryption = rpc->get_new_encryption_key();
  ASSERT_TRUE(signing && encryption);
  // Only three members are filled in. The others stay unset on purpose, so that the record can
  // later be checked for members nobody published.
  MutableBitNameData data;
  data.signing_pubkey = *signing;
  data.encryption_pubkey = *encryption;
  data.socket_addr_v4 = bitnames::SocketAddrV4::parse("10.0.0.1:4000");
  const auto registration = rpc->register_bitname("alice", data);
  ASSERT_TRUE(registration) << describe(registration);

  // Submitted, not mined: the name has no record yet.
  const auto pending = rpc->get_transaction_info(registration->text);
  ASSERT_TRUE(pending && *pending);
  EXPECT_FALSE((*pending)->txin.has_value());
  // Before the block, the lookup succeeds and holds an empty optional. A name without a record is
  // an answer, not an error, so the two assertions test different things.
  const auto before = rpc->bitname_data(hash);
  ASSERT_TRUE(before) << describe(before);
  EXPECT_FALSE(before->has_value());

  ASSERT_TRUE(rpc->mine());
  const auto record = rpc->bitname_data(hash);
  ASSERT_TRUE(record && *record) << describe(record);
  // The node assigns `seq_id`, so the test asks only that it is present and not for a particular
  // value.
  EXPECT_FALSE((*record)->seq_id.empty());
  EXPECT_EQ((*record)->signing_pubkey, *signing);
  EXPECT_EQ((*record)->encryption_pubkey, *encryption);
  EXPECT_EQ((*record)->socket_addr_v4->to_string(), "10.0.0.1:4000");
  // Members left out of the registration must come back unset rather than as zero or empty values.
  EXPECT_FALSE((*record)->commitment.has_value());
  EXPECT_FALSE((*record)->paymail_fee_sats.has_value());

  const auto names = rpc->bitnames();
  ASSERT_TRUE(names) << describe(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].hash, hash);
  // The first `*` unwraps the call result and the second the optional, so the entry in the list is
  // compared as a whole with the record from the single lookup.
  EXPECT_EQ((*names)[0].data, **record);

  const auto outputs = rpc->get_wallet_utxos();
  ASSERT_TRUE(outputs);
  // A null pointer would mean that no output in the wallet carries the name, so this ties the
  // public record to the wallet that registered it.
  EXPECT_NE(bitnames::holder_output(*outputs, hash), nullptr);

  // A second reservation of a registered name cannot be revealed.
  ASSERT_TRUE(rpc->reserve_bitname("alice"));
  // Mining the second reservation rules out the earlier "could not find" refusal, so the failure
  // below can only come from the name being taken.
  ASSERT_TRUE(rpc->mine());
  const auto again = rpc->register_bitname("alice", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().get_if<Error::Rpc>()->message.find("already registered"), std::string::npos);
}

// Passing `nullopt` still registers the name: a record exists afterwards, but its publishable part
// equals a default-constructed one.
TEST(NameMethods, RegistrationWithoutDataPublishesNothing) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());
  const auto rpc = client_for(node.url());
  ASSERT_TRUE(rpc->reserve_bitname("bare"));
  ASSERT_TRUE(rpc->mine());
  ASSERT_TRUE(rpc->register_bitname("bare", std::nullopt));
  ASSERT_TRUE(rpc->mine());
  const auto record = rpc->bitname_data(BitNameHash::of("bare"));
  ASSERT_TRUE(record && *record);
  // The cast to the base type limits the comparison to the members a holder can publish, leaving
  // out what the full record adds.
  EXPECT_EQ(static_cast<const MutableBitNameData&>(**record), MutableBitNameData{});
}

// No phrase is seeded here, which shows that both lookups work without a wallet. An absent name
// and an empty list are successful results.
TEST(NameMethods, AnUnknownNameHasNoRecord) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  const auto record = rpc->bitname_data(BitNameHash::of("nobody"));
  ASSERT_TRUE(record) << describe(record);
  EXPECT_FALSE(record->has_value());
  const auto names = rpc->bitnames();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

// Pins down how `bitname_data` separates "no such name" from a real failure. Since that rests on
// the text of the error message, near misses matter as much as matches: a rule that is too loose
// would report a failing node as an unregistered name.
TEST(NameMethods, OnlyTheMissingNameAnswerForThatHashMeansNoRecord) {
  const auto hash = BitNameHash::of("carol");
  const auto hex = hash.to_hex();
  std::string upper = hex;
  // The cast to `unsigned char` is required because `std::toupper` is undefined for negative
  // values, which a plain `char` can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string message;
    bool missing;
  };
  // Extra text before or after the phrase is accepted. The hash must be the one asked for, in
  // lower case, and the words must match in case and spacing: carol's lookup answered with dave's
  // hash, or with a doubled space, stays an error.
  const std::vector<Case> cases = {
      {"Missing BitName " + hex, true},
      {"state error: Missing BitName " + hex + " (looked up at tip)", true},
      {"Missing BitName " + BitNameHash::of("dave").to_hex(), false},
      {"Missing BitName " + upper, false},
      {"missing bitname " + hex, false},
      {"Missing BitName  " + hex, false},
      {"internal error", false},
  };
  FakeNode node;
  const auto rpc = client_for(node.url());
  for (const auto& c : cases) {
    // Each pass scripts one reply and makes one call, so no case depends on the reply of another.
    node.fail_method("bitname_data", -32000, c.message, 1);
    const auto record = rpc->bitname_data(hash);
    if (c.missing) {
      ASSERT_TRUE(record) << c.message << ": " << describe(record);
      EXPECT_FALSE(record->has_value()) << c.message;
    } else {
      ASSERT_FALSE(record) << c.message;
      // `get_if` gives null when the error is of another kind, so the pointer is checked before
      // the message and method are compared. Both must survive unchanged for a caller to see what
      // the node said.
      const auto* rpc_error = record.error().get_if<Error::Rpc>();
      ASSERT_NE(rpc_error, nullptr) << c.message;
      EXPECT_EQ(rpc_error->message, c.message);
      EXPECT_EQ(rpc_error->method, "bitname_data");
    }
  }

  // The words in a reply that holds no error object are that reply's failure.
  node.answer_http("bitname_data", 500, "Missing BitName " + hex, 1);
  const auto http = rpc->bitname_data(hash);
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().is<Error::Http>());
  // With status 200 the same plain text is no longer an HTTP error. It fails when the body is read
  // as JSON-RPC, and the message quotes the body.
  node.answer_http("bitname_data", 200, "Missing BitName " + hex, 1);
  const auto plain = rpc->bitname_data(hash);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "`bitname_data` returned a non JSON-RPC body: Missing BitName " + hex);

  // Null is a decoding failure, not an absent record.
  node.answer_method("bitname_data", nullptr, 1);
  const auto null = rpc->bitname_data(hash);
  ASSERT_FALSE(null);
  // `rfind(prefix, 0) == 0` is a starts-with test. It fixes the method name and the kind of
  // failure and leaves the decoder's own wording after the colon free.
  EXPECT_EQ(null.error().display().rfind("`bitname_data` returned null: ", 0), 0u) << null.error().display();
}

// The client neither trims nor validates these texts. The reply ` bn-enc1 ` keeps both spaces, and
// a sentence passes as a key; checking is left to the separate `parse` functions.
TEST(NameMethods, KeysAndSignaturesComeBackAsTheNodeWroteThem) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  node.answer_method("get_new_verifying_key", "not a key at all", 1);
  node.answer_method("get_new_encryption_key", " bn-enc1 ", 1);
  node.answer_method("sign_arbitrary_msg", "abc", 1);
  EXPECT_EQ(rpc->get_new_verifying_key()->text(), "not a key at all");
  EXPECT_EQ(rpc->get_new_encryption_key()->text(), " bn-enc1 ");
  EXPECT_EQ(rpc->sign_arbitrary_msg(VerifyingKey::from_text("k"), "m")->text(), "abc");

  // The one thing demanded of the reply is its JSON type: a number is refused where any string
  // would pass.
  node.answer_method("get_new_verifying_key", 7, 1);
  const auto number = rpc->get_new_verifying_key();
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().display().rfind("`get_new_verifying_key` returned an unexpected shape: ", 0), 0u);
}

// Minting a key and reserving a name both need the wallet's seed. `is_missing_seed` must recognise
// the failure from either call, so that a caller can handle them alike.
TEST(NameMethods, AWalletWithoutSeedMintsNoKeys) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  const auto key = rpc->get_new_verifying_key();
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().is_missing_seed()) << key.error().display();
  const auto reservation = rpc->reserve_bitname("alice");
  ASSERT_FALSE(reservation);
  EXPECT_TRUE(reservation.error().is_missing_seed());
}

TEST(NameMethods, SignedInOneWalletVerifiesFromAnother) {
  // Both nodes share this chain but have separate wallets, so a name registered through one is
  // readable through the other while its keys stay where they were made.
  auto chain = std::make_shared<FakeChain>();
  FakeNode alice_node(chain), bob_node(chain);
  ASSERT_TRUE(alice_node.seed_new_phrase());
  ASSERT_TRUE(bob_node.seed_new_phrase());
  ASSERT_TRUE(alice_node.register_name("alice"));
  const auto alice = client_for(alice_node.url());
  const auto bob = client_for(bob_node.url());

  const auto record = bob->bitname_data(BitNameHash::of("alice"));
  ASSERT_TRUE(record && *record && (*record)->signing_pubkey);
  // Bob takes the key from the published record and not from alice's client, as a real verifier
  // would.
  const VerifyingKey key = *(*record)->signing_pubkey;
  const std::string text = "I, alice, wrote this.\nTwo lines — and UTF-8.";

  const auto signature = alice->sign_arbitrary_msg(key, text);
  ASSERT_TRUE(signature) << describe(signature);
  // `sign_arbitrary_msg` hands back the reply's text as it is, so parsing it here is what shows
  // the signature to be well formed.
  const auto parsed = Signature::parse(signature->text());
  ASSERT_TRUE(parsed) << signature->text();

  // Comparing the result with a boolean also checks that the call succeeded: a failed `expected`
  // equals neither `true` nor `false`. The cases then change one input at a time, namely the text,
  // the domain and the key, and each change alone must turn the verdict.
  EXPECT_EQ(bob->verify_signature(*parsed, key, SigningDomain::Arbitrary, text), true);
  EXPECT_EQ(bob->verify_signature(*parsed, key, SigningDomain::Arbitrary, text + "!"), false);
  EXPECT_EQ(bob->verify_signature(*parsed, key, SigningDomain::Transaction, text), false);
  const auto other_key = bob->get_new_verifying_key();
  ASSERT_TRUE(other_key);
  EXPECT_EQ(bob->verify_signature(*parsed, *other_key, SigningDomain::Arbitrary, text), false);

  // Bob's wallet does not hold alice's key.
  const auto forged = bob->sign_arbitrary_msg(key, text);
  ASSERT_FALSE(forged);
  EXPECT_TRUE(forged.error().is_unknown_wallet_key()) << forged.error().display();

  // A verdict that is no boolean is a decoding failure.
  bob_node.answer_method("verify_signature", "true", 1);
  // The scripted reply is the JSON string "true", which must not be converted to a boolean.
  const auto shape = bob->verify_signature(*parsed, key, SigningDomain::Arbitrary, text);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().display().rfind("`verify_signature` returned an unexpected shape: ", 0), 0u);
}

// Encrypting needs only the public key from the record, while decrypting needs a wallet that holds
// the matching secret. Bob can therefore write a message that he can't open himself.
TEST(NameMethods, EncryptedToANameOnlyTheHoldingWalletDecrypts) {
  auto chain = std::make_shared<FakeChain>();
  FakeNode alice_node(chain), bob_node(chain);
  ASSERT_TRUE(alice_node.seed_new_phrase());
  ASSERT_TRUE(bob_node.seed_new_phrase());
  ASSERT_TRUE(alice_node.register_name("alice"));
  const auto alice = client_for(alice_node.url());
  const auto bob = client_for(bob_node.url());

  const auto record = bob->bitname_data(BitNameHash::of("alice"));
  ASSERT_TRUE(record && *record && (*record)->encryption_pubkey);
  const auto key = EncryptionPubKey::parse((*record)->encryption_pubkey->text());
  ASSERT_TRUE(key);
  const std::string text = "meet at noon — bring the key 🗝";

  const auto ciphertext = bob->encrypt_msg(*key, text);
  ASSERT_TRUE(ciphertext) << describe(ciphertext);
  // A fake that merely passed the text through would satisfy the round trip below, so the plain
  // word must not show in the ciphertext.
  EXPECT_EQ(ciphertext->find("noon"), std::string::npos);

  const auto opened = alice->decrypt_msg(*key, *ciphertext);
  ASSERT_TRUE(opened) << describe(opened);
  EXPECT_EQ(text_of(*opened), text);

  const auto refused = bob->decrypt_msg(*key, *ciphertext);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_unknown_wallet_key()) << refused.error().display();

  // A damaged ciphertext fails in the holder's wallet too, but not as an
  // unknown key.
  std::string damaged = *ciphertext;
  // Choosing between two letters guarantees a change: an `A` becomes `B`, and anything else
  // becomes `A`. Always writing `A` would leave the text intact whenever one already stood there.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  const auto broken = alice->decrypt_msg(*key, damaged);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<Error::Rpc>());
  EXPECT_FALSE(broken.error().is_unknown_wallet_key());

  // Two encryptions of one text differ.
  const auto second = bob->encrypt_msg(*key, text);
  ASSERT_TRUE(second);
  // Equal ciphertexts can't be used to recognise equal messages, so callers must not compare or
  // deduplicate by them.
  EXPECT_NE(*second, *ciphertext);
}

// Covers the step after the reply arrives, in which `decrypt_msg` turns hex text into bytes. The
// answers are scripted, so neither the key nor the ciphertext has to be real.
TEST(NameMethods, DecryptedHexBecomesBytes) {
  struct Case {
    OJson answer;
    std::string expected;  // the bytes, or the error's text
    bool ok;
  };
  // A lower-case `0x` is removed first and positions count from what is left, so `0xag` reports
  // `g` at 1, not 3. `0X41` keeps its prefix and fails on the `X`. The length is checked before
  // the digits: `abz` has three characters and is called odd, although `z` is invalid too. A
  // multi-byte character is printed whole, at the position of its first byte.
  const std::vector<Case> cases = {
      {"", "", true},
      {"0x", "", true},
      {"48656c6c6f", "Hello", true},
      {"0x48656C6c6F", "Hello", true},
      {"00ff", std::string("\0\xff", 2), true},
      {"0X41", "`decrypt_msg` returned invalid hex: Invalid character 'X' at position 1", false},
      {"abc", "`decrypt_msg` returned invalid hex: Odd number of digits", false},
      {"abz", "`decrypt_msg` returned invalid hex: Odd number of digits", false},
      {"zz", "`decrypt_msg` returned invalid hex: Invalid character 'z' at position 0", false},
      {"0xag", "`decrypt_msg` returned invalid hex: Invalid character 'g' at position 1", false},
      {"a'", "`decrypt_msg` returned invalid hex: Invalid character '\\'' at position 1", false},
      {"aa\xc3\xa9", "`decrypt_msg` returned invalid hex: Invalid character '\xc3\xa9' at position 2", false},
  };
  FakeNode node;
  const auto rpc = client_for(node.url());
  const auto key = EncryptionPubKey::from_text("bn-enc1whatever");
  for (const auto& c : cases) {
    node.answer_method("decrypt_msg", c.answer, 1);
    const auto bytes = rpc->decrypt_msg(key, "ciphertext");
    if (c.ok) {
      ASSERT_TRUE(bytes) << c.answer.dump() << ": " << describe(bytes);
      EXPECT_EQ(text_of(*bytes), c.expected);
    } else {
      ASSERT_FALSE(bytes) << c.answer.dump();
      // Bad hex arrives inside a well-formed reply, so it is reported as `Other` and not as an
      // error sent by the node.
      EXPECT_TRUE(bytes.error().is<Error::Other>());
      EXPECT_EQ(bytes.error().display(), c.expected);
    }
  }
  // A number fails on its type before any hex is read, which gives the shape message instead of
  // the hex one.
  node.answer_method("decrypt_msg", 12, 1);
  const auto number = rpc->decrypt_msg(key, "ciphertext");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().display().rfind("`decrypt_msg` returned an unexpected shape: ", 0), 0u);
}

TEST(NameMethods, TheNameListIsReadWhole) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  node.answer_method("bitnames", OJson::array(), 1);
  const auto empty = rpc->bitnames();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  OJson record = OJson::object();
  record["seq_id"] = "7";
  // The second element has a hash but no record beside it. One malformed element fails the entire
  // call; the list is not returned with that element left out.
  node.answer_method("bitnames", OJson::array({OJson::array({BitNameHash::of("a").to_hex(), record}),
                                               OJson::array({BitNameHash::of("b").to_hex()})}),
                     1);
  const auto short_element = rpc->bitnames();
  ASSERT_FALSE(short_element);
  EXPECT_EQ(short_element.error().display().rfind("`bitnames` returned an unexpected shape: ", 0), 0u);
}

}  // namespace
