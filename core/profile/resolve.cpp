/*
 * Turns a name into a profile: `lookup` copies the record's fields, `fetch_into` gets the
 * committed document through `fetch_verified`, and `expand` walks it for links. Each link goes to
 * `resolve_link`, which fetches the linked document and calls `expand` on it one level deeper, so
 * the two recurse until the level or the budget stops them. `fetch_into` creates one LookupBudget,
 * passed by reference down to `call`, the only place that raises its count. A document is compared
 * with its commitment before its links are replaced, because replacing them changes its content.
 */
#include "core/profile/resolve.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "bitnames-rpc/connections.hpp"
#include "core/json_read.hpp"
#include "core/notepad/signing.hpp"
#include "core/profile/document.hpp"
#include "util/codecs.hpp"
#include "util/overloaded.hpp"

namespace vorn::core::profile {

using util::Overloaded;
using util::json::Json;

namespace {

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;

constexpr std::string_view METHOD = "bitname_commit";
constexpr std::string_view LINK_KEY = "$commit";
constexpr std::string_view ERROR_KEY = "$error";

constexpr std::string_view TOO_MANY_LOOKUPS = "too many lookups for one profile";
constexpr std::string_view OUT_OF_TIME = "the time for this profile's lookups ran out";
constexpr std::string_view DIFFERENT_DOCUMENT = "sent a different document";
constexpr std::string_view NO_ADDRESS = "the name publishes no address to fetch its data from";
constexpr std::string_view NOT_MATCHING = "sent data that doesn't match the name's on-chain commitment";
constexpr std::string_view TOO_DEEP = "linked data is nested too deeply";
constexpr std::string_view NO_VALID_HASH = "the link has no valid `hash`";

// ---- Addresses ------------------------------------------------------------------

bool is_private_v4(const Ipv4& ip) {
  const auto [a, b, c, d] = ip;
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127) || (a == 0 && b == 0 && c == 0 && d == 0) ||
         (a == 255 && b == 255 && c == 255 && d == 255);
}

// Beyond the private ranges: this network (0.0.0.0/8), multicast
// (224.0.0.0/4) and the reserved 240.0.0.0/4, broadcast included.
bool is_private_v4_for_others(const Ipv4& ip) { return is_private_v4(ip) || ip[0] == 0 || ip[0] >= 224; }

std::uint16_t first_group(const Ipv6& ip) { return static_cast<std::uint16_t>((ip[0] << 8) | ip[1]); }

// The prefix length is not checked against the address, so a prefix must have at most 16 bytes.
bool starts_with(const Ipv6& ip, std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (const auto byte : prefix) {
    if (ip[i++] != byte) return false;
  }
  return true;
}

// Reads four bytes from `offset`, which must therefore be at most 12, where the last four bytes of
// an address begin.
Ipv4 v4_at(const Ipv6& ip, std::size_t offset) { return {ip[offset], ip[offset + 1], ip[offset + 2], ip[offset + 3]}; }

// ::ffff:a.b.c.d
bool is_v4_mapped(const Ipv6& ip) { return starts_with(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}); }

bool is_private_v6(const Ipv6& ip) {
  if (is_v4_mapped(ip)) return is_private_v4(v4_at(ip, 12));
  // Covers the first fifteen bytes only; the last byte then tells :: and ::1 from other addresses.
  const bool zero_head = starts_with(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (zero_head && (ip[15] == 0 || ip[15] == 1)) return true;  // :: and ::1
  const auto group = first_group(ip);
  // The first mask keeps the top seven bits, so fc00 and fd00 both match. The second keeps the top
  // ten, so fe80 through febf match: 0xfe9a & 0xffc0 is 0xfe80.
  return (group & 0xfe00) == 0xfc00 || (group & 0xffc0) == 0xfe80;
}

bool is_private_v6_for_others(const Ipv6& ip) {
  if (is_v4_mapped(ip)) return is_private_v4_for_others(v4_at(ip, 12));
  // NAT64 (64:ff9b::/96) and 6to4 (2002::/16) reach the IPv4 address inside.
  if (starts_with(ip, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return is_private_v4_for_others(v4_at(ip, 12));
  if (starts_with(ip, {0x20, 0x02}) && is_private_v4_for_others(v4_at(ip, 2))) return true;
  return is_private_v6(ip) || ip[0] == 0xff;  // multicast ff00::/8
}

// Whether the options keep the resolution from contacting this address.
bool refused(const LookupBudget& budget, const SocketAddr& address) {
  // An unset `own_address` equals no address, so without one this exception never applies.
  if (budget.options.allow_private || budget.options.own_address == address) return false;
  const IpAddr ip = address.ip();
  return budget.options.for_others ? is_private_for_others(ip) : is_private(ip);
}

// ---- Expansion ------------------------------------------------------------------

// Puts the value's elements or members onto the stack so that they come off
// in order (key order for objects).
void push_children(Json& value, std::vector<Json*>& pending) {
  if (!value.is_array() && !value.is_object()) return;
  // Pushed last to first because the stack is popped from its end: for [a, b, c] the pushes are c,
  // b, a, and a comes off first.
  for (auto it = value.rbegin(); it != value.rend(); ++it) pending.push_back(&*it);
}

// Visits every value on the stack and everything inside it, depth first,
// replacing each link found. The stack lives on the heap, so a document
// nested however deep costs no thread stack; only following a link goes one
// call deeper, which the link level bounds.
void expand_pending(std::vector<Json*> pending, const std::optional<SocketAddr>& address, LookupBudget& budget,
                    std::uint8_t level) {
  // The pointers stay valid because a value is overwritten only when it is a link, and a link's
  // children are never pushed. What replaces it is not pushed either: `resolve_link` has already
  // expanded the linked document.
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (!is_link(*value)) {
      push_children(*value, pending);
      continue;
    }
    // The argument refers to a member inside `*value`, so the result is kept apart and `*value` is
    // overwritten only after the call has returned.
    auto linked = resolve_link(address, budget, value->begin().value(), level);
    if (linked) {
      *value = std::move(*linked);
    } else {
      Json failure = Json::object();
      failure[std::string(ERROR_KEY)] = std::move(linked.error());
      *value = std::move(failure);
    }
  }
}

}  // namespace

// ---- Socket addresses -----------------------------------------------------------

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  if (auto v4 = bitnames::SocketAddrV4::parse(text)) return SocketAddr{*v4};
  if (auto v6 = bitnames::SocketAddrV6::parse(text)) return SocketAddr{*v6};
  return std::nullopt;
}

std::string SocketAddr::to_string() const {
  return std::visit([](const auto& address) { return address.to_string(); }, value);
}

IpAddr SocketAddr::ip() const {
  return std::visit([](const auto& address) { return IpAddr(address.ip); }, value);
}

bool is_private(const IpAddr& ip) {
  return std::visit(Overloaded{
                        [](const Ipv4& v4) { return is_private_v4(v4); },
                        [](const Ipv6& v6) { return is_private_v6(v6); },
                    },
                    ip);
}

bool is_private_for_others(const IpAddr& ip) {
  return std::visit(Overloaded{
                        [](const Ipv4& v4) { return is_private_v4_for_others(v4); },
                        [](const Ipv6& v6) { return is_private_v6_for_others(v6); },
                    },
                    ip);
}

// ---- One request ----------------------------------------------------------------

tl::expected<Json, std::string> call(LookupBudget& budget, std::string_view url,
                                     std::optional<std::string_view> commitment, std::string_view server) {
  // Checked before the count is raised, so a call turned away here or by the deadline below uses
  // up no lookup.
  if (budget.used >= MAX_LOOKUPS) return tl::make_unexpected(std::string(TOO_MANY_LOOKUPS));
  auto timeout = budget.options.timeout;
  if (budget.deadline) {
    // The cast drops fractions, so less than one whole millisecond left counts as spent.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*budget.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The text starts with "unreachable" so that `fetch_verified` stops asking this server
      // instead of trying its second request.
      return tl::make_unexpected(fmt::format("unreachable ({})", std::string(OUT_OF_TIME)));
    }
    // The shorter limit wins: with a time-out of 6000 ms and 2500 ms left the request gets 2500
    // ms, and with 9000 ms left it gets 6000 ms.
    timeout = std::min(timeout, left);
  }
  ++budget.used;  // before anything can fail: a failed request counts too

  auto config = bitnames::ClientConfig::create(url);
  if (!config) return tl::make_unexpected(config.error().display());
  config->timeout = timeout;
  config->max_body_bytes = MAX_REPLY_BYTES;
  config->wide_integers_as_double = true;
  // A client of its own, so the request carries id 1; its connection comes
  // from the process's pool, where the last request to the same server may
  // have left one open.
  config->connections = bitnames::ConnectionPool::for_public_servers({});
  auto client = bitnames::RpcClient::create(std::move(*config));
  if (!client) return tl::make_unexpected(client.error().display());

  Json params = Json::array();
  // A null parameter asks for the document the server publishes for its own name.
  params.push_back(commitment ? Json(std::string(*commitment)) : Json(nullptr));
  // The node answers "bitname_commit" with an object, or it is refused.
  auto result = (*client)->call<JsonObject>(METHOD, std::move(params), bitnames::Repeat::when_unanswered);
  if (result) return std::move(result->value);
  const auto& error = result.error();
  // Only these two kinds get the "unreachable" prefix. After another error the server did respond
  // or the request failed differently, so `fetch_verified` may still send its next request.
  if (error.is<bitnames::Error::Unreachable>() || error.is<bitnames::Error::Timeout>()) {
    return tl::make_unexpected(fmt::format("unreachable ({})", error.display_for(server)));
  }
  return tl::make_unexpected(error.display_for(server));
}

// ---- Resolution -----------------------------------------------------------------

tl::expected<Profile, ProfileError> lookup(const bitnames::RpcClient& client, std::string_view name,
                                           const notepad::RecordLookup& record_of) {
  auto resolved = notepad::resolve(client, name, record_of);
  if (!resolved) return tl::make_unexpected(ProfileError::from_notepad(std::move(resolved.error())));
  const auto& record = resolved->record;

  Profile profile;
  profile.name = std::move(resolved->name);
  profile.hash = resolved->hash;
  profile.seq_id = record.seq_id;
  // Kept as hex text in the profile; `fetch_into` parses it back into bytes before comparing.
  if (record.commitment) profile.commitment = util::hex_encode(*record.commitment);
  // When the record has both addresses, the IPv4 one is used and the IPv6 one is ignored.
  if (record.socket_addr_v4) {
    profile.socket_addr = record.socket_addr_v4->to_string();
  } else if (record.socket_addr_v6) {
    profile.socket_addr = record.socket_addr_v6->to_string();
  }
  profile.signing_key = record.signing_pubkey;
  profile.encryption_key = record.encryption_pubkey;
  profile.status = ProfileStatus::none();
  return profile;
}

// Uses up to three of the budget's requests: one to the resolver and two to the name server. Every
// failing path adds an attempt for the name server last, after the resolver's if there was one, so
// the error list is never empty and `resolve_link` can take its last element.
tl::expected<SourcedDocument, std::vector<Attempt>> fetch_verified(LookupBudget& budget,
                                                                   const bitnames::Commitment& commitment,
                                                                   const std::optional<SocketAddr>& address,
                                                                   bool ask_latest) {
  const std::string wanted = util::hex_encode(commitment);
  // Applied to each answer, the resolver's included, so no source's document is accepted merely
  // because it answered.
  const auto matches = [&](const Json& document) { return commitment_of(document) == commitment; };
  std::vector<Attempt> attempts;

  if (const auto& url = budget.options.resolver_url) {
    auto answer = call(budget, *url, wanted, "resolver");
    if (!answer) {
      attempts.push_back({Source::resolver(*url), std::move(answer.error())});
    } else if (matches(*answer)) {
      return SourcedDocument{std::move(*answer), Source::resolver(*url)};
    } else {
      attempts.push_back({Source::resolver(*url), std::string(DIFFERENT_DOCUMENT)});
    }
  }

  if (!address) {
    attempts.push_back({Source::name_server("none"), std::string(NO_ADDRESS)});
    return tl::make_unexpected(std::move(attempts));
  }
  const std::string text = address->to_string();
  // Tested before the URL is built, so a refused address costs no request. The configured resolver
  // above doesn't go through this test.
  if (refused(budget, *address)) {
    attempts.push_back({Source::name_server(text), std::string(LOCAL_NETWORK_ADDRESS)});
    return tl::make_unexpected(std::move(attempts));
  }

  const std::string url = fmt::format("http://{}", text);
  // The second entry is a view into `wanted`, which must stay alive and unchanged until the loop
  // is over.
  std::vector<std::optional<std::string_view>> requests;
  if (ask_latest) requests.emplace_back(std::nullopt);
  requests.emplace_back(wanted);
  std::string outcome;
  for (const auto& request : requests) {
    auto answer = call(budget, url, request);
    if (answer && matches(*answer)) return SourcedDocument{std::move(*answer), Source::name_server(text)};
    if (answer) {
      // Holds only the latest request's result: if the server's own document doesn't match and the
      // request by commitment then fails, the attempt carries the second failure's text.
      outcome = NOT_MATCHING;
      continue;
    }
    outcome = std::move(answer.error());
    if (outcome.starts_with("unreachable")) break;  // one request is enough to know
  }
  attempts.push_back({Source::name_server(text), std::move(outcome)});
  return tl::make_unexpected(std::move(attempts));
}

namespace {

// The matching document into the profile, its links expanded or left as
// they were committed.
void fetch_into(std::optional<SourcedDocument> known, Profile& profile, const ResolveOptions& options,
                bool expand_links) {
  // Created here so that the document's fetch and its links share one count and one deadline. The
  // name's lookup has already happened and is not charged. The budget holds a reference to
  // `options`, which must outlive it.
  LookupBudget budget(options);
  // Earlier results are cleared first, so each early return leaves no stale document. Without a
  // commitment, or with one that doesn't parse, the status stays none.
  profile.status = ProfileStatus::none();
  profile.document.reset();
  if (!profile.commitment) return;
  const auto commitment = bitnames::BitNameHash::from_hex(*profile.commitment);
  if (!commitment) return;
  std::optional<SocketAddr> address;
  // Text that doesn't parse leaves `address` empty, which `fetch_verified` treats like a name that
  // publishes no address.
  if (profile.socket_addr) address = SocketAddr::parse(*profile.socket_addr);

  std::optional<SourcedDocument> found;
  if (known && commitment_of(known->document) == commitment->bytes()) found = std::move(known);
  // Moving out of an optional doesn't empty it; this drops the moved-from or mismatching document
  // before requests are made.
  known.reset();
  if (!found) {
    auto fetched = fetch_verified(budget, commitment->bytes(), address, true);
    if (!fetched) {
      profile.status = ProfileStatus::unverified(std::move(fetched.error()));
      return;
    }
    found = std::move(*fetched);
  }
  // Runs only once the document has matched. A link that fails becomes an error object inside it
  // and doesn't change the verified status.
  if (expand_links) expand(address, budget, found->document, 1);
  profile.document = std::move(found->document);
  profile.status = ProfileStatus::verified(std::move(found->source));
}

}  // namespace

void fetch_document(std::optional<SourcedDocument> known, Profile& profile, const ResolveOptions& options) {
  fetch_into(std::move(known), profile, options, true);
}

tl::expected<Profile, ProfileError> resolve(const bitnames::RpcClient& client, std::string_view name,
                                            const ResolveOptions& options, const notepad::RecordLookup& record) {
  // Only this step can return an error; what goes wrong in the fetch is recorded in the profile's
  // status.
  auto profile = lookup(client, name, record);
  if (!profile) return profile;
  fetch_document(std::nullopt, *profile, options);
  return profile;
}

tl::expected<Profile, ProfileError> resolve_committed(const bitnames::RpcClient& client, std::string_view name,
                                                      const ResolveOptions& options) {
  auto profile = lookup(client, name);
  if (!profile) return profile;
  fetch_into(std::nullopt, *profile, options, false);
  return profile;
}

// ---- Links ----------------------------------------------------------------------

bool is_link(const Json& value) {
  // The size test comes first, so `begin()` is read only for an object that has a member.
  return value.is_object() && value.size() == 1 && value.begin().key() == LINK_KEY;
}

void expand(const std::optional<SocketAddr>& address, LookupBudget& budget, Json& document, std::uint8_t level) {
  std::vector<Json*> pending;
  // Starting from the children keeps the root from being tested as a link; for a value that is
  // neither array nor object the stack stays empty and nothing happens.
  push_children(document, pending);
  expand_pending(std::move(pending), address, budget, level);
}

void expand_value(const std::optional<SocketAddr>& address, LookupBudget& budget, Json& value,
                  std::uint8_t level) {
  expand_pending({&value}, address, budget, level);
}

tl::expected<Json, std::string> resolve_link(const std::optional<SocketAddr>& address, LookupBudget& budget,
                                             const Json& link, std::uint8_t level) {
  // A document's members start at level 1 and each followed link adds one, so links at levels 1, 2
  // and 3 are fetched and one at level 4 fails here, before any request is spent. This also ends
  // chains of links that lead back to each other.
  if (level > MAX_LINK_LEVEL) return tl::make_unexpected(std::string(TOO_DEEP));

  const Json* hash = nullptr;
  if (link.is_object()) {
    if (const auto found = link.find("hash"); found != link.end() && found->is_string()) hash = &*found;
  }
  if (hash == nullptr) return tl::make_unexpected(std::string(NO_VALID_HASH));
  const auto commitment = bitnames::BitNameHash::from_hex(hash->get_ref<const std::string&>());
  if (!commitment) return tl::make_unexpected(std::string(NO_VALID_HASH));

  // Without a string `at` the link uses the address of the document containing it. A string that
  // doesn't parse is an error instead of a fallback to that address.
  std::optional<SocketAddr> at = address;
  if (const auto found = link.find("at"); found != link.end() && found->is_string()) {
    const auto& text = found->get_ref<const std::string&>();
    at = SocketAddr::parse(text);
    if (!at) return tl::make_unexpected(fmt::format("bad address `{}`", text));
  }

  // Asks by commitment only: the server's own current document is not what a link names.
  auto fetched = fetch_verified(budget, commitment->bytes(), at, false);
  // Only the name server's outcome is reported; a resolver's failure before it is dropped.
  if (!fetched) return tl::make_unexpected(std::move(fetched.error().back().outcome));
  // Links inside the linked document inherit `at`, the address this link settled on, not the outer
  // document's. The sum is an int, hence the cast; with the check above it is at most 4.
  expand(at, budget, fetched->document, static_cast<std::uint8_t>(level + 1));
  return std::move(fetched->document);
}

}  // namespace vorn::core::profile
