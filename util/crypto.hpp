#pragma once

#include "util/bytes.hpp"

#include <tl/expected.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Thin wrappers over libsodium, OpenSSL and libargon2. No primitive is
// implemented here; these functions only fix sizes, parameters and error
// handling in one place.
//
// Functions that return a plain value take keys of a fixed size as ByteView;
// a key of the wrong size there is a programming error and aborts the
// process rather than computing with a wrong key. Callers that hold sizes from
// outside input check them first. Functions that return tl::expected report
// wrong sizes as a CryptoError.

// OpenSSL's cipher context, kept opaque here.
struct evp_cipher_ctx_st;

namespace vorn::util {

namespace detail {
// Overwrites memory in a way the compiler may not drop.
void secure_zero(void* data, std::size_t size) noexcept;
}  // namespace detail

// Owns secret bytes and overwrites them with zeros when destroyed or
// assigned over. Moves leave the source empty; copies are explicit (clone()).
class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes, to be filled through data().
  explicit SecretBytes(std::size_t n);
  // A copy of the given bytes.
  explicit SecretBytes(ByteView bytes);
  // n bytes left as they are, for a caller that fills them all at once (a
  // large buffer is not written twice).
  static SecretBytes unfilled(std::size_t n);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(view()); }

  ByteView view() const { return {data_.get(), size_}; }
  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Keeps the first n bytes (n at most size()); the rest are overwritten with
  // zeros and no longer counted.
  void truncate(std::size_t n) noexcept;

 private:
  struct Unfilled {};
  SecretBytes(std::size_t n, Unfilled);
  void wipe() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// A fixed-size secret kept inline, zeroed when destroyed; a moved-from array
// is zeroed too.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  ~SecretArray() { detail::secure_zero(bytes_.data(), N); }

  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) {
    detail::secure_zero(other.bytes_.data(), N);
  }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      detail::secure_zero(other.bytes_.data(), N);
    }
    return *this;
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;

  SecretArray clone() const { return SecretArray(std::span<const std::uint8_t, N>(bytes_)); }

  ByteView view() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }

 private:
  ByteArray<N> bytes_{};
};

struct CryptoError {
  std::string message;
  const std::string& display() const { return message; }
};

// --- Random bytes from the operating system ---------------------------------

void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> out;
  random_bytes(out);
  return out;
}

// --- XChaCha20-Poly1305 (IETF construction) ---------------------------------

constexpr std::size_t XCHACHA_KEY = 32, XCHACHA_NONCE = 24, XCHACHA_TAG = 16;

// The ciphertext followed by the 16-byte tag.
Bytes xchacha_seal(ByteView key32, ByteView nonce24, ByteView plaintext, ByteView ad = {});
// Refuses a wrong key or nonce size, a ciphertext shorter than the tag and
// any ciphertext, tag or associated data that does not authenticate.
tl::expected<SecretBytes, CryptoError> xchacha_open(ByteView key32, ByteView nonce24,
                                                    ByteView ciphertext, ByteView ad = {});

// The same, in place, for data too large to hold twice. Sealing: `buffer`
// holds the plaintext followed by XCHACHA_TAG spare bytes and ends up holding
// the ciphertext and tag (a buffer shorter than the tag aborts). Opening:
// `buffer` holds ciphertext and tag; on success its first
// buffer.size() - XCHACHA_TAG bytes are the plaintext; on failure those
// bytes are overwritten with zeros (nothing unauthenticated is ever exposed).
void xchacha_seal_in_place(ByteView key32, ByteView nonce24, std::span<std::uint8_t> buffer, ByteView ad = {});
tl::expected<void, CryptoError> xchacha_open_in_place(ByteView key32, ByteView nonce24,
                                                      std::span<std::uint8_t> buffer, ByteView ad = {});

// The same cipher computed piece by piece, for data streamed through in
// chunks: feeding a message in any split gives exactly the bytes and the tag of
// xchacha_seal / xchacha_open over the whole message without associated data.
// The subkey is HChaCha20 of the key and the first 16 nonce bytes
// (libsodium); ChaCha20-Poly1305 (RFC 8439) under that subkey, with the nonce
// of four zero bytes and the last 8 nonce bytes, runs in OpenSSL, whose vector
// code is several times faster. update() may work in place (out == in).
class XChaChaStream {
 public:
  enum class Direction { Seal, Open };

  // Refuses a wrong key or nonce size, and a cipher OpenSSL can't set up.
  static tl::expected<XChaChaStream, CryptoError> start(Direction direction, ByteView key32, ByteView nonce24);

  XChaChaStream(XChaChaStream&& other) noexcept;
  XChaChaStream& operator=(XChaChaStream&& other) noexcept;
  XChaChaStream(const XChaChaStream&) = delete;
  XChaChaStream& operator=(const XChaChaStream&) = delete;
  ~XChaChaStream();

  // Encrypts (Seal) or decrypts (Open) `in` into `out`, which holds
  // in.size() bytes. Decrypted bytes are unauthenticated until open_finish().
  void update(ByteView in, std::uint8_t* out);
  void update_in_place(std::span<std::uint8_t> bytes) { update(bytes, bytes.data()); }

  // Sealing: the tag over everything fed. Opening: whether `tag16` is the tag
  // of everything fed. Either ends the stream.
  ByteArray<XCHACHA_TAG> seal_finish();
  bool open_finish(ByteView tag16);

 private:
  explicit XChaChaStream(::evp_cipher_ctx_st* ctx, Direction direction) : ctx_(ctx), direction_(direction) {}

  ::evp_cipher_ctx_st* ctx_ = nullptr;
  Direction direction_ = Direction::Seal;
};

// --- Ed25519 ----------------------------------------------------------------

struct Ed25519KeyPair {
  ByteArray<32> public_key;
  SecretArray<32> seed;
};

Ed25519KeyPair ed25519_from_seed(ByteView seed32);
Ed25519KeyPair ed25519_generate();
ByteArray<64> ed25519_sign(const Ed25519KeyPair& key, ByteView message);
// False for a wrong key or signature size, a key that is not a valid point
// and any signature that does not verify.
bool ed25519_verify(ByteView public_key32, ByteView message, ByteView signature64);
// True when the bytes are the canonical encoding of a point on the curve, in
// the prime-order subgroup and not of small order: a key that can verify.
bool ed25519_is_valid_public_key(ByteView public_key32);

// --- X25519 -----------------------------------------------------------------

struct X25519KeyPair {
  ByteArray<32> public_key;
  SecretArray<32> secret;
};

ByteArray<32> x25519_public(ByteView secret32);
X25519KeyPair x25519_generate();
// Refuses wrong sizes and an all-zero result (a low-order peer key, which
// would make the "shared" secret known to everyone).
tl::expected<SecretArray<32>, CryptoError> x25519_shared(ByteView secret32, ByteView peer_public32);

// --- Hashes and key derivation ----------------------------------------------

ByteArray<32> sha256(ByteView data);
// Any key length (keys longer than the block are hashed first, as HMAC says).
ByteArray<32> hmac_sha256(ByteView key, ByteView message);
// HKDF-SHA256 (extract and expand). An empty salt means no salt, which HKDF
// treats as 32 zero bytes. length is 1 to 255 * 32.
tl::expected<SecretBytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                   std::size_t length);
// The same into a buffer of the wanted length (1 to 255 * 32 bytes), for
// callers on a hot path that keep the output in a secret of their own. On
// failure the buffer holds zeros.
tl::expected<void, CryptoError> hkdf_sha256_into(ByteView ikm, ByteView salt, ByteView info,
                                                 std::span<std::uint8_t> out);

// --- Argon2id (version 0x13) ------------------------------------------------

struct Argon2Params {
  std::uint32_t memory_kib = 65536;
  std::uint32_t passes = 3;
  std::uint32_t lanes = 1;
};

// Errors carry Argon2's own wording, e.g. "memory cost is too small",
// "time cost is too small", "not enough threads", "too many threads",
// "salt is too short", "output is too short". Callers bound the parameters
// they read from files before calling: memory_kib is allocated as given.
tl::expected<SecretBytes, CryptoError> argon2id(std::string_view password, ByteView salt,
                                                const Argon2Params& params, std::size_t out_len = 32);
// The full form with Argon2's optional secret key and associated data (both
// empty in argon2id above).
tl::expected<SecretBytes, CryptoError> argon2id_keyed(ByteView password, ByteView salt,
                                                      ByteView secret, ByteView associated_data,
                                                      const Argon2Params& params,
                                                      std::size_t out_len = 32);

// --- Comparison -------------------------------------------------------------

// Compares in time that depends only on the lengths; different lengths are
// unequal.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace vorn::util
