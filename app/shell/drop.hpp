#pragma once

// Files dragged onto the window from other applications: the shell sends the
// page "shell:drag-over", "shell:drag-drop" ({"paths": [...]}) and
// "shell:drag-leave". Drags that start inside the page stay the page's own.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

namespace vorn::app::shell {

inline constexpr std::string_view EVENT_DRAG_OVER = "shell:drag-over";
inline constexpr std::string_view EVENT_DRAG_DROP = "shell:drag-drop";
inline constexpr std::string_view EVENT_DRAG_LEAVE = "shell:drag-leave";

// The local paths among `uris` (file: URIs without a host, or with
// "localhost") that are UTF-8, in order; other URIs are skipped.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

// Watches drags over `widget`; `send` gets the event name and its JSON payload.
// The returned object ends the watch when destroyed.
class DropWatch {
 public:
  using Send = std::function<void(std::string_view name, std::string payload_json)>;
  DropWatch(GtkWidget* widget, Send send);
  ~DropWatch();
  DropWatch(const DropWatch&) = delete;
  DropWatch& operator=(const DropWatch&) = delete;

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint, gpointer);
  static gboolean flush_leave(gpointer);

  GtkWidget* widget_;
  Send send_;
  bool over_ = false;      // "drag-over" sent for the current drag
  bool dropping_ = false;  // a drop is being received
  guint leave_source_ = 0;
};

}  // namespace vorn::app::shell
