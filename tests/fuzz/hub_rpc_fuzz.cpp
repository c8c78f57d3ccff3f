// The hub's JSON-RPC requests, read as its HTTP route reads a request body
// and answered by the real method table over a hub in a scratch folder.
// Every answer is a JSON-RPC reply to the request's id that writes as JSON.

#include "core/profile/document.hpp"
#include "hub/hub.hpp"
#include "hub/rpc.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "tests/fuzz/fuzz_hub.hpp"
#include "util/json.hpp"

namespace json = vorn::util::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::fuzz::ScratchHub scratch("hub");
  auto body = json::parse_strict(vorn::fuzz::text(data, size), vorn::core::profile::DOCUMENT_PARSE_OPTIONS);
  if (!body) return 0;
  const auto request = vorn::hub::RpcRequest::from_json(*body);
  if (!request) return 0;

  const json::Json reply = vorn::hub::json_rpc(*scratch.hub, *request);
  VORN_FUZZ_CHECK(reply.is_object());
  VORN_FUZZ_CHECK(reply.value("jsonrpc", "") == "2.0");
  VORN_FUZZ_CHECK(reply.contains("id") && reply["id"] == request->id);
  VORN_FUZZ_CHECK(reply.contains("result") != reply.contains("error"));
  if (reply.contains("error")) {
    VORN_FUZZ_CHECK(reply["error"].is_object() && reply["error"]["code"].is_number_integer() &&
                    reply["error"]["message"].is_string());
  }
  (void)json::dump_compact(reply);
  return 0;
}
