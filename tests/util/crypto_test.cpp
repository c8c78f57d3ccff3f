/*
 * Tests the cryptographic wrappers: secret containers, random bytes, XChaCha20-Poly1305 in
 * one-shot, in-place and streamed form, Ed25519, X25519, SHA-256, HMAC, HKDF and Argon2id.
 * Deterministic functions are held to literal vectors. The cipher tests draw fresh random keys and
 * nonces and compare the forms with one another, with xchacha_seal as the reference for the
 * in-place and streamed ones. Most groups also give inputs of a wrong size or with a changed bit,
 * which must come back as an error or false.
 */
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vorn::util;

// Reads two digits at a time; the bound i + 1 < size ignores an odd last digit. std::stoi throws
// when a pair does not start with a number, so a badly mistyped vector stops the test.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Own helper, so that the expected values here do not depend on the hex codec of the library.
std::string to_hex(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

Bytes repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

// --- Secrets and random -----------------------------------------------------

TEST(SecretBytes, MoveEmptiesTheSourceAndCloneCopies) {
  SecretBytes a(as_bytes("secret"));
  // The clone is made before the move, and its contents are checked after it, which shows that it
  // has storage of its own.
  SecretBytes copy = a.clone();
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(as_chars(b.view()), "secret");
  EXPECT_EQ(as_chars(copy.view()), "secret");
  // Assigning over a SecretBytes that holds data replaces contents and length: the six bytes of
  // "secret" give way to three zero bytes.
  b = SecretBytes(3);
  EXPECT_EQ(to_hex(b.view()), "000000");

  // The temporary Bytes lives until the end of this statement, so the constructor has to copy the
  // four bytes, not keep the span.
  SecretArray<4> s(std::span<const std::uint8_t, 4>(Bytes{1, 2, 3, 4}.data(), 4));
  SecretArray<4> t = std::move(s);
  EXPECT_EQ(to_hex(t.view()), "01020304");
  // A fixed-size array cannot become empty, so the moved-from one is zeroed and no second copy of
  // the secret stays behind.
  EXPECT_EQ(to_hex(s.view()), "00000000");  // NOLINT(bugprone-use-after-move)
}

TEST(RandomBytes, FillsAndDiffers) {
  const Bytes a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 bytes would have a chance of 1 in 2^256, so a match means the generator
  // is broken, not that the test was unlucky.
  EXPECT_NE(a, b);
  EXPECT_NE(random_array<32>(), random_array<32>());
  EXPECT_TRUE(random_bytes(0).empty());
}

TEST(ConstantTimeEqual, ComparesContentsAndLength) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_TRUE(constant_time_equal({}, {}));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  // Different lengths compare as unequal even where the shorter input is a prefix of the longer.
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
}

// --- XChaCha20-Poly1305 -----------------------------------------------------

TEST(XChaCha, RoundTripsWithAndWithoutAssociatedData) {
  const auto key = random_array<XCHACHA_KEY>();
  const auto nonce = random_array<XCHACHA_NONCE>();
  // The empty text leaves a message that is nothing but its tag, and the last one, at 67 bytes,
  // runs into a second 64-byte cipher block.
  for (std::string_view text : {"", "hello", "a longer message that spans more than one block of sixty-four bytes"}) {
    const Bytes sealed = xchacha_seal(key, nonce, as_bytes(text));
    EXPECT_EQ(sealed.size(), text.size() + XCHACHA_TAG);
    const auto opened = xchacha_open(key, nonce, sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(as_chars(opened->view()), text);

    const Bytes bound = xchacha_seal(key, nonce, as_bytes(text), as_bytes("header"));
    const auto with_ad = xchacha_open(key, nonce, bound, as_bytes("header"));
    ASSERT_TRUE(with_ad.has_value());
    EXPECT_EQ(as_chars(with_ad->view()), text);
    // The associated data is not stored in the sealed bytes but it is covered by the tag, so the
    // reader must supply the same "header"; leaving it out fails like any tampering.
    EXPECT_FALSE(xchacha_open(key, nonce, bound).has_value());
  }
}

TEST(XChaCha, RefusesTamperingAndBadSizes) {
  const auto key = random_array<XCHACHA_KEY>();
  const auto nonce = random_array<XCHACHA_NONCE>();
  const Bytes sealed = xchacha_seal(key, nonce, as_bytes("attack at dawn"), as_bytes("ad"));

  // The message is 14 bytes long, so index 0 lies in the ciphertext and the last index in the tag
  // behind it.
  for (std::size_t i : {std::size_t{0}, sealed.size() - 1}) {  // a ciphertext byte, a tag byte
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(xchacha_open(key, nonce, bad, as_bytes("ad")).has_value()) << "byte " << i;
  }
  auto other_key = key;
  other_key[0] ^= 0x80;
  EXPECT_FALSE(xchacha_open(other_key, nonce, sealed, as_bytes("ad")).has_value());
  auto other_nonce = nonce;
  // Byte 23 is the last of the nonce. XChaCha uses the first 16 bytes to derive a subkey and the
  // last 8 in the stream itself, so this change reaches the second step.
  other_nonce[23] ^= 0x01;
  EXPECT_FALSE(xchacha_open(key, other_nonce, sealed, as_bytes("ad")).has_value());
  EXPECT_FALSE(xchacha_open(key, nonce, sealed, as_bytes("ae")).has_value());
  // With one byte missing, the last 16 bytes taken as the tag begin one place too early, with a
  // ciphertext byte, and cannot match.
  EXPECT_FALSE(xchacha_open(key, nonce, ByteView(sealed).first(sealed.size() - 1), as_bytes("ad")).has_value());

  // Input shorter than a tag cannot be split at all, so it gets its own message instead of a
  // failed authentication.
  const auto short_input = xchacha_open(key, nonce, ByteView(sealed).first(XCHACHA_TAG - 1));
  ASSERT_FALSE(short_input.has_value());
  EXPECT_EQ(short_input.error().display(), "the ciphertext is too short");
  EXPECT_FALSE(xchacha_open(ByteView(key).first(31), nonce, sealed).has_value());
  EXPECT_FALSE(xchacha_open(key, ByteView(nonce).first(12), sealed).has_value());
}

TEST(XChaCha, InPlaceMatchesTheCopyingForms) {
  const auto key = random_array<XCHACHA_KEY>();
  const auto nonce = random_array<XCHACHA_NONCE>();
  for (std::string_view text : {"", "attack at dawn"}) {
    Bytes buffer(text.begin(), text.end());
    // The in-place form takes a single buffer for message and tag: the caller puts the text in
    // front and leaves XCHACHA_TAG bytes of room at the end.
    buffer.resize(text.size() + XCHACHA_TAG);
    xchacha_seal_in_place(key, nonce, buffer, as_bytes("ad"));
    EXPECT_EQ(buffer, xchacha_seal(key, nonce, as_bytes(text), as_bytes("ad")));

    // A copy is damaged because a refused open wipes its buffer; the original is still needed for
    // the successful open below.
    Bytes tampered = buffer;
    tampered.back() ^= 0x01;
    EXPECT_FALSE(xchacha_open_in_place(key, nonce, tampered, as_bytes("ad")).has_value());
    // After a refusal the message part must read as zeros, so a caller who ignores the error finds
    // neither plaintext nor ciphertext there.
    EXPECT_EQ(Bytes(tampered.begin(), tampered.end() - XCHACHA_TAG), Bytes(text.size(), 0));  // nothing exposed

    ASSERT_TRUE(xchacha_open_in_place(key, nonce, buffer, as_bytes("ad")).has_value());
    // The plaintext takes the front of the buffer. The buffer does not shrink, so the caller has
    // to cut off the tag's bytes.
    EXPECT_EQ(as_chars(ByteView(buffer).first(text.size())), text);
  }
  Bytes too_short(XCHACHA_TAG - 1);
  EXPECT_EQ(xchacha_open_in_place(key, nonce, too_short).error().display(), "the ciphertext is too short");
}

// The streamed cipher gives the bytes of libsodium's one-shot functions for
// every length and every way of cutting the message into pieces.
TEST(XChaChaStream, MatchesTheOneShotCipherByteForByte) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  // The sizes lie around the 16-byte block of Poly1305, the 64-byte block of ChaCha20, 4 KiB and 1
  // MiB, where code that carries a partial block from one call to the next tends to go wrong.
  const std::vector<std::size_t> sizes = {0, 1, 15, 16, 63, 64, 65, 127, 128, 129, 4095, 4096, 4097,
                                          MIB - 1, MIB, MIB + 1, 2 * MIB + 17, 5 * MIB + 3};
  const std::vector<std::size_t> pieces = {MIB, 64 * 1024 + 1, 4096, 1000, 7};
  std::size_t seed = 0;
  for (const std::size_t size : sizes) {
    const auto key = random_array<XCHACHA_KEY>();
    const auto nonce = random_array<XCHACHA_NONCE>();
    const Bytes message = random_bytes(size);
    const Bytes expected = xchacha_seal(key, nonce, message);
    // Tiny pieces only for small messages: the test stays quick.
    const std::size_t piece = pieces[seed++ % pieces.size()];
    // Piece sizes rotate with the message sizes, and messages over 64 KiB get at least 4096: the 1
    // MiB message is the fifteenth, draws the piece size 7, and runs with 4096 instead.
    const std::size_t step = size > 64 * 1024 ? std::max(piece, std::size_t{4096}) : piece;
    SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(step));

    auto sealer = XChaChaStream::start(XChaChaStream::Direction::Seal, key, nonce);
    ASSERT_TRUE(sealer.has_value());
    Bytes sealed(size);
    for (std::size_t at = 0; at < size; at += step) {
      const std::size_t n = std::min(step, size - at);
      // Output goes to the same offset as the input, which relies on update() writing exactly as
      // many bytes as it reads, even when a piece ends inside a block.
      sealer->update(ByteView(message).subspan(at, n), sealed.data() + at);
    }
    const auto tag = sealer->seal_finish();
    // Ciphertext followed by the tag is the layout of xchacha_seal, so the two results can be
    // compared whole.
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    ASSERT_EQ(sealed.size(), expected.size());
    EXPECT_TRUE(sealed == expected);

    // Opening in place, in other pieces, gives the message back; a changed
    // tag or ciphertext byte is refused.
    auto opener = XChaChaStream::start(XChaChaStream::Direction::Open, key, nonce);
    ASSERT_TRUE(opener.has_value());
    Bytes opened(expected.begin(), expected.end() - XCHACHA_TAG);
    // One byte more than the sealing step, so the cuts fall in other places: opening must not
    // depend on how the message was cut when it was sealed.
    for (std::size_t at = 0; at < size; at += step + 1) {
      opener->update_in_place(std::span(opened).subspan(at, std::min(step + 1, size - at)));
    }
    // open_finish() receives just the tag, so the plaintext has already been written to the buffer
    // by then. A caller must not act on it before this call returns true.
    EXPECT_TRUE(opener->open_finish(ByteView(expected).last(XCHACHA_TAG)));
    EXPECT_TRUE(opened == message);

    Bytes bad_tag(expected.end() - XCHACHA_TAG, expected.end());
    // The changed byte moves with the message size: 65 changes byte 1 of the tag, 127 changes byte
    // 15.
    bad_tag[size % XCHACHA_TAG] ^= 0x40;
    // Each attempt starts a new stream, since cipher position and authenticator state belong to a
    // single message.
    auto refusing = XChaChaStream::start(XChaChaStream::Direction::Open, key, nonce);
    Bytes scratch(size);
    refusing->update(ByteView(expected).first(size), scratch.data());
    EXPECT_FALSE(refusing->open_finish(bad_tag));
    // An empty message has no ciphertext byte to change, and size - 1 would wrap round to a huge
    // index.
    if (size > 0) {
      Bytes altered(expected.begin(), expected.end() - XCHACHA_TAG);
      altered[size - 1] ^= 0x01;
      auto checking = XChaChaStream::start(XChaChaStream::Direction::Open, key, nonce);
      checking->update_in_place(altered);
      EXPECT_FALSE(checking->open_finish(ByteView(expected).last(XCHACHA_TAG)));
    }
  }
}

TEST(XChaChaStream, RefusesBadSizes) {
  const auto key = random_array<XCHACHA_KEY>();
  const auto nonce = random_array<XCHACHA_NONCE>();
  // Key and nonce sizes are checked in start(), so a stream that exists has had both accepted.
  EXPECT_FALSE(XChaChaStream::start(XChaChaStream::Direction::Seal, ByteView(key).first(31), nonce).has_value());
  EXPECT_FALSE(XChaChaStream::start(XChaChaStream::Direction::Open, key, ByteView(nonce).first(12)).has_value());
  auto opener = XChaChaStream::start(XChaChaStream::Direction::Open, key, nonce);
  ASSERT_TRUE(opener.has_value());
  // The first 15 nonce bytes merely serve as input of the wrong length; a tag one byte short is
  // refused without any ciphertext having been passed.
  EXPECT_FALSE(opener->open_finish(ByteView(nonce).first(15)));
}

// --- Ed25519 ----------------------------------------------------------------

TEST(Ed25519, Rfc8032Test1) {
  const Bytes seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The seed determines the whole key pair, and Ed25519 draws no randomness when signing, so both
  // the public key and the signature can be compared with fixed values.
  const auto key = ed25519_from_seed(seed);
  EXPECT_EQ(to_hex(key.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(to_hex(key.seed.view()), to_hex(seed));
  // This vector signs the empty message, so it also shows that an empty view is accepted by both
  // signing and verifying.
  const auto signature = ed25519_sign(key, {});
  EXPECT_EQ(to_hex(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key.public_key, {}, signature));
}

TEST(Ed25519, VerifyRefusesWhatWasNotSigned) {
  const auto key = ed25519_generate();
  const auto signature = ed25519_sign(key, as_bytes("message"));
  EXPECT_TRUE(ed25519_verify(key.public_key, as_bytes("message"), signature));
  EXPECT_FALSE(ed25519_verify(key.public_key, as_bytes("messagE"), signature));
  auto bad = signature;
  // Byte 10 lies in the first half of the 64-byte signature, which encodes a curve point; the
  // second half is a scalar.
  bad[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(key.public_key, as_bytes("message"), bad));
  EXPECT_FALSE(ed25519_verify(ed25519_generate().public_key, as_bytes("message"), signature));
  // Key and signature arrive as views of any length, so a truncated one has to give false and not
  // be read past its end.
  EXPECT_FALSE(ed25519_verify(ByteView(key.public_key).first(31), as_bytes("message"), signature));
  EXPECT_FALSE(ed25519_verify(key.public_key, as_bytes("message"), ByteView(signature).first(63)));
}

TEST(Ed25519, PublicKeyValidity) {
  EXPECT_TRUE(ed25519_is_valid_public_key(ed25519_generate().public_key));
  EXPECT_TRUE(ed25519_is_valid_public_key(
      from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
  // The encodings are little-endian, so "02" followed by zeros is y = 2. The prime p = 2^255 - 19
  // is written ed, then ff bytes, then 7f: the entry with ec is p - 1, the point of order 2, and
  // the one with ee is p + 1, which would reduce to 1, the identity under a second spelling.
  const std::vector<std::string> refused = {
      // y = 2 is not on the curve.
      "0200000000000000000000000000000000000000000000000000000000000000",
      // The identity and a point of order 2: small order.
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = p + 1: not canonical.
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const auto& hex : refused) EXPECT_FALSE(ed25519_is_valid_public_key(from_hex(hex))) << hex;
  EXPECT_FALSE(ed25519_is_valid_public_key(Bytes(31, 1)));
}

// --- X25519 -----------------------------------------------------------------

TEST(X25519, Rfc7748KeyAgreement) {
  // These scalars are in raw form: the low three bits of the first byte, 0x77, are set, and X25519
  // clears them. The expected public keys come out right only if that step is done.
  const Bytes alice = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes bob = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto alice_public = x25519_public(alice);
  const auto bob_public = x25519_public(bob);
  EXPECT_EQ(to_hex(alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  // Each side combines its own secret with the other's public key. Both calls multiply the base
  // point by the same two scalars, so the results must agree.
  const auto k1 = x25519_shared(alice, bob_public);
  const auto k2 = x25519_shared(bob, alice_public);
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_EQ(to_hex(k1->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(to_hex(k2->view()), to_hex(k1->view()));
}

TEST(X25519, GeneratedPairsAgree) {
  const auto a = x25519_generate(), b = x25519_generate();
  // The generated public key must be the one x25519_public derives from the secret, or the peer
  // would compute a different shared value.
  EXPECT_EQ(a.public_key, x25519_public(a.secret.view()));
  const auto k1 = x25519_shared(a.secret.view(), b.public_key);
  const auto k2 = x25519_shared(b.secret.view(), a.public_key);
  ASSERT_TRUE(k1.has_value() && k2.has_value());
  EXPECT_EQ(to_hex(k1->view()), to_hex(k2->view()));
}

TEST(X25519, RefusesLowOrderPeerKeysAndBadSizes) {
  const auto mine = x25519_generate();
  // u = 0, u = 1 and a point of order 8: each makes the result all zeros
  // whatever the secret.
  for (std::string_view point : {"0000000000000000000000000000000000000000000000000000000000000000",
                                 "0100000000000000000000000000000000000000000000000000000000000000",
                                 "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    const auto shared = x25519_shared(mine.secret.view(), from_hex(point));
    // An all-zero result would be known to anyone, whatever our secret is, so the function must
    // return an error and not a usable key.
    ASSERT_FALSE(shared.has_value()) << point;
    EXPECT_EQ(shared.error().display(), "the key exchange produced an all-zero secret");
  }
  // Each argument in turn is one byte short while the other stays valid, so both length checks are
  // exercised.
  EXPECT_FALSE(x25519_shared(ByteView(mine.secret.view()).first(31), mine.public_key).has_value());
  EXPECT_FALSE(x25519_shared(mine.secret.view(), ByteView(mine.public_key).first(31)).has_value());
}

// --- Hashes and key derivation ----------------------------------------------

TEST(Sha256, KnownAnswers) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256, Rfc4231) {
  EXPECT_EQ(to_hex(hmac_sha256(repeat(0x0b, 20), as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // A four-byte key, shorter than SHA-256's 64-byte block, which HMAC fills up with zeros.
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Case 6: a key longer than the block is hashed first.
  EXPECT_EQ(to_hex(hmac_sha256(repeat(0xaa, 131),
                               as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HkdfSha256, Rfc5869) {
  // Shared by all three derivations below. Each asks for 42 bytes, more than one 32-byte HMAC
  // output, so a second block is computed and cut to 10 bytes.
  const Bytes ikm = repeat(0x0b, 22);
  // Case 1.
  const auto okm = hkdf_sha256(ikm, from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value()) << okm.error().display();
  EXPECT_EQ(to_hex(okm->view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Case 3: empty salt and info.
  const auto unsalted = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(unsalted.has_value()) << unsalted.error().display();
  EXPECT_EQ(to_hex(unsalted->view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // An empty salt is the same as 32 zero bytes.
  const auto zero_salt = hkdf_sha256(ikm, repeat(0, 32), {}, 42);
  ASSERT_TRUE(zero_salt.has_value());
  EXPECT_EQ(to_hex(zero_salt->view()), to_hex(unsalted->view()));
}

TEST(HkdfSha256, EmptyKeyMaterialAndLengthLimits) {
  // HMAC(HMAC(32 zero bytes, ""), 0x01): HKDF of nothing at all.
  const auto from_nothing = hkdf_sha256({}, {}, {}, 32);
  ASSERT_TRUE(from_nothing.has_value());
  EXPECT_EQ(to_hex(from_nothing->view()), "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");

  EXPECT_FALSE(hkdf_sha256(as_bytes("ikm"), {}, {}, 0).has_value());
  // HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks of 32 bytes,
  // 8160 in all, are the most it can give. One byte more is refused, and so is a request for
  // nothing.
  EXPECT_FALSE(hkdf_sha256(as_bytes("ikm"), {}, {}, 255 * 32 + 1).has_value());
  const auto longest = hkdf_sha256(as_bytes("ikm"), {}, {}, 255 * 32);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 255u * 32u);
}

// --- Argon2id ---------------------------------------------------------------

TEST(Argon2id, Rfc9106TestVector) {
  // The arguments are password, salt, secret and associated data, each filled with its own byte
  // value, so exchanging two of them changes the tag. With 4 lanes, 32 KiB is the smallest memory
  // Argon2 allows.
  const auto tag = argon2id_keyed(repeat(0x01, 32), repeat(0x02, 16), repeat(0x03, 8), repeat(0x04, 12),
                                  Argon2Params{.memory_kib = 32, .passes = 3, .lanes = 4}, 32);
  ASSERT_TRUE(tag.has_value()) << tag.error().display();
  EXPECT_EQ(to_hex(tag->view()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, PasswordFormHasNoSecretOrAssociatedData) {
  const Argon2Params params{.memory_kib = 64, .passes = 1, .lanes = 2};
  const Bytes salt = repeat(0x02, 16);
  const auto a = argon2id("correct horse", salt, params);
  // The keyed form with empty secret and associated data must equal the password form, so both can
  // be used on the same stored hash.
  const auto b = argon2id_keyed(as_bytes("correct horse"), salt, {}, {}, params);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Neither call gives an output length, so this pins the default.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(to_hex(a->view()), to_hex(b->view()));
  const auto other = argon2id("correct horsf", salt, params);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(to_hex(a->view()), to_hex(other->view()));
}

TEST(Argon2id, RefusesUnusableSettings) {
  const Bytes salt = repeat(0x02, 16);
  struct Case {
    Argon2Params params;
    std::size_t salt_len;
    std::size_t out_len;
    const char* message;
  };
  // Argon2 needs 8 KiB of memory for each lane, so 7 is too small for one lane and 31 for four.
  // The case with 2^24 lanes asks for the largest memory value because those lanes need 2^27 KiB;
  // with less, the memory check could answer before the lane limit. A salt needs at least 8 bytes
  // and an output at least 4, and both cases fall one short.
  const std::vector<Case> cases = {
      {{.memory_kib = 7, .passes = 1, .lanes = 1}, 16, 32, "memory cost is too small"},
      {{.memory_kib = 31, .passes = 1, .lanes = 4}, 16, 32, "memory cost is too small"},
      {{.memory_kib = 64, .passes = 0, .lanes = 1}, 16, 32, "time cost is too small"},
      {{.memory_kib = 64, .passes = 1, .lanes = 0}, 16, 32, "not enough threads"},
      {{.memory_kib = UINT32_MAX, .passes = 1, .lanes = 1u << 24}, 16, 32, "too many threads"},
      {{.memory_kib = 64, .passes = 1, .lanes = 1}, 7, 32, "salt is too short"},
      {{.memory_kib = 64, .passes = 1, .lanes = 1}, 16, 3, "output is too short"},
  };
  for (const Case& c : cases) {
    // The salt is cut from the 16-byte one above, so salt_len must not exceed 16.
    const auto result = argon2id("pw", ByteView(salt).first(c.salt_len), c.params, c.out_len);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().display(), c.message);
  }
}

}  // namespace
