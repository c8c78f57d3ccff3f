/*
 * Checks the BLAKE3 functions against fixed digests and then against one another. The known
 * answers tie blake3() and blake3_hex() to literal values; the streaming, piecewise and file tests
 * then take blake3() of the same bytes as their expected result, so they prove agreement and lean
 * on the known answers for correctness. Most inputs come from pattern(), which makes a failure
 * repeatable. The file tests write their input into a TempDir that lives as long as the test, and
 * also pin the size cap and the error codes.
 */
#include "util/blake3.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using vorn::util::Blake3Hasher;
using vorn::util::blake3;
using vorn::util::blake3_file;
using vorn::util::blake3_hex;
using vorn::util::Bytes;

// The input pattern of the official BLAKE3 test vectors: byte i is i % 251.
Bytes pattern(std::size_t length) {
  Bytes out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

// Formats a digest without calling blake3_hex, so the tests can compare the raw digest and the
// library's own hex form separately. The high nibble goes first: 0xaf gives 'a', then 'f'.
std::string hex(const vorn::util::Blake3Digest& d) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

// Owns a scratch directory for one test. Cleanup sits in the destructor, so it also runs when a
// failed ASSERT returns from the test early.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The random suffix keeps test processes that run at the same time out of each other's
    // directories.
    path_ = std::filesystem::temp_directory_path() / ("vorn-blake3-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const Bytes& data) {
  // Binary mode matters because the pattern contains bytes 10 and 13, which a text stream may
  // translate on some platforms. The stream closes when the function returns, so the data is
  // flushed before a test hashes the file.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

TEST(Blake3, KnownAnswers) {
  EXPECT_EQ(blake3_hex(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_EQ(blake3_hex(std::string_view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");

  struct Case {
    std::size_t length;
    const char* digest;
  };
  // 1025 bytes spans two chunks; 100 KiB takes the wide SIMD paths.
  for (const Case& c : {Case{1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
                        Case{102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"}}) {
    const Bytes input = pattern(c.length);
    EXPECT_EQ(blake3_hex(input), c.digest) << "length " << c.length;
    EXPECT_EQ(hex(blake3(input)), c.digest) << "length " << c.length;
  }
}

TEST(Blake3, StreamingMatchesOneShot) {
  const Bytes input = pattern(102400);
  // Piece sizes that fall on and off the 64-byte block and 1 KiB chunk edges.
  for (std::size_t piece : {1u, 63u, 64u, 1000u, 1024u, 4097u, 65536u}) {
    Blake3Hasher hasher;
    for (std::size_t at = 0; at < input.size(); at += piece) {
      // The last piece is cut to what remains: with pieces of 1000, the 102400 bytes go in as 102
      // full pieces and one of 400.
      hasher.update(vorn::util::ByteView(input).subspan(at, std::min(piece, input.size() - at)));
    }
    EXPECT_EQ(hasher.finalize(), blake3(input)) << "piece " << piece;
  }

  Blake3Hasher hasher;
  hasher.update(std::string_view("a"));
  EXPECT_EQ(hasher.finalize(), blake3(std::string_view("a")));
  hasher.update(std::string_view("bc"));  // finalize() does not end the stream
  EXPECT_EQ(hex(hasher.finalize()), blake3_hex(std::string_view("abc")));
}

TEST(Blake3Pieces, JoinedPiecesGiveTheHashersDigest) {
  constexpr std::size_t KIB = 1024, MIB = 1024 * KIB;
  // Sizes on and off the chunk edges, odd and power-of-two chunk counts, and
  // last pieces from one byte to whole.
  const std::size_t sizes[] = {1025,        2047,           2048,    2049,      3 * KIB,       5 * KIB + 1,
                               7 * KIB,     33 * KIB - 1,   64 * KIB, 64 * KIB + 1, 65 * KIB - 1,  100 * KIB,
                               MIB,         MIB + 1,        3 * MIB + 17, 4 * MIB, 4 * MIB + KIB, 6 * MIB - 1};
  const Bytes input = pattern(6 * MIB);
  for (std::size_t piece_bytes : {KIB, 2 * KIB, 4 * KIB, 64 * KIB, 128 * KIB, MIB}) {
    for (std::size_t size : sizes) {
      // Joining needs at least two pieces, so a size that fits in one is skipped: 1025 runs with 1
      // KiB pieces but not with 2 KiB ones.
      if (size <= piece_bytes) continue;
      const vorn::util::ByteView whole = vorn::util::ByteView(input).first(size);
      // Rounds up so that a short tail gets its own piece: 2049 bytes in 1 KiB pieces give (2049 +
      // 1023) / 1024 = 3, the last holding one byte.
      std::vector<vorn::util::Blake3ChainingValue> pieces((size + piece_bytes - 1) / piece_bytes);
      // Last piece first: each stands on its own.
      for (std::size_t i = pieces.size(); i-- > 0;) {
        // The index goes in with the data because BLAKE3 mixes a chunk's position into its
        // chaining value; equal bytes at another index give another value.
        pieces[i] = vorn::util::blake3_piece(whole.subspan(i * piece_bytes, std::min(piece_bytes, size - i * piece_bytes)),
                                             piece_bytes, i);
      }
      EXPECT_EQ(vorn::util::blake3_join(pieces), blake3(whole)) << "size " << size << ", pieces of " << piece_bytes;
    }
  }
}

TEST(Blake3File, HashesTheContentsWithinTheCap) {
  TempDir dir;
  const Bytes input = pattern(200 * 1024 + 7);  // several read chunks and a short tail
  const auto file = dir.path() / "data.bin";
  write_file(file, input);

  const auto digest = blake3_file(file);
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  EXPECT_EQ(*digest, blake3(input));

  // The cap is inclusive: a file of exactly that many bytes is still hashed.
  const auto at_cap = blake3_file(file, input.size());
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(*at_cap, blake3(input));

  const auto empty_file = dir.path() / "empty.bin";
  write_file(empty_file, {});
  // A cap of 0 is a real limit, not "no limit", and an empty file meets it.
  const auto empty = blake3_file(empty_file, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, blake3(std::string_view()));
}

TEST(Blake3File, Errors) {
  TempDir dir;
  const auto file = dir.path() / "data.bin";
  write_file(file, pattern(70000));

  // One byte below the file's 70000, the closest cap that must refuse it.
  const auto over = blake3_file(file, 69999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), std::errc::file_too_large);

  const auto missing = blake3_file(dir.path() / "missing.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  const auto folder = blake3_file(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);
}

}  // namespace
