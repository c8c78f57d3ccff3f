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
#include "app/commands/paths.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "core/chat/attachment.hpp"
#include "core/files/container.hpp"
#include "core/files/files.hpp"
#include "core/files/node_files.hpp"
#include "core/notepad/signing.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vorn::app::commands::chat {

namespace fs = std::filesystem;
namespace files = core::files;

namespace {

// The longest ending after the last dot that is kept as the file's type
// when a long name is cut.
constexpr std::size_t MAX_KEPT_EXTENSION_BYTES = 16;

// The text without the characters that turn the direction of the text
// around (U+202A to U+202E, U+2066 to U+2069): in a file name they can make
// "gnp.exe" read as "exe.png".
std::string without_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2) {
      const auto second = static_cast<unsigned char>(text[i + 1]);
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if ((second == 0x80 && third >= 0xAA && third <= 0xAE) || (second == 0x81 && third >= 0xA6 && third <= 0xA9)) {
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// What a name from outside may become in a path: one component, no control
// characters, never "." or "..", and short enough for any file system. A
// name that is cut keeps its type: the ending after its last dot stays.
std::string path_component(std::string_view outside) {
  const std::string clean = files::sanitize_name(without_bidi_controls(outside));
  if (clean.size() <= MAX_ATTACHMENT_NAME_BYTES) return clean;
  const auto dot = clean.rfind('.');
  if (dot == std::string::npos || dot == 0 || clean.size() - dot > MAX_KEPT_EXTENSION_BYTES) {
    return std::string(util::truncate_utf8(clean, MAX_ATTACHMENT_NAME_BYTES));
  }
  const std::string_view extension = std::string_view(clean).substr(dot);
  const std::string_view stem = std::string_view(clean).substr(0, dot);
  return std::string(util::truncate_utf8(stem, MAX_ATTACHMENT_NAME_BYTES - extension.size())) +
         std::string(extension);
}

}  // namespace

// ---- sending --------------------------------------------------------------------------

CommandResult<core::chat::Message> send_file(AppState& state, std::string_view from, std::string_view to,
                                             std::string_view path) {
  // The file itself is read only after the refusals below.
  if (auto checked = paths::named_path(path); !checked) return tl::make_unexpected(std::move(checked.error()));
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
  const core::notepad::RecordLookup recipient_record = record_kept(*client);
  if (auto unpaid = refuse_if_unpaid(state, recipient, recipient_record); !unpaid) {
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
                      // Rounded up: a file over the limit never reads as its size.
                      (big->size + 1023) / 1024, MAX_CHAT_FILE_BYTES / 1024)));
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

  // The message names the container it goes with, so that no other file
  // of this sender's can be put under it on the way.
  const std::string digest = attachment_digest(sealed->bytes);
  auto composed = compose_for(state, *client, sender, recipient, name, {}, digest, recipient_record);
  if (!composed) return tl::make_unexpected(std::move(composed.error()));
  Outgoing outgoing;
  outgoing.from = sender;
  outgoing.to = recipient;
  outgoing.armored = std::move(composed->armored);
  outgoing.text = name;
  outgoing.attachment = files::base64_encode(sealed->bytes);
  outgoing.attachment_digest = digest;
  outgoing.file = std::string(path);
  outgoing.sealed = composed->sealed;
  outgoing.routing = std::move(composed->routing);
  outgoing.signing_key = std::move(composed->signing_key);
  return send_envelope(state, *client, outgoing);
}

std::string attachment_digest(util::ByteView container) { return files::blake3_hex(container); }

// ---- receiving ------------------------------------------------------------------------

std::string shown_label(std::string_view text) {
  const std::string turned = without_bidi_controls(text);
  std::string out;
  out.reserve(turned.size());
  for (std::size_t i = 0; i < turned.size(); ++i) {
    const auto c = static_cast<unsigned char>(turned[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
    // C1 controls: C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < turned.size() && static_cast<unsigned char>(turned[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(turned[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out.push_back(turned[i]);
  }
  return out;
}

tl::expected<SavedAttachment, AttachmentFailure> save_attachment(AppState& state, std::string_view sender,
                                                                 const NodeClient& client, std::string_view attachment,
                                                                 std::optional<std::string_view> verified,
                                                                 std::string_view text,
                                                                 std::optional<std::string_view> digest) {
  const auto not_opened = [](std::string why) {
    return tl::make_unexpected(AttachmentFailure{std::string(ATTACHMENT_NOT_OPENED) + why});
  };
  const auto refused = [](std::string why) {
    return tl::make_unexpected(AttachmentFailure{std::string(ATTACHMENT_REFUSED) + why});
  };
  auto opened = core::chat::open_attachment(*client, attachment);
  if (!opened) {
    if (const auto* node = std::get_if<files::FileError::Notepad>(&opened.error().value);
        node && is_node_failure(node->error)) {
      return tl::make_unexpected(AttachmentFailure{opened.error().display(), true});
    }
    return not_opened(opened.error().display());
  }

  // The file is its sender's only when the name the message proves signed it.
  if (!verified) return refused(std::string(FILE_OF_UNVERIFIED));
  const std::string signer_name(util::trim(*verified));
  if (!opened->verification) return refused(fmt::format(fmt::runtime(FILE_UNSIGNED), signer_name));
  const core::notepad::Verification& check = opened->verification->verification;
  using Status = core::notepad::SignerStatus;
  std::string named;  // the name the container's signature claims
  bool current_key = false;
  if (const auto* good = std::get_if<Status::Verified>(&check.signer.value)) {
    named = good->name;
    current_key = true;
  } else if (const auto* other_key = std::get_if<Status::KeyMismatch>(&check.signer.value)) {
    named = other_key->name;
  } else if (const auto* unknown = std::get_if<Status::UnknownName>(&check.signer.value)) {
    named = unknown->name;
  }
  if (named.empty()) return refused(fmt::format(fmt::runtime(FILE_UNSIGNED), signer_name));
  if (util::trim(named) != signer_name) {
    return refused(fmt::format(fmt::runtime(FILE_SIGNED_BY_OTHER), shown_label(named), signer_name));
  }
  if (!current_key || !check.signature_valid || !opened->verification->content_matches) {
    return refused(fmt::format(fmt::runtime(FILE_SIGNATURE_BAD), signer_name));
  }
  // The message's text, which its sender signed, names the file it sent.
  if (path_component(opened->file_name) != path_component(text)) {
    return refused(fmt::format(fmt::runtime(FILE_NAME_OTHER), shown_label(path_component(opened->file_name))));
  }
  // And when it names the container sent with it, that one alone: not an
  // earlier file of the sender's under the same name.
  if (digest) {
    const auto bytes = files::base64_decode(attachment);
    if (!bytes || attachment_digest(*bytes) != util::trim(*digest)) return refused(std::string(FILE_NOT_SENT_WITH));
  }

  const fs::path& root = state.paths().attachments;
  const fs::path folder = root / path_component(sender);
  SavedAttachment saved;
  std::error_code code;
  if (!fs::exists(fs::symlink_status(folder, code))) saved.made_folder = folder;
  if (auto made = util::create_folders(folder, 0700); !made) return not_opened(made.error().display());

  // The folder is the sender's own below the attachments folder, also when
  // something on the way is a link.
  const fs::path real_root = fs::canonical(root, code);
  const fs::path real_folder = code ? fs::path() : fs::canonical(folder, code);
  if (code) {
    discard_attachment(saved);
    return not_opened(fmt::format("cannot find {}: {}", files::display_path(folder), code.message()));
  }
  if (real_folder.parent_path() != real_root) {
    return not_opened(fmt::format("{} is not a folder of the attachments folder", files::display_path(folder)));
  }

  saved.name = path_component(opened->file_name);
  auto written = files::write_new(folder / saved.name, opened->content, 0600);
  if (!written) {
    discard_attachment(saved);
    return not_opened(written.error().display());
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
