/*
 * Derives a bus name from the data folder and registers it through GApplication, which tells the
 * first process from later ones. The constructor settles the role: a process that finds the id
 * owned activates the owner, flushes the bus and reports handed_over. The owner receives that as
 * the "activate" signal, which runs `activated` and through it the handler given to on_activate.
 */
#include "app/shell/single_instance.hpp"

#include <gio/gio.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/secrets/node_secret.hpp"
#include "app/state/bundle.hpp"
#include "util/log.hpp"

namespace vorn::app::shell {
namespace {

constexpr std::string_view SINGLE_INSTANCE_LOG_TARGET = "vorn_lib::shell";

}  // namespace

std::string application_id_for(std::optional<std::string_view> vorn_dir) {
  const std::string service = secrets::keychain_service_for(vorn_dir);
  if (service == BUNDLE_ID) return service;
  // BUNDLE_ID has 13 characters and the + 1 skips the separator after it, so the suffix
  // 0a1b2c3d4e5f gives org.vorn.Vorn.Dir_0a1b2c3d4e5f.
  return fmt::format("{}.Dir_{}", BUNDLE_ID, std::string_view(service).substr(BUNDLE_ID.size() + 1));
}

std::string application_id() {
  const char* value = std::getenv("VORN_DIR");
  // Only an unset variable means "no folder"; one that is set but empty is passed on as a value.
  if (value == nullptr) return application_id_for(std::nullopt);
  return application_id_for(std::string_view(value));
}

SingleInstance::SingleInstance(const std::string& id) {
  // `role_` stays primary here and when registering fails, so the caller is not told that another
  // process took over.
  if (!g_application_id_is_valid(id.c_str())) {
    VORN_LOG_WARN(SINGLE_INSTANCE_LOG_TARGET, "not a valid application id id={}", id);
    return;
  }
  app_ = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  // The signal keeps `this`, so the object has to stay at its address.
  g_signal_connect(app_, "activate", G_CALLBACK(&SingleInstance::activated), this);
  GError* error = nullptr;
  if (!g_application_register(app_, nullptr, &error)) {
    // No session bus: the data folder's lock still keeps a second process off.
    VORN_LOG_WARN(SINGLE_INSTANCE_LOG_TARGET, "cannot register on the session bus err={}",
                  error != nullptr ? error->message : "unknown");
    if (error != nullptr) g_error_free(error);
    g_object_unref(app_);
    app_ = nullptr;
    return;
  }
  if (!g_application_get_is_remote(app_)) {
    VORN_LOG_DEBUG(SINGLE_INSTANCE_LOG_TARGET, "owns the application id id={}", id);
    return;
  }
  role_ = Role::handed_over;
  g_application_activate(app_);
  // The request is sent without waiting for an answer: it must have left
  // before the process ends.
  // (GApplication uses the shared session connection.)
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  VORN_LOG_INFO(SINGLE_INSTANCE_LOG_TARGET, "handed over to the running app id={}", id);
}

SingleInstance::~SingleInstance() {
  if (app_ != nullptr) g_object_unref(app_);
}

void SingleInstance::activated(GApplication*, void* self) {
  auto* instance = static_cast<SingleInstance*>(self);
  VORN_LOG_INFO(SINGLE_INSTANCE_LOG_TARGET, "a second start asked for the window");
  if (instance->activate_) instance->activate_();
}

}  // namespace vorn::app::shell
