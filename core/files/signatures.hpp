#pragma once

// Detached file signatures (a FILE SIGNATURE block in "<name>.bnsig" beside
// the file) and BLAKE3 checksum lists ("checksums.b3sums": one line per file,
// the digest in lowercase hex, two spaces, the file's name, LF; the format
// b3sum writes and checks).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/files/error.hpp"
#include "core/files/files.hpp"
#include "core/notepad/signing.hpp"
#include "util/json.hpp"

namespace vorn::core::files {

inline constexpr std::string_view SIGNATURE_EXTENSION = "bnsig";
inline constexpr std::string_view CHECKSUMS_FILE_NAME = "checksums.b3sums";

// ---- Detached signatures -----------------------------------------------------------

struct FileSigned {
  std::filesystem::path signature_path;
  std::string signer;
  std::string blake3;

  // {"signature_path", "signer", "blake3"}
  util::json::OrderedJson to_json() const;
};

// Signs the file's digest as `signer` and writes the block to "<path>.bnsig",
// replacing an older signature there (through a temporary file: a failure
// leaves the older one intact). Nothing is written when any step before fails.
tl::expected<FileSigned, FileError> sign_file(notepad::Notary& notary, std::string_view signer,
                                              const std::filesystem::path& path);

// Checks the signature in `signature_path` (default "<path>.bnsig") against
// the file: the notary checks the signature over the recorded digest, and
// content_matches says whether the file still has that digest. The recorded
// name and size are reported or ignored, never checked.
tl::expected<FileVerification, FileError> verify_file(notepad::Notary& notary, const std::filesystem::path& path,
                                                      const std::optional<std::filesystem::path>& signature_path);

// ---- Checksum lists ------------------------------------------------------------------

enum class CheckOutcome {
  Ok,          // the digest matches
  Changed,     // the file was read and its digest differs
  Missing,     // no file of that name
  Unreadable,  // any other failure to read it
};

// "ok", "changed", "missing" or "unreadable".
std::string_view outcome_name(CheckOutcome outcome) noexcept;

struct CheckedFile {
  std::string file_name;  // as written in the list (see check_checksums)
  CheckOutcome outcome = CheckOutcome::Ok;

  bool operator==(const CheckedFile&) const = default;
  // {"file_name", "outcome"}
  util::json::OrderedJson to_json() const;
};

struct ChecksumReport {
  std::vector<CheckedFile> checked;  // in the order of the list's lines
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;

  // {"checked", "ok", "failed"}
  util::json::OrderedJson to_json() const;
};

struct Checksums {
  std::filesystem::path output_path;
  std::uint64_t files = 0;

  // {"output_path", "files"}
  util::json::OrderedJson to_json() const;
};

// One line of a checksum list: the digest as written (trimmed, capitals made
// small) and the file's name as written: all that follows the two spaces, as
// b3sum reads it, unescaped when the line is in the escaped form.
struct ChecksumLine {
  std::string blake3;
  std::string file_name;

  bool operator==(const ChecksumLine&) const = default;
};

// Reads a checksum list's text: lines end in LF, blank lines are skipped,
// digests may be in capitals, and a name is all that follows the first two
// spaces, up to the line feed (a carriage return before it included, as
// b3sum takes it). A line that starts with "\" is in b3sum's escaped form:
// "\\" in its name stands for "\" and "\n" for a line feed. Fails when the
// text isn't UTF-8 or a line has no two-space separator or another escape.
tl::expected<std::vector<ChecksumLine>, FileError> read_checksum_list(std::string_view text);

// The list's text: "<digest>  <name>" and LF for each line, in order; a name
// holding "\" or a line feed, or with white space at either end, is written
// in the escaped form, as b3sum writes such names.
std::string write_checksum_list(const std::vector<ChecksumLine>& lines);

// "checksums.b3sums" in `folder`.
std::filesystem::path default_checksums_path(const std::filesystem::path& folder);

// Lists the files in the order given (each at most MAX_FILE_BYTES) and writes
// the list to `output_path`, replacing it through a temporary file. The first
// file that can't be read ends it with nothing written. Two files of the same
// name give two lines of that name.
tl::expected<Checksums, FileError> create_checksums(const std::vector<std::filesystem::path>& paths,
                                                    const std::filesystem::path& output_path);

// Checks every file the list names, in the list's own folder: folders
// written in the list are never followed, only the last component after a
// "/" counts. The name is taken exactly as b3sum takes it (read_checksum_list);
// when no file has that name, a plain line is read as lists made by hand or
// elsewhere are: CR LF line ends, blanks around the name, "\" between
// folders, control characters left out (sanitize_name), and the name is
// reported in that reading when it finds the file. A name that can be no
// file name ("", ".", "..", a NUL inside) is unreadable, never missing. A
// changed, missing or unreadable file is an outcome; only a list that isn't
// text or has a line without the two-space separator fails as a whole.
// The list is read as a stream, a line at a time (memory does not grow with
// its length), and its files are hashed a batch of lines at a time.
tl::expected<ChecksumReport, FileError> verify_checksums(const std::filesystem::path& list_path);

struct ChecksumTotals {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
};

// verify_checksums handing each file's outcome to `each` as it is known, in
// the list's order, instead of keeping them; a failure of the list as a whole
// comes before any outcome.
tl::expected<ChecksumTotals, FileError> check_checksums(const std::filesystem::path& list_path,
                                                        const std::function<void(CheckedFile&&)>& each);

// The compact JSON text of verify_checksums' report, written as the files are
// checked: the report's own text is all that grows with the list.
tl::expected<std::string, FileError> verify_checksums_json_text(const std::filesystem::path& list_path);

}  // namespace vorn::core::files
