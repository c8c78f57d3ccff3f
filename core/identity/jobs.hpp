#pragma once

// The node work of the name jobs: starting a registration, rotating a name's
// keys, and the step that carries a pending registration or key rotation one
// stage further. Every key comes from the node's wallet; nothing here holds a
// private key, takes a lock or stores a job: the callers keep the records.

#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/identity/error.hpp"
#include "core/identity/name_jobs.hpp"
#include "core/identity/publish.hpp"

namespace vorn::core::identity {

// The reasons of failed jobs, shown to the user as they stand.
inline constexpr std::string_view RESERVATION_DROPPED = "The node dropped the reservation. Try again.";
inline constexpr std::string_view REGISTRATION_DROPPED = "The node dropped the registration. Try again.";
inline constexpr std::string_view KEY_UPDATE_DROPPED = "The node dropped the key update. Try again.";
inline constexpr std::string_view KEYS_NOT_PUBLISHED =
    "The update was mined, but the name doesn't publish the new keys.";
// "Someone registered `{name}` first."
std::string someone_registered_first(std::string_view name);

// Reserves a cleaned name: fails with Taken when the node has a record of it
// (a failed query stays the node error), then has the node reserve it (its
// refusal explained by map_seed_error). Gives the new job, reserving.
tl::expected<Registration, IdentityError> start_registration(const bitnames::RpcClient& client,
                                                             std::string_view name, const Publish& publish,
                                                             std::uint64_t started_at_ms);

// Publishes fresh keys for a cleaned name the wallet holds: at least one of
// the two must be asked for (else a Message, before any node call); the
// signing key is fetched before the encryption key, then the update is
// submitted with every other field retained. A name no output of the wallet
// holds fails with NotHeld, and the fetched keys go nowhere. Node failures
// are explained by map_seed_error. Gives the new job, pending.
tl::expected<KeyRotation, IdentityError> rotate_keys(const bitnames::RpcClient& client, std::string_view name,
                                                     bool signing, bool encryption, std::uint64_t started_at_ms);

// One step of a pending registration: its next record, or nullopt while it
// stays as it is. A finished job never changes.
//
// A reservation mined while the name is free is revealed with the keys its
// `publish` asks for. The user's own registration is never taken for
// someone else's: before a taken name fails the job, the wallet's outputs
// are asked whether one holds the name (a reveal sent before a crash kept it
// from being stored); if one does, the job is done once the name's record
// shows, and stays as it is until then.
tl::expected<std::optional<Registration>, IdentityError> advance_registration(const bitnames::RpcClient& client,
                                                                              const Registration& job);

// One step of a pending key rotation: done once mined with every key it
// carries published (compared as text), failed when the node forgot the
// update or the name does not publish them; nullopt while unconfirmed.
tl::expected<std::optional<KeyRotation>, IdentityError> advance_rotation(const bitnames::RpcClient& client,
                                                                         const KeyRotation& job);

}  // namespace vorn::core::identity
