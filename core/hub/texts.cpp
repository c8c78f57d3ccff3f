/*
 * Formats the texts that get signed and derives the hashes that name mailboxes and stored
 * envelopes. Apart from now_ms(), each function depends on its arguments alone, so signer and
 * checker get equal bytes from equal values. Changing one character of a format string makes
 * earlier signatures over that text fail.
 */
#include "core/hub/texts.hpp"


#include <fmt/format.h>

#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace vorn::core::hub {

namespace {

constexpr std::string_view HASH_PREFIX = "hash:";

// An empty list gives an empty string, so the line keeps its label with nothing after it.
std::string joined(std::span<const std::string> values) { return fmt::format("{}", fmt::join(values, ",")); }

}  // namespace

std::string deposit_message(std::string_view to, std::string_view from, std::uint64_t at_ms,
                            std::string_view armored, std::optional<std::string_view> attachment) {
  util::Blake3Hasher hasher;
  hasher.update(armored);
  if (attachment) hasher.update(*attachment);
  const std::string digest = util::hex_encode(hasher.finalize());
  return fmt::format("vorn mailbox deposit v1\nto: {}\nfrom: {}\nat: {}\nenvelope: {}", to, from, at_ms, digest);
}

std::string fetch_message(std::string_view name, std::uint64_t at_ms) {
  return fmt::format("vorn mailbox fetch v1\nname: {}\nat: {}", name, at_ms);
}

std::string ack_message(std::string_view name, std::uint64_t at_ms, std::span<const std::string> ids) {
  return fmt::format("vorn mailbox ack v1\nname: {}\nat: {}\nids: {}", name, at_ms, joined(ids));
}

std::string endpoint_message(std::string_view endpoint_id, std::uint64_t at_ms,
                             std::span<const std::string> addresses, std::optional<std::string_view> relay_url) {
  return fmt::format("vorn endpoint record v1\nendpoint: {}\nat: {}\naddresses: {}\nrelay: {}", endpoint_id, at_ms,
                     joined(addresses), relay_url.value_or("-"));
}

std::string envelope_id(std::string_view armored, std::uint64_t sent_at_ms,
                        std::optional<std::string_view> attachment) {
  util::Blake3Hasher hasher;
  // The fixed eight bytes keep time and text from running together: a time of 1 is seven zero
  // bytes and then 01.
  hasher.update(util::ByteView(util::big_endian_u64(sent_at_ms)));
  hasher.update(armored);
  if (attachment) hasher.update(*attachment);
  return util::hex_encode(util::ByteView(hasher.finalize()).first(16));
}

tl::expected<bitnames::BitNameHash, HubError> mailbox_hash(std::string_view name) {
  // The prefix is tested before any trimming and with its case, so `Hash:` or a leading blank
  // makes the text an ordinary name to be hashed.
  if (!name.starts_with(HASH_PREFIX)) return bitnames::BitNameHash::of(name);
  auto hash = bitnames::BitNameHash::from_hex(util::trim(name.substr(HASH_PREFIX.size())));
  if (!hash) return tl::unexpected(HubError{HubError::UnknownName{std::string(name)}});
  return *hash;
}

std::string by_hash(const bitnames::BitNameHash& hash) { return std::string(HASH_PREFIX) + hash.to_hex(); }

std::uint64_t now_ms() { return util::now_ms(); }

}  // namespace vorn::core::hub
