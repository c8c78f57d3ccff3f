/*
 * Runs the key schedule that seals and opens the messages of a conversation, each under a key
 * stepped off a chain. start gives the initiator a root and a sending chain; accept gives the
 * responder only a root, and its first open derives both chains. When a header names a peer key
 * other than the current one, open turns the root twice, once for receiving and once for sending;
 * otherwise only the receiving chain moves. Keys passed over go into the skipped map, which open
 * consults before it touches a chain.
 */
#include "core/ratchet/session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::core::ratchet {

namespace {

using util::ByteView;

// Both sides must use the same labels: a changed one derives different keys, and the peer's tag
// check then fails.
constexpr std::string_view SESSION_INFO = "vorn session v1";
constexpr std::string_view ROOT_INFO = "vorn ratchet root v1";
constexpr std::string_view MESSAGE_INFO = "vorn message key v1";

// HKDF cannot fail for the fixed lengths used here; if it ever does, the
// process stops rather than go on with a key of zeros.
[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "vorn: %s\n", what);
  std::abort();
}

// N sets the output length: 32 for a first root, 64 for a root with a chain key, 56 for a cipher
// key with its nonce.
template <std::size_t N>
util::SecretArray<N> hkdf(ByteView ikm, ByteView salt, std::string_view info) {
  util::SecretArray<N> out;
  if (!util::hkdf_sha256_into(ikm, salt, util::as_bytes(info), std::span<std::uint8_t>(out.data(), N))) {
    broken_invariant("ratchet: HKDF-SHA256 failed");
  }
  return out;
}

// Copies 32 bytes out of the 64; an offset above 32 would read past the end.
SecretKey half(const util::SecretArray<64>& both, std::size_t offset) {
  return SecretKey(std::span<const std::uint8_t, 32>(both.data() + offset, 32));
}

// The root key a session begins with, from the first exchange.
SecretKey session_root(const SecretKey& shared) {
  static constexpr util::ByteArray<32> ZERO_SALT{};
  return hkdf<32>(shared.view(), ZERO_SALT, SESSION_INFO);
}

struct RootStep {
  SecretKey root;
  SecretKey chain;
};

// The old root is the salt and the exchange result the input, so the outcome depends on both.
// Bytes 0-31 become the next root and 32-63 the chain key, a split that both sides must share.
RootStep root_step(const SecretKey& root, const SecretKey& shared) {
  const auto both = hkdf<64>(shared.view(), root.view(), ROOT_INFO);
  return {half(both, 0), half(both, 32)};
}

// The XChaCha20-Poly1305 key (bytes 0-31) and nonce (bytes 32-55) of one
// message key. The nonce is derived, never drawn: each message key serves one
// message only.
util::SecretArray<56> expand(const SecretKey& message_key) {
  return hkdf<56>(message_key.view(), {}, MESSAGE_INFO);
}

// X25519; nothing when the result is all zeros (a low-order peer key).
std::optional<SecretKey> agree(const util::SecretArray<32>& secret, const PublicKey& peer) {
  auto shared = util::x25519_shared(secret.view(), peer);
  if (!shared) return std::nullopt;
  return std::move(*shared);
}

KeyPair draw_pair(const Random& random) {
  util::SecretArray<32> secret;
  random(std::span<std::uint8_t>(secret.data(), secret.size()));
  return KeyPair::from_secret(std::move(secret));
}

// Secret keys are copied through an explicit clone(), so copying an optional one goes through
// here.
std::optional<SecretKey> clone(const std::optional<SecretKey>& key) {
  if (!key) return std::nullopt;
  return key->clone();
}

// Two absent keys are equal and one absent key differs from any present one. Only key bytes are
// compared in constant time, not their presence.
bool same(const std::optional<SecretKey>& a, const std::optional<SecretKey>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || util::constant_time_equal(a->view(), b->view());
}

// Most significant byte first: 258 is appended as 0, 0, 1, 2.
void put_u32(util::Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

void os_random(std::span<std::uint8_t> out) { util::random_bytes(out); }

// ---- Free functions ----------------------------------------------------------

ChainStep kdf_chain(const SecretKey& chain_key) {
  static constexpr std::uint8_t MESSAGE_BYTE[] = {0x01};
  static constexpr std::uint8_t CHAIN_BYTE[] = {0x02};
  // Two HMACs under the same chain key with different one-byte inputs, so a message key does not
  // reveal the next chain key.
  util::ByteArray<32> message_key = util::hmac_sha256(chain_key.view(), MESSAGE_BYTE);
  util::ByteArray<32> next = util::hmac_sha256(chain_key.view(), CHAIN_BYTE);
  ChainStep step{SecretKey(next), SecretKey(message_key)};
  // The step holds its own copies, so these plain arrays are wiped before they go out of scope.
  util::detail::secure_zero(message_key.data(), message_key.size());
  util::detail::secure_zero(next.data(), next.size());
  return step;
}

util::Bytes bind(const Header& header, ByteView ad) {
  util::Bytes out;
  // The 40 is the 32 bytes of dh plus two 4-byte counters; a 10-byte ad with both optional keys
  // makes 10 + 40 + 64 = 114.
  out.reserve(ad.size() + 40 + (header.ephemeral ? 32 : 0) + (header.prekey ? 32 : 0));
  out.insert(out.end(), ad.begin(), ad.end());
  out.insert(out.end(), header.dh.begin(), header.dh.end());
  put_u32(out, header.pn);
  put_u32(out, header.n);
  if (header.ephemeral) out.insert(out.end(), header.ephemeral->begin(), header.ephemeral->end());
  if (header.prekey) out.insert(out.end(), header.prekey->begin(), header.prekey->end());
  return out;
}

tl::expected<util::SecretBytes, RatchetError> decrypt(const SecretKey& message_key, ByteView ciphertext,
                                                      ByteView bound) {
  const auto expanded = expand(message_key);
  auto plaintext = util::xchacha_open(expanded.view().first(util::XCHACHA_KEY),
                                      expanded.view().subspan(util::XCHACHA_KEY), ciphertext, bound);
  if (!plaintext) return tl::unexpected(decrypt_failed());
  return std::move(*plaintext);
}

std::string key_hex(const PublicKey& key) { return util::hex_encode(key); }

tl::expected<PublicKey, RatchetError> parse_key(std::string_view text) {
  auto key = util::hex_decode_array<32>(util::trim(text));
  if (!key) return tl::unexpected(not_a_key());
  return *key;
}

// ---- Session -------------------------------------------------------------------

Session::Session(const Session& other)
    : root(other.root.clone()),
      sending(other.sending),
      receiving(other.receiving),
      sending_chain(clone(other.sending_chain)),
      receiving_chain(clone(other.receiving_chain)),
      sent(other.sent),
      received(other.received),
      previous(other.previous),
      started_against(other.started_against),
      ephemeral(other.ephemeral),
      device(other.device),
      opening_only(other.opening_only) {
  // Entries are cloned one at a time. They arrive in sorted order, so the hint at the end lets
  // each one go in without a search.
  for (const auto& [index, key] : other.skipped) skipped.emplace_hint(skipped.end(), index, key.clone());
}

Session& Session::operator=(const Session& other) {
  if (this != &other) {
    // The copy is made first and then moved in, so if copying throws, this session is unchanged.
    Session copy(other);
    *this = std::move(copy);
  }
  return *this;
}

bool operator==(const Session& a, const Session& b) {
  if (!util::constant_time_equal(a.root.view(), b.root.view()) || !(a.sending == b.sending) ||
      a.receiving != b.receiving || !same(a.sending_chain, b.sending_chain) ||
      !same(a.receiving_chain, b.receiving_chain) || a.sent != b.sent || a.received != b.received ||
      a.previous != b.previous || a.started_against != b.started_against || a.ephemeral != b.ephemeral ||
      a.device != b.device || a.opening_only != b.opening_only || a.skipped.size() != b.skipped.size()) {
    return false;
  }
  // The sizes were found equal above, so y cannot run past its end, and the shared sort order
  // pairs equal maps entry by entry.
  for (auto x = a.skipped.begin(), y = b.skipped.begin(); x != a.skipped.end(); ++x, ++y) {
    if (x->first != y->first || !util::constant_time_equal(x->second.view(), y->second.view())) return false;
  }
  return true;
}

tl::expected<Session, RatchetError> Session::start(const PublicKey& peer_prekey, const Random& random) {
  SecretKey first_root;
  PublicKey first_ephemeral;
  {
    // This exchange feeds only the starting root. The responder reaches the same root in accept,
    // from its prekey secret and the ephemeral public key in the header.
    const KeyPair ephemeral_pair = draw_pair(random);
    const auto shared = agree(ephemeral_pair.secret, peer_prekey);
    if (!shared) return tl::unexpected(not_a_key());
    first_root = session_root(*shared);
    first_ephemeral = ephemeral_pair.public_key;
  }  // the ephemeral secret goes here

  Session session;
  session.sending = draw_pair(random);
  // Mixes the first ratchet pair into that root. The responder's first open repeats this exchange
  // from its side, since accept made the prekey its current pair, so its receiving chain equals
  // this sending chain.
  const auto shared = agree(session.sending.secret, peer_prekey);
  if (!shared) return tl::unexpected(not_a_key());
  RootStep step = root_step(first_root, *shared);
  session.root = std::move(step.root);
  session.sending_chain = std::move(step.chain);
  // With the prekey standing as the peer's current key, a reply under the responder's fresh pair
  // counts as a new key and turns the ratchet.
  session.receiving = peer_prekey;
  session.started_against = peer_prekey;
  session.ephemeral = first_ephemeral;
  return session;
}

bool Session::can_start_against(const PublicKey& peer_prekey) {
  // Any secret tells; it is clamped like every other, and nothing is kept.
  util::SecretArray<32> probe;
  std::fill(probe.data(), probe.data() + probe.size(), std::uint8_t{0x5a});
  return agree(probe, peer_prekey).has_value();
}

tl::expected<Session, RatchetError> Session::accept(const KeyPair& own_prekey, const Header& header) {
  if (!header.ephemeral) return tl::unexpected(decrypt_failed());
  const auto shared = agree(own_prekey.secret, *header.ephemeral);
  if (!shared) return tl::unexpected(decrypt_failed());
  Session session;
  session.root = session_root(*shared);
  // The peer key and both chains stay empty, which sends the first open into its new-key branch;
  // until then seal refuses.
  session.sending = own_prekey;
  return session;
}

tl::expected<Sealed, RatchetError> Session::seal(ByteView plaintext, ByteView ad) {
  if (!sending_chain) return tl::unexpected(decrypt_failed());
  // The chain moves on before anything is sealed, so this step's key is no longer held by the
  // session.
  ChainStep step = kdf_chain(*sending_chain);
  *sending_chain = std::move(step.next);

  Sealed sealed;
  // The number is taken before the increment, so a chain's first message is 0. The two start keys
  // go with every message until one from the peer has been read, so that the responder can begin
  // from whichever arrives first.
  sealed.header = Header{sending.public_key, previous, sent, ephemeral, started_against};
  ++sent;

  // The receiver rebuilds these bytes from the header it gets, so a changed header field fails the
  // tag check just as changed ciphertext does.
  const util::Bytes bound = ratchet::bind(sealed.header, ad);
  const auto expanded = expand(step.message_key);
  sealed.ciphertext = util::xchacha_seal(expanded.view().first(util::XCHACHA_KEY),
                                         expanded.view().subspan(util::XCHACHA_KEY), plaintext, bound);
  return sealed;
}

tl::expected<util::SecretBytes, RatchetError> Session::open(const Header& header, ByteView ciphertext,
                                                            ByteView ad, const Random& random) {
  const util::Bytes bound = ratchet::bind(header, ad);

  // A message whose key was stored when a later one arrived first.
  if (auto stored = skipped.find(SkippedIndex{key_hex(header.dh), header.n}); stored != skipped.end()) {
    // The entry leaves the map whether or not decryption works, so a stored key serves one
    // attempt. A caller that goes back to its earlier copy after a failure still has it.
    const auto entry = skipped.extract(stored);
    return decrypt(entry.mapped(), ciphertext, bound);
  }

  // A new peer ratchet key: finish the current receiving chain, then two
  // exchanges give the new receiving chain and a new sending chain under a
  // fresh pair of our own.
  if (!receiving || *receiving != header.dh) {
    // pn tells how many messages the peer sealed on the chain it has left. With received at 3 and
    // pn at 5, keys 3 and 4 are stored under the old peer key, so this must run before receiving
    // is replaced.
    if (auto skipped_old = skip_to(header.pn); !skipped_old) return tl::unexpected(skipped_old.error());
    // The length of our finished chain goes out as pn in later headers, letting the peer store its
    // own missing keys; it has to be saved before the reset.
    previous = sent;
    sent = 0;
    received = 0;
    receiving = header.dh;

    // Our old pair meets the peer's new key, the same exchange the peer used for its sending
    // chain. It must happen before our pair is replaced below.
    const auto first = agree(sending.secret, header.dh);
    if (!first) return tl::unexpected(decrypt_failed());
    RootStep to_receive = root_step(root, *first);
    root = std::move(to_receive.root);
    receiving_chain = std::move(to_receive.chain);

    // A fresh pair turns the root once more, and the peer repeats this step when it first sees our
    // new key. Receiving must come before sending, because each step is salted with the root the
    // previous one left.
    sending = draw_pair(random);
    const auto second = agree(sending.secret, header.dh);
    if (!second) return tl::unexpected(decrypt_failed());
    RootStep to_send = root_step(root, *second);
    root = std::move(to_send.root);
    sending_chain = std::move(to_send.chain);
  }

  // Brings the chain up to this message: with received at 0 and n at 2, keys 0 and 1 are stored
  // and the step below gives key 2.
  if (auto skipped_new = skip_to(header.n); !skipped_new) return tl::unexpected(skipped_new.error());
  // Reached when an initiator still waiting for a reply gets a header whose dh is the prekey
  // itself: the peer key matches, but there is no chain yet.
  if (!receiving_chain) return tl::unexpected(decrypt_failed());

  ChainStep step = kdf_chain(*receiving_chain);
  *receiving_chain = std::move(step.next);
  ++received;

  auto plaintext = decrypt(step.message_key, ciphertext, bound);
  // A message that opens shows that the peer has the session, so later headers can drop the start
  // keys. A failed one must not clear them, since the peer may still need them.
  if (plaintext) {
    started_against.reset();
    ephemeral.reset();
  }
  return plaintext;
}

tl::expected<void, RatchetError> Session::skip_to(std::uint32_t until) {
  // Without a chain there is nothing to store (so it is for the first
  // exchange of either side). Keys derived under no peer key (a stored
  // session missing "receiving") could never be matched by a header.
  if (!receiving_chain || !receiving) return {};
  // Equal numbers pass and store nothing. A smaller one means its key was already taken from this
  // chain.
  if (until < received) return tl::unexpected(already_read());
  // The check above keeps this from wrapping. The limit bounds the work one header can demand:
  // going from 5 to 1005 is 1000 keys and passes, while 1006 is refused before anything changes.
  const std::uint32_t count = until - received;
  if (count > MAX_SKIP) return tl::unexpected(too_far_ahead(count));

  if (count != 0) {
    const std::string key_text = key_hex(*receiving);
    // Each pass files a key under its own message number and then steps the chain, ending with
    // received equal to until. The map may grow past its limit here until the eviction below.
    while (received < until) {
      ChainStep step = kdf_chain(*receiving_chain);
      skipped.insert_or_assign(SkippedIndex{key_text, received}, std::move(step.message_key));
      *receiving_chain = std::move(step.next);
      ++received;
    }
  }
  // By map order, not by age: the smallest key text and number go first.
  while (skipped.size() > MAX_SKIPPED) skipped.erase(skipped.begin());
  return {};
}

}  // namespace vorn::core::ratchet
