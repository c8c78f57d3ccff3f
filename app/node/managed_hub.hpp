#pragma once

// The user's own hub: the hub server of hub/ run inside the application,
// with its data in the `hub` folder of the data folder, configured from the
// own-hub settings. It is a shared resolver (no own name), announces no
// relay, talks to the node the application uses (with its credentials) and
// fetches from private-network addresses only when the user's profile
// settings allow it.
//
// A Running is the handle the application state keeps in its own-hub slot.
// Ending it (end(), or dropping it) closes the listener at once and then
// waits for the serving thread to finish the requests in flight; nobody may
// hold the state's lock meanwhile.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "app/state/settings.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "core/profile/resolve.hpp"
#include "hub/http.hpp"

namespace vorn::app::managed_hub {

// The folder of the hub's data under the application's data folder.
inline constexpr std::string_view FOLDER = "hub";

// The address to bind: "{bind}:{port}" read as a socket address, so an IPv6
// address is written in brackets; else "`{bind}:{port}` is not an address".
tl::expected<core::profile::SocketAddr, std::string> bind_address(const settings::OwnHubSettings& settings);

// The address names record on chain to fetch documents from this hub, and
// whether it was given: public_addr trimmed of white space, as an IPv4
// address with port ("`{public_addr}` is not an address and port"); when
// that is blank, 127.0.0.1 with the port the listener is bound to, or the
// settings' port before it is bound (port 0 asks the system for one, and
// the record of a name must carry the one it chose).
struct PublicAddress {
  bitnames::SocketAddrV4 address;
  bool given = false;
};
tl::expected<PublicAddress, std::string> public_address(const settings::OwnHubSettings& settings,
                                                        std::optional<std::uint16_t> bound_port = std::nullopt);

// The hub server's configuration: the node of `node` with its credentials,
// `data_dir`, no own name and no relay, the hub name unless it is blank
// (then none; otherwise exactly as stored), the retention and mailbox
// settings, the public address (with `bound_port`) as commit address, and
// `allow_private`.
tl::expected<hub::Config, std::string> config(const settings::OwnHubSettings& settings, const NodeConnection& node,
                                              bool allow_private, const std::filesystem::path& data_dir,
                                              std::optional<std::uint16_t> bound_port = std::nullopt);

class Running {
 public:
  Running(std::filesystem::path data_dir, core::profile::SocketAddr address,
          std::optional<bitnames::SocketAddrV4> public_address, hub::Serving serving);
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  // end() without a limit, unless it has run.
  ~Running();

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The address the listener is bound to, with the port the system chose
  // when the settings asked for port 0.
  const core::profile::SocketAddr& address() const { return address_; }
  // "http://{address}".
  std::string url() const;
  // The address others reach the hub at, for a hub list: "http://{public
  // address}" when the hub was started with a public address, else url().
  std::string listed_url() const;
  // Serving has not ended (by end(), or by itself when it failed).
  bool running() const;

  // Closes the listener at once and waits until the serving thread has
  // ended, at most `limit` when one is given; whether it has ended.
  bool end(std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  std::filesystem::path data_dir_;
  core::profile::SocketAddr address_;
  std::optional<bitnames::SocketAddrV4> public_address_;
  hub::Serving serving_;
  bool ended_ = false;
};

// Starts the own hub, stopping at the first failure, whose text it gives:
// makes `app_data_dir`/hub ("cannot make {}: {}"), reads the bind address
// and the public address, binds the listener (the listener's text), opens
// the hub with the bound port in its commit address (its own text) and
// serves.
tl::expected<Running, std::string> start(const settings::OwnHubSettings& settings, const NodeConnection& node,
                                         bool allow_private, const std::filesystem::path& app_data_dir);

}  // namespace vorn::app::managed_hub
