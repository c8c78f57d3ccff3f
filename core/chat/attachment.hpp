#pragma once

// The file that travels with a chat message: an encrypted-file container,
// sealed to the recipient's on-chain encryption key, carried in the envelope
// as Base64 text.

#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/files/container.hpp"
#include "core/files/error.hpp"

namespace vorn::core::chat {

// Why an attachment that is no Base64 text cannot be opened.
inline constexpr std::string_view ATTACHMENT_DAMAGED = "the attachment is damaged";

// Decodes the attachment text and opens the container, the node unwrapping
// its file key. Text that does not decode is FileError::Damaged with
// ATTACHMENT_DAMAGED; the container's own failures are open_bytes'. Blocks
// on the node.
tl::expected<files::Opened, files::FileError> open_attachment(const bitnames::RpcClient& client,
                                                              std::string_view attachment);

}  // namespace vorn::core::chat
