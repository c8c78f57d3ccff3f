#pragma once

// The node connection secret (basic-auth password or bearer token) and the
// naming of the application's keychain items.
//
// Nothing here stops the application: a keychain that cannot be used is
// logged as a warning and the secret then lives for this session only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/secrets/keychain.hpp"
#include "util/json.hpp"

namespace vorn::app::secrets {

// Keychain accounts.
inline constexpr std::string_view NODE_SECRET_ACCOUNT = "node-rpc-secret";
inline constexpr std::string_view VAULT_KEY_ACCOUNT = "vault-key-v1";

// The keychain service of this data root: the bundle identifier, or, when
// `VORN_DIR` is set to valid UTF-8 that is not blank, the bundle identifier,
// ".", and the first 6 bytes of the BLAKE3 of the value (untrimmed) as 12
// lowercase hex digits. The environment is read on every call.
std::string keychain_service();
// The same for a given value of `VORN_DIR` (nullopt: unset).
std::string keychain_service_for(std::optional<std::string_view> vorn_dir);

// Where the node secret lives.
enum class SecretStorage { Keychain, SessionOnly };

// "keychain" or "session_only".
std::string_view to_string(SecretStorage storage);
void to_json(util::json::Json& j, SecretStorage storage);
void to_json(util::json::OrderedJson& j, SecretStorage storage);

// The node secret held in memory and mirrored into the keychain item
// (service, "node-rpc-secret"). No lock of its own: the application state's
// lock guards it.
class SecretStore {
 public:
  // A store with no secret and a handle on the item of keychain_service().
  // Reads nothing. When the handle cannot be made, logs "keychain
  // unavailable" and keeps none.
  static SecretStore open(std::shared_ptr<Keychain> keychain);
  static SecretStore open(std::shared_ptr<Keychain> keychain, std::string service);

  // Reads the secret from the keychain. A missing item changes nothing
  // silently; another failure is logged and changes nothing.
  void load();
  // Puts the secret in force at once, then tries to store it in the keychain
  // (a failure is logged). True when the secret is held in memory only.
  bool set(std::string secret);
  // Forgets the secret and deletes the keychain item (a failure other than a
  // missing item is logged).
  void clear();

  const std::optional<std::string>& secret() const { return secret_; }
  bool in_keychain() const { return in_keychain_; }
  bool has_keychain() const { return item_.has_value(); }
  // SessionOnly without a keychain handle, or when the held secret is not
  // in the keychain; Keychain otherwise (also when no secret is held).
  SecretStorage storage() const;

 private:
  std::optional<std::string> secret_;
  std::optional<KeychainItem> item_;
  bool in_keychain_ = false;
};

}  // namespace vorn::app::secrets
