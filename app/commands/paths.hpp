#pragma once

// Checks on the paths the user names, made before a command touches the disk:
// no NUL byte (the system would read a shorter path), absolute paths only (a
// relative one would name a file in whatever folder the process was started
// from), inputs that are regular
// files (a FIFO or a device would block or never end), and outputs that
// replace nothing but a regular file (never a link, a FIFO or a device).

#include <filesystem>
#include <string>
#include <string_view>

#include "app/dispatch/command_error.hpp"

namespace vorn::app::commands::paths {

// The path as an error message quotes it: invalid UTF-8 replaced, a NUL shown
// as "\0", cut when long.
std::string shown_path(std::string_view path);

// Refuses (invalid_input) a path that holds a NUL byte or is not absolute.
CommandResult<void> named_path(std::string_view path);

// A file to read: a named path, and when something is there it is a regular
// file (links followed). A missing file passes: the reader reports it.
CommandResult<void> input_file(const std::filesystem::path& path);

// A file to create or replace: a named path, and nothing there but a regular
// file (a final link is not followed).
CommandResult<void> output_file(const std::filesystem::path& path);

}  // namespace vorn::app::commands::paths
