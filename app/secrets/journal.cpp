#include "app/secrets/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace vorn::app::vault {

namespace {

constexpr std::string_view MAGIC = "vorn journal v1\n";
constexpr std::size_t ID_BYTES = 16;
constexpr std::size_t NONCE_BYTES = util::XCHACHA_NONCE;
constexpr std::size_t HEADER_BYTES = MAGIC.size() + NONCE_BYTES + ID_BYTES + ID_BYTES;
constexpr std::size_t LENGTH_BYTES = 4;
constexpr std::size_t MIN_RECORD = NONCE_BYTES + util::XCHACHA_TAG;
// A journal never grows near this: it is folded long before.
constexpr std::uint64_t MAX_JOURNAL_FILE_BYTES = 4ull * 1024 * 1024 * 1024;

const std::string ZERO_ID(ID_BYTES, '\0');

// The fold size given by VORN_JOURNAL_FOLD_BYTES, a positive number of
// bytes, instead of the usual one: the tests that kill the app in the middle
// of folds make them frequent with it. Read once.
std::optional<std::uint64_t> fold_bytes_override() {
  static const std::optional<std::uint64_t> given = []() -> std::optional<std::uint64_t> {
    const char* value = std::getenv("VORN_JOURNAL_FOLD_BYTES");
    if (value == nullptr) return std::nullopt;
    const std::string_view text(value);
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (error != std::errc() || end != text.data() + text.size() || bytes == 0) return std::nullopt;
    return bytes;
  }();
  return given;
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

JournalError io_error(const std::filesystem::path& path, std::string detail, bool writing) {
  return JournalError{JournalError::Kind::Io, path, std::move(detail), writing};
}

JournalError damaged(const std::filesystem::path& path, std::string detail) {
  return JournalError{JournalError::Kind::Damaged, path, std::move(detail), false};
}

bool sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Makes a new name, a rename or a removal in the folder durable.
bool sync_folder_of(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = util::fsync_retrying(fd);
  ::close(fd);
  return synced;
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

std::string associated(std::string_view header, std::uint64_t index) {
  std::string ad(header);
  for (int i = 0; i < 8; ++i) ad.push_back(static_cast<char>((index >> (8 * i)) & 0xff));
  return ad;
}

std::string make_header(const VaultNonce& base, std::string_view id, std::string_view after) {
  std::string header(MAGIC);
  header.append(util::as_chars(base));
  header.append(id);
  header.append(after);
  return header;
}

std::string new_id() {
  const auto id = util::random_array<ID_BYTES>();
  std::string text(util::as_chars(id));
  // An all-zero id stands for "none".
  if (text == ZERO_ID) text[0] = 1;
  return text;
}

// One sealed record: its length, its nonce and the sealed text.
std::string seal_record(util::ByteView key, std::string_view header, std::uint64_t index, std::string_view text) {
  const auto nonce = util::random_array<NONCE_BYTES>();
  const std::string ad = associated(header, index);
  const util::Bytes sealed = util::xchacha_seal(key, nonce, util::as_bytes(text), util::as_bytes(ad));
  std::string record;
  record.reserve(LENGTH_BYTES + NONCE_BYTES + sealed.size());
  put_u32(record, static_cast<std::uint32_t>(NONCE_BYTES + sealed.size()));
  record.append(util::as_chars(nonce));
  record.append(util::as_chars(sealed));
  return record;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

void wipe(std::string& text) {
  util::detail::secure_zero(text.data(), text.size());
  text.clear();
}

void wipe_all(std::vector<std::string>& texts) {
  for (std::string& text : texts) wipe(text);
  texts.clear();
}

}  // namespace

std::string JournalError::display() const {
  switch (kind) {
    case Kind::Damaged: return fmt::format("the journal {} is damaged: {}", path.string(), detail);
    case Kind::Io:
      return writing ? fmt::format("cannot write {}: {}", path.string(), detail)
                     : fmt::format("cannot read {}: {}", path.string(), detail);
  }
  return path.string();
}

// What one journal file holds.
struct Journal::Segment {
  bool exists = false;
  bool usable = false;  // its header is whole
  VaultNonce base{};
  std::string id;
  std::string after;
  std::string header;
  std::vector<std::string> texts;
  std::uint64_t valid = 0;  // bytes up to the end of the last good record
  std::uint64_t size = 0;

  ~Segment() { wipe_all(texts); }
  Segment() = default;
  Segment(Segment&&) = default;
  Segment& operator=(Segment&&) = default;

  // Reads the journal at `path`; its records only when `wanted` says the
  // header belongs to what is being loaded (a journal of another vault file
  // is not opened at all).
  template <class Wanted>
  static tl::expected<Segment, JournalError> read(const std::filesystem::path& path, util::ByteView key,
                                                  Wanted&& wanted) {
    Segment segment;
    // Anything but a file in the journal's place holds no records (and
    // makes the next append fail).
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec)) return segment;
    auto loaded = util::read_file_if_exists(path, MAX_JOURNAL_FILE_BYTES);
    if (!loaded) {
      return tl::unexpected(io_error(path, loaded.error().code ? loaded.error().code.message() : loaded.error().message,
                                     false));
    }
    if (!*loaded) return segment;
    const std::string& bytes = **loaded;
    segment.exists = true;
    segment.size = bytes.size();

    const std::size_t magic_seen = std::min(bytes.size(), MAGIC.size());
    if (std::string_view(bytes).substr(0, magic_seen) != MAGIC.substr(0, magic_seen)) {
      return tl::unexpected(damaged(path, "it is not a journal"));
    }
    // A header cut short: the file was being made when the process stopped,
    // and the record written with it was never acknowledged.
    if (bytes.size() < HEADER_BYTES) return segment;

    segment.usable = true;
    segment.header = bytes.substr(0, HEADER_BYTES);
    std::copy_n(bytes.begin() + MAGIC.size(), NONCE_BYTES, segment.base.begin());
    segment.id = bytes.substr(MAGIC.size() + NONCE_BYTES, ID_BYTES);
    segment.after = bytes.substr(MAGIC.size() + NONCE_BYTES + ID_BYTES, ID_BYTES);
    if (!wanted(segment)) return segment;

    std::size_t at = HEADER_BYTES;
    std::uint64_t index = 0;
    while (at < bytes.size()) {
      const std::string_view rest = std::string_view(bytes).substr(at);
      // Too short for a length, a length running past the end, or a record
      // that does not open at the very end: the last append, cut short.
      if (rest.size() < LENGTH_BYTES) break;
      const std::uint32_t length = get_u32(rest);
      if (length > rest.size() - LENGTH_BYTES) break;
      if (length < MIN_RECORD || length > MAX_RECORD_BYTES) {
        if (all_zero(rest)) break;
        return tl::unexpected(damaged(path, fmt::format("record {} has an impossible length", index + 1)));
      }
      const std::string_view nonce = rest.substr(LENGTH_BYTES, NONCE_BYTES);
      const std::string_view sealed = rest.substr(LENGTH_BYTES + NONCE_BYTES, length - NONCE_BYTES);
      const std::string ad = associated(segment.header, index);
      auto opened = util::xchacha_open(key, util::as_bytes(nonce), util::as_bytes(sealed), util::as_bytes(ad));
      const bool last = rest.size() == LENGTH_BYTES + length;
      if (!opened) {
        if (last) break;
        return tl::unexpected(damaged(path, fmt::format("record {} does not open", index + 1)));
      }
      segment.texts.emplace_back(util::as_chars(opened->view()));
      at += LENGTH_BYTES + length;
      ++index;
    }
    segment.valid = at;
    return segment;
  }
};

std::filesystem::path Journal::path_for(const std::filesystem::path& vault_path) {
  std::filesystem::path path = vault_path;
  path.replace_extension("journal");
  return path;
}

std::filesystem::path Journal::next_path_for(const std::filesystem::path& vault_path) {
  std::filesystem::path path = path_for(vault_path);
  path += "-next";
  return path;
}

Journal::Journal(std::filesystem::path vault_path, Flush flush)
    : vault_path_(std::move(vault_path)),
      path_(path_for(vault_path_)),
      next_path_(next_path_for(vault_path_)),
      flush_(flush ? std::move(flush) : Flush(sync_data)) {}

Journal::~Journal() { close(); }

Journal::File::~File() { ::close(fd); }

void Journal::flush_failed_locked(const std::filesystem::path& path, int error) {
  // After a failed fdatasync the kernel may have dropped the dirty pages and
  // a later flush may report success without them: every record written so
  // far fails, and no later flush of this reading makes any of them durable.
  failed_ = std::max(failed_, written_);
  flush_failed_ = true;
  failure_ = io_error(path, "a flush to disk failed: " + errno_text(error), true);
  broken_ = true;
  broken_reason_ = "an earlier flush to disk failed (" + errno_text(error) +
                   "); nothing more is written until it is read again";
}

bool Journal::settle_locked() {
  if (durable_ >= written_) return true;
  if (flush_failed_) return false;
  const std::uint64_t upto = written_;
  const bool flushed = file_ && flush_(file_->fd);
  const int e = errno;
  if (flushed) {
    durable_ = upto;
  } else {
    flush_failed_locked(file_ ? file_->path : path_, file_ ? e : EBADF);
  }
  flushed_.notify_all();
  return flushed;
}

void Journal::close_locked() {
  (void)settle_locked();
  file_.reset();
  open_ = false;
  fd_is_next_ = false;
  header_.clear();
  count_ = 0;
  size_ = 0;
}

void Journal::forget_locked() {
  close_locked();
  ++epoch_;
  loaded_ = false;
  broken_ = false;
  flush_failed_ = false;
  folding_.reset();
  current_id_.clear();
  any_ = false;
  bytes_ = 0;
}

void Journal::close() {
  std::lock_guard lock(mutex_);
  forget_locked();
}

std::optional<JournalError> Journal::refusing() const {
  std::lock_guard lock(mutex_);
  if (!broken_) return std::nullopt;
  return io_error(path_, broken_reason_, true);
}

bool Journal::empty() const {
  std::lock_guard lock(mutex_);
  return !any_;
}

std::uint64_t Journal::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool Journal::wants_fold() const {
  std::lock_guard lock(mutex_);
  const std::optional<std::uint64_t> given = fold_bytes_override();
  const std::uint64_t fold_at = given ? *given : std::max<std::uint64_t>(MIN_FOLD_BYTES, base_bytes_ / 8);
  return any_ && !folding_ && !broken_ && bytes_ >= fold_at;
}

tl::expected<std::vector<std::string>, JournalError> Journal::load(util::ByteView key,
                                                                   const std::optional<VaultNonce>& base,
                                                                   std::uint64_t base_bytes) {
  std::lock_guard lock(mutex_);
  forget_locked();

  const VaultNonce on = base.value_or(VaultNonce{});
  auto current = Segment::read(path_, key, [&](const Segment& segment) { return segment.base == on; });
  if (!current) return tl::unexpected(std::move(current.error()));
  auto next = Segment::read(next_path_, key, [&](const Segment& segment) {
    return segment.base == on || (current->usable && current->base == on && segment.after == current->id);
  });
  if (!next) return tl::unexpected(std::move(next.error()));

  const bool current_applies = current->usable && current->base == on;
  // The next journal of a fold whose new vault file is in place: the
  // current one was folded into it already.
  const bool next_alone = next->usable && next->base == on;
  // The next journal of a fold cut short before its vault file was in
  // place: it continues the current one.
  const bool next_follows = !next_alone && next->usable && current_applies && next->after == current->id;

  base_ = on;
  base_bytes_ = base_bytes;
  std::vector<std::string> texts;
  if (next_alone) {
    texts = std::move(next->texts);
  } else if (current_applies) {
    texts = std::move(current->texts);
    if (next_follows) {
      for (std::string& text : next->texts) texts.push_back(std::move(text));
    }
  }

  // Leave one journal on the base, holding exactly these records.
  std::vector<std::string> copies;
  if (next_follows) {
    copies.reserve(texts.size());
    for (const std::string& text : texts) copies.push_back(text);
    if (auto merged = merge_locked(key, std::move(copies)); !merged) {
      wipe_all(texts);
      return tl::unexpected(std::move(merged.error()));
    }
    loaded_ = true;
    return texts;
  }

  Segment* kept = next_alone ? &*next : current_applies ? &*current : nullptr;
  if (next_alone) {
    if (::rename(next_path_.c_str(), path_.c_str()) != 0) {
      const int e = errno;
      wipe_all(texts);
      return tl::unexpected(io_error(path_, errno_text(e), true));
    }
  } else {
    // Journals of other vault files: folded already, or not ours to replay.
    if (next->exists) ::unlink(next_path_.c_str());
    if (current->exists && !current_applies) ::unlink(path_.c_str());
  }
  (void)sync_folder_of(path_);

  if (kept) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      const int e = errno;
      wipe_all(texts);
      return tl::unexpected(io_error(path_, errno_text(e), true));
    }
    // A torn last record goes, so that the next one follows the good ones.
    if (kept->valid != kept->size && (::ftruncate(fd, static_cast<off_t>(kept->valid)) != 0 || !sync_data(fd))) {
      const int e = errno;
      ::close(fd);
      wipe_all(texts);
      return tl::unexpected(io_error(path_, errno_text(e), true));
    }
    ::close(fd);
    open_ = true;
    header_ = kept->header;
    count_ = texts.size();
    size_ = kept->valid;
    current_id_ = kept->id;
    bytes_ = kept->valid - HEADER_BYTES;
    any_ = !texts.empty();
  }
  loaded_ = true;
  return texts;
}

tl::expected<void, JournalError> Journal::merge_locked(util::ByteView key, std::vector<std::string> texts) {
  close_locked();
  current_id_.clear();
  any_ = false;
  bytes_ = 0;
  if (texts.empty()) {
    ::unlink(path_.c_str());
    ::unlink(next_path_.c_str());
    (void)sync_folder_of(path_);
    return {};
  }

  const std::string id = new_id();
  const std::string header = make_header(base_, id, ZERO_ID);
  const std::size_t count = texts.size();
  std::string content = header;
  for (std::size_t i = 0; i < count; ++i) content += seal_record(key, header, i, texts[i]);
  wipe_all(texts);

  std::filesystem::path temp = path_;
  temp += "-merge";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return tl::unexpected(io_error(temp, errno_text(errno), true));
  if (!util::write_all(fd, content) || !util::fsync_retrying(fd)) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return tl::unexpected(io_error(temp, errno_text(e), true));
  }
  // Once the merged journal is in place, the next one no longer continues
  // anything (its "after" names the old id), so it cannot replay twice.
  if (::rename(temp.c_str(), path_.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return tl::unexpected(io_error(path_, errno_text(e), true));
  }
  (void)sync_folder_of(path_);
  ::unlink(next_path_.c_str());
  (void)sync_folder_of(path_);

  file_ = std::make_shared<File>(fd, path_);
  open_ = true;
  fd_is_next_ = false;
  header_ = header;
  count_ = count;
  size_ = content.size();
  current_id_ = id;
  bytes_ = content.size() - HEADER_BYTES;
  any_ = true;
  return {};
}

tl::expected<JournalTicket, JournalError> Journal::write(util::ByteView key, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!loaded_) return tl::unexpected(io_error(path_, "the journal was not read", true));
  if (broken_) return tl::unexpected(io_error(path_, broken_reason_, true));
  if (text.size() > MAX_RECORD_BYTES - MIN_RECORD) {
    return tl::unexpected(io_error(path_, "the change is too large for one record", true));
  }

  const bool to_next = folding_.has_value();
  if (!open_ || fd_is_next_ != to_next) {
    // What went to the file written so far is flushed before the next file
    // takes the records: one flush covers one file.
    if (!settle_locked()) return tl::unexpected(io_error(path_, broken_reason_, true));
    // A new journal file, made with its first record in one write.
    const std::filesystem::path& path = to_next ? next_path_ : path_;
    const std::string id = new_id();
    const std::string header =
        to_next ? make_header(*folding_, id, current_id_.empty() ? ZERO_ID : current_id_) : make_header(base_, id, ZERO_ID);
    std::string content = header + seal_record(key, header, 0, text);
    if (path.has_parent_path()) {
      if (auto made = util::create_folders(path.parent_path()); !made) {
        return tl::unexpected(io_error(path, made.error().message, true));
      }
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return tl::unexpected(io_error(path, errno_text(errno), true));
    if (!util::write_all(fd, content) || !util::fsync_retrying(fd) || !sync_folder_of(path)) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return tl::unexpected(io_error(path, errno_text(e), true));
    }
    file_ = std::make_shared<File>(fd, path);
    const std::uint64_t record_bytes = content.size() - HEADER_BYTES;
    open_ = true;
    fd_is_next_ = to_next;
    header_ = header;
    count_ = 1;
    size_ = content.size();
    if (!to_next) current_id_ = id;
    else next_id_ = id;
    bytes_ += record_bytes;
    if (to_next) bytes_since_fold_ += record_bytes;
    any_ = true;
    durable_ = ++written_;
    return JournalTicket{written_};
  }

  // Opened for each record: the file is found by its name, as a fresh
  // start would find it (and a file put in its place behind our back is
  // the one written and flushed).
  const std::filesystem::path& path = fd_is_next_ ? next_path_ : path_;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return tl::unexpected(io_error(path, errno_text(errno), true));
  const std::string record = seal_record(key, header_, count_, text);
  if (!util::write_all(fd, record)) {
    const std::string reason = errno_text(errno);
    // Nothing of a record that was not acknowledged may stay before the
    // next one.
    if (::ftruncate(fd, static_cast<off_t>(size_)) != 0 || !sync_data(fd)) {
      broken_ = true;
      broken_reason_ = reason;
    }
    ::close(fd);
    return tl::unexpected(io_error(path, reason, true));
  }
  file_ = std::make_shared<File>(fd, path);
  ++count_;
  size_ += record.size();
  bytes_ += record.size();
  if (fd_is_next_) bytes_since_fold_ += record.size();
  any_ = true;
  return JournalTicket{++written_};
}

tl::expected<void, JournalError> Journal::sync(JournalTicket ticket) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (durable_ >= ticket.seq) return {};
    if (failed_ >= ticket.seq) return tl::unexpected(failure_);
    if (started_ < ticket.seq) break;
    // A flush under way covers it.
    flushed_.wait(lock);
  }
  // No flush under way covers it: this one covers every record written so
  // far, side by side with any under way, and writers go on meanwhile.
  const std::uint64_t upto = written_;
  started_ = upto;
  const std::uint64_t epoch = epoch_;
  const std::shared_ptr<File> file = file_;
  lock.unlock();
  const bool flushed = file && flush_(file->fd);
  const int e = errno;
  lock.lock();
  if (flushed) {
    if (epoch != epoch_ || !flush_failed_) durable_ = std::max(durable_, upto);
  } else if (durable_ < upto) {
    // A load or close since then started afresh: only the answers fail.
    if (epoch == epoch_) {
      flush_failed_locked(file ? file->path : path_, file ? e : EBADF);
    } else {
      failed_ = std::max(failed_, upto);
      failure_ = io_error(file ? file->path : path_, "a flush to disk failed: " + errno_text(file ? e : EBADF), true);
    }
  }
  flushed_.notify_all();
  if (durable_ >= ticket.seq) return {};
  return tl::unexpected(failure_);
}

tl::expected<void, JournalError> Journal::append(util::ByteView key, std::string_view text) {
  auto written = write(key, text);
  if (!written) return tl::unexpected(std::move(written.error()));
  return sync(*written);
}

void Journal::begin_fold(const VaultNonce& next) {
  std::lock_guard lock(mutex_);
  folding_ = next;
  bytes_since_fold_ = 0;
  next_id_.clear();
}

tl::expected<void, JournalError> Journal::finish_fold(std::uint64_t base_bytes) {
  std::lock_guard lock(mutex_);
  if (!folding_) return {};
  base_ = *folding_;
  folding_.reset();
  base_bytes_ = base_bytes;
  if (open_ && fd_is_next_) {
    // The next journal takes the current one's place (the old one goes in
    // the same step).
    if (::rename(next_path_.c_str(), path_.c_str()) != 0) {
      broken_ = true;
      broken_reason_ = errno_text(errno);
      return tl::unexpected(io_error(path_, broken_reason_, true));
    }
    (void)sync_folder_of(path_);
    fd_is_next_ = false;
    current_id_ = next_id_;
    bytes_ = bytes_since_fold_;
    any_ = true;
    return {};
  }
  close_locked();
  current_id_.clear();
  bytes_ = 0;
  any_ = false;
  // Should the removal fail, the file names the old vault file as its base
  // and is never replayed again.
  ::unlink(path_.c_str());
  (void)sync_folder_of(path_);
  return {};
}

tl::expected<void, JournalError> Journal::abandon_fold(util::ByteView key) {
  std::lock_guard lock(mutex_);
  if (!folding_) return {};
  folding_.reset();
  if (!(open_ && fd_is_next_)) return {};
  const auto all = [](const Segment&) { return true; };
  auto current = Segment::read(path_, key, all);
  if (!current) return tl::unexpected(std::move(current.error()));
  auto next = Segment::read(next_path_, key, all);
  if (!next) return tl::unexpected(std::move(next.error()));
  std::vector<std::string> texts = std::move(current->texts);
  for (std::string& text : next->texts) texts.push_back(std::move(text));
  return merge_locked(key, std::move(texts));
}

}  // namespace vorn::app::vault
