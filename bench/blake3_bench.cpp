/*
 * Measures hashing speed over the same 256 MiB of pseudo-random bytes, once from memory and once
 * through a file. Both benchmarks take their data from input() and report bytes processed, so
 * their rates can be compared directly.
 */
#include "util/blake3.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

constexpr std::size_t INPUT_SIZE = std::size_t{256} << 20;  // 256 MiB

// The data is built on the first call and kept until exit. The library may call a benchmark
// function several times while it settles on an iteration count, and the fixed seed gives every
// run the same bytes.
const vorn::util::Bytes& input() {
  static const vorn::util::Bytes data = [] {
    vorn::util::Bytes out(INPUT_SIZE);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t word = rng();
      for (int b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return out;
  }();
  return data;
}

void BM_Blake3Memory(benchmark::State& state) {
  const auto& data = input();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::util::blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Blake3Memory)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Hashes a 256 MiB file that sits in the page cache after the first pass.
void BM_Blake3File(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("vorn-blake3-bench-" + std::to_string(std::random_device{}()) + ".bin");
  {
    const auto& data = input();
    // The stream lives only in this block, so it is closed and its buffer written out before
    // hashing starts.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) {
      state.SkipWithError("could not write the temporary file");
      return;
    }
  }
  for (auto _ : state) {
    auto digest = vorn::util::blake3_file(path);
    if (!digest) {
      // SkipWithError does not leave a range-based loop by itself, so the break is needed. The
      // file is still removed afterwards.
      state.SkipWithError(digest.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*digest);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(INPUT_SIZE));
}
BENCHMARK(BM_Blake3File)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
