#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace vorn::chat::p2p {

// The identity of an endpoint: an Ed25519 public key. Its text form is 64
// lowercase hexadecimal digits.
class EndpointId {
 public:
  EndpointId() = default;
  explicit EndpointId(const util::ByteArray<32>& key) : key_(key) {}

  // Exactly 64 lowercase hex digits naming a valid Ed25519 point; nothing
  // else (no blanks, no capitals, no prefix).
  static std::optional<EndpointId> parse(std::string_view text);
  // The key of the given 32 bytes when they are a valid Ed25519 point.
  static std::optional<EndpointId> from_bytes(util::ByteView bytes);

  const util::ByteArray<32>& bytes() const { return key_; }
  std::string to_string() const;

  friend bool operator==(const EndpointId&, const EndpointId&) = default;
  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  util::ByteArray<32> key_{};
};

}  // namespace vorn::chat::p2p
