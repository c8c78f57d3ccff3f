// BLAKE3 checksum lists: the text is read as a list and the list written
// again reads back the same, and every name it lists is looked up as one
// file name (no folders, no "." or ".."). A list of one line (more start
// hashing threads, which are slow to start under the sanitizers) or one
// that does not read is also checked in a scratch folder that holds one
// file, with another beside the folder: the line has its outcome, and it is
// "ok" only for the digest of a file in that folder.

#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "core/files/files.hpp"
#include "core/files/signatures.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/blake3.hpp"

namespace fs = std::filesystem;
namespace files = vorn::core::files;

namespace {

struct ChecksumScratch {
  fs::path root;
  ChecksumScratch() {
    // In memory where the system has such a folder: writing the list again
    // for every input costs the disk's journal otherwise.
    std::error_code ignored;
    const fs::path base = fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm") : fs::temp_directory_path();
    root = base / ("vorn-fuzz-checksums-" + std::to_string(::getpid()));
    fs::create_directories(root / "inner");
    std::ofstream(root / "inner" / "a.txt", std::ios::binary) << "first file\n";
    // Beside the folder the list is checked in, out of its reach.
    std::ofstream(root / "b.txt", std::ios::binary) << "second file\n";
  }
  ~ChecksumScratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ChecksumScratch scratch;
  static const std::string first = vorn::util::blake3_hex(std::string_view("first file\n"));
  static const std::string second = vorn::util::blake3_hex(std::string_view("second file\n"));
  const std::string_view text = vorn::fuzz::text(data, size);

  const auto lines = files::read_checksum_list(text);
  if (lines) {
    const std::string written = files::write_checksum_list(*lines);
    const auto again = files::read_checksum_list(written);
    VORN_FUZZ_CHECK(again && *again == *lines);
    VORN_FUZZ_CHECK(files::write_checksum_list(*again) == written);
    for (const auto& line : *lines) {
      const fs::path looked_up(files::sanitize_name(line.file_name));
      VORN_FUZZ_CHECK(!looked_up.empty() && !looked_up.has_parent_path() && looked_up != "." && looked_up != "..");
    }
    if (lines->size() > 1) return 0;
  }

  const fs::path list = scratch.root / "inner" / "list.b3sums";
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const auto report = files::verify_checksums(list);
  VORN_FUZZ_CHECK(report.has_value() == lines.has_value());
  if (!report) return 0;
  VORN_FUZZ_CHECK(report->checked.size() == lines->size());
  VORN_FUZZ_CHECK(report->ok + report->failed == lines->size());
  const std::string own = vorn::util::blake3_hex(text);
  for (std::size_t i = 0; i < lines->size(); ++i) {
    // The name as listed, or its hand-written reading (trimmed, without the
    // carriage return of a CR LF end) when that found the file.
    const std::string& listed = (*lines)[i].file_name;
    const std::string& reported = report->checked[i].file_name;
    VORN_FUZZ_CHECK(reported == listed || (report->checked[i].outcome != files::CheckOutcome::Missing &&
                                           listed.find(reported) != std::string::npos));
    if (report->checked[i].outcome == files::CheckOutcome::Ok) {
      VORN_FUZZ_CHECK((*lines)[i].blake3 == first || (*lines)[i].blake3 == own);
      VORN_FUZZ_CHECK((*lines)[i].blake3 != second);
    }
  }
  (void)vorn::util::json::dump_compact(report->to_json());
  return 0;
}
