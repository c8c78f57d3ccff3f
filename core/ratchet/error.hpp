#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vorn::core::ratchet {

// The failures of the message ratchet. Their texts are shown to users as they
// are.
struct RatchetError {
  // A text that is not 64 hex digits of a 32-byte key, or a peer key that no
  // session can be started against.
  struct NotAKey {
    bool operator==(const NotAKey&) const = default;
  };
  // A wrong key or altered ciphertext, header or associated data; also an
  // open without a receiving chain, a seal without a sending chain and a
  // first message that carries no ephemeral key.
  struct DecryptFailed {
    bool operator==(const DecryptFailed&) const = default;
  };
  // Opening would have meant deriving `count` keys, more than a conversation
  // may skip at once.
  struct TooFarAhead {
    std::uint32_t count = 0;
    bool operator==(const TooFarAhead&) const = default;
  };
  // The message's number lies behind the receiving chain and no stored key
  // matches it: a replay, or a key already used or evicted.
  struct AlreadyRead {
    bool operator==(const AlreadyRead&) const = default;
  };

  std::variant<NotAKey, DecryptFailed, TooFarAhead, AlreadyRead> value;

  std::string display() const;

  bool operator==(const RatchetError&) const = default;
};

inline RatchetError not_a_key() { return {RatchetError::NotAKey{}}; }
inline RatchetError decrypt_failed() { return {RatchetError::DecryptFailed{}}; }
inline RatchetError too_far_ahead(std::uint32_t count) { return {RatchetError::TooFarAhead{count}}; }
inline RatchetError already_read() { return {RatchetError::AlreadyRead{}}; }

}  // namespace vorn::core::ratchet
