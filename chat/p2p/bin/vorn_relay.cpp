// The `vorn-relay` program: a relay server on its own.
//
//   vorn-relay --listen HOST:PORT [--url URL] [--limit NAME=VALUE]...
//
// It listens on HOST:PORT (an IPv6 address in brackets; port 0 takes a free
// one), prints its URL as its first line at once and relays until SIGINT or
// SIGTERM. The URL is the one clients sign, so it must name this relay as
// they reach it; without --url it is "vorn-relay://" with the bound address.
// --limit sets one of the bounds of relay_limits.hpp (milliseconds for
// times, bytes for sizes).

#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "chat/p2p/relay.hpp"

namespace {

using namespace vorn::chat::p2p;

constexpr std::string_view USAGE =
    "usage: vorn-relay --listen HOST:PORT [--url vorn-relay://HOST:PORT] [--limit NAME=VALUE]...\n";

int wrong(std::string_view problem) {
  fmt::print(stderr, "vorn-relay: {}\n{}", problem, USAGE);
  return 2;
}

// HOST:PORT as SocketAddr reads it, port 0 included.
std::optional<SocketAddr> listen_addr(std::string_view text) {
  if (text.size() > 2 && text.substr(text.size() - 2) == ":0") {
    auto with_one = SocketAddr::parse(std::string(text.substr(0, text.size() - 1)) + "1");
    if (with_one) return with_one->with_port(0);
    return std::nullopt;
  }
  return SocketAddr::parse(text);
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<std::string> listen;
  std::optional<std::string> url_text;
  relay::ServerLimits limits;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if ((flag == "--listen" || flag == "--url") && i + 1 < argc) {
      (flag == "--listen" ? listen : url_text) = std::string(argv[++i]);
    } else if (flag == "--limit" && i + 1 < argc) {
      const std::string_view setting = argv[++i];
      const auto equals = setting.find('=');
      const auto name = setting.substr(0, equals);
      std::uint64_t value = 0;
      const auto digits = equals == std::string_view::npos ? std::string_view() : setting.substr(equals + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          !relay::set_limit(limits, name, value)) {
        return wrong(fmt::format("`{}` is not a limit and its value", setting));
      }
    } else {
      return wrong(fmt::format("unexpected argument `{}`", flag));
    }
  }
  if (!listen) return wrong("--listen is required");
  const auto at = listen_addr(*listen);
  if (!at) return wrong(fmt::format("`{}` is not an address and port", *listen));
  std::optional<RelayUrl> url;
  if (url_text) {
    url = RelayUrl::parse(*url_text);
    if (!url) return wrong(fmt::format("`{}` is not a relay URL", *url_text));
  }
  // The URL's port is known only after binding when none was given.
  auto server = relay::Server::start(*at, url.value_or(RelayUrl()), limits);
  if (server && !url) {
    const auto bound = server->address();
    server = tl::unexpected(std::string("stopped"));  // frees the port
    url = RelayUrl::parse("vorn-relay://" + bound.to_string());
    if (!url) return wrong("cannot name this relay; give --url");
    server = relay::Server::start(bound, *url, limits);
  }
  if (!server) {
    fmt::print(stderr, "vorn-relay: {}\n", server.error());
    return 1;
  }
  std::fputs((url->to_string() + "\n").c_str(), stdout);
  std::fflush(stdout);
  int signal = 0;
  while (signal != SIGINT && signal != SIGTERM) sigwait(&stop_signals, &signal);
  server->stop();
  return 0;
}
