#pragma once

// The name log: watches every registered BitName for changes to what it
// publishes. Each sample of the node's name list is compared with short
// digests of the fields as last seen; differences become events with the
// sample's time. Saved to namelog.json (compact) after every sample. It lives
// inside the application state and is only changed under the state's write
// lock; it has no lock of its own.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/name_data.hpp"
#include "util/json.hpp"

namespace vorn::app::namelog {

// At most this many events are kept, the newest ones.
inline constexpr std::size_t MAX_EVENTS = 5000;

// A watched field's digest: 0 for an absent text; otherwise the first 8
// bytes of the text's BLAKE3 hash read little-endian, with the lowest bit set,
// so that a present text (even an empty one) never digests to 0.
std::uint64_t digest(std::optional<std::string_view> text);

// One name's watched fields as last seen. The IPv6 address and the sequence
// id are not watched.
struct Fields {
  std::uint64_t signing = 0;
  std::uint64_t encryption = 0;
  // Of the commitment as 64 lowercase hex digits.
  std::uint64_t commitment = 0;
  // Of the IPv4 socket address text.
  std::uint64_t address = 0;
  // The paid-mail fee itself.
  std::optional<std::uint64_t> fee_sats;

  bool operator==(const Fields&) const = default;

  static Fields of(const bitnames::BitNameData& record);

  util::json::OrderedJson to_json() const;
  static tl::expected<Fields, util::json::JsonError> from_json(const util::json::Json& value);
};

enum class Change { registered, signing_key, encryption_key, profile, address, fee };

// "registered", "signing_key", "encryption_key", "profile", "address", "fee".
std::string_view change_text(Change change);

struct Event {
  // The time of the sample that noticed the change.
  std::uint64_t at_ms = 0;
  bitnames::BitNameHash hash;
  Change change = Change::registered;
  // For a fee change only: the fee before and after (either may be none).
  std::optional<std::uint64_t> from_sats;
  std::optional<std::uint64_t> to_sats;

  bool operator==(const Event&) const = default;

  // The fee members are written only when they hold a value.
  util::json::OrderedJson to_json() const;
  static tl::expected<Event, util::json::JsonError> from_json(const util::json::Json& value);
};

// What replies say about the log: since when it watches, its latest sample,
// and how many names it has ever seen.
struct Watching {
  std::uint64_t since_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::uint64_t names = 0;

  bool operator==(const Watching&) const = default;
  util::json::OrderedJson to_json() const;
};

// The node's list of every registered name, in the node's order.
using NameList = std::span<const bitnames::BitNameEntry>;

// namelog.json. Every member is optional when reading; unknown ones are
// skipped.
struct OnDisk {
  std::uint64_t since_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::map<bitnames::BitNameHash, Fields> names;
  std::vector<Event> events;

  bool operator==(const OnDisk&) const = default;

  util::json::OrderedJson to_json() const;
  static tl::expected<OnDisk, util::json::JsonError> from_json(const util::json::Json& value);
  static tl::expected<OnDisk, util::json::JsonError> parse(std::string_view text);
};

class NameLog {
 public:
  // Reads namelog.json. Never fails: a missing file gives an empty log, and a
  // file that cannot be read or parsed is moved aside to
  // namelog.json.corrupt with a warning before the log starts empty.
  static NameLog load(std::filesystem::path path);

  // Compares the node's list with the digests as last seen, records the
  // differences and saves the log (a failed save is logged and the log in
  // memory keeps the sample). Returns this sample's events, also those that
  // the bound on stored events dropped at once.
  //
  // Watching begins with the first sample that lists any name: that sample
  // records digests and reports nothing. A sample of an empty list before
  // then (a node still syncing) does not begin watching, or every name
  // listed later would be reported as newly registered.
  std::vector<Event> sample(NameList names, std::uint64_t now_ms);

  Watching watching() const;

  const std::filesystem::path& path() const { return path_; }
  // 0 until watching begins.
  std::uint64_t since_ms() const { return state_.since_ms; }
  // 0 before the first sample.
  std::uint64_t last_seen_ms() const { return state_.last_seen_ms; }
  const std::map<bitnames::BitNameHash, Fields>& names() const { return state_.names; }
  // Oldest first.
  const std::vector<Event>& events() const { return state_.events; }

 private:
  explicit NameLog(std::filesystem::path path) : path_(std::move(path)) {}

  void save() const;

  std::filesystem::path path_;
  OnDisk state_;
};

}  // namespace vorn::app::namelog
