#pragma once

// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer then keeps the input as a crash), the input as text, and a
// stand-in for the BitNames node whose keys are fixed, so that the seed
// files made by fuzz-seeds open in the targets run by another process.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/armor/armor.hpp"
#include "core/files/container.hpp"
#include "core/notepad/name.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

#define VORN_FUZZ_CHECK(condition)                                                                   \
  do {                                                                                               \
    if (!(condition)) {                                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);            \
      std::abort();                                                                                  \
    }                                                                                                \
  } while (false)

namespace vorn::fuzz {

// The clock of the hub in the JSON-RPC target, so that the seed requests
// signed for that time fall inside its windows.
inline constexpr std::uint64_t HUB_NOW_MS = 1'800'000'000'000;

// The document the hub of the HTTP target holds, published as "alice".
inline constexpr std::string_view HUB_DOCUMENT =
    R"({"name":"Alice","pay":{"btc":"bc1qexample"},"chat":{"hubs":["http://127.0.0.1:1"]}})";

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline util::ByteView bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// A node with one wallet: every name resolves to the wallet's one
// encryption key, "wrapping" a file key writes it as hex behind a label (so
// the fuzzer can reach everything after the unwrap), and signatures are real
// Ed25519 ones under a key from a fixed seed.
class FixedNode final : public core::files::Node {
 public:
  static constexpr std::string_view WRAP_LABEL = "fixed:";

  FixedNode() {
    util::Bytes seed(32, 7);
    signing_ = util::ed25519_from_seed(seed);
    signing_key_ = util::bech32m_encode("bn-svk", signing_.public_key);
    encryption_key_ = util::bech32m_encode("bn-enc", util::x25519_public(util::Bytes(32, 9)));
  }

  tl::expected<core::files::Recipient, core::notepad::NotepadError> resolve(std::string_view name) override {
    auto cleaned = core::notepad::clean_name(name);
    if (!cleaned) return tl::unexpected(std::move(cleaned.error()));
    return core::files::Recipient{std::string(*cleaned), encryption_key_};
  }

  tl::expected<core::notepad::Signed, core::notepad::NotepadError> sign(std::string_view signer,
                                                                        std::string_view text) override {
    const std::string canonical = core::armor::canonical_text(text);
    const auto signature = util::ed25519_sign(signing_, util::as_bytes(canonical));
    const core::armor::SignedMessage block{canonical, std::string(signer), signing_key_, util::hex_encode(signature)};
    return core::notepad::Signed{block.armor(), std::string(signer), signing_key_};
  }

  tl::expected<core::notepad::Verification, core::notepad::NotepadError> verify(std::string_view armored) override {
    auto parsed = core::armor::parse(armored);
    if (!parsed) return tl::unexpected(core::notepad::NotepadError::from_armor(std::move(parsed.error())));
    const auto* block = std::get_if<core::armor::SignedMessage>(&*parsed);
    if (block == nullptr) return tl::unexpected(core::notepad::NotepadError::invalid("That is not a signed message."));
    const auto signature = util::hex_decode(util::trim(block->signature));
    core::notepad::Verification verification;
    verification.signature_valid = signature && signature->size() == 64 && block->key == signing_key_ &&
                                   util::ed25519_verify(signing_.public_key, util::as_bytes(block->text), *signature);
    verification.verifying_key = block->key;
    verification.message = block->text;
    if (block->signer) {
      verification.signer.value = core::notepad::SignerStatus::Verified{*block->signer, "1"};
    } else {
      verification.signer.value = core::notepad::SignerStatus::Unclaimed{};
    }
    return verification;
  }

  tl::expected<std::string, core::notepad::NotepadError> wrap(std::string_view, std::string_view message) override {
    return std::string(WRAP_LABEL) + util::hex_encode(util::as_bytes(message));
  }

  tl::expected<util::SecretBytes, core::files::UnwrapError> unwrap(std::string_view encryption_key,
                                                                   std::string_view wrapped) override {
    if (encryption_key != encryption_key_) return tl::unexpected(core::files::UnwrapError{core::files::KeyNotHeld{}});
    if (!wrapped.starts_with(WRAP_LABEL)) {
      return tl::unexpected(core::files::UnwrapError{core::notepad::NotepadError::invalid("cannot decrypt")});
    }
    auto decoded = util::hex_decode(wrapped.substr(WRAP_LABEL.size()));
    if (!decoded) return tl::unexpected(core::files::UnwrapError{core::notepad::NotepadError::invalid("cannot decrypt")});
    return util::SecretBytes(util::ByteView(*decoded));
  }

 private:
  util::Ed25519KeyPair signing_;
  std::string signing_key_;
  std::string encryption_key_;
};

}  // namespace vorn::fuzz
