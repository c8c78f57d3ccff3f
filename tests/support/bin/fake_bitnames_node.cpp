// fake-bitnames-node: the test suites' fake BitNames node as a program, for
// front-end and bridge tests that need a node in another process.
//
//   fake-bitnames-node [--port N] [--wallets N] [--auto-mine] [--resolver]
//                      [[--wallet I] [--phrase "twelve words …"] [--fund SATS] [--register NAME]…
//                       [--authorization VALUE]]…
//
// Serves on 127.0.0.1 only. Prints the URL of each wallet's node, one per
// line, the first wallet's on the first line (on --port when given), and runs
// until SIGINT or SIGTERM. --phrase, --fund and --register set up a wallet:
// its seed, a deposit to a new address, and names registered with fresh
// signing and encryption keys; with --authorization its node answers 401 to
// every request whose Authorization header is not exactly VALUE (as a proxy
// in front of a node would). They apply to the wallet of the last --wallet
// before them (counted from 0, below --wallets), the first when none.
// --resolver also serves a resolver hub on a free port that takes profile
// publications (checking their signatures with the chain) and serves the
// documents; its URL is printed on the line after the wallets' URLs.
//
// Given the BitNames node's own command line (any argument "--headless" or
// "--rpc-addr=HOST:PORT"), it stands in for the node program the application
// installs and runs: it prints each argument on a line of stdout and one line
// on stderr, serves a fresh wallet on 127.0.0.1 at the --rpc-addr port,
// ignores every other flag, and runs until killed.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tests/support/fake_name_server.hpp"
#include "tests/support/fake_node.hpp"

namespace {

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "fake-bitnames-node: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: fake-bitnames-node [--port N] [--wallets N] [--auto-mine] [--resolver] "
               "[[--wallet I] [--phrase WORDS] [--fund SATS] [--register NAME]... [--authorization VALUE]]...\n");
  std::exit(2);
}

unsigned long long number(std::string_view option, const char* text, unsigned long long max) {
  char* end = nullptr;
  errno = 0;
  const auto value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > max || text[0] == '-') {
    usage(fmt::format("{} needs a number up to {}", option, max));
  }
  return value;
}

// What the options ask of one wallet.
struct WalletSetup {
  std::string phrase;
  unsigned long long fund = 0;
  std::vector<std::string> names;
  std::optional<std::string> authorization;
};

bool is_node_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--headless" || arg.starts_with("--rpc-addr=")) return true;
  }
  return false;
}

// Runs as the node program would; see the top of this file.
int run_as_node(int argc, char** argv, const sigset_t& signals) {
  unsigned port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::printf("%s\n", argv[i]);
    if (arg.starts_with("--rpc-addr=")) {
      const auto colon = arg.rfind(':');
      if (colon == std::string_view::npos) usage("--rpc-addr needs HOST:PORT");
      port = static_cast<unsigned>(number("--rpc-addr", argv[i] + colon + 1, 65535));
    }
  }
  std::fflush(stdout);
  auto node = std::make_unique<vorn::testing::FakeNode>(std::make_shared<vorn::testing::FakeChain>(),
                                                       static_cast<std::uint16_t>(port));
  std::fprintf(stderr, "fake-bitnames-node: serving %s\n", node->url().c_str());
  std::fflush(stderr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (is_node_command_line(argc, argv)) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return run_as_node(argc, argv, signals);
  }
  unsigned port = 0;
  std::size_t wallets = 1;
  bool auto_mine = false;
  bool resolver = false;
  std::map<std::size_t, WalletSetup> setups;
  std::size_t wallet = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--port") {
      port = static_cast<unsigned>(number(arg, value(), 65535));
    } else if (arg == "--wallets") {
      wallets = static_cast<std::size_t>(number(arg, value(), 64));
      if (wallets == 0) usage("--wallets needs at least 1");
    } else if (arg == "--auto-mine") {
      auto_mine = true;
    } else if (arg == "--resolver") {
      resolver = true;
    } else if (arg == "--wallet") {
      wallet = static_cast<std::size_t>(number(arg, value(), 63));
    } else if (arg == "--phrase") {
      setups[wallet].phrase = value();
    } else if (arg == "--fund") {
      setups[wallet].fund = number(arg, value(), UINT64_MAX);
    } else if (arg == "--register") {
      setups[wallet].names.emplace_back(value());
    } else if (arg == "--authorization") {
      setups[wallet].authorization = value();
    } else {
      usage(fmt::format("unknown option {}", arg));
    }
  }
  for (const auto& [index, setup] : setups) {
    if (index >= wallets) usage(fmt::format("--wallet {} needs --wallets {} or more", index, index + 1));
    if ((setup.fund > 0 || !setup.names.empty()) && setup.phrase.empty()) {
      usage("--fund and --register need --phrase");
    }
  }

  // Signals are taken by sigwait below, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto chain = std::make_shared<vorn::testing::FakeChain>();
  chain->set_auto_mine(auto_mine);
  std::vector<std::unique_ptr<vorn::testing::FakeNode>> nodes;
  for (std::size_t w = 0; w < wallets; ++w) {
    nodes.push_back(std::make_unique<vorn::testing::FakeNode>(chain, w == 0 ? static_cast<std::uint16_t>(port) : 0));
  }
  for (const auto& [index, setup] : setups) {
    auto& node = *nodes[index];
    // Set up first: the node's own calls need no header.
    if (setup.authorization) node.require_authorization(*setup.authorization);
    if (setup.phrase.empty()) continue;
    if (auto set = node.set_seed(setup.phrase); !set) usage(set.error().message);
    if (setup.fund > 0) {
      if (auto funded = node.fund(setup.fund); !funded) usage(funded.error().message);
    }
    for (const auto& name : setup.names) {
      if (auto registered = node.register_name(name); !registered) usage(registered.error().message);
    }
  }
  std::unique_ptr<vorn::testing::FakeNameServer> hub;
  if (resolver) {
    hub = std::make_unique<vorn::testing::FakeNameServer>();
    hub->accept_publications(*nodes.front());
  }
  for (const auto& node : nodes) std::printf("%s\n", node->url().c_str());
  if (hub) std::printf("%s\n", hub->url().c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  hub.reset();
  nodes.clear();
  return 0;
}
