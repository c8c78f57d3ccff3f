#pragma once

// Channels: a BitName declares one under the key "channel" of its profile
// document, and the channel's name is always that BitName. Posts are signed
// records that hubs hold and every reader checks again. Everything that signs,
// stores or checks a post uses the functions here. All pure.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/chat/history.hpp"
#include "util/json.hpp"

namespace vorn::core::channel {

// The longest post text, in bytes of its trimmed plain text.
inline constexpr std::size_t MAX_POST_TEXT_BYTES = 4096;

// The longest plain text of a group post: its sealed form, 4 * ceil((n + 40)
// / 3) characters for n bytes, must stay within MAX_POST_TEXT_BYTES, the
// most a hub stores.
inline constexpr std::size_t MAX_GROUP_POST_TEXT_BYTES = MAX_POST_TEXT_BYTES / 4 * 3 - 40;

// Who may post: the owner and listed authors (broadcast); the owner, members
// and authors, with posts sealed under a group key (group); anyone not
// banned (community). In JSON "broadcast", "group" or "community", exactly.
enum class Kind { Broadcast, Group, Community };

std::string_view kind_text(Kind kind) noexcept;
tl::expected<Kind, util::json::JsonError> kind_from_json(const util::json::Json& value);

// A channel's declaration.
struct Channel {
  std::string name{};  // the owner's BitName
  Kind kind = Kind::Broadcast;
  std::vector<std::string> authors{};
  std::vector<std::string> hubs{};  // addresses of the hubs that hold its posts
  std::vector<std::string> members{};
  std::map<std::string, std::string> keys{};  // member → the group key sealed to them
  std::uint64_t epoch = 0;                    // generation of the group key
  // The group keys of earlier epochs, by epoch, each sealed under the
  // current group key: whoever holds the current key reads the posts of
  // every earlier epoch too. In JSON "earlier_keys", an object from the
  // epoch in decimal to the sealed key, left out when empty.
  std::map<std::uint64_t, std::string> earlier_keys{};
  std::vector<std::string> moderators{};
  std::vector<std::string> banned{};
  std::optional<std::string> title{};
  std::optional<std::string> description{};

  // Whether `author` may post here. Names compare as exact bytes; a banned
  // name may not post, the owner included.
  bool allows(std::string_view author) const;

  // Every key in declared order; "keys" and "earlier_keys" left out when
  // empty, "title" and "description" when none.
  util::json::OrderedJson to_json() const;
  // Only "kind" is required; other keys of other names are ignored.
  static tl::expected<Channel, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const Channel&) const = default;
};

// "vorn channel post v1\nchannel: {channel}\nauthor: {author}\nat: {at_ms}\n\n{text}",
// the text with every CR LF pair made one LF and trailing white space
// (Unicode) removed.
std::string post_message(std::string_view channel, std::string_view author, std::uint64_t at_ms,
                         std::string_view text);

// The first 16 bytes of the BLAKE3 hash of post_message, as 32 lowercase hex
// digits.
std::string post_id(std::string_view channel, std::string_view author, std::uint64_t at_ms, std::string_view text);

// The most that a hub's answer of `count` posts of the channel `channel`
// can take as JSON text, and so the most a reader takes in before it checks
// any: each post's text and its author's name at most MAX_POST_TEXT_BYTES,
// every byte of them and of the channel's name escaped at worst (six bytes
// for one), beside its id, signature, time and keys; then the answer's own
// frame.
std::uint64_t max_posts_answer_bytes(std::string_view channel, std::uint64_t count);

// One signed post.
struct Post {
  std::string id{};
  std::string channel{};
  std::string author{};
  std::string text{};  // as stored: plain, or sealed for a group channel
  std::uint64_t at_ms = 0;
  std::string signature{};  // hex digits of the author's signature over message()

  std::string message() const;

  // "id", "channel", "author", "text", "at_ms", "signature".
  util::json::OrderedJson to_json() const;
  // A post file: compact JSON.
  std::string to_json_text() const;
  // Every key required, others ignored.
  static tl::expected<Post, util::json::JsonError> from_json(const util::json::Json& value);
  // A post file: one value, followed by nothing but blanks, tabs, CRs and LFs.
  static tl::expected<Post, util::json::JsonError> from_json_text(std::string_view text);

  bool operator==(const Post&) const = default;
};

// A post with the reader's verdict on it.
struct Read {
  Post post;
  chat::Trust trust = chat::Trust::verified();

  // The post's keys, then "trust": "verified", or "trust": "unverified" and
  // "reason".
  util::json::OrderedJson to_json() const;
  static util::json::OrderedJson list_to_json(std::span<const Read> reads);

  bool operator==(const Read&) const = default;
};

// The document with the declaration under "channel" (replacing any value
// there), every other key kept; a document that is no object becomes one.
util::json::Json with_channel(const util::json::Json& document, const Channel& channel);

// The declaration a name's document publishes, named after `name`; none when
// there is no "channel" key or its value is not a declaration.
std::optional<Channel> of(std::string_view name, const util::json::Json& document);

}  // namespace vorn::core::channel
