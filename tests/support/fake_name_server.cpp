/*
 * Answers JSON-RPC requests for profile documents out of a map keyed by commitment, and can take
 * signed documents into that map. Each HTTP request reaches `answer`, which parses it strictly and
 * picks a reply by method; publications go on to `publish`, which asks the attached node for the
 * name's key and for a verdict before `host` stores the document. The request lists are not kept
 * here but rebuilt from the HTTP server's own record on every call. One mutex guards the
 * documents, the latest commitment, the node pointer and the fault, since tests and server threads
 * both use them.
 */
#include "tests/support/fake_name_server.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "bitnames-rpc/types.hpp"
#include "core/profile/document.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"

namespace vorn::testing {

using util::json::Json;

namespace {

// The same number as BAD_SIGNATURE; a client can tell the two apart only by the method it called
// or by the message.
constexpr std::int64_t NOT_HELD = -1;
constexpr std::int64_t BAD_SIGNATURE = -1;
constexpr std::int64_t REFUSED = -32000;

// `value_text` goes in unquoted and unescaped, so it must already be JSON text: a string has to
// pass through `dump_compact` first. The doubled braces are how fmt writes a single one.
std::string reply_text(const Json& id, std::string_view member, const std::string& value_text) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"{}":{}}})", util::json::dump_compact(id), member, value_text);
}

HttpReply error_reply(const Json& id, std::int64_t code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  return HttpReply::json(reply_text(id, "error", util::json::dump_compact(error)));
}

// The request's parameter: the first element of an array, the member
// "bytes" of an object; null when there is none.
Json parameter_of(const Json& request) {
  const auto params = request.find("params");
  if (params == request.end()) return nullptr;
  if (params->is_array()) return params->empty() ? Json(nullptr) : params->front();
  if (params->is_object()) {
    const auto bytes = params->find("bytes");
    return bytes == params->end() ? Json(nullptr) : *bytes;
  }
  return nullptr;
}

// Null stands for both a body that does not parse and JSON that is no object, so a batch array
// counts as unreadable too.
Json parsed_request(const HttpRequest& request) {
  auto parsed = util::json::parse_strict(request.body, core::profile::DOCUMENT_PARSE_OPTIONS);
  return parsed && parsed->is_object() ? *parsed : Json(nullptr);
}

// Takes the null of `parsed_request` as well. A missing or non-string method gives the empty text,
// which matches no known method and so ends in "Method not found".
std::string method_of(const Json& request) {
  const auto method = request.is_object() ? request.find("method") : request.end();
  return method != request.end() && method->is_string() ? method->get<std::string>() : std::string();
}

}  // namespace

FakeNameServer::FakeNameServer(std::optional<std::string> own_name) : own_name_(std::move(own_name)) {
  http_.set_handler([this](const HttpRequest& request) { return answer(request); });
}

std::string FakeNameServer::host(const Json& document) {
  std::string commitment = util::hex_encode(core::profile::commitment_of(document));
  host_as(commitment, document);
  return commitment;
}

// A document already held under the commitment is replaced. The key is stored as given, while
// `answer` lower-cases what it looks for, so a key with capital digits is never found by a
// "bitname_commit" request.
void FakeNameServer::host_as(const std::string& commitment, Json document) {
  const std::lock_guard lock(mutex_);
  documents_[commitment] = std::move(document);
}

std::string FakeNameServer::publish_latest(const Json& document) {
  // Called before the lock is taken: `host` locks the same mutex through `host_as`, and a
  // std::mutex must not be locked twice by one thread.
  std::string commitment = host(document);
  const std::lock_guard lock(mutex_);
  latest_ = commitment;
  return commitment;
}

std::string FakeNameServer::addr() const { return fmt::format("127.0.0.1:{}", port()); }

void FakeNameServer::accept_publications(FakeNode& node) {
  const std::lock_guard lock(mutex_);
  verifier_ = &node;
}

void FakeNameServer::set_fault(PublishFault fault) {
  const std::lock_guard lock(mutex_);
  fault_ = fault;
}

std::optional<Json> FakeNameServer::document(const std::string& commitment) const {
  const std::lock_guard lock(mutex_);
  const auto found = documents_.find(commitment);
  if (found == documents_.end()) return std::nullopt;
  return found->second;
}

std::vector<Json> FakeNameServer::requests() const {
  std::vector<Json> out;
  for (const auto& request : http_.requests()) {
    const Json parsed = parsed_request(request);
    if (parsed.is_null()) {
      out.emplace_back("(not JSON-RPC)");
    } else if (method_of(parsed) == "bitname_commit") {
      out.push_back(parameter_of(parsed));
    }
  }
  return out;
}

std::vector<std::string> FakeNameServer::methods() const {
  std::vector<std::string> out;
  // Unreadable requests add an empty text instead of being skipped, so positions match those in
  // the HTTP server's record.
  for (const auto& request : http_.requests()) out.push_back(method_of(parsed_request(request)));
  return out;
}

// Read from the record of requests, so refused publications are listed as well as accepted ones.
std::vector<Json> FakeNameServer::publications() const {
  std::vector<Json> out;
  for (const auto& request : http_.requests()) {
    const Json parsed = parsed_request(request);
    if (method_of(parsed) == "vorn_publish") out.push_back(parsed.value("params", Json(nullptr)));
  }
  return out;
}

HttpReply FakeNameServer::publish(const Json& id, const Json& params) {
  FakeNode* node = nullptr;
  PublishFault fault = PublishFault::none;
  {
    // Copies both values and lets the lock go, because `host` below takes it again and the node
    // calls need not hold up other requests.
    const std::lock_guard lock(mutex_);
    node = verifier_;
    fault = fault_;
  }
  if (node == nullptr) return error_reply(id, METHOD_NOT_FOUND, "Method not found");
  if (!params.is_array() || params.size() != 3 || !params[0].is_string() || !params[1].is_object() ||
      !params[2].is_string()) {
    return error_reply(id, INVALID_PARAMS, "expected [name, document, signature]");
  }
  // Comes after the shape check, so a malformed publication still gets INVALID_PARAMS while this
  // fault is on.
  if (fault == PublishFault::rpc_error) return error_reply(id, REFUSED, "the hub is not taking documents right now");
  const std::string name = params[0].get<std::string>();
  const Json& document = params[1];

  // The name's current signing key, as the chain has it now.
  const auto record = node->call("bitname_data", Json::array({bitnames::BitNameHash::of(name).to_hex()}));
  if (!record) return error_reply(id, INVALID_PARAMS, record.error().message);
  const auto key = record->find("signing_pubkey");
  // A name registered without a signing key has null here, which is handled like a missing field.
  if (key == record->end() || !key->is_string()) {
    return error_reply(id, BAD_SIGNATURE, fmt::format("`{}` publishes no signing key", name));
  }
  // The commitment is computed from the document received, so a signature made for a different
  // document does not verify.
  const std::string text = core::profile::publish_message(name, core::profile::commitment_of(document));
  const auto verdict = node->call("verify_signature", Json::array({params[2], key->get<std::string>(), "arbitrary", text}));
  if (!verdict) return error_reply(id, INVALID_PARAMS, verdict.error().message);
  if (*verdict != true) {
    return error_reply(id, BAD_SIGNATURE, fmt::format("the signature is not `{}`'s", name));
  }

  // Stored before the faults are applied: they change only the commitment in the answer, and the
  // document stays available under the right one.
  std::string commitment = host(document);
  if (fault == PublishFault::other_commitment) {
    commitment = std::string(64, '0');
  } else if (fault == PublishFault::capitals) {
    std::transform(commitment.begin(), commitment.end(), commitment.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return HttpReply::json(reply_text(id, "result", util::json::dump_compact(Json(commitment))));
}

HttpReply FakeNameServer::answer(const HttpRequest& request) {
  const Json parsed = parsed_request(request);
  if (parsed.is_null()) return error_reply(nullptr, -32700, "Parse error");
  const Json id = parsed.value("id", Json(nullptr));
  const std::string method = method_of(parsed);
  if (method == "vorn_resolver_info") {
    Json info = Json::object();
    info["name"] = "fake resolver";
    info["roles"] = Json::array({"resolver"});
    {
      const std::lock_guard lock(mutex_);
      if (fault_ != PublishFault::unreadable_info) info["bitname_commit_addr_v4"] = addr();
    }
    return HttpReply::json(reply_text(id, "result", util::json::dump_compact(info)));
  }
  if (method == "vorn_publish") return publish(id, parsed.value("params", Json(nullptr)));
  if (method != "bitname_commit") return error_reply(id, METHOD_NOT_FOUND, "Method not found");

  const Json parameter = parameter_of(parsed);
  // Held until the reply is built, since `found` points into the map.
  const std::lock_guard lock(mutex_);
  std::optional<std::string> wanted;
  if (parameter.is_string()) {
    // For example "0xAB12" is looked up as "ab12".
    std::string text = parameter.get<std::string>();
    if (text.starts_with("0x")) text.erase(0, 2);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    wanted = std::move(text);
  } else if (!parameter.is_null()) {
    return error_reply(id, INVALID_PARAMS, "`bytes` must be a hex string");
  } else if (!own_name_) {
    return error_reply(id, INVALID_PARAMS,
                       "this is a shared resolver: call bitname_commit with the name's on-chain commitment as `bytes`");
  } else {
    // May still be empty when nothing was published as latest; the lookup below then ends in
    // NOT_HELD, like an unknown commitment.
    wanted = latest_;
  }
  const auto found = wanted ? documents_.find(*wanted) : documents_.end();
  if (found == documents_.end()) return error_reply(id, NOT_HELD, "no document with that commitment is hosted here");
  return HttpReply::json(reply_text(id, "result", util::json::dump_compact(found->second)));
}

}  // namespace vorn::testing
