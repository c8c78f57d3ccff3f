/*
 * Writes contacts, chat history and own names to one sealed file, and merges such a file back into
 * the running state. Export copies the three parts, checks that the vault stayed readable
 * meanwhile, then seals and writes the copies. Import reads and opens the file before it changes
 * anything, then merges contacts, history and own names in that order, each through its own call
 * on the state. Those three steps are not one transaction: a later failure leaves the earlier ones
 * in place.
 */
#include "app/commands/backup.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "app/commands/clock.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/paths.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/secrets/lock.hpp"
#include "core/files/error.hpp"
#include "core/files/files.hpp"
#include "util/fs.hpp"

namespace vorn::app::commands {

namespace backup {

using core::backup::Bundle;
using core::backup::Merged;
using util::json::OrderedJson;

namespace {

// Why an export now would leave out contacts or history, if it would.
std::optional<CommandError> export_refusal(const AppState& state) {
  // The vault is checked first, and a closed one has two causes with different remedies: the user
  // must unlock it, or the keychain has yet to answer. An empty result means that the export may
  // go ahead.
  if (!state.vault_is_open()) {
    if (state.lock_state() == app::lock::LockState::Locked) {
      return CommandError::internal(
          "Vorn is locked; unlock it first, or the backup would leave out your contacts and conversations.");
    }
    return CommandError::internal(std::string(AppState::WAITING_FOR_KEYCHAIN));
  }
  if (auto error = state.contacts_status().error) {
    return CommandError::internal(
        fmt::format("Your saved contacts couldn't be opened, so a backup now would leave them out: {}", *error));
  }
  if (auto error = state.history_error()) {
    return CommandError::internal(
        fmt::format("Your saved chat history couldn't be opened, so a backup now would leave it out: {}", *error));
  }
  return std::nullopt;
}

// Adds up the messages over all conversations: three holding 2, 0 and 5 give 7.
std::uint64_t message_count(const core::chat::History& history) {
  std::uint64_t count = 0;
  for (const auto& [peer, conversation] : history.conversations()) count += conversation.messages.size();
  return count;
}

// The operating system's text of a failed write.
std::string write_reason(const core::files::FileError& error) {
  // The other kinds of file error have no bare reason to take, so their full display text is used.
  if (const auto* write = std::get_if<core::files::FileError::Write>(&error.value)) return write->reason;
  return error.display();
}

}  // namespace

OrderedJson Exported::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["path"] = path;
  out["contacts"] = contacts;
  out["conversations"] = conversations;
  out["messages"] = messages;
  out["weak_passphrase"] = weak_passphrase;
  return out;
}

void to_json(OrderedJson& json, const Exported& exported) { json = exported.to_json(); }

// The path is checked before anything is copied, and the passphrase is judged but not refused: a
// short one still gives a backup, with the weak_passphrase flag set in the result.
CommandResult<Exported> vault_export(const AppState& state, const std::string& path, std::string_view passphrase) {
  if (auto checked = paths::output_file(path); !checked) return tl::unexpected(std::move(checked.error()));
  if (auto refused = export_refusal(state)) return tl::unexpected(std::move(*refused));
  // The three parts are fetched by separate calls, so the state can change between them; the
  // second refusal check below covers that gap.
  Bundle bundle;
  bundle.contacts = state.contacts();
  bundle.history = state.history();
  bundle.own_names = state.own_names();
  // Locked (or unlocked from other files) while the copies were taken: they
  // may not belong together.
  if (auto refused = export_refusal(state)) return tl::unexpected(std::move(*refused));
  bundle.exported_at_ms = now_ms();

  // Counted from the bundle and not from the live state, so the figures describe what the file
  // holds even if a message arrives during sealing.
  const Exported exported{
      .path = path,
      .contacts = bundle.contacts.contacts().size(),
      .conversations = bundle.history.conversations().size(),
      .messages = message_count(bundle.history),
      .weak_passphrase = app::lock::count_chars(passphrase) < STRONG_PASSPHRASE_CHARS,
  };

  auto sealed = core::backup::seal(bundle, passphrase);
  if (!sealed) return tl::unexpected(to_command_error(sealed.error()));
  // A backup holds contacts and conversations: readable by the user alone.
  if (auto written = core::files::write(path, util::ByteView(*sealed), 0600); !written) {
    return tl::unexpected(
        CommandError(ErrorKind::file_io, fmt::format("Cannot write that file: {}", write_reason(written.error()))));
  }
  return exported;
}

CommandResult<Merged> vault_import(AppState& state, const std::string& path, std::string_view passphrase) {
  if (auto checked = paths::input_file(path); !checked) return tl::unexpected(std::move(checked.error()));
  // The size limit keeps a mistakenly chosen huge file from being read whole into memory.
  const auto file = util::read_file(path, core::backup::MAX_BACKUP_BYTES);
  if (!file) {
    return tl::unexpected(
        CommandError(ErrorKind::file_io, fmt::format("Cannot read that file: {}", file.error().code.message())));
  }
  // The key derivation runs here, before any lock is taken.
  auto bundle = core::backup::open(util::as_bytes(*file), passphrase);
  // A bundle that cannot be opened ends the import here, with the state unchanged.
  if (!bundle) return tl::unexpected(to_command_error(bundle.error()));
  const std::vector<std::string> own_names = state.own_names();

  Merged merged;
  // The merge fills an address book and a history together, but the state hands them out
  // separately. It therefore runs twice, each time with one live part and one scratch part that is
  // thrown away, and only the counts for the live part are kept.
  auto contacts = state.update_contacts([&](core::identity::AddressBook& book) {
    core::chat::History scratch;
    const Merged counts = core::backup::merge(*bundle, book, scratch, own_names);
    merged.contacts_added = counts.contacts_added;
    merged.contacts_kept = counts.contacts_kept;
    merged.names_added = counts.names_added;
  });
  // Failed contacts end the import before the history or the own names are touched.
  if (!contacts) return tl::unexpected(std::move(contacts.error()));

  auto history = state.with_history([&](core::chat::History& live) {
    core::identity::AddressBook scratch;
    // The contact counts of this run describe the empty scratch book, so they are left out of the
    // result.
    const Merged counts = core::backup::merge(*bundle, scratch, live, {});
    merged.conversations = counts.conversations;
    merged.messages_added = counts.messages_added;
  });

  // Every own name of the backup in one change of the book, saved once.
  const std::vector<std::string> imported = core::backup::usable_own_names(*bundle);
  // Runs even when the history merge failed; that error is held back until the names are in, which
  // is what makes the message below true.
  state.with_names([&imported](names::NameBook& book) { remember_own_all(book, imported); });

  // The counts gathered so far are dropped here: the caller gets an error although contacts and
  // names were changed.
  if (!history) {
    return tl::unexpected(CommandError::internal(
        fmt::format("The contacts and own names were imported, but not the chat history: {}",
                    history.error().message)));
  }
  return merged;
}

}  // namespace backup

void register_backup(Registry& registry) {
  // The argument names follow the order of the handler's parameters after the state. Both are
  // strings, so the compiler would not notice if they were swapped.
  registry.add("vault_export", with_state([](AppState& state, std::string path, std::string passphrase) {
                 return backup::vault_export(state, path, passphrase);
               }),
               arg<std::string>("path"), arg<std::string>("passphrase"));
  registry.add("vault_import", with_state([](AppState& state, std::string path, std::string passphrase) {
                 return backup::vault_import(state, path, passphrase);
               }),
               arg<std::string>("path"), arg<std::string>("passphrase"));
}

}  // namespace vorn::app::commands
