/*
 * Wraps libsodium, OpenSSL and libargon2 behind functions that check sizes, run the primitive and
 * turn the C result into a value, an abort or a CryptoError. Functions that return a plain value
 * abort on a wrong key size, while those that return tl::expected report it. Secret material sits
 * in SecretBytes or SecretArray, which clear themselves on every way out of a scope. XChaChaStream
 * has a fixed order of calls: start(), any number of update() calls, then one finish call that
 * frees the cipher context. The only state shared between calls is the one-time libsodium setup
 * and the fetched HKDF algorithm, both held in function-local statics.
 */
#include "util/crypto.hpp"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>
#include <utility>

namespace vorn::util {

namespace {

// libsodium must be initialised once before use (it picks implementations and
// opens the random source); a function-local static makes that thread-safe.
void ensure_sodium() {
  // sodium_init returns 0 the first time, 1 if the library was already initialised and -1 on
  // failure, so both 0 and 1 count as ready.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fputs("vorn: libsodium could not be initialised\n", stderr);
    std::abort();
  }
}

// A wrong key size where no error can be returned: stop rather than compute
// with a wrong key. The text names the function, never the data.
[[noreturn]] void size_violation(const char* what) {
  std::fprintf(stderr, "vorn: %s\n", what);
  std::abort();
}

// The C functions take fixed-size keys as bare pointers and read the full length whatever the view
// holds, so this check has to come before such a call.
void require_size(ByteView v, std::size_t n, const char* what) {
  if (v.size() != n) size_violation(what);
}

// The C libraries accept a null pointer only with some functions; an empty
// view may carry one, so hand them a valid address instead.
const std::uint8_t* ptr(ByteView v) {
  // Static, so the address stays valid after the return. It is passed on together with a length of
  // 0, so the byte itself is not part of any input.
  static const std::uint8_t none = 0;
  return v.empty() ? &none : v.data();
}

CryptoError error(std::string message) { return CryptoError{std::move(message)}; }

}  // namespace

// --- Secrets ----------------------------------------------------------------

void detail::secure_zero(void* data, std::size_t size) noexcept {
  // The size test lets a null pointer through as long as the size is 0, as with an empty buffer.
  if (size != 0) sodium_memzero(data, size);
}

// The trailing parentheses make new[] zero the bytes; the Unfilled constructor below leaves them
// out on purpose.
SecretBytes::SecretBytes(std::size_t n) : data_(new std::uint8_t[n]()), size_(n) {}

// Delegates first, so the buffer and size_ are in place before the copy starts.
SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

// The contents are indeterminate until written, so the caller has to fill all n bytes, or
// truncate() to the part it filled, before reading through view().
SecretBytes::SecretBytes(std::size_t n, Unfilled) : data_(new std::uint8_t[n]), size_(n) {}

SecretBytes SecretBytes::unfilled(std::size_t n) { return SecretBytes(n, Unfilled{}); }

// The tail must be cleared here because wipe() covers only size_ bytes. With 32 bytes cut to 20,
// bytes 20 to 31 are zeroed now and the destructor later clears bytes 0 to 19. The allocation
// keeps its size, and an n at or above size_ changes nothing.
void SecretBytes::truncate(std::size_t n) noexcept {
  if (n >= size_) return;
  detail::secure_zero(data_.get() + n, size_ - n);
  size_ = n;
}

SecretBytes::~SecretBytes() { wipe(); }

// Moving the pointer leaves the source null; its size is set to 0 with it so that view() on the
// source is an empty view and not a null pointer with a length.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Has to run before the pointer is replaced: the unique_ptr assignment alone would free the
    // old buffer with the secret still in it.
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Zeroes before freeing, since the memory can't be touched afterwards. It may be called again or
// on a moved-from object, where data_ is null and nothing is cleared.
void SecretBytes::wipe() noexcept {
  if (data_) detail::secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

// --- Random -----------------------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

// The inner call picks the span overload, which also handles n == 0 by leaving the empty buffer
// alone.
Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_bytes(out);
  return out;
}

// --- XChaCha20-Poly1305 -----------------------------------------------------

static_assert(XCHACHA_KEY == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
// The header gives these sizes as plain numbers and does not include libsodium; a mismatch with
// the library stops the build here.
static_assert(XCHACHA_NONCE == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
static_assert(XCHACHA_TAG == crypto_aead_xchacha20poly1305_ietf_ABYTES);

// The nonce is the caller's responsibility: using one twice under the same key breaks both the
// secrecy and the authentication of this cipher. Nothing here records which nonces were used.
Bytes xchacha_seal(ByteView key32, ByteView nonce24, ByteView plaintext, ByteView ad) {
  ensure_sodium();
  require_size(key32, XCHACHA_KEY, "xchacha_seal: the key must be 32 bytes");
  require_size(nonce24, XCHACHA_NONCE, "xchacha_seal: the nonce must be 24 bytes");
  // The cipher adds no padding, so the output is the plaintext length plus the tag: 5 bytes of
  // plaintext give 21 bytes, and an empty plaintext gives the 16-byte tag alone.
  Bytes out(plaintext.size() + XCHACHA_TAG);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, ptr(plaintext), plaintext.size(),
                                             ptr(ad), ad.size(), nullptr, nonce24.data(),
                                             key32.data());
  out.resize(static_cast<std::size_t>(written));
  return out;
}

tl::expected<SecretBytes, CryptoError> xchacha_open(ByteView key32, ByteView nonce24,
                                                    ByteView ciphertext, ByteView ad) {
  ensure_sodium();
  if (key32.size() != XCHACHA_KEY) return tl::unexpected(error("the key must be 32 bytes"));
  if (nonce24.size() != XCHACHA_NONCE) return tl::unexpected(error("the nonce must be 24 bytes"));
  // Guards the subtraction below, which is unsigned: 15 - 16 would wrap to a huge size. Exactly 16
  // bytes is accepted and stands for an empty plaintext with its tag.
  if (ciphertext.size() < XCHACHA_TAG) return tl::unexpected(error("the ciphertext is too short"));
  SecretBytes out(ciphertext.size() - XCHACHA_TAG);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                 ciphertext.size(), ptr(ad), ad.size(),
                                                 nonce24.data(), key32.data()) != 0) {
    // One message covers a wrong key, nonce, tag, ciphertext or associated data, because the tag
    // check can't tell them apart. The output buffer is wiped as it goes out of scope.
    return tl::unexpected(error("decryption failed"));
  }
  return out;
}

void xchacha_seal_in_place(ByteView key32, ByteView nonce24, std::span<std::uint8_t> buffer, ByteView ad) {
  ensure_sodium();
  require_size(key32, XCHACHA_KEY, "xchacha_seal_in_place: the key must be 32 bytes");
  require_size(nonce24, XCHACHA_NONCE, "xchacha_seal_in_place: the nonce must be 24 bytes");
  // Checked before buffer.size() - XCHACHA_TAG is computed, which would wrap below zero. The last
  // 16 bytes are overwritten by the tag, so they must not hold plaintext.
  if (buffer.size() < XCHACHA_TAG) size_violation("xchacha_seal_in_place: no room for the tag");
  // libsodium encrypts in place when the output starts where the input does.
  crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data(), nullptr, buffer.data(), buffer.size() - XCHACHA_TAG,
                                             ptr(ad), ad.size(), nullptr, nonce24.data(), key32.data());
}

tl::expected<void, CryptoError> xchacha_open_in_place(ByteView key32, ByteView nonce24,
                                                      std::span<std::uint8_t> buffer, ByteView ad) {
  ensure_sodium();
  if (key32.size() != XCHACHA_KEY) return tl::unexpected(error("the key must be 32 bytes"));
  if (nonce24.size() != XCHACHA_NONCE) return tl::unexpected(error("the nonce must be 24 bytes"));
  if (buffer.size() < XCHACHA_TAG) return tl::unexpected(error("the ciphertext is too short"));
  // The tag is checked before anything is decrypted; on failure libsodium
  // clears the plaintext part.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(buffer.data(), nullptr, nullptr, buffer.data(), buffer.size(),
                                                 ptr(ad), ad.size(), nonce24.data(), key32.data()) != 0) {
    return tl::unexpected(error("decryption failed"));
  }
  return {};
}

// --- XChaCha20-Poly1305, streamed -----------------------------------------

tl::expected<XChaChaStream, CryptoError> XChaChaStream::start(Direction direction, ByteView key32,
                                                              ByteView nonce24) {
  ensure_sodium();
  if (key32.size() != XCHACHA_KEY) return tl::unexpected(error("the key must be 32 bytes"));
  if (nonce24.size() != XCHACHA_NONCE) return tl::unexpected(error("the nonce must be 24 bytes"));

  // Only needed until the init call, because the cipher context keeps its own copy of the key;
  // this one is cleared on return.
  SecretArray<32> subkey;
  // Reads only the first 16 bytes of the nonce. The null last argument selects the standard ChaCha
  // constant.
  crypto_core_hchacha20(subkey.data(), nonce24.data(), key32.data(), nullptr);
  ByteArray<12> iv{};
  // Nonce bytes 16 to 23 land in iv[4] to iv[11]; iv[0] to iv[3] stay zero from the initialiser.
  // Together with the 16 bytes used above, each nonce byte is used once.
  std::copy(nonce24.begin() + 16, nonce24.end(), iv.begin() + 4);

  // The stream takes ownership of the context at once, so the error returns below free it through
  // the destructor, which also accepts a null context.
  XChaChaStream stream(EVP_CIPHER_CTX_new(), direction);
  if (stream.ctx_ == nullptr) return tl::unexpected(error("the cipher could not be set up"));
  // The 32-byte subkey and 12-byte IV are this cipher's default lengths, so no control call is
  // needed to set them.
  const int ready = direction == Direction::Seal
                        ? EVP_EncryptInit_ex(stream.ctx_, EVP_chacha20_poly1305(), nullptr, subkey.data(), iv.data())
                        : EVP_DecryptInit_ex(stream.ctx_, EVP_chacha20_poly1305(), nullptr, subkey.data(), iv.data());
  if (ready != 1) return tl::unexpected(error("the cipher could not be set up"));
  return stream;
}

// A null ctx_ marks a stream that has ended or been moved from. update() and both finish functions
// abort on it, so the source can only be destroyed or assigned to.
XChaChaStream::XChaChaStream(XChaChaStream&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), direction_(other.direction_) {}

XChaChaStream& XChaChaStream::operator=(XChaChaStream&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);  // clears the key schedule
    ctx_ = std::exchange(other.ctx_, nullptr);
    direction_ = other.direction_;
  }
  return *this;
}

XChaChaStream::~XChaChaStream() { EVP_CIPHER_CTX_free(ctx_); }

// The cipher context carries the keystream position and the running tag from call to call, so
// pieces must be fed in message order. Empty input does nothing.
void XChaChaStream::update(ByteView in, std::uint8_t* out) {
  if (ctx_ == nullptr) size_violation("XChaChaStream: update after the end");
  // 2^30 stays below the int limit of 2^31 - 1. An input of 2.5 GiB goes through as pieces of 1
  // GiB, 1 GiB and 0.5 GiB.
  constexpr std::size_t PIECE = std::size_t{1} << 30;  // OpenSSL counts in int
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t n = std::min(PIECE, in.size() - done);
    int written = 0;
    const int ok = direction_ == Direction::Seal
                       ? EVP_EncryptUpdate(ctx_, out + done, &written, in.data() + done, static_cast<int>(n))
                       : EVP_DecryptUpdate(ctx_, out + done, &written, in.data() + done, static_cast<int>(n));
    // A stream cipher turns every byte over at once; anything else is a
    // broken library, not bad input.
    if (ok != 1 || static_cast<std::size_t>(written) != n) size_violation("XChaChaStream: the cipher failed");
    done += n;
  }
}

ByteArray<XCHACHA_TAG> XChaChaStream::seal_finish() {
  if (ctx_ == nullptr || direction_ != Direction::Seal) size_violation("XChaChaStream: not sealing");
  ByteArray<XCHACHA_TAG> tag{};
  int written = 0;
  // The final step produces no further bytes for a stream cipher, but the call still takes an
  // output pointer.
  std::uint8_t none[1];
  // The order matters: the tag is complete only after the final call, so it can't be read before
  // it.
  if (EVP_EncryptFinal_ex(ctx_, none, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    size_violation("XChaChaStream: the cipher failed");
  }
  // Frees the context and leaves ctx_ null in one step, so the destructor doesn't free it again
  // and a second finish aborts.
  EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
  return tag;
}

// A false result means that everything update() wrote for this stream must be discarded, since it
// was handed out before the tag was known.
bool XChaChaStream::open_finish(ByteView tag16) {
  if (ctx_ == nullptr || direction_ != Direction::Open) size_violation("XChaChaStream: not opening");
  bool authentic = false;
  // A tag of the wrong size skips the check and leaves the result false; the stream still ends
  // below.
  if (tag16.size() == XCHACHA_TAG) {
    ByteArray<XCHACHA_TAG> tag{};
    // The control call takes a non-const pointer, so it gets a local copy. The expected tag must
    // be set before the final call, which does the comparison.
    std::copy(tag16.begin(), tag16.end(), tag.begin());
    int written = 0;
    std::uint8_t none[1];
    // OpenSSL compares the tags in constant time.
    authentic = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1 &&
                EVP_DecryptFinal_ex(ctx_, none, &written) == 1;
  }
  EVP_CIPHER_CTX_free(std::exchange(ctx_, nullptr));
  return authentic;
}

// --- Ed25519 ----------------------------------------------------------------

Ed25519KeyPair ed25519_from_seed(ByteView seed32) {
  ensure_sodium();
  require_size(seed32, crypto_sign_SEEDBYTES, "ed25519_from_seed: the seed must be 32 bytes");
  // The conversion to a fixed-size span requires exactly 32 bytes, which the check above has
  // ensured.
  Ed25519KeyPair key{{}, SecretArray<32>(std::span<const std::uint8_t, 32>(seed32))};
  // libsodium's 64-byte secret key is the seed followed by the public key. Only the seed is kept
  // in the pair; this expanded form is cleared on return.
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  crypto_sign_seed_keypair(key.public_key.data(), expanded.data(), key.seed.data());
  return key;
}

Ed25519KeyPair ed25519_generate() {
  SecretArray<32> seed;
  random_bytes(std::span<std::uint8_t>(seed.data(), seed.size()));
  // from_seed makes its own copy of the seed, and the local one is cleared on return.
  return ed25519_from_seed(seed.view());
}

ByteArray<64> ed25519_sign(const Ed25519KeyPair& key, ByteView message) {
  ensure_sodium();
  ByteArray<32> public_key;
  SecretArray<crypto_sign_SECRETKEYBYTES> expanded;
  // Derives the whole key pair from the seed again for each signature. key.public_key is not read,
  // so the signature belongs to the seed's public key whatever that field holds.
  crypto_sign_seed_keypair(public_key.data(), expanded.data(), key.seed.data());
  ByteArray<64> signature;
  crypto_sign_detached(signature.data(), nullptr, ptr(message), message.size(), expanded.data());
  return signature;
}

bool ed25519_verify(ByteView public_key32, ByteView message, ByteView signature64) {
  ensure_sodium();
  // The library reads 32 and 64 bytes through bare pointers, so other sizes are turned away before
  // the call.
  if (public_key32.size() != crypto_sign_PUBLICKEYBYTES || signature64.size() != crypto_sign_BYTES) {
    return false;
  }
  return crypto_sign_verify_detached(signature64.data(), ptr(message), message.size(),
                                     public_key32.data()) == 0;
}

bool ed25519_is_valid_public_key(ByteView public_key32) {
  ensure_sodium();
  if (public_key32.size() != crypto_core_ed25519_BYTES) return false;
  return crypto_core_ed25519_is_valid_point(public_key32.data()) == 1;
}

// --- X25519 -----------------------------------------------------------------

ByteArray<32> x25519_public(ByteView secret32) {
  ensure_sodium();
  require_size(secret32, crypto_scalarmult_SCALARBYTES, "x25519_public: the secret must be 32 bytes");
  ByteArray<32> public_key;
  crypto_scalarmult_base(public_key.data(), secret32.data());
  return public_key;
}

X25519KeyPair x25519_generate() {
  X25519KeyPair key{};
  random_bytes(std::span<std::uint8_t>(key.secret.data(), key.secret.size()));
  // The secret must be filled first, as the public key is computed from it.
  key.public_key = x25519_public(key.secret.view());
  return key;
}

tl::expected<SecretArray<32>, CryptoError> x25519_shared(ByteView secret32, ByteView peer_public32) {
  ensure_sodium();
  if (secret32.size() != crypto_scalarmult_SCALARBYTES) {
    return tl::unexpected(error("the secret key must be 32 bytes"));
  }
  if (peer_public32.size() != crypto_scalarmult_BYTES) {
    return tl::unexpected(error("the public key must be 32 bytes"));
  }
  // Both sides reach the same value from their own secret and the other's public key. It is a raw
  // curve coordinate and not uniformly random, so it is normally passed through a key derivation
  // such as hkdf_sha256 before use as a key.
  SecretArray<32> shared;
  // libsodium already fails on an all-zero result; the second test keeps
  // that guarantee independent of the library version.
  if (crypto_scalarmult(shared.data(), secret32.data(), peer_public32.data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size())) {
    return tl::unexpected(error("the key exchange produced an all-zero secret"));
  }
  return shared;
}

// --- Hashes and key derivation ----------------------------------------------

ByteArray<32> sha256(ByteView data) {
  ensure_sodium();
  ByteArray<32> digest;
  crypto_hash_sha256(digest.data(), ptr(data), data.size());
  return digest;
}

ByteArray<32> hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, ptr(key), key.size());
  crypto_auth_hmacsha256_update(&state, ptr(message), message.size());
  ByteArray<32> mac;
  crypto_auth_hmacsha256_final(&state, mac.data());
  // The state holds values derived from the key, and as a plain struct it doesn't clear itself.
  sodium_memzero(&state, sizeof state);
  return mac;
}

namespace {

// OpenSSL looks algorithms up by name in its provider tables, which costs
// more than a short derivation itself: fetch HKDF once per process. The
// fetched algorithm is reference-counted and safe to share between threads;
// it is kept until the process ends.
EVP_KDF* hkdf_algorithm() {
  // Initialised by the first caller, with others waiting for it. A null result is kept as well,
  // which is why the caller tests it on each call.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

}  // namespace

tl::expected<void, CryptoError> hkdf_sha256_into(ByteView ikm, ByteView salt, ByteView info,
                                                 std::span<std::uint8_t> out) {
  // The expand step numbers its 32-byte blocks with a single byte starting at 1, hence at most 255
  // blocks, or 8160 bytes. An output of 33 bytes takes two blocks.
  if (out.empty() || out.size() > 255 * 32) {
    return tl::unexpected(error("HKDF-SHA256 output length must be between 1 and 8160 bytes"));
  }
  EVP_KDF* kdf = hkdf_algorithm();
  if (kdf == nullptr) return tl::unexpected(error("HKDF is not available"));
  // The context holds the state of one derivation, so each call makes its own and only the
  // algorithm is shared. The unique_ptr frees it on each return below.
  const std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf), &EVP_KDF_CTX_free);
  if (!ctx) return tl::unexpected(error("HKDF could not be set up"));

  // OSSL_PARAM uses one non-const pointer type for both input and output; the derivation only
  // reads these, so the cast doesn't lead to a write.
  auto octets = [](const char* name, ByteView v) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(ptr(v)), v.size());
  };
  // Room for digest, key, salt, info and the end marker. Another parameter needs a larger array.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  // A length of 0 tells OpenSSL to measure the string itself. No mode is given, so the default of
  // extract followed by expand applies.
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // OpenSSL 3.0 fails on a zero-length salt parameter; leaving it out gives
  // HKDF's default, the same as an empty salt.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  // Leaving info out means the same to HKDF as an empty one.
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  // The marker goes right after the last entry used: with neither salt nor info it is params[2],
  // and the unset entries behind it are not read.
  params[n] = OSSL_PARAM_construct_end();

  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // A failed derivation may have written part of the output, so it is cleared before the error
    // goes back.
    detail::secure_zero(out.data(), out.size());
    return tl::unexpected(error("HKDF-SHA256 failed"));
  }
  return {};
}

tl::expected<SecretBytes, CryptoError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                                   std::size_t length) {
  // Tested before the allocation, so an oversized length is refused without reserving memory for
  // it.
  if (length == 0 || length > 255 * 32) {
    return tl::unexpected(error("HKDF-SHA256 output length must be between 1 and 8160 bytes"));
  }
  SecretBytes out(length);
  if (auto derived = hkdf_sha256_into(ikm, salt, info, std::span<std::uint8_t>(out.data(), out.size())); !derived) {
    return tl::unexpected(std::move(derived.error()));
  }
  return out;
}

// --- Argon2id ---------------------------------------------------------------

namespace {

// The wording of Argon2's parameter errors as the application shows them.
std::string argon2_message(int code) {
  // Serves both the checks made before the call and the codes argon2_ctx returns, so a problem
  // reads the same wherever it is found. Lane and thread errors share their wording, and codes not
  // listed use the library's own text.
  switch (code) {
    case ARGON2_OUTPUT_TOO_SHORT: return "output is too short";
    case ARGON2_OUTPUT_TOO_LONG: return "output is too long";
    case ARGON2_PWD_TOO_LONG: return "password is too long";
    case ARGON2_SALT_TOO_SHORT: return "salt is too short";
    case ARGON2_SALT_TOO_LONG: return "salt is too long";
    case ARGON2_SECRET_TOO_LONG: return "secret is too long";
    case ARGON2_AD_TOO_LONG: return "associated data is too long";
    case ARGON2_TIME_TOO_SMALL: return "time cost is too small";
    case ARGON2_TIME_TOO_LARGE: return "time cost is too large";
    case ARGON2_MEMORY_TOO_LITTLE: return "memory cost is too small";
    case ARGON2_MEMORY_TOO_MUCH: return "memory cost is too large";
    case ARGON2_LANES_TOO_FEW:
    case ARGON2_THREADS_TOO_FEW: return "not enough threads";
    case ARGON2_LANES_TOO_MANY:
    case ARGON2_THREADS_TOO_MANY: return "too many threads";
    case ARGON2_MEMORY_ALLOCATION_ERROR: return "not enough memory";
    default: return argon2_error_message(code);
  }
}

}  // namespace

tl::expected<SecretBytes, CryptoError> argon2id(std::string_view password, ByteView salt,
                                                const Argon2Params& params, std::size_t out_len) {
  return argon2id_keyed(as_bytes(password), salt, {}, {}, params, out_len);
}

tl::expected<SecretBytes, CryptoError> argon2id_keyed(ByteView password, ByteView salt,
                                                      ByteView secret, ByteView associated_data,
                                                      const Argon2Params& params,
                                                      std::size_t out_len) {
  constexpr std::size_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  // Parameters first, in the order Argon2 checks them, so that a bad setting
  // is named before any input length.
  if (params.memory_kib < ARGON2_MIN_MEMORY) return tl::unexpected(error(argon2_message(ARGON2_MEMORY_TOO_LITTLE)));
  if (params.passes < ARGON2_MIN_TIME) return tl::unexpected(error(argon2_message(ARGON2_TIME_TOO_SMALL)));
  if (params.lanes < ARGON2_MIN_LANES) return tl::unexpected(error(argon2_message(ARGON2_LANES_TOO_FEW)));
  if (params.lanes > ARGON2_MAX_LANES) return tl::unexpected(error(argon2_message(ARGON2_LANES_TOO_MANY)));
  // Argon2 needs at least 8 KiB for each lane. With 4 lanes, 31 KiB gives 31 / 8 = 3 and is
  // refused, while 32 KiB gives 4 and passes.
  if (params.memory_kib / 8 < params.lanes) return tl::unexpected(error(argon2_message(ARGON2_MEMORY_TOO_LITTLE)));
  if (out_len < ARGON2_MIN_OUTLEN) return tl::unexpected(error(argon2_message(ARGON2_OUTPUT_TOO_SHORT)));
  // The context stores lengths in 32 bits, so these limits keep the casts below from cutting a
  // length short: 2^32 + 16 would become 16. A salt that is too short is not tested here;
  // argon2_ctx reports it.
  if (out_len > U32_MAX) return tl::unexpected(error(argon2_message(ARGON2_OUTPUT_TOO_LONG)));
  if (password.size() > U32_MAX) return tl::unexpected(error(argon2_message(ARGON2_PWD_TOO_LONG)));
  if (salt.size() > U32_MAX) return tl::unexpected(error(argon2_message(ARGON2_SALT_TOO_LONG)));
  if (secret.size() > U32_MAX) return tl::unexpected(error(argon2_message(ARGON2_SECRET_TOO_LONG)));
  if (associated_data.size() > U32_MAX) return tl::unexpected(error(argon2_message(ARGON2_AD_TOO_LONG)));

  // Threads only spread the work; the result depends on the lanes alone.
  const std::uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Wiped by its destructor if the call below fails.
  SecretBytes out(out_len);
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out_len);
  // libargon2 writes through these only with ARGON2_FLAG_CLEAR_PASSWORD /
  // ARGON2_FLAG_CLEAR_SECRET, which are not set.
  ctx.pwd = const_cast<std::uint8_t*>(password.empty() ? nullptr : password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  // Argon2 accepts a null pointer when its length is 0, so empty inputs are passed as null here
  // instead of going through ptr().
  ctx.salt = const_cast<std::uint8_t*>(salt.empty() ? nullptr : salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.empty() ? nullptr : secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(associated_data.empty() ? nullptr : associated_data.data());
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // At least 1, since lanes was checked above. With 4 lanes on 2 cores, 2 threads work through the
  // 4 lanes and the result is the same as with 4 threads.
  ctx.threads = std::min(params.lanes, cores);
  // Part of the computation: another version gives different output for the same inputs, so keys
  // derived earlier would no longer match.
  ctx.version = ARGON2_VERSION_13;
  // Null callbacks make the library allocate and free its working memory itself.
  ctx.allocate_cbk = nullptr;
  ctx.free_cbk = nullptr;
  ctx.flags = ARGON2_DEFAULT_FLAGS;

  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return tl::unexpected(error(argon2_message(rc)));
  return out;
}

// --- Comparison -------------------------------------------------------------

bool constant_time_equal(ByteView a, ByteView b) {
  ensure_sodium();
  if (a.size() != b.size()) return false;
  // Two empty views are equal; returning here also keeps their possibly null pointers away from
  // the library.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorn::util
