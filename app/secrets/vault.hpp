#pragma once

// Vault files: one JSON value encrypted whole with XChaCha20-Poly1305 under
// the 32-byte vault key, stored as a small JSON envelope
// {"v":1,"nonce":"<base64>","ciphertext":"<base64>"}.
//
// The key lives in the keychain (account "vault-key-v1"). A vault without a
// key is disabled: saves succeed without writing, loads find nothing.
//
// A vault file that exists but cannot be read, decrypted or understood is
// never overwritten: once a load of a path has failed, saves to that path
// through the same opened vault (and its copies) are refused with
// VaultError::Refused until a load of it succeeds again. Callers keep the
// load error themselves as well, to tell the user; this guard only makes
// sure nothing stored is lost if a caller saves anyway.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "app/secrets/keychain.hpp"
#include "app/secrets/node_secret.hpp"
#include "util/crypto.hpp"
#include "util/json.hpp"

namespace vorn::app::vault {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

using VaultKey = util::SecretArray<32>;

// The largest vault file that is read.
inline constexpr std::uint64_t MAX_VAULT_FILE_BYTES = 256ull * 1024 * 1024;

// The record of a vault file.
struct Envelope {
  std::uint8_t v = 1;
  std::string nonce;       // Base64 of 24 bytes
  std::string ciphertext;  // Base64 of the cipher output (ciphertext and tag)

  // An object with the three keys in any order (others ignored), or an
  // array of the three values in the order v, nonce, ciphertext.
  static tl::expected<Envelope, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;
};

struct VaultError {
  enum class Kind {
    Undecryptable,  // wrong key or altered bytes
    Damaged,        // not a vault file we can read; `detail` says why
    Io,             // the file could not be read or written (`op`, `code`)
    Refused,        // not saved: the file could not be read before (`detail`)
  };
  enum class Op { Read, Write };

  Kind kind = Kind::Damaged;
  std::filesystem::path path;
  std::string detail;
  Op op = Op::Read;
  std::error_code code;

  std::string display() const;
};

// The vault's state for the front end.
enum class VaultStorage { Encrypted, SessionOnly, Loading };

// "encrypted", "session_only" or "loading".
std::string_view to_string(VaultStorage storage);
void to_json(Json& j, VaultStorage storage);
void to_json(OrderedJson& j, VaultStorage storage);

class Vault;

// "loading" until the vault has been installed in the application state;
// then "encrypted" with a key and "session_only" without one.
VaultStorage storage_of(const Vault& vault, bool installed);

class Vault {
 public:
  // Keyless and keychain-backed: the vault of a state whose keychain has
  // not been opened yet.
  Vault() = default;

  static Vault keyless(bool keychain_backed = true);
  // A vault with a known key (after an unlock), not keychain-backed.
  static Vault from_key(const VaultKey& key);

  // Reads the key from the keychain item (service, "vault-key-v1"), or, when
  // no item exists at all, draws a new random key and stores it there. Any
  // other failure, including an item that is present but locked, unreadable
  // or not 32 bytes of Base64, leaves the item untouched, logs "vault
  // disabled" and gives a keyless vault. Never fails; always keychain-backed.
  static Vault open(std::shared_ptr<secrets::Keychain> keychain);
  static Vault open(std::shared_ptr<secrets::Keychain> keychain, std::string service);

  // Deletes the key item (an absent item counts as deleted).
  static tl::expected<void, secrets::KeychainError> drop_keychain_copy(
      std::shared_ptr<secrets::Keychain> keychain);
  static tl::expected<void, secrets::KeychainError> drop_keychain_copy(
      std::shared_ptr<secrets::Keychain> keychain, std::string service);
  // Writes the key to the key item, adding or replacing it.
  static tl::expected<void, secrets::KeychainError> restore_keychain_copy(
      std::shared_ptr<secrets::Keychain> keychain, const VaultKey& key);
  static tl::expected<void, secrets::KeychainError> restore_keychain_copy(
      std::shared_ptr<secrets::Keychain> keychain, const VaultKey& key, std::string service);

  bool has_key() const { return key_ != nullptr; }
  bool keychain_backed() const { return keychain_backed_; }
  // A copy of the key, when there is one.
  std::optional<VaultKey> key() const;
  // The same vault without its key (the keychain-backed flag stays).
  Vault without_key() const { return keyless(keychain_backed_); }

  // Nothing stored (nullopt) without a key or when the file does not exist;
  // the stored JSON value; or the reason it cannot be had.
  tl::expected<std::optional<Json>, VaultError> load_json(const std::filesystem::path& path) const;
  // Encrypts the compact JSON text of the value under a fresh nonce and
  // replaces the file atomically (through the sibling with extension
  // "tmp"). Without a key: success, nothing written.
  tl::expected<void, VaultError> save_json(const std::filesystem::path& path,
                                           const OrderedJson& value) const;
  // The same for a value's compact JSON text given as it is (`plaintext`
  // is wiped once sealed).
  tl::expected<void, VaultError> save_text(const std::filesystem::path& path, std::string plaintext) const;

  // A vault file's plaintext as it stands, with the nonce it was sealed
  // under (which names this version of the file) and the file's size.
  struct Opened {
    util::SecretBytes plaintext;
    util::ByteArray<24> nonce{};
    std::uint64_t file_bytes = 0;
  };
  // Nothing stored (nullopt) without a key or when the file does not exist.
  tl::expected<std::optional<Opened>, VaultError> load_opened(const std::filesystem::path& path) const;
  // save_text under a nonce chosen beforehand (fresh and random, never used
  // before); gives the size of the file written.
  tl::expected<std::uint64_t, VaultError> save_text_under(const std::filesystem::path& path, std::string plaintext,
                                                          const util::ByteArray<24>& nonce) const;
  // The key's bytes, for records sealed beside the vault file (empty
  // without a key). Valid while this vault or a copy of it lives.
  util::ByteView key_view() const { return key_ ? key_->view() : util::ByteView{}; }

  // Typed forms. T is read with util::json::decode (a type with a static
  // from_json, a vector, …) or is a fixed-size byte array (a JSON array of
  // exactly N numbers); it is written with its to_json_text() member (its
  // compact JSON text) or else its to_json() member when it has one, else
  // through nlohmann's conversions.
  template <class T>
  tl::expected<std::optional<T>, VaultError> load(const std::filesystem::path& path) const;
  template <class T>
  tl::expected<void, VaultError> save(const std::filesystem::path& path, const T& value) const;

 private:
  struct Unreadable;

  // Marks the path as holding something that could not be read, so that
  // saves to it are refused; or clears the mark after a good load.
  void remember_unreadable(const std::filesystem::path& path, const VaultError& error) const;
  void forget_unreadable(const std::filesystem::path& path) const;

  std::shared_ptr<const VaultKey> key_;
  std::shared_ptr<Unreadable> unreadable_;
  bool keychain_backed_ = true;
};

// ---- implementation of the templates ------------------------------------------------

namespace detail {

template <class T>
struct IsByteArray : std::false_type {};
template <std::size_t N>
struct IsByteArray<std::array<std::uint8_t, N>> : std::true_type {};

template <class T>
tl::expected<T, JsonError> decode_value(const Json& value) {
  if constexpr (IsByteArray<T>::value) {
    auto bytes = util::json::decode<std::vector<std::uint8_t>>(value);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    T out{};
    if (bytes->size() != out.size()) {
      return tl::unexpected(util::json::invalid_length(
          bytes->size(), "an array of length " + std::to_string(out.size())));
    }
    std::copy(bytes->begin(), bytes->end(), out.begin());
    util::detail::secure_zero(bytes->data(), bytes->size());
    return out;
  } else {
    return util::json::decode<T>(value);
  }
}

template <class T>
OrderedJson encode_value(const T& value) {
  if constexpr (requires { { value.to_json() } -> std::convertible_to<OrderedJson>; }) {
    return value.to_json();
  } else if constexpr (requires { { value.to_json() } -> std::convertible_to<Json>; }) {
    return OrderedJson(Json(value.to_json()));
  } else {
    return OrderedJson(value);
  }
}

VaultError damaged(const std::filesystem::path& path, std::string detail);

}  // namespace detail

template <class T>
tl::expected<std::optional<T>, VaultError> Vault::load(const std::filesystem::path& path) const {
  auto json = load_json(path);
  if (!json) return tl::unexpected(std::move(json.error()));
  if (!*json) return std::optional<T>{};
  auto value = detail::decode_value<T>(**json);
  if (!value) {
    auto error = detail::damaged(path, value.error().message);
    remember_unreadable(path, error);
    return tl::unexpected(std::move(error));
  }
  return std::optional<T>{std::move(*value)};
}

template <class T>
tl::expected<void, VaultError> Vault::save(const std::filesystem::path& path, const T& value) const {
  if (!has_key()) return {};
  if constexpr (requires { { value.to_json_text() } -> std::convertible_to<std::string>; }) {
    return save_text(path, value.to_json_text());
  } else {
    return save_json(path, detail::encode_value(value));
  }
}

}  // namespace vorn::app::vault
