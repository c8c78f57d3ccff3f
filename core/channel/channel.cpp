/*
 * Turns channel declarations and signed posts into JSON and back, decides who may post, and builds
 * the exact text that a post's id and signature rest on. A declaration comes in through of() or
 * Channel::from_json, which fill a Channel field by field, and goes out through one shared
 * template, either as ordered JSON or set into a profile document. For a post, post_message fixes
 * the bytes, post_id hashes them, and Post::message rebuilds them from the stored fields. Reading
 * a post settles only its JSON shape; its id and signature are taken as they stand.
 */
#include "core/channel/channel.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/json_read.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::core::channel {

using util::json::Json;
using util::json::JsonError;
using util::json::ObjectReader;
using util::json::OrderedJson;

namespace {

constexpr std::size_t POST_ID_BYTES = 16;

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A missing "keys" is an empty map, but one bad value inside fails the whole read, so a caller
// never gets a partly filled map.
tl::expected<std::map<std::string, std::string>, JsonError> read_keys(const ObjectReader& fields) {
  std::map<std::string, std::string> keys;
  const Json* value = fields.find("keys");
  if (value == nullptr) return keys;
  if (!value->is_object()) return tl::unexpected(util::json::invalid_type(*value, "a map"));
  for (const auto& [member, sealed] : value->items()) {
    auto text = util::json::decode<std::string>(sealed);
    if (!text) return tl::unexpected(std::move(text.error()));
    keys.emplace(member, std::move(*text));
  }
  return keys;
}

// Epochs as JSON keys: decimal, without leading zeros.
tl::expected<std::map<std::uint64_t, std::string>, JsonError> read_earlier_keys(const ObjectReader& fields) {
  std::map<std::uint64_t, std::string> keys;
  const Json* value = fields.find("earlier_keys");
  if (value == nullptr) return keys;
  if (!value->is_object()) return tl::unexpected(util::json::invalid_type(*value, "a map"));
  for (const auto& [epoch, sealed] : value->items()) {
    std::uint64_t number = 0;
    const auto [end, failed] = std::from_chars(epoch.data(), epoch.data() + epoch.size(), number);
    // from_chars stops at the first character that is no digit, so "12a" is caught by the end
    // test, while an empty key or one past 64 bits sets the error. Writing the number back catches
    // "07", which parses as 7 but prints as "7". Without that test "7" and "07" would be one
    // epoch, and emplace would silently keep whichever came first.
    if (failed != std::errc() || end != epoch.data() + epoch.size() || std::to_string(number) != epoch) {
      return tl::unexpected(util::json::invalid_type(Json(epoch), "an epoch in decimal"));
    }
    auto text = util::json::decode<std::string>(sealed);
    if (!text) return tl::unexpected(std::move(text.error()));
    keys.emplace(number, std::move(*text));
  }
  return keys;
}

// The declaration's members, for either JSON type: an ordered object keeps
// them in the order written here.
template <class J>
J declaration(const Channel& channel) {
  J out = J::object();
  out["name"] = channel.name;
  out["kind"] = std::string(kind_text(channel.kind));
  out["authors"] = channel.authors;
  out["hubs"] = channel.hubs;
  out["members"] = channel.members;
  // An absent map reads back as an empty one, so leaving it out loses nothing between to_json and
  // from_json.
  if (!channel.keys.empty()) {
    J sealed = J::object();
    for (const auto& [member, key] : channel.keys) sealed[member] = key;
    out["keys"] = std::move(sealed);
  }
  out["epoch"] = channel.epoch;
  if (!channel.earlier_keys.empty()) {
    J sealed = J::object();
    // The map runs by number, so an ordered object lists epoch 2 before epoch 10. The key text has
    // to be plain to_string output, the one form read_earlier_keys accepts.
    for (const auto& [epoch, key] : channel.earlier_keys) sealed[std::to_string(epoch)] = key;
    out["earlier_keys"] = std::move(sealed);
  }
  out["moderators"] = channel.moderators;
  out["banned"] = channel.banned;
  if (channel.title) out["title"] = *channel.title;
  if (channel.description) out["description"] = *channel.description;
  return out;
}

}  // namespace

std::string_view kind_text(Kind kind) noexcept {
  switch (kind) {
    case Kind::Broadcast:
      return "broadcast";
    case Kind::Group:
      return "group";
    case Kind::Community:
      return "community";
  }
  // Reached only when the value is none of the enumerators. The texts above must match the table
  // in kind_from_json, or a declaration written here would not read back.
  return "broadcast";
}

tl::expected<Kind, JsonError> kind_from_json(const Json& value) {
  return util::json::decode_variant<Kind>(
      value, {{"broadcast", Kind::Broadcast}, {"group", Kind::Group}, {"community", Kind::Community}});
}

// ---- Channel -----------------------------------------------------------------

bool Channel::allows(std::string_view author) const {
  // The ban has to come first: the community case lets every name through, and the other two would
  // admit a banned owner or author.
  if (listed(banned, author)) return false;
  switch (kind) {
    case Kind::Broadcast:
      // The members list plays no part here: a name found only there may post to a group but not
      // to a broadcast channel.
      return author == name || listed(authors, author);
    case Kind::Group:
      return author == name || listed(members, author) || listed(authors, author);
    case Kind::Community:
      return true;
  }
  // A value outside the enumerators admits nobody.
  return false;
}

OrderedJson Channel::to_json() const { return declaration<OrderedJson>(*this); }

tl::expected<Channel, JsonError> Channel::from_json(const Json& value) {
  const ObjectReader fields(value, "struct Channel");
  if (auto is_object = fields.check(); !is_object) return tl::unexpected(std::move(is_object.error()));

  const auto list = [&](std::string_view key) {
    return fields.or_default<std::vector<std::string>>(key, {});
  };
  Channel channel;
  JsonError error;
  const Json* kind = fields.find("kind");
  // Tested ahead of the other fields, so a missing kind is reported even when others are bad too,
  // and the pointer can be followed in the chain below.
  if (kind == nullptr) return tl::unexpected(util::json::missing_field("kind"));
  // The chain stops at the first field that fails, and error then holds that field's failure. The
  // order of the lines therefore decides which of several bad fields is reported. A missing name
  // is no failure; it reads as empty, and of() sets it afterwards.
  const bool read = read_into(fields.or_default<std::string>("name", {}), channel.name, error) &&
                    read_into(kind_from_json(*kind), channel.kind, error) &&
                    read_into(list("authors"), channel.authors, error) &&
                    read_into(list("hubs"), channel.hubs, error) &&
                    read_into(list("members"), channel.members, error) &&
                    read_into(read_keys(fields), channel.keys, error) &&
                    read_into(fields.or_default<std::uint64_t>("epoch", 0), channel.epoch, error) &&
                    read_into(read_earlier_keys(fields), channel.earlier_keys, error) &&
                    read_into(list("moderators"), channel.moderators, error) &&
                    read_into(list("banned"), channel.banned, error) &&
                    read_into(fields.optional<std::string>("title"), channel.title, error) &&
                    read_into(fields.optional<std::string>("description"), channel.description, error);
  if (!read) return tl::unexpected(std::move(error));
  return channel;
}

// ---- the signed text and the id ------------------------------------------------

std::string post_message(std::string_view channel, std::string_view author, std::uint64_t at_ms,
                         std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped, and the LF is copied on the next turn.
    // "one\r\ntwo\r\n" becomes "one\ntwo\n" here and "one\ntwo" after trim_end, while the CR
    // inside "a\rb" stays. The length test keeps a CR in last place from reading past the end.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  // Signatures and ids depend on each byte of this layout. Changing it would give existing posts
  // new ids and a text their signatures do not cover.
  return fmt::format("vorn channel post v1\nchannel: {}\nauthor: {}\nat: {}\n\n{}", channel, author, at_ms,
                     util::trim_end(normalised));
}

// The signature is no part of the hash, so an id can be computed before signing. Texts that differ
// only in CR LF against LF, or in trailing white space, give the same id for the same channel,
// author and time.
std::string post_id(std::string_view channel, std::string_view author, std::uint64_t at_ms, std::string_view text) {
  const auto digest = util::blake3(post_message(channel, author, at_ms, text));
  return util::hex_encode(util::ByteView(digest.data(), POST_ID_BYTES));
}

std::uint64_t max_posts_answer_bytes(std::string_view channel, std::uint64_t count) {
  // Six bytes is the longest escape ("\u0000"); 512 covers the id, the
  // signature, the time, the keys and the punctuation of one post, and
  // 1024 the JSON-RPC frame around the list.
  constexpr std::uint64_t ESCAPED = 6;
  constexpr std::uint64_t FIXED_PER_POST = 512;
  constexpr std::uint64_t FRAME = 1024;
  // The factor 2 stands for the text and the author's name, each counted at the full text limit.
  // For a channel name of 10 bytes this is 6 * (8192 + 10) + 512 = 49724, so two posts give 1024 +
  // 99448 = 100472.
  const std::uint64_t per_post = ESCAPED * (2 * MAX_POST_TEXT_BYTES + channel.size()) + FIXED_PER_POST;
  return FRAME + count * per_post;
}

// ---- Post --------------------------------------------------------------------

std::string Post::message() const { return post_message(channel, author, at_ms, text); }

OrderedJson Post::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["channel"] = channel;
  out["author"] = author;
  out["text"] = text;
  out["at_ms"] = at_ms;
  out["signature"] = signature;
  return out;
}

std::string Post::to_json_text() const { return util::json::dump_compact(to_json()); }

tl::expected<Post, JsonError> Post::from_json(const Json& value) {
  const ObjectReader fields(value, "struct Post");
  Post post;
  JsonError error;
  // The fields are copied as they come. A caller that relies on the id or on the length limit
  // compares them itself, with post_id and MAX_POST_TEXT_BYTES.
  const bool read = read_into(fields.required<std::string>("id"), post.id, error) &&
                    read_into(fields.required<std::string>("channel"), post.channel, error) &&
                    read_into(fields.required<std::string>("author"), post.author, error) &&
                    read_into(fields.required<std::string>("text"), post.text, error) &&
                    read_into(fields.required<std::uint64_t>("at_ms"), post.at_ms, error) &&
                    read_into(fields.required<std::string>("signature"), post.signature, error);
  if (!read) return tl::unexpected(std::move(error));
  return post;
}

tl::expected<Post, JsonError> Post::from_json_text(std::string_view text) {
  // The strict reader allows only blanks, tabs, CRs and LFs around the value.
  return util::json::parse_strict(text).and_then([](const Json& value) { return from_json(value); });
}

// ---- Read --------------------------------------------------------------------

OrderedJson Read::to_json() const {
  // The verdict is added to the post's own object. Post::from_json ignores the added keys, so this
  // output still reads as a post, without the verdict.
  OrderedJson out = post.to_json();
  if (trust.is_verified()) {
    out["trust"] = "verified";
  } else {
    out["trust"] = "unverified";
    out["reason"] = trust.reason();
  }
  return out;
}

OrderedJson Read::list_to_json(std::span<const Read> reads) {
  OrderedJson out = OrderedJson::array();
  for (const Read& read : reads) out.push_back(read.to_json());
  return out;
}

// ---- the declaration in a profile document -------------------------------------

Json with_channel(const Json& document, const Channel& channel) {
  Json out = document.is_object() ? document : Json::object();
  // Uses the template rather than to_json, which gives the other JSON type. The caller's document
  // is untouched, as out is a copy.
  out["channel"] = declaration<Json>(channel);
  return out;
}

std::optional<Channel> of(std::string_view name, const Json& document) {
  if (!document.is_object()) return std::nullopt;
  const auto found = document.find("channel");
  if (found == document.end()) return std::nullopt;
  auto channel = Channel::from_json(*found);
  // The reason is dropped, so callers can't tell a malformed declaration from a missing one.
  if (!channel) return std::nullopt;
  // The name looked up replaces the one written in the declaration. If the document of "alice"
  // says "bob", the channel is still alice's, and allows() treats alice as its owner. This has to
  // follow from_json, which fills the name from the JSON.
  channel->name = std::string(name);
  return std::move(*channel);
}

}  // namespace vorn::core::channel
