#pragma once

// Resolving a name's profile: read the name's record through the node, fetch
// the committed document from the configured resolver or from the name's own
// server, accept it only when its commitment equals the one on chain, and
// replace the links inside it with the documents they point to. The one
// pipeline for the application and for the hub server, which runs `lookup`
// and `fetch_document` itself with options and a known document of its own.
//
// Fetch failures are not failures of a resolution: each source that gave no
// matching document is recorded as an Attempt, each link that could not be
// followed becomes {"$error": text}. Only the lookup of the name can fail.
// Requests are made one after another, never in parallel, and every request
// of one resolution (its links included) counts against one budget.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "core/notepad/signing.hpp"
#include "core/profile/error.hpp"
#include "core/profile/resolved.hpp"
#include "util/json.hpp"

namespace vorn::core::profile {

// An IPv4 or an IPv6 address.
using IpAddr = std::variant<std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>>;

// An IPv4 or an IPv6 socket address: "a.b.c.d:port" or "[address]:port".
struct SocketAddr {
  std::variant<bitnames::SocketAddrV4, bitnames::SocketAddrV6> value;

  static std::optional<SocketAddr> parse(std::string_view text);
  std::string to_string() const;
  IpAddr ip() const;

  bool operator==(const SocketAddr&) const = default;
};

// The options of one resolution.
struct ResolveOptions {
  // The hosted resolver to ask first, used exactly as configured.
  std::optional<std::string> resolver_url;
  // The time-out of every request.
  std::chrono::milliseconds timeout{6'000};
  // With a value, how long all the requests of one resolution may take
  // together, its links included: a request begun later gets only what is
  // left, and none is begun once it is spent.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Whether servers at private addresses may be contacted.
  bool allow_private = false;
  // For resolutions made on behalf of others (the hub for its clients, the
  // chat for addresses read from other names' profiles): unless private
  // addresses are allowed, the stricter rule of `is_private_for_others`
  // decides which addresses are not contacted.
  bool for_others = false;
  // An address contacted whatever the rules above say: the hub's own, which
  // a hub asks for documents published through itself (asking itself
  // reaches nothing on anyone else's behalf).
  std::optional<SocketAddr> own_address;

  bool operator==(const ResolveOptions&) const = default;
};

// The most requests one resolution makes, its links included.
inline constexpr std::uint32_t MAX_LOOKUPS = 16;

// The largest reply body a resolver or name server may send.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 131'072;

// Links deeper than this are not followed: the document's own members are
// at level 1, so at most three links are followed one inside another.
inline constexpr std::uint8_t MAX_LINK_LEVEL = 3;

// The call budget of one resolution, passed by reference to every request
// it makes. A resolution runs on one thread, so `used` is a plain counter.
struct LookupBudget {
  const ResolveOptions& options;
  // Requests begun; never above MAX_LOOKUPS.
  std::uint32_t used = 0;
  // When the options' total time-out is spent, if they give one.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  explicit LookupBudget(const ResolveOptions& resolve_options) : options(resolve_options) {
    if (options.total_timeout) deadline = std::chrono::steady_clock::now() + *options.total_timeout;
  }
};

// Whether the address lies in a private or local network: 10/8, 127/8,
// 169.254/16, 172.16/12, 192.168/16, 100.64/10, 0.0.0.0, 255.255.255.255,
// ::, ::1, fc00::/7, fe80::/10, and ::ffff:a.b.c.d judged as a.b.c.d.
bool is_private(const IpAddr& ip);

// The rule for addresses contacted on behalf of others, where a request
// must not reach anything but a public server: everything `is_private`
// refuses, the rest of 0.0.0.0/8, multicast (224.0.0.0/4, ff00::/8),
// 240.0.0.0/4 with the broadcast address, and the IPv6 forms that carry an
// IPv4 address (IPv4-mapped ::ffff:0:0/96, NAT64 64:ff9b::/96, 6to4
// 2002::/16) when the IPv4 address inside is refused by this same rule.
bool is_private_for_others(const IpAddr& ip);

// Why an address taken from another name's data (a name server, a hub) is not
// contacted: it is refused by the rules above.
inline constexpr std::string_view LOCAL_NETWORK_ADDRESS =
    "points to a local-network address, which Vorn doesn't follow by default";

// A document with where it came from.
struct SourcedDocument {
  util::json::Json document;  // a JSON object
  Source source;
};

// One "bitname_commit" request to `url`: for the document with the
// commitment (64 lowercase hex digits), or, without one, for the document
// the server publishes for its own name. A fresh client per call, with the
// budget's time-out and a MAX_REPLY_BYTES cap. The result must be a JSON
// object; every failure is a text, those of a server that cannot be reached
// or did not answer beginning with "unreachable".
// `server` names what is asked in the texts of failures ("resolver",
// "name server").
tl::expected<util::json::Json, std::string> call(LookupBudget& budget, std::string_view url,
                                                 std::optional<std::string_view> commitment,
                                                 std::string_view server = "name server");

// The name's record as a profile with status none and no document. Fails
// with the cleaning texts (Message), UnknownName or the node's error (Rpc).
// `record_of`, when given, gives the record in place of the node.
tl::expected<Profile, ProfileError> lookup(const bitnames::RpcClient& client, std::string_view name,
                                           const notepad::RecordLookup& record_of = {});

// Sets the profile's status and, when a document matches its commitment,
// its document with the links expanded. A known document whose commitment
// matches is taken without asking anyone; one that does not is dropped.
void fetch_document(std::optional<SourcedDocument> known, Profile& profile, const ResolveOptions& options);

// The document with this commitment from the resolver, then from the server
// at `address`; with `ask_latest` the server is first asked for its own
// name's document. The attempts (one or two) when no source gave a match.
tl::expected<SourcedDocument, std::vector<Attempt>> fetch_verified(LookupBudget& budget,
                                                                   const bitnames::Commitment& commitment,
                                                                   const std::optional<SocketAddr>& address,
                                                                   bool ask_latest);

// Replaces the links inside the document's members (the document itself is
// never taken for a link), in key order, depth first; links inherit
// `address`. `level` is that of the document's members.
void expand(const std::optional<SocketAddr>& address, LookupBudget& budget, util::json::Json& document,
            std::uint8_t level);

// The same for one value, which may itself be a link.
void expand_value(const std::optional<SocketAddr>& address, LookupBudget& budget, util::json::Json& value,
                  std::uint8_t level);

// Whether the value is a link: an object whose single member is "$commit".
bool is_link(const util::json::Json& value);

// Follows one link, given the value of its "$commit": the linked document,
// its own links expanded, or the failure text.
tl::expected<util::json::Json, std::string> resolve_link(const std::optional<SocketAddr>& address,
                                                         LookupBudget& budget, const util::json::Json& link,
                                                         std::uint8_t level);

// `lookup`, then `fetch_document` without a known document.
tl::expected<Profile, ProfileError> resolve(const bitnames::RpcClient& client, std::string_view name,
                                            const ResolveOptions& options, const notepad::RecordLookup& record = {});

// `lookup`, then the document the name commits to exactly as it was
// committed: its links are left as they are, not followed. What a document
// is republished from when one of its members changes.
tl::expected<Profile, ProfileError> resolve_committed(const bitnames::RpcClient& client, std::string_view name,
                                                      const ResolveOptions& options);

}  // namespace vorn::core::profile
