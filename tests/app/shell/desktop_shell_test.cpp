// The desktop shell in this process: the real window, web view and page in
// front of an application with commands of the test's own, on a private X
// display and session bus. The page is driven through scripts run in it, so
// each call takes the same road as a click would.

#include "app/shell/desktop_shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "app/application.hpp"
#include "app/shell/ui_thread.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_session.hpp"
#include "tests/support/fake_desktop_bus.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::app::shell {
namespace {

using namespace std::chrono_literals;
using util::json::Json;
using util::json::OrderedJson;

// One private desktop for the whole process; GTK starts once on it.
struct Desktop {
  vorn::testing::ScratchDir scratch{"vorn-shell-"};
  std::unique_ptr<vorn::testing::DesktopSession> session;
  std::unique_ptr<vorn::testing::FakeDesktopBus> bus;

  Desktop() {
    session = std::make_unique<vorn::testing::DesktopSession>(scratch.path());
    session->enter();
    bus = std::make_unique<vorn::testing::FakeDesktopBus>(session->bus_address(),
                                                          vorn::testing::FakeDesktopBus::Services{});
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("no display");
  }
};

// Made on first use and kept until the process ends, as GTK is; the display
// and bus go with the process (their programs never outlive it).
Desktop& desktop() {
  static Desktop instance;
  return instance;
}

// Runs the main loop until `done` holds; false when the guard ran out first.
template <class F>
bool spin_until(F done, std::chrono::seconds guard = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

Registry test_commands() {
  Registry registry;
  registry.add(
      "echo", [](const CommandContext&, Json value) -> CommandResult<Json> { return value; }, arg<Json>("value"));
  registry.add("refuse", [](const CommandContext&) -> CommandResult<void> {
    return tl::unexpected(
        CommandError(ErrorKind::payment_required, "carol charges 500 sats", OrderedJson{{"price_sats", 500}}));
  });
  return registry;
}

class DesktopShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Desktop& d = desktop();
    util::log::init("info,vorn_lib=debug", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    const Folders folders{d.scratch.path() / "vorn" / "config", d.scratch.path() / "vorn" / "data"};
    auto shell = DesktopShell::create(folders);
    ASSERT_TRUE(shell) << shell.error();
    shell_ = *shell;
    Application::Options options = app_options();
    std::weak_ptr<DesktopShell> weak = shell_;
    options.notify_message = [weak](const std::string& name) {
      if (auto s = weak.lock()) s->notify_message(name);
    };
    app_ = Application::start(folders, std::move(options));
    shell_->attach(*app_);
    ASSERT_TRUE(spin_until([&] { return js("return typeof window.__vornEvent") == R"("function")"; })) << log();
  }

  // The application behind the window: the test's own commands and no state.
  virtual Application::Options app_options() {
    Application::Options options;
    options.commands = test_commands;
    options.lifecycle = [] { return StateLifecycle{}; };
    return options;
  }

  void TearDown() override {
    if (shell_) shell_->detach();
    app_.reset();
    shell_.reset();
    util::log::init(std::nullopt);
  }

  // Runs an async function body in the page and gives its result as JSON.
  std::string js(const std::string& body) {
    struct Call {
      bool done = false;
      std::string result;
    } call;
    webkit_web_view_call_async_javascript_function(
        shell_->window().view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Call*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value != nullptr) {
            gchar* json = jsc_value_to_json(value, 0);
            c->result = json != nullptr ? json : "undefined";
            g_free(json);
            g_object_unref(value);
          } else {
            c->result = std::string("error: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          }
          c->done = true;
        },
        &call);
    spin_until([&] { return call.done; });
    return call.result;
  }

  // Posts one request as the front end does and gives the reply text.
  std::string post(const std::string& request_json) {
    const Json reply = Json::parse(js("return await window.webkit.messageHandlers.vorn.postMessage(" +
                                      Json(request_json).dump() + ")"));
    return reply.is_string() ? reply.get<std::string>() : reply.dump();
  }

  std::string log() const { return log_.str(); }

  std::ostringstream log_;
  std::shared_ptr<DesktopShell> shell_;
  std::unique_ptr<Application> app_;
};

TEST_F(DesktopShellTest, CommandsRoundTripThroughTheMessageHandler) {
  EXPECT_EQ(post(R"({"cmd":"echo","args":{"value":{"b":[1,-2,2.5,"x"],"a":null}}})"),
            R"({"ok":{"a":null,"b":[1,-2,2.5,"x"]}})");
  EXPECT_EQ(post(R"({"cmd":"refuse","args":{}})"),
            R"({"err":{"data":{"price_sats":500},"kind":"payment_required","message":"carol charges 500 sats"}})");
  EXPECT_EQ(post(R"({"cmd":"nope","args":{}})"), R"({"err":"Command nope not found"})");
  EXPECT_EQ(post(R"({"cmd":"echo","args":{}})"),
            R"({"err":"invalid args `value` for command `echo`: missing field `value`"})");
  EXPECT_EQ(post(R"({"cmd":"echo","args":{"value":1},"cmd":"x"})"),
            R"({"err":"unreadable request: duplicate field `cmd` at line 1 column 38"})");
  // Not a string: refused before anything reads it.
  EXPECT_EQ(js("return await window.webkit.messageHandlers.vorn.postMessage({cmd: 'echo'})"),
            R"("{\"err\":\"unreadable request: expected a JSON string\"}")");
}

// The window in front of the application as it ships: its own commands and
// state (secrets in memory), in the desktop's scratch folder.
class DesktopShellWithTheAppTest : public DesktopShellTest {
 protected:
  Application::Options app_options() override {
    Application::Options options;
    options.keychain = Application::Keychain::memory;
    return options;
  }
};

TEST_F(DesktopShellWithTheAppTest, TheApplicationsCommandsRoundTrip) {
  EXPECT_EQ(post(R"({"cmd":"lock_set_idle","args":{"afterMinutes":5}})"),
            R"({"ok":{"state":"off","after_minutes":5}})");
  EXPECT_EQ(post(R"({"cmd":"lock_status","args":{}})"), R"({"ok":{"state":"off","after_minutes":5}})");
  EXPECT_EQ(post(R"({"cmd":"lock_now","args":{}})"),
            R"({"err":{"kind":"invalid_input","message":"There is no lock to close. Set one under Settings → Lock."}})");
  EXPECT_EQ(post(R"({"cmd":"lock_set_idle","args":{"afterMinutes":-1}})"),
            R"({"err":"invalid args `afterMinutes` for command `lock_set_idle`: invalid value: integer `-1`, expected u64"})");
  // The change was stored where the application keeps its settings.
  std::ifstream settings(desktop().scratch.path() / "vorn" / "config" / "settings.json");
  std::stringstream text;
  text << settings.rdbuf();
  EXPECT_NE(text.str().find(R"("after_minutes": 5)"), std::string::npos) << text.str();
  EXPECT_NE(log().find("reply to the page command=lock_status"), std::string::npos) << log();
}

TEST_F(DesktopShellTest, EventsReachThePage) {
  js("window.__seen = []; window.__vornEvent = (name, payload) => window.__seen.push([name, payload]);");
  app_->events().emit("chat-message", "alice");
  app_->events().emit("locked");
  ASSERT_TRUE(spin_until([&] { return js("return window.__seen.length") == "2"; }));
  EXPECT_EQ(js("return window.__seen"), R"([["chat-message","\"alice\""],["locked","null"]])");
}

TEST_F(DesktopShellTest, ClipboardRoundTrips) {
  EXPECT_EQ(post(R"({"cmd":"shell:clipboard_write","args":{"text":"gr\u00fc\u00dfe \ud83d\udd11"}})"),
            R"({"ok":null})");
  EXPECT_EQ(post(R"({"cmd":"shell:clipboard_read","args":{}})"), "{\"ok\":\"gr\u00fc\u00dfe \U0001F511\"}");
  EXPECT_EQ(post(R"({"cmd":"shell:clipboard_write","args":{"text":7}})"),
            R"({"err":"invalid args `text` for command `shell:clipboard_write`: invalid type: integer `7`, expected a string"})");
  EXPECT_EQ(post(R"({"cmd":"shell:nope","args":{}})"), R"({"err":"Command shell:nope not found"})");
}

TEST_F(DesktopShellTest, OpenerRevealsFilesAndOpensOnlyWebAddresses) {
  const auto file = desktop().scratch.path() / "report.pdf";
  std::ofstream(file) << "x";
  EXPECT_EQ(post(Json{{"cmd", "shell:reveal"}, {"args", {{"path", file.string()}}}}.dump()), R"({"ok":null})");
  const auto shown = desktop().bus->wait_for_shown_items(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (std::vector<std::string>{"file://" + file.string()}));

  const Json relative = Json::parse(post(R"({"cmd":"shell:reveal","args":{"path":"report.pdf"}})"));
  EXPECT_EQ(relative["err"]["kind"], "file_io");
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "vorn://app/"}) {
    const Json refused = Json::parse(post(Json{{"cmd", "shell:open_url"}, {"args", {{"url", url}}}}.dump()));
    EXPECT_EQ(refused["err"]["kind"], "invalid_input") << url;
  }
}

TEST_F(DesktopShellTest, TheViewNeverLeavesTheAppOrigin) {
  webkit_web_view_load_uri(shell_->window().view(), "http://127.0.0.1:9/");
  ASSERT_TRUE(spin_until([&] { return log().find("navigation refused uri=http://127.0.0.1:9/") != std::string::npos; }))
      << log();
  js("location.href = 'https://example.org/'");
  ASSERT_TRUE(spin_until([&] { return log().find("navigation refused uri=https://example.org/") != std::string::npos; }))
      << log();
  EXPECT_EQ(js("return window.open('https://example.org/')"), "null");
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->window().view()), "vorn://app/");

  // The policy header is in force: no string is run as script, and no other
  // origin gets into a frame.
  EXPECT_EQ(js(R"(
    try { eval('1'); return 'eval ran'; } catch (e) { return e.name; })"),
            R"("EvalError")");
  EXPECT_EQ(js(R"(
    return await new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve(e.effectiveDirective), {once: true});
      const frame = document.createElement('iframe');
      frame.src = 'https://example.org/';
      document.body.appendChild(frame);
    });)"),
            R"("frame-src")");
}

TEST_F(DesktopShellTest, NotifiesOnlyWhileTheWindowIsNotFocused) {
  // Each notification request is looked at on the UI thread, in order.
  shell_->window().show();
  ASSERT_TRUE(spin_until([&] { return shell_->window().has_focus(); })) << log();
  shell_->notify_message("alice");  // the user is looking at the window: nothing is shown
  bool looked = false;  // UI tasks run in order: once this one ran, so did the request's
  run_on_ui([&] { looked = true; });
  ASSERT_TRUE(spin_until([&] { return looked; }));
  gtk_widget_hide(GTK_WIDGET(shell_->window().window()));
  shell_->notify_message("bob");
  ASSERT_TRUE(spin_until([&] { return !desktop().bus->notifications().empty(); })) << log();
  const auto shown = desktop().bus->notifications();
  ASSERT_EQ(shown.size(), 1u) << log();
  EXPECT_EQ(shown[0].summary, "Message from bob");
  EXPECT_EQ(shown[0].body, "Open Vorn to read it.");
  EXPECT_EQ(shown[0].app_name, "Vorn");
}

}  // namespace
}  // namespace vorn::app::shell
