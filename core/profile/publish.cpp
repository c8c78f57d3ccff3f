/*
 * Publishes a profile document by checking it, having it stored by a resolver when one hosts it,
 * and then recording its commitment and address under the name. publish drives the whole sequence
 * and calls upload for the hosted case; both begin with check. The on-chain update comes last, so
 * a name is not pointed at a resolver that has yet to confirm the document. The node client signs
 * and updates the name, while a second client, made inside upload, talks to the resolver.
 */
#include "core/profile/publish.hpp"

#include <string>
#include <utility>

#include "core/notepad/signing.hpp"
#include "core/profile/document.hpp"
#include "util/codecs.hpp"
#include "util/overloaded.hpp"

namespace vorn::core::profile {

using util::json::Json;

namespace {

constexpr std::string_view INFO_METHOD = "vorn_resolver_info";
constexpr std::string_view PUBLISH_METHOD = "vorn_publish";

// The checks both operations begin with: the document, then the name.
tl::expected<notepad::ResolvedName, ProfileError> check(const bitnames::RpcClient& client, std::string_view name,
                                                        const Json& document) {
  // The document is checked first because that needs no node call; a bad document fails before the
  // name is looked up.
  if (auto valid = validate(document); !valid) return tl::make_unexpected(std::move(valid.error()));
  auto resolved = notepad::resolve(client, name);
  if (!resolved) return tl::make_unexpected(ProfileError::from_notepad(std::move(resolved.error())));
  return std::move(*resolved);
}

// Used for both resolver calls, so any failure of them is reported as Refused and not as Rpc,
// which is kept for the wallet's node and for setting up the client.
ProfileError refused_by(const bitnames::Error& error) { return ProfileError::refused(error.display_for("resolver")); }

}  // namespace

tl::expected<bitnames::SocketAddrV4, ProfileError> upload(const bitnames::RpcClient& client, std::string_view url,
                                                          std::string_view name, const Json& document) {
  auto resolved = check(client, name, document);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  const bitnames::Commitment commitment = commitment_of(document);

  // A reference into resolved, which therefore has to stay in place until the signing is done.
  const auto& key = resolved->record.signing_pubkey;
  if (!key) return tl::make_unexpected(ProfileError::no_signing_key(resolved->name));
  // The signed text uses the resolved name, the same one sent in the parameters below; the two
  // must stay equal for the signature to match the request.
  auto signature = client.sign_arbitrary_msg(*key, publish_message(resolved->name, commitment));
  if (!signature) {
    // The node not knowing the key means that this wallet cannot sign for the name, which is
    // reported as the name not being held.
    if (signature.error().is_unknown_wallet_key()) return tl::make_unexpected(ProfileError::not_held(resolved->name));
    return tl::make_unexpected(ProfileError::from_rpc(std::move(signature.error())));
  }

  // A client of its own with the defaults, dropped when the upload ends.
  auto config = bitnames::ClientConfig::create(url);
  if (!config) return tl::make_unexpected(ProfileError::from_rpc(std::move(config.error())));
  auto resolver = bitnames::RpcClient::create(std::move(*config));
  if (!resolver) return tl::make_unexpected(ProfileError::from_rpc(std::move(resolver.error())));

  // Asked before the document is sent, so a resolver that gives no usable address fails here with
  // nothing handed over to it.
  auto info = (*resolver)->call<ResolverInfo>(INFO_METHOD, Json::array());
  if (!info) return tl::make_unexpected(refused_by(info.error()));

  // Positional parameters: the name, the document, then the signature text.
  Json params = Json::array();
  params.push_back(resolved->name);
  params.push_back(document);
  params.push_back(signature->text());
  auto stored = (*resolver)->call<std::string>(PUBLISH_METHOD, std::move(params));
  if (!stored) return tl::make_unexpected(refused_by(stored.error()));
  // Byte for byte: capitals or a prefix are another answer.
  if (*stored != util::hex_encode(commitment)) {
    // The resolver's answer has to be the commitment computed here. A resolver that stored other
    // content, or that hashes a different canonical form, ends up here and no address is returned,
    // so publish does not touch the name.
    return tl::make_unexpected(ProfileError::refused(std::string(STORED_ANOTHER_DOCUMENT)));
  }
  return info->bitname_commit_addr_v4;
}

// In the hosted case the document is validated and the name resolved twice, here and again in
// upload, which also works as an operation on its own. The check here is the one that covers
// self-hosted documents.
tl::expected<ProfilePublish, ProfileError> publish(const bitnames::RpcClient& client, std::string_view name,
                                                   const Json& document, const Hosting& hosting,
                                                   std::uint64_t started_at_ms) {
  auto resolved = check(client, name, document);
  if (!resolved) return tl::make_unexpected(std::move(resolved.error()));
  const bitnames::Commitment commitment = commitment_of(document);

  // Self-hosted addresses are published as given, private and zero ports
  // included: serving the document there is the user's business.
  auto address = std::visit(
      util::Overloaded{
          [](const Hosting::SelfHosted& own) -> tl::expected<bitnames::SocketAddrV4, ProfileError> {
            return own.addr;
          },
          [&](const Hosting::Resolver& resolver) { return upload(client, resolver.url, resolved->name, document); },
      },
      hosting.value);
  // A failed upload ends the publication before the name's record is changed.
  if (!address) return tl::make_unexpected(std::move(address.error()));

  // Commitment and address go into one update, so a single transaction carries both and the name
  // does not get the new commitment with the old address.
  bitnames::BitNameDataUpdates updates;
  updates.commitment = bitnames::Update<bitnames::Commitment>::Set(commitment);
  updates.socket_addr_v4 = bitnames::Update<bitnames::SocketAddrV4>::Set(*address);
  auto txid = client.update_bitname(resolved->hash, updates);
  if (!txid) return tl::make_unexpected(ProfileError::from_rpc(std::move(txid.error())));
  // The call can succeed and still give no transaction; that is taken to mean that the wallet does
  // not hold the name, and differs from the node failure above.
  if (!*txid) return tl::make_unexpected(ProfileError::not_held(resolved->name));

  // The name is moved out of resolved here, after its last other use. The job starts as pending
  // because the update has just been submitted, and its start time is the caller's, as no clock is
  // read here.
  return ProfilePublish{std::move(resolved->name),
                        std::move((*txid)->text),
                        util::hex_encode(commitment),
                        *address,
                        identity::UpdateStage{identity::UpdateStage::Pending{}},
                        started_at_ms};
}

}  // namespace vorn::core::profile
