// Signed endpoint records and the addresses dialled from them.

#include <algorithm>
#include <cctype>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/records.hpp"
#include "core/hub/endpoint.hpp"
#include "core/hub/texts.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/chat/support.hpp"
#include "util/codecs.hpp"

namespace vorn::chat {
namespace {

using namespace testing;
using app::testing::LogCapture;
using core::hub::EndpointRecord;
using ::testing::HasSubstr;

// Part of the warning that addr_from_record logs for a signature that does not hold. The table
// below counts it in the captured log, so a new wording in the module needs the same change here.
constexpr std::string_view UNSIGNED = "a directory returned an unsigned record";

// Asks the record for its text as it stands now and checks the signature over it, under the key
// that endpoint_id names. This goes past addr_from_record, so the Describe tests do not lean on
// the parser they are paired with.
bool verifies(const EndpointRecord& record) {
  const auto text = record.message();
  return core::hub::verify_record(record.endpoint_id, util::as_bytes(text), record.signature);
}

// A record of the given texts signed by `key`, as a maker outside this
// module would make it.
EndpointRecord signed_by(const SecretKey& key, std::string id, std::vector<std::string> addresses = {},
                         std::optional<std::string> relay = std::nullopt, std::uint64_t at = 1700000000000) {
  // Nothing is parsed here, so a case can sign texts that no endpoint would give, such as the id
  // "not an id". The signature starts empty and is filled in last.
  EndpointRecord record{std::move(id), std::move(addresses), std::move(relay), at, {}};
  // Reads the record's members and not the parameters, since id, addresses and relay were moved
  // from on the line above.
  const auto text = core::hub::endpoint_message(record.endpoint_id, at, record.addresses, record.relay_url);
  record.signature = util::hex_encode(key.sign(util::as_bytes(text)));
  return record;
}

// Keeps the order of addrs() and prints relays among the socket addresses, so comparing the result
// checks order as well as content.
std::vector<std::string> texts_of(const p2p::EndpointAddr& addr) {
  std::vector<std::string> out;
  for (const auto& a : addr.addrs()) out.push_back(p2p::to_string(a));
  return out;
}

// The lambda takes unsigned char because std::toupper is undefined for a negative char value.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Describe, TheRecordOfARunningEndpointVerifiesAndLeadsBackToIt) {
  auto [chat, inbox] = start_chat(1);
  // The key the endpoint was started with is the one kept.
  EXPECT_EQ(chat.secret_key().endpoint_id(), chat.endpoint().id());
  const auto record = describe(chat.endpoint(), chat.secret_key(), 1700000000000);
  EXPECT_EQ(record.endpoint_id, chat.endpoint_id());
  EXPECT_EQ(record.at_ms, 1700000000000u);
  // texts_of would list a relay as well, so the two sides agree only for an endpoint that has
  // none, as the next line confirms.
  EXPECT_EQ(record.addresses, texts_of(chat.endpoint().addressing()));
  EXPECT_EQ(record.relay_url, std::nullopt);
  // A signature of 64 bytes at two lower case digits each.
  EXPECT_THAT(record.signature, ::testing::MatchesRegex("[0-9a-f]{128}"));
  EXPECT_TRUE(verifies(record));
  const auto addr = addr_from_record(record);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->id(), chat.endpoint().id());
  EXPECT_EQ(*addr, chat.endpoint().addressing());
  chat.close();
}

TEST(Describe, AddressesComeInOrderAndTheFirstRelayIsTheHomeRelay) {
  const auto key = key_of(1);
  p2p::EndpointAddr addressing(key.endpoint_id());
  // Added out of order on purpose, so that the expected list below can come only from sorting.
  for (const auto* text : {"[::1]:9", "127.0.0.2:1", "127.0.0.1:7", "[2001:db8::1]:4433", "127.0.0.1:5"}) {
    addressing.add(*p2p::SocketAddr::parse(text));
  }
  addressing.add(*p2p::RelayUrl::parse("vorn-relay://relay.example:443"));
  const auto record = describe(addressing, key, 7);
  // IPv4 goes before IPv6, then the address decides, then the port. The order is by value and not
  // by text: as text "[2001:db8::1]:4433" would precede "[::1]:9", because '2' sorts below ':'.
  EXPECT_EQ(record.addresses,
            (std::vector<std::string>{"127.0.0.1:5", "127.0.0.1:7", "127.0.0.2:1", "[::1]:9", "[2001:db8::1]:4433"}));
  // The relay goes into its own field, which leaves five of the six added entries in `addresses`.
  EXPECT_EQ(record.relay_url, "vorn-relay://relay.example:443");
  EXPECT_TRUE(verifies(record));
  // What describe writes the parsers read back.
  const auto addr = addr_from_record(record);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, addressing);
}

TEST(Describe, AnEndpointThatKnowsNoAddressGivesASignedEmptyRecordAndNoAddress) {
  const auto key = key_of(1);
  const auto record = describe(p2p::EndpointAddr(key.endpoint_id()), key, 7);
  EXPECT_TRUE(record.addresses.empty());
  EXPECT_EQ(record.relay_url, std::nullopt);
  EXPECT_TRUE(verifies(record));
  // Capturing starts after describe, so that the log holds just what reading the record writes.
  // Having no address is an ordinary outcome and must not look like a bad signature.
  LogCapture logs;
  EXPECT_EQ(addr_from_record(record), std::nullopt);
  EXPECT_THAT(logs.text(), ::testing::Not(HasSubstr("vorn_chat")));
}

// Three ways lead to no address, and just one of them warns: a signature that fails. An id that
// cannot be read, or a signed record without a usable address or relay, ends silently.
TEST(AddrFromRecord, TakesWhatReadsOfARecordWhoseSignatureHolds) {
  const auto key = key_of(1);
  const auto other = key_of(2);
  const auto id = key.endpoint_id().to_string();
  // The blank was part of the signed text, so taking it away leaves a readable id but breaks the
  // signature. The first case keeps the blank and passes: the text is checked untrimmed, and the
  // id is trimmed only when it is read.
  auto blank_removed = signed_by(key, id + " ", {"127.0.0.1:4433"});
  blank_removed.endpoint_id = id;
  // Both addresses stay good and only their order changes, which shows that the order is signed
  // too.
  auto swapped = signed_by(key, id, {"127.0.0.1:1", "127.0.0.1:2"});
  std::swap(swapped.addresses[0], swapped.addresses[1]);
  auto capitals = signed_by(key, id, {"127.0.0.1:4433"});
  // The prefix is added after upper(), so its x stays small. Reading the signature accepts
  // capitals and even a repeated prefix.
  capitals.signature = "0x0x" + upper(capitals.signature);

  struct Case {
    const char* what;
    EndpointRecord record;
    std::optional<std::vector<std::string>> addresses;  // none: no address
    // Kept apart from `addresses`, since a missing address does not by itself mean a warning.
    bool warned;
  };
  const Case cases[] = {
      {"a trailing blank signed in", signed_by(key, id + " ", {"127.0.0.1:4433"}),
       std::vector<std::string>{"127.0.0.1:4433"}, false},
      {"a trailing blank removed after signing", blank_removed, std::nullopt, true},
      {"one bad and one good address", signed_by(key, id, {"localhost:1", "127.0.0.1:4433", "127.0.0.1:04433"}),
       std::vector<std::string>{"127.0.0.1:4433"}, false},
      {"a relay only", signed_by(key, id, {}, "vorn-relay://relay.example:443"),
       std::vector<std::string>{"vorn-relay://relay.example:443"}, false},
      {"a bad relay and no address", signed_by(key, id, {}, "https://relay.example/"), std::nullopt, false},
      {"a bad relay and a bad address", signed_by(key, id, {"nowhere"}, "relay.example"), std::nullopt, false},
      {"nothing at all", signed_by(key, id), std::nullopt, false},
      {"signed by another key", signed_by(other, id, {"127.0.0.1:4433"}), std::nullopt, true},
      {"addresses swapped after signing", swapped, std::nullopt, true},
      {"a prefixed signature in capitals", capitals, std::vector<std::string>{"127.0.0.1:4433"}, false},
      {"a bad id", signed_by(key, "not an id", {"127.0.0.1:4433"}), std::nullopt, false},
      {"an id in capitals", signed_by(key, upper(id), {"127.0.0.1:4433"}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so the count below starts from zero.
    LogCapture logs;
    const auto addr = addr_from_record(c.record);
    if (c.addresses) {
      ASSERT_TRUE(addr);
      EXPECT_EQ(addr->id(), key.endpoint_id());
      EXPECT_EQ(texts_of(*addr), *c.addresses);
    } else {
      EXPECT_EQ(addr, std::nullopt);
    }
    const auto text = logs.text();
    EXPECT_EQ(count_of(text, UNSIGNED), c.warned ? 1u : 0u) << text;
    if (c.warned) {
      EXPECT_THAT(text, HasSubstr("vorn_chat"));
      EXPECT_THAT(text, HasSubstr("endpoint=" + c.record.endpoint_id));
    } else {
      EXPECT_THAT(text, ::testing::Not(HasSubstr("vorn_chat")));
    }
  }
}

TEST(ParseEndpointId, ReadsHexAndBase32AndKeepsTheInputOfAFailure) {
  const auto key = key_of(1);
  const auto id = key.endpoint_id().to_string();
  const auto base32 = util::base32_encode(key.endpoint_id().bytes());
  // An id of 32 bytes has 256 bits, and at five bits a character that takes 52 characters without
  // padding.
  ASSERT_EQ(base32.size(), 52u);
  std::string base32_lower = base32;
  std::transform(base32_lower.begin(), base32_lower.end(), base32_lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  for (const auto& good : {" " + id + "\t", base32, base32_lower}) {
    SCOPED_TRACE(good);
    const auto parsed = parse_endpoint_id(good);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key.endpoint_id());
  }
  // Capitals are fine in base32 but not in hex, and trimming does not rescue them. The last text
  // is an id short of its first digit.
  for (const auto& bad : {" " + upper(id) + " ", std::string(), std::string(64, '0'), id.substr(1)}) {
    SCOPED_TRACE(bad);
    const auto parsed = parse_endpoint_id(bad);
    ASSERT_FALSE(parsed);
    // The error holds the text as it was given, with the blanks around it, not the trimmed form.
    EXPECT_EQ(parsed.error(), (ChatError{ChatError::BadEndpointId{bad}}));
  }
}

TEST(AddrFromRecord, TheRecordOfARunningEndpointIsDialled) {
  auto [alice, alice_inbox] = start_chat(1);
  auto [bob, bob_inbox] = start_chat(2);
  Reader reader(std::move(bob_inbox));
  // As a directory passes it on: through its JSON text.
  const auto published = describe(bob.endpoint(), bob.secret_key(), 1700000000000).to_json_text();
  const auto fetched = EndpointRecord::from_json_text(published);
  ASSERT_TRUE(fetched);
  // Anything but white space after the record makes it no record, a NUL too.
  const auto followed = EndpointRecord::from_json_text(published + std::string(1, '\0') + published);
  ASSERT_FALSE(followed);
  EXPECT_THAT(followed.error().display(), ::testing::StartsWith("trailing characters"));
  EXPECT_TRUE(EndpointRecord::from_json_text(published + " \n"));
  const auto addr = addr_from_record(*fetched);
  ASSERT_TRUE(addr);
  const auto sent = alice.send(*addr, envelope("alice"));
  EXPECT_TRUE(sent) << sent.error().display();
  // No waiting is needed: Reader stores an arrival before it answers, and send returns success
  // only after that answer.
  ASSERT_EQ(reader.arrived().size(), 1u);
  EXPECT_EQ(reader.arrived()[0].endpoint_id, alice.endpoint_id());
  alice.close();
  bob.close();
}

}  // namespace
}  // namespace vorn::chat
