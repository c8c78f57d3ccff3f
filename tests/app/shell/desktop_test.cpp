// The desktop app as a user meets it: the real `vorn` executable on a private
// X display and session bus, with stand-ins for the tray host, the
// notification service and the file manager.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/child_process.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/fake_desktop_bus.hpp"
#include "tests/support/x11_probe.hpp"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path VORN = std::filesystem::path(VORN_BINARY_DIR) / "app" / "vorn";
const std::filesystem::path ARTIFACTS = std::filesystem::path(VORN_SOURCE_DIR) / "test-artifacts" / "app";

// Polls `condition` until it holds; false when `guard` passed first. The
// guard only stops a hung test; nothing here depends on timing.
template <class F>
bool eventually(F condition, std::chrono::seconds guard = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DesktopApp : public ::testing::Test {
 protected:
  void start(bool tray_host) {
    session_ = std::make_unique<DesktopSession>(scratch_.path());
    bus_ = std::make_unique<FakeDesktopBus>(
        session_->bus_address(), FakeDesktopBus::Services{.tray_host = tray_host, .notifications = true,
                                                          .file_manager = true});
    x_ = std::make_unique<X11Probe>(session_->display());
    ChildProcess::Options options;
    options.argv = {VORN.string()};
    options.env = session_->environment();
    options.env["VORN_DIR"] = (scratch_.path() / "vorn").string();
    options.stderr_file = scratch_.path() / "vorn.log";
    app_ = std::make_unique<ChildProcess>(std::move(options));
  }

  std::optional<WindowState> main_window() { return x_->find_window("Vorn"); }
  bool window_mapped() {
    auto w = main_window();
    return w && w->mapped;
  }
  std::string log() const { return app_->stderr_text(); }

  void TearDown() override {
    if (app_ && app_->running()) {
      app_->signal(SIGTERM);
      app_->wait();
    }
    app_.reset();
    bus_.reset();
    x_.reset();
    session_.reset();
  }

  ScratchDir scratch_{"vorn-desktop-"};
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<FakeDesktopBus> bus_;
  std::unique_ptr<X11Probe> x_;
  std::unique_ptr<ChildProcess> app_;
};

TEST_F(DesktopApp, StartsWithAFreshFolderAndRendersTheEmbeddedPage) {
  start(true);
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();
  const auto window = main_window();
  EXPECT_EQ(window->width, 1120);
  EXPECT_EQ(window->height, 760);

  // The page is drawn: its sidebar and first card show text in many colours
  // (an empty or unstyled view shows one or two), on its own background
  // rather than the web view's white.
  ASSERT_TRUE(eventually([&] { return x_->colour_count(0, 0, 1120, 760) >= 16; })) << log();
  EXPECT_NE(x_->pixel(700, 600), 0xffffffu);
  // The page's own first call came through the web view's message handler,
  // went to the application's command and its answer back to the page.
  ASSERT_TRUE(eventually([&] { return log().find("reply to the page command=lock_status") != std::string::npos; }))
      << log();
  EXPECT_LT(log().find("command from the page command=lock_status"), log().find("reply to the page command=lock_status"));

  std::filesystem::create_directories(ARTIFACTS);
  const auto shot = ARTIFACTS / "desktop-start.png";
  ChildProcess import({.argv = {"import", "-display", session_->display(), "-window", "root", shot.string()},
                       .env = {},
                       .cwd = {},
                       .stderr_file = scratch_.path() / "import.log",
                       .pass_fds = {}});
  EXPECT_EQ(import.wait(), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));

  const std::string text = log();
  const std::string root = (scratch_.path() / "vorn").string();
  EXPECT_NE(text.find("INFO vorn_lib: vorn starting config_dir=" + root + "/config data_dir=" + root + "/data"),
            std::string::npos)
      << text;
}

TEST_F(DesktopApp, TrayMenuShowsAndQuitsAndClosingHidesTheWindow) {
  start(true);
  const auto item = bus_->wait_for_tray_item();
  ASSERT_TRUE(item) << log();
  EXPECT_EQ(bus_->tray_property(*item, "Id"), "main");
  EXPECT_EQ(bus_->tray_property(*item, "Title"), "Vorn");
  // The menu is published a moment after the icon registers.
  const std::vector<std::string> menu = {"Show Vorn", "Quit Vorn"};
  ASSERT_TRUE(eventually([&] { return bus_->tray_menu_labels(*item) == menu; })) << log();
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();

  // The tray host took the icon, so a close request hides the window.
  ASSERT_TRUE(eventually([&] { return log().find("tray host took the icon") != std::string::npos; })) << log();
  const auto id = main_window()->id;
  x_->request_close(id);
  ASSERT_TRUE(eventually([&] { return !window_mapped(); })) << log();
  EXPECT_TRUE(app_->running());

  ASSERT_TRUE(bus_->click_tray_menu(*item, "Show Vorn"));
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();
  EXPECT_EQ(main_window()->id, id);  // the same window

  ASSERT_TRUE(bus_->click_tray_menu(*item, "Quit Vorn"));
  EXPECT_EQ(app_->wait(), 0) << log();
}

TEST_F(DesktopApp, AHiddenWindowComesBackWhenTheTrayHostGoes) {
  start(true);
  ASSERT_TRUE(bus_->wait_for_tray_item()) << log();
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();
  ASSERT_TRUE(eventually([&] { return log().find("tray host took the icon") != std::string::npos; })) << log();
  x_->request_close(main_window()->id);
  ASSERT_TRUE(eventually([&] { return !window_mapped(); })) << log();

  bus_.reset();  // the panel went away
  ASSERT_TRUE(eventually([&] { return log().find("tray host is gone") != std::string::npos; })) << log();
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();
  EXPECT_TRUE(app_->running());
}

TEST_F(DesktopApp, WithoutATrayHostClosingKeepsTheWindowReachable) {
  start(false);
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();
  ASSERT_TRUE(eventually([&] { return log().find("command from the page") != std::string::npos; })) << log();
  x_->request_close(main_window()->id);
  // Minimised, not hidden: with no window manager on this display nothing
  // iconifies it, and it must still be there after the request was handled.
  ASSERT_TRUE(eventually([&] { return log().find("close request: minimised") != std::string::npos; })) << log();
  EXPECT_TRUE(window_mapped());
  EXPECT_TRUE(app_->running());

  app_->signal(SIGTERM);
  EXPECT_EQ(app_->wait(), 0) << log();
}

// One process per data folder. A second start on the same session bus hands
// over to the first: the first window comes back and the second process ends
// without opening one or touching the folder.
TEST_F(DesktopApp, ASecondStartShowsTheFirstWindowAndEnds) {
  start(true);
  ASSERT_TRUE(bus_->wait_for_tray_item()) << log();
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();
  ASSERT_TRUE(eventually([&] { return log().find("tray host took the icon") != std::string::npos; })) << log();
  const auto id = main_window()->id;
  x_->request_close(id);
  ASSERT_TRUE(eventually([&] { return !window_mapped(); })) << log();

  ChildProcess::Options options;
  options.argv = {VORN.string()};
  options.env = session_->environment();
  options.env["VORN_DIR"] = (scratch_.path() / "vorn").string();
  options.stderr_file = scratch_.path() / "vorn-second.log";
  ChildProcess second(std::move(options));
  EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  EXPECT_NE(second.stderr_text().find("handed over to the running app"), std::string::npos) << second.stderr_text();
  EXPECT_EQ(second.stderr_text().find("vorn starting"), std::string::npos) << second.stderr_text();

  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();
  EXPECT_EQ(main_window()->id, id);  // the first one's window, the only one
  EXPECT_NE(log().find("a second start asked for the window"), std::string::npos) << log();
  EXPECT_TRUE(app_->running());
}

// A start whose first instance is out of reach (another session bus) finds
// the folder locked and says so; once the first is killed outright, the
// folder is free again.
TEST_F(DesktopApp, AStartOnAnotherBusIsRefusedUntilTheFirstIsGone) {
  start(false);
  ASSERT_TRUE(eventually([&] { return window_mapped(); })) << log();

  const auto elsewhere_scratch = scratch_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere_scratch);
  DesktopSession elsewhere(elsewhere_scratch);
  const auto start_elsewhere = [&](const std::string& log_name) {
    ChildProcess::Options options;
    options.argv = {VORN.string()};
    options.env = elsewhere.environment();
    options.env["VORN_DIR"] = (scratch_.path() / "vorn").string();
    options.stderr_file = scratch_.path() / log_name;
    return std::make_unique<ChildProcess>(std::move(options));
  };
  auto refused = start_elsewhere("vorn-refused.log");
  EXPECT_EQ(refused->wait(), 1) << refused->stderr_text();
  const std::string data = (scratch_.path() / "vorn" / "data").string();
  EXPECT_NE(refused->stderr_text().find("Vorn could not start: the data folder " + data + " is in use by another Vorn\n"),
            std::string::npos)
      << refused->stderr_text();
  X11Probe elsewhere_x(elsewhere.display());
  EXPECT_FALSE(elsewhere_x.find_window("Vorn"));
  EXPECT_TRUE(app_->running());

  app_->signal(SIGKILL);
  app_->wait();
  auto next = start_elsewhere("vorn-next.log");
  ASSERT_TRUE(eventually([&] {
    const auto w = elsewhere_x.find_window("Vorn");
    return w && w->mapped;
  })) << next->stderr_text();
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0) << next->stderr_text();
}

TEST(DesktopAppWithoutDisplay, StopsWithAClearError) {
  ScratchDir scratch("vorn-nodisplay-");
  ChildProcess app({.argv = {VORN.string()},
                    .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                            {"VORN_DIR", (scratch.path() / "vorn").string()}},
                    .cwd = {},
                    .stderr_file = scratch.path() / "vorn.log",
                    .pass_fds = {}});
  EXPECT_EQ(app.wait(), 1);
  EXPECT_NE(app.stderr_text().find("error while running Vorn: cannot open the display"), std::string::npos)
      << app.stderr_text();
}

}  // namespace
}  // namespace vorn::testing
