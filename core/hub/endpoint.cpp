/*
 * Reads endpoint ids into Ed25519 public keys and checks signed records against them.
 * verify_record() and verified_record_key() share one path: the three inputs are hashed to a
 * digest, a digest already held gives its key at once, and otherwise check_record() does the full
 * check and a success is remembered. The memory is shared by the whole process under a mutex,
 * which is not held during the signature check.
 */
#include "core/hub/endpoint.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

namespace vorn::core::hub {

namespace {

// 32 bytes at two digits each. Unpadded base32 takes 52 characters for them, so the length alone
// tells the two forms apart.
constexpr std::size_t HEX_ID_LENGTH = 64;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The 32 bytes an id text spells, before any check of the key.
std::optional<EndpointKey> id_bytes(std::string_view id) {
  if (id.size() == HEX_ID_LENGTH) {
    // Upper case hex is refused here, while the base32 form below is accepted in either case.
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

// The records that held, newest last. What is remembered is only ever a
// record that passed every check, so a digest found here vouches for its key.
class HeldRecords {
 public:
  static util::Blake3Digest digest_of(std::string_view endpoint_id, util::ByteView signed_text,
                                      std::string_view signature) {
    util::Blake3Hasher hasher;
    for (const util::ByteView part : {util::as_bytes(endpoint_id), signed_text, util::as_bytes(signature)}) {
      // Each part is preceded by its length in 8 bytes. Without it the parts "ab", "c" and "a",
      // "bc" would hash alike, and one record could be taken for another.
      hasher.update(util::ByteView(util::big_endian_u64(part.size())));
      hasher.update(part);
    }
    return hasher.finalize();
  }

  std::optional<EndpointKey> find(const util::Blake3Digest& digest) const {
    const std::lock_guard lock(mu_);
    const auto found = keys_.find(digest);
    if (found == keys_.end()) return std::nullopt;
    // Returned as a copy, since the entry may be dropped once the lock is released.
    return found->second;
  }

  void remember(const util::Blake3Digest& digest, const EndpointKey& key) {
    const std::lock_guard lock(mu_);
    // Two threads may check the same record at once; the second one stops here. A digest listed
    // twice in `order_` would later evict its key too early.
    if (!keys_.emplace(digest, key).second) return;
    order_.push_back(digest);
    // Drops the oldest entry, so map and queue hold the same digests. A hit in find() does not
    // renew an entry.
    if (order_.size() > RECORDS_REMEMBERED) {
      keys_.erase(order_.front());
      order_.pop_front();
    }
  }

 private:
  mutable std::mutex mu_;
  std::map<util::Blake3Digest, EndpointKey> keys_;
  std::deque<util::Blake3Digest> order_;
};

HeldRecords& held_records() {
  // Built on first use, which the language makes safe between threads.
  static HeldRecords held;
  return held;
}

std::optional<EndpointKey> check_record(std::string_view endpoint_id, util::ByteView signed_text,
                                        std::string_view signature) {
  const auto key = parse_endpoint_id(util::trim(endpoint_id));
  if (!key) return std::nullopt;
  while (signature.starts_with("0x")) signature.remove_prefix(2);
  const auto bytes = util::hex_decode(signature);  // refuses an odd count and non-digits
  // An Ed25519 signature is 64 bytes, so 128 hex digits after the prefix.
  if (!bytes || bytes->size() != 64) return std::nullopt;
  if (!util::ed25519_verify(*key, signed_text, *bytes)) return std::nullopt;
  return *key;
}

}  // namespace

tl::expected<EndpointKey, BadEndpointId> parse_endpoint_id(std::string_view text) {
  const auto key = id_bytes(util::trim(text));
  // Not every 32 bytes are a valid key, hence the second test. The error carries the text
  // untrimmed, as it was passed in.
  if (!key || !util::ed25519_is_valid_public_key(*key)) return tl::unexpected(BadEndpointId{std::string(text)});
  return *key;
}

bool verify_record(std::string_view endpoint_id, util::ByteView signed_text, std::string_view signature) {
  return verified_record_key(endpoint_id, signed_text, signature).has_value();
}

std::optional<EndpointKey> verified_record_key(std::string_view endpoint_id, util::ByteView signed_text,
                                               std::string_view signature) {
  HeldRecords& held = held_records();
  const util::Blake3Digest digest = HeldRecords::digest_of(endpoint_id, signed_text, signature);
  if (auto key = held.find(digest)) return key;
  auto key = check_record(endpoint_id, signed_text, signature);
  // Failures are not remembered: a bad record is checked in full each time and pushes no good one
  // out.
  if (key) held.remember(digest, *key);
  return key;
}

}  // namespace vorn::core::hub
