/*
 * Turns a 32-byte seed into an Ed25519 key with a self-signed certificate, and judges a TLS peer
 * by the key in its certificate. Identity::from_seed builds the key and certificate once into a
 * shared Keys object, and credentials hands them to GnuTLS together with a verify callback.
 * check_peer does the work for such a callback: it reduces the peer's certificate to an endpoint
 * id, compares that with the expected one and leaves its findings in PeerCheck.
 */
#include "chat/p2p/tls.hpp"

#include <ctime>

#include <gnutls/abstract.h>

#include "util/crypto.hpp"

namespace vorn::chat::p2p::tls {

// Each "-...-ALL" empties a list that NORMAL filled and the "+" entries after it refill that list,
// so the order within the string matters.
const char* const PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519";

// Frees both GnuTLS handles with the last Identity that shares them. Copying is deleted because
// two owners would free the same handles twice; the null checks allow for a pair left half built
// by a failed step.
struct Identity::Keys {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t cert = nullptr;

  Keys() = default;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  ~Keys() {
    if (cert != nullptr) gnutls_x509_crt_deinit(cert);
    if (key != nullptr) gnutls_x509_privkey_deinit(key);
  }
};

std::string error_text(int code) { return gnutls_strerror(code); }

int check_peer(gnutls_session_t session, PeerCheck& check) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    check.failure = "the peer presented no certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (count != 1) {
    check.failure = "the peer presented more than one certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) {
    check.failure = "cannot read the peer's certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  std::optional<EndpointId> id;
  if (gnutls_pubkey_import_x509_raw(key, &certs[0], GNUTLS_X509_FMT_DER, 0) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    // The export allocates x.data, so it is freed whether or not the curve matched. An Ed25519 key
    // has no y coordinate, hence the nullptr.
    if (gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519) id = EndpointId::from_bytes(util::ByteView(x.data, x.size));
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(key);
  if (!id) {
    check.failure = "the peer's certificate does not hold an Ed25519 key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Recorded before the comparison, so the caller can see which id answered even when it is
  // refused as the wrong one.
  check.seen = id;
  if (check.expected && *check.expected != *id) {
    check.failure = "the peer's key is not the dialled endpoint id";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

tl::expected<Identity, std::string> Identity::from_seed(util::ByteView seed32) {
  if (seed32.size() != 32) return tl::unexpected(std::string("an endpoint key must be 32 bytes"));
  const auto pair = util::ed25519_from_seed(seed32);
  Identity out;
  out.id_ = EndpointId(pair.public_key);
  out.keys_ = std::make_shared<Keys>();
  auto& keys = *out.keys_;
  // An early return destroys `out` and with it the Keys, so no step below needs its own cleanup.
  const auto fail = [](int rv) { return tl::unexpected("cannot make the TLS identity: " + error_text(rv)); };
  int rv = gnutls_x509_privkey_init(&keys.key);
  if (rv < 0) return fail(rv);
  gnutls_datum_t x{const_cast<unsigned char*>(pair.public_key.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(pair.seed.data()), 32};
  rv = gnutls_x509_privkey_import_ecc_raw(keys.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return fail(rv);
  rv = gnutls_x509_crt_init(&keys.cert);
  if (rv < 0) return fail(rv);
  const std::string name = out.id_.to_string();
  auto serial = util::random_array<16>();
  // Clearing the top bit keeps the serial a positive DER integer: a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  // The chain stops at the first failing call, with its code in rv. Signing comes last because the
  // signature covers the fields set before it. The start time lies a day back to allow for a peer
  // whose clock runs behind.
  if ((rv = gnutls_x509_crt_set_version(keys.cert, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(keys.cert, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(keys.cert, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                          static_cast<unsigned>(name.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(keys.cert, std::time(nullptr) - 24 * 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(keys.cert, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) < 0 ||
      (rv = gnutls_x509_crt_set_key(keys.cert, keys.key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(keys.cert, keys.cert, keys.key, GNUTLS_DIG_SHA512, 0)) < 0) {
    return fail(rv);
  }
  return out;
}

tl::expected<gnutls_certificate_credentials_t, std::string> Identity::credentials(
    gnutls_certificate_verify_function* verify, bool with_certificate) const {
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return tl::unexpected("cannot make TLS credentials: " + error_text(rv));
  if (with_certificate) {
    rv = gnutls_certificate_set_x509_key(cred, &keys_->cert, 1, keys_->key);
    if (rv < 0) {
      gnutls_certificate_free_credentials(cred);
      return tl::unexpected("cannot make TLS credentials: " + error_text(rv));
    }
  }
  gnutls_certificate_set_verify_function(cred, verify);
  return cred;
}

}  // namespace vorn::chat::p2p::tls
