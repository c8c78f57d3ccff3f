// The unlock command through a real vorn-bridge, on a folder whose chat
// history holds 1,000 and 100,000 messages, beside the same unlock on a
// folder with no history, in turns: each round starts a bridge on each
// folder (locked, as a start with a lock set is), waits until it reports
// itself locked, times one unlock over HTTP and stops it. Every folder's lock
// costs the same key derivation, so the unlock with no history is the
// yardstick: the history's own cost is the difference. Beside each time,
// the bridge's processor time meanwhile, and the last round's page faults
// (on a shared machine those two say more than the clock).
//
// The history is spread over 50 conversations, each message about 100
// characters of text with an id as the chat service makes them, as in
// history_bench. Targets: at 100,000 messages at most 0.5 s over the empty
// folder; at 1,000 nothing measurable (under 20 ms) over it.
//
// Usage: unlock_bench [rounds [vorn-bridge]] (by default the bridge of this
// build)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/all.hpp"
#include "bench/history_messages.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/secrets/keychain.hpp"
#include "app/state/state.hpp"
#include "core/chat/history.hpp"
#include "tests/support/bridge_app.hpp"
#include "tests/support/fake_node.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::core::chat::History;

using vorn::bench::make_message;
using vorn::bench::peer_of;
constexpr const char* PASSPHRASE = "correct horse battery staple";
constexpr const char* TOKEN = "unlock-bench-token";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "unlock_bench: %s\n", what.c_str());
  std::exit(1);
}


// A folder whose history holds `size` messages, pointed at the node, with
// the app lock set.
void prepare(const fs::path& dir, std::size_t size, const std::string& node_url) {
  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  auto state = vorn::app::AppState::load(dir / "config", dir / "data", keychain);
  state->install_keychain(state->open_keychain());
  vorn::app::settings::NodeSettings node;
  node.url = node_url;
  if (!state->save_node_settings(node, std::nullopt)) fail("cannot point the state at the node");
  if (size > 0) {
    const auto filled = state->with_history([&](History& history) {
      for (std::size_t n = 0; n < size; ++n) history.add(peer_of(n), make_message(n));
    });
    if (!filled) fail("cannot fill the history: " + filled.error().message);
    state->fold_journals();
  }
  vorn::app::Dispatcher dispatcher{vorn::app::commands::all(), vorn::app::CommandContext{state}, 1};
  const std::string args = std::string(R"({"passphrase":")") + PASSPHRASE + "\"}";
  const auto set = dispatcher.invoke_sync("lock_set", args);
  if (set.outcome != vorn::app::Reply::Outcome::resolved) fail("lock_set failed: " + set.body);
}

struct Usage {
  double cpu = 0;           // processor seconds, all threads
  unsigned long long faults = 0;  // minor page faults
};

// What `pid` has used so far.
Usage usage_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command's name, which ends with the last ')'.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0, faults = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 10) faults = std::stoull(field);
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return {static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK)), faults};
}

struct Unlock {
  double wall = 0;  // the command's answer
  double cpu = 0;   // the bridge's processor time meanwhile
  unsigned long long faults = 0;  // and its page faults
};

// Starts a bridge on the folder, waits until it is locked, and times one
// unlock.
Unlock unlock_once(const fs::path& program, const fs::path& dir) {
  vorn::testing::BridgeApp bridge({.program = program,
                                   .dir = dir,
                                   .token = TOKEN,
                                   .args = {"--memory-keychain", "--chat-listen", "127.0.0.1:0"},
                                   .env = {}});
  if (!bridge.started()) fail("the bridge did not start: " + bridge.log());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto status = bridge.call("lock_status");
    if (status.ok() && status.json().value("state", "") == "locked") break;
    if (std::chrono::steady_clock::now() > deadline) fail("the bridge never reported itself locked: " + status.text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Let the start's own work (the chat endpoint, the first mail round)
  // settle, so that it does not weigh on the unlock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Usage before = usage_of(bridge.pid());
  const auto start = std::chrono::steady_clock::now();
  const auto answer = bridge.call("unlock", {{"passphrase", PASSPHRASE}}, std::chrono::seconds(60));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const Usage after = usage_of(bridge.pid());
  const Unlock took{wall, after.cpu - before.cpu, after.faults - before.faults};
  if (!answer.ok() || answer.json().value("state", "") != "unlocked") fail("unlock failed: " + answer.text());
  if (!bridge.stop()) fail("the bridge did not stop");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 50) : 3;
  const fs::path program = argc > 2 ? fs::path(argv[2])
                                    : fs::canonical("/proc/self/exe").parent_path().parent_path() / "app" / "vorn-bridge";
  if (!fs::exists(program)) fail("no vorn-bridge beside the benchmarks: " + program.string());
  const fs::path root = fs::temp_directory_path() / ("vorn-unlock-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  const vorn::testing::FakeNode node;
  const std::vector<std::size_t> sizes = {0, 1000, 100000};
  for (const std::size_t size : sizes) prepare(root / std::to_string(size), size, node.url());

  std::printf("unlock through vorn-bridge, milliseconds, %d rounds in turns; beside each, the bridge's processor time "
              "meanwhile\n",
              rounds);
  std::printf("%6s %15s %15s %9s %15s %9s\n", "round", "empty (cpu)", "1000 (cpu)", "over", "100000 (cpu)", "over");
  std::vector<double> over_small, over_large;
  std::vector<unsigned long long> faults(sizes.size());
  for (int round = 0; round < rounds; ++round) {
    std::vector<Unlock> took;
    for (const std::size_t size : sizes) took.push_back(unlock_once(program, root / std::to_string(size)));
    for (std::size_t i = 0; i < sizes.size(); ++i) faults[i] = took[i].faults;
    over_small.push_back(took[1].wall - took[0].wall);
    over_large.push_back(took[2].wall - took[0].wall);
    std::printf("%6d %8.1f (%4.0f) %8.1f (%4.0f) %+9.1f %8.1f (%4.0f) %+9.1f\n", round + 1, took[0].wall * 1e3,
                took[0].cpu * 1e3, took[1].wall * 1e3, took[1].cpu * 1e3, over_small.back() * 1e3, took[2].wall * 1e3,
                took[2].cpu * 1e3, over_large.back() * 1e3);
  }
  std::sort(over_small.begin(), over_small.end());
  std::sort(over_large.begin(), over_large.end());
  const double small = over_small[over_small.size() / 2];
  const double large = over_large[over_large.size() / 2];
  std::printf("page faults of the last round's unlocks: empty %llu, 1000 %llu, 100000 %llu\n", faults[0], faults[1],
              faults[2]);
  std::printf("median over the empty folder: 1,000 messages %+.1f ms (target under 20 ms), 100,000 messages %+.1f ms "
              "(target under 500 ms)\n",
              small * 1e3, large * 1e3);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return small <= 0.020 && large <= 0.5 ? 0 : 2;
}
