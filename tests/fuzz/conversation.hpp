#pragma once

// A conversation of the message ratchet made from fixed random bytes, the
// same in every process: the seed files hold blocks sealed in it, and the
// targets open them with the sessions it leaves. Alice starts against Bob's
// prekey and sends a first message; Bob accepts, opens it and replies; Alice
// opens the reply and sends two more.

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/chat/sealed.hpp"
#include "core/ratchet/session.hpp"
#include "tests/support/sealed_block.hpp"
#include "util/codecs.hpp"

namespace vorn::fuzz {

namespace ratchet = core::ratchet;
using testing::sealed_block;

inline ratchet::Random fixed_random(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine](std::span<std::uint8_t> out) {
    for (auto& byte : out) byte = static_cast<std::uint8_t>((*engine)());
  };
}

inline ratchet::KeyPair bob_prekey() {
  util::SecretArray<32> secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret.data()[i] = static_cast<std::uint8_t>(0x40 + i);
  return ratchet::KeyPair::from_secret(std::move(secret));
}

struct Conversation {
  std::string to_bob = core::chat::conversation("alice", "bob");
  std::string to_alice = core::chat::conversation("bob", "alice");
  ratchet::Session alice, bob;
  std::vector<std::string> blocks_to_bob, blocks_to_alice;

  Conversation() {
    const auto ad_bob = util::as_bytes(to_bob);
    const auto ad_alice = util::as_bytes(to_alice);
    const ratchet::KeyPair prekey = bob_prekey();
    const auto random = fixed_random(82);
    alice = ratchet::Session::start(prekey.public_key, random).value();
    auto first = alice.seal(util::as_bytes(std::string("hello bob")), ad_bob).value();
    blocks_to_bob.push_back(sealed_block(first, "bob"));
    bob = ratchet::Session::accept(prekey, first.header).value();
    (void)bob.open(first.header, first.ciphertext, ad_bob, random).value();
    auto reply = bob.seal(util::as_bytes(std::string("hello alice")), ad_alice).value();
    blocks_to_alice.push_back(sealed_block(reply, "alice"));
    (void)alice.open(reply.header, reply.ciphertext, ad_alice, random).value();
    for (const char* text : {"how are you", "still there?"}) {
      auto next = alice.seal(util::as_bytes(std::string(text)), ad_bob).value();
      blocks_to_bob.push_back(sealed_block(next, "bob"));
    }
  }
};

}  // namespace vorn::fuzz
