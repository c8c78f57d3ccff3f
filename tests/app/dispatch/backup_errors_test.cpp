/*
 * Converts one backup error of each listed sort to a command error and checks the kind, the
 * message and that no extra data is attached. The message must equal the error's own display text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "app/dispatch/error_conversions.hpp"
#include "core/backup/error.hpp"

namespace {

using vorn::app::ErrorKind;
using vorn::app::to_command_error;
using vorn::core::backup::BackupError;

TEST(BackupErrorConversion, KeepsTheTextAndPicksTheKind) {
  struct Case {
    BackupError error;
    ErrorKind kind;
  };
  // An unrecognised file and one from a newer version both count as damaged_file; only a wrong
  // passphrase has a kind of its own.
  const std::vector<Case> cases = {
      {BackupError::not_a_backup(), ErrorKind::damaged_file},
      {BackupError::newer_version(2), ErrorKind::damaged_file},
      {BackupError::wrong_passphrase(), ErrorKind::wrong_passphrase},
      {BackupError::damaged("the salt is damaged"), ErrorKind::damaged_file},
      {BackupError::invalid("Choose a passphrase. Without one there is nothing protecting the file."),
       ErrorKind::invalid_input},
  };
  for (const Case& c : cases) {
    const auto converted = to_command_error(c.error);
    EXPECT_EQ(converted.kind, c.kind) << c.error.display();
    EXPECT_EQ(converted.message, c.error.display());
    EXPECT_FALSE(converted.data.has_value());
  }
}

}  // namespace
