#pragma once

// One running hub server: its settings, the client of the node that checks
// every signature it accepts, and the four stores under its data folder.
// Shared by reference counting between the serving task, every request in
// flight and whoever started it; nothing in it changes after opening except
// what the stores hold.
//
// The data folder:
//   index.json, docs/   the document store (Store)
//   mailbox/            envelopes waiting for their recipients; only when the
//                       hub holds mail (Mailboxes)
//   endpoints/          signed endpoint records (Directory)
//   channels/           channel posts (Channels)

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "core/hub/records.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/resolve.hpp"
#include "core/profile/resolved.hpp"
#include "hub/budget.hpp"
#include "hub/channels.hpp"
#include "hub/directory.hpp"
#include "hub/limits.hpp"
#include "hub/mailbox.hpp"
#include "hub/store.hpp"
#include "util/fair_shared_mutex.hpp"

namespace vorn::hub {

// The version every hub announces.
inline constexpr std::string_view VERSION = "0.1.2";

inline constexpr std::string_view BUSY = "this hub is busy; try again in a moment";
// The answer for a document that is listed here and not yet checked, while
// the hub checks what it holds after a start.
inline constexpr std::string_view STILL_CHECKING =
    "this hub is still checking the documents it holds; try again in a moment";

// The hub's clock: milliseconds since the Unix epoch.
using Clock = std::function<std::uint64_t()>;

struct Config {
  // The node that checks names and signatures, with its credentials.
  bitnames::ClientConfig node;
  std::filesystem::path data_dir{};
  // A name whose newest document `bitname_commit` serves when asked without
  // a commitment; without one the hub is a shared resolver.
  std::optional<std::string> own_name{};
  // Announced only.
  std::optional<std::string> relay_url{};
  std::optional<std::string> hub_name{};
  // How long a mailbox keeps an envelope.
  std::uint64_t retention_days = 14;
  // The address a name records on chain so that its documents are fetched
  // from this hub.
  bitnames::SocketAddrV4 commit_addr{};
  // Whether the hub may fetch documents from private-network addresses.
  bool allow_private = false;
  // Whether the hub holds mail.
  bool mailbox = true;
  // How long one fetch of a document on another's behalf may take in all
  // (a test shortens it).
  std::chrono::milliseconds fetch_total = OUTBOUND_FETCH_TOTAL;
  // The most records the endpoint directory holds (a test lowers it).
  std::size_t directory_records = MAX_DIRECTORY_RECORDS;
  // Bytes of requests and answers in flight at most (a source holds at most
  // a BYTES_IN_FLIGHT_SHARE_DIVISOR-th of them).
  std::size_t bytes_in_flight = BYTES_IN_FLIGHT;
  // Whether the documents listed at open are checked on threads of the
  // hub's own while it serves, those not yet checked answered with
  // STILL_CHECKING, rather than all before open returns (a hub for others
  // holds many: it answers from its first moment).
  bool check_documents_in_background = false;

  // "resolver", "directory", "channels", then "mailbox" when the hub holds
  // mail and "relay" when it announces a relay.
  std::vector<std::string> roles() const;
};

// The host a check of the profile's document contacts: its socket address
// without the port, empty when it publishes none.
std::string fetch_host(const core::profile::Profile& profile);

// The options of fetching documents on others' behalf (a client's name
// lookup, a poster's channel declaration): no resolver, a time-out of 6 s
// per request and the config's fetch_total for all of them,
// private addresses as the config allows, else the stricter rule for others,
// and the hub's own announced address always allowed (an unset one never is).
core::profile::ResolveOptions fetch_options(const Config& config);

// Why a name lookup gave no profile: the HTTP status to answer with and the
// message.
struct LookupFailure {
  int status;
  std::string message;
};

class Hub {
 public:
  // Opens the hub on its data folder, in this order, stopping at the first
  // failure (whose text is returned) and making nothing after it: the node
  // client (not contacted), the document store (docs/ made with its
  // parents, then loaded, or only its index when the documents are checked
  // in the background), mailbox/ when the hub holds mail, endpoints/,
  // channels/. Existing folders are used as they are; temporary files that
  // cut-short writes left in mailbox/ and endpoints/ are removed.
  static tl::expected<std::shared_ptr<Hub>, std::string> open(Config config, Clock clock = core::hub::now_ms);

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;
  // Stops a check of the documents under way, and waits for it.
  ~Hub();

  // Whether every document listed at open has been checked (at once unless
  // Config::check_documents_in_background).
  bool documents_checked() const { return documents_checked_; }

  const Config& config() const { return config_; }
  const bitnames::RpcClient& node() const { return *node_; }
  std::uint64_t now_ms() const { return clock_(); }

  // The hub's self-description, from the config and the mailbox limits.
  core::hub::HubInfo info() const;

  // The document store and its lock: every lookup under the shared one, a
  // publication (publish) changing memory under the exclusive one, and
  // nothing else while holding it.
  Store& store() { return store_; }
  util::FairSharedMutex& store_lock() { return store_lock_; }

  // Stores a document published under `name` (Store::put) and gives its
  // commitment. Publications run one at a time; lookups wait only while the
  // store's memory changes, not while the document and the index are
  // written.
  tl::expected<std::string, util::FileError> publish(std::string_view name, const util::json::Json& document);

  // None when the hub holds no mail.
  Mailboxes* mailboxes() { return mailboxes_ ? &*mailboxes_ : nullptr; }
  Directory& directory() { return directory_; }
  // What each source address may still bring to the directory as new
  // endpoints (NEW_ENDPOINT_BURST, refilled every NEW_ENDPOINT_REFILL_MS).
  SourceBudget& new_endpoints() { return new_endpoints_; }
  Channels& channels() { return channels_; }
  // What requests and answers in flight hold (Config::bytes_in_flight).
  ByteBudget& bytes_in_flight() { return bytes_in_flight_; }

  // The name's profile for the client at `source` (source_key of its
  // address): its record through the node (404 when no such name is
  // registered, 400 for a text that is no name, 502 when the node fails),
  // then its document from this hub's store or fetched and verified. Only a
  // lookup that must fetch (a document not held here, or one whose links
  // lead elsewhere) takes one of the MAX_OUTBOUND_LOOKUPS places, for its
  // fetch alone, and is answered 503 when none is left to it. A fetched
  // document that hashes to the on-chain commitment (one without links) is
  // remembered in memory and served under the commitment until the hub ends.
  tl::expected<core::profile::Profile, LookupFailure> resolve(std::string_view name, std::string_view source);

  // The kinds of outbound places, each with its own: client name lookups
  // (MAX_OUTBOUND_LOOKUPS) and channel declarations fetched for posts
  // (MAX_CHANNEL_CHECKS).
  enum class Outbound : std::size_t { lookup = 0, channel_check = 1 };

  // One place for a check that contacts other servers, held while the
  // object lives.
  class OutboundCheck {
   public:
    OutboundCheck(OutboundCheck&& other) noexcept
        : hub_(std::exchange(other.hub_, nullptr)),
          kind_(other.kind_),
          source_(std::move(other.source_)),
          network_(std::move(other.network_)),
          host_(std::move(other.host_)) {}
    OutboundCheck& operator=(OutboundCheck&&) = delete;
    ~OutboundCheck();

    // Claims the place for fetching from `host` (a profile's socket address
    // without its port): false, and nothing claimed, when checks fetching
    // from that host already hold MAX_OUTBOUND_PER_HOST places of this kind.
    bool fetch_from(std::string host);

   private:
    friend class Hub;
    OutboundCheck(Hub* hub, Outbound kind, std::string source, std::string network)
        : hub_(hub), kind_(kind), source_(std::move(source)), network_(std::move(network)) {}
    Hub* hub_;
    Outbound kind_;
    std::string source_;
    std::string network_;
    std::optional<std::string> host_;
  };
  // A place of the kind for a check on behalf of `source` (source_key of a
  // client's address), or none when all of them are taken, or the source's
  // (MAX_OUTBOUND_PER_SOURCE) or its network's (MAX_OUTBOUND_PER_NETWORK)
  // share of them.
  std::optional<OutboundCheck> begin_outbound_check(Outbound kind, std::string_view source);

 private:
  Hub(Config config, Clock clock, std::shared_ptr<bitnames::RpcClient> node, Store store);
  // Checks the documents the store lists and has not checked, on up to
  // LOAD_THREADS threads, admitting them in small batches so that readers
  // go on meanwhile; then removes the store's strays.
  void check_documents();

  Config config_;
  Clock clock_;
  std::shared_ptr<bitnames::RpcClient> node_;
  util::FairSharedMutex store_lock_;
  // One publication at a time: held while one writes, enters and indexes
  // its document, so that the index may be written under it alone.
  std::mutex publish_mutex_;
  Store store_;  // guarded by store_lock_ (and its names by publish_mutex_)
  std::optional<Mailboxes> mailboxes_;
  Directory directory_;
  SourceBudget new_endpoints_{NEW_ENDPOINT_BURST, NEW_ENDPOINT_REFILL_MS};
  Channels channels_;
  // Per kind of place, guarded by outbound_mutex_: places taken, and those
  // held by each source, by each network and fetching from each host.
  struct Places {
    std::size_t taken = 0;
    std::unordered_map<std::string, std::size_t> sources;
    std::unordered_map<std::string, std::size_t> networks;
    std::unordered_map<std::string, std::size_t> hosts;
  };
  ByteBudget bytes_in_flight_;
  std::mutex outbound_mutex_;
  std::array<Places, 2> outbound_;
  std::atomic<bool> documents_checked_{true};
  std::atomic<bool> closing_{false};
  std::thread checker_;
};

}  // namespace vorn::hub
