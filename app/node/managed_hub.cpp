/*
 * Turns the own-hub settings into a bound listener and an opened hub, then passes both to
 * hub::serve, whose handle Running owns. The order in start() matters: the listener is bound
 * before the configuration is made, because the commit address may need the port the listener
 * really got. Failures travel up as text, and nothing is served until every step has succeeded.
 */
#include "app/node/managed_hub.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace vorn::app::managed_hub {

namespace fs = std::filesystem;

namespace {

std::string url_of(const std::string& address) { return fmt::format("http://{}", address); }

}  // namespace

tl::expected<core::profile::SocketAddr, std::string> bind_address(const settings::OwnHubSettings& settings) {
  const std::string text = fmt::format("{}:{}", settings.bind, settings.port);
  auto address = core::profile::SocketAddr::parse(text);
  if (!address) return tl::unexpected(fmt::format("`{}` is not an address", text));
  return *address;
}

tl::expected<PublicAddress, std::string> public_address(const settings::OwnHubSettings& settings,
                                                        std::optional<std::uint16_t> bound_port) {
  const std::string_view given = util::trim(settings.public_addr);
  if (!given.empty()) {
    auto address = bitnames::SocketAddrV4::parse(given);
    if (!address) return tl::unexpected(fmt::format("`{}` is not an address and port", settings.public_addr));
    return PublicAddress{*address, true};
  }
  auto fallback = bitnames::SocketAddrV4::parse(fmt::format("127.0.0.1:{}", bound_port.value_or(settings.port)));
  if (!fallback) return tl::unexpected(std::string("cannot work out this hub's public address"));
  return PublicAddress{*fallback, false};
}

tl::expected<hub::Config, std::string> config(const settings::OwnHubSettings& settings, const NodeConnection& node,
                                              bool allow_private, const fs::path& data_dir,
                                              std::optional<std::uint16_t> bound_port) {
  auto public_at = public_address(settings, bound_port);
  if (!public_at) return tl::unexpected(std::move(public_at.error()));
  // The node of the application with its credentials: the hub asks it to
  // check signatures, which an authenticated node answers only so.
  auto client = node.node.client_config(node.secret);
  if (!client) return tl::unexpected(client.error().display());
  hub::Config made{.node = std::move(*client)};
  made.data_dir = data_dir;
  if (settings.hub_name && !util::is_blank(*settings.hub_name)) made.hub_name = settings.hub_name;
  made.retention_days = settings.retention_days;
  made.commit_addr = public_at->address;
  made.allow_private = allow_private;
  made.mailbox = settings.mailbox;
  return made;
}

Running::Running(fs::path data_dir, core::profile::SocketAddr address,
                 std::optional<bitnames::SocketAddrV4> public_address, hub::Serving serving)
    : data_dir_(std::move(data_dir)),
      address_(std::move(address)),
      public_address_(std::move(public_address)),
      serving_(std::move(serving)) {}

Running::~Running() {
  // Skipped once end() has been called, even if that call ran out of time.
  if (!ended_) end();
}

std::string Running::url() const { return url_of(address_.to_string()); }

std::string Running::listed_url() const {
  return public_address_ ? url_of(public_address_->to_string()) : url();
}

bool Running::running() const { return !serving_.finished(); }

bool Running::end(std::optional<std::chrono::milliseconds> limit) {
  // Set before the wait and whatever its result, so after an end(limit) that timed out the
  // destructor does not start a second wait without limit.
  ended_ = true;
  serving_.stop();
  return serving_.wait(limit);
}

tl::expected<Running, std::string> start(const settings::OwnHubSettings& settings, const NodeConnection& node,
                                         bool allow_private, const fs::path& app_data_dir) {
  const fs::path data_dir = app_data_dir / FOLDER;
  if (auto made = util::create_folders(data_dir); !made) {
    const auto& error = made.error();
    return tl::unexpected(
        fmt::format("cannot make {}: {}", data_dir.string(), error.code ? error.code.message() : error.message));
  }
  auto bind_at = bind_address(settings);
  if (!bind_at) return tl::unexpected(std::move(bind_at.error()));
  // Worked out before binding so that a malformed address fails without opening a port. Only
  // `given`, and the address when it was given, are used later; config() works out the fallback
  // again with the bound port.
  auto public_at = public_address(settings);
  if (!public_at) return tl::unexpected(std::move(public_at.error()));
  auto listener = hub::Listener::bind(*bind_at);
  if (!listener) return tl::unexpected(std::move(listener.error()));
  auto made = config(settings, node, allow_private, data_dir, static_cast<std::uint16_t>(listener->port()));
  if (!made) return tl::unexpected(std::move(made.error()));
  auto hub = hub::Hub::open(std::move(*made));
  if (!hub) return tl::unexpected(std::move(hub.error()));

  core::profile::SocketAddr bound = *bind_at;
  std::visit([&](auto& at) { at.port = static_cast<std::uint16_t>(listener->port()); }, bound.value);
  std::optional<bitnames::SocketAddrV4> listed;
  // Left empty for the loopback fallback, which makes listed_url() return url() instead.
  if (public_at->given) listed = public_at->address;
  return Running(data_dir, std::move(bound), listed, hub::serve(std::move(*listener), std::move(*hub)));
}

}  // namespace vorn::app::managed_hub
