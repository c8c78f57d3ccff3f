#pragma once

// The envelope in which one chat message travels to its recipient, directly
// over the peer-to-peer transport or by way of a hub mailbox. It carries no
// proof of its own: `from` is what the sender claims, and the receiving side
// judges the sender by the signature inside the opened message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace vorn::core::chat {

struct Envelope {
  std::string from{};                     // the sender's BitName, as the sender gives it
  std::string armored{};                  // the message as one armored text block
  std::uint64_t sent_at_ms = 0;           // the sender's clock when the envelope was made
  std::optional<std::string> attachment{};  // Base64 of an encrypted-file container

  // {"from", "armored", "sent_at_ms", ["attachment"]}: an absent attachment
  // is left out, never written as null.
  util::json::OrderedJson to_json() const;
  // The compact text of to_json(), as the direct-message wire carries it.
  std::string to_json_text() const;

  // Reads the object form (keys in any order, members of other names skipped)
  // or the array of the fields in order, with three or four elements. A
  // missing or null "attachment" leaves it absent.
  static tl::expected<Envelope, util::json::JsonError> from_json(const util::json::Json& value);
  // Reads exactly one such value, with JSON white space around it, as the
  // strict reader does; one of the envelope's own keys given twice is refused,
  // any other key may repeat.
  static tl::expected<Envelope, util::json::JsonError> from_json_text(std::string_view text);

  bool operator==(const Envelope&) const = default;
};

}  // namespace vorn::core::chat
