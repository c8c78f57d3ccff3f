/*
 * Checks the kinds and texts that password and file errors get when they become command errors.
 * Both tests walk a table of error and kind, convert the error and compare the result with one
 * built from the expected kind and the error's own display() text. Expected texts therefore follow
 * the core wording by themselves, and a changed kind is what breaks a row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch/error_conversions.hpp"

namespace vorn::app {
namespace {

using core::files::FileError;
using core::notepad::NotepadError;
using core::password::PasswordError;

TEST(PasswordErrorConversionTest, EachVariantHasItsKindAndKeepsItsText) {
  const std::vector<std::pair<PasswordError, ErrorKind>> cases = {
      {PasswordError::invalid("There is nothing to encrypt."), ErrorKind::invalid_input},
      {PasswordError{PasswordError::NoMessage{}}, ErrorKind::not_found},
      {PasswordError{PasswordError::WrongPassword{}}, ErrorKind::wrong_password},
      {PasswordError::damaged("the nonce is the wrong size"), ErrorKind::damaged_file},
      {PasswordError{PasswordError::Armor{core::armor::ArmorError{core::armor::ArmorError::MissingHeader{
           "password message", "Salt"}}}},
       ErrorKind::invalid_input},
  };
  for (const auto& [error, kind] : cases) {
    const CommandError converted = to_command_error(error);
    EXPECT_EQ(converted, CommandError(kind, error.display()));
  }
  // The loop would accept a reworded message, since it reads both sides from the same error. This
  // literal pins the one text that must stay as it is.
  EXPECT_EQ(to_command_error(PasswordError{PasswordError::WrongPassword{}}).message,
            "that password doesn't open this message, or the text has been altered");
}

TEST(FileErrorConversionTest, EachVariantHasItsKindAndKeepsItsText) {
  // A wrapped notepad error keeps the notepad's kind instead of turning into file_io, which the
  // rows give to failed reads and writes. The too_large row is one byte over its limit, 268435457
  // against 268435456, and counts as bad input rather than as an I/O failure.
  const std::vector<std::pair<FileError, ErrorKind>> cases = {
      {FileError::notepad(NotepadError::unknown_name("bob")), ErrorKind::not_found},
      {FileError::notepad(NotepadError::not_held_for_signing("bob")), ErrorKind::not_your_key},
      {FileError::notepad(NotepadError::no_seed()), ErrorKind::wallet_not_set_up},
      {FileError::notepad(NotepadError::invalid("Enter a BitName.")), ErrorKind::invalid_input},
      {FileError::invalid("the file could not be encrypted"), ErrorKind::invalid_input},
      {FileError::read("/a", std::make_error_code(std::errc::no_such_file_or_directory)), ErrorKind::file_io},
      {FileError::write("/a", std::make_error_code(std::errc::no_space_on_device)), ErrorKind::file_io},
      {FileError::too_large("/a", 268435457, 268435456), ErrorKind::invalid_input},
      {FileError::not_ours(), ErrorKind::damaged_file},
      {FileError::damaged("no header"), ErrorKind::damaged_file},
  };
  for (const auto& [error, kind] : cases) {
    const CommandError converted = to_command_error(error);
    EXPECT_EQ(converted, CommandError(kind, error.display()));
  }
}

}  // namespace
}  // namespace vorn::app
