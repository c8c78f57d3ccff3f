#pragma once

// The chain inspector: `chain_inspect` gathers where the sidechain and the
// Bitcoin mainchain stand and what became of the name book's transactions,
// `chain_request_bmm` asks the node for a merge-mined block and
// `chain_transaction` tells the status of one transaction. Nothing is kept
// between calls; every failed query shows inside the snapshot while the rest
// of it stands.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

// Registers `chain_inspect`, `chain_request_bmm` and `chain_transaction`.
void register_chain(Registry& registry);

namespace chain {

// How long the enforcer may take for the whole exchange.
inline constexpr std::chrono::milliseconds ENFORCER_TIMEOUT{5'000};

// The fixed reply of `chain_request_bmm`.
inline constexpr std::string_view BMM_REQUESTED =
    "Asked for a block. It lands when a mainchain block carries the bid.";

// One chain's tip: {"height", "hash", "error"}, absent values as null.
struct ChainTip {
  std::optional<std::uint32_t> height;
  std::optional<std::string> hash;
  std::optional<std::string> error;  // why the height is missing
};
void to_json(util::json::OrderedJson& json, const ChainTip& tip);

// A job of the name book as the inspector shows it:
// {"kind", "name", "txid", "confirmed", "detail", "started_at_ms"}.
struct PendingJob {
  std::string kind;  // "registration", "key rotation" or "profile"
  std::string name;
  std::optional<std::string> txid;
  std::optional<bool> confirmed;  // in a block, known but not in one, or unknown
  std::string detail;
  std::uint64_t started_at_ms = 0;
};
void to_json(util::json::OrderedJson& json, const PendingJob& job);

// {"mainchain", "sidechain", "wealth_sats", "withdrawal_bundle",
// "bmm_inclusions", "jobs"}.
struct ChainInspect {
  ChainTip mainchain;
  ChainTip sidechain;
  std::optional<std::uint64_t> wealth_sats;
  bool withdrawal_bundle = false;
  std::vector<std::string> bmm_inclusions;
  std::vector<PendingJob> jobs;
};
void to_json(util::json::OrderedJson& json, const ChainInspect& inspect);

// The reply of `chain_transaction`: {"confirmations", "confirmed",
// "fee_sats", "txid"}.
struct TransactionStatus {
  std::optional<std::uint32_t> confirmations;
  bool confirmed = false;
  std::uint64_t fee_sats = 0;
  std::string txid;
};
void to_json(util::json::OrderedJson& json, const TransactionStatus& status);

// The mainchain tip as the enforcer at `url` (the stored text, trailing "/"
// removed) reports its height, with `hash` from the node. Any failure of
// the query gives no height and "no enforcer answered at {url}".
ChainTip mainchain_tip(std::string_view url, std::optional<std::string> hash,
                       std::chrono::milliseconds timeout = ENFORCER_TIMEOUT);

// The name book's registrations, key rotations and profile publications,
// copied under the state's lock, each with the state of its transaction
// (asked one at a time after the lock is released), newest first; equal
// start times keep registrations, rotations, profiles, each in stored order.
std::vector<PendingJob> pending_jobs(AppState& state, const bitnames::RpcClient& client);

// Whether the transaction is in a block (true) or known but not yet in one
// (false); none without a txid (nothing asked), for an unknown one and when
// the question fails.
std::optional<bool> confirmation(const bitnames::RpcClient& client, const std::optional<std::string>& txid);

// The snapshot of `chain_inspect` for this client, the enforcer asked with
// `enforcer_timeout`.
ChainInspect inspect(AppState& state, const bitnames::RpcClient& client,
                     std::chrono::milliseconds enforcer_timeout = ENFORCER_TIMEOUT);

}  // namespace chain
}  // namespace vorn::app::commands
