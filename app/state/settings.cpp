/*
 * Converts the settings between JSON text and typed records, and derives values that are not
 * stored as such: clamped time-outs, merged hub lists, split addresses. Reading runs from load
 * through parse to Settings::from_json, which reads the sections through their own decoders; the
 * first error stops further reads and is handed back up, so one bad member rejects the whole
 * record. Writing runs from save through to_file_text to the to_json of the sections. Defaults are
 * the member initializers of a freshly constructed record.
 */
#include "app/state/settings.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::settings {

namespace {

constexpr std::string_view SETTINGS_LOG_TARGET = "vorn_lib::settings";

// A settings file larger than this is not a settings file.
constexpr std::uint64_t MAX_SETTINGS_BYTES = 4 * 1024 * 1024;
constexpr std::string_view CORRUPT_SUFFIX = ".corrupt";

using util::json::ObjectReader;

tl::expected<AuthKind, JsonError> decode_auth_kind(const Json& value) {
  return util::json::decode_variant<AuthKind>(
      value, {{"none", AuthKind::None}, {"basic", AuthKind::Basic}, {"bearer", AuthKind::Bearer}});
}

// Reads one member into `field` when it is present; leaves the default when
// it is absent. The first failure is kept and later reads do nothing, so a
// section reads as a short list of `field` calls followed by `finish`.
class SectionReader {
 public:
  // A value that fails the reader's check sets the error at once, so the `field` calls that follow
  // do nothing and `finish` reports it.
  SectionReader(const Json& value, std::string expectation)
      : reader_(value, std::move(expectation)) {
    if (auto ok = reader_.check(); !ok) error_ = std::move(ok.error());
  }

  template <class T>
  SectionReader& field(std::string_view key, T& out) {
    if (error_) return *this;
    // The current value is handed over as the default and comes back when the key is absent. After
    // a failure `out` may be left moved from, which does no harm because `finish` then returns the
    // error instead of the record.
    auto value = reader_.or_default<T>(key, std::move(out));
    if (value) {
      out = std::move(*value);
    } else {
      error_ = std::move(value.error());
    }
    return *this;
  }

  SectionReader& auth_kind(std::string_view key, AuthKind& out) {
    if (error_) return *this;
    if (const Json* member = reader_.find(key)) {
      auto kind = decode_auth_kind(*member);
      if (kind) {
        out = *kind;
      } else {
        error_ = std::move(kind.error());
      }
    }
    return *this;
  }

  // In the chained calls the record is moved into the parameter after the reads to its left: since
  // C++17 the object expression is evaluated before the arguments. Call it once, as it moves the
  // error out.
  template <class T>
  tl::expected<T, JsonError> finish(T record) {
    if (error_) return tl::unexpected(std::move(*error_));
    return record;
  }

 private:
  ObjectReader reader_;
  // Empty while the reads so far have succeeded; once set it is not replaced.
  std::optional<JsonError> error_;
};

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson text_list(const std::vector<std::string>& texts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

// A decimal u16: an optional single "+", then one or more digits, nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // std::from_chars accepts no leading plus, so it is taken off here: "+4002" reads as 4002, while
  // "+" alone is left empty and refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The digits may still exceed 16 bits: "65535" passes, "65536" gives an out-of-range error and
  // so no port.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::string_view to_string(AuthKind kind) {
  switch (kind) {
    case AuthKind::None: return "none";
    case AuthKind::Basic: return "basic";
    case AuthKind::Bearer: return "bearer";
  }
  return "none";
}

// ---- node ----------------------------------------------------------------------

tl::expected<NodeSettings, JsonError> NodeSettings::from_json(const Json& value) {
  NodeSettings s;
  return SectionReader(value, "struct NodeSettings")
      .field("url", s.url)
      .field("mainchain_url", s.mainchain_url)
      .auth_kind("auth_kind", s.auth_kind)
      .field("username", s.username)
      .field("timeout_secs", s.timeout_secs)
      .finish(std::move(s));
}

OrderedJson NodeSettings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["url"] = url;
  j["mainchain_url"] = mainchain_url;
  j["auth_kind"] = std::string(to_string(auth_kind));
  j["username"] = username;
  j["timeout_secs"] = timeout_secs;
  return j;
}

// The clamp acts on a copy, so the file keeps what the user entered: a stored 900 is used as 300
// and written back as 900. It also keeps the value within the signed type of the cast.
std::chrono::seconds NodeSettings::effective_timeout() const {
  std::uint64_t secs = timeout_secs;
  if (secs == 0) secs = 1;
  if (secs > 300) secs = 300;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

// ---- profiles ------------------------------------------------------------------

tl::expected<ProfileSettings, JsonError> ProfileSettings::from_json(const Json& value) {
  ProfileSettings s;
  return SectionReader(value, "struct ProfileSettings")
      .field("resolver_url", s.resolver_url)
      .field("allow_private", s.allow_private)
      .finish(std::move(s));
}

OrderedJson ProfileSettings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["resolver_url"] = optional_text(resolver_url);
  j["allow_private"] = allow_private;
  return j;
}

core::profile::ResolveOptions ProfileSettings::resolve_options() const {
  core::profile::ResolveOptions options;
  // For an absent or blank resolver the options keep their own default address.
  if (resolver_url && !util::is_blank(*resolver_url)) options.resolver_url = *resolver_url;
  options.timeout = std::chrono::seconds(6);
  options.allow_private = allow_private;
  return options;
}

// ---- chat ----------------------------------------------------------------------

tl::expected<ChatSettings, JsonError> ChatSettings::from_json(const Json& value) {
  ChatSettings s;
  return SectionReader(value, "struct ChatSettings")
      .field("hubs", s.hubs)
      .field("use_mailbox", s.use_mailbox)
      .finish(std::move(s));
}

OrderedJson ChatSettings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["hubs"] = text_list(hubs);
  j["use_mailbox"] = use_mailbox;
  return j;
}

// Configured hubs are compared with the growing list, so one configured twice is added once. Given
// {a, a} with {a, b, b, ""} configured, the list becomes {a, a, b, ""}, and the second pass drops
// the blank entry to give {a, a, b}.
std::vector<std::string> ChatSettings::hubs_for(std::span<const std::string> given) const {
  std::vector<std::string> all(given.begin(), given.end());
  for (const auto& hub : hubs) {
    if (std::find(all.begin(), all.end(), hub) == all.end()) all.push_back(hub);
  }
  std::vector<std::string> result;
  result.reserve(all.size());
  for (auto& hub : all) {
    if (!util::is_blank(hub)) result.push_back(std::move(hub));
  }
  return result;
}

std::vector<std::string> ChatSettings::own_hubs() const {
  std::vector<std::string> result;
  for (const auto& hub : hubs) {
    if (!util::is_blank(hub)) result.push_back(hub);
  }
  return result;
}

// ---- lock ----------------------------------------------------------------------

tl::expected<LockSettings, JsonError> LockSettings::from_json(const Json& value) {
  LockSettings s;
  return SectionReader(value, "struct LockSettings")
      .field("after_minutes", s.after_minutes)
      .finish(std::move(s));
}

OrderedJson LockSettings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["after_minutes"] = after_minutes;
  return j;
}

// ---- network -------------------------------------------------------------------

tl::expected<NetworkSettings, JsonError> NetworkSettings::from_json(const Json& value) {
  NetworkSettings s;
  return SectionReader(value, "struct NetworkSettings")
      .field("network", s.network)
      .field("magic", s.magic)
      .field("mainchain_grpc", s.mainchain_grpc)
      .field("peers", s.peers)
      .field("rpc_port", s.rpc_port)
      .field("net_port", s.net_port)
      .field("zmq_port", s.zmq_port)
      .finish(std::move(s));
}

OrderedJson NetworkSettings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["network"] = network;
  j["magic"] = magic;
  j["mainchain_grpc"] = mainchain_grpc;
  j["peers"] = text_list(peers);
  j["rpc_port"] = rpc_port;
  j["net_port"] = net_port;
  j["zmq_port"] = zmq_port;
  return j;
}

// "localhost:6000" gives localhost and 6000. "localhost", "localhost:" and "localhost:70000" all
// give localhost with the default port, so a bad port is replaced without an error.
HostPort NetworkSettings::mainchain_host_port() const {
  const auto colon = mainchain_grpc.rfind(':');
  if (colon == std::string::npos) return {mainchain_grpc, DEFAULT_MAINCHAIN_PORT};
  // The view is taken of the member itself; calling substr on the string would leave a view into a
  // temporary.
  const std::string_view port_text = std::string_view(mainchain_grpc).substr(colon + 1);
  return {mainchain_grpc.substr(0, colon), parse_port(port_text).value_or(DEFAULT_MAINCHAIN_PORT)};
}

// ---- own hub -------------------------------------------------------------------

tl::expected<OwnHubSettings, JsonError> OwnHubSettings::from_json(const Json& value) {
  OwnHubSettings s;
  return SectionReader(value, "struct OwnHubSettings")
      .field("bind", s.bind)
      .field("port", s.port)
      .field("mailbox", s.mailbox)
      .field("retention_days", s.retention_days)
      .field("public_addr", s.public_addr)
      .field("hub_name", s.hub_name)
      .finish(std::move(s));
}

OrderedJson OwnHubSettings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["bind"] = bind;
  j["port"] = port;
  j["mailbox"] = mailbox;
  j["retention_days"] = retention_days;
  j["public_addr"] = public_addr;
  j["hub_name"] = optional_text(hub_name);
  return j;
}

// ---- node release --------------------------------------------------------------

std::map<std::string, std::string, std::less<>> NodeReleaseSettings::unset_digests() {
  std::map<std::string, std::string, std::less<>> digests;
  for (const auto& target : node_setup::TARGETS) {
    digests.emplace(std::string(target.asset), std::string(UNSET_RELEASE_SHA256));
  }
  return digests;
}

tl::expected<NodeReleaseSettings, JsonError> NodeReleaseSettings::from_json(const Json& value) {
  NodeReleaseSettings s;
  SectionReader section(value, "struct NodeReleaseSettings");
  section.field("base_url", s.base_url);
  // The 0 stands in for a record: only the error matters here, since `s` is filled in place. The
  // error must be looked at before the value is read again below.
  if (auto checked = section.finish(0); !checked) return tl::unexpected(std::move(checked.error()));

  const ObjectReader reader(value, "struct NodeReleaseSettings");
  if (const Json* digests = reader.find("sha256")) {
    SectionReader assets(*digests, "struct ReleaseDigests");
    // Only assets already in the map are looked up, which is how members for other assets are
    // skipped. A missing one keeps its unset digest.
    for (auto& [asset, digest] : s.sha256) assets.field(asset, digest);
    if (auto checked = assets.finish(0); !checked) return tl::unexpected(std::move(checked.error()));
  }
  return s;
}

OrderedJson NodeReleaseSettings::to_json() const {
  OrderedJson digests = OrderedJson::object();
  // Walks the table rather than the map, whose order is alphabetical, and fills in the unset
  // digest for a target without an entry.
  for (const auto& target : node_setup::TARGETS) digests[std::string(target.asset)] = expected_sha256(target.asset);
  OrderedJson j = OrderedJson::object();
  j["base_url"] = base_url;
  j["sha256"] = std::move(digests);
  return j;
}

std::string NodeReleaseSettings::expected_sha256(std::string_view asset) const {
  // The map's transparent comparator (std::less<>) lets a string_view be looked up without
  // building a string.
  const auto found = sha256.find(asset);
  return found == sha256.end() ? std::string(UNSET_RELEASE_SHA256) : found->second;
}

std::optional<std::string> NodeReleaseSettings::configured_sha256(std::string_view asset) const {
  std::string digest = expected_sha256(asset);
  const std::string_view trimmed = util::trim(digest);
  // Zeros of any length count as unset, so "", "  " and "0000" all give none. Trimming serves this
  // test only: the digest is returned as stored, with any surrounding space.
  if (trimmed.empty() || trimmed.find_first_not_of('0') == std::string_view::npos) return std::nullopt;
  return digest;
}

// ---- the file ------------------------------------------------------------------

tl::expected<Settings, JsonError> Settings::from_json(const Json& value) {
  Settings s;
  return SectionReader(value, "struct Settings")
      .field("node", s.node)
      .field("profiles", s.profiles)
      .field("chat", s.chat)
      .field("lock", s.lock)
      .field("network", s.network)
      .field("own_hub", s.own_hub)
      .field("node_release", s.node_release)
      .finish(std::move(s));
}

// The keys here and in from_json must stay the same, section by section. A key renamed on one side
// only would be skipped when read, and its setting would silently return to the default.
OrderedJson Settings::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["node"] = node.to_json();
  j["profiles"] = profiles.to_json();
  j["chat"] = chat.to_json();
  j["lock"] = lock.to_json();
  j["network"] = network.to_json();
  j["own_hub"] = own_hub.to_json();
  j["node_release"] = node_release.to_json();
  return j;
}

tl::expected<Settings, JsonError> Settings::parse(std::string_view text) {
  auto value = util::json::parse_strict(text);
  if (!value) return tl::unexpected(std::move(value.error()));
  return from_json(*value);
}

std::string Settings::to_file_text() const { return util::json::dump_pretty(to_json()); }

std::filesystem::path corrupt_path(const std::filesystem::path& path) {
  return util::aside_path(path, CORRUPT_SUFFIX);
}

Settings Settings::load(const std::filesystem::path& path) {
  // The result has two layers: an error when the file cannot be read, and an empty optional when
  // there is none. An existing file of zero length is neither, and goes on to the parser.
  auto text = util::read_file_if_exists(path, MAX_SETTINGS_BYTES);
  if (!text) {
    VORN_LOG_WARN(SETTINGS_LOG_TARGET, "cannot read settings, using defaults path={} err={}", path.string(),
                  text.error().display());
    // The file is not moved aside here, since its content was not judged: a later start may be
    // able to read it.
    return {};
  }
  if (!*text) return {};

  auto parsed = parse(**text);
  if (parsed) return std::move(*parsed);

  // Computed for the log line; the move below gets the same path and suffix. The warning comes
  // first, so the parse error is recorded even if the move fails.
  const auto backup = corrupt_path(path);
  VORN_LOG_WARN(SETTINGS_LOG_TARGET, "settings file is invalid, using defaults path={} err={} backup={}",
                path.string(), parsed.error().display(), backup.string());
  // A failed rename leaves the file in place; the next start warns again.
  (void)util::move_aside(path, CORRUPT_SUFFIX);
  return {};
}

tl::expected<void, util::FileError> Settings::save(const std::filesystem::path& path) const {
  util::AtomicWriteOptions options;
  options.create_parents = true;
  // Owner read and write only. The node secret is not among the fields written; it is kept by the
  // secret store.
  options.mode = 0600;
  return util::write_atomic(path, to_file_text(), options);
}

}  // namespace vorn::app::settings
