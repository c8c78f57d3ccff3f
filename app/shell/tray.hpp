#pragma once

// The tray icon (a StatusNotifierItem through ayatana-appindicator) with its
// menu "Show Vorn" / "Quit Vorn".

#include <filesystem>
#include <functional>
#include <string>

#include <gtk/gtk.h>
#include <tl/expected.hpp>

namespace vorn::app::shell {

class Tray {
 public:
  struct Handlers {
    std::function<void()> show;
    std::function<void()> quit;
    // A tray host took the icon (true) or let it go (false).
    std::function<void(bool)> connection_changed;
  };

  // Creates the icon, id "main", titled "Vorn" (hosts show the title as the
  // tooltip), with `icon_file` (an SVG) as its image. Must run on the UI thread.
  static tl::expected<std::unique_ptr<Tray>, std::string> create(const std::filesystem::path& icon_file,
                                                                 Handlers handlers);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether a tray host currently shows the icon.
  bool connected() const { return connected_; }

 private:
  Tray() = default;
  static void on_show(GtkMenuItem*, gpointer self);
  static void on_quit(GtkMenuItem*, gpointer self);
  static void on_connection_changed(GObject*, gboolean connected, gpointer self);

  Handlers handlers_;
  GObject* indicator_ = nullptr;  // AppIndicator
  GtkWidget* menu_ = nullptr;
  bool connected_ = false;
};

}  // namespace vorn::app::shell
