// The `activity_feed` command over 100,000 names on the chain against the
// bare `RpcClient::bitnames` call on the same list, side by side in one run
// (each round runs the feed, then the bare call), best of five rounds.
//
// The fake node answers "bitnames" with a generated list: every name with a
// sequence id, both keys, an IPv4 address and a fee, as a busy chain would
// show them. Everything else the feed asks (the chain's outputs, the block
// count, the wallet history) is the fake node's real answer for a wallet that
// registered one name. The feed is the whole command through the dispatcher,
// as the front end calls it: the same "bitnames" request, the name-log sample
// with its write of namelog.json, the other node questions, the sort and cut,
// and the reply's JSON text. The first feed takes the log's first sample
// before timing starts; every later one compares all names again.
//
// Usage: activity_bench [names] [rounds]

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/secrets/keychain.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/config.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::util::json::OrderedJson;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "activity_bench: %s\n", what.c_str());
  std::exit(1);
}

double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 32 bytes that differ for every name and field.
std::array<std::uint8_t, 32> key_bytes(std::size_t name, std::uint8_t field) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(name >> (8 * i));
  bytes[31] = field;
  return bytes;
}

// The node's list of `count` names, in registration order.
OrderedJson generated_names(std::size_t count) {
  OrderedJson list = OrderedJson::array();
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "name-" + std::to_string(i);
    const auto signing = key_bytes(i, 1);
    const auto encryption = key_bytes(i, 2);
    OrderedJson record = OrderedJson::object();
    record["seq_id"] = std::to_string(i + 1);
    record["commitment"] = nullptr;
    record["socket_addr_v4"] = "203.0.113.7:4000";
    record["socket_addr_v6"] = nullptr;
    record["encryption_pubkey"] = vorn::util::bech32m_encode("bn-enc", encryption);
    record["signing_pubkey"] = vorn::util::bech32m_encode("bn-svk", signing);
    record["paymail_fee_sats"] = 1000;
    list.push_back(OrderedJson::array({bitnames::BitNameHash::of(name).to_hex(), std::move(record)}));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (count == 0 || count > 1000000) fail("the number of names must lie between 1 and 1,000,000");

  const fs::path root = fs::temp_directory_path() / ("vorn-activity-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  vorn::testing::FakeNode node;
  if (!node.seed_new_phrase() || !node.register_name("mine")) fail("cannot set up the wallet");
  node.answer_method("bitnames", generated_names(count));

  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  auto state = vorn::app::AppState::load(root / "config", root / "data", keychain);
  state->install_keychain(state->open_keychain());
  vorn::app::settings::NodeSettings settings;
  settings.url = node.url();
  if (!state->save_node_settings(settings, std::nullopt)) fail("cannot point the state at the node");
  vorn::app::Dispatcher dispatcher{vorn::app::commands::all(), vorn::app::CommandContext{state}, 1};

  auto config = bitnames::ClientConfig::create(node.url());
  if (!config) fail("cannot configure a client");
  auto client = bitnames::RpcClient::create(*config);
  if (!client) fail("cannot build a client");

  std::string reply_text;
  const auto feed = [&] {
    const auto reply = dispatcher.invoke_sync("activity_feed", "{}");
    if (reply.outcome != vorn::app::Reply::Outcome::resolved) fail("activity_feed failed: " + reply.body);
    reply_text = reply.body;
  };
  std::size_t listed = 0;
  const auto bare = [&] {
    const auto names = (*client)->bitnames();
    if (!names) fail("bitnames failed: " + names.error().display());
    listed = names->size();
  };

  feed();
  bare();
  const auto parsed = vorn::util::json::parse_strict(reply_text);
  if (!parsed || parsed->at("total_names") != count || listed != count) fail("the lists differ in length");
  std::printf("%zu names; the feed shows %zu events\n", count, parsed->at("events").size());

  double best_feed = 1e9, best_bare = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_feed = std::min(best_feed, timed(feed));
    best_bare = std::min(best_bare, timed(bare));
  }
  const std::string heading = "best of " + std::to_string(rounds) + " rounds";
  std::printf("\n%-44s %10s\n", heading.c_str(), "seconds");
  std::printf("%-44s %10.3f\n", "activity_feed (ours, whole command)", best_feed);
  std::printf("%-44s %10.3f\n", "RpcClient::bitnames on the same list", best_bare);
  std::printf("%-44s %10.2f  (target: at most 1.50)\n", "feed / bare call", best_feed / best_bare);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return best_feed <= 1.5 * best_bare ? 0 : 2;
}
