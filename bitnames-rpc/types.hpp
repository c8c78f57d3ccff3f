#pragma once

// The value types through which the node names BitNames and its public keys
// and signatures, with their text and JSON forms.

#include <compare>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "util/bytes.hpp"
#include "util/json.hpp"

namespace bitnames {

using vorn::util::ByteArray;
using Json = nlohmann::json;
using JsonError = vorn::util::json::JsonError;

// The refusal of a hash, signature or key text.
struct FormatError {
  // Not the expected number of hex digits. `text` is the text exactly as it
  // was passed in; `digits` is 64 for hashes and 128 for signatures.
  struct BadHex {
    std::string text;
    std::size_t digits;
  };
  // Not a canonical Bech32m key text. `text` is the trimmed text; `key_kind`
  // is "verifying key" or "encryption key"; `hrp` is "bn-svk" or "bn-enc".
  struct BadKey {
    std::string text;
    std::string key_kind;
    std::string hrp;
  };

  std::variant<BadHex, BadKey> kind;

  std::string display() const;
};

// 32 bytes from 64 hex digits: white space around the text is ignored, a
// lowercase "0x" prefix is allowed, digits may be of either case.
tl::expected<ByteArray<32>, FormatError> decode_hex32(std::string_view text);

// The BLAKE3 hash of a name's text, by which the node knows the name.
class BitNameHash {
 public:
  BitNameHash() = default;
  explicit BitNameHash(const ByteArray<32>& bytes) : bytes_(bytes) {}

  // The hash of exactly these bytes: callers clean the name first.
  static BitNameHash of(std::string_view name);
  static tl::expected<BitNameHash, FormatError> from_hex(std::string_view text);

  // 64 lowercase hex digits; also the display form.
  std::string to_hex() const;
  const ByteArray<32>& bytes() const { return bytes_; }

  friend bool operator==(const BitNameHash&, const BitNameHash&) = default;
  friend std::strong_ordering operator<=>(const BitNameHash&, const BitNameHash&) = default;

  // JSON: a string holding the hex text. Reading passes it through from_hex.
  static tl::expected<BitNameHash, JsonError> from_json(const Json& value);

 private:
  ByteArray<32> bytes_{};
};

// A signing public key, held as its text: canonical lowercase Bech32m with
// the prefix "bn-svk" when made by parse, the node's string as it stood when
// read from JSON.
class VerifyingKey {
 public:
  static constexpr std::string_view HRP = "bn-svk";

  VerifyingKey() = default;
  static tl::expected<VerifyingKey, FormatError> parse(std::string_view text);
  // A key text taken as it is, without any check (node replies, stored data).
  static VerifyingKey from_text(std::string text) { return VerifyingKey(std::move(text)); }

  const std::string& text() const { return text_; }
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

  // JSON: any string, taken unchanged.
  static tl::expected<VerifyingKey, JsonError> from_json(const Json& value);

 private:
  explicit VerifyingKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// An encryption public key, held as its text (prefix "bn-enc"); the same two
// origins as VerifyingKey.
class EncryptionPubKey {
 public:
  static constexpr std::string_view HRP = "bn-enc";

  EncryptionPubKey() = default;
  static tl::expected<EncryptionPubKey, FormatError> parse(std::string_view text);
  static EncryptionPubKey from_text(std::string text) { return EncryptionPubKey(std::move(text)); }

  const std::string& text() const { return text_; }
  friend bool operator==(const EncryptionPubKey&, const EncryptionPubKey&) = default;

  static tl::expected<EncryptionPubKey, JsonError> from_json(const Json& value);

 private:
  explicit EncryptionPubKey(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A signature, held as its text: "0x" and 128 lowercase hex digits when made
// by parse, the node's text unchanged when it comes from the signing method.
class Signature {
 public:
  Signature() = default;
  static tl::expected<Signature, FormatError> parse(std::string_view text);
  static Signature from_text(std::string text) { return Signature(std::move(text)); }

  const std::string& text() const { return text_; }
  // The text without a leading "0x".
  std::string_view hex_digits() const;
  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  explicit Signature(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// JSON writing (nlohmann's to_json hook): hashes as their hex text, keys as
// their held text.
inline void to_json(Json& out, const BitNameHash& hash) { out = hash.to_hex(); }
inline void to_json(Json& out, const VerifyingKey& key) { out = key.text(); }
inline void to_json(Json& out, const EncryptionPubKey& key) { out = key.text(); }

}  // namespace bitnames

template <>
struct std::hash<bitnames::BitNameHash> {
  std::size_t operator()(const bitnames::BitNameHash& hash) const noexcept {
    // The bytes are a cryptographic hash already: any eight of them will do.
    std::size_t out = 0;
    for (std::size_t i = 0; i < sizeof(out); ++i) out = (out << 8) | hash.bytes()[i];
    return out;
  }
};

namespace bitnames {

// An object keyed by name hash: every key goes through BitNameHash::from_hex
// (so case and a "0x" prefix do not matter); when two keys name the same
// hash, the later one in the object's order wins. Works on Json (keys in
// sorted order) and OrderedJson (keys in document order).
template <class T, class JsonType>
tl::expected<std::map<BitNameHash, T>, JsonError> hash_map_from_json(const JsonType& value) {
  if (!value.is_object()) {
    return tl::make_unexpected(vorn::util::json::invalid_type_described(
        vorn::util::json::type_description(value), "a map"));
  }
  std::map<BitNameHash, T> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto hash = BitNameHash::from_hex(it.key());
    if (!hash) return tl::make_unexpected(JsonError{hash.error().display()});
    auto item = [&] {
      if constexpr (std::is_same_v<JsonType, Json>) {
        return vorn::util::json::decode<T>(it.value());
      } else {
        return vorn::util::json::decode<T>(Json(it.value()));
      }
    }();
    if (!item) return tl::make_unexpected(std::move(item.error()));
    out.insert_or_assign(*hash, std::move(*item));
  }
  return out;
}

// Written with the hashes as keys in ascending order.
template <class JsonType = Json, class T>
JsonType hash_map_to_json(const std::map<BitNameHash, T>& map) {
  JsonType out = JsonType::object();
  for (const auto& [hash, item] : map) out[hash.to_hex()] = item;
  return out;
}

}  // namespace bitnames
