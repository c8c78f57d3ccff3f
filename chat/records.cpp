/*
 * Converts between an endpoint's addressing and the signed record a directory holds. describe
 * fills the record and then signs its text; addr_from_record goes the other way and reads the
 * addresses only once the signature has held. parse_endpoint_id wraps the hub's id reader for
 * callers that need a ChatError.
 */
#include "chat/records.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/hub/endpoint.hpp"
#include "core/hub/texts.hpp"
#include "util/bytes.hpp"
#include "util/codecs.hpp"
#include "util/log.hpp"

namespace vorn::chat {

namespace {

constexpr std::string_view RECORDS_LOG_TARGET = "vorn_chat";

}  // namespace

core::hub::EndpointRecord describe(const p2p::Endpoint& endpoint, const SecretKey& key, std::uint64_t at_ms) {
  return describe(endpoint.addressing(), key, at_ms);
}

core::hub::EndpointRecord describe(const p2p::EndpointAddr& addressing, const SecretKey& key, std::uint64_t at_ms) {
  core::hub::EndpointRecord record;
  record.endpoint_id = addressing.id().to_string();
  auto direct = addressing.direct_addrs();
  std::sort(direct.begin(), direct.end());
  for (const auto& addr : direct) record.addresses.push_back(addr.to_string());
  if (const auto relays = addressing.relay_urls(); !relays.empty()) record.relay_url = relays.front().to_string();
  record.at_ms = at_ms;
  // The text is taken after the fields above are set. A field filled in later could leave the
  // signature over a text the record no longer gives.
  const std::string text = record.message();
  record.signature = util::hex_encode(key.sign(util::as_bytes(text)));
  return record;
}

std::optional<p2p::EndpointAddr> addr_from_record(const core::hub::EndpointRecord& record) {
  const std::string text = record.message();
  // No key can mean an unreadable id or a signature that does not hold. Parsing the id again below
  // tells the two apart, so that only the second is logged.
  const auto key = core::hub::verified_record_key(record.endpoint_id, util::as_bytes(text), record.signature);
  if (!key) {
    // An id that names no key is passed over silently.
    if (core::hub::parse_endpoint_id(record.endpoint_id)) {
      VORN_LOG_WARN(RECORDS_LOG_TARGET, "a directory returned an unsigned record endpoint={}", record.endpoint_id);
    }
    return std::nullopt;
  }
  p2p::EndpointAddr out{p2p::EndpointId(*key)};
  for (const auto& entry : record.addresses) {
    if (const auto addr = p2p::SocketAddr::parse(entry)) out.add(*addr);
  }
  if (record.relay_url) {
    if (const auto relay = p2p::RelayUrl::parse(*record.relay_url)) out.add(*relay);
  }
  // An id alone gives nothing to dial.
  if (out.addrs().empty()) return std::nullopt;
  return out;
}

tl::expected<p2p::EndpointId, ChatError> parse_endpoint_id(std::string_view text) {
  const auto key = core::hub::parse_endpoint_id(text);
  if (!key) return tl::unexpected(ChatError{ChatError::BadEndpointId{key.error().text}});
  return p2p::EndpointId(*key);
}

}  // namespace vorn::chat
