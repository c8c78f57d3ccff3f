#pragma once

// The hub's JSON-RPC 2.0 endpoint: eleven methods for profile documents,
// the hub's description, mailboxes, endpoint records and channel posts.
//
// Every outcome is a reply object: a result, or an error with the code
// -32601 (no such method), -32602 (a parameter missing or of the wrong type)
// or -1 (a check refused the request, or the node, a store or a fetch
// failed). Methods and parameters are checked before anything else is
// touched. Replies are value trees whose objects keep their keys in byte
// order, so every object of a reply is written with sorted keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/budget.hpp"
#include "hub/hub.hpp"
#include "util/json.hpp"

namespace vorn::hub {

inline constexpr std::int64_t METHOD_NOT_FOUND = -32601;
inline constexpr std::int64_t INVALID_PARAMS = -32602;
inline constexpr std::int64_t REFUSED = -1;

// Why a document asked for by its commitment is not served.
inline constexpr std::string_view NOT_HOSTED = "no document with that commitment is hosted here";

// One request: {"id", "method", "params"} with other members ignored, or the
// array [id, method, params].
struct RpcRequest {
  util::json::Json id;  // null when absent
  std::string method;
  util::json::Json params;  // null when absent
  // Whom the request counts against (source_key of the client's address);
  // not part of the JSON, set by the HTTP layer.
  std::string source;

  // None when the value is not a request record: neither an object nor an
  // array, an array of more than three elements, or a method that is
  // missing or no text. (Members given twice are refused by the reader.)
  static std::optional<RpcRequest> from_json(const util::json::Json& body);
  // The same, taking the id and params out of the body instead of copying.
  static std::optional<RpcRequest> from_json(util::json::Json&& body);
};

// The parameter at `position` of array params or named `name` in object
// params; nullptr when absent, null, or when the params are neither.
const util::json::Json* param(const util::json::Json& params, std::size_t position, std::string_view name);

// {"id", "jsonrpc": "2.0", "result"}
util::json::Json rpc_ok(util::json::Json id, util::json::Json result);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
util::json::Json rpc_err(util::json::Json id, std::int64_t code, std::string message);

// An unknown method's name as its error text shows it: cut after
// MAX_SHOWN_METHOD_BYTES (at a character's start) and marked with "…".
inline constexpr std::size_t MAX_SHOWN_METHOD_BYTES = 64;
std::string shown_method(std::string_view method);

// A reply as it goes out: the text of `head`, `result` and `tail` one after
// another (a result written as text sits between the other two; otherwise
// the whole reply is `head`).
struct RpcReply {
  std::string head;
  std::string result;
  std::string tail;
  std::size_t size() const { return head.size() + result.size() + tail.size(); }
};

// Answers one request. May call the node and other servers; takes the
// document store's lock only around its own lookups and stores. With a
// hold on the bytes in flight, a method whose answer may be large (a
// mailbox's envelopes) first takes room for it there, and answers busy when
// none comes within BUDGET_WAIT.
RpcReply json_rpc_reply(Hub& hub, const RpcRequest& request, ByteBudget::Hold* hold = nullptr);

// The same reply as a value.
util::json::Json json_rpc(Hub& hub, const RpcRequest& request);

}  // namespace vorn::hub
