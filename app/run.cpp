#include "app/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/state/folder_lock.hpp"
#include "app/state/folders.hpp"
#include "app/runtime/crash_report.hpp"
#include "app/runtime/logging.hpp"
#include "app/shell/desktop_shell.hpp"
#include "app/shell/single_instance.hpp"
#include "util/log.hpp"

namespace vorn::app {

int run(int argc, char** argv) {
  // A crash leaves the crashing thread's stack in the log.
  install_crash_report();
  const auto filter = log_filter_from_environment();
  if (auto installed = install_logging(filter); !installed) {
    fmt::print(stderr, "Unable to install global subscriber: {}\n", installed.error());
    return 1;
  }

  g_set_prgname("vorn");
  g_set_application_name("Vorn");
  if (!gtk_init_check(&argc, &argv)) {
    fmt::print(stderr, "error while running Vorn: cannot open the display\n");
    return 1;
  }

  // Set-up: the folders, the tray and the window, then the state and its tasks.
  const auto folders = choose_folders(FolderEnvironment::current());
  if (!folders) {
    fmt::print(stderr, "Vorn could not start: {}\n", folders.error().display());
    return 1;
  }
  // One process per data folder: a start on a folder whose app runs on this
  // session bus shows that app's window and ends; one whose app runs
  // elsewhere (another bus, a bridge) finds the folder locked and stops.
  shell::SingleInstance instance(shell::application_id());
  if (instance.role() == shell::SingleInstance::Role::handed_over) return 0;
  auto lock = FolderLock::take(folders->data_dir);
  if (!lock && lock.error().in_use) {
    fmt::print(stderr, "Vorn could not start: {}\n", lock.error().display());
    return 1;
  }
  if (!lock) VORN_LOG_WARN("vorn_lib", "cannot lock the data folder err={}", lock.error().display());

  auto shell = shell::DesktopShell::create(*folders);
  if (!shell) {
    fmt::print(stderr, "Vorn could not start: {}\n", shell.error());
    return 1;
  }
  std::weak_ptr<shell::DesktopShell> desktop = *shell;
  instance.on_activate([desktop] {
    if (auto s = desktop.lock()) s->show_window();
  });

  Application::Options options;
  options.notify_message = [desktop](const std::string& name) {
    if (auto s = desktop.lock()) s->notify_message(name);
  };
  auto app = Application::start(*folders, std::move(options));
  (*shell)->attach(*app);

  const int status = (*shell)->run();

  // Exiting: the managed node is stopped and reaped before the process ends.
  (*shell)->detach();
  app->stop();
  app.reset();
  shell->reset();
  return status;
}

}  // namespace vorn::app
