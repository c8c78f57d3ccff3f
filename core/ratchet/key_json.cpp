/*
 * Writes key bytes as JSON number arrays, as a tree or as text appended to a string, and reads
 * them back into fixed 32-byte storage. The writers take whatever length they are given; the
 * readers insist on 32.
 */
#include "core/ratchet/key_json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "util/crypto.hpp"

namespace vorn::core::ratchet::detail {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

void append_key_array(std::string& out, util::ByteView bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    const unsigned byte = bytes[i];
    // Decimal digits without leading zeros, which JSON forbids: 7 gives "7", and 105 gives 1, then
    // 105 / 10 % 10 = 0, then 5.
    if (byte >= 100) out += static_cast<char>('0' + byte / 100);
    if (byte >= 10) out += static_cast<char>('0' + byte / 10 % 10);
    out += static_cast<char>('0' + byte % 10);
  }
  out += ']';
}

OrderedJson key_array(util::ByteView bytes) {
  OrderedJson out = OrderedJson::array();
  for (const std::uint8_t byte : bytes) out.push_back(byte);
  return out;
}

tl::expected<void, JsonError> read_key(const Json& value, std::span<std::uint8_t, 32> into) {
  auto bytes = util::json::decode<std::vector<std::uint8_t>>(value);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  // The target has exactly 32 places, so the size is judged before copying. The result is kept in
  // a flag so that the temporary bytes, possibly a secret, are wiped whether they fit or not.
  const bool fits = bytes->size() == into.size();
  if (fits) std::copy(bytes->begin(), bytes->end(), into.begin());
  util::detail::secure_zero(bytes->data(), bytes->size());
  if (!fits) return tl::unexpected(util::json::invalid_length(bytes->size(), "an array of length 32"));
  return {};
}

tl::expected<void, JsonError> read_required_key(const util::json::ObjectReader& reader, std::string_view key,
                                                std::span<std::uint8_t, 32> into) {
  if (auto ok = reader.check(); !ok) return tl::unexpected(std::move(ok.error()));
  const Json* member = reader.find(key);
  if (member == nullptr) return tl::unexpected(util::json::missing_field(key));
  return read_key(*member, into);
}

}  // namespace vorn::core::ratchet::detail
