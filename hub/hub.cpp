#include "hub/hub.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "hub/files.hpp"
#include "util/codecs.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace vorn::hub {

namespace fs = std::filesystem;

namespace {

// How long each request of fetching a document on another's behalf may take.
constexpr std::chrono::milliseconds FETCH_TIMEOUT{6'000};

constexpr std::string_view HUB_LOG_TARGET = "vorn_hub";
// Documents checked in the background are admitted this many at a time.
constexpr std::size_t CHECK_BATCH = 64;

constexpr std::size_t place_limit(Hub::Outbound kind) {
  return kind == Hub::Outbound::lookup ? MAX_OUTBOUND_LOOKUPS : MAX_CHANNEL_CHECKS;
}

// Where a document this hub holds comes from, as a lookup reports it.
constexpr std::string_view THIS_RESOLVER = "this resolver";

// Whether a document holds a link anywhere below its members: following it
// fetches from another server.
bool holds_links(const util::json::Json& document) {
  std::vector<const util::json::Json*> pending;
  for (const auto& member : document) pending.push_back(&member);
  while (!pending.empty()) {
    const util::json::Json& value = *pending.back();
    pending.pop_back();
    if (core::profile::is_link(value)) return true;
    if (value.is_structured()) {
      for (const auto& inner : value) pending.push_back(&inner);
    }
  }
  return false;
}

// The hub's folders are its own (hub/files.hpp), also when an earlier run
// made them with wider permissions.
tl::expected<void, std::string> make_folder(const fs::path& folder, std::string_view what) {
  auto made = util::create_folders(folder, HUB_FOLDER_MODE);
  if (!made) return tl::unexpected(fmt::format("cannot open {}: {}", what, made.error().code.message()));
  std::error_code ignored;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
  return {};
}

// Removes the temporary files that writes cut short (a killed hub) left in
// `folder` and, with `depth` 1, in the folders inside it.
void remove_temporary_files(const fs::path& folder, int depth) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    const auto status = it->symlink_status(kind);
    if (depth > 0 && fs::is_directory(status)) {
      remove_temporary_files(it->path(), depth - 1);
    } else if (fs::is_regular_file(status) && it->path().extension() == ".tmp") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

std::vector<std::string> Config::roles() const {
  std::vector<std::string> roles = {"resolver", "directory", "channels"};
  if (mailbox) roles.emplace_back("mailbox");
  if (relay_url) roles.emplace_back("relay");
  return roles;
}

core::profile::ResolveOptions fetch_options(const Config& config) {
  core::profile::ResolveOptions options;
  options.timeout = std::min(FETCH_TIMEOUT, config.fetch_total);
  options.total_timeout = config.fetch_total;
  options.allow_private = config.allow_private;
  options.for_others = true;
  const auto& own = config.commit_addr;
  if (own.port != 0 && own.ip != std::array<std::uint8_t, 4>{}) options.own_address = core::profile::SocketAddr{own};
  return options;
}

Hub::Hub(Config config, Clock clock, std::shared_ptr<bitnames::RpcClient> node, Store store)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      node_(std::move(node)),
      store_(std::move(store)),
      directory_(config_.data_dir / "endpoints", MAX_RECORD_AGE_MS, config_.directory_records, clock_),
      channels_(config_.data_dir / "channels"),
      bytes_in_flight_(config_.bytes_in_flight, config_.bytes_in_flight / BYTES_IN_FLIGHT_SHARE_DIVISOR) {
  if (config_.mailbox) mailboxes_.emplace(config_.data_dir / "mailbox", config_.retention_days);
}

tl::expected<std::shared_ptr<Hub>, std::string> Hub::open(Config config, Clock clock) {
  auto node = bitnames::RpcClient::create(config.node);
  if (!node) return tl::unexpected(node.error().display());

  auto store = config.check_documents_in_background ? Store::open_index(config.data_dir) : Store::open(config.data_dir);
  if (!store) return tl::unexpected(store.error().code.message());

  if (config.mailbox) {
    if (auto made = make_folder(config.data_dir / "mailbox", "the mailboxes"); !made) return tl::unexpected(made.error());
  }
  if (auto made = make_folder(config.data_dir / "endpoints", "the endpoint directory"); !made) {
    return tl::unexpected(made.error());
  }
  if (auto made = make_folder(config.data_dir / "channels", "the channel store"); !made) {
    return tl::unexpected(made.error());
  }
  // Writes cut short leave temporary files that nothing reads.
  if (config.mailbox) remove_temporary_files(config.data_dir / "mailbox", 1);
  remove_temporary_files(config.data_dir / "endpoints", 0);
  if (!clock) clock = core::hub::now_ms;
  const bool in_background = config.check_documents_in_background;
  std::shared_ptr<Hub> hub(new Hub(std::move(config), std::move(clock), std::move(*node), std::move(*store)));
  if (in_background) {
    hub->documents_checked_ = false;
    hub->checker_ = std::thread([checking = hub.get()] { checking->check_documents(); });
  }
  return hub;
}

Hub::~Hub() {
  closing_ = true;
  if (checker_.joinable()) checker_.join();
}

void Hub::check_documents() {
  std::vector<std::string> pending;
  {
    std::shared_lock lock(store_lock_);
    pending = store_.unchecked();
  }
  const std::size_t threads = std::clamp<std::size_t>(pending.size() / 64, 1, LOAD_THREADS);
  const auto check = [&](std::size_t first) {
    std::vector<std::pair<std::string, std::optional<std::string>>> batch;
    const auto admit = [&] {
      std::unique_lock lock(store_lock_);
      for (auto& [commitment, canonical] : batch) store_.admit(commitment, std::move(canonical));
      batch.clear();
    };
    for (std::size_t k = first; k < pending.size() && !closing_; k += threads) {
      batch.emplace_back(pending[k], store_.check_document(pending[k]));
      if (batch.size() == CHECK_BATCH) admit();
    }
    admit();
  };
  std::vector<std::thread> workers;
  for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(check, t);
  check(0);
  for (auto& worker : workers) worker.join();
  if (closing_) return;
  {
    // No publication writes a document the strays' sweep could take for one
    // that no name lists.
    const std::lock_guard one_at_a_time(publish_mutex_);
    std::shared_lock lock(store_lock_);
    store_.finish_check();
  }
  documents_checked_ = true;
  VORN_LOG_INFO(HUB_LOG_TARGET, "checked the documents held documents={}", pending.size());
}

core::hub::HubInfo Hub::info() const {
  core::hub::HubInfo info;
  info.name = config_.hub_name;
  info.roles = config_.roles();
  info.relay_url = config_.relay_url;
  info.retention_days = config_.retention_days;
  info.max_envelope_bytes = MAX_ENVELOPE_BYTES;
  info.max_envelopes_per_name = MAX_ENVELOPES_PER_NAME;
  info.version = std::string(VERSION);
  return info;
}

tl::expected<core::profile::Profile, LookupFailure> Hub::resolve(std::string_view name, std::string_view source) {
  using core::profile::ProfileError;
  auto profile = core::profile::lookup(*node_, name);
  if (!profile) {
    // A name that breaks the name rules is the client's to mend (400);
    // only a failure of the node is the hub's (502).
    const auto& value = profile.error().value;
    const int status = std::holds_alternative<ProfileError::UnknownName>(value) ? 404
                       : std::holds_alternative<ProfileError::Message>(value) ? 400
                                                                               : 502;
    return tl::unexpected(LookupFailure{status, profile.error().display()});
  }

  std::optional<core::profile::SourcedDocument> held;
  if (profile->commitment) {
    std::shared_lock lock(store_lock_);
    if (const StoredDocument* found = store_.find(*profile->commitment)) {
      held = core::profile::SourcedDocument{found->document(),
                                            core::profile::Source::resolver(std::string(THIS_RESOLVER))};
    } else if (store_.checking(*profile->commitment)) {
      // Held here, once checked: not fetched from elsewhere meanwhile.
      return tl::unexpected(LookupFailure{503, std::string(STILL_CHECKING)});
    }
  }
  const bool held_here = held.has_value();
  // Only a fetch from another server takes a place: for a document not held
  // here, or for the links of one that is.
  if (profile->commitment && (!held_here || holds_links(held->document))) {
    auto place = begin_outbound_check(Outbound::lookup, source);
    if (!place || !place->fetch_from(fetch_host(*profile))) return tl::unexpected(LookupFailure{503, std::string(BUSY)});
    core::profile::fetch_document(std::move(held), *profile, fetch_options(config_));
  } else {
    core::profile::fetch_document(std::move(held), *profile, fetch_options(config_));
  }

  // Only a document that is itself the committed one is kept: once its links
  // are expanded it no longer hashes to the commitment, and must never be
  // served under it.
  if (!held_here && std::holds_alternative<core::profile::ProfileStatus::Verified>(profile->status.value) &&
      profile->document && profile->commitment &&
      util::hex_encode(core::profile::commitment_of(*profile->document)) == *profile->commitment) {
    std::unique_lock lock(store_lock_);
    store_.remember(*profile->commitment, *profile->document);
  }
  return std::move(*profile);
}

tl::expected<std::string, util::FileError> Hub::publish(std::string_view name, const util::json::Json& document) {
  const std::lock_guard one_at_a_time(publish_mutex_);
  auto written = store_.write_document(document);
  if (!written) return tl::unexpected(std::move(written.error()));
  std::string commitment = written->commitment;
  {
    std::unique_lock lock(store_lock_);
    store_.enter(name, std::move(*written));
  }
  // Only publications change what the index lists, and they wait for this
  // one: lookups go on meanwhile under the shared lock.
  if (auto index = store_.write_index(); !index) return tl::unexpected(std::move(index.error()));
  return commitment;
}

namespace {

// Takes one from a count of the map, forgetting a key whose count is 0.
void release_one(std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
  const auto it = counts.find(key);
  if (it != counts.end() && --it->second == 0) counts.erase(it);
}

}  // namespace

Hub::OutboundCheck::~OutboundCheck() {
  if (hub_ == nullptr) return;
  const std::lock_guard guard(hub_->outbound_mutex_);
  Places& places = hub_->outbound_[static_cast<std::size_t>(kind_)];
  --places.taken;
  release_one(places.sources, source_);
  release_one(places.networks, network_);
  if (host_) release_one(places.hosts, *host_);
}

bool Hub::OutboundCheck::fetch_from(std::string host) {
  if (hub_ == nullptr || host_) return host_ == host;
  const std::lock_guard guard(hub_->outbound_mutex_);
  Places& places = hub_->outbound_[static_cast<std::size_t>(kind_)];
  std::size_t& fetching = places.hosts[host];
  if (fetching >= MAX_OUTBOUND_PER_HOST) return false;
  ++fetching;
  host_ = std::move(host);
  return true;
}

std::optional<Hub::OutboundCheck> Hub::begin_outbound_check(Outbound kind, std::string_view source) {
  std::string network = crowd_key(source);
  const std::lock_guard guard(outbound_mutex_);
  Places& places = outbound_[static_cast<std::size_t>(kind)];
  if (places.taken >= place_limit(kind)) return std::nullopt;
  const auto held = [](const std::unordered_map<std::string, std::size_t>& counts, const std::string& key) {
    const auto it = counts.find(key);
    return it == counts.end() ? std::size_t{0} : it->second;
  };
  std::string own(source);
  if (held(places.sources, own) >= MAX_OUTBOUND_PER_SOURCE || held(places.networks, network) >= MAX_OUTBOUND_PER_NETWORK) {
    return std::nullopt;
  }
  ++places.taken;
  ++places.sources[own];
  ++places.networks[network];
  return OutboundCheck(this, kind, std::move(own), std::move(network));
}

std::string fetch_host(const core::profile::Profile& profile) {
  if (!profile.socket_addr) return {};
  const std::string& address = *profile.socket_addr;
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace vorn::hub
