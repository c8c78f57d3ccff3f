#pragma once

// The `vorn-hub` program: a hub server for others, run on its own.
//
//   vorn-hub --data-dir DIR --node-url URL [--bind A] [--port N]
//            [--commit-addr IP:PORT] [--hub-name T] [--own-name N]
//            [--relay-url U] [--retention-days D] [--no-mailbox]
//            [--allow-private]
//
// It binds A:N (0.0.0.0:7777 by default; an IPv6 address bare or in
// brackets, port 0 for a free one), prints "http://{bound address}" as its
// first line at once and serves until SIGINT or SIGTERM. It answers from
// its first moment: the documents it holds are checked while it serves,
// and one not yet checked is answered busy ("this hub is still checking
// the documents it holds"). Names record the commit address
// (by default 127.0.0.1 with the bound port) to have their documents
// fetched here; private-network addresses are fetched from only with
// --allow-private. With --relay-url (vorn-relay://host:port) the hub
// announces that relay and runs it, on its bind address at the URL's port.
//
// The node's credentials come only from the environment variable
// VORN_HUB_NODE_AUTH: "basic:USER:PASSWORD" or "bearer:TOKEN"; unset or
// empty means none. Neither they nor a node URL holding credentials (which
// is refused) are ever printed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "hub/hub.hpp"

namespace vorn::hub::program {

inline constexpr const char* AUTH_VARIABLE = "VORN_HUB_NODE_AUTH";

inline constexpr std::string_view USAGE =
    "usage: vorn-hub --data-dir DIR --node-url URL [--bind A] [--port N] [--commit-addr IP:PORT]\n"
    "                [--hub-name T] [--own-name N] [--relay-url U] [--retention-days D]\n"
    "                [--no-mailbox] [--allow-private]\n";

struct Options {
  std::filesystem::path data_dir;
  std::string node_url;
  std::string bind = "0.0.0.0";
  std::uint16_t port = 7777;
  std::optional<bitnames::SocketAddrV4> commit_addr;
  std::optional<std::string> hub_name;
  std::optional<std::string> own_name;
  std::optional<std::string> relay_url;
  std::uint64_t retention_days = 14;
  bool mailbox = true;
  bool allow_private = false;
};

// The command line after the program's name, or what is wrong with it (a
// text that never repeats the node URL).
tl::expected<Options, std::string> parse_arguments(std::span<const std::string_view> args);

// The node credentials from the value of VORN_HUB_NODE_AUTH (nullopt: unset),
// or a refusal that does not repeat the value.
tl::expected<bitnames::Auth, std::string> node_auth(std::optional<std::string_view> value);

// The hub's configuration for a listener bound at `port`.
tl::expected<Config, std::string> config(const Options& options, bitnames::Auth auth, std::uint16_t port);

// The program: gives its exit status (0 after a stop by signal, 1 when it
// cannot start, 2 for a wrong command line). `--help` alone prints the usage
// on standard output and gives 0.
int run(int argc, char** argv);

}  // namespace vorn::hub::program
