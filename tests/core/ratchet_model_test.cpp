// The ratchet against a model of two parties that keep their sessions as
// the chat service does: each opens with a copy of its stored session and
// keeps the copy only when the message opened; a message that carries its
// own prekey and does not open with the stored session is tried with a new
// responder session; a party without a session starts one against the
// other's prekey. The network drops, duplicates and reorders messages (well
// within the skipped-key bounds); parties store and reload their sessions in
// the stored form, and one of them may be put back to an older copy of its
// session (a restored backup). While messages may still arrive twice, a new
// responder session is only tried by a party without a session: a second
// copy of a first message would open again in a new session.
//
// What the model says must hold:
//  - whatever opens gives exactly the text that was sealed;
//  - a message opens at most once, unless its receiver was put back to a
//    copy older than that opening;
//  - until a party is put back, every message opens on its first delivery
//    and every later delivery is refused;
//  - a session reads back from its stored form as the same session;
//  - afterwards, once messages flow both ways again (a party whose session
//    no longer opens the other's messages drops it, as the chat service
//    does), the conversation recovers within a few exchanges and then every
//    message opens.

#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ratchet/session.hpp"
#include "util/json.hpp"

namespace vorn_ratchet_model {

using namespace vorn::core::ratchet;
using vorn::util::as_bytes;
using vorn::util::Bytes;

struct Message {
  int id;
  int from;  // 0 or 1
  Sealed sealed;
};

struct Party {
  KeyPair prekey = KeyPair::generate();
  std::optional<Session> session;
  std::set<int> opened;  // ids this party has opened (as far as its session remembers)
  Bytes ad_out, ad_in;
};

struct Snapshot {
  std::optional<Session> session;
  std::set<int> opened;
};

class Model {
 public:
  explicit Model(std::uint64_t seed) : rng_(seed) {
    const std::string to_bob = "vorn conversation v1\nalice\nbob", to_alice = "vorn conversation v1\nbob\nalice";
    parties_[0].ad_out = parties_[1].ad_in = Bytes(to_bob.begin(), to_bob.end());
    parties_[1].ad_out = parties_[0].ad_in = Bytes(to_alice.begin(), to_alice.end());
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  // A party seals the next message; one without a session starts one.
  Message seal(int from) {
    Party& sender = parties_[from];
    if (!sender.session) sender.session = Session::start(parties_[1 - from].prekey.public_key).value();
    const int id = static_cast<int>(texts_.size());
    texts_.push_back("message " + std::to_string(id) + std::string(pick(40), '.'));
    // Every party that holds a session can seal: a responder's session is
    // only kept once it has opened a message.
    return Message{id, from, sender.session->seal(as_bytes(texts_.back()), sender.ad_out).value()};
  }

  // The receiving party's way with one message: its stored session, then a
  // new responder session when the header names its own prekey (when
  // `recovering`, also in place of a stored session that refused it; and a
  // refused message that names no own prekey then drops the session). Gives
  // whether the message opened; checks the text of what opened.
  bool deliver(const Message& message, bool recovering = false) {
    Party& receiver = parties_[1 - message.from];
    const Header& header = message.sealed.header;
    std::optional<vorn::util::SecretBytes> opened;
    if (receiver.session) {
      Session copy = *receiver.session;
      auto result = copy.open(header, message.sealed.ciphertext, receiver.ad_in);
      if (result) {
        opened = std::move(*result);
        receiver.session = std::move(copy);
      }
    }
    const bool own_prekey = header.prekey && *header.prekey == receiver.prekey.public_key;
    if (!opened && own_prekey && (recovering || !receiver.session)) {
      if (auto accepted = Session::accept(receiver.prekey, header)) {
        auto result = accepted->open(header, message.sealed.ciphertext, receiver.ad_in);
        if (result) {
          opened = std::move(*result);
          receiver.session = std::move(*accepted);
        }
      }
    }
    if (!opened) {
      if (recovering && !own_prekey) receiver.session.reset();
      return false;
    }
    EXPECT_EQ(vorn::util::as_chars(opened->view()), texts_[message.id]) << "message " << message.id;
    const bool first = receiver.opened.insert(message.id).second;
    EXPECT_TRUE(first) << "message " << message.id << " opened twice";
    return true;
  }

  // The stored form, written and read back in place of the session.
  void store_and_reload(int who) {
    Party& party = parties_[who];
    if (!party.session) return;
    const std::string text = vorn::util::json::dump_compact(party.session->to_json());
    auto value = vorn::util::json::parse_strict(text);
    ASSERT_TRUE(value);
    auto read = Session::from_json(*value);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(*read, *party.session);
    party.session = std::move(*read);
  }

  Snapshot snapshot(int who) const { return {parties_[who].session, parties_[who].opened}; }
  void restore(int who, const Snapshot& snapshot) {
    parties_[who].session = snapshot.session;
    parties_[who].opened = snapshot.opened;
  }

 private:
  std::mt19937_64 rng_;
  Party parties_[2];
  std::vector<std::string> texts_;
};

struct Counts {
  int opened = 0, refused = 0, restores = 0;
  int recovery_exchanges = 0;  // exchanges before both directions opened again
};

// A random run of `steps` actions, then the recovery. Gives what happened.
Counts run(std::uint64_t seed, int steps, bool allow_restore) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  Model model(seed);
  Counts counts;
  std::vector<Message> wire;
  std::vector<int> deliveries;  // per message id: times it opened
  std::optional<Snapshot> saved;
  int saved_who = 0;
  bool put_back = false;
  bool responder_ready = false;  // bob has opened something, so he can seal

  for (int step = 0; step < steps && !::testing::Test::HasFailure(); ++step) {
    const int action = static_cast<int>(model.pick(100));
    if (action < 35 || wire.empty()) {
      const int from = responder_ready && model.chance(50) ? 1 : 0;
      wire.push_back(model.seal(from));
      deliveries.push_back(0);
    } else if (action < 80) {
      // Deliver one message out of order; a quarter of them stay on the
      // wire to arrive again.
      const std::size_t at = model.pick(wire.size());
      const Message message = wire[at];
      if (!model.chance(25)) wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(at));
      const bool opened = model.deliver(message);
      if (opened) {
        ++counts.opened;
        if (message.from == 0) responder_ready = true;
      } else {
        ++counts.refused;
      }
      if (!put_back) {
        EXPECT_EQ(opened, deliveries[message.id] == 0)
            << "message " << message.id << (opened ? " opened again" : " did not open");
      }
      if (opened) ++deliveries[message.id];
    } else if (action < 88) {
      wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(model.pick(wire.size())));  // dropped
    } else if (action < 95) {
      model.store_and_reload(static_cast<int>(model.pick(2)));
    } else if (allow_restore) {
      if (!saved || model.chance(50)) {
        saved_who = static_cast<int>(model.pick(2));
        saved = model.snapshot(saved_who);
      } else {
        model.restore(saved_who, *saved);
        put_back = true;
        ++counts.restores;
      }
    }
  }

  // Recovery: nothing old is in flight; the parties take turns, each message
  // delivered once. A party whose session refuses the other's message drops
  // it, and its next message starts a new session.
  int round = 0, first_good = -1;
  for (; round < 12 && !::testing::Test::HasFailure(); ++round) {
    bool both = true;
    for (int from : {round % 2, 1 - round % 2}) both = model.deliver(model.seal(from), true) && both;
    if (both && first_good < 0) first_good = round;
    if (first_good >= 0) {
      EXPECT_TRUE(both) << "a message did not open after the conversation recovered";
    }
  }
  EXPECT_GE(first_good, 0) << "the conversation did not recover";
  EXPECT_LE(first_good, 3) << "the conversation took " << first_good << " exchanges to recover";
  if (!put_back) {
    EXPECT_EQ(first_good, 0);
  }
  counts.recovery_exchanges = first_good;
  return counts;
}

TEST(RatchetModel, DropsDuplicatesReorderingAndReloadsMatchTheModel) {
  Counts total;
  for (std::uint64_t seed = 1; seed <= 10 && !HasFailure(); ++seed) {
    const Counts counts = run(seed, 300, false);
    total.opened += counts.opened;
    total.refused += counts.refused;
  }
  // The runs exercised what they are meant to.
  EXPECT_GT(total.opened, 400);
  EXPECT_GT(total.refused, 50);
}

TEST(RatchetModel, ConversationRecoversAfterOneSideIsPutBack) {
  Counts total;
  int desynchronised = 0;
  for (std::uint64_t seed = 101; seed <= 116 && !HasFailure(); ++seed) {
    const Counts counts = run(seed, 300, true);
    total.opened += counts.opened;
    total.restores += counts.restores;
    if (counts.recovery_exchanges > 0) ++desynchronised;
  }
  EXPECT_GT(total.restores, 15);
  EXPECT_GT(total.opened, 400);
  // Some of the restores left the two sides out of step, so the recovery
  // was needed.
  EXPECT_GT(desynchronised, 3);
}

}  // namespace vorn_ratchet_model
