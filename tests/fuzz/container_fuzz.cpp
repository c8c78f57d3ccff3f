// Encrypted file containers, opened in memory and streamed from a file on
// disk: both read the same bytes to the same outcome, and what the stream
// writes lands in the chosen folder, never outside it.

#include <filesystem>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "core/files/container.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace files = vorn::core::files;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path root, container, out;
  Scratch() {
    root = fs::temp_directory_path() / ("vorn-fuzz-container-" + std::to_string(::getpid()));
    out = root / "out";
    fs::create_directories(out);
    container = root / "input.bnenc";
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vorn::fuzz::FixedNode node;
  static Scratch scratch;

  auto opened = files::open_bytes(node, vorn::util::Bytes(data, data + size));

  {
    std::ofstream file(scratch.container, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto streamed = files::decrypt_file(node, scratch.container, scratch.out);
  VORN_FUZZ_CHECK(opened.has_value() == streamed.has_value());
  if (streamed) {
    VORN_FUZZ_CHECK(streamed->output_path.parent_path() == scratch.out);
    std::ifstream file(streamed->output_path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    VORN_FUZZ_CHECK(vorn::util::as_bytes(written).size() == opened->content.size());
    VORN_FUZZ_CHECK(std::equal(opened->content.begin(), opened->content.end(), written.begin()));
    VORN_FUZZ_CHECK(streamed->recipient == opened->recipient);
  }
  // Nothing else is left in the folder: no temporary file, and nothing
  // after a failure.
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(scratch.out)) {
    VORN_FUZZ_CHECK(streamed && entry.path() == streamed->output_path);
  }
  if (streamed) fs::remove(streamed->output_path, ignored);
  return 0;
}
