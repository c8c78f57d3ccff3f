// Checking a checksum list of 1,000,000 lines against `b3sum --check` of the
// same list, in one run: the peak resident memory and the time of each, as
// /usr/bin/time reports them for the process that does the check.
//
// The list names 1,000 small files, each 1,000 times, so that the cost is
// the list's and not the files'. Vorn's check is the one checksums_verify
// runs: the list read as a stream and the report written as JSON text as the
// files are checked; b3sum prints a line per file, sent to /dev/null. Each
// round runs ours, then b3sum; the best of the rounds is shown.
//
// Usage: checksum_list_bench [rounds]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/files/signatures.hpp"
#include "tests/app/temp_files.hpp"
#include "util/blake3.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = vorn::core::files;

constexpr std::size_t LINES = 1'000'000;
constexpr std::size_t FILES = 1'000;
constexpr std::size_t FILE_BYTES = 256;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "checksum_list_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string in_quotes(const fs::path& path) { return "'" + path.string() + "'"; }

struct Measured {
  long peak_kib = 0;
  double seconds = 0;
};

// Runs `command` under /usr/bin/time and reads its maximum resident set size
// (KiB) and elapsed seconds.
Measured measured(const std::string& command, const fs::path& dir) {
  const fs::path figures = dir / "time.txt";
  const fs::path script = dir / "command.sh";
  std::ofstream(script) << command << "\n";
  const std::string line = "/usr/bin/time -f '%M %e' -o " + in_quotes(figures) + " sh " + in_quotes(script);
  if (std::system(line.c_str()) != 0) fail("failed: " + command);
  Measured m;
  std::ifstream in(figures);
  if (!(in >> m.peak_kib >> m.seconds)) fail("no figures from /usr/bin/time");
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--check") {
    auto report = files::verify_checksums_json_text(argv[2]);
    if (!report) fail(report.error().display());
    if (report->find("\"failed\":0}") == std::string::npos) fail("a file did not check out");
    std::printf("%zu bytes of report\n", report->size());
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!fs::exists("/usr/bin/time")) fail("/usr/bin/time is missing (Debian package time)");

  const vorn::app::testing::TempDir scratch;
  const fs::path& dir = scratch.path();

  std::fprintf(stderr, "making %zu files and a list of %zu lines…\n", FILES, LINES);
  std::mt19937_64 rng(7);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < FILES; ++i) {
    std::string content(FILE_BYTES, '\0');
    for (auto& c : content) c = static_cast<char>(rng());
    const std::string name = "file-" + std::to_string(i) + ".bin";
    std::ofstream(dir / name, std::ios::binary) << content;
    lines.push_back(vorn::util::blake3_hex(content) + "  " + name + "\n");
  }
  {
    std::ofstream list(dir / "checksums.b3sums", std::ios::binary);
    for (std::size_t i = 0; i < LINES; ++i) list << lines[i % FILES];
  }
  const auto list_bytes = fs::file_size(dir / "checksums.b3sums");

  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string ours = in_quotes(self) + " --check " + in_quotes(dir / "checksums.b3sums") + " > /dev/null";
  const std::string theirs = "cd " + in_quotes(dir) + " && b3sum --check checksums.b3sums > /dev/null";
  Measured best_ours{1L << 40, 1e9};
  Measured best_theirs{1L << 40, 1e9};
  for (int round = 0; round < rounds; ++round) {
    const Measured a = measured(ours, dir);
    const Measured b = measured(theirs, dir);
    std::fprintf(stderr, "round %d: vorn %ld KiB %.2f s, b3sum %ld KiB %.2f s\n", round + 1, a.peak_kib, a.seconds,
                 b.peak_kib, b.seconds);
    best_ours = {std::min(best_ours.peak_kib, a.peak_kib), std::min(best_ours.seconds, a.seconds)};
    best_theirs = {std::min(best_theirs.peak_kib, b.peak_kib), std::min(best_theirs.seconds, b.seconds)};
  }
  std::printf("checking a list of %zu lines (%.1f MiB) naming %zu files, best of %d rounds\n", LINES,
              static_cast<double>(list_bytes) / (1 << 20), FILES, rounds);
  std::printf("%-28s %12s %10s\n", "", "peak RSS", "time");
  std::printf("%-28s %8.1f MiB %8.2f s\n", "vorn (checksums_verify)", best_ours.peak_kib / 1024.0, best_ours.seconds);
  std::printf("%-28s %8.1f MiB %8.2f s\n", "b3sum --check", best_theirs.peak_kib / 1024.0, best_theirs.seconds);
  return 0;
}
