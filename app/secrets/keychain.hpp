#pragma once

// The keychain layer: generic secret items named by a service and an account,
// holding UTF-8 text. Two back ends: the desktop's Secret Service (libsecret,
// see libsecret_keychain.hpp) and an in-memory store for tests and for the
// browser bridge's --memory-keychain mode.
//
// "No item" is an answer, not a failure: it means the item does not exist.
// A keychain that is locked, a prompt that was dismissed or not answered in
// time, or an item that exists but cannot be read are failures, never
// "no item", so nobody mistakes an unreadable secret for an absent one and
// replaces it.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace vorn::app::secrets {

// A failure reported by the keychain layer.
struct KeychainError {
  enum class Kind {
    StoreFailure,  // the secure storage failed (its own message in `detail`)
    NoAccess,      // the secure storage could not be used (locked, no service, refused)
    NoItem,        // the item does not exist
    NotUtf8,       // the stored value is not UTF-8 text
    TooLong,       // `attribute` is longer than `limit` characters
    BadValue,      // `attribute` holds an unusable value; `detail` says why
    Ambiguous,     // `count` items match; `detail` describes them
  };

  Kind kind = Kind::StoreFailure;
  std::string detail;
  std::string attribute;
  std::size_t limit = 0;
  std::size_t count = 0;

  static KeychainError store_failure(std::string message);
  static KeychainError no_access(std::string message);
  static KeychainError no_item();
  static KeychainError not_utf8();
  static KeychainError too_long(std::string attribute, std::size_t limit);
  static KeychainError bad_value(std::string attribute, std::string reason);
  static KeychainError ambiguous(std::size_t count, std::string description);

  bool is_no_item() const { return kind == Kind::NoItem; }
  std::string display() const;
};

// The identity of one item.
struct ItemId {
  std::string service;
  std::string account;

  auto operator<=>(const ItemId&) const = default;
};

// A keychain back end. Calls may block (a prompt, a slow service) for at most
// the back end's time-out; callers run them on a blocking worker, never on the
// UI thread. Implementations are safe to call from several threads.
class Keychain {
 public:
  virtual ~Keychain() = default;

  // The value; KeychainError::NoItem when the item does not exist.
  virtual tl::expected<std::string, KeychainError> read(const ItemId& id) = 0;
  // Adds the item or replaces its value.
  virtual tl::expected<void, KeychainError> write(const ItemId& id, std::string_view value) = 0;
  // Deletes the item; KeychainError::NoItem when it does not exist.
  virtual tl::expected<void, KeychainError> remove(const ItemId& id) = 0;
};

// A handle on one item of one keychain. Opening it touches nothing in the
// keychain; it only checks the names.
class KeychainItem {
 public:
  static tl::expected<KeychainItem, KeychainError> open(std::shared_ptr<Keychain> keychain,
                                                        std::string service, std::string account);

  tl::expected<std::string, KeychainError> read() const { return keychain_->read(id_); }
  tl::expected<void, KeychainError> write(std::string_view value) const {
    return keychain_->write(id_, value);
  }
  tl::expected<void, KeychainError> remove() const { return keychain_->remove(id_); }

  const ItemId& id() const { return id_; }

 private:
  KeychainItem(std::shared_ptr<Keychain> keychain, ItemId id)
      : keychain_(std::move(keychain)), id_(std::move(id)) {}

  std::shared_ptr<Keychain> keychain_;
  ItemId id_;
};

// Items kept in this process's memory. Faults can be switched on to stand for
// a keychain that is locked or failing.
class MemoryKeychain final : public Keychain {
 public:
  tl::expected<std::string, KeychainError> read(const ItemId& id) override;
  tl::expected<void, KeychainError> write(const ItemId& id, std::string_view value) override;
  tl::expected<void, KeychainError> remove(const ItemId& id) override;

  // While set, every call fails with this error (nothing changes).
  void fail_with(std::optional<KeychainError> error);
  // While locked, existing items cannot be read, replaced or deleted (as a
  // locked collection); items that do not exist still report NoItem on read
  // and delete, and writing a new item fails too.
  void set_locked(bool locked);

  // What is stored, without going through the faults.
  std::optional<std::string> peek(const ItemId& id) const;
  // How many writes and deletes reached the store.
  std::size_t changes() const;

 private:
  mutable std::mutex mutex_;
  std::map<ItemId, std::string> items_;
  std::optional<KeychainError> failure_;
  bool locked_ = false;
  std::size_t changes_ = 0;
};

}  // namespace vorn::app::secrets
