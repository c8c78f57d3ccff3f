#pragma once

// The message ratchet: every conversation between two name holders gets a
// key schedule of its own. Each message is sealed under a key used exactly
// once, a fresh X25519 exchange is mixed into the root key each time the
// conversation changes direction, and messages that arrive late or out of
// order still open for a bounded while.
//
// The initiator starts a session against the other side's published prekey;
// the responder builds its side from its prekey pair and the ephemeral key
// that the first messages carry. After that both sides are alike.
//
// A session is a plain value without locks. Opening changes it even when it
// fails (a stored key used up, a new root and chains, keys stored for
// skipped messages), so callers open a copy and keep the copy only when the
// open succeeds. A sealing caller stores the session before or together with
// sending the message, so that no message key is ever used twice.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/ratchet/error.hpp"
#include "core/ratchet/key_pair.hpp"
#include "util/bytes.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace vorn::core::ratchet {

// A public key, and a root, chain or message key.
using PublicKey = util::ByteArray<32>;
using SecretKey = util::SecretArray<32>;

// Fills its argument with random bytes. Sessions draw every fresh secret
// through one: the application uses the operating system's source
// (os_random), tests a fixed sequence.
using Random = std::function<void(std::span<std::uint8_t>)>;
void os_random(std::span<std::uint8_t> out);

// The header of one sealed message, as the receiver needs it to open it.
struct Header {
  PublicKey dh{};                      // the sender's current ratchet key
  std::uint32_t pn = 0;                // length of the sender's previous sending chain
  std::uint32_t n = 0;                 // number of the message on its sending chain
  std::optional<PublicKey> ephemeral;  // the initiator's first ephemeral key, until it has read a reply
  std::optional<PublicKey> prekey;     // the prekey the initiator started against, likewise

  bool operator==(const Header&) const = default;
};

// What seal gives: the header to send along and the ciphertext (with its
// 16-byte tag at the end).
struct Sealed {
  Header header;
  util::Bytes ciphertext;
};

// One step along a chain.
struct ChainStep {
  SecretKey next;         // the chain key after this step
  SecretKey message_key;  // the key of this step's message
};

// Message keys derived for messages not yet received, by the key text of the
// peer ratchet key they were derived under (64 lower-case hex digits) and the
// message number. Ordered by key text, then number.
using SkippedIndex = std::pair<std::string, std::uint32_t>;
using Skipped = std::map<SkippedIndex, SecretKey>;

struct Session {
  // The most keys one call derives on one chain, and the most stored keys a
  // session keeps.
  static constexpr std::uint32_t MAX_SKIP = 1000;
  static constexpr std::size_t MAX_SKIPPED = 2000;

  SecretKey root;                           // root key
  KeyPair sending;                          // own current ratchet key pair
  std::optional<PublicKey> receiving;       // the peer's current ratchet key
  std::optional<SecretKey> sending_chain;   // sending chain key
  std::optional<SecretKey> receiving_chain; // receiving chain key
  std::uint32_t sent = 0;                   // messages sealed on the current sending chain
  std::uint32_t received = 0;               // keys taken from the current receiving chain
  std::uint32_t previous = 0;               // length of the previous sending chain
  std::optional<PublicKey> started_against; // the peer prekey this side started against
  std::optional<PublicKey> ephemeral;       // public key of the initiator's first ephemeral pair
  Skipped skipped;                          // stored message keys, at most MAX_SKIPPED
  // Not part of the ratchet: the endpoint id of the peer's device this
  // session is with (a peer's devices each hold sessions of their own),
  // when it is known. Messages sealed with it go to that device first.
  std::optional<std::string> device;
  // Not part of the ratchet either: a session the user let go of (the
  // conversation forgotten or reset), kept only to open the peer's messages
  // still on their way under it; nothing is sealed with it.
  bool opening_only = false;

  Session() = default;
  // A plain value: a copy copies every key (and wipes its own when it goes).
  Session(const Session& other);
  Session& operator=(const Session& other);
  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // The initiator's session against the peer's prekey, drawing two key pairs
  // from `random` (the first ephemeral, then the first ratchet pair). A
  // prekey that gives an all-zero exchange (a low-order point) is NotAKey.
  static tl::expected<Session, RatchetError> start(const PublicKey& peer_prekey,
                                                   const Random& random = os_random);

  // Whether start() takes the prekey, at the cost of one exchange: a
  // low-order point gives an all-zero exchange whatever the secret.
  static bool can_start_against(const PublicKey& peer_prekey);

  // The responder's session from its own prekey pair (the one whose public
  // key the header names as `prekey`; the caller picks it) and the header of
  // a first message, which the caller then opens with the new session.
  // DecryptFailed when the header has no ephemeral key or that key gives an
  // all-zero exchange.
  static tl::expected<Session, RatchetError> accept(const KeyPair& own_prekey, const Header& header);

  // Seals `plaintext` with `ad` bound to it. Without a sending chain (a
  // responder before its first open) DecryptFailed, and nothing changes.
  tl::expected<Sealed, RatchetError> seal(util::ByteView plaintext, util::ByteView ad);

  // Opens a message sealed by the peer with the same `ad`. A message under a
  // new peer ratchet key draws one fresh key pair from `random`. On failure
  // the session may already have changed (see above).
  tl::expected<util::SecretBytes, RatchetError> open(const Header& header, util::ByteView ciphertext,
                                                     util::ByteView ad, const Random& random = os_random);

  // Stores the keys of the messages before `until` on the current receiving
  // chain. AlreadyRead when `until` lies behind the chain, TooFarAhead when
  // it would take more than MAX_SKIP keys; nothing changes on either. Then
  // evicts the first entries in map order (not the oldest) down to
  // MAX_SKIPPED.
  tl::expected<void, RatchetError> skip_to(std::uint32_t until);

  // The stored form: an object of eleven keys in field order, absent
  // optional keys as null, "skipped" as {"<key text>:<number>": "<64 hex
  // digits of the key>", ...}, then "device" only when it is known and "opening_only" only when set.
  util::json::OrderedJson to_json() const;
  // The same appended as compact text (what dump_compact makes of to_json),
  // without building the tree: a session changes with every message.
  void append_json(std::string& out) const;
  // Keys in any order, others skipped; the optional ones missing or null are
  // absent. A key array of other than 32 integers in 0-255, a counter
  // outside 32 bits or a malformed stored-key entry fails the read.
  static tl::expected<Session, util::json::JsonError> from_json(const util::json::Json& value);

  friend bool operator==(const Session& a, const Session& b);
};

// The next chain key and the message key of one chain step.
ChainStep kdf_chain(const SecretKey& chain_key);

// The associated data a message is sealed with: ad, then the header's dh,
// pn and n (big-endian), then its ephemeral and prekey where present.
util::Bytes bind(const Header& header, util::ByteView ad);

// Opens a ciphertext with a message key and the bound data.
tl::expected<util::SecretBytes, RatchetError> decrypt(const SecretKey& message_key, util::ByteView ciphertext,
                                                      util::ByteView bound);

// 64 lower-case hex digits.
std::string key_hex(const PublicKey& key);

// 64 hex digits of either case, white space around them allowed.
tl::expected<PublicKey, RatchetError> parse_key(std::string_view text);

}  // namespace vorn::core::ratchet
