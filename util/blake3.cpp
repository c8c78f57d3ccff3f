#include "util/blake3.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

// The library's own compression functions, which pick the SIMD variant of
// this CPU as its hasher does: the pieces are hashed with the very code the
// hasher runs.
extern "C" {
#include <blake3_impl.h>
}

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

// ---- The tree ----------------------------------------------------------------

constexpr std::size_t BLOCK_BYTES = BLAKE3_BLOCK_LEN;
constexpr std::size_t BLOCKS_PER_CHUNK = BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN;
// Whole chunks hashed side by side by the SIMD code at once, their chaining
// values (32 bytes each) kept on the stack.
constexpr std::size_t WIDE_CHUNKS = 64;

void copy_key(std::uint32_t cv[8]) { std::memcpy(cv, IV, sizeof IV); }

Blake3ChainingValue to_bytes(std::uint32_t cv[8]) {
  Blake3ChainingValue out{};
  store_cv_words(out.data(), cv);
  return out;
}

// One chunk of 1 to 1024 bytes, chunk number `counter`, as an inner node.
Blake3ChainingValue chunk_cv(const std::uint8_t* data, std::size_t size, std::uint64_t counter) {
  std::uint32_t cv[8];
  copy_key(cv);
  const std::size_t blocks = (size + BLOCK_BYTES - 1) / BLOCK_BYTES;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::array<std::uint8_t, BLOCK_BYTES> block{};
    const std::size_t n = std::min(BLOCK_BYTES, size - b * BLOCK_BYTES);
    std::memcpy(block.data(), data + b * BLOCK_BYTES, n);
    const auto flags = static_cast<std::uint8_t>((b == 0 ? CHUNK_START : 0) | (b + 1 == blocks ? CHUNK_END : 0));
    blake3_compress_in_place(cv, block.data(), static_cast<std::uint8_t>(n), counter, flags);
  }
  return to_bytes(cv);
}

// The node over two children; with ROOT in `flags`, the first 32 bytes of the
// root's output, which are the digest.
Blake3ChainingValue parent_cv(const Blake3ChainingValue& left, const Blake3ChainingValue& right,
                              std::uint8_t flags = 0) {
  std::array<std::uint8_t, BLOCK_BYTES> block{};
  std::memcpy(block.data(), left.data(), left.size());
  std::memcpy(block.data() + left.size(), right.data(), right.size());
  std::uint32_t cv[8];
  copy_key(cv);
  blake3_compress_in_place(cv, block.data(), BLOCK_BYTES, 0, static_cast<std::uint8_t>(PARENT | flags));
  return to_bytes(cv);
}

// A power of two of whole chunks, at most WIDE_CHUNKS: the chunks side by
// side, then each level of parents side by side.
Blake3ChainingValue wide_cv(const std::uint8_t* data, std::size_t chunks, std::uint64_t counter) {
  const std::uint8_t* inputs[WIDE_CHUNKS] = {};
  std::uint8_t values[2][WIDE_CHUNKS * BLAKE3_OUT_LEN];
  std::uint8_t* level = values[0];
  std::uint8_t* next = values[1];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = data + i * BLAKE3_CHUNK_LEN;
  blake3_hash_many(inputs, chunks, BLOCKS_PER_CHUNK, IV, counter, true, 0, CHUNK_START, CHUNK_END, level);
  for (std::size_t nodes = chunks; nodes > 1; nodes /= 2) {
    for (std::size_t i = 0; i < nodes / 2; ++i) inputs[i] = level + i * BLOCK_BYTES;
    blake3_hash_many(inputs, nodes / 2, 1, IV, 0, false, PARENT, 0, 0, next);
    std::swap(level, next);
  }
  Blake3ChainingValue out{};
  std::memcpy(out.data(), level, out.size());
  return out;
}

// The inner node over `size` bytes (at least one) whose first chunk is chunk
// number `counter`, split as the tree splits: its left side is the largest
// power of two of chunks that leaves the right side a byte at least.
Blake3ChainingValue subtree_cv(const std::uint8_t* data, std::size_t size, std::uint64_t counter) {
  if (size <= BLAKE3_CHUNK_LEN) return chunk_cv(data, size, counter);
  const std::size_t chunks = size / BLAKE3_CHUNK_LEN;
  if (size % BLAKE3_CHUNK_LEN == 0 && chunks <= WIDE_CHUNKS && std::has_single_bit(chunks)) {
    return wide_cv(data, chunks, counter);
  }
  const std::size_t left = std::bit_floor((size - 1) / BLAKE3_CHUNK_LEN) * BLAKE3_CHUNK_LEN;
  return parent_cv(subtree_cv(data, left, counter),
                   subtree_cv(data + left, size - left, counter + left / BLAKE3_CHUNK_LEN));
}

// Pieces [first, first + count) joined; all but the last of the input are
// whole, so the left side is the largest power of two of pieces short of all.
Blake3ChainingValue join(std::span<const Blake3ChainingValue> pieces, std::uint8_t flags) {
  if (pieces.size() == 1) return pieces[0];
  const std::size_t left = std::bit_floor(pieces.size() - 1);
  return parent_cv(join(pieces.first(left), 0), join(pieces.subspan(left), 0), flags);
}

}  // namespace

Blake3ChainingValue blake3_piece(ByteView piece, std::size_t piece_bytes, std::uint64_t index) {
  assert(std::has_single_bit(piece_bytes) && piece_bytes >= BLAKE3_CHUNK_LEN);
  assert(!piece.empty() && piece.size() <= piece_bytes);
  return subtree_cv(piece.data(), piece.size(), index * (piece_bytes / BLAKE3_CHUNK_LEN));
}

Blake3Digest blake3_join(std::span<const Blake3ChainingValue> pieces) {
  assert(pieces.size() >= 2);
  return join(pieces, ROOT);
}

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
