#pragma once

// settings.json: the user's whole configuration, one record per section.
//
// Reading is lenient per key and strict per file: unknown members are
// skipped and missing ones take their defaults, but one wrong type, duplicate
// key or out-of-range number makes the whole file invalid, and then nothing
// from it is used. Writing puts every key of every section, in a fixed order.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "app/node/targets.hpp"
#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/error.hpp"
#include "core/profile/resolve.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace vorn::app::settings {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

// How the node client authenticates.
enum class AuthKind {
  None,    // no credentials; a stored node secret is not sent
  Basic,   // HTTP basic: `username` and the node secret as password
  Bearer,  // the node secret as bearer token
};

// "none", "basic" or "bearer".
std::string_view to_string(AuthKind kind);

// Section `node`: how the BitNames node is reached.
struct NodeSettings {
  std::string url = "http://127.0.0.1:6002";
  std::string mainchain_url = "http://127.0.0.1:50051";
  AuthKind auth_kind = AuthKind::None;
  std::string username;
  std::uint64_t timeout_secs = 10;

  static tl::expected<NodeSettings, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;

  // The request time-out the node client uses: timeout_secs with 0 raised to
  // 1 and anything above 300 lowered to 300.
  std::chrono::seconds effective_timeout() const;

  // The node client's configuration: the endpoint from `url` (trimmed; an
  // http or https URL with a host, else the client's invalid-endpoint
  // error), the effective time-out, and the credentials `auth_kind` asks for,
  // with `secret` (empty when absent) as password or token. Without
  // authentication the secret is not used.
  tl::expected<bitnames::ClientConfig, bitnames::Error> client_config(
      std::optional<std::string_view> secret) const;

  bool operator==(const NodeSettings&) const = default;
};

// Section `profiles`: how profiles are resolved.
struct ProfileSettings {
  std::optional<std::string> resolver_url;
  bool allow_private = false;

  static tl::expected<ProfileSettings, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;

  // The options of the application's own resolutions: the stored resolver
  // (untrimmed) unless it is absent or blank, a 6-second time-out, and the
  // private-address switch.
  core::profile::ResolveOptions resolve_options() const;

  bool operator==(const ProfileSettings&) const = default;
};

// Section `chat`: the hubs used by the chat and by channels.
struct ChatSettings {
  std::vector<std::string> hubs;
  bool use_mailbox = true;

  static tl::expected<ChatSettings, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;

  // The given hubs in their order (duplicates kept), then each configured hub
  // not yet in the list (exact comparison), without blank entries.
  std::vector<std::string> hubs_for(std::span<const std::string> given) const;
  // The configured hubs that are not blank, in order, duplicates kept.
  std::vector<std::string> own_hubs() const;

  bool operator==(const ChatSettings&) const = default;
};

// Section `lock`: the idle time of the app lock.
struct LockSettings {
  std::uint64_t after_minutes = 0;  // 0: never lock when idle

  static tl::expected<LockSettings, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;

  bool operator==(const LockSettings&) const = default;
};

// A host and a port.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const HostPort&) const = default;
};

// The mainchain gRPC service the managed node uses unless told otherwise.
inline constexpr std::string_view DEFAULT_MAINCHAIN_GRPC = "mainchain.signet.vorn.org:50051";
// The peer the managed node starts from when it knows none.
inline constexpr std::string_view DEFAULT_SEED_PEER = "192.0.2.10:4002";
inline constexpr std::uint16_t DEFAULT_MAINCHAIN_PORT = 50051;

// Section `network`: the launch parameters of the managed node.
struct NetworkSettings {
  std::string network = "signet";
  std::string magic = "766f726e";
  std::string mainchain_grpc{DEFAULT_MAINCHAIN_GRPC};
  std::vector<std::string> peers{std::string(DEFAULT_SEED_PEER)};
  std::uint16_t rpc_port = 6012;
  std::uint16_t net_port = 4012;
  std::uint16_t zmq_port = 28012;

  static tl::expected<NetworkSettings, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;

  // mainchain_grpc split at its last colon; the port is 50051 when there is no
  // colon or the text after it is not a decimal u16. Nothing is trimmed.
  HostPort mainchain_host_port() const;

  bool operator==(const NetworkSettings&) const = default;
};

// Section `own_hub`: the user's own hub server.
struct OwnHubSettings {
  std::string bind = "0.0.0.0";
  std::uint16_t port = 7777;
  bool mailbox = true;
  std::uint64_t retention_days = 14;
  std::string public_addr;
  std::optional<std::string> hub_name;

  static tl::expected<OwnHubSettings, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;

  bool operator==(const OwnHubSettings&) const = default;
};

// Where the managed node's release files are published, until settings.json
// names the real location: a host under the reserved ".invalid" domain, which
// never resolves.
inline constexpr std::string_view DEFAULT_RELEASE_BASE = "https://releases.bitnames.invalid";
// The expected digest of a release file nobody has filled in. While it
// stands an install is refused before anything is fetched: no download could
// match it.
inline constexpr std::string_view UNSET_RELEASE_SHA256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Section `node_release`: where the node release is downloaded from and the
// SHA-256 digest each of its files must have, by asset (the platform part of
// the file name, as in node_setup::TARGETS). Every asset of the release table
// has an entry; one that the file leaves out keeps the unset digest, and
// members for other assets are skipped.
struct NodeReleaseSettings {
  std::string base_url{DEFAULT_RELEASE_BASE};
  std::map<std::string, std::string, std::less<>> sha256 = unset_digests();

  static tl::expected<NodeReleaseSettings, JsonError> from_json(const Json& value);
  // {"base_url", "sha256": {asset: digest, … in the order of the release table}}
  OrderedJson to_json() const;

  // The digest the asset's file must have (the unset one for an unknown asset).
  std::string expected_sha256(std::string_view asset) const;
  // That digest when one has been filled in: none while it is blank or the
  // unset digest (zeros only), which no download could match.
  std::optional<std::string> configured_sha256(std::string_view asset) const;

  static std::map<std::string, std::string, std::less<>> unset_digests();

  bool operator==(const NodeReleaseSettings&) const = default;
};

// The whole file.
struct Settings {
  NodeSettings node;
  ProfileSettings profiles;
  ChatSettings chat;
  LockSettings lock;
  NetworkSettings network;
  OwnHubSettings own_hub;
  NodeReleaseSettings node_release;

  static tl::expected<Settings, JsonError> from_json(const Json& value);
  OrderedJson to_json() const;

  // The file's text: strictly one JSON value, read by the rules above.
  static tl::expected<Settings, JsonError> parse(std::string_view text);
  // The file's text: pretty-printed, every key, no newline at the end.
  std::string to_file_text() const;

  // Reads settings.json and never fails: a missing file gives the defaults
  // silently; an unreadable one gives the defaults with a warning and stays
  // where it is; an invalid one gives the defaults with a warning and is
  // moved aside to settings.json.corrupt (replacing an older one). Never
  // writes settings.json.
  static Settings load(const std::filesystem::path& path);

  // Writes the whole record atomically (through settings.tmp), creating the
  // folder when needed.
  tl::expected<void, util::FileError> save(const std::filesystem::path& path) const;

  bool operator==(const Settings&) const = default;
};

// Where an invalid settings.json is kept: the path with "json" replaced by
// "json.corrupt".
std::filesystem::path corrupt_path(const std::filesystem::path& path);

}  // namespace vorn::app::settings
