#include "core/ratchet/key_pair.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorn::core::ratchet {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

namespace {

OrderedJson key_array(util::ByteView bytes) {
  OrderedJson out = OrderedJson::array();
  for (const std::uint8_t byte : bytes) out.push_back(byte);
  return out;
}

// Exactly 32 integers from 0 to 255; `into` receives them.
tl::expected<void, JsonError> read_key(const util::json::ObjectReader& reader, std::string_view key,
                                       std::span<std::uint8_t, 32> into) {
  auto bytes = reader.required<std::vector<std::uint8_t>>(key);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  const bool fits = bytes->size() == into.size();
  if (fits) std::copy(bytes->begin(), bytes->end(), into.begin());
  util::detail::secure_zero(bytes->data(), bytes->size());
  if (!fits) return tl::unexpected(util::json::invalid_length(bytes->size(), "an array of length 32"));
  return {};
}

}  // namespace

KeyPair KeyPair::generate() {
  KeyPair pair;
  util::random_bytes(std::span<std::uint8_t>(pair.secret.data(), pair.secret.size()));
  pair.public_key = util::x25519_public(pair.secret.view());
  return pair;
}

OrderedJson KeyPair::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["public"] = key_array(public_key);
  out["secret"] = key_array(secret.view());
  return out;
}

tl::expected<KeyPair, JsonError> KeyPair::from_json(const Json& value) {
  util::json::ObjectReader reader(value, "struct KeyPair");
  KeyPair pair;
  if (auto read = read_key(reader, "public", pair.public_key); !read) return tl::unexpected(read.error());
  if (auto read = read_key(reader, "secret", std::span<std::uint8_t, 32>(pair.secret.data(), 32)); !read) {
    return tl::unexpected(read.error());
  }
  return pair;
}

}  // namespace vorn::core::ratchet
