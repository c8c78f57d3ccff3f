#include "util/blake3.hpp"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace vorn::util {

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

std::string to_hex(const Blake3Digest& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

// Closes a descriptor on every path out of blake3_file.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(ByteView data) {
  if (!data.empty()) blake3_hasher_update(&state_, data.data(), data.size());
}

void Blake3Hasher::update(std::string_view data) { update(as_bytes(data)); }

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest digest{};
  blake3_hasher_finalize(&state_, digest.data(), digest.size());
  return digest;
}

Blake3Digest blake3(ByteView data) {
  Blake3Hasher hasher;
  hasher.update(data);
  return hasher.finalize();
}

Blake3Digest blake3(std::string_view data) { return blake3(as_bytes(data)); }

std::string blake3_hex(ByteView data) { return to_hex(blake3(data)); }

std::string blake3_hex(std::string_view data) { return to_hex(blake3(data)); }

tl::expected<Blake3Digest, std::error_code> blake3_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes) {
  FileDescriptor file;
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));

  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(READ_CHUNK);
  Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer.get(), READ_CHUNK);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    const auto got = static_cast<std::uint64_t>(n);
    if (got > max_bytes - total) return tl::unexpected(std::make_error_code(std::errc::file_too_large));
    total += got;
    hasher.update(ByteView(buffer.get(), static_cast<std::size_t>(n)));
  }
  return hasher.finalize();
}

}  // namespace vorn::util
