/*
 * Names the keychain service of a data root and keeps the node secret in memory with a copy in the
 * keychain. SecretStore::open() only makes the handle, and load() then fetches a stored secret.
 * set() and clear() change memory first and the keychain second, so a keychain failure never holds
 * back the change in memory. storage() judges by the handle, the secret and in_keychain_ together.
 */
#include "app/secrets/node_secret.hpp"

#include <cstdlib>
#include <utility>

#include "app/state/bundle.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::secrets {

namespace {

constexpr std::string_view NODE_SECRET_LOG_TARGET = "vorn_lib::secrets";

}  // namespace

std::string keychain_service_for(std::optional<std::string_view> vorn_dir) {
  std::string service(BUNDLE_ID);
  if (!vorn_dir || !util::is_valid_utf8(*vorn_dir) || util::is_blank(*vorn_dir)) return service;
  // The value is hashed as it stands, so "/data" and "/data/" give two different services.
  // Changing this derivation would put items already stored out of reach.
  const auto digest = util::blake3(*vorn_dir);
  service += '.';
  service += util::hex_encode(util::ByteView(digest).first(6));
  return service;
}

std::string keychain_service() {
  const char* value = std::getenv("VORN_DIR");
  // A string_view must not be built from a null pointer, so an unset variable is handled first.
  if (value == nullptr) return keychain_service_for(std::nullopt);
  return keychain_service_for(std::string_view(value));
}

std::string_view to_string(SecretStorage storage) {
  return storage == SecretStorage::Keychain ? "keychain" : "session_only";
}

void to_json(util::json::Json& j, SecretStorage storage) { j = std::string(to_string(storage)); }
void to_json(util::json::OrderedJson& j, SecretStorage storage) { j = std::string(to_string(storage)); }

SecretStore SecretStore::open(std::shared_ptr<Keychain> keychain) {
  return open(std::move(keychain), keychain_service());
}

SecretStore SecretStore::open(std::shared_ptr<Keychain> keychain, std::string service) {
  SecretStore store;
  auto item = KeychainItem::open(std::move(keychain), std::move(service), std::string(NODE_SECRET_ACCOUNT));
  if (item) {
    store.item_ = std::move(*item);
  } else {
    // The store is still returned, without a handle: load() then does nothing and set() answers
    // true.
    VORN_LOG_WARN(NODE_SECRET_LOG_TARGET, "keychain unavailable err={}", item.error().display());
  }
  return store;
}

void SecretStore::load() {
  if (!item_) return;
  auto value = item_->read();
  if (value) {
    secret_ = std::move(*value);
    in_keychain_ = true;
  } else if (!value.error().is_no_item()) {
    VORN_LOG_WARN(NODE_SECRET_LOG_TARGET, "cannot read node secret from keychain err={}", value.error().display());
  }
}

bool SecretStore::set(std::string secret) {
  secret_ = std::move(secret);
  // Reset before the write, so that a missing handle or a failed write cannot leave the flag of an
  // earlier secret standing.
  in_keychain_ = false;
  if (!item_) return true;
  if (auto written = item_->write(*secret_); written) {
    in_keychain_ = true;
  } else {
    VORN_LOG_WARN(NODE_SECRET_LOG_TARGET, "cannot store node secret in keychain err={}", written.error().display());
  }
  return !in_keychain_;
}

void SecretStore::clear() {
  secret_.reset();
  in_keychain_ = false;
  if (!item_) return;
  // Removal is tried whatever in_keychain_ said, since the item of an earlier secret can outlast a
  // failed set().
  if (auto removed = item_->remove(); !removed && !removed.error().is_no_item()) {
    VORN_LOG_WARN(NODE_SECRET_LOG_TARGET, "cannot delete node secret from keychain err={}", removed.error().display());
  }
}

SecretStorage SecretStore::storage() const {
  // After a failed set() a secret is held with the flag false, which gives SessionOnly; clear()
  // then brings the answer back to Keychain if there is a handle.
  if (!item_ || (secret_ && !in_keychain_)) return SecretStorage::SessionOnly;
  return SecretStorage::Keychain;
}

}  // namespace vorn::app::secrets
