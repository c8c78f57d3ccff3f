// File encryption and checksum lists against the usual outside tools, on the
// same files, interleaved in one run (each round runs ours, then the anchor),
// best of five rounds:
//   - encrypting a file of 256 MiB less 64 KiB against `age -r` with a key
//     from age-keygen, and decrypting it against `age -d`;
//   - a checksum list over 1 GiB of files (16 × 64 MiB) against
//     `b3sum --num-threads 1`.
// Files are warm in the page cache for every tool alike. Vorn's outputs are
// synced to disk before it answers; age's and b3sum's are not.
//
// Then peak memory: a child process (this program again) encrypts and
// decrypts a file of exactly 256 MiB, and another writes the 1 GiB checksum
// list; their getrusage maximum resident set size must stay under 64 MiB. For
// scale, the same figure for a child that only starts and reports is shown.
//
// Usage: files_bench [rounds]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/files/container.hpp"
#include "core/files/signatures.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/local_wallet.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = vorn::core::files;

constexpr std::size_t LIST_FILES = 16;
constexpr std::size_t LIST_FILE_BYTES = std::size_t{64} << 20;
constexpr std::size_t BIG_FILE_BYTES = files::MAX_FILE_BYTES - (std::size_t{64} << 10);
constexpr long PEAK_LIMIT_KIB = 64 * 1024;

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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) fail("failed: " + command);
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

void clear(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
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

// Seconds taken by `work`.
double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- Peak memory ------------------------------------------------------------------------
//
// A child's maximum resident set size as getrusage reports it includes the
// memory of the process it was forked from (the kernel carries the parent's
// high-water mark over the fork and the exec). So the child is started
// through a small shell that forks it in turn, and it reports its own
// getrusage(RUSAGE_SELF) figure, into a file.

void report_peak(const fs::path& result) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::ofstream(result) << usage.ru_maxrss << "\n";
}

int child_encrypt_decrypt(const fs::path& result, const fs::path& source, const fs::path& out_dir) {
  Wallets wallets;
  auto sealed = files::encrypt_file(wallets.sender, "bob", source, "alice");
  if (!sealed) fail(sealed.error().display());
  auto opened = files::decrypt_file(wallets.receiver, sealed->output_path, out_dir);
  if (!opened) fail(opened.error().display());
  if (!opened->verification || !opened->verification->content_matches) fail("the signature did not match");
  fs::remove(sealed->output_path);
  report_peak(result);
  return 0;
}

int child_checksums(const fs::path& result, const std::vector<fs::path>& paths, const fs::path& output) {
  auto made = files::create_checksums(paths, output);
  if (!made) fail(made.error().display());
  report_peak(result);
  return 0;
}

// Runs this program again with `args` (after the result file) and gives the
// child's maximum resident set size in KiB.
long child_peak_kib(const fs::path& dir, const std::string& mode, const std::vector<std::string>& args) {
  const fs::path result = dir / "peak.txt";
  std::vector<std::string> all = {"sh", "-c", "\"$0\" \"$@\"; exit $?", fs::read_symlink("/proc/self/exe").string(),
                                  mode, result.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) fail("cannot start a child");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the child failed");
  long kib = -1;
  std::ifstream(result) >> kib;
  fs::remove(result);
  return kib;
}

// ---- The comparison ---------------------------------------------------------------------

struct Row {
  std::string work;
  std::string anchor;
  std::function<void()> ours;
  std::function<void()> theirs;
  std::function<void()> clean = [] {};
  double best_ours = 1e9;
  double best_theirs = 1e9;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--child-encrypt-decrypt") {
    return child_encrypt_decrypt(argv[2], argv[3], argv[4]);
  }
  if (argc >= 4 && std::string(argv[1]) == "--child-checksums") {
    return child_checksums(argv[2], std::vector<fs::path>(argv + 4, argv + argc), argv[3]);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const vorn::app::testing::TempDir scratch;
  const fs::path& dir = scratch.path();

  std::fprintf(stderr, "making the files…\n");
  fs::create_directory(dir / "list");
  std::vector<fs::path> list_files;
  for (std::size_t i = 0; i < LIST_FILES; ++i) {
    list_files.push_back(dir / "list" / ("part-" + std::to_string(i) + ".bin"));
    write_random(list_files.back(), LIST_FILE_BYTES, i + 1);
  }
  const fs::path big = dir / "big.bin";
  write_random(big, BIG_FILE_BYTES, 99);
  const fs::path out = dir / "out";
  fs::create_directory(out);

  const fs::path age_key = dir / "age-key.txt";
  shell("age-keygen -o " + quoted(age_key) + " 2>/dev/null");
  std::string recipient;
  {
    FILE* pipe = ::popen(("age-keygen -y " + quoted(age_key)).c_str(), "r");
    char line[256] = {};
    if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) fail("age-keygen gave no key");
    ::pclose(pipe);
    recipient = line;
    while (!recipient.empty() && std::isspace(static_cast<unsigned char>(recipient.back()))) recipient.pop_back();
  }

  Wallets wallets;
  auto sealed = files::encrypt_file(wallets.sender, "bob", big, "alice");
  if (!sealed) fail(sealed.error().display());
  const fs::path ours_sealed = dir / "sealed.bnenc";
  fs::rename(sealed->output_path, ours_sealed);
  const fs::path age_sealed = dir / "sealed.age";
  shell("age -r " + recipient + " -o " + quoted(age_sealed) + " " + quoted(big));

  std::string b3sum = "cd " + quoted(dir / "list") + " && b3sum --num-threads 1";
  for (const auto& path : list_files) b3sum += " " + path.filename().string();
  b3sum += " > " + quoted(out / "b3sum.b3sums");

  std::vector<Row> rows;
  rows.push_back(Row{
      "file_encrypt",
      "age -r",
      [&] {
        auto made = files::encrypt_file(wallets.sender, "bob", big, "alice");
        if (!made) fail(made.error().display());
      },
      [&] { shell("age -r " + recipient + " -o " + quoted(out / "big.bin.age") + " " + quoted(big)); },
  });
  rows.back().clean = [&] {
    fs::remove(dir / "big.bin.bnenc");
    clear(out);
  };
  rows.push_back(Row{
      "file_decrypt",
      "age -d",
      [&] {
        auto opened = files::decrypt_file(wallets.receiver, ours_sealed, out);
        if (!opened) fail(opened.error().display());
        if (!opened->verification || !opened->verification->content_matches) fail("the signature did not match");
      },
      [&] { shell("age -d -i " + quoted(age_key) + " -o " + quoted(out / "big.bin") + " " + quoted(age_sealed)); },
  });
  rows.back().clean = [&] { clear(out); };
  rows.push_back(Row{
      "checksums_create, 1 GiB",
      "b3sum --num-threads 1",
      [&] {
        auto made = files::create_checksums(list_files, out / "checksums.b3sums");
        if (!made) fail(made.error().display());
      },
      [&] { shell(b3sum); },
  });
  rows.back().clean = [&] { clear(out); };

  for (int round = 1; round <= rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round, rounds);
    for (auto& row : rows) {
      row.best_ours = std::min(row.best_ours, timed(row.ours));
      row.clean();
      row.best_theirs = std::min(row.best_theirs, timed(row.theirs));
      row.clean();
    }
  }

  std::printf("best of %d, interleaved; %zu-byte file, %zu × %zu-byte list\n\n", rounds, BIG_FILE_BYTES, LIST_FILES,
              LIST_FILE_BYTES);
  std::printf("%-26s %10s   %-24s %10s %8s\n", "work", "Vorn", "anchor", "anchor", "ratio");
  for (const auto& row : rows) {
    std::printf("%-26s %8.3f s   %-24s %8.3f s %7.2fx\n", row.work.c_str(), row.best_ours, row.anchor.c_str(),
                row.best_theirs, row.best_ours / row.best_theirs);
  }

  // Peak memory, each in a process of its own.
  const fs::path exact = dir / "exact.bin";
  write_random(exact, files::MAX_FILE_BYTES, 7);
  const long crypt_kib = child_peak_kib(dir, "--child-encrypt-decrypt", {exact.string(), out.string()});
  clear(out);
  std::vector<std::string> checksum_args = {(out / "checksums.b3sums").string()};
  for (const auto& path : list_files) checksum_args.push_back(path.string());
  const long sums_kib = child_peak_kib(dir, "--child-checksums", checksum_args);
  const long idle_kib = child_peak_kib(dir, "--child-checksums", {(out / "none.b3sums").string()});

  std::printf("\npeak memory (max RSS of a child process, limit %ld MiB)\n", PEAK_LIMIT_KIB / 1024);
  std::printf("%-44s %8.1f MiB  %s\n", "file_encrypt + file_decrypt, 268435456 bytes", crypt_kib / 1024.0,
              crypt_kib < PEAK_LIMIT_KIB ? "under" : "OVER");
  std::printf("%-44s %8.1f MiB  %s\n", "checksums_create, 16 × 64 MiB", sums_kib / 1024.0,
              sums_kib < PEAK_LIMIT_KIB ? "under" : "OVER");
  std::printf("%-44s %8.1f MiB\n", "(a child that only starts and reports)", idle_kib / 1024.0);
  return crypt_kib < PEAK_LIMIT_KIB && sums_kib < PEAK_LIMIT_KIB ? 0 : 2;
}
