// The message ratchet's rules at their edges: order, replays, the skip
// bounds, eviction, what the bound data covers, key texts, and keys that
// give no secret.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ratchet/session.hpp"
#include "util/codecs.hpp"

namespace {

using namespace vorn::core::ratchet;
using vorn::util::as_bytes;
using vorn::util::Bytes;
using vorn::util::ByteView;

// Plays both ends of the message ratchet against each other and checks what each open or seal
// returns and what it leaves in the session. `Conversation` joins the two ends: alice starts
// against the prekey, and bob comes into being from the header of the first message handed to
// `to_bob`, so bob can seal nothing before that. Tests build a gap, a replay or an altered header
// from messages they hold back or edit. Where a refusal must leave no trace, they open with a copy
// and compare sessions by value.
const Bytes AB = {'a', 'l', 'i', 'c', 'e', 0, 'b', 'o', 'b'};  // alice writing to bob
// Seal and open must be given the same bytes for a message to open, so each direction has its own
// constant and the default arguments below pair them up.
const Bytes BA = {'b', 'o', 'b', 0, 'a', 'l', 'i', 'c', 'e'};  // bob writing to alice

// Copies the characters into a string of its own, because the opened bytes are local to the caller
// and gone once it returns.
std::string text(const vorn::util::SecretBytes& bytes) { return std::string(vorn::util::as_chars(bytes.view())); }

// A conversation in which alice started against bob's prekey.
struct Conversation {
  // Declared before `alice`, since members are initialised in this order and alice is started from
  // its public half.
  KeyPair prekey = KeyPair::generate();
  Session alice = Session::start(prekey.public_key).value();
  std::optional<Session> bob;

  Sealed from_alice(std::string_view message) { return alice.seal(as_bytes(message), AB).value(); }
  // Needs `bob` to exist and to have read something: call `to_bob` first, or the dereference is
  // undefined.
  Sealed from_bob(std::string_view message) { return bob->seal(as_bytes(message), BA).value(); }

  // Bob opens, building his side from the message when he has none yet.
  tl::expected<std::string, RatchetError> to_bob(const Sealed& sealed, ByteView ad = AB) {
    // Accepting needs only the header, and the new session is stored before the open is tried. If
    // that open then fails, bob still exists, and the next message goes to this same session.
    if (!bob) bob = Session::accept(prekey, sealed.header).value();
    auto opened = bob->open(sealed.header, sealed.ciphertext, ad);
    if (!opened) return tl::unexpected(opened.error());
    return text(*opened);
  }
  // Works on the stored session itself, with no copy kept back. A test that needs the state from
  // before an open has to save it first.
  tl::expected<std::string, RatchetError> to_alice(const Sealed& sealed, ByteView ad = BA) {
    auto opened = alice.open(sealed.header, sealed.ciphertext, ad);
    if (!opened) return tl::unexpected(opened.error());
    return text(*opened);
  }

  // Both sides past their first exchange step.
  static Conversation established() {
    Conversation c;
    // `EXPECT`, not `ASSERT`: a fatal assertion returns without a value, which a function
    // returning a `Conversation` cannot do. The order is fixed too, as bob has no session until
    // "hello" arrives.
    EXPECT_TRUE(c.to_bob(c.from_alice("hello")));
    EXPECT_TRUE(c.to_alice(c.from_bob("hi")));
    return c;
  }
};

// Message i carries the text "m" and i, and has number i only if the chain was unused before. The
// session moves on by `count` even when the caller throws the result away, which is how a gap is
// made.
std::vector<Sealed> seal_many(Session& session, std::size_t count, ByteView ad) {
  std::vector<Sealed> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(session.seal(as_bytes("m" + std::to_string(i)), ad).value());
  return out;
}

TEST(RatchetErrors, DisplayTexts) {
  const std::pair<RatchetError, std::string> cases[] = {
      {not_a_key(), "that is not an X25519 public key"},
      {decrypt_failed(), "the message could not be decrypted (wrong key, or it was altered)"},
      {too_far_ahead(1001), "that message is too far ahead of the conversation (1001 skipped)"},
      {already_read(), "this message was already read"},
  };
  for (const auto& [error, display] : cases) EXPECT_EQ(error.display(), display);
}

TEST(RatchetOrder, MessagesArrivingTwoZeroOneAllOpenAndUseUpTheirStoredKeys) {
  Conversation c;
  const auto flight = seal_many(c.alice, 3, AB);
  // Stored keys are indexed by the hex text of the sender's ratchet key and the message number.
  // Alice reads nothing between the three seals, so one text serves for the whole flight.
  const std::string e2 = key_hex(flight[0].header.dh);

  ASSERT_EQ(c.to_bob(flight[2]), "m2");
  // Opening number 2 first derives the keys for 0 and 1 and stores both. Its own key is used at
  // once and not stored, hence two and not three.
  ASSERT_EQ(c.bob->skipped.size(), 2u);
  EXPECT_TRUE(c.bob->skipped.contains({e2, 0}));
  EXPECT_TRUE(c.bob->skipped.contains({e2, 1}));

  EXPECT_EQ(c.to_bob(flight[0]), "m0");
  EXPECT_FALSE(c.bob->skipped.contains({e2, 0}));
  EXPECT_EQ(c.to_bob(flight[1]), "m1");
  // Each late message takes its stored key with it, which is what makes a second open of it
  // impossible.
  EXPECT_TRUE(c.bob->skipped.empty());
}

// For {1, 0} with 0 replayed: message 1 opens and stores key 0, message 0 opens and uses that key
// up, and the repeat finds no stored key and a number behind the chain. All three cases must end
// in the same error, whichever way the first open went.
TEST(RatchetReplay, OpeningTheSameMessageAgainIsAlreadyRead) {
  struct Case {
    const char* what;
    std::vector<int> first_opened;  // indexes of alice's first flight, in order
    int replayed;
  };
  const Case cases[] = {
      {"the first open went through the chain", {0}, 0},
      {"the first open used a stored key", {1, 0}, 0},
      {"the later message of a stored-key pair", {1, 0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation conv;
    const auto flight = seal_many(conv.alice, 2, AB);
    for (int i : c.first_opened) ASSERT_TRUE(conv.to_bob(flight[i]));
    const Session before = *conv.bob;
    Session copy = *conv.bob;
    auto again = copy.open(flight[c.replayed].header, flight[c.replayed].ciphertext, AB);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), already_read());
    EXPECT_EQ(again.error().display(), "this message was already read");
    // The replay ran on `copy`, so this holds only if a copied session shares no state with the
    // one it came from.
    EXPECT_EQ(*conv.bob, before);
  }
}

// Bob has read number 0, so his next is 1. With a gap of 1000 the target is number 1001, and 1001
// - 1 = 1000 keys are skipped, which is allowed; a gap of 1001 makes it 1001 and is refused. On
// the old chain the same count comes from `pn`, the length of the chain that bob is about to
// leave.
TEST(RatchetSkip, AThousandKeysAreDerivedAndOneMoreIsTooFarAheadWithNothingChanged) {
  struct Case {
    const char* what;
    bool old_chain;  // the gap lies on the chain bob leaves (the header's pn), else on the current one (n)
    std::uint32_t gap;
    bool opens;
  };
  const Case cases[] = {
      {"current chain, +1000", false, 1000, true},
      {"current chain, +1001", false, 1001, false},
      {"old chain, +1000", true, 1000, true},
      {"old chain, +1001", true, 1001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Conversation conv;
    ASSERT_TRUE(conv.to_bob(conv.from_alice("read")));  // bob has taken one key of alice's first chain
    seal_many(conv.alice, c.gap, AB);                    // never delivered
    Sealed target;
    if (c.old_chain) {
      // Alice moves to a new sending chain only when she reads a reply, so this turn is what puts
      // the gap on the old chain.
      ASSERT_TRUE(conv.to_alice(conv.from_bob("turn")));  // alice's next chain has pn = 1 + gap
      target = conv.from_alice("first of the new chain");
      ASSERT_EQ(target.header.pn, c.gap + 1);
    } else {
      target = conv.from_alice("after the gap");
      ASSERT_EQ(target.header.n, c.gap + 1);
    }

    const Session before = *conv.bob;
    Session copy = before;
    auto opened = copy.open(target.header, target.ciphertext, AB);
    if (c.opens) {
      ASSERT_TRUE(opened) << opened.error().display();
      // Both accepted cases store exactly the gap: the first message of a new chain has number 0
      // and adds no skipped key of its own.
      EXPECT_EQ(copy.skipped.size(), 1000u);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), too_far_ahead(1001));
      EXPECT_EQ(opened.error().display(), "that message is too far ahead of the conversation (1001 skipped)");
      // Compares the copy that refused, not the stored session: the bound has to be checked before
      // a key is derived or a chain replaced.
      EXPECT_EQ(copy, before);
    }
  }
}

// After "hello" bob's next number is 1. Asking for 0 is behind him, and asking for 1002 would skip
// 1002 - 1 = 1001 keys, one over the bound.
TEST(RatchetSkip, BehindTheChainIsAlreadyReadAndWithoutAChainNothingHappens) {
  Conversation conv = Conversation::established();
  Session bob = *conv.bob;
  EXPECT_EQ(bob.skip_to(0), tl::unexpected(already_read()));
  EXPECT_EQ(bob, *conv.bob);
  EXPECT_EQ(bob.skip_to(1002), tl::unexpected(too_far_ahead(1001)));
  EXPECT_EQ(bob, *conv.bob);

  Conversation other;
  // Only the header is used and nothing is opened, so this session has no receiving chain yet.
  Session fresh = Session::accept(other.prekey, other.from_alice("x").header).value();
  const Session untouched = fresh;
  // 5000 is far over the bound but still succeeds: without a receiving chain there is nothing to
  // derive, and that is decided before the bound is looked at.
  EXPECT_TRUE(fresh.skip_to(5000));
  EXPECT_EQ(fresh, untouched);
}

// A session on a receiving chain under `receiving`, holding `stored` keys.
Session with_stored(const PublicKey& receiving, const std::string& stored_under, std::uint32_t first,
                    std::uint32_t count) {
  Session session;
  session.receiving = receiving;
  // The chain has to be present, whatever it holds, or `skip_to` would return without deriving the
  // key that these tests count on.
  session.receiving_chain = SecretKey{};
  for (std::uint32_t n = first; n < first + count; ++n) session.skipped.emplace(SkippedIndex{stored_under, n}, SecretKey{});
  return session;
}

// `skip_to(1)` derives one key, number 0, on top of the 2000 stored, and one of the 2001 must go.
// The order is by key text first, then by number, and age plays no part. In the second case the
// stored keys are 7 to 2006 under the middle text and the new one sorts after them, so number 7
// goes.
TEST(RatchetSkip, PastTwoThousandTheSmallestKeyTextAndNumberGoEvenWhenNewest) {
  PublicKey low{};
  low[31] = 1;  // "00…01"
  PublicKey high;
  high.fill(0xff);
  // As text, "00…01" sorts before "88…" and "88…" before "ff…", which gives the cases a key on
  // either side of the middle one.
  const std::string low_text = key_hex(low), high_text = key_hex(high), mid_text(64, '8');
  struct Case {
    const char* what;
    PublicKey receiving;        // the chain the new key is derived on
    std::string stored_under;   // the 2000 keys already stored
    std::uint32_t first_stored;
    SkippedIndex evicted;
  };
  const Case cases[] = {
      {"the new key has the smallest text: it goes", low, high_text, 0, {low_text, 0}},
      {"the new key sorts last: the smallest stored goes", high, mid_text, 7, {mid_text, 7}},
      {"same key text, the new number is smallest: it goes", low, low_text, 1, {low_text, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session = with_stored(c.receiving, c.stored_under, c.first_stored, 2000);
    ASSERT_TRUE(session.skip_to(1));
    EXPECT_EQ(session.skipped.size(), Session::MAX_SKIPPED);
    EXPECT_FALSE(session.skipped.contains(c.evicted));
    const SkippedIndex added{key_hex(c.receiving), 0};
    // The new key is there unless it was itself the smallest. Sparing the newest key would break
    // the first and third cases.
    EXPECT_EQ(session.skipped.contains(added), !(added == c.evicted));
  }
}

// The names are not sent with the message; they are only bound into it. A receiver who assumes
// other names therefore gets the plain decryption error, with no hint that the names were the
// cause.
TEST(RatchetBinding, AMessageBetweenOtherNamesDoesNotOpen) {
  const std::pair<const char*, Bytes> cases[] = {
      {"names swapped", BA},
      {"another sender", Bytes{'c', 'a', 'r', 'o', 'l', 0, 'b', 'o', 'b'}},
      {"no names", Bytes{}},
  };
  for (const auto& [what, ad] : cases) {
    SCOPED_TRACE(what);
    Conversation conv = Conversation::established();
    const Sealed sealed = conv.from_alice("for bob from alice");
    Session copy = *conv.bob;
    auto opened = copy.open(sealed.header, sealed.ciphertext, ad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), decrypt_failed());
    // The same message then opens under the right names, so the refusal came from the names alone
    // and the stored session was still good for it.
    EXPECT_EQ(conv.to_bob(sealed), "for bob from alice");
  }
}

// The fixed part is 32 bytes of `dh` and two counters of 4 bytes each, 40 in all. Each optional
// key adds 32: 72 with one, 104 with both.
TEST(RatchetBinding, BoundDataIsAdThenFortyBytesAndEachKeyPresent) {
  PublicKey dh, ephemeral, prekey;
  dh.fill(1);
  ephemeral.fill(2);
  prekey.fill(3);
  const Bytes ad = {'a', 'd'};
  struct Case {
    std::optional<PublicKey> ephemeral, prekey;
    std::size_t size;
  };
  const Case cases[] = {{{}, {}, 40}, {ephemeral, {}, 72}, {{}, prekey, 72}, {ephemeral, prekey, 104}};
  for (const auto& c : cases) {
    const Header header{dh, 0x01020304, 0xa0b0c0d0, c.ephemeral, c.prekey};
    const Bytes bound = vorn::core::ratchet::bind(header, ad);
    ASSERT_EQ(bound.size(), ad.size() + c.size);
    EXPECT_EQ(Bytes(bound.begin(), bound.begin() + 2), ad);
    EXPECT_EQ(Bytes(bound.begin() + 2, bound.begin() + 34), Bytes(dh.begin(), dh.end()));
    // Both counters are written with the highest byte first, whatever the machine's own order:
    // 0x01020304 gives 1, 2, 3, 4.
    EXPECT_EQ(Bytes(bound.begin() + 34, bound.begin() + 42), (Bytes{1, 2, 3, 4, 0xa0, 0xb0, 0xc0, 0xd0}));
    if (c.ephemeral) {
      // Two bytes of `ad` and the fixed 40 end at index 41, so 42 is the first byte of the
      // ephemeral key.
      EXPECT_EQ(bound[42], 2);
    }
    if (c.prekey) {
      // The prekey comes last. With both keys present the ephemeral takes 42 to 73 and the prekey
      // 74 to 105.
      EXPECT_EQ(bound.back(), 3);
    }
  }
}

TEST(RatchetBinding, AlteredHeaderFieldsDoNotOpen) {
  Conversation conv;
  const Sealed sealed = conv.from_alice("x");
  std::vector<std::pair<const char*, Header>> cases;
  Header h = sealed.header;
  h.pn = 1;
  cases.emplace_back("pn", h);
  h = sealed.header;
  h.prekey.reset();
  cases.emplace_back("prekey dropped", h);
  h = sealed.header;
  (*h.prekey)[0] ^= 1;
  cases.emplace_back("prekey changed", h);
  for (const auto& [what, header] : cases) {
    SCOPED_TRACE(what);
    // Bob is accepted from the unaltered header each time, so his secrets are right and only the
    // header given to `open` differs. The raised `pn` makes him skip nothing, as he has no
    // receiving chain yet, and so it is decryption that fails and not the skip bound.
    Session bob = Session::accept(conv.prekey, sealed.header).value();
    EXPECT_EQ(bob.open(header, sealed.ciphertext, AB).error(), decrypt_failed());
  }
  Bytes flipped = sealed.ciphertext;
  // One changed bit in the last byte of the ciphertext is enough to fail the whole open.
  flipped.back() ^= 0x80;
  Session bob = Session::accept(conv.prekey, sealed.header).value();
  EXPECT_EQ(bob.open(sealed.header, flipped, AB).error(), decrypt_failed());
}

// A responder gets a sending chain only by opening a message, and accepting a header is not
// enough. Sealing before that reports `decrypt_failed`, the error also used for opens, and changes
// nothing.
TEST(RatchetSeal, AFreshResponderCannotSealAndStaysAsItWas) {
  Conversation conv;
  Session bob = Session::accept(conv.prekey, conv.from_alice("x").header).value();
  const Session before = bob;
  auto sealed = bob.seal(as_bytes("too early"), BA);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), decrypt_failed());
  EXPECT_EQ(bob, before);
}

// Bob's first secrets depend on the ephemeral key, so a header without one must come back as an
// error and not be read as if the key were there.
TEST(RatchetAccept, AHeaderWithoutEphemeralIsRefused) {
  Conversation conv;
  Header header = conv.from_alice("x").header;
  header.ephemeral.reset();
  EXPECT_EQ(Session::accept(conv.prekey, header).error(), decrypt_failed());
}

TEST(RatchetKeys, ParseKeyForms) {
  const std::string lower = "e6bd08a5771d849525e2d9c5f1aa9a819e7f1871c0c63647c5f92831c1819d42";
  std::string upper = lower;
  // The cast matters because `toupper` is undefined for a negative `char`.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string text;
    bool accepted;
  };
  // White space is dropped at the ends but not inside. The "0x" form, the one ending in "g" and
  // the one with a space in the middle all have 64 characters, so a check of the length alone
  // would let them through.
  const Case cases[] = {
      {lower, true},
      {upper, true},
      {" \t" + lower + "\r\n", true},
      {lower.substr(0, 62), false},
      {lower + "00", false},
      {lower.substr(0, 63), false},
      {lower.substr(0, 63) + "g", false},
      {"0x" + lower.substr(2), false},
      {lower.substr(0, 32) + " " + lower.substr(32, 31), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto key = parse_key(c.text);
    EXPECT_EQ(key.has_value(), c.accepted);
    if (key) {
      // Every accepted form gives the same key, and the text made from a key is lower case. Stored
      // keys are looked up by that text, so it must have one form only.
      EXPECT_EQ(key_hex(*key), lower);
    } else {
      EXPECT_EQ(key.error(), not_a_key());
    }
  }
}

// Until alice has opened a reply she cannot know that bob has a session, so each message she sends
// must carry what he needs to build one. Here the third message of her flight is the first to
// reach him, and it is enough.
TEST(RatchetFirstFlight, EphemeralAndPrekeyTravelUntilTheFirstSuccessfulOpenAndNeverAfter) {
  Conversation conv;
  for (const auto& sealed : seal_many(conv.alice, 2, AB)) {
    EXPECT_TRUE(sealed.header.ephemeral);
    EXPECT_EQ(sealed.header.prekey, conv.prekey.public_key);
  }
  ASSERT_TRUE(conv.to_bob(conv.from_alice("first")));
  const Sealed reply = conv.from_bob("reply");
  EXPECT_FALSE(reply.header.ephemeral);
  EXPECT_FALSE(reply.header.prekey);

  // A failed open (on a copy, or kept) clears nothing.
  Bytes altered = reply.ciphertext;
  altered[0] ^= 1;
  // Opened on alice herself, so the check below sees what a failed open leaves behind in the
  // session that tried it.
  EXPECT_FALSE(conv.alice.open(reply.header, altered, BA));
  EXPECT_TRUE(conv.alice.started_against);
  const Sealed still = conv.from_alice("still first flight");
  EXPECT_TRUE(still.header.ephemeral);
  EXPECT_TRUE(still.header.prekey);

  // Once alice has read a reply, neither travels again.
  Conversation clean;
  ASSERT_TRUE(clean.to_bob(clean.from_alice("first")));
  ASSERT_TRUE(clean.to_alice(clean.from_bob("reply")));
  // Three full turns, so that the two keys stay away through later changes of chain and not just
  // in the next message.
  for (int i = 0; i < 3; ++i) {
    const Sealed later = clean.from_alice("later");
    EXPECT_FALSE(later.header.ephemeral);
    EXPECT_FALSE(later.header.prekey);
    ASSERT_TRUE(clean.to_bob(later));
    ASSERT_TRUE(clean.to_alice(clean.from_bob("and back")));
  }
}

TEST(RatchetOrder, AnOldKeyWhoseStoredKeyIsGoneIsNotAlreadyReadButFailsOnACopy) {
  Conversation conv = Conversation::established();
  const Sealed old_chain = conv.alice.seal(as_bytes("x"), AB).value();  // alice's second chain
  ASSERT_TRUE(conv.to_bob(old_chain));
  ASSERT_TRUE(conv.to_alice(conv.from_bob("turn")));
  ASSERT_TRUE(conv.to_bob(conv.from_alice("third chain")));
  Session copy = *conv.bob;
  // Bob now reads alice's third chain, and the key for this message was used directly and never
  // stored. `open` has nothing left that marks it as read, since only numbers behind the current
  // chain count as `already_read`, so it fails in another way.
  auto again = copy.open(old_chain.header, old_chain.ciphertext, AB);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error(), already_read());
}

// Points of small order: every exchange with them gives zeros.
std::vector<PublicKey> low_order_points() {
  std::vector<PublicKey> out;
  for (const char* text : {
           "0000000000000000000000000000000000000000000000000000000000000000",  // 0
           "0100000000000000000000000000000000000000000000000000000000000000",  // 1
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
           "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p - 1
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
       }) {
    // Every text here passes `parse_key`, which looks at the form only. The refusals in the test
    // below must therefore come from the key exchange itself.
    out.push_back(parse_key(text).value());
  }
  return out;
}

TEST(RatchetLowOrderKeys, NeverAbortAndFailAsNoKeyOrUndecryptable) {
  // An ordinary key has to pass, or a check that refused everything would satisfy the loop.
  EXPECT_TRUE(Session::can_start_against(KeyPair::generate().public_key));
  for (const PublicKey& point : low_order_points()) {
    SCOPED_TRACE(key_hex(point));
    // The error depends on where the point comes in: as the prekey to start against it is
    // `not_a_key`, while in a received header it is `decrypt_failed`, as for any message that does
    // not open.
    EXPECT_EQ(Session::start(point).error(), not_a_key());
    EXPECT_FALSE(Session::can_start_against(point));

    Conversation conv;
    Sealed first = conv.from_alice("x");
    Header header = first.header;
    header.ephemeral = point;
    EXPECT_EQ(Session::accept(conv.prekey, header).error(), decrypt_failed());

    Conversation established = Conversation::established();
    Sealed later = established.from_alice("y");
    // A new `dh` makes bob take an exchange step with the point. That has to end as an ordinary
    // error, not abort the program.
    later.header.dh = point;
    Session copy = *established.bob;
    EXPECT_EQ(copy.open(later.header, later.ciphertext, AB).error(), decrypt_failed());
  }
}

TEST(RatchetRandom, SessionsDrawTheirPairsFromTheGivenSource) {
  std::uint8_t next = 1;
  // Each call fills its whole output with one value and then raises it, so `next` also counts the
  // draws: the first pair is made of ones, the second of twos, and `next` ends at 3.
  const Random counting = [&next](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), next++);
  };
  const KeyPair prekey = KeyPair::generate();
  const Session a = Session::start(prekey.public_key, counting).value();
  EXPECT_EQ(next, 3);  // the ephemeral pair, then the first ratchet pair
  vorn::util::SecretArray<32> two;
  std::fill(two.data(), two.data() + 32, 2);
  EXPECT_EQ(a.sending, KeyPair::from_secret(std::move(two)));
  // The source holds `next` by reference, so setting it back repeats the same draws, and the same
  // prekey must then give an equal session.
  next = 1;
  EXPECT_EQ(Session::start(prekey.public_key, counting).value(), a);
}

}  // namespace
