#pragma once

// The application's side of the hub protocol: one JSON-RPC 2.0 client per
// hub, the three mailbox calls a name signs through the node (deposit,
// fetch, acknowledge), the hub's description of itself and its endpoint
// records, and the mapping of every call failure to a HubError.
//
// Calls wait on the node and on the hub in sequence (the name's record,
// then the signature, then the hub) and are never retried: whether to try
// another hub is the caller's decision. Hubs keep their connections in the
// process's pool for servers without credentials, so a Hub built for one
// send reuses the connection the last one left; a call that went out on a
// kept connection the hub had just closed, unanswered, goes once more on a
// fresh one. Every call of this protocol may: the reads, a deposit (a hub
// keeps an envelope once, however often it comes, and answers its id) and
// an acknowledgement (of envelopes already gone, it removes nothing more).
// A Hub holds no lock and no changing state; any number of calls may run on
// one at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/chat/envelope.hpp"
#include "core/hub/error.hpp"
#include "core/hub/records.hpp"

namespace vorn::core::hub {

// The longest a hub's reply may take while it keeps arriving (a full mailbox
// at 256 kbit/s); the 10 s time-out bounds connecting and every stall.
inline constexpr std::chrono::minutes HUB_LONGEST_REPLY{10};

class Hub {
 public:
  // A hub the user chose: the address trimmed of Unicode white space, with
  // a client of the default configuration (no authentication, 10 s for
  // connecting and for any stall of the reply, 64 MiB). An address that is no http or https URL with a host, or a
  // client that cannot be built, gives BadAddress with the trimmed text;
  // the client's own reason is dropped. Nothing is contacted.
  // `max_reply_bytes` bounds every reply of this hub in place of the
  // client's 64 MiB (for calls whose answer is known to be small).
  static tl::expected<Hub, HubError> create(std::string_view address,
                                            std::uint64_t max_reply_bytes = bitnames::DEFAULT_MAX_BODY_BYTES);

  // A hub named in another name's data (the hubs a recipient's profile
  // lists). Its host is looked up here, once, and only the addresses that
  // the rule for addresses contacted on behalf of others allows (any, with
  // `allow_private`) are kept; the client connects to those and nothing
  // else, however the host's name resolves later. When no address is
  // kept (or the host does not resolve), every call fails with Unreachable
  // and the reason, before the node or the hub is asked anything.
  static tl::expected<Hub, HubError> for_others(std::string_view address, bool allow_private,
                                                std::uint64_t max_reply_bytes = bitnames::DEFAULT_MAX_BODY_BYTES);

  // The address as given, trimmed; error texts show it.
  const std::string& url() const { return url_; }

  // A call failure of the hub at `url`: the hub's own error answer is
  // Remote with its message; everything else, a reply of the wrong shape
  // included, is Unreachable with the node client error's text (unanswered
  // when its time-out passed).
  static HubError failed(std::string_view url, bitnames::Error error);

  // Leaves the envelope in the recipient's mailbox, signed by its sender;
  // the hub's id of the stored envelope. `signing_key`, when given, is the
  // key of the sender's record that the sealed text was just signed with:
  // the request is signed with it, without reading the record again.
  tl::expected<std::string, HubError> deposit(const bitnames::RpcClient& node, std::string_view recipient,
                                              const chat::Envelope& envelope,
                                              const std::optional<bitnames::VerifyingKey>& signing_key = {}) const;

  // The envelopes waiting for `name` (a name or a "hash:" text), signed as
  // that name, in the hub's order.
  tl::expected<std::vector<Waiting>, HubError> fetch(const bitnames::RpcClient& node, std::string_view name) const;

  // Tells the hub that these envelopes were collected; the count it
  // reports. No ids: 0, without signing or calling.
  tl::expected<std::uint64_t, HubError> ack(const bitnames::RpcClient& node, std::string_view name,
                                            std::span<const std::string> ids) const;

  // An acknowledgement signed before it is sent, as ack() signs it.
  struct SignedAck {
    std::string name;
    std::vector<std::string> ids;
    std::uint64_t at_ms = 0;
    std::string signature;
  };
  tl::expected<SignedAck, HubError> sign_ack(const bitnames::RpcClient& node, std::string_view name,
                                             std::span<const std::string> ids) const;
  // Sends one; the count the hub reports. No ids: 0, without calling.
  tl::expected<std::uint64_t, HubError> send_ack(const SignedAck& ack) const;

  // The hub's description of itself ("vorn_hub_info").
  tl::expected<HubInfo, HubError> info() const;

  // The hub's record for an endpoint id ("vorn_endpoint_get"); none when it
  // holds none.
  tl::expected<std::optional<EndpointRecord>, HubError> get_endpoint(std::string_view endpoint_id) const;

  // Any other method of the hub: one request with these parameters, the
  // result read as T (as RpcClient::call reads it; void takes only null),
  // failures through `failed`. With `repeat`, it goes once more when the
  // kept connection it went out on closed unanswered (see Repeat).
  template <class T>
  tl::expected<T, HubError> call(std::string_view method, bitnames::Json params,
                                 bitnames::Repeat repeat = bitnames::Repeat::never) const {
    if (refusal_) return tl::make_unexpected(HubError{HubError::Unreachable{url_, *refusal_}});
    auto result = client_->call<T>(method, std::move(params), repeat);
    if (!result) return tl::make_unexpected(failed(url_, std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }

 private:
  Hub(std::string url, std::shared_ptr<const bitnames::RpcClient> client, std::optional<std::string> refusal)
      : url_(std::move(url)), client_(std::move(client)), refusal_(std::move(refusal)) {}

  std::string url_;
  std::shared_ptr<const bitnames::RpcClient> client_;
  // Why this hub is not contacted at all; no client then.
  std::optional<std::string> refusal_;
};

// Has the node sign `text` as `name` (or as the name behind a "hash:"
// text), with the signing key the name's record holds now; the private key
// never leaves the node. No record gives UnknownName, a record without a
// signing key NoSigningKey (both with the name as passed in); a node
// failure, a wallet without that key included, gives Rpc.
tl::expected<bitnames::Signature, HubError> sign_as(const bitnames::RpcClient& node, std::string_view name,
                                                    std::string_view text);

// Has the node sign `text` with `key`, a signing key of a name's record; a
// node failure gives Rpc.
tl::expected<bitnames::Signature, HubError> sign_with(const bitnames::RpcClient& node,
                                                      const bitnames::VerifyingKey& key, std::string_view text);

}  // namespace vorn::core::hub
