// The hub's JSON-RPC requests, read as its HTTP route reads a request body
// and answered by the real method table over a hub in a scratch folder. The
// hub's node is an address on loopback where nothing listens, so every
// check that asks the node fails at once and nothing leaves the machine.
// Every answer is a JSON-RPC reply to the request's id that writes as JSON.

#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "core/profile/document.hpp"
#include "hub/hub.hpp"
#include "hub/rpc.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
namespace json = vorn::util::json;

namespace {

struct Scratch {
  fs::path root;
  std::shared_ptr<vorn::hub::Hub> hub;
  Scratch() {
    root = fs::temp_directory_path() / ("vorn-fuzz-hub-" + std::to_string(::getpid()));
    fs::create_directories(root);
    auto node = bitnames::ClientConfig::create("http://127.0.0.1:1/");
    VORN_FUZZ_CHECK(node);
    node->timeout = std::chrono::milliseconds(200);
    vorn::hub::Config config{.node = *node};
    config.data_dir = root;
    config.hub_name = "fuzz";
    auto opened = vorn::hub::Hub::open(std::move(config), [] { return vorn::fuzz::HUB_NOW_MS; });
    VORN_FUZZ_CHECK(opened);
    hub = std::move(*opened);
  }
  ~Scratch() {
    hub.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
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
