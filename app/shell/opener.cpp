/*
 * Launches web addresses through GTK and asks the desktop's file manager over D-Bus to show a
 * file. An address goes through checked_web_url before open_web_url launches it, so the browser
 * gets just the normalised text. reveal_path checks the path, then sends an asynchronous call
 * whose answer arrives in on_show_items; without a session bus, or when that call fails,
 * open_folder_of opens the containing folder instead. Each way through calls `done` once, either
 * before reveal_path returns or later from the main loop.
 */
#include "app/shell/opener.hpp"

#include <gio/gio.h>

#include <memory>

#include <fmt/format.h>

#include "app/shell/glib_ptr.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::shell {
namespace {

constexpr std::string_view OPENER_LOG_TARGET = "vorn_lib::shell";
constexpr int SHOW_ITEMS_TIMEOUT_MS = 5000;

// Picks the parent of `path`: /a/b.txt gives /a, while the root has no parent and stands for
// itself. The type check lets only a directory reach the default handler; a file would be opened
// by its own application.
tl::expected<void, std::string> open_folder_of(const std::string& path) {
  auto file = adopt(g_file_new_for_path(path.c_str()));
  auto parent = adopt(g_file_get_parent(file.get()));
  GFile* folder = parent ? parent.get() : file.get();
  if (g_file_query_file_type(folder, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
    return tl::unexpected(fmt::format("{} is not in a folder that can be shown", path));
  }
  GCharPtr uri(g_file_get_uri(folder));
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &raw)) {
    GErrorPtr error(raw);
    return tl::unexpected(fmt::format("cannot open the folder: {}", error_text(error.get())));
  }
  return {};
}

// Carries a reveal across the asynchronous call: allocated in reveal_path, owned by on_show_items
// from its first line and freed there on each way out.
struct RevealCall {
  std::string path;
  std::function<void(std::optional<std::string>)> done;
};

void on_show_items(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* raw = nullptr;
  GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
  if (answer != nullptr) {
    g_variant_unref(answer);
    call->done(std::nullopt);
    return;
  }
  GErrorPtr error(raw);
  // A timeout and an absent file manager both end here; `done` then gets the outcome of the
  // fallback, not this error.
  VORN_LOG_DEBUG(OPENER_LOG_TARGET, "file manager did not show the file err={}", error_text(error.get()));
  auto opened = open_folder_of(call->path);
  call->done(opened ? std::nullopt : std::optional<std::string>(opened.error()));
}

}  // namespace

tl::expected<std::string, std::string> checked_web_url(std::string_view url) {
  const std::string_view trimmed = util::trim(url);
  if (trimmed.empty() || util::has_control_chars(trimmed) || !util::is_valid_utf8(trimmed) ||
      trimmed.find(' ') != std::string_view::npos) {
    return tl::unexpected(std::string("that is not a web address"));
  }
  const std::string text(trimmed);
  GError* raw = nullptr;
  // G_URI_FLAGS_ENCODED keeps percent escapes, so a %2F in the path does not become a slash when
  // the address is put together again.
  GUriPtr parsed(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &raw));
  GErrorPtr error(raw);
  if (!parsed) return tl::unexpected(std::string("that is not a web address"));
  const char* scheme = g_uri_get_scheme(parsed.get());
  if (scheme == nullptr || (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0)) {
    return tl::unexpected(std::string("only http and https addresses are opened"));
  }
  const char* host = g_uri_get_host(parsed.get());
  if (host == nullptr || *host == '\0') return tl::unexpected(std::string("that web address has no host"));
  GCharPtr normal(g_uri_to_string(parsed.get()));
  return std::string(normal.get());
}

tl::expected<void, std::string> open_web_url(GtkWindow* parent, std::string_view url) {
  auto checked = checked_web_url(url);
  if (!checked) return tl::unexpected(checked.error());
  GError* raw = nullptr;
  if (!gtk_show_uri_on_window(parent, checked->c_str(), GDK_CURRENT_TIME, &raw)) {
    GErrorPtr error(raw);
    return tl::unexpected(fmt::format("cannot open the address: {}", error_text(error.get())));
  }
  return {};
}

void reveal_path(const std::string& path, std::function<void(std::optional<std::string>)> done) {
  // GLib reads the path as a C string, so an embedded NUL would cut it short and another file
  // would be looked up.
  if (path.empty() || !g_path_is_absolute(path.c_str()) || path.find('\0') != std::string::npos) {
    done(std::string("the path to show must be absolute"));
    return;
  }
  auto file = adopt(g_file_new_for_path(path.c_str()));
  if (!g_file_query_exists(file.get(), nullptr)) {
    done(fmt::format("{} does not exist", path));
    return;
  }
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  GErrorPtr error(raw);
  if (bus == nullptr) {
    auto opened = open_folder_of(path);
    done(opened ? std::nullopt : std::optional<std::string>(opened.error()));
    return;
  }
  GCharPtr uri(g_file_get_uri(file.get()));
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.get());
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, SHOW_ITEMS_TIMEOUT_MS, nullptr, on_show_items,
                         new RevealCall{path, std::move(done)});
  // The pending call holds its own reference to the connection, so this one can go before the
  // answer arrives.
  g_object_unref(bus);
}

}  // namespace vorn::app::shell
