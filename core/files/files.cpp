#include "core/files/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/armor/armor.hpp"
#include "core/files/stream.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace vorn::core::files {
namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

struct OpenFile {
  Fd fd;
  std::uint64_t reported_size = 0;
};

// Opens a regular file for reading and refuses one whose size is above the
// limit before a byte is read.
tl::expected<OpenFile, FileError> open_for_reading(const fs::path& path, std::uint64_t limit) {
  if (util::holds_nul(path.native())) {
    return tl::unexpected(FileError::read(display_path(path), std::make_error_code(std::errc::invalid_argument)));
  }
  // Opened without blocking so that a FIFO nobody writes to can't hang the
  // open; reading blocks as usual once the flag is cleared.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return tl::unexpected(FileError::read(display_path(path), last_error()));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return tl::unexpected(FileError::read(display_path(path), last_error()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(FileError::read(display_path(path), last_error()));
  // A FIFO, a device or a socket could block a read forever or never end.
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(FileError{FileError::Read{display_path(path), "it is not a regular file",
                                                    std::make_error_code(std::errc::invalid_argument)}});
  }
  OpenFile file{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
  if (file.reported_size > limit) {
    return tl::unexpected(FileError::too_large(display_path(path), file.reported_size, limit));
  }
  return file;
}

// read() retrying on EINTR; -1 with errno set on failure.
ssize_t read_some(int fd, std::uint8_t* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// ---- Path components ------------------------------------------------------------
//
// The final component as the usual path rules see it: trailing separators and
// "." components are skipped; there is none when the last remaining component
// is "..", a lone "." or the root.
struct Final {
  std::string parent;  // everything before the component, as it stands
  std::string name;    // the component's bytes
};

std::optional<Final> final_component(const std::string& text) {
  std::size_t end = text.size();
  for (;;) {
    while (end > 0 && text[end - 1] == '/') --end;
    const bool dot = end > 0 && text[end - 1] == '.' && (end == 1 || text[end - 2] == '/');
    if (!dot || end == 1) break;
    --end;  // a "/." component: skip it and the separators before it
  }
  const std::size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string name = text.substr(start, end - start);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return Final{text.substr(0, start), std::move(name)};
}

// Stem and extension of a final component: split at its last dot, unless that
// dot is the first character (".env" has no extension); ".." has none.
std::pair<std::string, std::optional<std::string>> split_extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The path, then "stem (2).ext" … "stem (999).ext" beside it.
class Candidates {
 public:
  explicit Candidates(const fs::path& path) : path_(path) {
    if (auto final = final_component(path.native())) {
      parent_ = std::move(final->parent);
      auto [stem, extension] = split_extension(final->name);
      stem_ = lossy_utf8(stem);
      if (extension) suffix_ = "." + lossy_utf8(*extension);
    } else {
      parent_ = path.native();
      if (!parent_.empty() && parent_.back() != '/') parent_ += '/';
    }
  }

  // 1 is the path itself, 2 to 999 the numbered names.
  fs::path at(int n) const {
    if (n == 1) return path_;
    return fs::path(parent_ + stem_ + " (" + std::to_string(n) + ")" + suffix_);
  }

  static constexpr int LAST = 999;

 private:
  fs::path path_;
  std::string parent_;
  std::string stem_;
  std::string suffix_;
};

FileError no_free_name(const fs::path& path) {
  return FileError::write(display_path(path), "it exists, and so do the numbered names up to (999) beside it");
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// ---- Reading and writing -------------------------------------------------------

tl::expected<util::Bytes, FileError> read(const fs::path& path, std::uint64_t limit) {
  auto file = open_for_reading(path, limit);
  if (!file) return tl::unexpected(std::move(file.error()));

  // One byte more than the file should hold, so that its end is seen without
  // growing the buffer, and one more than the limit at most, to see it passed.
  const std::uint64_t cap = limit < std::numeric_limits<std::uint64_t>::max() ? limit + 1 : limit;
  util::Bytes out(static_cast<std::size_t>(std::min(file->reported_size + 1, cap)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == out.size()) {
      const std::uint64_t grown = std::max<std::uint64_t>(2 * out.size(), 64 * 1024);
      out.resize(static_cast<std::size_t>(std::min(grown, cap)));
    }
    const ssize_t n = read_some(file->fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) return tl::unexpected(FileError::read(display_path(path), last_error()));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > limit) return tl::unexpected(FileError::too_large(display_path(path), filled, limit));
  }
  out.resize(filled);
  return out;
}

tl::expected<FileDigest, FileError> digest_file(const fs::path& path, std::uint64_t limit) {
  ChunkBuffer buffer;
  return digest_file(path, limit, buffer);
}

tl::expected<FileDigest, FileError> digest_file(const fs::path& path, std::uint64_t limit, ChunkBuffer& buffer) {
  auto file = SourceFile::open(path, limit);
  if (!file) return tl::unexpected(std::move(file.error()));

  util::Blake3Hasher hasher;
  for (;;) {
    auto n = file->read(buffer.span());
    if (!n) return tl::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(util::ByteView(buffer.data(), *n));
  }
  return FileDigest{util::hex_encode(hasher.finalize()), file->bytes_read()};
}

namespace {

// The temporary files this module makes: ".vorn-", 16 lowercase hexadecimal
// digits, ".tmp".
constexpr std::string_view TEMP_PREFIX = ".vorn-";
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_DIGITS = 16;

fs::path new_temp_path(const fs::path& folder) {
  return folder / (std::string(TEMP_PREFIX) + util::hex_encode(util::random_array<TEMP_DIGITS / 2>()) +
                   std::string(TEMP_SUFFIX));
}

// The folders whose leftovers this process has already removed (an earlier
// process's leftovers are there once; this process removes its own). When it
// grows past its bound it starts again, which costs only a second look.
constexpr std::size_t MAX_CLEANED_FOLDERS = 4096;
std::mutex cleaned_mutex;
std::vector<std::string> cleaned_folders;

void remove_leftovers_once(const fs::path& folder) {
  {
    std::lock_guard lock(cleaned_mutex);
    if (std::find(cleaned_folders.begin(), cleaned_folders.end(), folder.native()) != cleaned_folders.end()) return;
    if (cleaned_folders.size() >= MAX_CLEANED_FOLDERS) cleaned_folders.clear();
    cleaned_folders.push_back(folder.native());
  }
  util::remove_stale_temporaries(folder, is_temp_name);
}

}  // namespace

bool is_temp_name(std::string_view name) noexcept {
  if (name.size() != TEMP_PREFIX.size() + TEMP_DIGITS + TEMP_SUFFIX.size()) return false;
  if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return false;
  const std::string_view digits = name.substr(TEMP_PREFIX.size(), TEMP_DIGITS);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

tl::expected<void, FileError> write(const fs::path& path, util::ByteView bytes, mode_t mode) {
  const fs::path folder = path.parent_path();
  const auto failed = [&](std::error_code code) { return tl::unexpected(FileError::write(display_path(path), code)); };
  if (util::holds_nul(path.native())) return failed(std::make_error_code(std::errc::invalid_argument));
  // Only a regular file is replaced: a link, a FIFO or a device there stays.
  struct stat there {};
  if (::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode)) {
    return tl::unexpected(FileError::write(display_path(path), "it is not a regular file"));
  }

  // A name of our own making, so that no file of the user's is ever taken for
  // the temporary one.
  remove_leftovers_once(folder);
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    temp = new_temp_path(folder);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return failed(last_error());
  }
  if (fd < 0) return failed(std::make_error_code(std::errc::file_exists));
  Fd file(fd);

  const auto abandon = [&] {
    const auto code = last_error();
    ::unlink(temp.c_str());
    return failed(code);
  };
  if (!util::write_all(file.get(), util::as_chars(bytes)) || !util::fsync_retrying(file.get()) || file.close() != 0) {
    return abandon();
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon();
  util::sync_folder(folder);
  return {};
}

tl::expected<void, FileError> write(const fs::path& path, std::string_view bytes, mode_t mode) {
  return write(path, util::as_bytes(bytes), mode);
}

tl::expected<fs::path, FileError> write_new(const fs::path& path, util::ByteView bytes, mode_t mode) {
  auto file = NewFile::create(path.parent_path(), mode);
  if (!file) return tl::unexpected(write_failure(path, file.error()));
  file->append(bytes);
  return file->commit(path);
}

// ---- Streaming -------------------------------------------------------------------

tl::expected<SourceFile, FileError> SourceFile::open(const fs::path& path, std::uint64_t limit) {
  auto file = open_for_reading(path, limit);
  if (!file) return tl::unexpected(std::move(file.error()));
  // The kernel reads ahead further for a file read from start to end.
  (void)::posix_fadvise(file->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return SourceFile(file->fd.release(), path, limit);
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      limit_(other.limit_),
      read_(other.read_) {}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<std::size_t, FileError> SourceFile::read(std::span<std::uint8_t> into) {
  // Never more than one byte past the limit, to see it passed.
  const std::uint64_t cap = limit_ < std::numeric_limits<std::uint64_t>::max() ? limit_ + 1 : limit_;
  std::size_t filled = 0;
  while (filled < into.size() && read_ < cap) {
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - filled, cap - read_));
    const ssize_t n = read_some(fd_, into.data() + filled, wanted);
    if (n < 0) return tl::unexpected(FileError::read(display_path(path_), last_error()));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    read_ += static_cast<std::uint64_t>(n);
  }
  if (read_ > limit_) return tl::unexpected(FileError::too_large(display_path(path_), read_, limit_));
  return filled;
}

tl::expected<void, FileError> SourceFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) return tl::unexpected(FileError::read(display_path(path_), last_error()));
  read_ = 0;
  return {};
}

tl::expected<FileDigest, FileError> SourceFile::digest(unsigned threads) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return tl::unexpected(FileError::read(display_path(path_), last_error()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (threads > 1 && size > CHUNK_BYTES && size <= limit_) {
    auto digest = digest_pieces(size, threads);
    if (!digest) return tl::unexpected(std::move(digest.error()));
    if (*digest) {
      read_ = size;
      return FileDigest{util::hex_encode(**digest), size};
    }
  }

  if (auto rewound = rewind(); !rewound) return tl::unexpected(std::move(rewound.error()));
  ChunkBuffer buffer;
  util::Blake3Hasher hasher;
  for (;;) {
    auto n = read(buffer.span());
    if (!n) return tl::unexpected(std::move(n.error()));
    if (*n == 0) break;
    hasher.update(util::ByteView(buffer.data(), *n));
  }
  return FileDigest{util::hex_encode(hasher.finalize()), read_};
}

tl::expected<std::optional<util::Blake3Digest>, FileError> SourceFile::digest_pieces(std::uint64_t size,
                                                                                   unsigned threads) {
  const std::size_t count = static_cast<std::size_t>((size + CHUNK_BYTES - 1) / CHUNK_BYTES);
  std::vector<util::Blake3ChainingValue> pieces(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::error_code failure;  // under the mutex
  bool changed = false;     // under the mutex

  // Each thread takes the next piece not yet taken, reads it with pread() and
  // hashes it, until there are none left or one of them went wrong.
  const auto work = [&] {
    ChunkBuffer buffer;
    while (!stop.load(std::memory_order_relaxed)) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      const std::uint64_t offset = std::uint64_t{index} * CHUNK_BYTES;
      const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_BYTES, size - offset));
      std::size_t filled = 0;
      while (filled < wanted) {
        const ssize_t n = ::pread(fd_, buffer.data() + filled, wanted - filled, static_cast<off_t>(offset + filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const std::lock_guard lock(mutex);
          if (n < 0 && !failure) failure = last_error();
          if (n == 0) changed = true;
          stop = true;
          return;
        }
        filled += static_cast<std::size_t>(n);
      }
      pieces[index] = util::blake3_piece(util::ByteView(buffer.data(), wanted), CHUNK_BYTES, index);
    }
  };
  {
    std::vector<std::jthread> helpers;
    const auto helper_count = std::min<std::size_t>(threads, count) - 1;
    for (std::size_t i = 0; i < helper_count; ++i) helpers.emplace_back(work);
    work();
  }  // every piece is done here

  if (failure) return tl::unexpected(FileError::read(display_path(path_), failure));
  if (changed) return std::nullopt;
  // Nothing past the end either: a file that grew is read through again.
  std::uint8_t past_end = 0;
  ssize_t n = 0;
  do {
    n = ::pread(fd_, &past_end, 1, static_cast<off_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return tl::unexpected(FileError::read(display_path(path_), last_error()));
  if (n > 0) return std::nullopt;
  return util::blake3_join(pieces);
}

tl::expected<NewFile, std::error_code> NewFile::create(const fs::path& folder, mode_t mode) {
  if (util::holds_nul(folder.native())) return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A name of our own making, hidden, so that no file of the user's is ever
  // taken for it and nobody opens it half written.
  remove_leftovers_once(folder);
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path temp = new_temp_path(folder);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return NewFile(fd, std::move(temp));
    if (errno != EEXIST) return tl::unexpected(last_error());
  }
  return tl::unexpected(std::make_error_code(std::errc::file_exists));
}

NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temp_(std::exchange(other.temp_, {})),
      written_(other.written_),
      flushed_(other.flushed_),
      error_(other.error_) {}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

bool NewFile::append(util::ByteView bytes) {
  if (error_) return false;
  if (!util::write_all(fd_, util::as_chars(bytes))) {
    error_ = last_error();
    return false;
  }
  written_ += bytes.size();
  start_write_back(false);
  return true;
}

void NewFile::start_write_back(bool everything) {
  const std::uint64_t pending = written_ - flushed_;
  if (pending == 0 || (!everything && pending < CHUNK_BYTES)) return;
  // Only a start: the disk works on these pages while the next chunk is
  // prepared. fsync in commit() is what makes the file durable.
  (void)::sync_file_range(fd_, static_cast<off_t>(flushed_), static_cast<off_t>(pending), SYNC_FILE_RANGE_WRITE);
  flushed_ = written_;
}

tl::expected<fs::path, FileError> NewFile::commit(const fs::path& target) {
  const auto failed = [&](std::error_code code) {
    discard();
    return tl::unexpected(write_failure(target, code));
  };
  if (util::holds_nul(target.native())) return failed(std::make_error_code(std::errc::invalid_argument));
  if (error_) return failed(error_);
  start_write_back(true);
  if (!util::fsync_retrying(fd_)) return failed(last_error());
  if (::close(std::exchange(fd_, -1)) != 0) return failed(last_error());

  const Candidates candidates(target);
  for (int n = 1; n <= Candidates::LAST; ++n) {
    fs::path candidate = candidates.at(n);
    if (metadata_readable(candidate)) continue;
    int renamed = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system that can't rename without replacing: claim the name
      // with an empty file of our own first, then rename over that.
      const int placeholder = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (placeholder < 0 && errno == EEXIST) continue;
      if (placeholder >= 0) {
        ::close(placeholder);
        renamed = ::rename(temp_.c_str(), candidate.c_str());
        if (renamed != 0) {
          const int saved = errno;
          ::unlink(candidate.c_str());
          errno = saved;
        }
      } else {
        renamed = -1;
      }
    }
    if (renamed == 0) {
      temp_.clear();
      util::sync_folder(candidate.parent_path());
      return candidate;
    }
    // Taken since we looked, or a symbolic link (which is never followed).
    if (errno == EEXIST) continue;
    const auto code = last_error();
    discard();
    return tl::unexpected(FileError::write(display_path(candidate), code));
  }
  discard();
  return tl::unexpected(no_free_name(target));
}

namespace {

// A buffer's index and how many of its bytes are in use; `last` ends the
// stream.
struct Slot {
  std::size_t index = 0;
  std::size_t size = 0;
  bool last = false;
};

class SlotQueue {
 public:
  void push(Slot slot) {
    {
      const std::lock_guard lock(mutex_);
      slots_.push_back(slot);
    }
    ready_.notify_one();
  }
  Slot pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !slots_.empty(); });
    const Slot slot = slots_.front();
    slots_.pop_front();
    return slot;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Slot> slots_;
};

// Enough for every stage to hold one while another is on its way.
constexpr std::size_t CHUNKS_IN_FLIGHT = 4;

}  // namespace

tl::expected<void, FileError> run_chunks(const ChunkStages& stages) {
  std::vector<ChunkBuffer> buffers(CHUNKS_IN_FLIGHT);
  SlotQueue free, produced, transformed;
  for (std::size_t i = 0; i < buffers.size(); ++i) free.push(Slot{i});
  std::optional<FileError> failure;

  {
    std::jthread producer([&] {
      for (;;) {
        Slot slot = free.pop();
        auto filled = stages.produce(buffers[slot.index].span());
        if (!filled) failure = std::move(filled.error());
        slot.size = filled ? *filled : 0;
        slot.last = slot.size == 0;
        produced.push(slot);
        if (slot.last) return;
      }
    });
    std::jthread consumer;
    if (stages.consume) {
      consumer = std::jthread([&] {
        for (;;) {
          const Slot slot = transformed.pop();
          if (slot.last) return;
          stages.consume(util::ByteView(buffers[slot.index].data(), slot.size));
          free.push(slot);
        }
      });
    }
    for (;;) {
      const Slot slot = produced.pop();
      if (!slot.last) stages.transform(buffers[slot.index].span().first(slot.size));
      if (stages.consume) {
        transformed.push(slot);
      } else if (!slot.last) {
        free.push(slot);
      }
      if (slot.last) break;
    }
  }  // both threads are done here
  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

FileError write_failure(const fs::path& target, std::error_code code) {
  const auto free = free_path(target);
  return FileError::write(display_path(free ? *free : target), code);
}

// ---- Names ---------------------------------------------------------------------

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    std::size_t j = i + 1;
    bool valid = needed > 0;
    for (std::size_t k = 0; valid && k < needed; ++k, ++j) {
      const unsigned char lo = k == 0 ? low : 0x80, hi = k == 0 ? high : 0xBF;
      valid = j < bytes.size() && byte(j) >= lo && byte(j) <= hi;
      if (!valid) break;
    }
    if (valid) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for the longest start of a sequence that went wrong
      j = std::max(j, i + 1);
    }
    i = j;
  }
  return out;
}

std::string display_path(const fs::path& path) {
  std::string shown = lossy_utf8(path.native());
  // No file name holds a NUL, so "\0" for one misnames no file.
  for (std::size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2)) {
    shown.replace(at, 1, "\\0");
  }
  return shown;
}

std::string file_name(const fs::path& path) {
  auto final = final_component(path.native());
  return final ? lossy_utf8(final->name) : std::string();
}

fs::path with_extra_extension(const fs::path& path, std::string_view extension) {
  if (auto final = final_component(path.native())) {
    return fs::path(final->parent + final->name + "." + std::string(extension));
  }
  return path / ("." + std::string(extension));
}

std::string sanitize_name(std::string_view stored) {
  const std::size_t separator = stored.find_last_of("/\\");
  const std::string piece = lossy_utf8(separator == std::string_view::npos ? stored : stored.substr(separator + 1));

  std::string kept;
  kept.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    // piece is valid UTF-8 now; C1 controls are the two-byte forms C2 80 to C2 9F.
    const auto lead = static_cast<unsigned char>(piece[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = lead;
    if (length == 2) c = (char32_t{lead} & 0x1F) << 6 | (static_cast<unsigned char>(piece[i + 1]) & 0x3F);
    if (!is_control(c)) kept.append(piece, i, length);
    i += length;
  }
  const std::string_view name = util::trim(kept);
  if (name.empty() || name == "." || name == "..") return "decrypted";
  return std::string(name);
}

tl::expected<fs::path, FileError> free_path(const fs::path& path) {
  const Candidates candidates(path);
  for (int n = 1; n <= Candidates::LAST; ++n) {
    fs::path candidate = candidates.at(n);
    if (!metadata_readable(candidate)) return candidate;
  }
  return tl::unexpected(no_free_name(path));
}

// ---- Digests, Base64, signatures -----------------------------------------------

std::string blake3_hex(util::ByteView bytes) { return util::blake3_hex(bytes); }

std::string base64_encode(util::ByteView bytes) { return util::base64_encode(bytes); }

std::optional<util::Bytes> base64_decode(std::string_view text) {
  auto decoded = util::base64_decode(util::trim(text));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string signed_payload(std::string_view digest) { return "vorn file v1\nblake3:" + std::string(digest); }

std::string extract_signature(std::string_view armored) {
  auto parsed = armor::parse(armored);
  if (!parsed) return {};
  if (const auto* signed_message = std::get_if<armor::SignedMessage>(&*parsed)) return signed_message->signature;
  return {};
}

}  // namespace vorn::core::files
