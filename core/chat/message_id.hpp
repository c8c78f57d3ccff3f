#pragma once

// A stored message's id, held in few bytes. Ids are opaque texts, compared
// byte for byte; the two forms this app makes are kept as their bytes
// instead of their digits:
//
// - 32 lowercase hex digits (a content digest): 16 bytes in place;
// - a decimal time in milliseconds, '-', 64 lowercase hex digits (the form
//   of older versions): 40 bytes in one small block;
//
// any other text is kept as it is. Each text has exactly one form, so two ids
// are equal exactly when their texts are. A history of many thousands of
// messages holds one per message: an id costs 24 bytes beside the message
// rather than a string and its heap block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

namespace vorn::core::chat {

class MessageId {
 public:
  // The longest text of a made form: 20 digits of time, '-', 64 hex digits.
  static constexpr std::size_t MADE_TEXT_MAX = 85;

  MessageId() = default;
  MessageId(std::string_view text);
  MessageId(const std::string& text) : MessageId(std::string_view(text)) {}
  MessageId(const char* text) : MessageId(std::string_view(text)) {}
  MessageId(const MessageId& other);
  MessageId(MessageId&&) noexcept = default;
  MessageId& operator=(const MessageId& other);
  MessageId& operator=(MessageId&&) noexcept = default;
  ~MessageId() = default;

  // The text, written into a buffer of the caller's for the made forms; the
  // view lives as long as both this id and `buffer`.
  using Buffer = std::array<char, MADE_TEXT_MAX>;
  std::string_view view(Buffer& buffer) const;
  std::string str() const;
  std::size_t size() const;
  bool empty() const { return std::holds_alternative<std::monostate>(form_); }
  // Whether it has a form of older versions: a decimal time, '-', then
  // lowercase hex digits (32 or 64 of them).
  bool is_timed() const;

  // A hash of the id, equal for equal ids.
  std::size_t hash() const;
  // The bytes it asked the heap for beside itself (none for an empty id or
  // a digest), for memory accounting.
  std::size_t allocated() const;

  friend bool operator==(const MessageId& a, const MessageId& b);
  friend std::ostream& operator<<(std::ostream& out, const MessageId& id) { return out << id.str(); }

 private:
  using Digest = std::array<std::uint8_t, 16>;
  struct Timed {
    std::uint64_t at_ms = 0;
    std::array<std::uint8_t, 32> digest{};
    bool operator==(const Timed&) const = default;
  };

  // Empty, a digest, a timed digest, or any other text.
  std::variant<std::monostate, Digest, std::unique_ptr<Timed>, std::unique_ptr<std::string>> form_;
};

}  // namespace vorn::core::chat
