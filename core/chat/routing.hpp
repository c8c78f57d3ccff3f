#pragma once

// How a name can be reached in chat, as its profile document publishes it:
// the "chat" object lists the endpoint ids of the name's devices (newest
// first), the hubs that take mailbox deposits for it and the public prekey
// with which a sender starts a ratchet session.
//
//   "chat": {"endpoint": "…", "endpoints": ["…", …], "hubs": ["…", …], "prekey": "…"}
//
// Every key is optional; keys of "chat" other than these four, and every
// other key of the document, stay as they are through the writers. A document
// keeps the keys of each of its objects in byte order, so written as JSON the
// four come out in the order above whatever order they were set in.
//
// The readers and writers are pure and never fail: a value of the wrong JSON
// type reads as absent. Routing is only ever taken from a document verified
// against the name's on-chain commitment.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/profile/error.hpp"
#include "core/profile/resolve.hpp"
#include "util/json.hpp"

namespace vorn::core::chat {

// The most endpoints a routing lists and a writer publishes.
inline constexpr std::size_t MAX_ENDPOINTS = 4;

// What a sender knows about a recipient. Empty: no endpoints, no hubs, no
// prekey.
struct Routing {
  std::vector<std::string> endpoints{};  // as endpoints_of gives them, at most MAX_ENDPOINTS
  std::vector<std::string> hubs{};       // as hubs_of gives them
  std::optional<std::string> prekey{};   // as published; not yet checked as a key
  // The name records a profile, but no source gave the document that
  // matches it (a resolver that is down, for one): the routing is empty
  // for want of the document, not because the name publishes nothing.
  // Each source's outcome, in the order tried, joined by "; " (empty when
  // none was tried).
  std::optional<std::string> unread{};

  bool operator==(const Routing&) const = default;
};

// The string elements of "endpoints", then "endpoint" when it is a string;
// each trimmed of Unicode white space, blanks and repeats (exact comparison)
// skipped, the first MAX_ENDPOINTS kept.
std::vector<std::string> endpoints_of(const util::json::Json& document);

// The string elements of "hubs", trimmed, blanks dropped, in published order;
// repeats stay and there is no limit.
std::vector<std::string> hubs_of(const util::json::Json& document);

// "prekey" when it is a string that is not blank, trimmed.
std::optional<std::string> prekey_of(const util::json::Json& document);

// A copy of the document publishing `endpoint` (taken as given, untrimmed) as
// the newest device: first in "endpoints" ahead of the devices already listed
// (none with `only_this_device`) minus any equal to it, cut to MAX_ENDPOINTS,
// and as "endpoint". Given hubs replace "hubs" exactly (an empty list writes
// an empty array); without them "hubs" stays. A "chat" that is not an object
// is replaced by one; a document that is not an object is taken as an empty
// one.
util::json::Json with_chat(const util::json::Json& document, std::string_view endpoint,
                           const std::optional<std::vector<std::string>>& hubs, bool only_this_device);

// A copy of the document with "chat"."prekey" set to `prekey` unchanged
// ("chat" made an object as with_chat does).
util::json::Json with_prekey(const util::json::Json& document, std::string_view prekey);

// Resolves the name's profile afresh (no cache) and reads its routing from
// the document when the document is verified; a profile that is unverified
// gives an empty routing marked `unread`, one without a document an empty
// routing. A failed resolution is its
// error, unchanged. Blocks on the node and the profile's servers.
// `record`, when given, gives the name's record in place of the node.
tl::expected<Routing, profile::ProfileError> routing_for(const bitnames::RpcClient& client, std::string_view name,
                                                         const profile::ResolveOptions& options,
                                                         const notepad::RecordLookup& record = {});

// A remark about the device a message from `name` came from: "{name} doesn't
// publish a chat endpoint" when the name's routing lists none, "sent from a
// device {name} doesn't list in their profile" when `endpoint` equals none of
// the listed ones (exact comparison), else none. Mail collected from a hub
// (`endpoint` "hub:{address}") came from no device, so it never gets the
// second note. A name whose profile cannot be resolved gets no note. Blocks like routing_for.
std::optional<std::string> endpoint_note(const bitnames::RpcClient& client, std::string_view name,
                                         std::string_view endpoint, const profile::ResolveOptions& options);
// The same from the name's routing as resolved already.
std::optional<std::string> endpoint_note(const tl::expected<Routing, profile::ProfileError>& routing,
                                         std::string_view name, std::string_view endpoint);

}  // namespace vorn::core::chat
