// Known-answer vectors of the message ratchet, made by an independent model
// (fixtures/ratchet_vectors.py, on other crypto libraries) with fixed random
// draws: every session state, header and ciphertext must come out byte for
// byte as there.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ratchet/session.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

using namespace vorn::core::ratchet;
using vorn::util::Bytes;
using vorn::util::json::OrderedJson;

// Reads the whole vectors file as text and parses it with key order kept. A failed parse is
// recorded with its message and gives an empty value, so the caller's check for "steps" ends the
// test.
OrderedJson fixture() {
  std::ifstream in(VORN_SOURCE_DIR "/tests/core/fixtures/ratchet_vectors.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = vorn::util::json::parse_strict_ordered(text.str());
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().message);
  return parsed ? std::move(*parsed) : OrderedJson();
}

Bytes hex(const OrderedJson& value) { return vorn::util::hex_decode(value.get<std::string>()).value(); }

PublicKey key(const OrderedJson& value) { return parse_key(value.get<std::string>()).value(); }

// JSON null stands for a key the header does not carry.
std::optional<PublicKey> optional_key(const OrderedJson& value) {
  if (value.is_null()) return std::nullopt;
  return key(value);
}

// Every field is read with at(), so both optional keys must be present in the fixture, as null
// when the header has none.
Header header(const OrderedJson& value) {
  return Header{key(value.at("dh")), value.at("pn").get<std::uint32_t>(), value.at("n").get<std::uint32_t>(),
                optional_key(value.at("ephemeral")), optional_key(value.at("prekey"))};
}

// Hands out the step's draws in order; asking for more is a failure.
Random draws(const OrderedJson& step) {
  std::vector<Bytes> values;
  if (step.contains("random")) {
    for (const auto& value : step.at("random")) values.push_back(hex(value));
  }
  // The position sits behind a shared pointer, so copies of the callable go on from the same
  // place, and the lambda can advance it without being mutable.
  auto next = std::make_shared<std::size_t>(0);
  return [values, next](std::span<std::uint8_t> out) {
    ASSERT_LT(*next, values.size()) << "an unexpected random draw";
    ASSERT_EQ(values[*next].size(), out.size());
    std::copy(values[*next].begin(), values[*next].end(), out.begin());
    ++*next;
  };
}

// Comparing dumped text pins the order of the keys as well as their values.
std::string stored(const Session& session) { return vorn::util::json::dump_compact(session.to_json()); }

TEST(RatchetVectors, EveryStepGivesTheStatesHeadersAndBytesOfTheIndependentModel) {
  const OrderedJson vectors = fixture();
  ASSERT_TRUE(vectors.contains("steps"));
  std::optional<Session> alice, bob;
  std::size_t opened = 0, sealed = 0;

  for (const auto& step : vectors.at("steps")) {
    const std::string party = step.at("party").get<std::string>();
    const std::string op = step.at("op").get<std::string>();
    SCOPED_TRACE(party + " " + op + " " + (step.contains("message") ? step.at("message").get<std::string>() : ""));
    // A reference, so that "start" and "accept" fill the session the party's later steps go on
    // with. The steps build on each other and must run in file order.
    std::optional<Session>& session = party == "alice" ? alice : bob;

    if (op == "start") {
      auto started = Session::start(key(step.at("peer_prekey")), draws(step));
      ASSERT_TRUE(started);
      session = std::move(*started);
    } else if (op == "accept") {
      // The bytes need a variable of their own, because the span below only points at them.
      const auto secret = hex(step.at("prekey_secret"));
      const KeyPair prekey = KeyPair::from_secret(vorn::util::SecretArray<32>(std::span<const std::uint8_t, 32>(secret.data(), 32)));
      auto accepted = Session::accept(prekey, header(step.at("header")));
      ASSERT_TRUE(accepted);
      session = std::move(*accepted);
    } else if (op == "seal") {
      ASSERT_TRUE(session);
      auto out = session->seal(hex(step.at("plaintext")), hex(step.at("ad")));
      ASSERT_TRUE(out);
      EXPECT_EQ(out->header, header(step.at("header")));
      EXPECT_EQ(vorn::util::hex_encode(out->ciphertext), step.at("ciphertext").get<std::string>());
      ++sealed;
    } else if (op == "open") {
      ASSERT_TRUE(session);
      // Opening may need fresh random bytes, while sealing above takes none. A step without
      // "random" gets a source with no draws, so a single request fails the test.
      auto plaintext = session->open(header(step.at("header")), hex(step.at("ciphertext")), hex(step.at("ad")),
                                     draws(step));
      ASSERT_TRUE(plaintext) << plaintext.error().display();
      EXPECT_EQ(vorn::util::hex_encode(plaintext->view()), step.at("plaintext").get<std::string>());
      ++opened;
    } else {
      FAIL() << "unknown step";
    }

    // The state after the step, in the stored form, byte for byte; and the
    // model's form reads back into the same session.
    ASSERT_EQ(stored(*session), vorn::util::json::dump_compact(step.at("state")));
    // Dumping and parsing again turns the ordered value into the plain JSON type that from_json is
    // given.
    auto model = vorn::util::json::parse_strict(vorn::util::json::dump_compact(step.at("state")));
    ASSERT_TRUE(model);
    auto read = Session::from_json(*model);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, *session);
  }
  // The counts catch a fixture that lost steps: with an empty list the loop would check nothing
  // and still pass.
  EXPECT_EQ(sealed, 6u);
  EXPECT_EQ(opened, 6u);
}

}  // namespace
