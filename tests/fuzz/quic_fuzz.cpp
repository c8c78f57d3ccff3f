// What the transport reads off the wire before any connection exists: the
// destination connection ID of a datagram and the fields of a client's
// first Initial packet, then the addresses and endpoint ids taken from
// records and links. Texts that read write back as the same value.

#include "chat/p2p/address.hpp"
#include "chat/p2p/endpoint_id.hpp"
#include "chat/p2p/quic_conn.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace p2p = vorn::chat::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto datagram = vorn::fuzz::bytes(data, size);
  // A long header of another version (a version negotiation, say) may carry
  // a connection ID of up to 255 bytes, which then matches no connection;
  // one of the version we speak carries at most 20.
  const auto cid = p2p::detail::QuicConn::destination_cid(datagram);
  if (cid) VORN_FUZZ_CHECK(cid->size() <= 255);
  if (auto initial = p2p::detail::QuicConn::accept(datagram)) {
    VORN_FUZZ_CHECK(cid && *cid == initial->dcid);
    VORN_FUZZ_CHECK(initial->dcid.size() <= 20 && initial->scid.size() <= 20);
    (void)p2p::detail::QuicConn::refuse_initial(initial->version, initial->dcid, initial->scid, "busy");
  }

  const std::string_view text = vorn::fuzz::text(data, size);
  if (auto address = p2p::SocketAddr::parse(text)) {
    auto again = p2p::SocketAddr::parse(address->to_string());
    VORN_FUZZ_CHECK(again && *again == *address);
  }
  if (auto url = p2p::RelayUrl::parse(text)) {
    auto again = p2p::RelayUrl::parse(url->to_string());
    VORN_FUZZ_CHECK(again && *again == *url);
  }
  if (auto address = p2p::parse_transport_addr(text)) {
    auto again = p2p::parse_transport_addr(p2p::to_string(*address));
    VORN_FUZZ_CHECK(again && *again == *address);
  }
  if (auto id = p2p::EndpointId::parse(text)) {
    auto again = p2p::EndpointId::parse(id->to_string());
    VORN_FUZZ_CHECK(again && *again == *id);
  }
  (void)p2p::EndpointId::from_bytes(datagram);
  return 0;
}
