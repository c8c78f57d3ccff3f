/*
 * Opens a hub by its address and sends it signed requests. A Hub comes from create(), or from
 * for_others(), which first resolves the host and filters its addresses; both finish in
 * client_for(). When the lookup fails or no address is allowed, a Hub is still returned, with a
 * null client and a refusal text, so a request has to test the refusal before it touches the
 * client. The mailbox calls share one path: take the time once, build the text, have the node sign
 * it, then hand the same values and the signature to call(), which maps failures through failed().
 */
#include "core/hub/client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "bitnames-rpc/connections.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/resolve.hpp"
#include "util/text.hpp"

namespace vorn::core::hub {

using bitnames::Json;

namespace {

// Sent to the hub verbatim as the JSON-RPC method, so a change here has to match what the hubs
// answer to.
constexpr std::string_view DEPOSIT = "vorn_mailbox_deposit";
constexpr std::string_view FETCH = "vorn_mailbox_fetch";
constexpr std::string_view ACK = "vorn_mailbox_ack";
constexpr std::string_view INFO = "vorn_hub_info";
constexpr std::string_view ENDPOINT_GET = "vorn_endpoint_get";

HubError bad_address(std::string_view url) { return HubError{HubError::BadAddress{std::string(url)}}; }

// One address with its text as the HTTP client takes it.
struct Resolved {
  // The raw bytes in network order, which the address rule and the duplicate check work on; the
  // text is for connecting.
  profile::IpAddr ip;
  std::string text;
};

// The addresses a host stands for, each once, in the order the system's
// resolver gives them. An IP literal (an IPv6 one in brackets, as URLs
// write it) stands for itself and is not looked up.
tl::expected<std::vector<Resolved>, std::string> addresses_of(std::string host) {
  // getaddrinfo takes an IPv6 literal without its brackets: `[::1]` has 5 characters, and
  // substr(1, 3) leaves `::1`. The size is tested first because front() and back() need a
  // non-empty string.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  // Both IPv4 and IPv6 are asked for, so that addresses of either family reach the caller's
  // filter.
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM only says that errno holds the reason, so errno is read before another call can
    // change it; the other statuses have a text of their own.
    const std::string why = status == EAI_SYSTEM ? std::error_code(errno, std::system_category()).message()
                                                 : std::string(::gai_strerror(status));
    return tl::make_unexpected(fmt::format("cannot look up `{}`: {}", host, why));
  }
  // Owns the list from here on, so each return below frees it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);

  std::vector<Resolved> out;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    Resolved address;
    // The length is tested before the structure is read, so a shorter entry is never taken for a
    // whole sockaddr_in. The four bytes are copied as they lie, the first octet into bytes[0].
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
      address.ip = bytes;
      ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
      address.ip = bytes;
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    } else {
      // An entry of another family, or one too short, is skipped; if nothing else was found, the
      // empty list becomes an error below.
      continue;
    }
    address.text = text.data();
    // Duplicates are told by the bytes, not by the text, and the first one keeps its place in the
    // order.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const Resolved& r) { return r.ip == address.ip; });
    if (!seen) out.push_back(std::move(address));
  }
  if (out.empty()) return tl::make_unexpected(fmt::format("cannot look up `{}`: it has no address", host));
  return out;
}

// Tells whether the host is an address already, so that it needs no pinning. A bracket marks IPv6.
// inet_pton takes only the full four-part dotted form, so a shorthand such as `127.1`, which
// getaddrinfo also understands, counts as a name and is pinned to what it resolved to.
bool is_literal(std::string_view host) {
  if (host.starts_with('[')) return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &v4) == 1;
}

// Adds the settings both factories share and builds the client. Pinned addresses must be set
// before this is called, because the connection pool is chosen by them. `url` serves only to name
// the hub in the error.
tl::expected<std::shared_ptr<const bitnames::RpcClient>, HubError> client_for(bitnames::ClientConfig config,
                                                                              std::string_view url) {
  // A full mailbox is a reply of up to 16 MiB: on a slow link it takes longer
  // than the time-out, which then bounds only a stall.
  config.longest_while_arriving = HUB_LONGEST_REPLY;
  // A client is built for each use of a hub (each send asks for the
  // recipient's endpoint): the connection an earlier one left open is taken
  // again, which spares a connection and a hand-over in the server per call.
  config.connections = bitnames::ConnectionPool::for_public_servers(config.pinned_addresses);
  auto client = bitnames::RpcClient::create(std::move(config));
  if (!client) return tl::make_unexpected(bad_address(url));
  // Shared ownership lets copies of a Hub use the same client.
  return std::shared_ptr<const bitnames::RpcClient>(std::move(*client));
}

}  // namespace

tl::expected<Hub, HubError> Hub::create(std::string_view address, std::uint64_t max_reply_bytes) {
  std::string url(util::trim(address));
  auto config = bitnames::ClientConfig::create(url);
  if (!config) return tl::make_unexpected(bad_address(url));
  // Has to be set before client_for(), which moves the configuration into the client.
  config->max_body_bytes = max_reply_bytes;
  auto client = client_for(std::move(*config), url);
  if (!client) return tl::make_unexpected(std::move(client.error()));
  return Hub(std::move(url), std::move(*client), std::nullopt);
}

tl::expected<Hub, HubError> Hub::for_others(std::string_view address, bool allow_private,
                                            std::uint64_t max_reply_bytes) {
  std::string url(util::trim(address));
  auto config = bitnames::ClientConfig::create(url);
  if (!config) return tl::make_unexpected(bad_address(url));
  config->max_body_bytes = max_reply_bytes;

  const std::string host = config->endpoint.host.value_or("");
  auto resolved = addresses_of(host);
  // A failed lookup is no error of this function: the reason becomes the Hub's refusal, and its
  // calls report it. BadAddress is left for an address or a configuration no client can be built
  // from.
  if (!resolved) return Hub(std::move(url), nullptr, std::move(resolved.error()));

  std::vector<std::string> allowed;
  for (const Resolved& address : *resolved) {
    // Addresses are judged one by one, so a host with one permitted and one private address stays
    // usable through the permitted one. Literals go through the same test.
    if (allow_private || !profile::is_private_for_others(address.ip)) allowed.push_back(address.text);
  }
  if (allowed.empty()) return Hub(std::move(url), nullptr, std::string(profile::LOCAL_NETWORK_ADDRESS));

  // A literal connects to itself; a name is held to the addresses checked.
  if (!is_literal(host)) config->pinned_addresses = std::move(allowed);
  auto client = client_for(std::move(*config), url);
  if (!client) return tl::make_unexpected(std::move(client.error()));
  return Hub(std::move(url), std::move(*client), std::nullopt);
}

HubError Hub::failed(std::string_view url, bitnames::Error error) {
  // An Rpc error means that the hub did answer. Its message can be moved out because `error` is
  // not used after this return.
  if (auto* rpc = std::get_if<bitnames::Error::Rpc>(&error.kind)) {
    return HubError{HubError::Remote{std::string(url), std::move(rpc->message)}};
  }
  const bool unanswered = error.is<bitnames::Error::Timeout>();
  return HubError{HubError::Unreachable{std::string(url), error.cause(), unanswered}};
}

tl::expected<std::string, HubError> Hub::deposit(const bitnames::RpcClient& node, std::string_view recipient,
                                                 const chat::Envelope& envelope,
                                                 const std::optional<bitnames::VerifyingKey>& signing_key) const {
  if (refusal_) return tl::make_unexpected(HubError{HubError::Unreachable{url_, *refusal_}});
  // Read once, for the signed text and the parameters alike. Two readings could differ by a
  // millisecond, and the signature would then not match the time sent.
  const std::uint64_t at = now_ms();
  // A view into the envelope's own string, without a copy; it is used only while `envelope` is
  // alive.
  const std::optional<std::string_view> attachment =
      envelope.attachment ? std::optional<std::string_view>(*envelope.attachment) : std::nullopt;
  const std::string text = deposit_message(recipient, envelope.from, at, envelope.armored, attachment);
  // With a key at hand one node call is enough; otherwise sign_as() reads the sender's record
  // first. A given key has to be the one of `envelope.from`, since the two are not compared here.
  auto signature = signing_key ? sign_with(node, *signing_key, text) : sign_as(node, envelope.from, text);
  if (!signature) return tl::make_unexpected(std::move(signature.error()));

  // The parameters are positional, so their order is part of the protocol. The envelope's own
  // sending time stands before `at`, the time of this request, and a missing attachment still
  // fills the seventh place, as null.
  Json params = Json::array({std::string(recipient), envelope.from, envelope.armored, envelope.sent_at_ms, at,
                             signature->text(), envelope.attachment ? Json(*envelope.attachment) : Json(nullptr)});
  return call<std::string>(DEPOSIT, std::move(params), bitnames::Repeat::when_unanswered);
}

tl::expected<std::vector<Waiting>, HubError> Hub::fetch(const bitnames::RpcClient& node,
                                                        std::string_view name) const {
  if (refusal_) return tl::make_unexpected(HubError{HubError::Unreachable{url_, *refusal_}});
  const std::uint64_t at = now_ms();
  auto signature = sign_as(node, name, fetch_message(name, at));
  if (!signature) return tl::make_unexpected(std::move(signature.error()));
  return call<std::vector<Waiting>>(FETCH, Json::array({std::string(name), at, signature->text()}),
                                    bitnames::Repeat::when_unanswered);
}

tl::expected<std::uint64_t, HubError> Hub::ack(const bitnames::RpcClient& node, std::string_view name,
                                               std::span<const std::string> ids) const {
  // Comes before the refusal test, so an empty list gives 0 even for a hub that is not contacted.
  if (ids.empty()) return 0;
  // The node is needed only for the first step; send_ack() works from the SignedAck alone.
  auto signed_ack = sign_ack(node, name, ids);
  if (!signed_ack) return tl::make_unexpected(std::move(signed_ack.error()));
  return send_ack(*signed_ack);
}

tl::expected<Hub::SignedAck, HubError> Hub::sign_ack(const bitnames::RpcClient& node, std::string_view name,
                                                     std::span<const std::string> ids) const {
  if (refusal_) return tl::make_unexpected(HubError{HubError::Unreachable{url_, *refusal_}});
  // The ids are copied, so the result does not depend on the caller's span, and the time is fixed
  // here so that the signed and the sent one agree. The signature stays empty until the node has
  // answered.
  SignedAck out{std::string(name), std::vector<std::string>(ids.begin(), ids.end()), now_ms(), {}};
  auto signature = sign_as(node, name, ack_message(name, out.at_ms, ids));
  if (!signature) return tl::make_unexpected(std::move(signature.error()));
  out.signature = signature->text();
  return out;
}

tl::expected<std::uint64_t, HubError> Hub::send_ack(const SignedAck& ack) const {
  if (ack.ids.empty()) return 0;
  if (refusal_) return tl::make_unexpected(HubError{HubError::Unreachable{url_, *refusal_}});
  // The ids go as one nested array, the second of four parameters, in the order they were signed
  // in.
  Json listed = Json::array();
  for (const std::string& id : ack.ids) listed.push_back(id);
  return call<std::uint64_t>(ACK, Json::array({ack.name, std::move(listed), ack.at_ms, ack.signature}),
                             bitnames::Repeat::when_unanswered);
}

// Needs no signature and so no node; the refusal is tested inside call().
tl::expected<HubInfo, HubError> Hub::info() const {
  return call<HubInfo>(INFO, Json::array(), bitnames::Repeat::when_unanswered);
}

tl::expected<std::optional<EndpointRecord>, HubError> Hub::get_endpoint(std::string_view endpoint_id) const {
  return call<std::optional<EndpointRecord>>(ENDPOINT_GET, Json::array({std::string(endpoint_id)}),
                                             bitnames::Repeat::when_unanswered);
}

tl::expected<bitnames::Signature, HubError> sign_as(const bitnames::RpcClient& node, std::string_view name,
                                                    std::string_view text) {
  auto hash = mailbox_hash(name);
  if (!hash) return tl::make_unexpected(std::move(hash.error()));
  auto record = node.bitname_data(*hash);
  // The first test asks whether the node call worked, the next whether it found a record.
  if (!record) return tl::make_unexpected(HubError{HubError::Rpc{std::move(record.error())}});
  if (!*record) return tl::make_unexpected(HubError{HubError::UnknownName{std::string(name)}});
  // A reference into `record`, which has to stay alive until the node has signed.
  const auto& key = (*record)->signing_pubkey;
  if (!key) return tl::make_unexpected(HubError{HubError::NoSigningKey{std::string(name)}});
  return sign_with(node, *key, text);
}

tl::expected<bitnames::Signature, HubError> sign_with(const bitnames::RpcClient& node,
                                                      const bitnames::VerifyingKey& key, std::string_view text) {
  auto signature = node.sign_arbitrary_msg(key, text);
  // The node client's error changes type here and is kept whole inside Rpc.
  if (!signature) return tl::make_unexpected(HubError{HubError::Rpc{std::move(signature.error())}});
  return std::move(*signature);
}

}  // namespace vorn::core::hub
