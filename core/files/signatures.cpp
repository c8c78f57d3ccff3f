#include "core/files/signatures.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/armor/armor.hpp"
#include "core/files/stream.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::core::files {
namespace fs = std::filesystem;
using util::json::OrderedJson;

// ---- Detached signatures -----------------------------------------------------------

OrderedJson FileSigned::to_json() const {
  return OrderedJson{{"signature_path", display_path(signature_path)}, {"signer", signer}, {"blake3", blake3}};
}

tl::expected<FileSigned, FileError> sign_file(notepad::Notary& notary, std::string_view signer, const fs::path& path) {
  // The File header is one line whose value is read trimmed: a name with a
  // line feed or carriage return would break the block, one with white space
  // at an end would come back as another name.
  const std::string name = file_name(path);
  if (name.find_first_of("\r\n") != std::string::npos || util::trim(name).size() != name.size()) {
    return tl::unexpected(FileError::invalid(fmt::format(
        "A signature can't record the name `{}`: a file name with a line break, or with white space at its start "
        "or end, doesn't fit in the signature's File header. Rename the file and sign it again.",
        util::replace_control_chars(util::shorten(name)))));
  }
  auto digest = digest_file(path);
  if (!digest) return tl::unexpected(std::move(digest.error()));

  auto signed_digest = notary.sign(signer, signed_payload(digest->blake3));
  if (!signed_digest) return tl::unexpected(FileError::notepad(std::move(signed_digest.error())));

  armor::FileSignature block;
  block.signer = signed_digest->signer;
  block.key = signed_digest->verifying_key;
  block.file = name;
  block.size = digest->size;
  block.blake3 = digest->blake3;
  block.signature = extract_signature(signed_digest->armored);

  fs::path signature_path = with_extra_extension(path, SIGNATURE_EXTENSION);
  if (auto written = write(signature_path, block.armor()); !written) return tl::unexpected(std::move(written.error()));
  return FileSigned{std::move(signature_path), std::move(signed_digest->signer), std::move(digest->blake3)};
}

tl::expected<FileVerification, FileError> verify_file(notepad::Notary& notary, const fs::path& path,
                                                      const std::optional<fs::path>& signature_path) {
  const fs::path block_path = signature_path ? *signature_path : with_extra_extension(path, SIGNATURE_EXTENSION);
  auto block_bytes = read(block_path);
  if (!block_bytes) return tl::unexpected(std::move(block_bytes.error()));
  const std::string_view block_text = util::as_chars(*block_bytes);
  if (!util::is_valid_utf8(block_text)) return tl::unexpected(FileError::damaged("the signature file isn't text"));
  auto block = armor::parse_file_signature(block_text);
  if (!block) return tl::unexpected(FileError::damaged(block.error().display()));

  auto actual = digest_file(path);
  if (!actual) return tl::unexpected(std::move(actual.error()));

  const armor::SignedMessage rebuilt{signed_payload(block->blake3), block->signer, block->key, block->signature};
  auto verification = notary.verify(rebuilt.armor());
  if (!verification) return tl::unexpected(FileError::notepad(std::move(verification.error())));
  return FileVerification{std::move(*verification), file_name(path), block->file, actual->blake3 == block->blake3};
}

// ---- Checksum lists ------------------------------------------------------------------

std::string_view outcome_name(CheckOutcome outcome) noexcept {
  switch (outcome) {
    case CheckOutcome::Ok: return "ok";
    case CheckOutcome::Changed: return "changed";
    case CheckOutcome::Missing: return "missing";
    case CheckOutcome::Unreadable: return "unreadable";
  }
  return {};
}

OrderedJson CheckedFile::to_json() const {
  return OrderedJson{{"file_name", file_name}, {"outcome", outcome_name(outcome)}};
}

OrderedJson ChecksumReport::to_json() const {
  OrderedJson entries = OrderedJson::array();
  for (const auto& entry : checked) entries.push_back(entry.to_json());
  return OrderedJson{{"checked", std::move(entries)}, {"ok", ok}, {"failed", failed}};
}

OrderedJson Checksums::to_json() const {
  return OrderedJson{{"output_path", display_path(output_path)}, {"files", files}};
}

fs::path default_checksums_path(const fs::path& folder) { return folder / CHECKSUMS_FILE_NAME; }

namespace {

using Digested = std::optional<tl::expected<FileDigest, FileError>>;

// Files hashed at once: enough to keep a few cores busy with lists of large
// files, few enough to leave the rest of the machine alone.
constexpr unsigned HASHING_THREADS = 4;

// The digests of the files in the order given, several hashed at once. With
// `stop_at_failure`, files after one that failed may be left unhashed
// (nullopt); every file before the first failure is always there.
std::vector<Digested> digest_files(const std::vector<fs::path>& paths, std::uint64_t limit, bool stop_at_failure) {
  std::vector<Digested> digests(paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{paths.size()};
  const auto work = [&] {
    ChunkBuffer buffer;
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      if (stop_at_failure && i > first_failure.load()) continue;
      digests[i] = digest_file(paths[i], limit, buffer);
      if (!*digests[i]) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  const std::size_t threads =
      std::min<std::size_t>({paths.size(), HASHING_THREADS, std::max(1u, std::thread::hardware_concurrency())});
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  return digests;
}

}  // namespace

tl::expected<Checksums, FileError> create_checksums(const std::vector<fs::path>& paths, const fs::path& output_path) {
  auto digests = digest_files(paths, MAX_FILE_BYTES, true);
  std::vector<ChecksumLine> lines;
  lines.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto& digest = *digests[i];
    if (!digest) return tl::unexpected(std::move(digest.error()));
    lines.push_back(ChecksumLine{std::move(digest->blake3), file_name(paths[i])});
  }
  if (auto written = write(output_path, write_checksum_list(lines)); !written) {
    return tl::unexpected(std::move(written.error()));
  }
  return Checksums{output_path, paths.size()};
}

namespace {

// b3sum's form for a name that a plain line can't carry: the line starts
// with "\", and in the name "\" is written "\\" and a line feed "\n". Lines
// in that form are read as they stand up to their line feed (no white space
// trimmed, no carriage return taken off, no control character dropped), so
// this app also uses it for names with white space at either end or a
// control character inside.
bool needs_escaping(const ChecksumLine& line) {
  const std::string_view name = line.file_name;
  return name.find_first_of("\\\n") != std::string_view::npos || util::trim(name).size() != name.size() ||
         util::has_control_chars(name) || line.blake3.starts_with('\\');
}

void append_line(std::string& out, const ChecksumLine& line) {
  if (!needs_escaping(line)) {
    out += line.blake3;
    out += "  ";
    out += line.file_name;
    out += '\n';
    return;
  }
  out += '\\';
  out += line.blake3;
  out += "  ";
  for (const char c : line.file_name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '\n';
}

FileError not_a_line(std::string_view line) {
  return FileError::damaged(fmt::format("line `{}` is not `<hash>  <name>`", util::shorten(line)));
}

// One line of a list, without its line feed (`ended` says whether it had
// one): nullopt for a blank line. The name is taken as b3sum takes it: all
// that follows the two spaces, exactly (b3sum writes every name that way
// and escapes only backslashes and line feeds).
struct ParsedLine {
  ChecksumLine line;
  bool escaped = false;
  bool ended = false;
};
tl::expected<std::optional<ParsedLine>, FileError> parse_line(std::string_view line, bool ended) {
  if (!util::is_valid_utf8(line)) return tl::unexpected(FileError::damaged("the checksum file isn't text"));
  const bool escaped = line.starts_with('\\');
  if (!escaped && util::is_blank(line)) return std::nullopt;

  const std::string_view body = escaped ? line.substr(1) : line;
  const std::size_t separator = body.find("  ");
  if (separator == std::string_view::npos) {
    // The message quotes the line without a carriage return before its line feed.
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    return tl::unexpected(not_a_line(line));
  }
  std::string hash(util::trim(body.substr(0, separator)));
  std::transform(hash.begin(), hash.end(), hash.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string_view written = body.substr(separator + 2);
  if (!escaped) return ParsedLine{ChecksumLine{std::move(hash), std::string(written)}, false, ended};

  std::string name;
  name.reserve(written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '\\') {
      name += written[i];
      continue;
    }
    const char next = i + 1 < written.size() ? written[i + 1] : '\0';
    if (next != '\\' && next != 'n') return tl::unexpected(not_a_line(line));
    name += next == 'n' ? '\n' : '\\';
    ++i;
  }
  return ParsedLine{ChecksumLine{std::move(hash), std::move(name)}, true, ended};
}

// Where a listed file is looked for, in the list's folder: folders written
// in the list are never followed, only a name's last component counts.
struct ListedFile {
  // The name exactly as listed; nullopt when it can be no file name here
  // (nothing after its last "/", "." or "..", a NUL inside).
  std::optional<fs::path> exact;
  // For a plain line, the reading of lists made by hand or elsewhere, tried
  // when no file has the exact name: a carriage return before the line feed
  // is the line's end, blanks around the name are dropped, "\\" separates
  // folders too and control characters are left out.
  std::optional<fs::path> lenient;
  std::string lenient_name;  // as the list writes it, trimmed
};

bool can_be_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos;
}

ListedFile listed_file(const fs::path& folder, const ParsedLine& parsed) {
  ListedFile out;
  std::string_view name = parsed.line.file_name;
  std::string_view last = name;
  if (const std::size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (can_be_file_name(last)) out.exact = folder / std::string(last);
  if (parsed.escaped) return out;

  if (parsed.ended && name.ends_with('\r')) name.remove_suffix(1);
  out.lenient_name = std::string(util::trim(name));
  std::string_view piece = out.lenient_name;
  if (const std::size_t separator = piece.find_last_of("/\\"); separator != std::string_view::npos) {
    piece.remove_prefix(separator + 1);
  }
  // sanitize_name gives a name of its own to what is no file name.
  const std::string reduced = sanitize_name(piece);
  if (!can_be_file_name(util::trim(piece)) || (reduced == "decrypted" && util::trim(piece) != reduced)) return out;
  fs::path lenient = folder / reduced;
  if (lenient != out.exact) out.lenient = std::move(lenient);
  return out;
}

// The lines of an open list, read through a buffer of fixed size: memory
// holds one line at a time, whatever the list's length.
class ListLines {
 public:
  explicit ListLines(SourceFile& file) : file_(file), buffer_(LIST_BUFFER_BYTES) {}

  // The next line without its line feed, or nullopt at the end.
  struct Line {
    std::string_view text;
    bool ended = false;
  };
  tl::expected<std::optional<Line>, FileError> next() {
    pending_.clear();
    for (;;) {
      if (at_ == filled_) {
        if (done_) {
          if (pending_.empty() && !partial_) return std::nullopt;
          partial_ = false;
          return Line{pending_, false};
        }
        auto n = file_.read(buffer_.span());
        if (!n) return tl::unexpected(std::move(n.error()));
        at_ = 0;
        filled_ = *n;
        if (*n == 0) done_ = true;
        continue;
      }
      const auto* start = buffer_.data() + at_;
      const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', filled_ - at_));
      const std::size_t take = lf != nullptr ? static_cast<std::size_t>(lf - start) : filled_ - at_;
      pending_.append(reinterpret_cast<const char*>(start), take);
      partial_ = true;
      at_ += take;
      if (lf != nullptr) {
        ++at_;
        partial_ = false;
        return Line{pending_, true};
      }
    }
  }

 private:
  static constexpr std::size_t LIST_BUFFER_BYTES = std::size_t{64} << 10;
  SourceFile& file_;
  ChunkBuffer buffer_;
  std::size_t at_ = 0;
  std::size_t filled_ = 0;
  bool done_ = false;
  bool partial_ = false;  // bytes after the last line feed wait in pending_
  std::string pending_;
};

}  // namespace

std::string write_checksum_list(const std::vector<ChecksumLine>& lines) {
  std::string list;
  for (const auto& line : lines) append_line(list, line);
  return list;
}

tl::expected<std::vector<ChecksumLine>, FileError> read_checksum_list(std::string_view text) {
  if (!util::is_valid_utf8(text)) return tl::unexpected(FileError::damaged("the checksum file isn't text"));
  std::vector<ChecksumLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    auto parsed = parse_line(text.substr(start, end - start), end < text.size());
    start = end + 1;
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    if (*parsed) lines.push_back(std::move((*parsed)->line));
  }
  return lines;
}

namespace {

CheckOutcome outcome_of(const tl::expected<FileDigest, FileError>& digest, std::string_view expected) {
  if (!digest) {
    const auto* failure = std::get_if<FileError::Read>(&digest.error().value);
    return failure != nullptr && failure->code == std::errc::no_such_file_or_directory ? CheckOutcome::Missing
                                                                                       : CheckOutcome::Unreadable;
  }
  return digest->blake3 == expected ? CheckOutcome::Ok : CheckOutcome::Changed;
}

// Lines checked at once: their files are hashed together, and then only
// their outcomes stay.
constexpr std::size_t CHECK_BATCH_LINES = 2048;

// The outcome of one listed file: the exact name's, unless no file has it
// and the lenient reading finds one. A name that can be no file name here
// is unreadable, never missing. `lenient_decided` says which one decided.
CheckOutcome check_listed(const ListedFile& listed, std::string_view hash, ChunkBuffer& buffer, bool& lenient_decided) {
  // Listed files are checked whatever their size: they are streamed, never held.
  const auto outcome = [&](const fs::path& path) {
    return outcome_of(digest_file(path, std::numeric_limits<std::uint64_t>::max(), buffer), hash);
  };
  lenient_decided = false;
  std::optional<CheckOutcome> exact;
  if (listed.exact) exact = outcome(*listed.exact);
  if ((!exact || *exact == CheckOutcome::Missing) && listed.lenient) {
    if (const CheckOutcome lenient = outcome(*listed.lenient); lenient != CheckOutcome::Missing) {
      lenient_decided = true;
      return lenient;
    }
  }
  return exact.value_or(CheckOutcome::Unreadable);
}

// The outcomes of a batch's files, several hashed at once, each worker with
// a buffer of its own kept from batch to batch.
void check_batch(const std::vector<ListedFile>& files, const std::vector<std::string>& hashes,
                 std::vector<CheckOutcome>& outcomes, std::vector<bool>& lenient, std::vector<ChunkBuffer>& buffers) {
  outcomes.assign(files.size(), CheckOutcome::Ok);
  // One flag a byte, not a bit: the workers write them side by side.
  std::vector<unsigned char> decided(files.size(), 0);
  std::atomic<std::size_t> next{0};
  const auto work = [&](ChunkBuffer& buffer) {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      bool by_lenient = false;
      outcomes[i] = check_listed(files[i], hashes[i], buffer, by_lenient);
      decided[i] = by_lenient ? 1 : 0;
    }
  };
  const std::size_t threads = std::min(files.size(), buffers.size());
  if (threads <= 1) {
    work(buffers.front());
  } else {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work, std::ref(buffers[t]));
    work(buffers.front());
  }
  lenient.assign(decided.begin(), decided.end());
}

}  // namespace

tl::expected<ChecksumTotals, FileError> check_checksums(const fs::path& list_path,
                                                        const std::function<void(CheckedFile&&)>& each) {
  auto file = SourceFile::open(list_path, MAX_FILE_BYTES);
  if (!file) return tl::unexpected(std::move(file.error()));

  // First every line is read, so that a list that isn't one fails before any
  // file is hashed or reported; then the files, a batch of lines at a time.
  {
    ListLines lines(*file);
    for (;;) {
      auto line = lines.next();
      if (!line) return tl::unexpected(std::move(line.error()));
      if (!*line) break;
      if (auto parsed = parse_line((*line)->text, (*line)->ended); !parsed) {
        return tl::unexpected(std::move(parsed.error()));
      }
    }
  }
  if (auto rewound = file->rewind(); !rewound) return tl::unexpected(std::move(rewound.error()));

  const fs::path folder = list_path.parent_path();
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, HASHING_THREADS);
  std::vector<ChunkBuffer> buffers;
  for (std::size_t t = 0; t < threads; ++t) buffers.emplace_back();
  std::vector<ListedFile> files;
  std::vector<std::string> hashes;
  std::vector<std::string> names;
  std::vector<CheckOutcome> outcomes;
  std::vector<bool> lenient;
  ChecksumTotals totals;
  const auto flush = [&] {
    if (files.empty()) return;
    check_batch(files, hashes, outcomes, lenient, buffers);
    for (std::size_t i = 0; i < files.size(); ++i) {
      (outcomes[i] == CheckOutcome::Ok ? totals.ok : totals.failed) += 1;
      // The name as the list writes it, in the reading that found the file.
      each(CheckedFile{lenient[i] ? std::move(files[i].lenient_name) : std::move(names[i]), outcomes[i]});
    }
    files.clear();
    hashes.clear();
    names.clear();
  };

  ListLines lines(*file);
  for (;;) {
    auto line = lines.next();
    if (!line) return tl::unexpected(std::move(line.error()));
    if (!*line) break;
    // The list changed since the first reading: what it holds now decides.
    auto parsed = parse_line((*line)->text, (*line)->ended);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    if (!*parsed) continue;
    files.push_back(listed_file(folder, **parsed));
    hashes.push_back(std::move((*parsed)->line.blake3));
    names.push_back(std::move((*parsed)->line.file_name));
    if (files.size() == CHECK_BATCH_LINES) flush();
  }
  flush();
  return totals;
}

tl::expected<ChecksumReport, FileError> verify_checksums(const fs::path& list_path) {
  ChecksumReport report;
  auto totals = check_checksums(list_path, [&](CheckedFile&& checked) { report.checked.push_back(std::move(checked)); });
  if (!totals) return tl::unexpected(std::move(totals.error()));
  report.ok = totals->ok;
  report.failed = totals->failed;
  return report;
}

tl::expected<std::string, FileError> verify_checksums_json_text(const fs::path& list_path) {
  std::string out = "{\"checked\":[";
  bool first = true;
  auto totals = check_checksums(list_path, [&](CheckedFile&& checked) {
    if (!first) out += ',';
    first = false;
    out += "{\"file_name\":";
    util::json::append_quoted(out, checked.file_name);
    out += ",\"outcome\":\"";
    out += outcome_name(checked.outcome);
    out += "\"}";
  });
  if (!totals) return tl::unexpected(std::move(totals.error()));
  out += "],\"ok\":";
  out += std::to_string(totals->ok);
  out += ",\"failed\":";
  out += std::to_string(totals->failed);
  out += '}';
  return out;
}

}  // namespace vorn::core::files
