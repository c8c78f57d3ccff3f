/*
 * Hosts the front end in a WebKit view inside a GTK window and carries text between the page and
 * the back end. A page message passes an origin check and the parser on its way to on_request_,
 * and its answer returns through run_on_ui to the message's reply object; events go to the page as
 * scripts. Signal handlers get the window object as a raw pointer, which is why the destructor
 * disconnects them before destroying the widgets. Navigation, permission, download and close
 * requests are decided here as well. Construction neither loads the page nor shows the window:
 * load() and show() do that.
 */
#include "app/shell/main_window.hpp"

#include <utility>

#include "app/front_end.hpp"
#include "app/shell/app_scheme.hpp"
#include "app/shell/glib_ptr.hpp"
#include "app/shell/ui_thread.hpp"
#include "util/log.hpp"

namespace vorn::app::shell {
namespace {

constexpr std::string_view MAIN_WINDOW_LOG_TARGET = "vorn_lib::shell";

// Renders the app's SVG icon at 256 by 256 and returns a reference the caller must release, or
// null when the SVG loader is absent or the data cannot be decoded.
GdkPixbuf* icon_pixbuf() {
  const std::string_view svg = app_icon_svg();
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("svg", nullptr));
  if (!loader) return nullptr;
  gdk_pixbuf_loader_set_size(loader.get(), 256, 256);
  const bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(svg.data()), svg.size(),
                                          nullptr) &&
                  gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!ok) return nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

}  // namespace

MainWindow::MainWindow(const Options& options, RequestHandler on_request) : on_request_(std::move(on_request)) {
  const std::string data_dir = options.web_data_dir.string();
  const std::string cache_dir = options.web_cache_dir.string();
  auto data = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                    cache_dir.c_str(), nullptr));
  context_ = webkit_web_context_new_with_website_data_manager(data.get());
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(context_);
  g_signal_connect(context_, "download-started", callback(&MainWindow::on_download), this);

  content_ = webkit_user_content_manager_new();
  // Connected before the handler is registered, so a message cannot arrive with nobody listening.
  g_signal_connect(content_, "script-message-with-reply-received::vorn", callback(&MainWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "vorn", nullptr);

  // Both properties can be set at construction only, so the context and the content manager must
  // exist by now.
  view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                  nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view_, "decide-policy", callback(&MainWindow::on_decide_policy), this);
  g_signal_connect(view_, "permission-request", callback(&MainWindow::on_permission), this);
  g_signal_connect(view_, "web-process-terminated", callback(&MainWindow::on_crashed), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "main");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  gtk_window_set_title(GTK_WINDOW(window_), "Vorn");
  gtk_window_set_default_size(GTK_WINDOW(window_), WINDOW_WIDTH, WINDOW_HEIGHT);
  GdkGeometry hints{};
  hints.min_width = WINDOW_MIN_WIDTH;
  hints.min_height = WINDOW_MIN_HEIGHT;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_pixbuf()) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", callback(&MainWindow::on_delete), this);
  // The container takes over the view's floating reference, so destroying the window also drops
  // the view.
  gtk_container_add(GTK_CONTAINER(window_), view_);
  // The view is made visible now, so showing the window later is enough to show both.
  gtk_widget_show(view_);

  drops_ = std::make_unique<DropWatch>(view_, [this](std::string_view name, std::string payload) {
    send_event(name, payload);
  });
}

// The drop watch goes first, as it disconnects from the view and sends through this object.
// Handlers are disconnected while their objects are still alive; destroying the window takes the
// view with it, and the last two calls release the references from the constructor.
MainWindow::~MainWindow() {
  drops_.reset();
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(context_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, "vorn");
  gtk_widget_destroy(window_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void MainWindow::load() { webkit_web_view_load_uri(view(), APP_START_URI); }

void MainWindow::send_event(std::string_view name, std::string_view payload_json) {
  // The URI is null before the first load, and an event sent then is dropped, not queued.
  const char* uri = webkit_web_view_get_uri(view());
  if (uri == nullptr || !is_app_uri(uri)) return;
  const std::string script = event_script(name, payload_json);
  webkit_web_view_evaluate_javascript(view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void MainWindow::show() {
  gtk_widget_show(window_);
  gtk_window_deiconify(window());
  gtk_window_present(window());
}

void MainWindow::unhide_minimised() {
  if (gtk_widget_get_visible(window_)) return;
  // Minimised before it is shown, so that it does not first open at full size.
  gtk_window_iconify(window());
  gtk_widget_show(window_);
}

bool MainWindow::has_focus() const {
  return gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_));
}

// Returning TRUE stops GTK's default handler, which would destroy the window and leave window_ and
// view_ dangling.
gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  if (main->close_hides_) {
    VORN_LOG_DEBUG(MAIN_WINDOW_LOG_TARGET, "close request: hidden");
    gtk_widget_hide(main->window_);
  } else {
    // Without a tray icon a hidden window could not be brought back.
    VORN_LOG_DEBUG(MAIN_WINDOW_LOG_TARGET, "close request: minimised");
    gtk_window_iconify(main->window());
  }
  return TRUE;  // the window stays
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  // The answer may come after this handler returns, so the context is kept alive until then; a
  // shared pointer lets the std::function holding it be copied.
  auto context = std::shared_ptr<JSCContext>(retain(jsc_value_get_context(value)).release(), GObjectUnref{});
  // The one answer to this message, on the UI thread, from whichever thread
  // it comes; `command` names the call in the log once it is known.
  webkit_script_message_reply_ref(reply);
  // Each Reply must be called exactly once: the call releases the reference to reply taken above,
  // so a second call would release it again, and without a call it stays held.
  auto answer_for = [reply, context](std::string command) -> MainWindow::Reply {
    return [reply, context, command = std::move(command)](std::string text) {
      run_on_ui([reply, context, command, text = std::move(text)] {
        JSCValue* result = jsc_value_new_string(context.get(), text.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        if (!command.empty()) VORN_LOG_DEBUG(MAIN_WINDOW_LOG_TARGET, "reply to the page command={}", command);
      });
    };
  };

  const char* uri = webkit_web_view_get_uri(main->view());
  if (uri == nullptr || !is_app_uri(uri)) {
    VORN_LOG_WARN(MAIN_WINDOW_LOG_TARGET, "message from a page outside the app refused");
    answer_for({})(reply_refusal("refused: the page is not Vorn's own"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer_for({})(reply_refusal("unreadable request: expected a JSON string"));
    return TRUE;
  }
  // Taken as bytes with a length, so a NUL inside the string does not cut the request short.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  auto request = parse_ipc_request(std::string_view(data != nullptr ? data : "", size));
  g_bytes_unref(bytes);
  if (!request) {
    answer_for({})(reply_refusal(request.error()));
    return TRUE;
  }
  // The command name is copied here, before the request is moved away on the next line.
  MainWindow::Reply answer = answer_for(request->cmd);
  main->on_request_(std::move(*request), std::move(answer));
  return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: only the app's own files ever load
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  VORN_LOG_DEBUG(MAIN_WINDOW_LOG_TARGET, "navigation refused uri={}", uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean MainWindow::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void MainWindow::on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* main = static_cast<MainWindow*>(self);
  VORN_LOG_ERROR(MAIN_WINDOW_LOG_TARGET, "the page's process ended, reloading reason={}", static_cast<int>(reason));
  // A crash or an exceeded memory limit loads the start page again; a termination requested
  // through the API is left alone.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) main->load();
}

// Connected on the web context, so it cancels a download whichever view of that context started
// it.
void MainWindow::on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

}  // namespace vorn::app::shell
