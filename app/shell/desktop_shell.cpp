/*
 * Ties the tray icon, main window, page requests and application events together around one GTK
 * main loop. DesktopShell::create builds the parts, attach connects an application and loads the
 * page, and run blocks until quit ends the loop. Page requests go to the services or the
 * application, while events travel back through run_on_ui to the window. Callbacks that may
 * outlive the shell hold weak pointers and do nothing once it is gone.
 */
#include "app/shell/desktop_shell.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <system_error>

#include <fmt/format.h>

#include "app/state/bundle.hpp"
#include "app/front_end.hpp"
#include "app/shell/ui_thread.hpp"
#include "core/notepad/name.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace vorn::app::shell {
namespace {

constexpr std::string_view DESKTOP_SHELL_LOG_TARGET = "vorn_lib::shell";

// Writes the icon so that a tray host can read it by name; several processes
// may do this at once, so each writes a file of its own and renames it.
tl::expected<std::filesystem::path, std::string> write_icon(const std::filesystem::path& folder) {
  // The folder may be the first of the app's own: for the user alone.
  if (auto made = util::create_folders(folder, 0700); !made) return tl::unexpected(made.error().display());
  std::error_code error;
  const std::filesystem::path target = folder / fmt::format("{}.svg", BUNDLE_ID);
  const std::filesystem::path scratch = folder / fmt::format(".{}-{}.svg", BUNDLE_ID, ::getpid());
  // Clears a leftover from an earlier process that had the same process id, so that the exclusive
  // write starts without a file in its place.
  std::filesystem::remove(scratch, error);
  if (auto written = util::write_exclusive(scratch, app_icon_svg()); !written) {
    return tl::unexpected(written.error().display());
  }
  // Both names are in one folder, so the rename replaces the target in a single step and a reader
  // never sees a half-written icon.
  std::filesystem::rename(scratch, target, error);
  if (error) {
    std::filesystem::remove(scratch, error);
    return tl::unexpected(fmt::format("cannot write {}: {}", target.string(), error.message()));
  }
  return target;
}

}  // namespace

// GLib falls back to the user's cache directory when no runtime directory is set.
std::filesystem::path icon_folder() {
  return std::filesystem::path(g_get_user_runtime_dir()) / BUNDLE_ID / "icons";
}

tl::expected<std::shared_ptr<DesktopShell>, std::string> DesktopShell::create(const Folders& folders) {
  std::shared_ptr<DesktopShell> shell(new DesktopShell());

  auto icon = write_icon(icon_folder());
  if (!icon) {
    // A missing icon is not fatal: the shell keeps the path where the file would have been and
    // goes on.
    VORN_LOG_WARN(DESKTOP_SHELL_LOG_TARGET, "cannot write the tray icon err={}", icon.error());
    shell->icon_file_ = icon_folder() / fmt::format("{}.svg", BUNDLE_ID);
  } else {
    shell->icon_file_ = *icon;
  }

  // The shell owns the tray and the window, whose callbacks refer back to it; shared pointers here
  // would form a cycle and keep it alive forever.
  std::weak_ptr<DesktopShell> weak = shell;
  Tray::Handlers handlers;
  handlers.show = [weak] {
    if (auto s = weak.lock()) s->show_window();
  };
  handlers.quit = [weak] {
    if (auto s = weak.lock()) s->quit(0);
  };
  handlers.connection_changed = [weak](bool connected) {
    // With a tray icon, closing hides the window; without one it only
    // minimises, and a window hidden while the icon was there comes back
    // when the icon goes: the window can always be found again.
    auto s = weak.lock();
    // The tray is created before the window, so a connection change can arrive while there is no
    // window yet.
    if (!s || !s->window_) return;
    s->window_->set_close_hides(connected);
    if (!connected) s->window_->unhide_minimised();
  };
  auto tray = Tray::create(shell->icon_file_, std::move(handlers));
  if (!tray) return tl::unexpected(tray.error());
  shell->tray_ = std::move(*tray);

  MainWindow::Options options;
  options.web_data_dir = folders.data_dir / "webview";
  options.web_cache_dir = folders.data_dir / "webview-cache";
  shell->window_ = std::make_unique<MainWindow>(options, [weak](IpcRequest request, MainWindow::Reply reply) {
    if (auto s = weak.lock()) s->on_request(std::move(request), std::move(reply));
  });
  // Takes over the tray's current state, as a change reported before the window existed was
  // dropped by the handler.
  shell->window_->set_close_hides(shell->tray_->connected());
  shell->services_ = std::make_unique<Services>(shell->window_->window());
  shell->notifier_ = std::make_unique<Notifier>(shell->icon_file_.string());

  for (std::size_t i = 0; i < 2; ++i) {
    // GLib runs this callback from the main loop rather than in the signal handler itself, so it
    // may call quit. It gets a raw pointer, which is valid because the destructor removes the
    // source.
    shell->signal_sources_[i] = g_unix_signal_add(
        i == 0 ? SIGTERM : SIGINT,
        [](gpointer data) -> gboolean {
          static_cast<DesktopShell*>(data)->quit(0);
          return G_SOURCE_CONTINUE;
        },
        shell.get());
  }
  return shell;
}

// Events and signal sources go first, so nothing calls into a half-destroyed shell. The services
// were built on the window's GTK widget and are therefore released before it.
DesktopShell::~DesktopShell() {
  detach();
  for (guint source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }
  notifier_.reset();
  services_.reset();
  window_.reset();
  tray_.reset();
}

// Keeps a plain pointer to the application, which must stay alive until detach. Subscribing comes
// before loading, so events raised while the page loads are already forwarded.
void DesktopShell::attach(Application& app) {
  app_ = &app;
  std::weak_ptr<DesktopShell> weak = weak_from_this();
  events_ = app.events().subscribe([weak](std::string_view name, const std::string& payload) {
    // The name is only a view, so the queued call takes its own copy of it and of the payload.
    run_on_ui([weak, name = std::string(name), payload] {
      if (auto s = weak.lock(); s && s->window_) s->window_->send_event(name, payload);
    });
  });
  window_->load();
  window_->show();
}

void DesktopShell::detach() {
  events_.reset();
  app_ = nullptr;
}

void DesktopShell::on_request(IpcRequest request, MainWindow::Reply reply) {
  // Service commands are handled before the application check and so still work when none is
  // attached.
  if (request.cmd.starts_with(SERVICE_PREFIX)) {
    services_->call(request.cmd, request.args_json, std::move(reply));
    return;
  }
  if (app_ == nullptr) {
    reply(reply_error(CommandError::internal("Vorn is shutting down")));
    return;
  }
  VORN_LOG_DEBUG(DESKTOP_SHELL_LOG_TARGET, "command from the page command={}", request.cmd);
  app_->invoke(request.cmd, std::move(request.args_json),
               [reply = std::move(reply)](Reply answer) { reply(reply_text(answer)); });
}

void DesktopShell::show_window() {
  run_on_ui([weak = weak_from_this()] {
    if (auto s = weak.lock(); s && s->window_) s->window_->show();
  });
}

void DesktopShell::notify_message(const std::string& name) {
  run_on_ui([weak = weak_from_this(), name] {
    auto s = weak.lock();
    if (!s) return;
    // Focus is tested when the queued call runs, not when the message came in; a focused window
    // gets no notification.
    if (s->window_ && s->window_->has_focus()) return;
    s->notifier_->show(fmt::format("Message from {}", core::notepad::shown_name(name)), "Open Vorn to read it.");
  });
}

// Stores the code before ending the loop, because run reads it as soon as gtk_main returns.
void DesktopShell::quit(int code) {
  run_on_ui([weak = weak_from_this(), code] {
    if (auto s = weak.lock()) {
      s->exit_code_ = code;
      // The window goes at once; the exit handler may take a moment.
      if (s->window_) gtk_widget_hide(GTK_WIDGET(s->window_->window()));
      gtk_main_quit();
    }
  });
}

int DesktopShell::run() {
  gtk_main();
  return exit_code_;
}

}  // namespace vorn::app::shell
