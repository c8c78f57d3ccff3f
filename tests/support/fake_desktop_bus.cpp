/*
 * Serves up to three desktop interfaces over one bus connection, from a private thread that runs
 * its own GLib main context and loop. Callbacks on that thread append to lists in Impl under its
 * mutex and signal a condition variable, on which the caller's wait methods block. Tray queries go
 * the other way: they are blocking calls, made on the caller's thread, to the application's own
 * objects. The constructor returns once the requested names are held, and the destructor stops the
 * loop and joins the thread before it frees what the callbacks use.
 */
#include "tests/support/fake_desktop_bus.hpp"

#include <gio/gio.h>

#include <stdexcept>

namespace vorn::testing {
namespace {

// GDBus checks incoming calls against this description and itself rejects unknown methods and
// wrong argument types, so on_call can unpack parameters with fixed format strings. A signature
// changed here must be changed there too.
constexpr const char* WATCHER_XML = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

constexpr const char* NOTIFICATIONS_XML = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>)";

constexpr const char* FILE_MANAGER_XML = R"(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)";

}  // namespace

struct FakeDesktopBus::Impl {
  // Guards the record lists, the two counters and the failed flag, which the loop thread writes
  // and the caller's threads read.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TrayItem> items;
  std::vector<Notification> notes;
  std::vector<std::vector<std::string>> shown;
  int owned = 0;
  int wanted = 0;
  bool failed = false;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Set by the loop thread before its first record_owned call. The constructor learns of that call
  // under the mutex, so later reads of this pointer on the caller's thread need no lock.
  GDBusConnection* bus = nullptr;
  std::vector<GDBusNodeInfo*> nodes;
  std::thread thread;

  void record_owned(bool ok) {
    std::lock_guard lock(mutex);
    if (ok) {
      ++owned;
    } else {
      failed = true;
    }
    changed.notify_all();
  }

  // Runs on the loop thread for calls to the served objects and tells them apart by interface
  // name. Each branch must answer the invocation once, or the application's call stays pending
  // until it times out.
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string iface(interface);
    const std::string name(method);
    if (iface == "org.kde.StatusNotifierWatcher") {
      if (name == "RegisterStatusNotifierItem") {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        // The argument is first taken as an object path owned by the sender: ":1.7" sending
        // "/Tray" is stored as {":1.7", "/Tray"}. If ":1.7" sends "org.example.App" instead, the
        // entry becomes {"org.example.App", "/StatusNotifierItem"}.
        std::string path = service != nullptr ? service : "";
        std::string bus_name = sender != nullptr ? sender : "";
        if (!path.empty() && path.front() != '/') {  // a bus name was given instead of a path
          bus_name = path;
          path = "/StatusNotifierItem";
        }
        std::lock_guard lock(self->mutex);
        self->items.push_back({bus_name, path});
        self->changed.notify_all();
      }
      // A null value sends an empty reply. RegisterStatusNotifierHost comes straight here and
      // leaves no record.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (iface == "org.freedesktop.Notifications") {
      if (name == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // The "&s" strings are borrowed from parameters and get copied into the record below. The
        // three null pointers skip the actions, hints and timeout, but each still needs its place
        // in the argument list.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                      nullptr);
        std::lock_guard lock(self->mutex);
        self->notes.push_back({app, summary, body});
        self->changed.notify_all();
        // The id is the list size after the push, so the first notification gets 1 and the second
        // 2. The lock is still held, which keeps another push from changing the number. A non-zero
        // replaces id still adds a new entry.
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(u)", static_cast<guint32>(self->notes.size())));
      } else if (name == "GetCapabilities") {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
      } else if (name == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "vorn-tests", "1", "1.2"));
      } else {
        // CloseNotification is acknowledged, but its entry stays in notes.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      }
    } else {
      // ShowItems and ShowFolders share one signature and are recorded alike, one list per call.
      // The iterator is allocated by g_variant_get and has to be freed here.
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(parameters, "(as&s)", &uris, &startup);
      std::vector<std::string> list;
      const gchar* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) list.emplace_back(uri);
      g_variant_iter_free(uris);
      std::lock_guard lock(self->mutex);
      self->shown.push_back(std::move(list));
      self->changed.notify_all();
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    // Of the declared properties only RegisteredStatusNotifierItems is left at this point. Its
    // entries join name and path, so {":1.7", "/Tray"} reads as ":1.7/Tray".
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items) g_variant_builder_add(&list, "s", (item.bus_name + item.path).c_str());
    return g_variant_builder_end(&list);
  }

  // Must run on the loop thread after its context has become the thread default, because GDBus
  // delivers the method calls and name callbacks to the context that is current at registration.
  // The object is registered before the name is requested, so a client that sees the name also
  // finds the object.
  void serve(const char* xml, const char* path, const char* bus_name) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    nodes.push_back(node);
    static const GDBusInterfaceVTable vtable = {&Impl::on_call, &Impl::on_property, nullptr, {}};
    g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, this, nullptr, nullptr);
    {
      std::lock_guard lock(mutex);
      ++wanted;
    }
    // The second callback also runs when the name cannot be obtained, for example because another
    // client holds it; that is how a failed start reaches the constructor.
    g_bus_own_name_on_connection(
        bus, bus_name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Impl*>(d)->record_owned(true); },
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Impl*>(d)->record_owned(false); }, this,
        nullptr);
  }
};

FakeDesktopBus::FakeDesktopBus(const std::string& address, Services services) : impl_(new Impl) {
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([this, address, services] {
    // Without this the callbacks would be queued on the global default context, which this loop
    // does not run, and the constructor would never see a name acquired.
    g_main_context_push_thread_default(impl_->context);
    GError* error = nullptr;
    impl_->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (impl_->bus == nullptr) {
      if (error != nullptr) g_error_free(error);
      impl_->record_owned(false);
    } else {
      if (services.tray_host) impl_->serve(WATCHER_XML, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
      if (services.notifications) {
        impl_->serve(NOTIFICATIONS_XML, "/org/freedesktop/Notifications", "org.freedesktop.Notifications");
      }
      if (services.file_manager) {
        impl_->serve(FILE_MANAGER_XML, "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1");
      }
      // With no service chosen no name callback will ever come, so success is reported directly to
      // release the constructor.
      if (!services.tray_host && !services.notifications && !services.file_manager) impl_->record_owned(true);
    }
    g_main_loop_run(impl_->loop);
    g_main_context_pop_thread_default(impl_->context);
  });
  std::unique_lock lock(impl_->mutex);
  // Testing owned > 0 keeps the wait from ending at 0 >= 0 before the thread has requested
  // anything. Name callbacks are dispatched only once the loop runs, after the serve calls, so
  // wanted is final by then: with three services the wait ends when owned reaches 3.
  impl_->changed.wait(lock, [&] { return impl_->failed || (impl_->owned > 0 && impl_->owned >= impl_->wanted); });
  if (impl_->failed) {
    // Released before the join because callbacks on the loop thread take the same mutex.
    lock.unlock();
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    throw std::runtime_error("the fake desktop services could not start on " + address);
  }
}

FakeDesktopBus::~FakeDesktopBus() {
  // Queues the quit on the loop's own context, so it is executed by the loop thread from inside
  // the running loop.
  g_main_context_invoke(
      impl_->context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  // From here on no callback can run, so the connection, the node descriptions and Impl can be
  // released.
  impl_->thread.join();
  if (impl_->bus != nullptr) {
    g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
    g_object_unref(impl_->bus);
  }
  for (GDBusNodeInfo* node : impl_->nodes) g_dbus_node_info_unref(node);
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
  delete impl_;
}

std::optional<FakeDesktopBus::TrayItem> FakeDesktopBus::wait_for_tray_item(std::chrono::seconds guard) {
  std::unique_lock lock(impl_->mutex);
  // An item that registered earlier satisfies the predicate at once; nullopt means the guard time
  // ran out.
  if (!impl_->changed.wait_for(lock, guard, [&] { return !impl_->items.empty(); })) return std::nullopt;
  return impl_->items.front();
}

std::string FakeDesktopBus::tray_property(const TrayItem& item, const std::string& name) {
  // Blocks the calling thread for up to 30 seconds while the loop thread keeps serving the
  // application. A failed call gives an empty string, as does a value of another type.
  GVariant* reply = g_dbus_connection_call_sync(
      impl_->bus, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // Object paths are accepted as well as strings because the menu methods read the "Menu" property
  // through here.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

namespace {

// (id, label) of the top level of a dbusmenu layout.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const std::string& name,
                                                    const std::string& path) {
  std::vector<std::pair<int, std::string>> items;
  const gchar* no_properties[] = {nullptr};
  // Asks for the layout from root id 0 with depth -1, meaning all levels, and an empty name list,
  // meaning all properties. Only the root's direct children are read below.
  GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                                "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  if (reply == nullptr) return items;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  // A layout node is (id, properties, children), so index 2 holds the children, each boxed in a
  // variant that must be unwrapped first.
  GVariant* children = g_variant_get_child_value(layout, 2);
  const gsize count = g_variant_n_children(children);
  for (gsize i = 0; i < count; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    std::string text;
    // An entry without a label, such as a separator, stays in the list with empty text, so
    // positions match the menu.
    if (g_variant_lookup(properties, "label", "&s", &label)) text = label;
    items.emplace_back(id, text);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

}  // namespace

std::vector<std::string> FakeDesktopBus::tray_menu_labels(const TrayItem& item) {
  std::vector<std::string> labels;
  for (auto& [id, label] : menu_items(impl_->bus, item.bus_name, tray_property(item, "Menu"))) labels.push_back(label);
  return labels;
}

bool FakeDesktopBus::click_tray_menu(const TrayItem& item, const std::string& label) {
  const std::string menu = tray_property(item, "Menu");
  // The layout is fetched afresh for each click, so the id sent is a current one. If several
  // entries share the label, the first is clicked.
  for (auto& [id, text] : menu_items(impl_->bus, item.bus_name, menu)) {
    if (text != label) continue;
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->bus, item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
        nullptr, nullptr);
    // False also covers an Event call that failed, not just a missing label.
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  return false;
}

std::vector<FakeDesktopBus::Notification> FakeDesktopBus::wait_for_notifications(std::size_t count,
                                                                                 std::chrono::seconds guard) {
  std::unique_lock lock(impl_->mutex);
  // The result of the wait is ignored: after a timeout the list may hold fewer than count entries,
  // so callers must check its size. It may also hold more.
  impl_->changed.wait_for(lock, guard, [&] { return impl_->notes.size() >= count; });
  return impl_->notes;
}

std::vector<FakeDesktopBus::Notification> FakeDesktopBus::notifications() {
  std::lock_guard lock(impl_->mutex);
  return impl_->notes;
}

std::vector<std::vector<std::string>> FakeDesktopBus::wait_for_shown_items(std::size_t count,
                                                                           std::chrono::seconds guard) {
  std::unique_lock lock(impl_->mutex);
  // Here count means calls, not URIs: one ShowItems call with two URIs adds a single entry.
  impl_->changed.wait_for(lock, guard, [&] { return impl_->shown.size() >= count; });
  return impl_->shown;
}

}  // namespace vorn::testing
