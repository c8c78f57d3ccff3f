/*
 * Turns an attachment's Base64 text into an opened file, decoding it first so that damaged text is
 * refused before anything is asked of the node.
 */
#include "core/chat/attachment.hpp"

#include <string>
#include <utility>

#include "core/files/files.hpp"
#include "core/files/node_files.hpp"

namespace vorn::core::chat {

tl::expected<files::Opened, files::FileError> open_attachment(const bitnames::RpcClient& client,
                                                              std::string_view attachment) {
  auto bytes = files::base64_decode(attachment);
  if (!bytes) return tl::unexpected(files::FileError::damaged(std::string(ATTACHMENT_DAMAGED)));
  files::NodeFiles node(client);
  return files::open_bytes(node, std::move(*bytes));
}

}  // namespace vorn::core::chat
