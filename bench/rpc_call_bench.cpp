// One JSON-RPC round trip over loopback against the scripted server, from
// one thread and from several threads sharing one client.

#include <benchmark/benchmark.h>

#include "bitnames-rpc/client.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace {

vorn::testing::ScriptedHttpServer& server() {
  static vorn::testing::ScriptedHttpServer instance;
  // Initialising a static runs this once even when several benchmark threads arrive together; the
  // others wait until the handler is set.
  static const bool ready = [] {
    instance.set_handler([](const vorn::testing::HttpRequest&) {
      // The id stays 1 while the client's own ids count up; the client reads only the result and
      // error members, so the mismatch does no harm.
      return vorn::testing::HttpReply::json(R"({"jsonrpc":"2.0","id":1,"result":812345})");
    });
    return true;
  }();
  (void)ready;
  return instance;
}

std::shared_ptr<bitnames::RpcClient> shared_client() {
  static const auto client = *bitnames::RpcClient::create(*bitnames::ClientConfig::create(server().url()));
  return client;
}

void BM_RpcCall(benchmark::State& state) {
  const auto client = shared_client();
  for (auto _ : state) {
    auto count = client->call<std::uint32_t>("getblockcount", bitnames::Json::array());
    if (!count) state.SkipWithError(count.error().display().c_str());
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations());
}
// Measured in wall time, since a call also waits on the socket, which processor time leaves out.
BENCHMARK(BM_RpcCall)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
