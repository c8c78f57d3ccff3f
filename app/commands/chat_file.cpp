// Files in chat: sending a small file as the attachment of a chat message,
// and saving the attachment of a received one under the attachments folder.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/chat/attachment.hpp"
#include "core/files/container.hpp"
#include "core/files/files.hpp"
#include "core/files/node_files.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vorn::app::commands::chat {

namespace fs = std::filesystem;
namespace files = core::files;

namespace {

// What a name from outside may become in a path: one component, no control
// characters, never "." or "..", and short enough for any file system.
std::string path_component(std::string_view outside) {
  return std::string(util::truncate_utf8(files::sanitize_name(outside), MAX_ATTACHMENT_NAME_BYTES));
}

}  // namespace

// ---- sending --------------------------------------------------------------------------

CommandResult<core::chat::Message> send_file(AppState& state, std::string_view from, std::string_view to,
                                             std::string_view path) {
  const std::string sender(util::trim(from));
  const std::string recipient(util::trim(to));
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  // A file sent but not kept would be lost on this side, and a ratchet step
  // not kept would reuse its key.
  if (auto refused = state.history_refusal()) return tl::make_unexpected(std::move(*refused));
  if (auto blocked = refuse_if_blocked(state, recipient); !blocked) {
    return tl::make_unexpected(std::move(blocked.error()));
  }
  if (auto unpaid = refuse_if_unpaid(state, *client, recipient); !unpaid) {
    return tl::make_unexpected(std::move(unpaid.error()));
  }

  // Read under the limit: a larger file is refused by its size, before it
  // is read.
  const fs::path source{std::string(path)};
  auto content = files::read(source, MAX_CHAT_FILE_BYTES);
  if (!content) {
    if (const auto* big = std::get_if<files::FileError::TooLarge>(&content.error().value)) {
      return tl::make_unexpected(CommandError(
          ErrorKind::invalid_input,
          fmt::format("that file is too big to send in a message ({} KB; the limit is {} KB). Encrypt it in Files "
                      "and send it another way.",
                      big->size / 1024, MAX_CHAT_FILE_BYTES / 1024)));
    }
    const auto* unreadable = std::get_if<files::FileError::Read>(&content.error().value);
    return tl::make_unexpected(CommandError(
        ErrorKind::file_io,
        fmt::format("Cannot read that file: {}", unreadable ? unreadable->reason : content.error().display())));
  }
  std::string name = files::file_name(source);
  if (name.empty()) name = "file";

  files::NodeFiles node(**client);
  auto sealed = files::encrypt_bytes(node, recipient, name, *content, std::string_view(sender));
  if (!sealed) return tl::make_unexpected(to_command_error(sealed.error()));

  auto composed = compose_for(state, *client, sender, recipient, name);
  if (!composed) return tl::make_unexpected(std::move(composed.error()));
  Outgoing outgoing;
  outgoing.from = sender;
  outgoing.to = recipient;
  outgoing.armored = std::move(composed->armored);
  outgoing.text = name;
  outgoing.attachment = files::base64_encode(sealed->bytes);
  outgoing.file = std::string(path);
  outgoing.sealed = composed->sealed;
  outgoing.routing = std::move(composed->routing);
  return send_envelope(state, *client, outgoing);
}

// ---- receiving ------------------------------------------------------------------------

tl::expected<SavedAttachment, std::string> save_attachment(AppState& state, std::string_view sender,
                                                           const NodeClient& client, std::string_view attachment) {
  auto opened = core::chat::open_attachment(*client, attachment);
  if (!opened) return tl::make_unexpected(opened.error().display());

  const fs::path& root = state.paths().attachments;
  const fs::path folder = root / path_component(sender);
  SavedAttachment saved;
  std::error_code code;
  if (!fs::exists(fs::symlink_status(folder, code))) saved.made_folder = folder;
  if (auto made = util::create_folders(folder, 0700); !made) return tl::make_unexpected(made.error().display());

  // The folder is the sender's own below the attachments folder, also when
  // something on the way is a link.
  const fs::path real_root = fs::canonical(root, code);
  const fs::path real_folder = code ? fs::path() : fs::canonical(folder, code);
  if (code) {
    discard_attachment(saved);
    return tl::make_unexpected(fmt::format("cannot find {}: {}", files::display_path(folder), code.message()));
  }
  if (real_folder.parent_path() != real_root) {
    return tl::make_unexpected(
        fmt::format("{} is not a folder of the attachments folder", files::display_path(folder)));
  }

  auto written = files::write_new(folder / path_component(opened->file_name), opened->content, 0600);
  if (!written) {
    discard_attachment(saved);
    return tl::make_unexpected(written.error().display());
  }
  saved.path = std::move(*written);
  return saved;
}

void discard_attachment(const SavedAttachment& saved) {
  std::error_code code;
  if (!saved.path.empty()) fs::remove(saved.path, code);
  // Only an empty folder goes, and only one this save made.
  if (saved.made_folder) fs::remove(*saved.made_folder, code);
}

}  // namespace vorn::app::commands::chat
