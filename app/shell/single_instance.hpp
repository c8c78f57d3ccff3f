#pragma once

// One desktop app per data folder on a session bus: the first start owns the
// application id there; a later start asks it to show its window and ends.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GApplication GApplication;

namespace vorn::app::shell {

// The application id on the session bus: the bundle identifier, or, with
// VORN_DIR set, the bundle identifier and the data root's keychain suffix
// (as "Dir_" and its 12 hex digits: a bus name element may not start with a
// digit). Apps on folders of their own own ids of their own.
std::string application_id_for(std::optional<std::string_view> vorn_dir);
std::string application_id();

class SingleInstance {
 public:
  enum class Role {
    primary,      // this process owns the id (or no session bus was reachable)
    handed_over,  // another process owns it and was asked to show its window
  };

  // Registers `id` on the session bus. UI thread, after gtk_init.
  explicit SingleInstance(const std::string& id);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // What to do when a later start hands over (on the UI thread's loop).
  void on_activate(std::function<void()> handler) { activate_ = std::move(handler); }

 private:
  static void activated(GApplication*, void* self);

  GApplication* app_ = nullptr;
  Role role_ = Role::primary;
  std::function<void()> activate_;
};

}  // namespace vorn::app::shell
