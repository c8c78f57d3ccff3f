/*
 * Checks byte for byte the line-based texts for mailbox requests and endpoint records, the
 * envelope id, the way a mailbox name or hash text becomes a hash, and the hub's error texts.
 * Where a digest is expected, the test joins the input itself and runs it through blake3_hex,
 * which pins what is hashed and in which order. The tests share no state.
 */
#include "core/hub/texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/blake3.hpp"
#include "util/time.hpp"

namespace {

using bitnames::BitNameHash;
using vorn::core::hub::ack_message;
using vorn::core::hub::by_hash;
using vorn::core::hub::deposit_message;
using vorn::core::hub::endpoint_message;
using vorn::core::hub::envelope_id;
using vorn::core::hub::fetch_message;
using vorn::core::hub::HubError;
using vorn::core::hub::mailbox_hash;

// A first line names the kind and version, and each value follows on a line with its label. An
// empty list still leaves the label and its blank, as in "ids: ", while a missing relay becomes a
// dash.
TEST(HubTexts, LinesJoinedByLineFeedsWithNoneAfterTheLast) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<std::string> ab = {"a", "b"};
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"192.0.2.1:4433", "[2001:db8::1]:4433"};
  const std::vector<Case> cases = {
      {fetch_message("alice", 17), "vorn mailbox fetch v1\nname: alice\nat: 17"},
      {ack_message("alice", 17, ab), "vorn mailbox ack v1\nname: alice\nat: 17\nids: a,b"},
      {ack_message("alice", 17, none), "vorn mailbox ack v1\nname: alice\nat: 17\nids: "},
      {endpoint_message("e", 0, none, std::nullopt), "vorn endpoint record v1\nendpoint: e\nat: 0\naddresses: \nrelay: -"},
      {endpoint_message("e", 1, two, "https://relay.example/"),
       "vorn endpoint record v1\nendpoint: e\nat: 1\naddresses: 192.0.2.1:4433,[2001:db8::1]:4433\n"
       "relay: https://relay.example/"},
      // Values go in raw: nothing trimmed or escaped.
      {fetch_message(" a\nb ", 18446744073709551615u), "vorn mailbox fetch v1\nname:  a\nb \nat: 18446744073709551615"},
      {deposit_message("bob", "alice", 17, "ARMOR", std::nullopt),
       "vorn mailbox deposit v1\nto: bob\nfrom: alice\nat: 17\nenvelope: " + vorn::util::blake3_hex("ARMOR")},
      {deposit_message("bob", "alice", 17, "ARMOR", "QQ=="),
       "vorn mailbox deposit v1\nto: bob\nfrom: alice\nat: 17\nenvelope: " + vorn::util::blake3_hex("ARMORQQ==")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Works because the envelope line is the last and no line feed follows it. Without a line feed
// rfind gives npos, and npos + 1 wraps to 0, so the whole text would come back.
std::string digest_line(const std::string& deposit) { return deposit.substr(deposit.rfind('\n') + 1); }

// No separator or length stands between the two texts, so "ARM" with "OR" hashes like "ARMOR"
// alone, and an absent attachment like an empty one. The time does count: 17 and 18 give different
// ids.
TEST(HubTexts, ArmoredAndAttachmentAreHashedAsOneRun) {
  const auto id = envelope_id("ARMOR", 17, std::nullopt);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id, envelope_id("ARMOR", 17, ""));
  EXPECT_EQ(id, envelope_id("ARM", 17, "OR"));
  EXPECT_EQ(id, envelope_id("", 17, "ARMOR"));
  EXPECT_NE(id, envelope_id("ARMOR", 18, std::nullopt));

  const auto digest = digest_line(deposit_message("b", "a", 1, "ARMOR", std::nullopt));
  EXPECT_EQ(digest, digest_line(deposit_message("b", "a", 1, "ARMOR", "")));
  EXPECT_EQ(digest, digest_line(deposit_message("b", "a", 1, "AR", "MOR")));
  EXPECT_EQ(digest.size(), std::string("envelope: ").size() + 64);
}

TEST(HubTexts, EnvelopeIdHashesTheBigEndianTimeFirst) {
  // 0x0102030405060708 as 8 bytes, most significant first, then the texts.
  const std::string input = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8) + "ARMOR" + "QQ==";
  // The id is the first 32 hex digits of the hash, 16 bytes, whereas the deposit text carries all
  // 64.
  EXPECT_EQ(envelope_id("ARMOR", 0x0102030405060708u, "QQ=="), vorn::util::blake3_hex(input).substr(0, 32));
  // The time takes eight bytes even when it is 0, so with no texts the input is eight zero bytes,
  // not an empty one.
  EXPECT_EQ(envelope_id("", 0, std::nullopt), vorn::util::blake3_hex(std::string(8, '\0')).substr(0, 32));
}

TEST(MailboxHash, NamesAndHashTexts) {
  const BitNameHash alice = BitNameHash::of("alice");
  const std::string hex = alice.to_hex();
  EXPECT_EQ(by_hash(alice), "hash:" + hex);
  EXPECT_EQ(mailbox_hash(by_hash(alice)).value(), alice);
  EXPECT_EQ(mailbox_hash("alice").value(), alice);

  struct Case {
    std::string text;
    BitNameHash expected;
  };
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // After the prefix, white space around the digits is dropped, a leading "0x" is accepted and the
  // digits may be in either case.
  const std::vector<Case> cases = {
      {"hash:  " + hex + " \n", alice},
      {"hash:0x" + upper, alice},
      // Only the exact lower-case prefix names a hash; anything else is a name, untrimmed.
      {"Hash:" + hex, BitNameHash::of("Hash:" + hex)},
      {" hash:" + hex, BitNameHash::of(" hash:" + hex)},
      {"Alice", BitNameHash::of("Alice")},
      {"alice ", BitNameHash::of("alice ")},
      {"hash", BitNameHash::of("hash")},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox_hash(c.text).value(), c.expected) << c.text;

  // Once the prefix matches, bad digits are refused instead of being hashed as a name. The error
  // quotes the input with its prefix and blanks, and "0X" is refused where "0x" reads.
  for (const std::string& bad : std::vector<std::string>{"hash:", "hash: ", "hash:abc", "hash:" + hex + "0", "hash:0X" + hex}) {
    const auto refused = mailbox_hash(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), HubError{HubError::UnknownName{bad}});
    EXPECT_EQ(refused.error().display(), "no BitName called `" + bad + "` is registered");
  }
}

// Two readings enclose the tested one; equality is allowed since all three may fall in the same
// millisecond.
TEST(HubTexts, NowIsTheSystemClockInMilliseconds) {
  const auto before = vorn::util::now_ms();
  const auto now = vorn::core::hub::now_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, vorn::util::now_ms());
}

// Remote shows the hub's message alone and leaves out the address, while Unreachable shows both
// address and cause.
TEST(HubError, DisplayTexts) {
  const std::vector<std::pair<HubError, std::string>> cases = {
      {HubError{HubError::BadAddress{"ftp://x"}}, "`ftp://x` is not a usable hub address"},
      {HubError{HubError::Unreachable{"http://127.0.0.1:1", "connection refused"}},
       "cannot reach the hub at http://127.0.0.1:1 (connection refused)"},
      {HubError{HubError::Remote{"http://hub", "the mailbox is full"}}, "the mailbox is full"},
      {HubError{HubError::UnknownName{"zed"}}, "no BitName called `zed` is registered"},
      {HubError{HubError::NoSigningKey{"zed"}}, "`zed` publishes no signing key, so it can't prove itself to a hub"},
      {HubError{HubError::Rpc{bitnames::Error::Other{"the node said no"}}}, "the node said no"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
