#pragma once

// Files streamed in chunks rather than held whole: a source read in large
// pieces under a size limit, and a new file written through a hidden
// temporary file that gets its final name only once everything in it is
// right. Both keep memory constant whatever the file's size.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

#include "core/files/error.hpp"
#include "core/files/files.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace vorn::core::files {

// The size of the pieces files are read, hashed, sealed and written in: large
// enough for the vector code of BLAKE3 and the cipher and few system calls,
// small enough to stay in the processor's caches.
inline constexpr std::size_t CHUNK_BYTES = std::size_t{1} << 20;

// Threads one file is hashed on at most: enough for the pieces to come from
// the page cache about as fast as memory copies them.
inline constexpr unsigned DIGEST_THREADS = 4;

// A buffer for one chunk, reused for every piece of a file and never
// zero-filled: every byte is written before it is read.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(std::size_t size = CHUNK_BYTES)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

// A regular file opened for reading (following symbolic links) under a size
// limit.
class SourceFile {
 public:
  // Opened as read() opens: never blocking, anything but a regular file
  // refused, and one whose size is above `limit` refused before a byte is
  // read. Failures: FileError::Read, FileError::TooLarge.
  static tl::expected<SourceFile, FileError> open(const std::filesystem::path& path, std::uint64_t limit);

  SourceFile(SourceFile&& other) noexcept;
  SourceFile& operator=(SourceFile&&) = delete;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  // Fills `into` with the next bytes; fewer only at the end of the file (0
  // there). Passing the limit while reading is FileError::TooLarge with the
  // count read so far, so a file that grows can't get past it.
  tl::expected<std::size_t, FileError> read(std::span<std::uint8_t> into);

  // Back to the first byte, for a second pass.
  tl::expected<void, FileError> rewind();

  // The digest and size of the whole file, from its first byte, whatever has
  // been read before; bytes_read() is the size after. A large file is hashed
  // in pieces of CHUNK_BYTES, up to `threads` of them at once, each read
  // where it lies. A file seen changing meanwhile is read through once more
  // from its start, as read() reads, and that read gives the digest or the
  // refusal.
  tl::expected<FileDigest, FileError> digest(unsigned threads = DIGEST_THREADS);

  std::uint64_t bytes_read() const { return read_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  SourceFile(int fd, std::filesystem::path path, std::uint64_t limit)
      : fd_(fd), path_(std::move(path)), limit_(limit) {}
  // The digest of the file's first `size` bytes hashed in pieces; none when
  // the file turned out shorter or longer.
  tl::expected<std::optional<util::Blake3Digest>, FileError> digest_pieces(std::uint64_t size, unsigned threads);

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t limit_ = 0;
  std::uint64_t read_ = 0;
};

// A file being written that nobody sees yet: a hidden temporary file in the
// folder of its future name, given that name by commit() and removed by the
// destructor when it never is. Write-back to the disk starts as the chunks
// are written, so the closing fsync waits for little.
class NewFile {
 public:
  // A fresh ".vorn-<random>.tmp" in `folder` (the current folder when
  // empty), created exclusively, never through a symbolic link, with the
  // permission bits `mode` (before the umask), which the final name keeps.
  // A folder that holds a NUL is refused (EINVAL).
  static tl::expected<NewFile, std::error_code> create(const std::filesystem::path& folder, mode_t mode = 0644);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Appends the bytes. After the first failure nothing more is written and
  // the failure is kept for error().
  bool append(util::ByteView bytes);
  const std::error_code& error() const { return error_; }

  // Syncs the file, then gives it the first free name among `target`,
  // "stem (2).ext" … "stem (999).ext" (as free_path() counts), never
  // replacing anything that is there, and syncs the folder. Returns the name
  // it took. Failure (a failed append included): FileError::Write naming the
  // target, and the temporary file is gone.
  tl::expected<std::filesystem::path, FileError> commit(const std::filesystem::path& target);

 private:
  NewFile(int fd, std::filesystem::path temp) : fd_(fd), temp_(std::move(temp)) {}
  void start_write_back(bool everything);
  void discard();

  int fd_ = -1;
  std::filesystem::path temp_;
  std::uint64_t written_ = 0;
  std::uint64_t flushed_ = 0;  // write-back has been started up to here
  std::error_code error_;
};

// Chunks of a stream run through three stages at once: `produce` fills a
// buffer on a thread of its own and gives how many bytes it put there (0 at
// the end), `transform` works on them in place on the calling thread, and
// `consume`, when given, takes them on a third thread. A few buffers of
// CHUNK_BYTES are in flight, reused round and round, so reading, the work
// and writing overlap in constant memory. The first failure of `produce`
// ends the stream after the chunks before it went through every stage, and
// is returned.
struct ChunkStages {
  std::function<tl::expected<std::size_t, FileError>(std::span<std::uint8_t>)> produce;
  std::function<void(std::span<std::uint8_t>)> transform;
  std::function<void(util::ByteView)> consume;
};
tl::expected<void, FileError> run_chunks(const ChunkStages& stages);

// digest_file() through a buffer the caller reuses from file to file.
tl::expected<FileDigest, FileError> digest_file(const std::filesystem::path& path, std::uint64_t limit,
                                                ChunkBuffer& buffer);

// The error for a write to `target` that failed: named as the file would
// have been (its first free name), as the user expects to find it.
FileError write_failure(const std::filesystem::path& target, std::error_code code);

}  // namespace vorn::core::files
