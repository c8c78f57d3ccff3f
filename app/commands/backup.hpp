#pragma once

// The backup commands: `vault_export` seals the own names, the address book
// and the chat history into a passphrase-protected file; `vault_import` opens
// such a file and merges it into the running state, saving what it merged.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/dispatch/command_registry.hpp"
#include "app/state/state.hpp"
#include "core/backup/backup.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

// Registers `vault_export` and `vault_import`.
void register_backup(Registry& registry);

namespace backup {

// A passphrase shorter than this many characters is reported as weak.
inline constexpr std::size_t STRONG_PASSPHRASE_CHARS = 12;

// The reply of `vault_export`: what went into the file.
struct Exported {
  std::string path;  // as given
  std::uint64_t contacts = 0;
  std::uint64_t conversations = 0;
  std::uint64_t messages = 0;
  bool weak_passphrase = false;

  // {"path", "contacts", "conversations", "messages", "weak_passphrase"}.
  util::json::OrderedJson to_json() const;
  bool operator==(const Exported&) const = default;
};

void to_json(util::json::OrderedJson& json, const Exported& exported);

// Writes the backup to `path` through a temporary file renamed over it, so
// that a failed export leaves any earlier file whole. Refused while the
// contacts or the history are not in memory (locked, keychain not open yet,
// a vault file that could not be read), rather than writing a backup that
// silently lacks them.
CommandResult<Exported> vault_export(const AppState& state, const std::string& path, std::string_view passphrase);

// Opens the backup at `path` and merges it: contacts first (saved to
// contacts.vault), then the history (saved to chat.vault), then the own
// names. A failure of the first pass changes nothing; one of the history
// pass is reported as such, with the contacts and names already in.
CommandResult<core::backup::Merged> vault_import(AppState& state, const std::string& path,
                                                 std::string_view passphrase);

}  // namespace backup
}  // namespace vorn::app::commands
