/*
 * Checks how the config and data folders are chosen, and how a log filter text turns into levels
 * per logger. The folder tests fill a FolderEnvironment by hand and pass it to choose_folders, so
 * the real environment plays no part. A usable vorn_dir wins over the XDG values, and those win
 * over the home folder. The logging test changes log settings shared by the whole process and
 * therefore resets them at its end.
 */
#include "app/state/folders.hpp"

#include <gtest/gtest.h>

#include "app/runtime/logging.hpp"
#include "util/log.hpp"

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

namespace {

using vorn::app::choose_folders;
using vorn::app::FolderEnvironment;
using vorn::app::Folders;

FolderEnvironment home_only() {
  FolderEnvironment env;
  env.home = "/home/ada";
  return env;
}

TEST(Folders, VornDirIsTestedTrimmedAndUsedUntrimmed) {
  // Trimming only decides whether the value is blank: "   " falls back to the home folder, while "
  // /tmp/v" keeps its space in the result. The no-break and ideographic spaces count as blank too.
  // A relative value such as "rel" is accepted here, unlike a relative XDG value.
  const struct {
    const char* vorn_dir;
    const char* config;
    const char* data;
  } cases[] = {
      {"/tmp/v", "/tmp/v/config", "/tmp/v/data"},
      {" /tmp/v", " /tmp/v/config", " /tmp/v/data"},
      {"/tmp/v ", "/tmp/v /config", "/tmp/v /data"},
      {"rel", "rel/config", "rel/data"},
      // Blank, empty or not UTF-8: as if unset.
      {"", "/home/ada/.config/org.vorn.Vorn", "/home/ada/.local/share/org.vorn.Vorn"},
      {"   ", "/home/ada/.config/org.vorn.Vorn", "/home/ada/.local/share/org.vorn.Vorn"},
      {"\t\n\u00a0\u3000", "/home/ada/.config/org.vorn.Vorn", "/home/ada/.local/share/org.vorn.Vorn"},
      {"/tmp/\xff", "/home/ada/.config/org.vorn.Vorn", "/home/ada/.local/share/org.vorn.Vorn"},
  };
  for (const auto& c : cases) {
    FolderEnvironment env = home_only();
    env.vorn_dir = c.vorn_dir;
    const auto folders = choose_folders(env);
    // The quotes make leading and trailing blanks visible in a failure message.
    ASSERT_TRUE(folders) << '"' << c.vorn_dir << '"';
    EXPECT_EQ(*folders, (Folders{c.config, c.data})) << '"' << c.vorn_dir << '"';
  }
}

TEST(Folders, XdgFoldersOfTheBundleIdentifier) {
  FolderEnvironment env = home_only();
  EXPECT_EQ(*choose_folders(env),
            (Folders{"/home/ada/.config/org.vorn.Vorn", "/home/ada/.local/share/org.vorn.Vorn"}));

  // An XDG value replaces the base folder alone, and the bundle identifier is still appended to
  // it.
  env.xdg_config_home = "/xdg/config";
  env.xdg_data_home = "/xdg/data";
  EXPECT_EQ(*choose_folders(env), (Folders{"/xdg/config/org.vorn.Vorn", "/xdg/data/org.vorn.Vorn"}));

  // Relative or empty XDG values are ignored, as the XDG rules say.
  env.xdg_config_home = "relative/config";
  env.xdg_data_home = "";
  EXPECT_EQ(*choose_folders(env),
            (Folders{"/home/ada/.config/org.vorn.Vorn", "/home/ada/.local/share/org.vorn.Vorn"}));
}

TEST(Folders, FailsWhenNoFolderCanBeDetermined) {
  FolderEnvironment env;
  EXPECT_FALSE(choose_folders(env));
  env.home = "not/absolute";
  EXPECT_FALSE(choose_folders(env));
  // One XDG variable is not enough.
  env.xdg_config_home = "/xdg/config";
  // The config folder is settled by now, but the data folder would need an absolute home, so the
  // error has to name the data folder.
  const auto folders = choose_folders(env);
  ASSERT_FALSE(folders);
  EXPECT_NE(folders.error().display().find("data folder"), std::string::npos);
  // VORN_DIR needs neither.
  env.vorn_dir = "/v";
  EXPECT_TRUE(choose_folders(env));
}

TEST(Logging, AnInvalidFilterFallsBackToTheDefault) {
  std::ostringstream out;
  // The sink keeps a reference to the stream, so it must not be used after this function returns.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  ASSERT_TRUE(vorn::app::install_logging("vorn_lib=loudest,,", sink));
  using vorn::util::log::Level;
  // The default filter is "info,vorn_lib=debug": the shell logger takes debug from its parent
  // vorn_lib, and vorn_core::chat falls to the general info.
  EXPECT_EQ(vorn::util::log::logger("vorn_lib::shell")->level(), Level::debug);
  EXPECT_EQ(vorn::util::log::logger("vorn_core::chat")->level(), Level::info);
  EXPECT_NE(out.str().find("WARN vorn_lib: invalid log filter, using the default variable=VORN_LOG "
                           "filter=info,vorn_lib=debug"),
            std::string::npos)
      << out.str();

  out.str("");
  // The longer target wins for its own logger, so vorn_lib::shell gets trace while vorn_lib itself
  // stays at the general warn.
  ASSERT_TRUE(vorn::app::install_logging("warn,vorn_lib::shell=trace", sink));
  EXPECT_EQ(vorn::util::log::logger("vorn_lib::shell")->level(), Level::trace);
  EXPECT_EQ(vorn::util::log::logger("vorn_lib")->level(), Level::warn);
  EXPECT_EQ(out.str(), "");
  // Lets go of the sink before the stream it writes to is destroyed.
  vorn::util::log::init(std::nullopt);
}

}  // namespace
