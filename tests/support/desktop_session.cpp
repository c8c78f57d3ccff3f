/*
 * Runs an Xvfb server and a dbus-daemon for one test and describes them as changes to the
 * environment. Both start through start_with_pipe: the line each writes to its descriptor 3 shows
 * that it is ready and carries the value needed, a display number or a bus address. The
 * constructor stores these values, environment() combines them with folders under the scratch
 * folder, and enter() puts the result into the whole process, so it must run before code that
 * reads these variables.
 */
#include "tests/support/desktop_session.hpp"

#include "tests/support/leak_suppressions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace vorn::testing {
namespace {

// Reads what a child writes to the pipe until a newline (or the guard ends).
std::string read_until_newline(int fd, std::chrono::seconds guard) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Slices of 100 ms let the loop look at the deadline again while the child stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (const auto newline = text.find('\n'); newline != std::string::npos) text.resize(newline);
  return text;
}

// Starts `argv` with a pipe as its descriptor 3 and gives the first line it
// writes there.
std::string start_with_pipe(std::unique_ptr<ChildProcess>& child, std::vector<std::string> argv,
                            const std::filesystem::path& log) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string program = argv.front();
  ChildProcess::Options options;
  options.argv = std::move(argv);
  options.stderr_file = log;
  // The only extra descriptor becomes number 3 in the child, which is the number both command
  // lines below name.
  options.pass_fds = {fds[1]};
  child = std::make_unique<ChildProcess>(std::move(options));
  ::close(fds[1]);
  // The parent's write end is closed by now, so a child that dies early ends the read instead of
  // using up the 30 seconds.
  std::string line = read_until_newline(fds[0], std::chrono::seconds(30));
  ::close(fds[0]);
  // If this leaves the DesktopSession constructor, its destructor does not run, but the unique_ptr
  // members still end the processes started so far.
  if (line.empty()) throw std::runtime_error(program + " did not start; see " + log.string());
  return line;
}

}  // namespace

DesktopSession::DesktopSession(const std::filesystem::path& scratch) : scratch_(scratch) {
  for (const char* sub : {"home", "run", "config", "data", "cache"}) {
    std::filesystem::create_directories(scratch_ / sub);
  }
  // XDG_RUNTIME_DIR has to belong to its owner alone.
  std::filesystem::permissions(scratch_ / "run", std::filesystem::perms::owner_all);
  std::ofstream(scratch_ / "leaks.supp") << desktop_leak_suppressions();
  const std::string number =
      start_with_pipe(xvfb_, {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"},
                      scratch_ / "xvfb.log");
  // Xvfb picks a free number itself, so parallel tests do not collide; "57" becomes ":57".
  display_ = ":" + number;
  // A bus that starts no services on demand: nothing but what the test and
  // the application put on it (no accessibility bus, no keyring).
  const auto config = scratch_ / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << (scratch_ / "run").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  // With --nofork the daemon stays the direct child, so signals and waits reach it.
  bus_address_ = start_with_pipe(bus_, {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
                                 scratch_ / "dbus.log");
}

DesktopSession::~DesktopSession() {
  // Both get the signal before either is waited for, so they shut down side by side. One that
  // outlasts its 10 seconds is killed by the ChildProcess destructor.
  if (bus_) bus_->signal(SIGTERM);
  if (xvfb_) xvfb_->signal(SIGTERM);
  if (bus_) bus_->wait(std::chrono::seconds(10));
  if (xvfb_) xvfb_->wait(std::chrono::seconds(10));
}

EnvChanges DesktopSession::environment() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"HOME", (scratch_ / "home").string()},
      {"XDG_RUNTIME_DIR", (scratch_ / "run").string()},
      {"XDG_CONFIG_HOME", (scratch_ / "config").string()},
      {"XDG_DATA_HOME", (scratch_ / "data").string()},
      {"XDG_CACHE_HOME", (scratch_ / "cache").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"VORN_DIR", std::nullopt},
      {"VORN_LOG", std::nullopt},
      // Used by sanitizer builds only.
      {"LSAN_OPTIONS", "suppressions=" + (scratch_ / "leaks.supp").string()},
  };
}

void DesktopSession::enter() const {
  // setenv must not run while other threads read the environment, so call this before such threads
  // start.
  for (const auto& [name, value] : environment()) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

}  // namespace vorn::testing
