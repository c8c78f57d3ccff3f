#pragma once

// An X25519 key pair of the message ratchet: the prekeys that own names
// publish, and the ratchet keys of a conversation.

#include <cstdint>
#include <utility>

#include <tl/expected.hpp>

#include "util/bytes.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace vorn::core::ratchet {

struct KeyPair {
  util::ByteArray<32> public_key{};  // X25519 of `secret` with the base point
  util::SecretArray<32> secret{};    // the scalar exactly as drawn (not clamped)

  KeyPair() = default;
  KeyPair(const util::ByteArray<32>& public_key, util::SecretArray<32> secret)
      : public_key(public_key), secret(std::move(secret)) {}
  // A key pair is a plain value: copies copy the secret too (and each copy
  // wipes its own bytes when it goes).
  KeyPair(const KeyPair& other) : public_key(other.public_key), secret(other.secret.clone()) {}
  KeyPair& operator=(const KeyPair& other) {
    if (this != &other) {
      public_key = other.public_key;
      secret = other.secret.clone();
    }
    return *this;
  }
  KeyPair(KeyPair&&) noexcept = default;
  KeyPair& operator=(KeyPair&&) noexcept = default;

  // 32 bytes from the operating system's random source as the secret, and
  // its public key.
  static KeyPair generate();
  // The pair of a secret drawn elsewhere.
  static KeyPair from_secret(util::SecretArray<32> secret);

  // {"public": [32 numbers], "secret": [32 numbers]}.
  util::json::OrderedJson to_json() const;
  // The same appended as compact text, without building the tree.
  void append_json(std::string& out) const;
  // The object above: both keys required, keys in any order, other keys
  // skipped; each value exactly 32 integers from 0 to 255.
  static tl::expected<KeyPair, util::json::JsonError> from_json(const util::json::Json& value);

  friend bool operator==(const KeyPair& a, const KeyPair& b) {
    return a.public_key == b.public_key && util::constant_time_equal(a.secret.view(), b.secret.view());
  }
};

}  // namespace vorn::core::ratchet
