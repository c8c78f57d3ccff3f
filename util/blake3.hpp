#pragma once

#include "util/bytes.hpp"

#include <blake3.h>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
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

// Hashes a file's contents, read with read() in 64 KiB chunks. Fails with
// EFBIG as soon as more than max_bytes have been read, and with the errno of
// open()/read() otherwise.
tl::expected<Blake3Digest, std::error_code> blake3_file(const std::filesystem::path& path,
                                                        std::uint64_t max_bytes = UINT64_MAX);

}  // namespace vorn::util
