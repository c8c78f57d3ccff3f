#pragma once

// Where the application keeps its files: a configuration folder (settings.json)
// and a data folder (every other state file), chosen once per process.

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace vorn::app {

// The environment variable that moves every folder (and separates keychain
// items) under one root, for tests and for keeping several data sets apart.
inline constexpr const char* VORN_DIR_VARIABLE = "VORN_DIR";

struct Folders {
  std::filesystem::path config_dir;
  std::filesystem::path data_dir;

  friend bool operator==(const Folders&, const Folders&) = default;
};

struct FolderError {
  std::string message;
  const std::string& display() const { return message; }
};

// What the choice of folders reads from the process: a snapshot, so that the
// choice itself is a plain function of it.
struct FolderEnvironment {
  std::optional<std::string> vorn_dir;
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> xdg_data_home;
  // $HOME, or the home folder of the user's account entry when HOME is unset.
  std::optional<std::string> home;

  static FolderEnvironment current();
};

// With VORN_DIR set to UTF-8 text that is not blank once trimmed, the folders
// are that value as given (untrimmed) joined with "config" and "data".
// Otherwise they are the XDG base folders of the user ($XDG_CONFIG_HOME or
// ~/.config, $XDG_DATA_HOME or ~/.local/share; relative values are ignored,
// as the XDG rules say) joined with the bundle identifier. Fails only when no
// home folder is known and the XDG variables do not name one.
tl::expected<Folders, FolderError> choose_folders(const FolderEnvironment& env);

}  // namespace vorn::app
