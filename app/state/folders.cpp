/*
 * Decides where configuration and data live. current() gathers the environment, and choose_folders
 * works only on what it is given, so the choice can be made for other values without touching the
 * process.
 */
#include "app/state/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/state/bundle.hpp"
#include "util/text.hpp"

namespace vorn::app {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit; a fixed size is used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing account is reported as success with a null result, so both are tested.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under the home folder.
std::optional<std::filesystem::path> base_folder(const std::optional<std::string>& xdg,
                                                 const std::optional<std::string>& home,
                                                 const char* under_home) {
  // A relative value is passed over: with XDG_CONFIG_HOME=conf and HOME=/home/u the result is
  // /home/u/.config.
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg);
  }
  if (home && !home->empty() && std::filesystem::path(*home).is_absolute()) {
    return std::filesystem::path(*home) / under_home;
  }
  return std::nullopt;
}

}  // namespace

FolderEnvironment FolderEnvironment::current() {
  FolderEnvironment env;
  env.vorn_dir = variable(VORN_DIR_VARIABLE);
  env.xdg_config_home = variable("XDG_CONFIG_HOME");
  env.xdg_data_home = variable("XDG_DATA_HOME");
  env.home = variable("HOME");
  // The account database is asked only when HOME is unset.
  if (!env.home) env.home = account_home();
  return env;
}

tl::expected<Folders, FolderError> choose_folders(const FolderEnvironment& env) {
  // Takes precedence over the other variables; a blank or badly encoded value counts as absent.
  // For /srv/v the folders are /srv/v/config and /srv/v/data, without BUNDLE_ID.
  if (env.vorn_dir && util::is_valid_utf8(*env.vorn_dir) && !util::is_blank(*env.vorn_dir)) {
    const std::filesystem::path root(*env.vorn_dir);
    return Folders{root / "config", root / "data"};
  }
  const auto config = base_folder(env.xdg_config_home, env.home, ".config");
  if (!config) {
    return tl::unexpected(FolderError{
        "cannot tell where the configuration folder is: neither XDG_CONFIG_HOME nor HOME names "
        "an absolute folder"});
  }
  const auto data = base_folder(env.xdg_data_home, env.home, ".local/share");
  if (!data) {
    return tl::unexpected(FolderError{
        "cannot tell where the data folder is: neither XDG_DATA_HOME nor HOME names an absolute "
        "folder"});
  }
  return Folders{*config / BUNDLE_ID, *data / BUNDLE_ID};
}

}  // namespace vorn::app
