#pragma once

// The status of one BitNames node as the node page shows it: whether the node
// answers, its block count, whether its wallet has a seed, the balance and the
// peers. One check asks the four questions at once and never fails: every
// failure lands inside the record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "app/dispatch/command_error.hpp"
#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/records.hpp"
#include "util/json.hpp"

namespace vorn::app {

// One query's answer or the reason it has none, so that a failed query shows
// its own reason while the rest of the status stands. Written as {"ok": T} or
// {"err": {"kind", "message"[, "data"]}}.
template <class T>
using Field = tl::expected<T, CommandError>;

struct NodeStatus {
  std::string endpoint;             // the probed client's endpoint text
  std::uint64_t checked_at_ms = 0;  // when every query had finished
  bool reachable = false;           // false only when the node cannot be talked to at all
  std::optional<CommandError> error;  // the failure of the block-count query
  std::optional<std::uint32_t> block_count;
  std::optional<bool> has_seed;
  std::optional<Field<bitnames::Balance>> balance;
  std::optional<Field<std::vector<bitnames::Peer>>> peers;
};

// Every key always present (absent values as null), in the order of the
// fields above.
void to_json(util::json::OrderedJson& json, const NodeStatus& status);

// Asks `client` for its block count, whether its wallet has a seed, its
// balance and its peers, all four at once, and waits for every answer (none
// is cancelled or retried).
//
// A block-count query that fails because the node cannot be talked to (a bad
// endpoint, no connection, no answer in time, refused credentials) makes the
// node unreachable: the reason goes into `error` and the other answers are
// dropped, whatever they were. Otherwise the node is reachable, and each
// failed query shows its own reason: the block count's in `error`, the
// balance's and the peers' in their err variants; a failed seed query gives
// no has_seed.
NodeStatus probe(const bitnames::RpcClient& client);

}  // namespace vorn::app
