// What a backup costs: sealing and opening are dominated by one Argon2id run
// (64 MiB, 3 passes); the rest grows with the history. The import rows run
// the whole vault_import command into a fresh app each round: a backup of
// 100,000 blocked names and one of 100,000 own names: one key derivation
// each, and what grows with the names.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/secrets/keychain.hpp"
#include "app/state/state.hpp"
#include "core/backup/backup.hpp"
#include "util/json.hpp"

namespace {

using namespace vorn::core;

// Spreads the messages over 50 peers with i % 50, so 10,000 messages give 200 per peer and
// 2,000,000 bytes of text in all. The ids are distinct, while every message has the same time.
backup::Bundle bundle_with(int messages) {
  backup::Bundle bundle;
  bundle.own_names = {"alice"};
  for (int i = 0; i < messages; ++i) {
    bundle.history.add("peer" + std::to_string(i % 50),
                       chat::Message{.id = std::to_string(i), .text = std::string(200, 'x'), .at_ms = 1});
  }
  return bundle;
}

// The bundle is built before the loop, so only sealing is timed. The row with 0 messages shows the
// fixed cost, and its distance from the 10,000 row is what the history adds.
void BM_Seal(benchmark::State& state) {
  const auto bundle = bundle_with(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(backup::seal(bundle, "a benchmark passphrase"));
}
BENCHMARK(BM_Seal)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_Open(benchmark::State& state) {
  const auto file = backup::seal(bundle_with(static_cast<int>(state.range(0))), "a benchmark passphrase").value();
  for (auto _ : state) benchmark::DoNotOptimize(backup::open(file, "a benchmark passphrase"));
}
BENCHMARK(BM_Open)->Arg(0)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State& state) {
  const auto bundle = bundle_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    identity::AddressBook book;
    // Each pass starts from a new copy, so one merge cannot affect the next. The copy is inside
    // the timed loop and counts in the result. Because it equals the bundle's own history, the
    // merge meets only messages that are already there.
    chat::History history = bundle.history;
    benchmark::DoNotOptimize(backup::merge(bundle, book, history, {}));
  }
}
BENCHMARK(BM_Merge)->Arg(10'000)->Unit(benchmark::kMillisecond);

namespace fs = std::filesystem;

constexpr const char* PASSPHRASE = "a benchmark passphrase";

// A backup file of `count` blocked names, or of `count` own names.
fs::path backup_file(const fs::path& folder, bool own_names, int count) {
  backup::Bundle bundle;
  for (int i = 0; i < count; ++i) {
    std::string name = "name number " + std::to_string(i);
    if (own_names) {
      bundle.own_names.push_back(std::move(name));
    } else {
      bundle.contacts.block(name);
    }
  }
  const auto sealed = backup::seal(bundle, PASSPHRASE).value();
  const fs::path path = folder / (own_names ? "own-names.vornbak" : "blocked.vornbak");
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before its path is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed.data()),
                                              static_cast<std::streamsize>(sealed.size()));
  return path;
}

// Writes one backup file, then imports it into a new app on each round. Only the vault_import
// command runs with the clock on; loading the app, installing the keychain and building the
// dispatcher happen while timing is paused.
void import_into_fresh_apps(benchmark::State& state, bool own_names) {
  const fs::path root = fs::temp_directory_path() / ("vorn-backup-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const fs::path file = backup_file(root, own_names, static_cast<int>(state.range(0)));
  const std::string args = vorn::util::json::Json{{"path", file.string()}, {"passphrase", PASSPHRASE}}.dump();
  std::unique_ptr<vorn::app::Dispatcher> dispatcher;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Destroys the previous round's dispatcher while the clock is stopped, so its teardown is not
    // counted.
    dispatcher.reset();
    // Rounds use the folders 0, 1, 2 and so on under the root. With a shared folder, a later
    // import would find the names that an earlier one had stored.
    const fs::path home = root / std::to_string(round++);
    auto app = vorn::app::AppState::load(home / "config", home / "data",
                                         std::make_shared<vorn::app::secrets::MemoryKeychain>());
    app->install_keychain(app->open_keychain());
    dispatcher = std::make_unique<vorn::app::Dispatcher>(vorn::app::commands::all(), vorn::app::CommandContext{app}, 1);
    state.ResumeTiming();
    const auto reply = dispatcher->invoke_sync("vault_import", args);
    if (reply.outcome != vorn::app::Reply::Outcome::resolved) state.SkipWithError(reply.body.c_str());
  }
  // The last dispatcher must go before its folders are deleted below.
  dispatcher.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void BM_ImportBlockedContacts(benchmark::State& state) { import_into_fresh_apps(state, false); }
// The count is fixed at three because each round needs its own app and a full import. Real time is
// reported because CPU time would leave out any time this thread spends waiting for the command.
BENCHMARK(BM_ImportBlockedContacts)->Arg(100'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ImportOwnNames(benchmark::State& state) { import_into_fresh_apps(state, true); }
BENCHMARK(BM_ImportOwnNames)->Arg(100'000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
