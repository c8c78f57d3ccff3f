#pragma once

// The main window: a GTK window "main" titled "Vorn" holding the web view
// that shows the embedded front end.
//
// The page reaches the back end only through the script message handler
// "vorn", and only while the view shows the app's own origin; every
// navigation of any frame outside "vorn://app/" is refused, new windows are
// never opened, and the page's permission requests are denied.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/drop.hpp"
#include "app/shell/ipc.hpp"

namespace vorn::app::shell {

inline constexpr int WINDOW_WIDTH = 1120;
inline constexpr int WINDOW_HEIGHT = 760;
inline constexpr int WINDOW_MIN_WIDTH = 780;
inline constexpr int WINDOW_MIN_HEIGHT = 540;

class MainWindow {
 public:
  struct Options {
    // Where the page's own storage (local storage) and caches live.
    std::filesystem::path web_data_dir;
    std::filesystem::path web_cache_dir;
  };

  // Called on the UI thread for every request of the page; `reply` takes the
  // reply text, once, from any thread.
  using Reply = std::function<void(std::string reply_text)>;
  using RequestHandler = std::function<void(IpcRequest request, Reply reply)>;

  MainWindow(const Options& options, RequestHandler on_request);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(view_); }

  // Loads the front end's start page.
  void load();
  // Hands an event to the page (dropped while it shows anything else). UI thread.
  void send_event(std::string_view name, std::string_view payload_json);

  // Shows, unminimises and focuses the window. UI thread.
  void show();
  // Whether the window has the keyboard focus. UI thread.
  bool has_focus() const;

  // What a close request does: hide the window (when something else can
  // bring it back, such as a tray icon) or minimise it.
  void set_close_hides(bool hides) { close_hides_ = hides; }
  bool close_hides() const { return close_hides_; }
  // Brings a hidden window back, minimised: for when whatever could have
  // shown it again (the tray icon) is gone. UI thread.
  void unhide_minimised();

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer self);
  static void on_crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer self);

  RequestHandler on_request_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::unique_ptr<DropWatch> drops_;
  bool close_hides_ = false;
};

}  // namespace vorn::app::shell
