#include "core/hub/endpoint.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vorn::core::hub {

namespace {

constexpr std::size_t HEX_ID_LENGTH = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The 32 bytes an id text spells, before any check of the key.
std::optional<EndpointKey> id_bytes(std::string_view id) {
  if (id.size() == HEX_ID_LENGTH) {
    if (!std::all_of(id.begin(), id.end(), is_lower_hex)) return std::nullopt;
    auto key = util::hex_decode_array<32>(id);
    if (!key) return std::nullopt;
    return *key;
  }
  std::string upper(id);
  std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
  const auto bytes = util::base32_decode(upper);
  if (!bytes || bytes->size() != EndpointKey{}.size()) return std::nullopt;
  EndpointKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

tl::expected<EndpointKey, BadEndpointId> parse_endpoint_id(std::string_view text) {
  const auto key = id_bytes(util::trim(text));
  if (!key || !util::ed25519_is_valid_public_key(*key)) return tl::unexpected(BadEndpointId{std::string(text)});
  return *key;
}

bool verify_record(std::string_view endpoint_id, util::ByteView signed_text, std::string_view signature) {
  const auto key = parse_endpoint_id(util::trim(endpoint_id));
  if (!key) return false;
  while (signature.starts_with("0x")) signature.remove_prefix(2);
  const auto bytes = util::hex_decode(signature);  // refuses an odd count and non-digits
  if (!bytes || bytes->size() != 64) return false;
  return util::ed25519_verify(*key, signed_text, *bytes);
}

}  // namespace vorn::core::hub
