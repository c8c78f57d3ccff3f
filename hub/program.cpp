/*
 * Turns a command line and the environment into a running hub server and gives the process its
 * exit status. `run` drives the rest in a fixed order: it blocks the stop signals, starts logging,
 * parses the arguments, reads the node credentials and binds the listener, and only then builds
 * the configuration, because the default commit address needs the port that was really bound.
 * Opening the hub, starting an optional relay and serving follow, and a loop then waits for a
 * signal or for serving to end. The parsing helpers give their errors as text, which `run` prints
 * and turns into status 1 or 2.
 */
#include "hub/program.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/profile/resolve.hpp"
#include "hub/http.hpp"
#include "hub/relay.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::hub::program {

namespace {

// How long a stop by signal waits for the requests in flight.
constexpr std::chrono::seconds STOP_WAIT{2};

constexpr std::string_view AUTH_FORMS = "VORN_HUB_NODE_AUTH must be \"basic:USER:PASSWORD\" or \"bearer:TOKEN\"";

// The whole text must be digits: from_chars takes no space or prefix, nor a sign for an unsigned
// type, and the check of `end` refuses leftovers. With T as uint16_t, "7777" gives 7777, while
// "80x" stops early, "" reads nothing and "65536" overflows, so these three give nullopt.
template <class T>
std::optional<T> decimal(std::string_view text, T most) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > most) return std::nullopt;
  return value;
}

// Refuses a URL with credentials before the endpoint parser is asked, and that refusal names only
// the variable to use instead. Trimming serves this one test: the endpoint parser and the options
// get the text as it was given.
tl::expected<std::string, std::string> checked_node_url(std::string_view text) {
  // Credentials in the URL would show in the process list: they belong in
  // the environment.
  if (const auto url = bitnames::parse_url(util::trim(text)); url && (!url->username.empty() || !url->password.empty())) {
    return tl::unexpected(
        fmt::format("the node URL must not hold a user name or password; give them in {}", AUTH_VARIABLE));
  }
  if (auto usable = bitnames::transport::parse_endpoint(text); !usable) {
    return tl::unexpected(usable.error().display());
  }
  return std::string(text);
}

}  // namespace

tl::expected<Options, std::string> parse_arguments(std::span<const std::string_view> args) {
  Options options;
  bool data_dir = false;
  bool node_url = false;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Only flags enter `seen`, never values, so `--hub-name --port` names the hub "--port" and a
    // later `--port 80` still counts as the first.
    if (std::find(seen.begin(), seen.end(), flag) != seen.end()) {
      return tl::unexpected(fmt::format("{} is given twice", flag));
    }
    seen.push_back(flag);
    if (flag == "--no-mailbox") {
      options.mailbox = false;
      continue;
    }
    if (flag == "--allow-private") {
      options.allow_private = true;
      continue;
    }
    // A flag listed here must also have a branch in the chain below. Without one its value would
    // be consumed and dropped with no error, since the chain has no final else. The list is
    // checked before a value is looked for, so an unknown flag at the end is reported as unknown,
    // not as needing a value.
    static constexpr std::string_view WITH_VALUE[] = {"--data-dir",  "--node-url", "--bind",
                                                      "--port",      "--commit-addr", "--hub-name",
                                                      "--own-name",  "--relay-url", "--retention-days"};
    if (std::find(std::begin(WITH_VALUE), std::end(WITH_VALUE), flag) == std::end(WITH_VALUE)) {
      return tl::unexpected(fmt::format("unknown option `{}`", flag));
    }
    if (i + 1 >= args.size()) return tl::unexpected(fmt::format("{} needs a value", flag));
    const std::string_view value = args[++i];
    if (flag == "--data-dir") {
      if (value.empty()) return tl::unexpected(std::string("--data-dir needs a folder"));
      options.data_dir = std::filesystem::path(std::string(value));
      data_dir = true;
    } else if (flag == "--node-url") {
      auto url = checked_node_url(value);
      if (!url) return tl::unexpected(std::move(url.error()));
      options.node_url = std::move(*url);
      node_url = true;
    } else if (flag == "--bind") {
      // An IPv6 address is taken bare as well as in brackets.
      const bool bare_v6 = value.find(':') != std::string_view::npos && !value.starts_with('[');
      options.bind = bare_v6 ? fmt::format("[{}]", value) : std::string(value);
    } else if (flag == "--port") {
      const auto port = decimal<std::uint16_t>(value, std::numeric_limits<std::uint16_t>::max());
      if (!port) return tl::unexpected(fmt::format("`{}` is not a port", value));
      options.port = *port;
    } else if (flag == "--commit-addr") {
      const auto address = bitnames::SocketAddrV4::parse(value);
      if (!address) return tl::unexpected(fmt::format("`{}` is not an IPv4 address and port", value));
      options.commit_addr = *address;
    } else if (flag == "--hub-name") {
      // A blank hub name is ignored and leaves the option unset, unlike a blank own name or relay
      // URL, which is refused.
      if (!util::is_blank(value)) options.hub_name = std::string(value);
    } else if (flag == "--own-name") {
      if (util::is_blank(value)) return tl::unexpected(std::string("--own-name needs a BitName"));
      options.own_name = std::string(value);
    } else if (flag == "--relay-url") {
      if (util::is_blank(value)) return tl::unexpected(std::string("--relay-url needs a relay address"));
      // Parsed here only to refuse a bad URL as a usage error; the text is what is kept, and
      // host_relay parses it again.
      if (!chat::p2p::RelayUrl::parse(value)) {
        return tl::unexpected(fmt::format("`{}` is not a relay URL (vorn-relay://host:port)", value));
      }
      options.relay_url = std::string(value);
    } else if (flag == "--retention-days") {
      const auto days = decimal<std::uint64_t>(value, std::numeric_limits<std::uint64_t>::max());
      if (!days) return tl::unexpected(fmt::format("`{}` is not a number of days", value));
      options.retention_days = *days;
    }
  }
  if (!data_dir) return tl::unexpected(std::string("--data-dir is required"));
  if (!node_url) return tl::unexpected(std::string("--node-url is required"));
  return options;
}

// The user name ends at the first colon after the scheme, so "basic:user:a:b" gives the user
// "user" and the password "a:b". An empty password passes; an empty user name does not, nor does
// "bearer:" without a token.
tl::expected<bitnames::Auth, std::string> node_auth(std::optional<std::string_view> value) {
  if (!value || value->empty()) return bitnames::auth::None{};
  const std::string_view text = *value;
  if (text.starts_with("basic:")) {
    const std::string_view rest = text.substr(6);
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      return bitnames::auth::Basic{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
    }
  } else if (text.starts_with("bearer:") && text.size() > 7) {
    return bitnames::auth::Bearer{std::string(text.substr(7))};
  }
  return tl::unexpected(std::string(AUTH_FORMS));
}

tl::expected<Config, std::string> config(const Options& options, bitnames::Auth auth, std::uint16_t port) {
  auto node = bitnames::ClientConfig::create(options.node_url);
  if (!node) return tl::unexpected(node.error().display());
  node->auth = std::move(auth);
  Config made{.node = std::move(*node)};
  made.data_dir = options.data_dir;
  made.own_name = options.own_name;
  made.relay_url = options.relay_url;
  made.hub_name = options.hub_name;
  made.retention_days = options.retention_days;
  if (options.commit_addr) {
    made.commit_addr = *options.commit_addr;
  } else {
    made.commit_addr = bitnames::SocketAddrV4{.ip = {127, 0, 0, 1}, .port = port};
  }
  made.allow_private = options.allow_private;
  made.mailbox = options.mailbox;
  made.check_documents_in_background = true;
  return made;
}

namespace {

// Flushed at once because standard output is usually fully buffered when it is a pipe: a program
// waiting for the address line might otherwise not see it while the hub runs.
void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void complain(std::string_view problem) { fmt::print(stderr, "vorn-hub: {}\n", problem); }

}  // namespace

int run(int argc, char** argv) {
  // Answers of some megabytes come and go: a fixed threshold puts each in a
  // mapping of its own that is given back when it goes, instead of letting
  // the allocator's moving threshold keep their peak for good.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // SIGINT and SIGTERM are awaited with sigtimedwait; every thread started
  // from here on inherits the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const char* filter = std::getenv("VORN_LOG");
  const bool filter_ok = util::log::init(filter ? std::optional<std::string_view>(filter) : std::nullopt);
  if (!filter_ok) complain("VORN_LOG is not a log filter; logging with the default one");

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Help counts only as the sole argument. As a flag beside others it reaches parse_arguments,
  // which does not know it, and ends as a usage error with status 2.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(USAGE.data(), stdout);
    std::fflush(stdout);
    return 0;
  }
  auto options = parse_arguments(args);
  if (!options) {
    complain(options.error());
    std::fputs(USAGE.data(), stderr);
    return 2;
  }
  const char* auth_text = std::getenv(AUTH_VARIABLE);
  auto auth = node_auth(auth_text ? std::optional<std::string_view>(auth_text) : std::nullopt);
  if (!auth) {
    complain(auth.error());
    return 1;
  }
  const std::string bind_text = fmt::format("{}:{}", options->bind, options->port);
  auto bind_at = core::profile::SocketAddr::parse(bind_text);
  if (!bind_at) {
    complain(fmt::format("`{}` is not an address", bind_text));
    return 2;
  }

  // The caps of hub/limits.hpp bound the connections, not the descriptor
  // limit a service manager starts the program with.
  raise_descriptor_limit();
  auto listener = Listener::bind(*bind_at);
  if (!listener) {
    complain(listener.error());
    return 1;
  }
  std::visit([&](auto& at) { at.port = static_cast<std::uint16_t>(listener->port()); }, bind_at->value);
  auto made = config(*options, std::move(*auth), static_cast<std::uint16_t>(listener->port()));
  if (!made) {
    complain(made.error());
    return 1;
  }
  auto hub = Hub::open(std::move(*made));
  if (!hub) {
    complain(hub.error());
    return 1;
  }
  // The relay it announces runs here too, on the hub's address at the
  // relay URL's port.
  std::optional<chat::p2p::relay::Server> relay;
  if (options->relay_url) {
    auto started = host_relay(options->bind, *options->relay_url);
    if (!started) {
      complain(started.error());
      return 1;
    }
    relay = std::move(*started);
  }
  Serving serving = serve(std::move(*listener), std::move(*hub));
  print_line(fmt::format("http://{}", bind_at->to_string()));

  // Serving ends by a signal, or by itself when the listener fails (which
  // it logs as "hub stopped").
  const timespec tick{.tv_sec = 1, .tv_nsec = 0};
  while (!serving.finished()) {
    // On a timeout sigtimedwait returns -1, which matches neither signal, so the loop goes round
    // and asks `finished` again about once a second. Without the tick, a failed listener would
    // leave the program waiting for a signal.
    const int signal = sigtimedwait(&stop_signals, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) {
      serving.stop();
      // Waits no longer than STOP_WAIT; the status is 0 whether or not the requests in flight
      // ended in time.
      serving.wait(STOP_WAIT);
      return 0;
    }
  }
  return 1;
}

}  // namespace vorn::hub::program
