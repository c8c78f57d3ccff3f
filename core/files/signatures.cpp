#include "core/files/signatures.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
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
  auto digest = digest_file(path);
  if (!digest) return tl::unexpected(std::move(digest.error()));

  auto signed_digest = notary.sign(signer, signed_payload(digest->blake3));
  if (!signed_digest) return tl::unexpected(FileError::notepad(std::move(signed_digest.error())));

  armor::FileSignature block;
  block.signer = signed_digest->signer;
  block.key = signed_digest->verifying_key;
  block.file = file_name(path);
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

std::string write_checksum_list(const std::vector<ChecksumLine>& lines) {
  std::string list;
  for (const auto& line : lines) {
    list += line.blake3;
    list += "  ";
    list += line.file_name;
    list += '\n';
  }
  return list;
}

tl::expected<std::vector<ChecksumLine>, FileError> read_checksum_list(std::string_view text) {
  if (!util::is_valid_utf8(text)) return tl::unexpected(FileError::damaged("the checksum file isn't text"));
  std::vector<ChecksumLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (util::is_blank(line)) continue;

    const std::size_t separator = line.find("  ");
    if (separator == std::string_view::npos) {
      return tl::unexpected(FileError::damaged(fmt::format("line `{}` is not `<hash>  <name>`", util::shorten(line))));
    }
    std::string hash(util::trim(line.substr(0, separator)));
    std::transform(hash.begin(), hash.end(), hash.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    lines.push_back(ChecksumLine{std::move(hash), std::string(util::trim(line.substr(separator + 2)))});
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

}  // namespace

tl::expected<ChecksumReport, FileError> verify_checksums(const fs::path& list_path) {
  auto bytes = read(list_path);
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  auto listed = read_checksum_list(util::as_chars(*bytes));
  if (!listed) return tl::unexpected(std::move(listed.error()));
  const fs::path folder = list_path.parent_path();
  std::vector<fs::path> paths;
  paths.reserve(listed->size());
  for (const auto& line : *listed) paths.push_back(folder / sanitize_name(line.file_name));

  // Listed files are checked whatever their size: they are streamed, never held.
  const auto digests = digest_files(paths, std::numeric_limits<std::uint64_t>::max(), false);
  ChecksumReport report;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    auto& line = (*listed)[i];
    const CheckOutcome outcome = outcome_of(*digests[i], line.blake3);
    (outcome == CheckOutcome::Ok ? report.ok : report.failed) += 1;
    report.checked.push_back(CheckedFile{std::move(line.file_name), outcome});
  }
  return report;
}

}  // namespace vorn::core::files
