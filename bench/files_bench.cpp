// Checksum lists and file encryption against the usual outside tools, on the
// same files side by side:
//   - a checksum list over 1 GiB of files (16 × 64 MiB) against
//     `b3sum --num-threads 1`;
//   - encrypting and decrypting a file just under the 256 MiB limit against
//     `age` with a recipient key from age-keygen (no passphrase).
// Files are warm in the page cache after the first pass, for every tool alike.
// Vorn's encrypted and decrypted files are synced to disk; age's are not.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/files/container.hpp"
#include "core/files/signatures.hpp"
#include "tests/support/local_wallet.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = vorn::core::files;

constexpr std::size_t LIST_FILES = 16;
constexpr std::size_t LIST_FILE_BYTES = std::size_t{64} << 20;
constexpr std::size_t BIG_FILE_BYTES = files::MAX_FILE_BYTES - 4096;

void write_random(const fs::path& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  for (std::size_t written = 0; written < size;) {
    for (auto& word : block) word = rng();
    const std::size_t n = std::min(size - written, block.size() * sizeof(std::uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The files every benchmark works on, made once and removed at exit.
struct Workspace {
  fs::path dir;
  std::vector<fs::path> list_files;
  fs::path big_file;
  fs::path out_dir;
  fs::path age_key;
  std::string age_recipient;

  Workspace() {
    std::string pattern = (fs::temp_directory_path() / "vorn-files-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    fs::create_directory(dir / "list");
    for (std::size_t i = 0; i < LIST_FILES; ++i) {
      list_files.push_back(dir / "list" / ("part-" + std::to_string(i) + ".bin"));
      write_random(list_files.back(), LIST_FILE_BYTES, i + 1);
    }
    big_file = dir / "big.bin";
    write_random(big_file, BIG_FILE_BYTES, 99);
    out_dir = dir / "out";
    fs::create_directory(out_dir);

    age_key = dir / "age-key.txt";
    if (shell("age-keygen -o " + quoted(age_key) + " 2>/dev/null") != 0) std::abort();
    FILE* pipe = ::popen(("age-keygen -y " + quoted(age_key)).c_str(), "r");
    char line[256] = {};
    if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) std::abort();
    ::pclose(pipe);
    age_recipient = line;
    while (!age_recipient.empty() && std::isspace(static_cast<unsigned char>(age_recipient.back()))) {
      age_recipient.pop_back();
    }
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void clear_out() {
    for (const auto& entry : fs::directory_iterator(out_dir)) fs::remove(entry.path());
  }
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

struct Wallets {
  std::shared_ptr<vorn::testing::LocalChain> chain = std::make_shared<vorn::testing::LocalChain>();
  vorn::testing::LocalWallet sender{chain};
  vorn::testing::LocalWallet receiver{chain};
  Wallets() {
    sender.register_name("alice");
    receiver.register_name("bob");
  }
};

Wallets& wallets() {
  static Wallets w;
  return w;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration));
}

// ---- Checksum lists ----------------------------------------------------------------

void BM_ChecksumsCreate(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    auto made = files::create_checksums(w.list_files, w.out_dir / "checksums.b3sums");
    if (!made) state.SkipWithError(made.error().display().c_str());
  }
  set_bytes(state, LIST_FILES * LIST_FILE_BYTES);
}
BENCHMARK(BM_ChecksumsCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_B3sumOneThread(benchmark::State& state) {
  auto& w = workspace();
  std::string command = "cd " + quoted(w.dir / "list") + " && b3sum --num-threads 1";
  for (const auto& path : w.list_files) command += " " + path.filename().string();
  command += " > " + quoted(w.out_dir / "b3sum.b3sums");
  for (auto _ : state) {
    if (shell(command) != 0) state.SkipWithError("b3sum failed");
  }
  set_bytes(state, LIST_FILES * LIST_FILE_BYTES);
}
BENCHMARK(BM_B3sumOneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- File encryption ---------------------------------------------------------------

void BM_FileEncrypt(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    auto sealed = files::encrypt_file(wallets().sender, "bob", w.big_file, "alice");
    if (!sealed) {
      state.SkipWithError(sealed.error().display().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove(sealed->output_path);
    state.ResumeTiming();
  }
  set_bytes(state, BIG_FILE_BYTES);
}
BENCHMARK(BM_FileEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FileDecrypt(benchmark::State& state) {
  auto& w = workspace();
  auto sealed = files::encrypt_file(wallets().sender, "bob", w.big_file, "alice");
  if (!sealed) {
    state.SkipWithError(sealed.error().display().c_str());
    return;
  }
  state.counters["container_bytes"] = static_cast<double>(fs::file_size(sealed->output_path));
  for (auto _ : state) {
    auto opened = files::decrypt_file(wallets().receiver, sealed->output_path, w.out_dir);
    if (!opened || !opened->verification || !opened->verification->content_matches) {
      state.SkipWithError(opened ? "the signature did not match" : opened.error().display().c_str());
      break;
    }
    state.PauseTiming();
    w.clear_out();
    state.ResumeTiming();
  }
  fs::remove(sealed->output_path);
  set_bytes(state, BIG_FILE_BYTES);
}
BENCHMARK(BM_FileDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AgeEncrypt(benchmark::State& state) {
  auto& w = workspace();
  const fs::path out = w.out_dir / "big.bin.age";
  const std::string command = "age -r " + w.age_recipient + " -o " + quoted(out) + " " + quoted(w.big_file);
  for (auto _ : state) {
    if (shell(command) != 0) state.SkipWithError("age failed");
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  set_bytes(state, BIG_FILE_BYTES);
}
BENCHMARK(BM_AgeEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AgeDecrypt(benchmark::State& state) {
  auto& w = workspace();
  const fs::path sealed = w.dir / "big.bin.age";
  if (shell("age -r " + w.age_recipient + " -o " + quoted(sealed) + " " + quoted(w.big_file)) != 0) {
    state.SkipWithError("age failed");
    return;
  }
  const std::string command = "age -d -i " + quoted(w.age_key) + " -o " + quoted(w.out_dir / "big.bin") + " " +
                              quoted(sealed);
  for (auto _ : state) {
    if (shell(command) != 0) state.SkipWithError("age failed");
    state.PauseTiming();
    w.clear_out();
    state.ResumeTiming();
  }
  fs::remove(sealed);
  set_bytes(state, BIG_FILE_BYTES);
}
BENCHMARK(BM_AgeDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
