/*
 * Checks that a file sealed for a named recipient opens again only for that recipient's wallet,
 * both in memory and on disk. A container has a readable outer header with the wrapped file key,
 * then a sealed payload whose plaintext carries an inner header and the content. The helpers take
 * such containers apart or build them by hand, so a test can damage one layer and leave the others
 * valid. The wallets share one chain and record their calls, which lets tests see how far an
 * operation got before it was refused. The disk tests also check that nothing is overwritten or
 * left half written.
 */
#include "core/files/container.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/armor/armor.hpp"
#include "files_fixture.hpp"
#include "tests/support/local_wallet.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace vorn::core::files {
namespace {

namespace fs = std::filesystem;
using testing::LocalChain;
using testing::LocalWallet;
using util::json::Json;

// Views the text through a string_view, so the bytes carry no terminating zero.
util::Bytes bytes_of(std::string_view text) { return util::Bytes(text.begin(), text.end()); }

// Writes the lowest 32 bits with the most significant byte first: 100 becomes 00 00 00 64 in hex.
// Both the outer and the inner header length use this form.
void put_u32(util::Bytes& out, std::size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// magic | u32 length | header | rest
util::Bytes frame(std::string_view magic, std::string_view header, util::ByteView rest) {
  // The length is taken from the header given, so it is right even when the header text is
  // nonsense. With an empty magic the result has the layout of the inner plaintext.
  util::Bytes out = bytes_of(magic);
  put_u32(out, header.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The parts of a container.
struct Parts {
  Json outer;
  util::Bytes payload;
};

// Expects a well-formed container, since it reads the length and header without checking bounds.
// Bytes 0 to 7 are the magic, 8 to 11 the big-endian length, and the header starts at 12.
Parts split(const util::Bytes& container) {
  // Each of the upper bytes is widened to size_t before its shift, so a high bit can't spill into
  // the sign of an int.
  const std::size_t length = std::size_t{container[8]} << 24 | std::size_t{container[9]} << 16 |
                             std::size_t{container[10]} << 8 | container[11];
  const std::string header(container.begin() + 12, container.begin() + 12 + static_cast<long>(length));
  return {Json::parse(header), util::Bytes(container.begin() + 12 + static_cast<long>(length), container.end())};
}

// All three wallets use the same chain, so a name registered by one can be looked up by the
// others, while the private keys stay with the wallet that registered it. The chain is declared
// first because the wallets are constructed from it.
class Container : public testing::TempFolder {
 protected:
  std::shared_ptr<LocalChain> chain = std::make_shared<LocalChain>();
  LocalWallet alice{chain};
  LocalWallet bob{chain};
  LocalWallet carol{chain};

  // The override hides the base version, so the base SetUp has to be called by hand. Registration
  // happens here for every test: alice holds two names, and "quiet" exists to be a recipient that
  // can't be encrypted to.
  void SetUp() override {
    TempFolder::SetUp();
    alice.register_name("alice");
    alice.register_name("quiet", true, false);  // no encryption key
    bob.register_name("bob");
    carol.register_name("carol");
  }

  // Works only for a registered name with a published encryption key; "quiet" has none to
  // dereference.
  std::string key_of(const std::string& name) { return *chain->names.at(name).encryption_key; }

  // Always seals from alice's wallet to bob, unsigned unless a signer is named. A refusal is
  // reported with its message, so tests of refusals call encrypt_bytes themselves.
  Sealed seal(std::string_view file_name, std::string_view content, std::optional<std::string_view> sign_as = {}) {
    auto sealed = encrypt_bytes(alice, "bob", file_name, util::as_bytes(content), sign_as);
    EXPECT_TRUE(sealed) << sealed.error().display();
    return std::move(*sealed);
  }

  // A container for bob around any plaintext, sealed and wrapped as the real
  // one is.
  util::Bytes craft(util::ByteView plaintext, std::optional<std::string> nonce_b64 = {}) {
    // The key and nonce are fresh for each container. Because the payload is properly sealed and
    // the key properly wrapped, open_bytes gets through the outer layers and judges the plaintext
    // itself.
    const auto file_key = util::random_array<32>();
    const auto nonce = util::random_array<24>();
    const auto sealed = util::xchacha_seal(file_key, nonce, plaintext);
    // The wallet wraps the Base64 text of the file key, not its raw bytes, so opening has to
    // unwrap first and decode afterwards. A nonce_b64 argument changes only what the header says;
    // the payload stays sealed under the random nonce.
    const Json outer = {{"recipient", "bob"},
                        {"key", key_of("bob")},
                        {"wrapped_key", *alice.wrap(key_of("bob"), util::base64_encode(file_key))},
                        {"nonce_b64", nonce_b64 ? *nonce_b64 : util::base64_encode(nonce)}};
    return frame("VORNENC1", outer.dump(), sealed);
  }

  // The plaintext is the inner length, the inner JSON and then the content. The two arguments are
  // not checked against each other, so a header may lie about its content.
  util::Bytes craft_inner(const Json& inner, std::string_view content) {
    util::Bytes plaintext;
    const std::string header = inner.dump();
    put_u32(plaintext, header.size());
    plaintext.insert(plaintext.end(), header.begin(), header.end());
    plaintext.insert(plaintext.end(), content.begin(), content.end());
    return craft(plaintext);
  }

  // The inner header of a container signed by alice over `content`.
  Json signed_inner(std::string_view content) {
    // The signature covers a payload made from the digest, not the content itself. That is why a
    // test can join this header to different content and still have a valid signature.
    const std::string digest = blake3_hex(util::as_bytes(content));
    const auto signature = alice.sign("alice", signed_payload(digest));
    return {{"file_name", "report.pdf"},
            {"size", content.size()},
            {"blake3", digest},
            {"signer", "alice"},
            {"signing_key", signature->verifying_key},
            {"signature", extract_signature(signature->armored)}};
  }
};

TEST_F(Container, RoundTripAndLayout) {
  const Sealed sealed = seal("report.pdf", "the quarterly figures");
  EXPECT_EQ(sealed.recipient, "bob");
  EXPECT_FALSE(sealed.signer);

  const auto parts = split(sealed.bytes);
  EXPECT_EQ(std::string(sealed.bytes.begin(), sealed.bytes.begin() + 8), "VORNENC1");
  std::vector<std::string> keys;
  for (const auto& [key, value] : parts.outer.items()) keys.push_back(key);
  // Written compact and in this order (nlohmann sorts keys, so read the text).
  const std::string outer_text(sealed.bytes.begin() + 12, sealed.bytes.end() - static_cast<long>(parts.payload.size()));
  EXPECT_TRUE(outer_text.starts_with("{\"recipient\":\"bob\",\"key\":\"" + key_of("bob") + "\",\"wrapped_key\":\""));
  EXPECT_EQ(outer_text.find(' '), std::string::npos);
  // 24 nonce bytes become 32 Base64 characters with no padding, since 24 divides by three.
  EXPECT_EQ(parts.outer["nonce_b64"].get<std::string>().size(), 32u);
  // Spelled out as text because the order and spacing of the fields are part of what is checked.
  // The content is 21 bytes long, and an unsigned file has no signer fields at all.
  const std::string inner = R"({"file_name":"report.pdf","size":21,"blake3":")" +
                            blake3_hex(util::as_bytes("the quarterly figures")) + "\"}";
  // 12 bytes of magic and length, the outer header, 4 bytes of inner length, the inner header, 21
  // bytes of content and the 16-byte authentication tag. The cipher adds no other padding.
  EXPECT_EQ(sealed.bytes.size(), 12 + outer_text.size() + 4 + inner.size() + 21 + 16);

  auto opened = open_bytes(bob, sealed.bytes);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->content, bytes_of("the quarterly figures"));
  EXPECT_EQ(opened->file_name, "report.pdf");
  EXPECT_EQ(opened->recipient, "bob");
  EXPECT_FALSE(opened->verification);
}

TEST_F(Container, SignedRoundTripIsVerifiedWithTheStoredName) {
  // The spaces around the signer's name are trimmed, as the next check shows, and the path-like
  // file name is sealed as it stands.
  const Sealed sealed = seal("../../etc/passwd", "root:x:0:0", " alice ");
  EXPECT_EQ(sealed.signer, "alice");
  const auto signing_calls = alice.calls;
  EXPECT_EQ(signing_calls.back(), "encrypt_msg");  // the key is wrapped after signing

  auto opened = open_bytes(bob, sealed.bytes);
  ASSERT_TRUE(opened) << opened.error().display();
  ASSERT_TRUE(opened->verification);
  const FileVerification& check = *opened->verification;
  EXPECT_TRUE(check.verification.signature_valid);
  EXPECT_EQ(check.verification.signer, (notepad::SignerStatus{notepad::SignerStatus::Verified{"alice", "1"}}));
  // The verification carries two names: the cleaned one for display and the one really stored.
  // open_bytes itself returns the stored name unchanged, so a caller that writes to disk must
  // clean it, as decrypt_file does.
  EXPECT_EQ(check.file_name, "passwd");
  EXPECT_EQ(check.signed_file_name, "../../etc/passwd");
  EXPECT_TRUE(check.content_matches);
  EXPECT_EQ(opened->file_name, "../../etc/passwd");
}

// Nothing after the inner header is a valid content of length zero, not a truncated file. Its
// signature is checked against the digest of no bytes.
TEST_F(Container, EmptyContentIsAFile) {
  auto opened = open_bytes(bob, seal("empty.txt", "", "alice").bytes);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->content.empty());
  EXPECT_TRUE(opened->verification->content_matches);
}

TEST_F(Container, EncryptRefusals) {
  struct Case {
    const char* what;
    std::string recipient;
    std::optional<std::string> sign_as;
    std::string message;
    std::string_view kind;
  };
  // Blank names are told apart from unknown ones after trimming: "  " asks for a name, while "
  // quiet " is looked up as "quiet". The two signer rows use a valid recipient, so only the signer
  // can be the cause.
  const std::vector<Case> cases = {
      {"unregistered recipient", "nobody", std::nullopt, "no BitName called `nobody` is registered", "not_found"},
      {"blank recipient", "  ", std::nullopt, "Enter a BitName.", "invalid_input"},
      {"no encryption key", " quiet ", std::nullopt, "`quiet` has not published an encryption key", "not_found"},
      {"signer not held", "bob", "carol", "Your wallet doesn't hold the signing key for `carol`, so you can't sign as it.",
       "not_your_key"},
      {"signer not registered", "bob", "nobody", "no BitName called `nobody` is registered", "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case so that the count below covers this attempt alone. It must stay zero:
    // each of these refusals comes before a key is wrapped.
    alice.calls.clear();
    auto sealed = encrypt_bytes(alice, c.recipient, "f.txt", util::as_bytes("x"),
                                c.sign_as ? std::optional<std::string_view>(*c.sign_as) : std::nullopt);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().display(), c.message);
    EXPECT_EQ(command_kind(sealed.error()), c.kind);
    EXPECT_EQ(std::count(alice.calls.begin(), alice.calls.end(), "encrypt_msg"), 0);
  }

  // Set after the table because the failure stays in force for the rest of the test. The wallet's
  // own error must come out unchanged inside a FileError.
  alice.failing.emplace("encrypt_msg", notepad::NotepadError::invalid("the node said no"));
  auto unwrapped = encrypt_bytes(alice, "bob", "f.txt", util::as_bytes("x"), std::nullopt);
  ASSERT_FALSE(unwrapped);
  EXPECT_EQ(unwrapped.error(), FileError::notepad(notepad::NotepadError::invalid("the node said no")));
}

TEST_F(Container, OpenRefusalsInTheirOrder) {
  const Sealed sealed = seal("report.pdf", "contents worth keeping");
  const auto parts = split(sealed.bytes);
  // Applies one change to a copy of the outer header and frames it again over the same payload.
  // The length is worked out anew, so the change itself is the only damage.
  const auto with_outer = [&](auto change) {
    Json outer = parts.outer;
    change(outer);
    return frame("VORNENC1", outer.dump(), parts.payload);
  };
  util::Bytes flipped = sealed.bytes;
  // The last 16 bytes are the tag, so the 20th from the end is ciphertext, four bytes before the
  // tag begins.
  flipped[flipped.size() - 20] ^= 0x01;
  const util::Bytes truncated(sealed.bytes.begin(), sealed.bytes.end() - 1);
  util::Bytes long_length = sealed.bytes;
  // Byte 10 is the third byte of the big-endian length, worth 256 each. 0x7f there makes the
  // length at least 32512, far past the end of this small container.
  long_length[10] = 0x7f;
  const std::string outer_text = parts.outer.dump();

  struct Case {
    const char* what;
    util::Bytes container;
    std::string message;
    // Marks where the check sits in the order. The magic and the whole outer header are judged
    // before the wallet is used; the nonce, the file key and the payload are judged after it has
    // unwrapped the key.
    bool asks_the_wallet;
  };
  const std::string not_ours = "this file wasn't encrypted by Vorn";
  // Columns in the messages count from 1. For the duplicate field, the closing brace is cut off
  // and six characters, the comma and the quoted key, are added, so the error falls at size - 1 +
  // 6 = size + 5. A nonce of the wrong length shares its message with a file key of the wrong
  // length.
  const std::vector<Case> cases = {
      {"empty", {}, not_ours, false},
      {"7 bytes", bytes_of("VORNENC"), not_ours, false},
      {"other magic", bytes_of("VORNENC2\0\0\0\0"), not_ours, false},
      {"magic and 3 bytes", bytes_of("VORNENC1\0\0\0"), not_ours, false},
      {"length past the end", long_length, "the file is damaged: the header is cut short", false},
      {"header not JSON", frame("VORNENC1", "{nope", {}), "the file is damaged: key must be a string at line 1 column 2",
       false},
      {"header not an object", frame("VORNENC1", "[1]", {}),
       "the file is damaged: invalid type: sequence, expected struct OuterHeader", false},
      {"header missing a field", with_outer([](Json& j) { j.erase("nonce_b64"); }),
       "the file is damaged: missing field `nonce_b64`", false},
      {"header field of the wrong type", with_outer([](Json& j) { j["recipient"] = 5; }),
       "the file is damaged: invalid type: integer `5`, expected a string", false},
      {"duplicate header field",
       frame("VORNENC1", outer_text.substr(0, outer_text.size() - 1) + R"(,"key":"x"})", parts.payload),
       "the file is damaged: duplicate field `key` at line 1 column " + std::to_string(outer_text.size() + 5), false},
      {"header followed by garbage", frame("VORNENC1", outer_text + "x", parts.payload),
       "the file is damaged: trailing characters at line 1 column " + std::to_string(outer_text.size() + 1), false},
      {"key of another kind", with_outer([&](Json& j) { j["key"] = *chain->names.at("bob").signing_key; }),
       "the file is damaged: `" + *chain->names.at("bob").signing_key +
           "` is not a valid encryption key (expected `bn-enc1\u2026`)",
       false},
      {"empty sealed payload", frame("VORNENC1", outer_text, {}),
       "the file is damaged: the contents don't match their checksum", true},
      {"nonce not Base64", with_outer([](Json& j) { j["nonce_b64"] = "%%%"; }),
       "the file is damaged: the nonce is damaged", true},
      {"nonce of 12 bytes", with_outer([](Json& j) { j["nonce_b64"] = util::base64_encode(util::Bytes(12, 1)); }),
       "the file is damaged: the file key is the wrong size", true},
      {"wrapped key replaced", with_outer([&](Json& j) { j["wrapped_key"] = *alice.wrap(key_of("bob"), "c2hvcnQ="); }),
       "the file is damaged: the file key is the wrong size", true},
      {"wrapped key not Base64", with_outer([&](Json& j) { j["wrapped_key"] = *alice.wrap(key_of("bob"), "k\xffy"); }),
       "the file is damaged: the file key is damaged", true},
      {"altered ciphertext", flipped, "the file is damaged: the contents don't match their checksum", true},
      {"truncated container", truncated, "the file is damaged: the contents don't match their checksum", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bob.calls.clear();
    auto opened = open_bytes(bob, c.container);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.message);
    EXPECT_EQ(command_kind(opened.error()), "damaged_file");
    // The comparison is true only if decrypt_msg was the one and only call, so a second request to
    // the wallet would fail the later cases too.
    EXPECT_EQ(bob.calls == std::vector<std::string>{"decrypt_msg"}, c.asks_the_wallet);
  }
}

TEST_F(Container, WrongRecipientAndWalletFailures) {
  const Sealed sealed = seal("report.pdf", "for bob only");
  auto opened = open_bytes(carol, sealed.bytes);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "This file was encrypted for bob, and your wallet doesn't hold that key.");
  EXPECT_EQ(command_kind(opened.error()), "not_your_key");

  // The name in the message is the one written in the file.
  auto parts = split(sealed.bytes);
  // The label plays no part in whether carol can open the file, as she lacks the key either way.
  // It only changes whose name the message shows.
  parts.outer["recipient"] = "someone else";
  auto relabelled = open_bytes(carol, frame("VORNENC1", parts.outer.dump(), parts.payload));
  EXPECT_EQ(relabelled.error().display(),
            "This file was encrypted for someone else, and your wallet doesn't hold that key.");

  // A wallet that fails is reported with its own error, not as a damaged file or a key that isn't
  // held.
  bob.failing.emplace("decrypt_msg", notepad::NotepadError::invalid("the node is down"));
  EXPECT_EQ(open_bytes(bob, sealed.bytes).error(), FileError::notepad(notepad::NotepadError::invalid("the node is down")));
}

TEST_F(Container, InnerHeaderChecks) {
  // Gives "(opened)" when nothing was refused, so an unexpected success shows up as a plain
  // mismatch of text.
  const auto refusal = [&](const util::Bytes& container) {
    auto opened = open_bytes(bob, container);
    return opened ? std::string("(opened)") : opened.error().display();
  };
  // Three bytes can't hold the four-byte inner length, which is a different refusal from a length
  // that is there but too large.
  EXPECT_EQ(refusal(craft(bytes_of("abc"))), "the file is damaged: no header");
  // With no magic, frame() makes exactly a length and a header. The empty object is valid JSON, so
  // the first required field is what's missing.
  EXPECT_EQ(refusal(craft(frame("", "{}", {}))), "the file is damaged: missing field `file_name`");
  util::Bytes cut;
  // Promises a header of 100 bytes but supplies one, so the length must be compared with what
  // remains before anything is parsed.
  put_u32(cut, 100);
  cut.push_back('{');
  EXPECT_EQ(refusal(craft(cut)), "the file is damaged: the inner header is cut short");
  EXPECT_EQ(refusal(craft_inner({{"file_name", "a"}, {"size", -1}, {"blake3", "x"}}, "")),
            "the file is damaged: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(refusal(craft_inner({{"file_name", "a"}, {"size", 1}, {"blake3", "x"}, {"signer", 3}}, "")),
            "the file is damaged: invalid type: integer `3`, expected a string");

  // Unknown keys are ignored, null optional keys count as absent, and the
  // size is never compared with the content.
  auto lenient = open_bytes(bob, craft_inner({{"file_name", "a.txt"},
                                              {"size", 999},
                                              {"blake3", "not a digest"},
                                              {"signer", nullptr},
                                              {"comment", "extra"}},
                                             "content"));
  ASSERT_TRUE(lenient) << lenient.error().display();
  EXPECT_EQ(lenient->content, bytes_of("content"));
  EXPECT_FALSE(lenient->verification);
}

TEST_F(Container, SignatureFieldsInside) {
  const std::string content = "signed contents";
  // Opens a crafted container around the same content each time, so only the inner header differs.
  // An empty result means the file opened but counted as unsigned.
  const auto verify = [&](const Json& inner) {
    auto opened = open_bytes(bob, craft_inner(inner, content));
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? opened->verification : std::nullopt;
  };

  const auto good = verify(signed_inner(content));
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->verification.signature_valid);
  EXPECT_TRUE(good->content_matches);

  // The signer and the signature are still there; without the signing key the file opens as if it
  // were unsigned.
  Json only_signature = signed_inner(content);
  only_signature.erase("signing_key");
  EXPECT_FALSE(verify(only_signature));  // half a signature is no signature

  // The digest is the same number in capitals, but it is compared as text, so the content no
  // longer matches. The signature was made over the lower-case form, so it fails as well.
  Json capitals = signed_inner(content);
  std::string digest = capitals["blake3"];
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  capitals["blake3"] = digest;
  const auto upper = verify(capitals);
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->content_matches);
  EXPECT_FALSE(upper->verification.signature_valid);

  Json forged = signed_inner(content);
  std::string signature = forged["signature"];
  // Swaps the first digit for one that is sure to differ. The signature stays readable, so it is
  // checked and found invalid, which is a result and not an error.
  signature[0] = signature[0] == '0' ? '1' : '0';
  forged["signature"] = signature;
  const auto bad = verify(forged);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->verification.signature_valid);
  EXPECT_TRUE(bad->content_matches);

  // The reverse of the forged case: the signature is valid for the digest in the header, but that
  // digest belongs to other content. A caller must look at both flags before calling the file
  // verified.
  Json other_content = signed_inner("what was signed");
  const auto changed = verify(other_content);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->verification.signature_valid);
  EXPECT_FALSE(changed->content_matches);

  // A check that can't be made fails the whole opening.
  Json broken = signed_inner(content);
  // Unlike the forged signature above, this text can't be read as a signature at all.
  broken["signature"] = "not hex";
  auto opened = open_bytes(bob, craft_inner(broken, content));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "The signature block is damaged.");
}

TEST_F(Container, EncryptFileWritesBesideTheSourceAndNeverReplaces) {
  put(dir / "report.pdf", "pdf bytes");
  auto first = encrypt_file(alice, "bob", dir / "report.pdf", std::nullopt);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->output_path, dir / "report.pdf.bnenc");
  EXPECT_EQ(first->recipient, "bob");
  EXPECT_FALSE(first->signer);
  EXPECT_EQ(first->to_json().dump(),
            R"({"output_path":")" + (dir / "report.pdf.bnenc").string() + R"(","recipient":"bob","signer":null})");

  // Kept to show that the second run leaves the first container's bytes alone.
  const std::string earlier = slurp(dir / "report.pdf.bnenc");
  auto second = encrypt_file(alice, "bob", dir / "report.pdf", "alice");
  ASSERT_TRUE(second);
  // The number goes after the whole source name and before ".bnenc", so the original extension
  // stays inside the name.
  EXPECT_EQ(second->output_path, dir / "report.pdf (2).bnenc");
  EXPECT_EQ(second->signer, "alice");
  EXPECT_EQ(slurp(dir / "report.pdf.bnenc"), earlier);
}

TEST_F(Container, EncryptFileFailuresWriteNothing) {
  // One byte over the limit, the smallest size that must be refused.
  put_sized(dir / "big.iso", MAX_FILE_BYTES + 1);
  auto too_large = encrypt_file(alice, "bob", dir / "big.iso", std::nullopt);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(command_kind(too_large.error()), "invalid_input");
  EXPECT_TRUE(alice.calls.empty());  // refused before the node is asked

  put(dir / "a.txt", "a");
  auto no_key = encrypt_file(alice, "quiet", dir / "a.txt", std::nullopt);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().display(), "`quiet` has not published an encryption key");
  auto missing = encrypt_file(alice, "bob", dir / "nope.txt", std::nullopt);
  EXPECT_EQ(missing.error().display(), "cannot read " + (dir / "nope.txt").string() + ": No such file or directory");
  // Only the two source files remain, so none of the three failures left a container or a
  // temporary file behind.
  EXPECT_EQ(names(dir), (std::vector<std::string>{"a.txt", "big.iso"}));
}

TEST_F(Container, DecryptFileNeverOverwrites) {
  put(dir / "report.pdf", "the original");
  const auto sealed = encrypt_file(alice, "bob", dir / "report.pdf", "alice");
  ASSERT_TRUE(sealed);

  // With no target folder given, the output goes beside the container. The original still has the
  // stored name there, so the copy becomes "report (2).pdf", numbered before the extension.
  auto decrypted = decrypt_file(bob, sealed->output_path, std::nullopt);
  ASSERT_TRUE(decrypted) << decrypted.error().display();
  EXPECT_EQ(decrypted->output_path, dir / "report (2).pdf");
  EXPECT_EQ(decrypted->recipient, "bob");
  ASSERT_TRUE(decrypted->verification);
  EXPECT_TRUE(decrypted->verification->content_matches);
  EXPECT_EQ(slurp(dir / "report.pdf"), "the original");
  EXPECT_EQ(slurp(dir / "report (2).pdf"), "the original");

  // A link planted at the next free name is not followed.
  fs::create_symlink(dir / "planted.txt", dir / "report (3).pdf");
  // The link counts as a taken name even though its target doesn't exist, so the output moves on
  // to (4). Had the link been followed, planted.txt would now exist.
  auto again = decrypt_file(bob, sealed->output_path, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->output_path, dir / "report (4).pdf");
  EXPECT_FALSE(fs::exists(dir / "planted.txt"));
}

TEST_F(Container, DecryptFileCleansTheStoredName) {
  fs::create_directory(dir / "out");
  // Each stored name is sealed untouched, so the cleaning seen here is done when decrypting.
  // Folders are dropped, ".." leaves nothing usable and falls back to "decrypted", and the zero
  // byte is removed. That last name needs its explicit length of 3, or the string would end at the
  // zero.
  for (const auto& [stored, written] : std::vector<std::pair<std::string, std::string>>{
           {"../../etc/passwd", "passwd"}, {"..", "decrypted"}, {std::string("a\0b", 3), "ab"}}) {
    auto sealed = encrypt_bytes(alice, "bob", stored, util::as_bytes("data"), std::nullopt);
    ASSERT_TRUE(sealed);
    put(dir / "in.bnenc", std::string(sealed->bytes.begin(), sealed->bytes.end()));
    auto decrypted = decrypt_file(bob, dir / "in.bnenc", dir / "out");
    ASSERT_TRUE(decrypted) << decrypted.error().display();
    EXPECT_EQ(decrypted->output_path, dir / "out" / written);
  }
  EXPECT_EQ(names(dir / "out"), (std::vector<std::string>{"ab", "decrypted", "passwd"}));
}

TEST_F(Container, DecryptFileFailures) {
  put(dir / "report.pdf", "x");
  const auto sealed = encrypt_file(alice, "bob", dir / "report.pdf", std::nullopt);
  ASSERT_TRUE(sealed);

  // The target folder must already exist. The error names the full path of the file that was to be
  // written, and the folder is not created on the way.
  auto missing_folder = decrypt_file(bob, sealed->output_path, dir / "absent");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().display(),
            "cannot write " + (dir / "absent" / "report.pdf").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "absent"));

  auto not_held = decrypt_file(carol, sealed->output_path, dir);
  EXPECT_EQ(command_kind(not_held.error()), "not_your_key");

  put(dir / "plain.txt", "not a container");
  EXPECT_EQ(decrypt_file(bob, dir / "plain.txt", dir).error(), FileError::not_ours());

}

TEST_F(Container, FailedDecryptWriteLeavesNoPartialFile) {
  // 8192 bytes against a limit of 1024 makes the write fail part of the way through, after the
  // output has been started. The container is made before the limit applies.
  put(dir / "big.bin", std::string(8192, 'b'));
  const auto sealed = encrypt_file(alice, "bob", dir / "big.bin", std::nullopt);
  ASSERT_TRUE(sealed);
  fs::create_directory(dir / "out");
  {
    // Lives in a block of its own so that the limit covers only the decryption and not the checks
    // after it.
    testing::FileSizeLimit limit(1024);
    auto failed = decrypt_file(bob, sealed->output_path, dir / "out");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "cannot write " + (dir / "out" / "big.bin").string() + ": File too large");
  }
  EXPECT_TRUE(names(dir / "out").empty());
}

// A container written by the streaming path is the one-shot cipher's bytes:
// libsodium, given the same key and nonce, seals the same plaintext into the
// same payload.
TEST_F(Container, StreamedContainersAreTheOneShotCipherBytes) {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  // The sizes run from nothing, through one byte past a 64-byte cipher block, to several mebibytes
  // with an uneven end. Even sizes are signed and odd ones are not, so both forms of inner header
  // are streamed.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65}, MIB - 300, MIB, 3 * MIB + 5}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const util::Bytes content = util::random_bytes(size);
    put(dir / "in.bin", std::string(content.begin(), content.end()));
    auto sealed = encrypt_file(alice, "bob", dir / "in.bin", size % 2 == 0 ? std::optional<std::string_view>("alice")
                                                                              : std::nullopt);
    ASSERT_TRUE(sealed) << sealed.error().display();
    const std::string container = slurp(sealed->output_path);
    const auto parts = split(bytes_of(container));
    auto key_text = bob.unwrap(key_of("bob"), parts.outer["wrapped_key"].get<std::string>());
    ASSERT_TRUE(key_text);
    // Unwrapping yields Base64 text, which still has to be decoded into the 32 key bytes.
    const auto file_key = *util::base64_decode(util::as_chars(key_text->view()));
    const auto nonce = *util::base64_decode(parts.outer["nonce_b64"].get<std::string>());

    const auto plaintext = util::xchacha_open(file_key, nonce, parts.payload);
    ASSERT_TRUE(plaintext) << "libsodium refuses the payload";
    // The cipher is deterministic for a given key, nonce and plaintext, so sealing again must give
    // the same bytes, tag included. Opening alone would not compare the payload byte for byte.
    EXPECT_TRUE(util::xchacha_seal(file_key, nonce, plaintext->view()) == parts.payload);
    const util::ByteView plain = plaintext->view();
    const std::size_t inner_size = std::size_t{plain[0]} << 24 | std::size_t{plain[1]} << 16 |
                                   std::size_t{plain[2]} << 8 | plain[3];
    const Json inner = Json::parse(util::as_chars(plain.subspan(4, inner_size)));
    EXPECT_EQ(inner["size"], size);
    EXPECT_EQ(inner["blake3"], blake3_hex(content));
    // The content starts after the four length bytes and the inner header, and must run to the
    // very end of the plaintext.
    EXPECT_TRUE(util::Bytes(plain.begin() + 4 + static_cast<long>(inner_size), plain.end()) == content);

    // And both ways of opening give the content back.
    auto opened = open_bytes(bob, bytes_of(container));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE(opened->content == content);
    fs::create_directory(dir / "out");
    auto decrypted = decrypt_file(bob, sealed->output_path, dir / "out");
    ASSERT_TRUE(decrypted) << decrypted.error().display();
    EXPECT_EQ(slurp(decrypted->output_path), std::string(content.begin(), content.end()));
    if (size % 2 == 0) {
      EXPECT_TRUE(decrypted->verification && decrypted->verification->content_matches);
    }
    // Both the folder and the container are removed so that the next size starts with free names
    // and doesn't pile up numbered copies.
    fs::remove_all(dir / "out");
    fs::remove(sealed->output_path);
  }
}

// A container that fails any check after decryption has begun leaves nothing
// in the target folder: no file under the stored name and no temporary file.
TEST_F(Container, AFailedOpeningLeavesNothingBehind) {
  // Over two mebibytes, so a good deal of plaintext has been produced before damage near the end
  // can be noticed.
  const std::string content(2 * (std::size_t{1} << 20) + 77, 'c');
  put(dir / "report.pdf", content);
  const auto sealed = encrypt_file(alice, "bob", dir / "report.pdf", "alice");
  ASSERT_TRUE(sealed);
  const std::string good = slurp(sealed->output_path);

  // The last byte belongs to the tag. All of the content decrypts as usual and only the final
  // check fails, so output can't be given its stored name before that check.
  std::string last_byte = good;
  last_byte.back() = static_cast<char>(last_byte.back() ^ 0x01);
  std::string middle_byte = good;
  middle_byte[good.size() / 2] = static_cast<char>(middle_byte[good.size() / 2] ^ 0x80);
  util::Bytes cut;
  put_u32(cut, 100);
  cut.push_back('{');
  const util::Bytes inner_cut_short = craft(cut);
  // Here the encryption is intact and the content matches its digest; only the signature is
  // unreadable. The file must still not be kept, because a check that can't be made fails the
  // whole opening.
  Json unverifiable = signed_inner(content);
  unverifiable["signature"] = "not hex";
  const util::Bytes signature_unchecked = craft_inner(unverifiable, content);

  struct Case {
    const char* what;
    std::string container;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"last byte altered", last_byte, "the file is damaged: the contents don't match their checksum"},
      {"middle byte altered", middle_byte, "the file is damaged: the contents don't match their checksum"},
      {"last byte missing", good.substr(0, good.size() - 1),
       "the file is damaged: the contents don't match their checksum"},
      {"inner header cut short", std::string(inner_cut_short.begin(), inner_cut_short.end()),
       "the file is damaged: the inner header is cut short"},
      {"signature that can't be checked", std::string(signature_unchecked.begin(), signature_unchecked.end()),
       "The signature block is damaged."},
  };
  fs::create_directory(dir / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(dir / "in.bnenc", c.container);
    auto failed = decrypt_file(bob, dir / "in.bnenc", dir / "out");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.message);
    // The folder is shared by all the cases, so a leftover from one would be seen at once and not
    // hidden by the next.
    EXPECT_TRUE(names(dir / "out").empty());
  }
}

// A FIFO is refused at once, whether or not anyone writes to it, and nothing
// is written beside it.
TEST_F(Container, RefusesAFifoAtOnce) {
  // A plain blocking open of a FIFO for reading waits until someone opens it for writing. Nobody
  // does so here, so a missing check would show as a test that hangs.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto sealed = encrypt_file(alice, "bob", dir / "pipe", std::nullopt);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().display(), "cannot read " + (dir / "pipe").string() + ": it is not a regular file");
  auto opened = decrypt_file(bob, dir / "pipe", std::nullopt);
  ASSERT_FALSE(opened);
  // Encrypting and decrypting refuse the pipe with the same error, so the file type is judged
  // before the contents are.
  EXPECT_EQ(opened.error(), sealed.error());
  EXPECT_EQ(names(dir), std::vector<std::string>{"pipe"});
}

TEST_F(Container, AFileAtTheLimitStillDecrypts) {
  put_sized(dir / "limit.bin", MAX_FILE_BYTES);
  // Taken before the source is deleted, as it is all that is left to compare the result with.
  const auto original = digest_file(dir / "limit.bin");
  ASSERT_TRUE(original);
  auto sealed = encrypt_file(alice, "bob", dir / "limit.bin", "alice");
  ASSERT_TRUE(sealed) << sealed.error().display();
  // The headers and the tag push the container over MAX_FILE_BYTES, so decryption can't apply the
  // plain limit to the container's own size. Otherwise the largest file that can be encrypted
  // could never be opened again.
  EXPECT_GT(fs::file_size(sealed->output_path), MAX_FILE_BYTES);
  // Frees the stored name, so the output is "limit.bin" and not a numbered copy.
  fs::remove(dir / "limit.bin");

  auto decrypted = decrypt_file(bob, sealed->output_path, std::nullopt);
  ASSERT_TRUE(decrypted) << decrypted.error().display();
  EXPECT_EQ(decrypted->output_path, dir / "limit.bin");
  EXPECT_TRUE(decrypted->verification->content_matches);
  const auto written = digest_file(dir / "limit.bin");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->blake3, original->blake3);
  EXPECT_EQ(written->size, MAX_FILE_BYTES);
}

}  // namespace
}  // namespace vorn::core::files
