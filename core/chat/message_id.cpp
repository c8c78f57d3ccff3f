#include "core/chat/message_id.hpp"

#include <algorithm>
#include <charconv>
#include <functional>

namespace vorn::core::chat {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// A lowercase hex digit's value; -1 for anything else (capitals included,
// so that every text has one form).
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

template <std::size_t N>
bool decode_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

template <std::size_t N>
char* encode_hex(const std::array<std::uint8_t, N>& bytes, char* out) {
  for (const std::uint8_t byte : bytes) {
    *out++ = HEX[byte >> 4];
    *out++ = HEX[byte & 0x0f];
  }
  return out;
}

// A time as the older form writes it: decimal, no sign, no leading zero.
bool decode_time(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

MessageId::MessageId(std::string_view text) {
  if (text.empty()) return;
  if (Digest digest; decode_hex(text, digest)) {
    form_ = digest;
    return;
  }
  if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    Timed timed;
    if (decode_time(text.substr(0, dash), timed.at_ms) && decode_hex(text.substr(dash + 1), timed.digest)) {
      form_ = std::make_unique<Timed>(timed);
      return;
    }
  }
  form_ = std::make_unique<std::string>(text);
}

MessageId::MessageId(const MessageId& other) { *this = other; }

MessageId& MessageId::operator=(const MessageId& other) {
  if (this == &other) return *this;
  if (const auto* timed = std::get_if<std::unique_ptr<Timed>>(&other.form_)) {
    form_ = std::make_unique<Timed>(**timed);
  } else if (const auto* text = std::get_if<std::unique_ptr<std::string>>(&other.form_)) {
    form_ = std::make_unique<std::string>(**text);
  } else if (const auto* digest = std::get_if<Digest>(&other.form_)) {
    form_ = *digest;
  } else {
    form_ = std::monostate{};
  }
  return *this;
}

std::string_view MessageId::view(Buffer& buffer) const {
  if (const auto* digest = std::get_if<Digest>(&form_)) {
    return {buffer.data(), static_cast<std::size_t>(encode_hex(*digest, buffer.data()) - buffer.data())};
  }
  if (const auto* timed = std::get_if<std::unique_ptr<Timed>>(&form_)) {
    char* end = std::to_chars(buffer.data(), buffer.data() + 20, (*timed)->at_ms).ptr;
    *end++ = '-';
    end = encode_hex((*timed)->digest, end);
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
  }
  if (const auto* text = std::get_if<std::unique_ptr<std::string>>(&form_)) return **text;
  return {};
}

bool MessageId::is_timed() const {
  if (std::holds_alternative<std::unique_ptr<Timed>>(form_)) return true;
  const auto* text = std::get_if<std::unique_ptr<std::string>>(&form_);
  if (text == nullptr) return false;
  const std::string_view view(**text);
  const std::size_t dash = view.find('-');
  std::uint64_t at_ms = 0;
  if (dash == std::string_view::npos || !decode_time(view.substr(0, dash), at_ms)) return false;
  const std::string_view digits = view.substr(dash + 1);
  return digits.size() == 32 && std::all_of(digits.begin(), digits.end(), [](char c) { return hex_value(c) >= 0; });
}

std::string MessageId::str() const {
  Buffer buffer;
  return std::string(view(buffer));
}

std::size_t MessageId::size() const {
  if (std::holds_alternative<Digest>(form_)) return 32;
  if (const auto* timed = std::get_if<std::unique_ptr<Timed>>(&form_)) {
    std::array<char, 20> digits;
    const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), (*timed)->at_ms).ptr;
    return static_cast<std::size_t>(end - digits.data()) + 1 + 64;
  }
  if (const auto* text = std::get_if<std::unique_ptr<std::string>>(&form_)) return (*text)->size();
  return 0;
}

std::size_t MessageId::hash() const {
  const auto bytes = [](const auto& array) {
    return std::string_view(reinterpret_cast<const char*>(array.data()), array.size());
  };
  const std::hash<std::string_view> of;
  if (const auto* digest = std::get_if<Digest>(&form_)) return of(bytes(*digest));
  if (const auto* timed = std::get_if<std::unique_ptr<Timed>>(&form_)) {
    return of(bytes((*timed)->digest)) ^ std::hash<std::uint64_t>{}((*timed)->at_ms);
  }
  if (const auto* text = std::get_if<std::unique_ptr<std::string>>(&form_)) return of(**text);
  return 0;
}

std::size_t MessageId::allocated() const {
  if (std::holds_alternative<std::unique_ptr<Timed>>(form_)) return sizeof(Timed);
  if (const auto* text = std::get_if<std::unique_ptr<std::string>>(&form_)) {
    const std::size_t inside = std::string().capacity();
    return sizeof(std::string) + ((*text)->capacity() > inside ? (*text)->capacity() + 1 : 0);
  }
  return 0;
}

bool operator==(const MessageId& a, const MessageId& b) {
  if (a.form_.index() != b.form_.index()) return false;
  if (const auto* digest = std::get_if<MessageId::Digest>(&a.form_)) return *digest == std::get<MessageId::Digest>(b.form_);
  if (const auto* timed = std::get_if<std::unique_ptr<MessageId::Timed>>(&a.form_)) {
    return **timed == *std::get<std::unique_ptr<MessageId::Timed>>(b.form_);
  }
  if (const auto* text = std::get_if<std::unique_ptr<std::string>>(&a.form_)) {
    return **text == *std::get<std::unique_ptr<std::string>>(b.form_);
  }
  return true;
}

}  // namespace vorn::core::chat
