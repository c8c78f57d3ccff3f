#pragma once

// The chat key store of this device, kept in chat-keys.vault: the current
// prekey pair of each own name, the ratchet session of each peer, and the
// last few prekey pairs replaced by rotation (so that a first message sealed
// to a prekey that was just replaced still opens).
//
// A plain value without locks. It is never cached: AppState::chat_keys and
// AppState::with_chat_keys load the file for every use, and every change is
// saved at once.

#include <cstddef>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/ratchet/key_pair.hpp"
#include "core/ratchet/session.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace vorn::app {

// The first message of a session a peer started against one of the own
// prekeys, as its header names it: the prekey and the peer's ephemeral key,
// and the highest number of a message of that first flight that started a
// session here. A peer that has not heard back sends every message with the
// first flight's keys, so after a reset a later one of them may start the
// session again; only the messages up to that number are replays.
struct AcceptedFirst {
  util::ByteArray<32> prekey{};
  util::ByteArray<32> ephemeral{};
  std::uint32_t n = 0;

  bool operator==(const AcceptedFirst&) const = default;
};

// A prekey pair replaced by rotation, with the own name it belonged to.
struct RetiredPrekey {
  std::string name;
  core::ratchet::KeyPair pair;

  bool operator==(const RetiredPrekey&) const = default;
};

// Which session opened a peer's message: the current one, one of the
// earlier ones, or one the peer started against an own prekey.
enum class OpenedWith { current, earlier, fresh };

struct ChatKeys {
  // At most this many retired pairs are kept, whatever their names.
  static constexpr std::size_t MAX_RETIRED = 4;
  // At most this many earlier sessions are kept per peer.
  static constexpr std::size_t MAX_EARLIER = 2;
  // At most this many accepted first messages are remembered.
  static constexpr std::size_t MAX_ACCEPTED = 256;

  // Names are used exactly as given (no trimming, no case folding).
  std::map<std::string, core::ratchet::KeyPair, std::less<>> prekeys;   // own name → current pair
  std::map<std::string, core::ratchet::Session, std::less<>> sessions;  // peer name → session
  // The sessions with a peer that the current one took over from, newest
  // first. Two devices that write to each other first at the same time each
  // start a session and then take the other's; the messages still on their
  // way under the session a device started open only with that one, and so
  // do the peer's replies to them.
  std::map<std::string, std::vector<core::ratchet::Session>, std::less<>> earlier;
  std::vector<RetiredPrekey> retired;                                   // newest first
  // Own name → the prekey its committed profile publishes, as a rotation
  // last found it: that pair is not let go while it may still be what new
  // contacts seal their first message to.
  std::map<std::string, core::ratchet::PublicKey, std::less<>> published;
  // Sessions started by peers against own prekeys, newest first: a first
  // message that names one of them again is a replay and starts nothing.
  std::vector<AcceptedFirst> accepted;

  // The current pair of `own_name`; a new one is made and stored first when
  // the name has none.
  core::ratchet::KeyPair prekey(std::string_view own_name);

  // Makes a new current pair for `own_name`. The pair it replaces, if any,
  // goes to the front of `retired`, which then keeps its first MAX_RETIRED
  // entries and, beyond them, the pairs that the names' committed profiles
  // publish (`published`). `published` is the public key that the profile
  // `own_name` commits to now publishes (none: it publishes none). Returns
  // the new pair.
  core::ratchet::KeyPair rotate_prekey(std::string_view own_name,
                                       std::optional<core::ratchet::PublicKey> published = std::nullopt);

  // The own name and a copy of the first pair whose public key is
  // `public_key`: the current pairs in name order first, then the retired
  // ones from newest to oldest.
  std::optional<std::pair<std::string, core::ratchet::KeyPair>> prekey_matching(
      const util::ByteArray<32>& public_key) const;

  // Whether a session was already started from this prekey and ephemeral
  // key by a message numbered `first.n` or later: the message is then one
  // already read (or older than one read), and starts nothing.
  bool was_accepted(const AcceptedFirst& first) const;
  // Remembers a started session (newest first), keeping the first
  // MAX_ACCEPTED; one of a flight already remembered raises its number and
  // comes first.
  void remember_accepted(const AcceptedFirst& first);

  // Keeps `session`, which opened a message of `peer`, as the current
  // session with them: the one the replies are sealed with. A session other
  // than the current one (an earlier one, at `index`, or a fresh one) puts
  // the current one at the front of the earlier ones, which keep their
  // first MAX_EARLIER. An earlier session kept only for opening
  // (Session::opening_only) is advanced in place and changes nothing else;
  // those stay behind the others (at most MAX_EARLIER + 1 of them) whatever
  // session opens a message, since mail under them may come from a hub
  // after newer messages.
  void keep_session(std::string_view peer, core::ratchet::Session session, OpenedWith with, std::size_t index = 0);
  // Forgets every session with `peer`; whether there was one.
  bool drop_sessions(std::string_view peer);
  // Lets go of the sessions with `peer` for sending: the next message to
  // them starts a new session, while the current and earlier ones stay
  // among the earlier ones for opening only (at most MAX_EARLIER + 1, the
  // current one first), until later ones let go of push them out. Whether
  // there was a current one.
  bool let_go_sessions(std::string_view peer);

  // {"prekeys": {name: pair…}, "sessions": {name: session…}, "retired": [[name, pair]…],
  //  ["accepted": [[prekey hex, ephemeral hex(, n)]…]], ["earlier": {name: [session…]…}],
  //  ["published": {name: prekey hex…}]}: "accepted", "earlier" and "published"
  //  only when they hold any; n only when it is not 0.
  util::json::OrderedJson to_json() const;
  // The object above; a missing key is an empty map or list, other keys are
  // skipped, and any value of the wrong form makes the whole store unreadable.
  static tl::expected<ChatKeys, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const ChatKeys&) const = default;
};

}  // namespace vorn::app
