/*
 * Builds and words the keychain layer's errors, checks item names before a handle is made, and
 * implements the in-memory back end. The static makers fill a KeychainError by kind, and display
 * turns the fields that kind uses into one sentence. The MemoryKeychain methods share one mutex,
 * which guards the item map, the switched-on fault, the locked flag and the change counter. read,
 * write and remove test the switched-on fault before anything else, so it hides both the lock and
 * whether the item exists.
 */
#include "app/secrets/keychain.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace vorn::app::secrets {

// The braces fill the fields by position: kind, detail, attribute, limit, count. Swapping two
// string members in the struct would still compile and put messages into the wrong field, here and
// in the makers below.
KeychainError KeychainError::store_failure(std::string message) {
  return {Kind::StoreFailure, std::move(message), {}, 0, 0};
}
KeychainError KeychainError::no_access(std::string message) {
  return {Kind::NoAccess, std::move(message), {}, 0, 0};
}
KeychainError KeychainError::no_item() { return {Kind::NoItem, {}, {}, 0, 0}; }
KeychainError KeychainError::not_utf8() { return {Kind::NotUtf8, {}, {}, 0, 0}; }
KeychainError KeychainError::too_long(std::string attribute, std::size_t limit) {
  return {Kind::TooLong, {}, std::move(attribute), limit, 0};
}
// The reason travels in detail: bad_value("service", "empty") displays as "Attribute service is
// invalid: empty".
KeychainError KeychainError::bad_value(std::string attribute, std::string reason) {
  return {Kind::BadValue, std::move(reason), std::move(attribute), 0, 0};
}
KeychainError KeychainError::ambiguous(std::size_t count, std::string description) {
  return {Kind::Ambiguous, std::move(description), {}, 0, count};
}

std::string KeychainError::display() const {
  switch (kind) {
    case Kind::StoreFailure: return fmt::format("Platform secure storage failure: {}", detail);
    case Kind::NoAccess: return fmt::format("Couldn't access platform secure storage: {}", detail);
    case Kind::NoItem: return "No matching entry found in secure storage";
    case Kind::NotUtf8: return "Data is not UTF-8 encoded";
    case Kind::TooLong:
      return fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit);
    case Kind::BadValue: return fmt::format("Attribute {} is invalid: {}", attribute, detail);
    case Kind::Ambiguous: return fmt::format("Entry is matched by {} credentials: {}", count, detail);
  }
  // Reached only when kind holds a value that is none of the enumerators, since each case returns.
  return "Platform secure storage failure";
}

tl::expected<KeychainItem, KeychainError> KeychainItem::open(std::shared_ptr<Keychain> keychain,
                                                             std::string service, std::string account) {
  if (!keychain) return tl::unexpected(KeychainError::no_access("no keychain is configured"));
  // The pairs refer to the parameters, which are moved from only after the loop. With both names
  // empty, the error names service, the first checked.
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"service", service},
                                    {"account", account}}) {
    if (value.empty()) return tl::unexpected(KeychainError::bad_value(std::string(name), "empty"));
    if (!util::is_valid_utf8(value)) {
      return tl::unexpected(KeychainError::bad_value(std::string(name), "not UTF-8"));
    }
  }
  return KeychainItem(std::move(keychain), ItemId{std::move(service), std::move(account)});
}

// ---- in memory -------------------------------------------------------------------

tl::expected<std::string, KeychainError> MemoryKeychain::read(const ItemId& id) {
  std::lock_guard lock(mutex_);
  if (failure_) return tl::unexpected(*failure_);
  // Looked up before locked_ is tested, so that a locked store can still answer NoItem for an
  // absent item.
  const auto found = items_.find(id);
  if (found == items_.end()) return tl::unexpected(KeychainError::no_item());
  if (locked_) return tl::unexpected(KeychainError::no_access("the keychain is locked"));
  return found->second;
}

tl::expected<void, KeychainError> MemoryKeychain::write(const ItemId& id, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (failure_) return tl::unexpected(*failure_);
  if (locked_) return tl::unexpected(KeychainError::no_access("the keychain is locked"));
  items_[id] = std::string(value);
  // Counts a replacement even when the new value equals the old one.
  ++changes_;
  return {};
}

tl::expected<void, KeychainError> MemoryKeychain::remove(const ItemId& id) {
  std::lock_guard lock(mutex_);
  if (failure_) return tl::unexpected(*failure_);
  const auto found = items_.find(id);
  if (found == items_.end()) return tl::unexpected(KeychainError::no_item());
  if (locked_) return tl::unexpected(KeychainError::no_access("the keychain is locked"));
  items_.erase(found);
  ++changes_;
  return {};
}

void MemoryKeychain::fail_with(std::optional<KeychainError> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

void MemoryKeychain::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

// nullopt means the item is absent; an item holding empty text comes back as an empty string.
std::optional<std::string> MemoryKeychain::peek(const ItemId& id) const {
  std::lock_guard lock(mutex_);
  const auto found = items_.find(id);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

std::size_t MemoryKeychain::changes() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

}  // namespace vorn::app::secrets
