#pragma once

// Stand-ins for the desktop's D-Bus services on a test's private session bus:
// a tray host (org.kde.StatusNotifierWatcher), a notification service
// (org.freedesktop.Notifications) and a file manager
// (org.freedesktop.FileManager1). They record what the application asks of
// them; the test can also work the tray icon's menu (com.canonical.dbusmenu)
// as a tray host would.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vorn::testing {

class FakeDesktopBus {
 public:
  struct Services {
    bool tray_host = true;
    bool notifications = true;
    bool file_manager = true;
  };
  struct TrayItem {
    std::string bus_name;
    std::string path;
  };
  struct Notification {
    std::string app_name;
    std::string summary;
    std::string body;
  };

  // Connects to the bus at `address` and owns the chosen names (returns once
  // they are owned).
  FakeDesktopBus(const std::string& address, Services services);
  ~FakeDesktopBus();
  FakeDesktopBus(const FakeDesktopBus&) = delete;
  FakeDesktopBus& operator=(const FakeDesktopBus&) = delete;

  // The first tray icon that registered, once one has.
  std::optional<TrayItem> wait_for_tray_item(std::chrono::seconds guard = std::chrono::seconds(60));
  // A string property of the tray item (org.kde.StatusNotifierItem).
  std::string tray_property(const TrayItem& item, const std::string& name);
  // The labels of the tray menu's items, in order.
  std::vector<std::string> tray_menu_labels(const TrayItem& item);
  // Clicks the menu item with `label`, as a tray host does; false when none has it.
  bool click_tray_menu(const TrayItem& item, const std::string& label);

  // Notifications shown so far; waits until there are at least `count`.
  std::vector<Notification> wait_for_notifications(std::size_t count,
                                                   std::chrono::seconds guard = std::chrono::seconds(60));
  std::vector<Notification> notifications();
  // The URI lists the file manager was asked to show.
  std::vector<std::vector<std::string>> wait_for_shown_items(std::size_t count,
                                                             std::chrono::seconds guard = std::chrono::seconds(60));

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace vorn::testing
