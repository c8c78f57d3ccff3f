/*
 * Drives name registrations and key rotations through the node, one step per call.
 * start_registration and rotate_keys send the first transaction and return a job holding its txid;
 * the advance functions look that txid up, wait while it is unmined, and return the job's next
 * record. A registration takes two transactions, a reservation and then a reveal, while a rotation
 * takes one. Nothing is kept between calls, so the caller has to store each returned record and
 * pass it back in for the next step.
 */
#include "core/identity/jobs.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/identity/phrase.hpp"

namespace vorn::core::identity {

using bitnames::BitNameHash;
using bitnames::RpcClient;

namespace {

// Fragments searched for in the node's own error text, matched case-sensitively. If the node words
// these errors differently, reveal() takes them for ordinary failures instead of waiting or asking
// who holds the name.
constexpr std::string_view NO_RESERVATION = "could not find bitname reservation";
constexpr std::string_view ALREADY_REGISTERED = "already registered";
constexpr std::string_view CHOOSE_A_KEY = "Choose at least one key to replace.";

// A step has three outcomes: an error, which gives no new record, so the same step can be run
// again on the old one; nullopt, meaning there is nothing to store yet; or a record that replaces
// the job.
template <class T>
using Step = tl::expected<std::optional<T>, IdentityError>;

IdentityError node_error(bitnames::Error error) { return IdentityError::from_rpc(std::move(error)); }

// Whether the node's JSON-RPC error message holds `fragment`.
bool rpc_message_has(const bitnames::Error& error, std::string_view fragment) {
  const auto* rpc = error.get_if<bitnames::Error::Rpc>();
  return rpc != nullptr && rpc->message.find(fragment) != std::string::npos;
}

// Whether one of the wallet's outputs carries the name.
tl::expected<bool, IdentityError> wallet_holds(const RpcClient& client, const BitNameHash& hash) {
  auto outputs = client.get_wallet_utxos();
  if (!outputs) return tl::unexpected(node_error(std::move(outputs.error())));
  return bitnames::holder_output(*outputs, hash) != nullptr;
}

Registration with_stage(const Registration& job, Stage stage) {
  Registration next = job;
  next.stage = std::move(stage);
  return next;
}

Registration failed(const Registration& job, std::string reason) {
  return with_stage(job, Stage{Stage::Failed{std::move(reason)}});
}

// The name is registered and its record shows: the user's own registration
// (possibly one sent behind the job's back) or someone else's.
Step<Registration> taken_or_done(const RpcClient& client, const Registration& job, const BitNameHash& hash,
                                 const bitnames::BitNameData& record) {
  // If the wallet query fails, the error is returned rather than a verdict, since Failed is final
  // and the name may well be the user's own.
  auto held = wallet_holds(client, hash);
  if (!held) return tl::unexpected(std::move(held.error()));
  if (*held) return with_stage(job, Stage{Stage::Done{record.seq_id}});
  return failed(job, someone_registered_first(job.name));
}

// Registers a name whose reservation is mined, asking the wallet for the
// keys the job publishes.
Step<Registration> reveal(const RpcClient& client, const Registration& job, const BitNameHash& hash) {
  // Collects the keys as the wallet hands them out, so that the stage stored afterwards names
  // exactly the keys sent to the node. If a later call fails, they are dropped with it and the job
  // stays reserving.
  Stage::Registering registering;
  if (job.publish.signing_key) {
    auto key = client.get_new_verifying_key();
    if (!key) return tl::unexpected(map_seed_error(std::move(key.error())));
    registering.signing_key = std::move(*key);
  }
  if (job.publish.encryption_key) {
    auto key = client.get_new_encryption_key();
    if (!key) return tl::unexpected(map_seed_error(std::move(key.error())));
    registering.encryption_key = std::move(*key);
  }
  bitnames::MutableBitNameData data;
  data.socket_addr_v4 = job.publish.socket_addr_v4;
  data.encryption_pubkey = registering.encryption_key;
  data.signing_pubkey = registering.signing_key;

  auto txid = client.register_bitname(job.name, data);
  if (txid) {
    registering.txid = std::move(txid->text);
    return with_stage(job, Stage{std::move(registering)});
  }
  // The reservation is not visible to the wallet yet: the next pass reveals
  // again, with fresh keys.
  if (rpc_message_has(txid.error(), NO_RESERVATION)) return std::nullopt;
  // The name was still free when advance_reserving looked, so either another registration got in
  // between, or an earlier reveal from this wallet is known to the node but has no record yet. The
  // wallet's outputs tell the two apart.
  if (rpc_message_has(txid.error(), ALREADY_REGISTERED)) {
    auto held = wallet_holds(client, hash);
    if (!held) return tl::unexpected(std::move(held.error()));
    // Ours, not visible yet: done once the record shows.
    if (*held) return std::nullopt;
    return failed(job, someone_registered_first(job.name));
  }
  return tl::unexpected(map_seed_error(std::move(txid.error())));
}

Step<Registration> advance_reserving(const RpcClient& client, const Registration& job, const Stage::Reserving& stage,
                                     const BitNameHash& hash) {
  auto info = client.get_transaction_info(stage.txid);
  if (!info) return tl::unexpected(node_error(std::move(info.error())));
  // An empty result means the node no longer knows the transaction, which ends the job; a known
  // transaction without txin is not mined yet and the job waits.
  if (!*info) return failed(job, std::string(RESERVATION_DROPPED));
  if (!(*info)->txin) return std::nullopt;
  // Looked up before revealing, because the name may have been registered while the reservation
  // was waiting to be mined. With a record present, no fresh keys are requested.
  auto record = client.bitname_data(hash);
  if (!record) return tl::unexpected(node_error(std::move(record.error())));
  if (*record) return taken_or_done(client, job, hash, **record);
  return reveal(client, job, hash);
}

Step<Registration> advance_registering(const RpcClient& client, const Registration& job,
                                       const Stage::Registering& stage, const BitNameHash& hash) {
  auto info = client.get_transaction_info(stage.txid);
  if (!info) return tl::unexpected(node_error(std::move(info.error())));
  if (!*info) return failed(job, std::string(REGISTRATION_DROPPED));
  if (!(*info)->txin) return std::nullopt;
  auto record = client.bitname_data(hash);
  if (!record) return tl::unexpected(node_error(std::move(record.error())));
  // Mined, but the node does not show the name yet.
  if (!*record) return std::nullopt;
  return with_stage(job, Stage{Stage::Done{(*record)->seq_id}});
}

// Every key the job carries is the one the record publishes, byte for byte.
bool publishes_keys(const KeyRotation& job, const bitnames::BitNameData& record) {
  // Keys the job does not carry are not checked: a rotation of the signing key alone passes
  // whatever encryption key the record has. A carried key that the record lacks counts as a
  // mismatch.
  if (job.signing_key && record.signing_pubkey != job.signing_key) return false;
  if (job.encryption_key && record.encryption_pubkey != job.encryption_key) return false;
  return true;
}

KeyRotation with_stage(const KeyRotation& job, UpdateStage stage) {
  KeyRotation next = job;
  next.stage = std::move(stage);
  return next;
}

}  // namespace

std::string someone_registered_first(std::string_view name) {
  return fmt::format("Someone registered `{}` first.", name);
}

tl::expected<Registration, IdentityError> start_registration(const RpcClient& client, std::string_view name,
                                                             const Publish& publish, std::uint64_t started_at_ms) {
  // Finding the name free here is no claim on it; someone may still register it before the reveal,
  // which the later steps check for.
  auto record = client.bitname_data(BitNameHash::of(name));
  if (!record) return tl::unexpected(node_error(std::move(record.error())));
  if (*record) return tl::unexpected(IdentityError::taken(std::string(name)));
  auto txid = client.reserve_bitname(name);
  if (!txid) return tl::unexpected(map_seed_error(std::move(txid.error())));
  return Registration{std::string(name), publish, Stage{Stage::Reserving{std::move(txid->text)}}, started_at_ms};
}

tl::expected<KeyRotation, IdentityError> rotate_keys(const RpcClient& client, std::string_view name, bool signing,
                                                     bool encryption, std::uint64_t started_at_ms) {
  if (!signing && !encryption) return tl::unexpected(IdentityError::message(std::string(CHOOSE_A_KEY)));
  KeyRotation job{std::string(name), {}, std::nullopt, std::nullopt, UpdateStage{UpdateStage::Pending{}},
                  started_at_ms};
  bitnames::BitNameDataUpdates updates;
  if (signing) {
    auto key = client.get_new_verifying_key();
    if (!key) return tl::unexpected(map_seed_error(std::move(key.error())));
    // The key goes into the update before it is moved into the job; in the other order the update
    // would be built from a moved-from key.
    updates.signing_pubkey = bitnames::Update<bitnames::VerifyingKey>::Set(*key);
    job.signing_key = std::move(*key);
  }
  if (encryption) {
    auto key = client.get_new_encryption_key();
    if (!key) return tl::unexpected(map_seed_error(std::move(key.error())));
    updates.encryption_pubkey = bitnames::Update<bitnames::EncryptionPubKey>::Set(*key);
    job.encryption_key = std::move(*key);
  }
  auto txid = client.update_bitname(BitNameHash::of(name), updates);
  if (!txid) return tl::unexpected(map_seed_error(std::move(txid.error())));
  // A successful call without a txid means that the wallet does not hold the name, hence the two
  // checks on one result.
  if (!*txid) return tl::unexpected(IdentityError::not_held(std::string(name)));
  job.txid = std::move((*txid)->text);
  return job;
}

tl::expected<std::optional<Registration>, IdentityError> advance_registration(const RpcClient& client,
                                                                              const Registration& job) {
  const BitNameHash hash = BitNameHash::of(job.name);
  if (const auto* reserving = std::get_if<Stage::Reserving>(&job.stage.value)) {
    return advance_reserving(client, job, *reserving, hash);
  }
  if (const auto* registering = std::get_if<Stage::Registering>(&job.stage.value)) {
    return advance_registering(client, job, *registering, hash);
  }
  return std::nullopt;
}

tl::expected<std::optional<KeyRotation>, IdentityError> advance_rotation(const RpcClient& client,
                                                                         const KeyRotation& job) {
  if (!job.is_pending()) return std::nullopt;
  auto info = client.get_transaction_info(job.txid);
  if (!info) return tl::unexpected(node_error(std::move(info.error())));
  if (!*info) return with_stage(job, UpdateStage{UpdateStage::Failed{std::string(KEY_UPDATE_DROPPED)}});
  if (!(*info)->txin) return std::nullopt;
  auto record = client.bitname_data(BitNameHash::of(job.name));
  if (!record) return tl::unexpected(node_error(std::move(record.error())));
  if (*record && publishes_keys(job, **record)) return with_stage(job, UpdateStage{UpdateStage::Done{}});
  // Unlike a registration, a mined update does not wait for a record to show: a missing record and
  // one with other keys both fail the job.
  return with_stage(job, UpdateStage{UpdateStage::Failed{std::string(KEYS_NOT_PUBLISHED)}});
}

}  // namespace vorn::core::identity
