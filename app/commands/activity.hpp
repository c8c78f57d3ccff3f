#pragma once

// The activity feed (`activity_feed`): one list of what happened on the chain
// and what the user set going. Names registered on the chain, changes the name
// log noticed, paid messages (outputs that carry a memo), the wallet's own
// transactions and the name jobs, gathered afresh on every request.
//
// The chain stamps nothing with a clock: an event has a time only when Vorn
// itself noticed or started it. Every other event is placed by where it sits
// on the chain (a name's sequence number, a transaction's block height).
//
// Apart from sampling the name log (which records what changed and saves
// namelog.json) the feed changes nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_error.hpp"
#include "app/dispatch/command_registry.hpp"
#include "app/state/namelog.hpp"
#include "util/json.hpp"

namespace vorn::app {
class AppState;
}

namespace vorn::app::commands {

// Registers `activity_feed`.
void register_activity(Registry& registry);

namespace activity {

// Each source gives at most this many events: the newest log entries visited,
// the names by position, the memo outputs; and the wallet history asked for.
inline constexpr std::size_t MAX_PER_SOURCE = 200;

enum class EventKind { name_registered, paid_message, wallet, job, name_changed };

// "name_registered", "paid_message", "wallet", "job", "name_changed".
std::string_view to_string(EventKind kind);

struct ActivityEvent {
  EventKind kind = EventKind::name_registered;
  std::string detail;
  std::optional<std::string> name;
  std::optional<std::string> hash;  // 64 lowercase hex digits
  std::optional<std::string> txid;
  std::optional<std::string> seq_id;
  std::optional<std::int64_t> sats;
  std::optional<std::uint64_t> at_ms;
  // `at_ms` is when the name log noticed the event, not a moment the user chose.
  bool seen = false;
  std::optional<std::uint64_t> position;
  bool mine = false;

  bool operator==(const ActivityEvent&) const = default;
};

// {"kind", "detail", "name", "hash", "txid", "seq_id", "sats", "at_ms",
// "seen" (only when true), "position", "mine"}, absent values as null.
void to_json(util::json::OrderedJson& json, const ActivityEvent& event);

struct ActivityFeed {
  std::vector<ActivityEvent> events;
  // How many names the node listed, before any cut.
  std::uint64_t total_names = 0;
  // The node listed more names than were made into events.
  bool truncated = false;
  // The name log right after this request's sample.
  namelog::Watching watching;
};

// {"events", "total_names", "truncated", "watching"}.
void to_json(util::json::OrderedJson& json, const ActivityFeed& feed);

// The leading decimal number of a sequence id: the text up to its first '-',
// '.' or ':' must be an unsigned 64-bit number (an optional '+', then digits
// only). None for an empty part, any other character, or a value past 2^64 - 1.
std::optional<std::uint64_t> position_of(std::string_view text);

// The feed for the state's node. Fails only when the state has no node client
// or the node's list of names cannot be read (the name log is then not
// sampled); an unreadable output list, block count or wallet history leaves
// out only its part.
CommandResult<ActivityFeed> activity_feed(AppState& state);

}  // namespace activity
}  // namespace vorn::app::commands
