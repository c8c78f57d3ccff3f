#pragma once

// The small functions every file feature shares: reading whole files under a
// size limit, writing outputs without ever leaving a partial file or
// destroying an existing one, naming output files, digests, Base64, and the
// payload that every file signature signs.
//
// Nothing here holds state; reads and writes block the calling thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/files/error.hpp"
#include "core/notepad/signing.hpp"
#include "util/bytes.hpp"

namespace vorn::core::files {

// The largest file Vorn reads whole: 256 MiB.
inline constexpr std::uint64_t MAX_FILE_BYTES = 268'435'456;

// The largest encrypted file Vorn opens: room for a file of MAX_FILE_BYTES
// and its headers, so that every file Vorn can encrypt it can decrypt again.
inline constexpr std::uint64_t MAX_CONTAINER_BYTES = MAX_FILE_BYTES + (1u << 20);

// ---- Reading and writing -------------------------------------------------------

// The whole regular file (following symbolic links; anything else is
// refused, and the open never blocks). A file whose size is above
// `limit` is refused before anything is read, and the limit also holds while
// reading, so a file that grows can't get past it. Failures:
// FileError::Read, FileError::TooLarge.
tl::expected<util::Bytes, FileError> read(const std::filesystem::path& path, std::uint64_t limit = MAX_FILE_BYTES);

struct FileDigest {
  std::string blake3;  // 64 lowercase hex digits
  std::uint64_t size = 0;
};

// The BLAKE3 digest and length of a file, streamed under the same limit and
// with the same failures as read(): the same digest as blake3_hex(read(path))
// without holding the file in memory.
tl::expected<FileDigest, FileError> digest_file(const std::filesystem::path& path,
                                                std::uint64_t limit = MAX_FILE_BYTES);

// Whether a file name is one of the temporary files this module writes
// through (".vorn-" with 16 lowercase hexadecimal digits and ".tmp"). Before
// its first write into a folder, the process removes such files there that an
// earlier process left behind (util::remove_stale_temporaries).
bool is_temp_name(std::string_view name) noexcept;

// Replaces `path` with `bytes`: they go to a fresh temporary file in the same
// folder, which is then renamed over the target, so a failed write leaves no
// partial file and the previous file intact. Only a regular file is
// replaced: anything else at `path` (a symbolic link, a FIFO, a device) is
// refused. `mode` is the new file's permission bits before the umask.
// Failure: FileError::Write.
tl::expected<void, FileError> write(const std::filesystem::path& path, util::ByteView bytes, mode_t mode = 0644);
tl::expected<void, FileError> write(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes `bytes` to a new file at free_path(path), or the next free numbered
// name if another writer takes that one first: a NewFile written in one go
// (stream.hpp), so nobody sees it half written. Never replaces anything and
// never follows a symbolic link; a failed write leaves nothing behind.
// `mode` is the new file's permission bits before the umask. Returns the
// path written. Failure: FileError::Write.
tl::expected<std::filesystem::path, FileError> write_new(const std::filesystem::path& path, util::ByteView bytes,
                                                         mode_t mode = 0644);

// ---- Names ---------------------------------------------------------------------

// A path as text, invalid UTF-8 replaced by U+FFFD and a NUL (which no real
// path holds) shown as "\0".
std::string display_path(const std::filesystem::path& path);

// Bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The final component of the path as text (invalid UTF-8 replaced); empty
// when there is none (a root, "." or a path ending in ".."). Trailing
// separators and "." components don't count.
std::string file_name(const std::filesystem::path& path);

// The path with "." and `extension` appended to its final component
// (report.pdf → report.pdf.bnenc, in the same folder). The component is copied
// byte for byte. A path without a final component gets "." and the extension
// as its final component.
std::filesystem::path with_extra_extension(const std::filesystem::path& path, std::string_view extension);

// A single safe file name from a name stored in a file or sent by someone
// else: the part after the last "/" or "\", without control characters (NUL
// included), trimmed of white space; "decrypted" when that leaves nothing,
// "." or "..". Leading dots and other characters stay.
std::string sanitize_name(std::string_view stored);

// The path itself when nothing is there (or its metadata can't be read),
// otherwise the first of "stem (2).ext" … "stem (999).ext" beside it at which
// nothing is. Failure, when all of them exist: FileError::Write.
tl::expected<std::filesystem::path, FileError> free_path(const std::filesystem::path& path);

// ---- Digests, Base64, signatures -----------------------------------------------

std::string blake3_hex(util::ByteView bytes);

std::string base64_encode(util::ByteView bytes);

// Strict standard Base64 after trimming white space at both ends; nullopt
// when it doesn't decode (each caller words its own message).
std::optional<util::Bytes> base64_decode(std::string_view text);

// "vorn file v1\nblake3:" followed by the digest, used unchanged.
std::string signed_payload(std::string_view digest);

// The signature of the SIGNED MESSAGE block in `armored`; empty for any other
// text.
std::string extract_signature(std::string_view armored);

// The result of checking a file signature (detached, or inside an encrypted
// file).
struct FileVerification {
  notepad::Verification verification;
  std::string file_name;         // the name of the checked file
  std::string signed_file_name;  // the name the signer recorded
  bool content_matches = false;  // the content's digest is the signed one, byte for byte

  bool operator==(const FileVerification&) const = default;
};

}  // namespace vorn::core::files
