#pragma once

// The TLS side of an endpoint identity, for GnuTLS sessions over QUIC (the
// endpoint) or over TCP (the benchmark's yardstick): an Ed25519 key made from
// the 32-byte seed, a self-signed certificate for it, and the check that pins
// the peer's key.

#include <memory>
#include <optional>
#include <string>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <tl/expected.hpp>

#include "chat/p2p/endpoint_id.hpp"
#include "util/bytes.hpp"

namespace vorn::chat::p2p::tls {

// TLS 1.3 only, AEADs that QUIC can use, Ed25519 signatures only, no
// middlebox compatibility records.
extern const char* const PRIORITY;

// What one session expects of its peer and learned about it.
struct PeerCheck {
  // The dialling side: the id it dialled. The accepting side: none.
  std::optional<EndpointId> expected;
  // The key the peer's certificate holds, once seen. It is proven only once
  // the handshake has completed (the peer then signed with it).
  std::optional<EndpointId> seen;
  // Why the peer was refused, when it was.
  std::string failure;
};

// Reads the peer's certificate of `session`: refuses anything but one
// Ed25519 key, and a key other than the expected one. Gives 0 to go on or a
// GnuTLS error to end the handshake (with `check.failure` set). For a
// certificate verify function.
int check_peer(gnutls_session_t session, PeerCheck& check);

class Identity {
 public:
  // Fails with GnuTLS's text (or ours for a seed that is not 32 bytes).
  static tl::expected<Identity, std::string> from_seed(util::ByteView seed32);

  const EndpointId& id() const { return id_; }
  // Credentials holding the certificate and key (or none, for tests that
  // dial without a certificate), with `verify` called on every peer
  // certificate. The caller owns them (gnutls_certificate_free_credentials).
  tl::expected<gnutls_certificate_credentials_t, std::string> credentials(gnutls_certificate_verify_function* verify,
                                                                           bool with_certificate) const;

 private:
  struct Keys;
  Identity() = default;

  EndpointId id_;
  std::shared_ptr<Keys> keys_;
};

// GnuTLS's text for an error code.
std::string error_text(int code);

}  // namespace vorn::chat::p2p::tls
