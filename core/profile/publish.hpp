#pragma once

// Publishing a profile document under one of the wallet's names: the name's
// record is updated to commit to the document and to publish the address
// readers fetch it from. The document is either uploaded to a resolver hub,
// signed by the name, or served by the user at an address of their own.
//
// Neither operation takes a lock or stores anything: the caller keeps the
// returned job. Node and resolver calls are made one after another, and the
// first failure ends the operation; nothing is retried and nothing already
// uploaded is withdrawn.

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "core/profile/error.hpp"
#include "core/profile/publication.hpp"
#include "util/json.hpp"

namespace vorn::core::profile {

// "it stored a different document": the reason given when a resolver
// answers a commitment other than the document's.
inline constexpr std::string_view STORED_ANOTHER_DOCUMENT = "it stored a different document";

// Checks the document, resolves the typed name, takes the address (the
// self-hosted one as given, unchecked; or the one `upload` gets from the
// resolver) and submits the name update that sets the commitment and the
// IPv4 address, retaining the other four fields. Gives the job, pending,
// under the cleaned name. A name no output of the wallet holds fails with
// NotHeld.
tl::expected<ProfilePublish, ProfileError> publish(const bitnames::RpcClient& client, std::string_view name,
                                                   const util::json::Json& document, const Hosting& hosting,
                                                   std::uint64_t started_at_ms);

// Has the name sign the publish text of the document and stores the
// document at the resolver: checks the document and resolves the name
// itself; needs the name's signing key (NoSigningKey) held by the wallet
// (NotHeld). The resolver's URL is checked only after the node signed.
// Every failure of the resolver's two calls, and an answer that is not the
// document's commitment exactly, is Refused. Gives the address the resolver
// has names publish.
tl::expected<bitnames::SocketAddrV4, ProfileError> upload(const bitnames::RpcClient& client, std::string_view url,
                                                          std::string_view name, const util::json::Json& document);

}  // namespace vorn::core::profile
