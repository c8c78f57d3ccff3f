#pragma once

#include "util/bytes.hpp"

#include <blake3.h>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn::util {

// BLAKE3-256 over the reference C implementation; the library picks the
// fastest SIMD variant of this CPU at run time.
using Blake3Digest = ByteArray<32>;

Blake3Digest blake3(ByteView data);
Blake3Digest blake3(std::string_view data);

// The digest as 64 lowercase hexadecimal digits.
std::string blake3_hex(ByteView data);
std::string blake3_hex(std::string_view data);

// Incremental hashing: feeding the input in pieces gives the same digest as
// hashing it at once. finalize() does not end the stream; more input may
// follow and a later finalize() covers everything fed so far.
class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(ByteView data);
  void update(std::string_view data);
  Blake3Digest finalize() const;

 private:
  blake3_hasher state_;
};

// ---- One input hashed in pieces ----------------------------------------------
//
// BLAKE3 is a tree hash: the input is cut into chunks of 1 KiB and the digest
// is the root of a binary tree over them, whose left side always holds a whole
// power of two of chunks. Cut into pieces of one size that is a power of two
// times the chunk, an input is therefore a row of whole subtrees (all but the
// last piece) and a last one: the pieces can be hashed in any order, on
// several threads, and their chaining values joined give the digest the
// hasher gives for the whole input.

inline constexpr std::size_t BLAKE3_CHUNK_BYTES = BLAKE3_CHUNK_LEN;

using Blake3ChainingValue = ByteArray<BLAKE3_OUT_LEN>;

// The chaining value of piece number `index` of an input cut into pieces of
// `piece_bytes` (a power of two, at least BLAKE3_CHUNK_BYTES). `piece` holds
// the piece's bytes: piece_bytes of them, or 1 to piece_bytes for the last.
Blake3ChainingValue blake3_piece(ByteView piece, std::size_t piece_bytes, std::uint64_t index);

// The digest of an input of two pieces or more, from the chaining values of
// all its pieces in order.
Blake3Digest blake3_join(std::span<const Blake3ChainingValue> pieces);

// Hashes a file's contents, read with read() in 64 KiB chunks. Fails with
// EFBIG as soon as more than max_bytes have been read, and with the errno of
// open()/read() otherwise.
tl::expected<Blake3Digest, std::error_code> blake3_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = UINT64_MAX);

}  // namespace vorn::util
