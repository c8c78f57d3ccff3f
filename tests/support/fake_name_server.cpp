#include "tests/support/fake_name_server.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "util/codecs.hpp"

namespace vorn::test {

using util::json::Json;

namespace {

constexpr std::int64_t NOT_HELD = -1;
constexpr std::int64_t INVALID_PARAMS = -32602;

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

}  // namespace

FakeNameServer::FakeNameServer(std::optional<std::string> own_name) : own_name_(std::move(own_name)) {
  http_.set_handler([this](const HttpRequest& request) { return answer(request); });
}

std::string FakeNameServer::host(const Json& document) {
  std::string commitment = util::hex_encode(core::profile::commitment_of(document));
  host_as(commitment, document);
  return commitment;
}

void FakeNameServer::host_as(const std::string& commitment, Json document) {
  const std::lock_guard lock(mutex_);
  documents_[commitment] = std::move(document);
}

std::string FakeNameServer::publish_latest(const Json& document) {
  std::string commitment = host(document);
  const std::lock_guard lock(mutex_);
  latest_ = commitment;
  return commitment;
}

std::string FakeNameServer::addr() const { return fmt::format("127.0.0.1:{}", port()); }

std::vector<Json> FakeNameServer::requests() const {
  std::vector<Json> out;
  for (const auto& request : http_.requests()) {
    const auto parsed = util::json::parse_strict(request.body);
    out.push_back(parsed && parsed->is_object() ? parameter_of(*parsed) : Json("(not JSON-RPC)"));
  }
  return out;
}

HttpReply FakeNameServer::answer(const HttpRequest& request) {
  const auto parsed = util::json::parse_strict(request.body);
  if (!parsed || !parsed->is_object()) return error_reply(nullptr, -32700, "Parse error");
  const Json id = parsed->value("id", Json(nullptr));
  if (parsed->value("method", Json(nullptr)) != "bitname_commit") return error_reply(id, -32601, "Method not found");

  const Json parameter = parameter_of(*parsed);
  const std::lock_guard lock(mutex_);
  std::optional<std::string> wanted;
  if (parameter.is_string()) {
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
    wanted = latest_;
  }
  const auto found = wanted ? documents_.find(*wanted) : documents_.end();
  if (found == documents_.end()) return error_reply(id, NOT_HELD, "no document with that commitment is hosted here");
  return HttpReply::json(reply_text(id, "result", util::json::dump_compact(found->second)));
}

}  // namespace vorn::test
