// The hub's document store as it grows: for 1,000, 10,000 and 100,000
// names, each with one document of about 2 KiB, side by side in one run:
//   - opening the hub on the folder (every document read and checked) and
//     the memory it then holds, beside the documents' own bytes;
//   - one publication among them (its document, the memory change under the
//     write lock and the whole index written), median of a few, beside the
//     time of writing the index alone and of building it as an ordered JSON
//     object the way it was built before (every insertion searching the
//     keys before it; up to 10,000 names, 0 beyond);
//   - lookups by commitment per second from other threads while
//     publications run back to back, beside the same lookups with none.
//
// Usage: hub_store_bench [largest count] [publications per count]

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/profile/document.hpp"
#include "hub/hub.hpp"
#include "tests/app/temp_files.hpp"
#include "util/blake3.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::util::json::Json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Resident memory of this process, in MiB.
double resident_mib() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

Json document_of(std::size_t i) {
  return Json{{"bio", fmt::format("name {} ", i) + std::string(2000, 'x')}, {"links", Json::array({"a", "b"})}};
}

// Writes `count` documents and an index listing one under each name, as
// the store writes them; gives the documents' bytes.
std::uint64_t write_folder(const fs::path& data, std::size_t count, std::vector<std::string>& commitments) {
  fs::create_directories(data / "docs");
  std::map<std::string, std::vector<std::string>> names;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string canonical = vorn::core::profile::canonical_bytes(document_of(i));
    const std::string hex = vorn::util::blake3_hex(canonical);
    std::ofstream(data / "docs" / (hex + ".json"), std::ios::binary) << canonical;
    bytes += canonical.size();
    names[fmt::format("name{:06}", i)] = {hex};
    commitments.push_back(hex);
  }
  Json listed = Json::object();
  for (const auto& [name, list] : names) listed[name] = list;
  std::ofstream(data / "index.json", std::ios::binary) << vorn::util::json::dump_pretty(Json{{"names", listed}});
  return bytes;
}

// The index built the way it was before: an ordered object, each insertion
// searching every key before it.
double ordered_index_seconds(std::size_t count) {
  const auto start = Clock::now();
  vorn::util::json::OrderedJson listed = vorn::util::json::OrderedJson::object();
  for (std::size_t i = 0; i < count; ++i) {
    listed[fmt::format("name{:06}", i)] = std::vector<std::string>{std::string(64, 'a')};
  }
  vorn::util::json::OrderedJson index = vorn::util::json::OrderedJson::object();
  index["names"] = std::move(listed);
  const std::string text = vorn::util::json::dump_pretty(index);
  const double took = seconds_since(start);
  return text.empty() ? 0 : took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t largest = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 100000;
  const int publications = argc > 2 ? std::atoi(argv[2]) : 7;

  std::printf("%-8s %9s %9s %9s | %10s %10s %12s | %12s %12s %6s\n", "names", "open s", "held MiB", "docs MiB",
              "publish ms", "index ms", "ordered ms", "reads/s pub", "reads/s idle", "ratio");
  for (std::size_t count = 1000; count <= largest; count *= 10) {
    vorn::app::testing::TempDir dir;
    const fs::path data = dir.path() / "hub";
    std::vector<std::string> commitments;
    const std::uint64_t bytes = write_folder(data, count, commitments);

    vorn::hub::Config config{.node = *bitnames::ClientConfig::create("http://127.0.0.1:9")};
    config.data_dir = data;
    const double before = resident_mib();
    const auto opening = Clock::now();
    auto hub = vorn::hub::Hub::open(config);
    const double open_seconds = seconds_since(opening);
    if (!hub || (*hub)->store().size() != count) {
      std::fprintf(stderr, "the hub did not open with %zu documents\n", count);
      return 1;
    }
    const double held = resident_mib() - before;

    // Lookups from two threads, counted while publications run and while
    // none do, for the same time.
    std::atomic<bool> reading{true};
    std::atomic<bool> publishing{false};
    std::atomic<std::uint64_t> during{0}, idle{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        std::size_t k = static_cast<std::size_t>(r);
        while (reading.load()) {
          {
            std::shared_lock lock((*hub)->store_lock());
            if ((*hub)->store().find(commitments[k % commitments.size()]) == nullptr) std::abort();
          }
          ++(publishing.load() ? during : idle);
          k += 7;
        }
      });
    }

    std::vector<double> publish_ms;
    publishing = true;
    const auto publishing_from = Clock::now();
    for (int p = 0; p < publications; ++p) {
      const Json document = {{"bio", fmt::format("published {} ", p) + std::string(2000, 'y')}};
      const auto start = Clock::now();
      if (!(*hub)->publish("publisher", document)) return 1;
      publish_ms.push_back(seconds_since(start) * 1000);
    }
    const double publishing_seconds = seconds_since(publishing_from);
    publishing = false;
    const std::uint64_t idle_from = idle.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(publishing_seconds));
    const std::uint64_t idle_reads = idle.load() - idle_from;
    reading = false;
    for (auto& thread : readers) thread.join();
    std::sort(publish_ms.begin(), publish_ms.end());

    const auto indexing = Clock::now();
    if (!(*hub)->store().write_index()) return 1;
    const double index_ms = seconds_since(indexing) * 1000;
    // Past 10,000 names the ordered object takes tens of seconds.
    const double ordered_ms = count <= 10000 ? ordered_index_seconds(count) * 1000 : 0;

    const double during_rate = static_cast<double>(during.load()) / publishing_seconds;
    const double idle_rate = static_cast<double>(idle_reads) / publishing_seconds;
    std::printf("%-8zu %9.2f %9.0f %9.0f | %10.1f %10.1f %12.1f | %12.0f %12.0f %6.2f\n", count, open_seconds, held,
                static_cast<double>(bytes) / (1024.0 * 1024.0), publish_ms[publish_ms.size() / 2], index_ms, ordered_ms,
                during_rate, idle_rate, idle_rate > 0 ? during_rate / idle_rate : 0);
    std::fflush(stdout);
  }
  return 0;
}
