#pragma once

// The desktop front door: the main window, the tray icon, the window services
// and notifications, tied to one Application.

#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "app/application.hpp"
#include "app/runtime/events.hpp"
#include "app/state/folders.hpp"
#include "app/shell/main_window.hpp"
#include "app/shell/notifier.hpp"
#include "app/shell/services.hpp"
#include "app/shell/tray.hpp"

namespace vorn::app::shell {

class DesktopShell : public std::enable_shared_from_this<DesktopShell> {
 public:
  // Creates the tray icon and the main window (not shown yet). UI thread,
  // after gtk_init.
  static tl::expected<std::shared_ptr<DesktopShell>, std::string> create(const Folders& folders);
  ~DesktopShell();

  // Hands the page's commands to `app` and the app's events to the page, then
  // loads the page and shows the window. The application must outlive the
  // shell's use of it: detach() (or destroy the shell) before it goes.
  void attach(Application& app);
  void detach();

  // show_window: shows, unminimises and focuses the main window. Any thread.
  void show_window();
  // notify_message: a desktop notification "Message from {name}", unless the
  // main window has the focus. Any thread.
  void notify_message(const std::string& name);

  // Ends the event loop; run() then returns `code`. Any thread.
  void quit(int code = 0);
  // Runs GTK's event loop until quit (from the tray, a signal or quit()).
  int run();

  MainWindow& window() { return *window_; }
  // Whether a tray host shows the icon.
  bool tray_connected() const { return tray_ && tray_->connected(); }

 private:
  DesktopShell() = default;
  void on_request(IpcRequest request, MainWindow::Reply reply);

  std::filesystem::path icon_file_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<Notifier> notifier_;
  Application* app_ = nullptr;
  EventBus::Subscription events_;
  int exit_code_ = 0;
  guint signal_sources_[2] = {0, 0};
};

// Where the icon file that the tray host reads is written: the user's runtime
// folder (or cache folder) under the bundle identifier.
std::filesystem::path icon_folder();

}  // namespace vorn::app::shell
