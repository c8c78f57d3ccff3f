#pragma once

// The stored chat messages the history benchmarks fill a history with: spread
// over 50 conversations, each about 100 characters of text with an id as the
// chat service makes them.

#include <cstddef>
#include <string>

#include "core/chat/history.hpp"

namespace vorn::bench {

inline constexpr std::size_t CONVERSATIONS = 50;

inline core::chat::Message make_message(std::size_t n) {
  core::chat::Message message;
  message.at_ms = 1700000000000 + n * 1000;
  char digest[65];
  for (std::size_t i = 0; i < 64; ++i) digest[i] = "0123456789abcdef"[(n * 7 + i * 13) % 16];
  digest[64] = '\0';
  message.id = std::to_string(message.at_ms) + "-" + digest;
  message.from_me = n % 3 == 0;
  message.text = "message " + std::to_string(n) + ": the quick brown fox jumps over the lazy dog, then asks how the week went";
  message.sealed = true;
  return message;
}

// The conversation of the n-th message.
inline std::string peer_of(std::size_t n) { return "peer-" + std::to_string(n % CONVERSATIONS); }

}  // namespace vorn::bench
