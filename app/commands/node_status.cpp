/*
 * Asks a node four questions at once and gathers the answers into one status record with a JSON
 * form. probe starts three queries in the background, asks for the block count on the calling
 * thread, and collects all the answers before judging any. The block-count answer alone decides
 * whether the node is reachable. Balance and peers then keep their own answer or error, the error
 * converted to a command error.
 */
#include "app/commands/node_status.hpp"

#include <functional>
#include <utility>

#include "app/commands/concurrent.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "util/time.hpp"

namespace vorn::app {

namespace {

using commands::start;
using util::json::OrderedJson;

template <class T>
OrderedJson field_json(const Field<T>& field) {
  OrderedJson json = OrderedJson::object();
  if (field) {
    json["ok"] = OrderedJson(*field);
  } else {
    json["err"] = field.error().to_json();
  }
  return json;
}

template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The failures that mean the node could not be talked to at all.
bool is_connection_failure(const bitnames::Error& error) {
  using E = bitnames::Error;
  return error.is<E::InvalidEndpoint>() || error.is<E::Unreachable>() ||
         error.is<E::Timeout>() || error.is<E::Unauthorized>();
}

template <class T>
Field<T> as_field(tl::expected<T, bitnames::Error> answer) {
  // Only the error side is converted; a good answer passes through, so the field gets a value
  // either way.
  return std::move(answer).map_error(as_command_error);
}

}  // namespace

void to_json(OrderedJson& json, const NodeStatus& status) {
  json = OrderedJson::object();
  json["endpoint"] = status.endpoint;
  json["checked_at_ms"] = status.checked_at_ms;
  json["reachable"] = status.reachable;
  json["error"] = to_json_or_null(status.error);
  json["block_count"] = optional_json(status.block_count);
  json["has_seed"] = optional_json(status.has_seed);
  // Three cases: null when no answer was recorded, as for an unreachable node, otherwise `ok` or
  // `err` from field_json.
  json["balance"] = status.balance ? field_json(*status.balance) : OrderedJson(nullptr);
  json["peers"] = status.peers ? field_json(*status.peers) : OrderedJson(nullptr);
}

NodeStatus probe(const bitnames::RpcClient& client) {
  // The futures are waited for before `client` can go away: every one is
  // read below, and a future from std::async joins its thread when dropped.
  auto seed = start([&client] { return client.wallet_has_seed(); });
  auto balance = start([&client] { return client.balance(); });
  auto peers = start([&client] { return client.list_peers(); });
  // Asked after the other three have been started, so the waits overlap; asking it first would add
  // its whole duration to the check.
  auto block_count = client.getblockcount();
  auto seed_answer = seed.get();
  auto balance_answer = balance.get();
  auto peers_answer = peers.get();

  NodeStatus status;
  status.checked_at_ms = util::now_ms();
  status.endpoint = client.endpoint_text();

  // Returning here leaves seed, balance and peers unset, so they are written as null.
  if (!block_count && is_connection_failure(block_count.error())) {
    status.reachable = false;
    status.error = to_command_error(block_count.error());
    return status;
  }

  status.reachable = true;
  if (block_count) {
    status.block_count = *block_count;
  } else {
    // Any other failure leaves the node reachable, with `error` set and `block_count` empty.
    status.error = to_command_error(block_count.error());
  }
  if (seed_answer) status.has_seed = *seed_answer;
  status.balance = as_field(std::move(balance_answer));
  status.peers = as_field(std::move(peers_answer));
  return status;
}

}  // namespace vorn::app
