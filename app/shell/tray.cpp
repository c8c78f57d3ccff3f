/*
 * Builds the tray icon and its two-item menu and passes their signals on to the caller's Handlers.
 * VornIndicator is a GObject subclass of AppIndicator that overrides the two fallback hooks;
 * Tray::create makes one, attaches the menu and connects the static callbacks with the Tray as
 * their data. Those callbacks cast the pointer back and call the matching handler, if one is set.
 * The Tray must therefore outlive its signal connections, which the destructor sees to.
 */
#include "app/shell/tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "app/shell/glib_ptr.hpp"
#include "util/log.hpp"

// The indicator without its stand-in for hosts that only know the old
// XEmbed tray: where no StatusNotifierItem host is present, the library's
// stand-in reads past the end of the icon theme's search path (and the old
// tray is gone from today's desktops). Without a host the window minimises
// instead of hiding, so it stays reachable.
extern "C" {
// GObject casts between instance and parent pointers, so the parent struct has to be the first
// member; the same holds for the class struct below.
struct VornIndicator {
  AppIndicator parent;
};
struct VornIndicatorClass {
  AppIndicatorClass parent_class;
};
}
G_DEFINE_TYPE(VornIndicator, vorn_indicator, APP_INDICATOR_TYPE)

static GtkStatusIcon* vorn_indicator_no_fallback(AppIndicator*) { return nullptr; }
static void vorn_indicator_no_unfallback(AppIndicator*, GtkStatusIcon*) {}
static void vorn_indicator_init(VornIndicator*) {}
// Runs once, before the first instance is made. The hooks are replaced in this subclass's own
// class struct, so plain AppIndicator objects keep theirs.
static void vorn_indicator_class_init(VornIndicatorClass* klass) {
  APP_INDICATOR_CLASS(klass)->fallback = vorn_indicator_no_fallback;
  APP_INDICATOR_CLASS(klass)->unfallback = vorn_indicator_no_unfallback;
}

namespace vorn::app::shell {
namespace {
constexpr std::string_view TRAY_LOG_TARGET = "vorn_lib::shell";
}

tl::expected<std::unique_ptr<Tray>, std::string> Tray::create(const std::filesystem::path& icon_file,
                                                               Handlers handlers) {
  // Owned from the start, so a later early return runs ~Tray, which releases what has been stored
  // by then. The signals below hold the raw address, which does not change when the unique_ptr is
  // returned.
  std::unique_ptr<Tray> tray(new Tray());
  tray->handlers_ = std::move(handlers);

  GtkWidget* show = gtk_menu_item_new_with_label("Show Vorn");
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Vorn");
  GtkWidget* menu = gtk_menu_new();
  if (show == nullptr || quit == nullptr || menu == nullptr) {
    return tl::unexpected(std::string("cannot create the tray menu"));
  }
  gtk_widget_set_name(show, "show");
  gtk_widget_set_name(quit, "quit");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  g_signal_connect(show, "activate", callback(&Tray::on_show), tray.get());
  g_signal_connect(quit, "activate", callback(&Tray::on_quit), tray.get());
  gtk_widget_show_all(menu);
  // Takes a reference of our own, paired with the unref in ~Tray.
  tray->menu_ = GTK_WIDGET(g_object_ref_sink(menu));

  // The icon is found by name in the folder of the file.
  const std::string folder = icon_file.parent_path().string();
  // /data/icons/vorn.svg gives the folder /data/icons and the name vorn: icon themes look names up
  // without the extension.
  const std::string name = icon_file.stem().string();
  auto* indicator = static_cast<AppIndicator*>(g_object_new(vorn_indicator_get_type(), "id", "main", "category",
                                                            "ApplicationStatus", "icon-name", name.c_str(),
                                                            "icon-theme-path", folder.c_str(), nullptr));
  if (indicator == nullptr) return tl::unexpected(std::string("cannot create the tray icon"));
  tray->indicator_ = G_OBJECT(indicator);
  app_indicator_set_title(indicator, "Vorn");
  app_indicator_set_icon_full(indicator, name.c_str(), "Vorn");
  app_indicator_set_menu(indicator, GTK_MENU(tray->menu_));
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, callback(&Tray::on_connection_changed),
                   tray.get());
  // Set last, when the icon, the menu and the connection handler are in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

Tray::~Tray() {
  // Disconnecting first keeps the release of the indicator from calling back into a Tray that is
  // being destroyed.
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::on_show(GtkMenuItem*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  if (tray->handlers_.show) tray->handlers_.show();
}

void Tray::on_quit(GtkMenuItem*, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  if (tray->handlers_.quit) tray->handlers_.quit();
}

void Tray::on_connection_changed(GObject*, gboolean connected, gpointer self) {
  auto* tray = static_cast<Tray*>(self);
  // Stored before the handler runs, so a handler that asks connected() sees the new state.
  tray->connected_ = connected != FALSE;
  VORN_LOG_DEBUG(TRAY_LOG_TARGET, "tray host {}", tray->connected_ ? "took the icon" : "is gone");
  if (tray->handlers_.connection_changed) tray->handlers_.connection_changed(tray->connected_);
}

}  // namespace vorn::app::shell
