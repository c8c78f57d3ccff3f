// What a backup costs: sealing and opening are dominated by one Argon2id run
// (64 MiB, 3 passes); the rest grows with the history.

#include <benchmark/benchmark.h>

#include <string>

#include "core/backup/backup.hpp"

namespace {

using namespace vorn::core;

backup::Bundle bundle_with(int messages) {
  backup::Bundle bundle;
  bundle.own_names = {"alice"};
  for (int i = 0; i < messages; ++i) {
    bundle.history.add("peer" + std::to_string(i % 50),
                       chat::Message{.id = std::to_string(i), .text = std::string(200, 'x'), .at_ms = 1});
  }
  return bundle;
}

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
    chat::History history = bundle.history;
    benchmark::DoNotOptimize(backup::merge(bundle, book, history, {}));
  }
}
BENCHMARK(BM_Merge)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
