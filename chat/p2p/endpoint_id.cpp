/*
 * Makes endpoint identities from raw bytes or text and turns them back into text. Both ways in end
 * in from_bytes, which checks the length and that the bytes are a valid Ed25519 point.
 */
#include "chat/p2p/endpoint_id.hpp"

#include <sodium.h>

#include "util/codecs.hpp"

namespace vorn::chat::p2p {

std::optional<EndpointId> EndpointId::from_bytes(util::ByteView bytes) {
  if (bytes.size() != 32 || crypto_core_ed25519_is_valid_point(bytes.data()) != 1) return std::nullopt;
  util::ByteArray<32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return EndpointId(key);
}

std::optional<EndpointId> EndpointId::parse(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  util::ByteArray<32> key;
  for (std::size_t i = 0; i < 32; ++i) {
    int byte = 0;
    // Two digits build one byte, high digit first: "a3" gives 10 * 16 + 3 = 163.
    for (char c : text.substr(i * 2, 2)) {
      int digit = 0;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else {
        return std::nullopt;
      }
      byte = byte * 16 + digit;
    }
    key[i] = static_cast<std::uint8_t>(byte);
  }
  return from_bytes(key);
}

std::string EndpointId::to_string() const { return util::hex_encode(key_); }

}  // namespace vorn::chat::p2p
