/*
 * Brings up the application and its HTTP server in a fixed order, then blocks until a stop signal
 * ends it. Signals are blocked before the application or server can start a thread, logging comes
 * up before the arguments are read, and the data folder is locked before the application opens on
 * it. A thread in sigwait turns a signal into server.stop(), which lets run() return so that the
 * application can be stopped on the main thread. Startup failures return 1, bad arguments 2.
 */
#include "app/bridge/run_bridge.hpp"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/bridge/bridge_server.hpp"
#include "app/state/folder_lock.hpp"
#include "app/state/folders.hpp"
#include "app/runtime/crash_report.hpp"
#include "app/runtime/logging.hpp"
#include "chat/p2p/address.hpp"
#include "util/log.hpp"

namespace vorn::app::bridge {
namespace {

constexpr const char* TOKEN_VARIABLE = "VORN_BRIDGE_TOKEN";
constexpr const char* USAGE = "usage: vorn-bridge [--port N] [--memory-keychain] [--chat-listen IP:PORT]\n";

struct Arguments {
  int port = 0;
  bool memory_keychain = false;
  std::optional<vorn::chat::p2p::SocketAddr> chat_listen;
};

// An address with its port as a socket address is written, port 0 allowed.
std::optional<vorn::chat::p2p::SocketAddr> listen_address(std::string_view text) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own. For
  // "[::1]:0" the text before it is "[::1]", which is parsed with port 1 in place of 0, and the 0
  // is put back afterwards. Any other port goes to the parser unchanged.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(colon + 1) != "0") return vorn::chat::p2p::SocketAddr::parse(text);
  auto with_port = vorn::chat::p2p::SocketAddr::parse(std::string(text.substr(0, colon)) + ":1");
  if (!with_port) return std::nullopt;
  return with_port->with_port(0);
}

// Returns nothing for an unknown argument, a bad value or an option that lacks its value: "--port"
// in last place fails the i + 1 < argc test and falls through to the final else. A repeated option
// keeps its last value.
std::optional<Arguments> parse_arguments(int argc, char** argv) {
  Arguments args;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--memory-keychain") {
      args.memory_keychain = true;
    } else if (arg == "--chat-listen" && i + 1 < argc) {
      // One address with its port ("127.0.0.1:0", "[::1]:4433"); port 0
      // takes a free one. The endpoint announces exactly what it bound.
      args.chat_listen = listen_address(argv[++i]);
      if (!args.chat_listen) return std::nullopt;
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      int port = -1;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      // The whole text must be a number: "80x" stops before the end, an empty value gives an
      // error, and "70000" fits an int but not a port. 0 passes, and is also the default.
      if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        return std::nullopt;
      }
      args.port = port;
    } else {
      return std::nullopt;
    }
  }
  return args;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  // A piped stdout is buffered in blocks, so without the flush a program waiting for the address
  // would not see it while the server runs.
  std::fflush(stdout);
}

}  // namespace

int run_bridge(int argc, char** argv) {
  // A crash leaves the crashing thread's stack in the log.
  install_crash_report();
  // SIGINT and SIGTERM are taken by one thread with sigwait; every thread
  // started from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto filter = log_filter_from_environment();
  if (auto installed = install_logging(filter); !installed) {
    fmt::print(stderr, "Unable to install global subscriber: {}\n", installed.error());
    return 1;
  }
  const auto args = parse_arguments(argc, argv);
  if (!args) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  const auto folders = choose_folders(FolderEnvironment::current());
  if (!folders) {
    fmt::print(stderr, "vorn-bridge could not start: {}\n", folders.error().display());
    return 1;
  }

  // One process per data folder, held until this process ends.
  auto lock = FolderLock::take(folders->data_dir);
  // Only a folder in use by another process stops the start; any other lock failure is logged and
  // the bridge runs without the lock.
  if (!lock && lock.error().in_use) {
    fmt::print(stderr, "vorn-bridge could not start: {}\n", lock.error().display());
    return 1;
  }
  if (!lock) VORN_LOG_WARN("vorn_lib", "cannot lock the data folder err={}", lock.error().display());

  const char* given = std::getenv(TOKEN_VARIABLE);
  // A variable that is set but empty counts as not given, so a random token is made.
  const bool token_given = given != nullptr && *given != '\0';
  const std::string token = token_given ? std::string(given) : random_token();

  Application::Options options;
  options.keychain = args->memory_keychain ? Application::Keychain::memory : Application::Keychain::secret_service;
  options.chat_listen.bind = args->chat_listen;
  auto app = Application::start(*folders, std::move(options));

  BridgeServer server(*app, token);
  const auto port = server.bind(args->port);
  if (!port) {
    fmt::print(stderr, "vorn-bridge could not start: {}\n", port.error());
    return 1;
  }
  print_line(fmt::format("http://127.0.0.1:{}/", *port));
  if (!token_given) print_line(fmt::format("http://127.0.0.1:{}/?token={}", *port, token));

  // Declared after the server it refers to, so it is joined before the server is destroyed.
  std::jthread signals([&server, &stop_signals](std::stop_token stop) {
    while (!stop.stop_requested()) {
      int signal = 0;
      if (sigwait(&stop_signals, &signal) == 0 && (signal == SIGINT || signal == SIGTERM)) {
        if (!stop.stop_requested()) server.stop();
        return;
      }
    }
  });

  server.run();

  // Exiting: the managed node is stopped and reaped before the process ends.
  app->stop();
  // The stop request must precede the signal: the woken thread then sees it and skips a second
  // server.stop(). If run() returned without a signal, the thread is still in sigwait, and the
  // join at the end of this function would hang without the wake-up.
  signals.request_stop();
  pthread_kill(signals.native_handle(), SIGTERM);  // wakes the sigwait
  return 0;
}

}  // namespace vorn::app::bridge
