#pragma once

// A conversation written as plain text for export, one verdict per message.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chat/history.hpp"

namespace vorn::core::chat {

// A heading naming the peer (and the own name, when given), then per message
// in the given order: a line with its time (UTC, to the minute), its author
// and its verdict, its text lines indented by four spaces, its file and its
// note, and an empty line. The author of the user's own messages is
// `own_name`, or "you" without one; every other message is the peer's.
std::string transcript(std::string_view peer, const std::optional<std::string>& own_name,
                       std::span<const Message> messages);

}  // namespace vorn::core::chat
