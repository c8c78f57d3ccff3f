#pragma once

// A private desktop for one test: an Xvfb display and a D-Bus session bus of
// its own, so tests that show windows, register tray icons or own bus names
// never meet each other (ctest runs them in parallel) or the user's desktop.

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/child_process.hpp"

namespace vorn::testing {

class DesktopSession {
 public:
  // Starts Xvfb (1280x900, 24 bits) and a session bus; files go under `scratch`.
  explicit DesktopSession(const std::filesystem::path& scratch);
  ~DesktopSession();

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }

  // DISPLAY, DBUS_SESSION_BUS_ADDRESS, a private HOME and XDG folders under
  // the scratch folder, and no accessibility bus.
  EnvChanges environment() const;
  // Puts environment() into this process (before GTK starts in it).
  void enter() const;

 private:
  std::filesystem::path scratch_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::string display_;
  std::string bus_address_;
};

}  // namespace vorn::testing
