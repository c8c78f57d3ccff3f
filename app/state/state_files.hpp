#pragma once

// Loading the JSON state files that start from defaults when they cannot be
// used (names.json, namelog.json). Such a file is never left where the next
// save would replace it: before its owner falls back to defaults, a file that
// exists but cannot be read or parsed is moved aside to "<file>.corrupt" with
// a warning, replacing an older copy there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::app {

// The file's bytes; nothing when it does not exist (silently) or cannot be
// read (after moving it aside). Files larger than max_bytes count as
// unreadable.
std::optional<std::string> read_state_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                           std::string_view log_target);

// For a file whose bytes its owner refused: moves it aside with a warning
// carrying the refusal.
void set_aside_invalid_state_file(const std::filesystem::path& path, std::string_view error,
                                  std::string_view log_target);

}  // namespace vorn::app
