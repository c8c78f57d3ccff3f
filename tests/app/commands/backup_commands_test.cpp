/*
 * Exercises backup export and import through real files: a populated state writes a backup, and a
 * second state under the same root, with its own keychain, reads it back. Success cases compare
 * reported counts and stored contents; refusals check the error kind, its text, and what was left
 * on disk or in the receiving state. The fixture's populated state also creates the folder the
 * backup goes into, so it has to be opened before an export can succeed. Where a test damages,
 * locks or blocks something, it does so after the state or backup it depends on is in place.
 */
#include "app/commands/backup.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "app/commands/lock.hpp"
#include "core/backup/backup.hpp"
#include "tests/app/state_fixture.hpp"
#include "util/json.hpp"

namespace vorn::app {
namespace {

namespace fs = std::filesystem;
using commands::backup::Exported;
using core::backup::Merged;
using core::chat::History;
using core::chat::Message;
using core::identity::AddressBook;
using core::identity::Contact;
using testing::read_text;
using testing::StateTest;
using testing::write_text;

// Seventeen characters, past the twelve at which a passphrase stops being reported as weak, so the
// round trip expects weak_passphrase to be false.
constexpr std::string_view kPassphrase = "backup passphrase";

// The text is the same for each message, so id, direction and time are what tell them apart.
Message message(std::string id, bool from_me, std::uint64_t at) {
  return Message{.id = std::move(id), .from_me = from_me, .text = "text", .at_ms = at};
}

// Contacts built here differ by name alone. Both keys stay unset while the note and the added time
// carry values.
Contact contact(std::string name) {
  return Contact{.name = std::move(name), .seq_id = "4", .signing_key = std::nullopt, .encryption_key = std::nullopt,
                 .note = "met at the meetup", .added_at_ms = 99};
}

// ASSERT_FALSE returns from this helper before error() is read on a result that holds a value. It
// doesn't end the calling test, which goes on to its next line.
template <class T>
void expect_error(const CommandResult<T>& result, ErrorKind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message, message);
}

// For messages whose tail gives a cause that the test doesn't pin down. rfind with position 0 can
// match at the very start or not at all, which makes it a prefix check; on a mismatch it yields
// npos and the whole message is printed.
template <class T>
void expect_error_starting(const CommandResult<T>& result, ErrorKind kind, std::string_view start) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().message.rfind(start, 0), 0u) << result.error().message;
}

class BackupCommands : public StateTest {
 protected:
  // Sits beside the data roots of the other states, so several of them can use the same file. The
  // exports folder doesn't exist until open_with_data makes it.
  fs::path backup_file() const { return root_ / "exports" / "vorn.backup"; }

  // A state with two contacts, a block, two conversations and two own names.
  std::shared_ptr<AppState> open_with_data() {
    auto state = open();
    // EXPECT rather than ASSERT in these steps, because ASSERT macros need a function that returns
    // void.
    EXPECT_TRUE(state->update_contacts([](AddressBook& book) {
      book.upsert(contact("bob"));
      book.upsert(contact("carol"));
      // Neither the block nor the followed name counts as a contact: the export of this state
      // reports 2 contacts.
      book.block("mallory");
      book.follow("news", true);
    }));
    EXPECT_TRUE(state->with_history([](History& history) {
      // Two messages for bob and one for carol give the 2 conversations and 3 messages that the
      // export reports.
      history.add("bob", message("b1", false, 10));
      history.add("bob", message("b2", true, 20));
      history.add("carol", message("c1", false, 30));
    }));
    state->with_names([](names::NameBook& book) {
      (void)book.remember_own("alice");
      (void)book.remember_own("alice-work");
    });
    // The export doesn't create missing folders; it fails with a file error when the parent isn't
    // there.
    fs::create_directories(backup_file().parent_path());
    return state;
  }

  // A second data root with a keychain of its own: another machine.
  std::shared_ptr<AppState> fresh_state(std::string_view name) {
    // The new MemoryKeychain shares nothing with the first state's, so the passphrase is what has
    // to open the backup here.
    auto state = AppState::load(root_ / name / "config", root_ / name / "data",
                                std::make_shared<secrets::MemoryKeychain>());
    // Loading leaves the state waiting for its keychain. Without this second step it would not be
    // ready for an import.
    state->install_keychain(state->open_keychain());
    return state;
  }
};

// Full round trip: export, import elsewhere, restart, then import twice into a third state.
TEST_F(BackupCommands, ExportThenImportIntoAFreshStateRestoresEverything) {
  auto source = open_with_data();
  const auto exported = commands::backup::vault_export(*source, backup_file().string(), kPassphrase);
  ASSERT_TRUE(exported.has_value()) << exported.error().message;
  EXPECT_EQ(*exported, (Exported{.path = backup_file().string(), .contacts = 2, .conversations = 2, .messages = 3,
                                 .weak_passphrase = false}));
  // The text is compared whole, so the order of the members counts too. The path goes in
  // unescaped, which holds as long as it has no characters that JSON must escape.
  EXPECT_EQ(util::json::dump_compact(exported->to_json()),
            R"({"path":")" + backup_file().string() +
                R"(","contacts":2,"conversations":2,"messages":3,"weak_passphrase":false})");

  auto target = fresh_state("other");
  const auto merged = commands::backup::vault_import(*target, backup_file().string(), kPassphrase);
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  // The target started empty, so what the file holds is counted as added and nothing as kept.
  EXPECT_EQ(*merged, (Merged{.contacts_added = 2, .contacts_kept = 0, .names_added = 2, .conversations = 2,
                             .messages_added = 3}));
  EXPECT_EQ(target->contacts(), source->contacts());
  EXPECT_EQ(target->own_names(), source->own_names());
  EXPECT_EQ(target->history().messages("bob").size(), 2u);
  EXPECT_EQ(target->history().unread_total(), 0u);  // imported conversations count as read

  // Everything merged is stored: a restart of that state finds it.
  target.reset();
  // The first target was released above, so what is found now comes from disk. This state gets no
  // keychain step; the own names are expected to be readable without it.
  auto restarted = AppState::load(root_ / "other" / "config", root_ / "other" / "data",
                                  std::make_shared<secrets::MemoryKeychain>());
  EXPECT_EQ(restarted->own_names(), source->own_names());

  // Importing the same file again adds nothing.
  auto again = fresh_state("third");
  // The first import fills the empty state, so that the second one meets its own data.
  ASSERT_TRUE(commands::backup::vault_import(*again, backup_file().string(), kPassphrase));
  const auto repeat = commands::backup::vault_import(*again, backup_file().string(), kPassphrase);
  ASSERT_TRUE(repeat.has_value());
  // Contacts already there are counted as kept. The conversation count is 0 although the file
  // holds two, so it reflects what the import changed, not what the file contains.
  EXPECT_EQ(*repeat, (Merged{.contacts_added = 0, .contacts_kept = 2, .names_added = 0, .conversations = 0,
                             .messages_added = 0}));
}

// The limit lies between eleven and twelve characters. A weak passphrase is reported but still
// accepted, while a blank one stops the export.
TEST_F(BackupCommands, ReportsAWeakPassphraseAndRefusesABlankOne) {
  auto state = open_with_data();
  // Twelve characters of four UTF-8 bytes each, 48 bytes in total, to cover a passphrase outside
  // ASCII.
  std::string four_byte_12;
  for (int i = 0; i < 12; ++i) four_byte_12 += "\xF0\x9F\x94\x91";
  struct Case {
    std::string passphrase;
    bool weak;
  };
  for (const Case& c : std::vector<Case>{{"elevenchars", true}, {"twelve chars", false}, {four_byte_12, false}}) {
    // Each round replaces the file of the round before, which an export is allowed to do.
    const auto exported = commands::backup::vault_export(*state, backup_file().string(), c.passphrase);
    ASSERT_TRUE(exported.has_value()) << exported.error().message;
    EXPECT_EQ(exported->weak_passphrase, c.weak) << c.passphrase;
  }

  // A path of its own, because the loop has already created the usual file and its existence would
  // prove nothing.
  const fs::path blank = backup_file().parent_path() / "blank.backup";
  // Space, tab, space: whitespace alone counts as blank, and the refusal comes without a file
  // being created.
  expect_error(commands::backup::vault_export(*state, blank.string(), " \t "), ErrorKind::invalid_input,
               "Choose a passphrase. Without one there is nothing protecting the file.");
  EXPECT_FALSE(fs::exists(blank));
}

TEST_F(BackupCommands, ExportReplacesAFileOnlyOnceTheNewOneIsWhole) {
  auto state = open_with_data();
  ASSERT_TRUE(commands::backup::vault_export(*state, backup_file().string(), kPassphrase));
  // The bytes of a good backup, to be compared after the failed attempt.
  const std::string first = read_text(backup_file());

  {
    // Writes beyond a few bytes now fail, as on a full disk.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ ends the process by default. With it ignored, a write past the limit fails with
    // EFBIG instead, which is the "File too large" expected below.
    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    // Lowering just the soft limit keeps the hard one, so the process may raise it again
    // afterwards.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = commands::backup::vault_export(*state, backup_file().string(), "another passphrase");
    // The limit holds for the whole process, test output included, so it is lifted before anything
    // is checked. The signal handler goes back after it, so no write can meet the small limit with
    // the default action in force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    expect_error(failed, ErrorKind::file_io, "Cannot write that file: File too large");
  }
  // The failed export left the old backup byte for byte as it was.
  EXPECT_EQ(read_text(backup_file()), first);
  // One entry in the folder means that no partly written file stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(backup_file().parent_path()), fs::directory_iterator{}), 1);

  // The same call succeeds once the limit is gone, so the limit was the cause of the failure.
  ASSERT_TRUE(commands::backup::vault_export(*state, backup_file().string(), "another passphrase"));
  EXPECT_NE(read_text(backup_file()), first);
  EXPECT_EQ(std::distance(fs::directory_iterator(backup_file().parent_path()), fs::directory_iterator{}), 1);

  expect_error(commands::backup::vault_export(*state, (root_ / "missing" / "x.backup").string(), kPassphrase),
               ErrorKind::file_io, "Cannot write that file: No such file or directory");
}

// Four reasons why contacts or history may be unavailable: the keychain step is pending, the app
// is locked, or one of the two vault files is unreadable. In each case the export has to fail
// rather than write an incomplete backup.
TEST_F(BackupCommands, ExportRefusesToLeaveContactsOrHistoryOut) {
  {
    // The block ends this state's life before open_with_data opens another on the same root.
    auto starting = load();  // the keychain step has not run yet
    expect_error(commands::backup::vault_export(*starting, backup_file().string(), kPassphrase),
                 ErrorKind::internal, AppState::WAITING_FOR_KEYCHAIN);
  }
  auto state = open_with_data();
  // A lock passphrase has to be set before locking. It is separate from the passphrase of the
  // backup.
  ASSERT_TRUE(commands::lock::lock_set(*state, "a lock passphrase"));
  ASSERT_TRUE(commands::lock::lock_now(*state));
  expect_error(commands::backup::vault_export(*state, backup_file().string(), kPassphrase), ErrorKind::internal,
               "Vorn is locked; unlock it first, or the backup would leave out your contacts and conversations.");
  EXPECT_FALSE(fs::exists(backup_file()));
  // Removing the lock keeps it out of the next cases, so their refusals come from the damaged
  // file. The state is then released before its files are overwritten.
  ASSERT_TRUE(commands::lock::lock_remove(*state, "a lock passphrase"));
  state.reset();

  // A contacts.vault that cannot be read.
  write_text(data_file("contacts.vault"), "not a vault file");
  // Opening still succeeds with an unreadable vault; it is the export that refuses.
  auto damaged = open();
  expect_error_starting(commands::backup::vault_export(*damaged, backup_file().string(), kPassphrase),
                        ErrorKind::internal,
                        "Your saved contacts couldn't be opened, so a backup now would leave them out: ");
  EXPECT_FALSE(fs::exists(backup_file()));
  damaged.reset();

  // A chat.vault that cannot be read.
  fs::remove(data_file("contacts.vault"));
  // The damaged contacts.vault was removed just above. Left in place, it could be reported first
  // and hide the history error.
  write_text(data_file("chat.vault"), "not a vault file");
  auto no_history = open();
  expect_error_starting(commands::backup::vault_export(*no_history, backup_file().string(), kPassphrase),
                        ErrorKind::internal,
                        "Your saved chat history couldn't be opened, so a backup now would leave it out: ");
  EXPECT_FALSE(fs::exists(backup_file()));
}

// Six refused imports run against one state, and the checks at the end would show anything that
// even one of them had merged.
TEST_F(BackupCommands, ImportRefusesBadFilesAndChangesNothing) {
  auto source = open_with_data();
  ASSERT_TRUE(commands::backup::vault_export(*source, backup_file().string(), kPassphrase));
  const std::string good = read_text(backup_file());
  source.reset();

  auto state = fresh_state("other");
  // Overwrites the one backup file and returns its path, so it can be used inside the import call.
  const auto write_backup = [&](const std::string& bytes) {
    write_text(backup_file(), bytes);
    return backup_file().string();
  };
  std::string altered = good;
  // Flips one bit near the end of the file. The header stays intact, so the damage shows when the
  // content is decrypted and is reported like a wrong passphrase, because the two can't be told
  // apart.
  altered[good.size() - 5] = static_cast<char>(altered[good.size() - 5] ^ 0x20);
  std::string bad_header = good;
  // This byte belongs to the header, so the damage is found there and reported as a damaged file.
  bad_header[12] = 'x';
  expect_error(commands::backup::vault_import(*state, (root_ / "nothing-here").string(), kPassphrase),
               ErrorKind::file_io, "Cannot read that file: No such file or directory");
  // The file is whole and the passphrase is wrong, yet the message names both possible causes.
  expect_error(commands::backup::vault_import(*state, write_backup(good), "not the passphrase"),
               ErrorKind::wrong_passphrase, "that passphrase doesn't open this backup, or the file has been altered");
  struct Damage {
    const char* what;
    std::string bytes;
    ErrorKind kind;
    std::string start;
  };
  // The expected kind depends on where the damage lies: an unusable header gives damaged_file,
  // altered ciphertext gives wrong_passphrase.
  const std::vector<Damage> damages = {
      {"cut short", good.substr(0, 30), ErrorKind::damaged_file, "the backup is damaged: the header is cut short"},
      {"header altered", bad_header, ErrorKind::damaged_file, "the backup is damaged: "},
      {"not a backup", "just some text", ErrorKind::damaged_file, "that file is not a Vorn backup"},
      {"ciphertext altered", altered, ErrorKind::wrong_passphrase, "that passphrase doesn't open this backup"},
  };
  for (const Damage& d : damages) {
    // Failures inside the helper point at the same lines for each row; the trace tells which row
    // it was.
    SCOPED_TRACE(d.what);
    expect_error_starting(commands::backup::vault_import(*state, write_backup(d.bytes), kPassphrase), d.kind,
                          d.start);
  }
  EXPECT_TRUE(state->contacts().contacts().empty());
  EXPECT_TRUE(state->history().conversations().empty());
  EXPECT_TRUE(state->own_names().empty());
}

// Import works in two passes, contacts and own names first, then history. A failure in the second
// is an error even though the first has taken effect.
TEST_F(BackupCommands, ImportReportsAHistoryItCouldNotSave) {
  auto source = open_with_data();
  ASSERT_TRUE(commands::backup::vault_export(*source, backup_file().string(), kPassphrase));
  source.reset();

  auto state = fresh_state("other");
  // Blocked after the state has started, so the start itself runs normally and the import meets
  // the failure.
  testing::block_writes_to(root_ / "other" / "data" / "chat.vault");
  const auto merged = commands::backup::vault_import(*state, backup_file().string(), kPassphrase);
  expect_error_starting(merged, ErrorKind::internal,
                        "The contacts and own names were imported, but not the chat history: ");
  EXPECT_EQ(state->contacts().contacts().size(), 2u);  // the first pass stands, and is stored
  EXPECT_EQ(state->own_names().size(), 2u);
  // The history in memory stays empty too, so it doesn't show messages that a restart would lose.
  EXPECT_TRUE(state->history().conversations().empty());
}

// Here the first pass fails. Own names and history have to stay out as well, although it is the
// contacts file that can't be written.
TEST_F(BackupCommands, ImportChangesNothingWhenTheContactsCannotBeSaved) {
  auto source = open_with_data();
  ASSERT_TRUE(commands::backup::vault_export(*source, backup_file().string(), kPassphrase));
  source.reset();

  auto state = fresh_state("other");
  testing::block_writes_to(root_ / "other" / "data" / "contacts.vault");
  const auto merged = commands::backup::vault_import(*state, backup_file().string(), kPassphrase);
  ASSERT_FALSE(merged.has_value());
  // The kind is fixed, but for the text it is enough that there is one.
  EXPECT_EQ(merged.error().kind, ErrorKind::internal);
  EXPECT_FALSE(merged.error().message.empty());
  EXPECT_TRUE(state->contacts().contacts().empty());
  EXPECT_TRUE(state->history().conversations().empty());
  EXPECT_TRUE(state->own_names().empty());
}

// The state imports its own backup, so contacts would be present either way; the refusal is seen
// in the error.
TEST_F(BackupCommands, ImportWhileLockedIsRefused) {
  auto source = open_with_data();
  ASSERT_TRUE(commands::backup::vault_export(*source, backup_file().string(), kPassphrase));
  ASSERT_TRUE(commands::lock::lock_set(*source, "a lock passphrase"));
  ASSERT_TRUE(commands::lock::lock_now(*source));
  expect_error(commands::backup::vault_import(*source, backup_file().string(), kPassphrase), ErrorKind::internal,
               AppState::LOCKED);
  ASSERT_TRUE(commands::lock::unlock(*source, "a lock passphrase"));
  // Unlocking brings both contacts back, so the refused import cost nothing.
  EXPECT_EQ(source->contacts().contacts().size(), 2u);
}

// Goes through the registry's handlers with JSON arguments, where the other tests call the
// functions directly.
TEST_F(BackupCommands, RegisteredWithTheirArguments) {
  auto state = open_with_data();
  Registry registry;
  commands::register_backup(registry);
  const CommandContext context{state};
  const auto* command = registry.find("vault_export");
  ASSERT_NE(command, nullptr);
  // The handler returns a variant: JSON on success, ArgumentError when the arguments don't fit.
  // The passphrase "x" is a single character, hence weak.
  const auto outcome =
      command->handler(context, util::json::Json{{"path", backup_file().string()}, {"passphrase", "x"}});
  ASSERT_TRUE(std::holds_alternative<util::json::OrderedJson>(outcome));
  EXPECT_EQ(std::get<util::json::OrderedJson>(outcome).at("weak_passphrase"), true);
  // Imported into the state it came from, so both contacts are kept and the other counts are 0.
  const auto imported = registry.find("vault_import")
                            ->handler(context, util::json::Json{{"path", backup_file().string()}, {"passphrase", "x"}});
  ASSERT_TRUE(std::holds_alternative<util::json::OrderedJson>(imported));
  EXPECT_EQ(util::json::dump_compact(std::get<util::json::OrderedJson>(imported)),
            R"({"contacts_added":0,"contacts_kept":2,"names_added":0,"conversations":0,"messages_added":0})");
  // The passphrase is left out, which is an argument error and not a command error.
  EXPECT_TRUE(std::holds_alternative<detail::ArgumentError>(
      registry.find("vault_import")->handler(context, util::json::Json{{"path", "x"}})));
}

}  // namespace
}  // namespace vorn::app
