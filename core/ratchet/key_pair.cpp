/*
 * Makes X25519 key pairs and converts them to and from their stored JSON form. Both ways of making
 * a pair end in from_secret, which derives the public half, while reading takes both halves as
 * stored.
 */
#include "core/ratchet/key_pair.hpp"

#include <span>
#include <utility>

#include "core/ratchet/key_json.hpp"

namespace vorn::core::ratchet {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

KeyPair KeyPair::generate() {
  util::SecretArray<32> secret;
  util::random_bytes(std::span<std::uint8_t>(secret.data(), secret.size()));
  return from_secret(std::move(secret));
}

KeyPair KeyPair::from_secret(util::SecretArray<32> secret) {
  // The public key is computed first because the next statement moves the secret away.
  const util::ByteArray<32> public_key = util::x25519_public(secret.view());
  return KeyPair(public_key, std::move(secret));
}

// Has to give the same text as dumping to_json, so a change to a key name or to the order belongs
// in both.
void KeyPair::append_json(std::string& out) const {
  out += "{\"public\":";
  detail::append_key_array(out, public_key);
  out += ",\"secret\":";
  detail::append_key_array(out, secret.view());
  out += '}';
}

OrderedJson KeyPair::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["public"] = detail::key_array(public_key);
  out["secret"] = detail::key_array(secret.view());
  return out;
}

tl::expected<KeyPair, JsonError> KeyPair::from_json(const Json& value) {
  util::json::ObjectReader reader(value, "struct KeyPair");
  KeyPair pair;
  // Keys are read straight into the pair; on an error the partly filled pair is dropped and never
  // returned.
  if (auto read = detail::read_required_key(reader, "public", pair.public_key); !read) {
    return tl::unexpected(std::move(read.error()));
  }
  if (auto read = detail::read_required_key(reader, "secret", std::span<std::uint8_t, 32>(pair.secret.data(), 32));
      !read) {
    return tl::unexpected(std::move(read.error()));
  }
  return pair;
}

}  // namespace vorn::core::ratchet
