// Two parties talk over a network that drops, duplicates and reorders
// messages, in random interleavings from fixed seeds. Each side keeps a
// stored session and opens with a copy, keeping the copy only on success, as
// the application does. Within the ratchet's bounds every message that
// arrives opens exactly once, its duplicates never, and a failed open leaves
// the stored session as it was. (A few hundred messages stay far inside the
// bounds of 1000 skipped keys per chain and 2000 stored.)

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ratchet/session.hpp"

namespace {

using namespace vorn::core::ratchet;
using vorn::util::as_bytes;
using vorn::util::Bytes;

struct InFlight {
  int id;
  bool from_alice;
  Sealed sealed;
};

struct Party {
  std::optional<Session> session;
  Bytes ad_out, ad_in;
  bool has_read = false;  // opened anything yet
};

class Network {
 public:
  explicit Network(std::uint64_t seed) : rng_(seed) {}

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

 private:
  std::mt19937_64 rng_;
};

void run(std::uint64_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Network net(seed);
  const KeyPair prekey = KeyPair::generate();
  Party alice{Session::start(prekey.public_key).value(), {'a', 0, 'b'}, {'b', 0, 'a'}};
  Party bob{std::nullopt, {'b', 0, 'a'}, {'a', 0, 'b'}};
  std::vector<InFlight> wire;
  std::vector<std::string> texts;
  std::vector<int> times_opened;
  int opened_count = 0, refused = 0, turns = 0;

  for (int step = 0; step < steps; ++step) {
    const bool seal = wire.empty() || net.chance(45);
    if (seal) {
      const bool from_alice = !bob.session || !bob.session->sending_chain || net.chance(50);
      Party& sender = from_alice ? alice : bob;
      const int id = static_cast<int>(texts.size());
      texts.push_back("message " + std::to_string(id) + std::string(net.pick(64), '.'));
      auto sealed = sender.session->seal(as_bytes(texts.back()), sender.ad_out);
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->header.ephemeral.has_value(), from_alice && !alice.has_read);
      EXPECT_EQ(sealed->header.prekey.has_value(), from_alice && !alice.has_read);
      wire.push_back({id, from_alice, std::move(*sealed)});
      times_opened.push_back(0);
      continue;
    }

    const std::size_t at = net.pick(wire.size());  // reordering
    const InFlight message = wire[at];
    if (!net.chance(25)) wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at));  // else a duplicate stays
    if (net.chance(15)) continue;                                                      // dropped
    Party& receiver = message.from_alice ? bob : alice;

    const std::optional<Session> before = receiver.session;
    std::optional<Session> copy = receiver.session;
    if (!copy) {
      auto accepted = Session::accept(prekey, message.sealed.header);
      ASSERT_TRUE(accepted);
      copy = std::move(*accepted);
    }
    auto opened = copy->open(message.sealed.header, message.sealed.ciphertext, receiver.ad_in);
    const bool first_time = times_opened[message.id] == 0;
    if (opened) {
      EXPECT_TRUE(first_time) << "message " << message.id << " opened twice";
      EXPECT_EQ(vorn::util::as_chars(opened->view()), texts[message.id]);
      ++times_opened[message.id];
      ++opened_count;
      if (!before || before->receiving != copy->receiving) ++turns;
      receiver.session = std::move(copy);
      receiver.has_read = true;
    } else {
      EXPECT_FALSE(first_time) << "message " << message.id << " did not open: " << opened.error().display();
      EXPECT_EQ(receiver.session, before);
      ++refused;
    }
  }
  // The run exercised what it is meant to.
  EXPECT_GT(opened_count, 50);
  EXPECT_GT(refused, 0);
  EXPECT_GT(turns, 5);
}

TEST(RatchetProperty, RandomInterleavingsWithDropsDuplicatesAndReordering) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    run(seed, 400);
    if (HasFailure()) break;
  }
}

}  // namespace
