// The stored form of a session. Keys are arrays of 32 numbers like the rest
// of the key store; the stored message keys, which can run to thousands per
// session, are one member each: {"<key text>:<number>": "<64 hex digits>"}.

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/ratchet/key_json.hpp"
#include "core/ratchet/session.hpp"
#include "util/codecs.hpp"

namespace vorn::core::ratchet {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

namespace {

// Converts a session to JSON and back. There are two writers, one building an OrderedJson tree and
// one appending text directly to a string. They put out the same members in the same order, so a
// change to one has to be made in the other and in from_json. Reading fills a local Session member
// by member and stops with an error at the first group that fails, so the caller gets either a
// complete session or an error. The helpers before the class methods hold the rules for optional
// keys and for the entries of the skipped map.
constexpr std::size_t KEY_TEXT_LENGTH = 64;

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An unset key is written as null instead of being left out; read_optional_key takes both as
// unset.
OrderedJson optional_key(const std::optional<PublicKey>& key) {
  return key ? detail::key_array(*key) : OrderedJson(nullptr);
}

OrderedJson optional_key(const std::optional<SecretKey>& key) {
  return key ? detail::key_array(key->view()) : OrderedJson(nullptr);
}

// A member that may be missing or null.
tl::expected<bool, JsonError> read_optional_key(const util::json::ObjectReader& reader, std::string_view key,
                                                std::span<std::uint8_t, 32> into) {
  // The result tells whether a key was read: false leaves the buffer as it was, and a member that
  // is present but malformed is an error, not an absent key.
  const Json* member = reader.find(key);
  if (member == nullptr || member->is_null()) return false;
  if (auto read = detail::read_key(*member, into); !read) return tl::unexpected(std::move(read.error()));
  return true;
}

tl::expected<void, JsonError> read_public(const util::json::ObjectReader& reader, std::string_view key,
                                          std::optional<PublicKey>& into) {
  // The key is read into a local first, so the target is set only after a complete read and stays
  // as it is when the member is missing or null.
  PublicKey value{};
  auto present = read_optional_key(reader, key, value);
  if (!present) return tl::unexpected(std::move(present.error()));
  if (*present) into = value;
  return {};
}

tl::expected<void, JsonError> read_secret(const util::json::ObjectReader& reader, std::string_view key,
                                          std::optional<SecretKey>& into) {
  SecretKey value;
  auto present = read_optional_key(reader, key, std::span<std::uint8_t, 32>(value.data(), 32));
  if (!present) return tl::unexpected(std::move(present.error()));
  if (*present) into = std::move(value);
  return {};
}

JsonError malformed_entry(std::string_view index) {
  return JsonError{"invalid stored key entry `" + std::string(index) +
                   "`, expected \"<64 lower-case hex digits>:<number>\""};
}

// "<64 lower-case hex digits>:<number>", the number in plain decimal within
// 32 bits.
tl::expected<SkippedIndex, JsonError> read_index(std::string_view text) {
  // The colon has to sit at index 64, right after the key text. Without a colon, find gives npos,
  // which differs from 64 too, so the substr calls run only on a text long enough for them.
  const auto colon = text.find(':');
  if (colon != KEY_TEXT_LENGTH || !is_lower_hex(text.substr(0, colon))) return tl::unexpected(malformed_entry(text));
  const std::string_view digits = text.substr(colon + 1);
  std::uint32_t number = 0;
  // Leading zeros are refused: "0" and "7" pass, "07" does not. Each number thus has one spelling,
  // and two different member names cannot stand for the same entry.
  const bool plain = !digits.empty() && (digits.size() == 1 || digits.front() != '0') &&
                     std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits alone do not prove that the number fits: 4294967295 is accepted, while 4294967296 makes
  // from_chars report an out of range result and the entry is refused.
  if (!plain || parsed != std::errc() || end != digits.data() + digits.size()) {
    return tl::unexpected(malformed_entry(text));
  }
  return SkippedIndex{std::string(text.substr(0, colon)), number};
}

// 64 lower-case hex digits. The texts name the entry, never the key.
tl::expected<SecretKey, JsonError> read_stored_key(std::string_view index, const Json& value) {
  const auto refused = [&] {
    return JsonError{"invalid stored key for `" + std::string(index) + "`, expected 64 lower-case hex digits"};
  };
  if (!value.is_string()) return tl::unexpected(refused());
  // A reference is taken so that the key's text is not copied into another string.
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != KEY_TEXT_LENGTH || !is_lower_hex(text)) return tl::unexpected(refused());
  auto bytes = util::hex_decode_array<32>(text);
  if (!bytes) return tl::unexpected(refused());
  SecretKey key(*bytes);
  // The decoded bytes are wiped once the SecretKey has been built from them, so the key does not
  // linger in this local array.
  util::detail::secure_zero(bytes->data(), bytes->size());
  return key;
}

tl::expected<Skipped, JsonError> read_skipped(const util::json::ObjectReader& reader) {
  const Json* member = reader.find("skipped");
  if (member == nullptr) return tl::unexpected(util::json::missing_field("skipped"));
  // Unlike the optional keys, this member must be there and null is a type error. An empty object
  // is fine and gives an empty map.
  if (!member->is_object()) return tl::unexpected(util::json::invalid_type(*member, "a map"));
  Skipped skipped;
  for (const auto& [text, value] : member->items()) {
    // The first bad entry ends the read with its error, and the entries gathered so far are
    // dropped with the local map.
    auto index = read_index(text);
    if (!index) return tl::unexpected(std::move(index.error()));
    auto key = read_stored_key(text, value);
    if (!key) return tl::unexpected(std::move(key.error()));
    skipped.insert_or_assign(std::move(*index), std::move(*key));
  }
  return skipped;
}

}  // namespace

OrderedJson Session::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["root"] = detail::key_array(root.view());
  out["sending"] = sending.to_json();
  out["receiving"] = optional_key(receiving);
  out["sending_chain"] = optional_key(sending_chain);
  out["receiving_chain"] = optional_key(receiving_chain);
  out["sent"] = sent;
  out["received"] = received;
  out["previous"] = previous;
  out["started_against"] = optional_key(started_against);
  out["ephemeral"] = optional_key(ephemeral);
  // The object is created even when there are no entries, because read_skipped requires the
  // member. The reference points into the ordered object, which keeps its members in a vector, so
  // it must not be used after another member has been added to out.
  OrderedJson& stored = out["skipped"] = OrderedJson::object();
  for (const auto& [index, key] : skipped) {
    stored[index.first + ":" + std::to_string(index.second)] = util::hex_encode(key.view());
  }
  // These last two members are left out when unset or false, unlike the optional keys above, which
  // are written as null.
  if (device) out["device"] = *device;
  if (opening_only) out["opening_only"] = true;
  return out;
}

void Session::append_json(std::string& out) const {
  // The name argument is raw JSON that already carries its punctuation, the opening brace or
  // comma, the quotes and the colon, so nothing is escaped or added here.
  const auto key = [&](std::string_view name, util::ByteView bytes) {
    out += name;
    detail::append_key_array(out, bytes);
  };
  const auto optional = [&](std::string_view name, const auto& value) {
    if (!value) {
      out += name;
      out += "null";
      return;
    }
    // Dereferencing gives a const reference, so the type is decayed before the comparison;
    // otherwise it would never equal SecretKey. Secret keys are passed through view(), public keys
    // as they are.
    if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, SecretKey>) {
      key(name, value->view());
    } else {
      key(name, *value);
    }
  };
  key("{\"root\":", root.view());
  out += ",\"sending\":";
  sending.append_json(out);
  optional(",\"receiving\":", receiving);
  optional(",\"sending_chain\":", sending_chain);
  optional(",\"receiving_chain\":", receiving_chain);
  out += fmt::format(",\"sent\":{},\"received\":{},\"previous\":{}", sent, received, previous);
  optional(",\"started_against\":", started_against);
  optional(",\"ephemeral\":", ephemeral);
  out += ",\"skipped\":{";
  bool first = true;
  for (const auto& [index, stored] : skipped) {
    // The comma goes before each entry but the first, so an empty map comes out as {} and there is
    // no trailing comma.
    if (!first) out += ',';
    first = false;
    util::json::append_quoted(out, index.first + ":" + std::to_string(index.second));
    out += ':';
    util::json::append_quoted(out, util::hex_encode(stored.view()));
  }
  out += '}';
  if (device) {
    out += ",\"device\":";
    util::json::append_quoted(out, *device);
  }
  if (opening_only) out += ",\"opening_only\":true";
  out += '}';
}

// A key given twice never reaches this point: the strict reader refuses the
// text with a duplicate member.
tl::expected<Session, JsonError> Session::from_json(const Json& value) {
  util::json::ObjectReader reader(value, "struct Session");
  if (auto ok = reader.check(); !ok) return tl::unexpected(std::move(ok.error()));

  Session session;
  // The root key is read straight into the session's own storage, so no extra copy of it is left
  // in a local here.
  if (auto read = detail::read_required_key(reader, "root", std::span<std::uint8_t, 32>(session.root.data(), 32));
      !read) {
    return tl::unexpected(std::move(read.error()));
  }
  const Json* sending = reader.find("sending");
  if (sending == nullptr) return tl::unexpected(util::json::missing_field("sending"));
  auto pair = KeyPair::from_json(*sending);
  if (!pair) return tl::unexpected(std::move(pair.error()));
  session.sending = std::move(*pair);

  // All three reads have run before the loop looks at the first result; when several fail, the
  // earliest in the list is reported. Elements of an initializer list are const, so the loop takes
  // each by value to be able to move its error out.
  for (auto read : {read_public(reader, "receiving", session.receiving),
                    read_secret(reader, "sending_chain", session.sending_chain),
                    read_secret(reader, "receiving_chain", session.receiving_chain)}) {
    if (!read) return tl::unexpected(std::move(read.error()));
  }
  auto sent = reader.required<std::uint32_t>("sent");
  if (!sent) return tl::unexpected(std::move(sent.error()));
  auto received = reader.required<std::uint32_t>("received");
  if (!received) return tl::unexpected(std::move(received.error()));
  auto previous = reader.required<std::uint32_t>("previous");
  if (!previous) return tl::unexpected(std::move(previous.error()));
  // The counters are stored as read; nothing here checks them against each other or against the
  // keys.
  session.sent = *sent;
  session.received = *received;
  session.previous = *previous;
  for (auto read : {read_public(reader, "started_against", session.started_against),
                    read_public(reader, "ephemeral", session.ephemeral)}) {
    if (!read) return tl::unexpected(std::move(read.error()));
  }
  auto skipped = read_skipped(reader);
  if (!skipped) return tl::unexpected(std::move(skipped.error()));
  session.skipped = std::move(*skipped);
  auto device = reader.optional<std::string>("device");
  if (!device) return tl::unexpected(std::move(device.error()));
  session.device = std::move(*device);
  auto opening_only = reader.optional<bool>("opening_only");
  if (!opening_only) return tl::unexpected(std::move(opening_only.error()));
  // A missing member reads as false, which matches the writers: they put it out only when it is
  // true.
  session.opening_only = opening_only->value_or(false);
  return session;
}

}  // namespace vorn::core::ratchet
