#include "app/commands/activity.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"
#include "core/identity/name_jobs.hpp"
#include "core/profile/publication.hpp"
#include "core/wallet/history.hpp"

namespace vorn::app::commands {

namespace activity {

namespace {

using bitnames::BitNameHash;
using util::json::OrderedJson;

template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The texts that the book of own names and the address book put to hashes.
// Each known name and each contact is hashed once per request, and the first
// text found for a hash stands: the known names (own, then recently looked
// up) in their order, then the contacts in name order.
class Labels {
 public:
  Labels(const std::vector<std::string>& known, const core::identity::AddressBook& book) {
    texts_.reserve(known.size() + book.contacts().size());
    for (const auto& name : known) texts_.try_emplace(BitNameHash::of(name), name);
    for (const auto& [name, contact] : book.contacts()) texts_.try_emplace(BitNameHash::of(name), name);
  }

  const std::string* find(const BitNameHash& hash) const {
    const auto found = texts_.find(hash);
    return found == texts_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<BitNameHash, std::string> texts_;
};

struct Context {
  Labels labels;
  std::unordered_set<BitNameHash> own;

  bool is_own(const BitNameHash& hash) const { return own.contains(hash); }
  std::optional<std::string> label(const BitNameHash& hash) const {
    const std::string* text = labels.find(hash);
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
};

struct JobLists {
  std::vector<core::identity::Registration> registrations;
  std::vector<core::identity::KeyRotation> rotations;
  std::vector<core::profile::ProfilePublish> profiles;
};

std::string change_detail(const namelog::Event& entry, std::string_view label) {
  switch (entry.change) {
    case namelog::Change::signing_key:
      return fmt::format("{} published a different signing key", label);
    case namelog::Change::encryption_key:
      return fmt::format("{} published a different encryption key", label);
    case namelog::Change::profile:
      return fmt::format("{} published a new profile", label);
    case namelog::Change::address:
      return fmt::format("{} changed where it can be reached", label);
    case namelog::Change::fee:
      if (entry.to_sats) return fmt::format("{} now asks {} sats to be written to", label, *entry.to_sats);
      return fmt::format("{} stopped charging to be written to", label);
    case namelog::Change::registered:
      break;
  }
  return fmt::format("{} was registered", label);
}

// The newest entries of the log (at most MAX_PER_SOURCE visited, registrations
// among them passed over) as name changes.
void add_name_changes(const Context& context, const std::vector<namelog::Event>& entries,
                      std::vector<ActivityEvent>& events) {
  const std::size_t visited = std::min(entries.size(), MAX_PER_SOURCE);
  for (auto entry = entries.rbegin(); entry != entries.rbegin() + static_cast<std::ptrdiff_t>(visited); ++entry) {
    if (entry->change == namelog::Change::registered) continue;
    ActivityEvent event;
    event.kind = EventKind::name_changed;
    event.name = context.label(entry->hash);
    event.detail = change_detail(*entry, event.name ? std::string_view(*event.name) : "A name");
    event.hash = entry->hash.to_hex();
    event.at_ms = entry->at_ms;
    event.seen = true;
    event.mine = context.is_own(entry->hash);
    events.push_back(std::move(event));
  }
}

// The names highest position first (those without one last, ties in the
// node's order), cut to MAX_PER_SOURCE before any event is made.
void add_registered_names(const Context& context, const std::vector<bitnames::BitNameEntry>& names,
                          const std::vector<namelog::Event>& entries, std::vector<ActivityEvent>& events) {
  // When the log first saw each name registered.
  std::unordered_map<BitNameHash, std::uint64_t> registered_at;
  for (const auto& entry : entries) {
    if (entry.change == namelog::Change::registered) registered_at.try_emplace(entry.hash, entry.at_ms);
  }

  struct Placed {
    std::optional<std::uint64_t> position;
    const bitnames::BitNameEntry* entry;
  };
  std::vector<Placed> placed;
  placed.reserve(names.size());
  for (const auto& entry : names) placed.push_back(Placed{position_of(entry.data.seq_id), &entry});
  // A total order (ties by the node's order, which is the order in memory),
  // so the first MAX_PER_SOURCE are picked without sorting the whole list.
  const auto before = [](const Placed& a, const Placed& b) {
    if (a.position != b.position) return !b.position || (a.position && *a.position > *b.position);
    return a.entry < b.entry;
  };
  const std::size_t kept = std::min(placed.size(), MAX_PER_SOURCE);
  std::partial_sort(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(kept), placed.end(), before);
  placed.resize(kept);

  for (const auto& [position, entry] : placed) {
    ActivityEvent event;
    event.kind = EventKind::name_registered;
    event.name = context.label(entry->hash);
    event.detail = event.name ? fmt::format("{} was registered", *event.name) : "A name was registered";
    event.hash = entry->hash.to_hex();
    event.seq_id = entry->data.seq_id;
    event.position = position;
    if (const auto at = registered_at.find(entry->hash); at != registered_at.end()) {
      event.at_ms = at->second;
      event.seen = true;
    }
    event.mine = context.is_own(entry->hash);
    events.push_back(std::move(event));
  }
}

// A coin amount as a signed one; an amount past the signed range stays at its top.
std::int64_t signed_sats(std::uint64_t sats) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(sats, top));
}

// The first MAX_PER_SOURCE outputs with a memo, in the node's order; the
// receiving name is the one held by the first output at the same address.
void add_paid_messages(const Context& context, const std::vector<bitnames::PointedOutput>& outputs,
                       std::vector<ActivityEvent>& events) {
  std::unordered_map<std::string_view, BitNameHash> holders;
  for (const auto& pointed : outputs) {
    if (const auto hash = pointed.output.bitname()) holders.try_emplace(pointed.output.address.text(), *hash);
  }
  std::size_t made = 0;
  for (const auto& pointed : outputs) {
    if (made == MAX_PER_SOURCE) break;
    const auto& output = pointed.output;
    if (!output.memo || output.memo->empty()) continue;
    ActivityEvent event;
    event.kind = EventKind::paid_message;
    if (const auto holder = holders.find(output.address.text()); holder != holders.end()) {
      event.name = context.label(holder->second);
      event.hash = holder->second.to_hex();
      event.mine = context.is_own(holder->second);
    }
    event.detail = event.name ? fmt::format("A paid message reached {}", *event.name) : "A paid message went by";
    event.txid = core::wallet::outpoint_txid(pointed.outpoint);
    event.sats = signed_sats(output.sats().value_or(0));
    events.push_back(std::move(event));
    ++made;
  }
}

std::string_view wallet_detail(core::wallet::Kind kind) {
  using core::wallet::Kind;
  switch (kind) {
    case Kind::deposit:
      return "You deposited from the parent chain";
    case Kind::withdrawal:
      return "You started a withdrawal to the parent chain";
    case Kind::received:
      return "You received coins";
    case Kind::sent:
      return "You sent coins";
    case Kind::name:
      break;
  }
  return "You paid for a name";
}

void add_wallet(const std::vector<core::wallet::Entry>& rows, std::optional<std::uint32_t> block_count,
                std::vector<ActivityEvent>& events) {
  for (const auto& row : rows) {
    ActivityEvent event;
    event.kind = EventKind::wallet;
    event.detail = std::string(wallet_detail(row.kind));
    event.txid = row.txid;
    event.sats = row.net_sats;
    if (block_count && row.confirmations) {
      event.position = *block_count > *row.confirmations ? *block_count - *row.confirmations : 0;
    }
    event.mine = true;
    events.push_back(std::move(event));
  }
}

ActivityEvent job_event(std::string detail, const std::string& name, std::optional<std::string> txid,
                        std::uint64_t started_at_ms) {
  ActivityEvent event;
  event.kind = EventKind::job;
  event.detail = std::move(detail);
  event.name = name;
  event.txid = std::move(txid);
  event.at_ms = started_at_ms;
  event.mine = true;
  return event;
}

void add_jobs(const JobLists& jobs, std::vector<ActivityEvent>& events) {
  for (const auto& job : jobs.registrations) {
    events.push_back(job_event(fmt::format("You registered {} ({})", job.name, job.stage.tag()), job.name,
                               std::nullopt, job.started_at_ms));
  }
  for (const auto& job : jobs.rotations) {
    events.push_back(job_event(fmt::format("You changed {}'s keys ({})", job.name, job.stage.tag()), job.name,
                               job.txid, job.started_at_ms));
  }
  for (const auto& job : jobs.profiles) {
    events.push_back(job_event(fmt::format("You published {}'s profile ({})", job.name, job.stage.tag()), job.name,
                               job.txid, job.started_at_ms));
  }
}

// Timed events first, newest first; then by position, highest first; events
// lacking either come after those that have it; ties keep the gathering order.
void sort_events(std::vector<ActivityEvent>& events) {
  const auto later = [](const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) {
    if (!b) return a.has_value();
    return a && *a > *b;
  };
  std::stable_sort(events.begin(), events.end(), [&](const ActivityEvent& a, const ActivityEvent& b) {
    if (a.at_ms != b.at_ms) return later(a.at_ms, b.at_ms);
    return later(a.position, b.position);
  });
}

}  // namespace

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::name_registered:
      return "name_registered";
    case EventKind::paid_message:
      return "paid_message";
    case EventKind::wallet:
      return "wallet";
    case EventKind::job:
      return "job";
    case EventKind::name_changed:
      break;
  }
  return "name_changed";
}

void to_json(OrderedJson& json, const ActivityEvent& event) {
  json = OrderedJson::object();
  json["kind"] = to_string(event.kind);
  json["detail"] = event.detail;
  json["name"] = or_null(event.name);
  json["hash"] = or_null(event.hash);
  json["txid"] = or_null(event.txid);
  json["seq_id"] = or_null(event.seq_id);
  json["sats"] = or_null(event.sats);
  json["at_ms"] = or_null(event.at_ms);
  if (event.seen) json["seen"] = true;
  json["position"] = or_null(event.position);
  json["mine"] = event.mine;
}

void to_json(OrderedJson& json, const ActivityFeed& feed) {
  json = OrderedJson::object();
  json["events"] = feed.events;
  json["total_names"] = feed.total_names;
  json["truncated"] = feed.truncated;
  json["watching"] = feed.watching.to_json();
}

std::optional<std::uint64_t> position_of(std::string_view text) {
  std::string_view number = text.substr(0, std::min(text.find_first_of("-.:"), text.size()));
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  // from_chars takes no sign for an unsigned number and refuses overflow.
  std::uint64_t value = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The node is asked one thing after another: the names, every unspent
// output, the block count, then the wallet history's own questions. The
// state's lock is taken only to copy (and once to sample the name log),
// never across a node call.
CommandResult<ActivityFeed> activity_feed(AppState& state) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const bitnames::RpcClient& node = **client;

  const core::identity::AddressBook book = state.contacts();
  const std::vector<std::string> known =
      state.with_names([](names::NameBook& names) { return names.suggestions({}); });
  Context context{Labels(known, book), {}};
  for (const auto& name : state.own_names()) context.own.insert(BitNameHash::of(name));

  auto names = node.bitnames();
  if (!names) return tl::make_unexpected(to_command_error(names.error()));
  const NameSample sample = state.sample_names(*names);

  ActivityFeed feed;
  feed.total_names = names->size();
  feed.truncated = names->size() > MAX_PER_SOURCE;
  feed.watching = sample.watching;

  add_name_changes(context, sample.events, feed.events);
  add_registered_names(context, *names, sample.events, feed.events);
  if (const auto outputs = node.list_utxos()) add_paid_messages(context, *outputs, feed.events);
  const auto block_count = node.getblockcount();
  if (const auto rows = core::wallet::history(node, MAX_PER_SOURCE)) {
    add_wallet(*rows, block_count ? std::optional<std::uint32_t>(*block_count) : std::nullopt, feed.events);
  }
  const JobLists jobs = state.with_names([](names::NameBook& names) {
    return JobLists{names.registrations(), names.rotations(), names.profiles()};
  });
  add_jobs(jobs, feed.events);

  sort_events(feed.events);
  return feed;
}

}  // namespace activity

void register_activity(Registry& registry) {
  registry.add("activity_feed", with_state([](AppState& state) { return activity::activity_feed(state); }));
}

}  // namespace vorn::app::commands
