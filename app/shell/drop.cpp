/*
 * Turns GTK's drag signals on one widget into page events for files coming from other
 * applications. The first motion sets over_ and reports the drag; a drop sets dropping_ and asks
 * for the URI list, and the arriving data clears both flags and reports the paths. A leave is held
 * in an idle source, because GTK also sends one right before a drop. Signals handled here are
 * stopped, so the widget's own drag handling does not act on them too.
 */
#include "app/shell/drop.hpp"

#include "app/shell/glib_ptr.hpp"
#include "util/json.hpp"

namespace vorn::app::shell {
namespace {

// Whether a drag comes from another application and offers a list of URIs.
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
    // Atoms are interned, so equal names give equal pointers and no string compare is needed.
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    GCharPtr host;
    gchar* raw_host = nullptr;
    GCharPtr path(g_filename_from_uri(uri.c_str(), &raw_host, nullptr));
    host.reset(raw_host);
    if (!path) continue;
    if (host && g_strcmp0(host.get(), "localhost") != 0) continue;
    // The page holds paths as text: one it cannot hold unchanged is left out.
    if (!g_utf8_validate(path.get(), -1, nullptr)) continue;
    paths.emplace_back(path.get());
  }
  return paths;
}

// The widget is not referenced here and its signals carry a raw pointer to this object, so it has
// to outlive the watch.
DropWatch::DropWatch(GtkWidget* widget, Send send) : widget_(widget), send_(std::move(send)) {
  g_signal_connect(widget, "drag-motion", callback(&DropWatch::on_motion), this);
  g_signal_connect(widget, "drag-leave", callback(&DropWatch::on_leave), this);
  g_signal_connect(widget, "drag-drop", callback(&DropWatch::on_drop), this);
  g_signal_connect(widget, "drag-data-received", callback(&DropWatch::on_data), this);
}

DropWatch::~DropWatch() {
  g_signal_handlers_disconnect_by_data(widget_, this);
  // A pending idle call holds a raw pointer to this watch.
  if (leave_source_ != 0) g_source_remove(leave_source_);
}

gboolean DropWatch::on_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) {
  auto* watch = static_cast<DropWatch*>(self);
  if (!is_outside_file_drag(context)) return FALSE;  // the page's own drag
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (watch->leave_source_ != 0) {
    // Leaving and coming back within one turn of the loop is no leave.
    g_source_remove(watch->leave_source_);
    watch->leave_source_ = 0;
  }
  if (!watch->over_) {
    watch->over_ = true;
    watch->send_(EVENT_DRAG_OVER, "null");
  }
  g_signal_stop_emission_by_name(widget, "drag-motion");
  return TRUE;
}

void DropWatch::on_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer self) {
  auto* watch = static_cast<DropWatch*>(self);
  if (!watch->over_) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before a drop: decide once the loop turns.
  if (watch->leave_source_ == 0) watch->leave_source_ = g_idle_add(&DropWatch::flush_leave, watch);
}

gboolean DropWatch::flush_leave(gpointer self) {
  auto* watch = static_cast<DropWatch*>(self);
  // Cleared first: the source ends with this call, and its id must not be removed again later.
  watch->leave_source_ = 0;
  // During a drop on_data ends the drag instead; if it already ran, over_ is false and nothing is
  // sent.
  if (watch->over_ && !watch->dropping_) {
    watch->over_ = false;
    watch->send_(EVENT_DRAG_LEAVE, "null");
  }
  return G_SOURCE_REMOVE;
}

gboolean DropWatch::on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) {
  auto* watch = static_cast<DropWatch*>(self);
  if (!is_outside_file_drag(context)) return FALSE;
  // Set before the request, because on_data ignores data that arrives while the flag is off.
  watch->dropping_ = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  g_signal_stop_emission_by_name(widget, "drag-drop");
  return TRUE;
}

void DropWatch::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                        guint time, gpointer self) {
  auto* watch = static_cast<DropWatch*>(self);
  if (!watch->dropping_) return;
  watch->dropping_ = false;
  watch->over_ = false;
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  // With no list the payload is {"paths":[]}, which still tells the page that the drag ended.
  util::json::Json paths = util::json::Json::array();
  for (std::string& path : paths_from_uris(uris)) paths.push_back(std::move(path));
  gtk_drag_finish(context, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  watch->send_(EVENT_DRAG_DROP,
               util::json::Json{{"paths", paths}}.dump(-1, ' ', false, util::json::Json::error_handler_t::replace));
}

}  // namespace vorn::app::shell
