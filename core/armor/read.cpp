// The readers: parse() and parse_file_signature().

#include <charconv>
#include <cstddef>
#include <limits>
#include <span>

#include "core/armor/armor.hpp"
#include "util/text.hpp"

namespace vorn::core::armor {
namespace {

// Names of the kinds and bodies as they appear in messages.
constexpr std::string_view SEALED_NAME = "sealed message";
constexpr std::string_view ENCRYPTED_NAME = "encrypted message";
constexpr std::string_view PASSWORD_NAME = "password message";
constexpr std::string_view FILE_SIGNATURE_NAME = "file signature";
constexpr std::string_view SIGNED_NAME = "signed message";
constexpr std::string_view SIGNATURE_NAME = "signature";
constexpr std::string_view CIPHERTEXT = "ciphertext";
constexpr std::string_view SIGNATURE_DATA = "signature data";

using Lines = std::vector<std::string_view>;
using LineSpan = std::span<const std::string_view>;

tl::unexpected<ArmorError> not_found() { return tl::unexpected(ArmorError{ArmorError::NotFound{}}); }

// The error helpers copy their views into strings, because an error outlives the normalised text
// that the readers' views point into.
tl::unexpected<ArmorError> incomplete(std::string_view kind, std::string_view marker) {
  return tl::unexpected(ArmorError{ArmorError::Incomplete{std::string(kind), std::string(marker)}});
}

tl::unexpected<ArmorError> missing_header(std::string_view kind, std::string_view header) {
  return tl::unexpected(ArmorError{ArmorError::MissingHeader{std::string(kind), std::string(header)}});
}

tl::unexpected<ArmorError> malformed(std::string_view text) {
  return tl::unexpected(ArmorError{ArmorError::MalformedHeader{std::string(text)}});
}

tl::unexpected<ArmorError> empty(std::string_view kind, std::string_view body) {
  return tl::unexpected(ArmorError{ArmorError::Empty{std::string(kind), std::string(body)}});
}

// The text cut at every "\n": n line ends give n + 1 lines.
Lines split_lines(std::string_view text) {
  // The lines are views into `text`, so its buffer must outlive them. "a\nb\n" gives "a", "b" and
  // a last empty line; an empty text gives one empty line.
  Lines lines;
  while (true) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

// The lines after the line that holds the first `marker` (which must occur).
// Whatever stands before or after the marker on its own line is skipped.
Lines lines_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  const std::size_t line_end = text.find('\n', at + marker.size());
  // The marker stands on the last line. One empty line is returned, which both block readers take
  // as the end of the headers, so they then report the block as incomplete.
  if (line_end == std::string_view::npos) return {std::string_view{}};
  return split_lines(text.substr(line_end + 1));
}

// A-Z equal a-z; every other byte must match exactly.
bool header_name_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // Folds ASCII letters by hand, so the result does not depend on the locale: "KEY" matches "Key".
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Header {
  std::string_view name;
  std::string_view value;
};

// Headers and body of one block. Views point into the text being read.
struct Block {
  std::vector<Header> headers;
  std::string body;

  // The first header of that name decides: an empty value counts as absent,
  // and later headers of the same name are never consulted.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const Header& h : headers) {
      if (!header_name_equal(h.name, name)) continue;
      if (h.value.empty()) return std::nullopt;
      return h.value;
    }
    return std::nullopt;
  }

  // Copies the value out, so that a record can keep it after the text being read is gone. Absent
  // and empty headers both give nullopt.
  std::optional<std::string> owned(std::string_view name) const {
    const auto value = header(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
  }
};

// Header lines up to an empty line, then body lines up to `end_marker`. White
// space inside body lines is dropped. An END marker among the headers ends the
// block with an empty body.
tl::expected<Block, ArmorError> read_block(LineSpan lines, std::string_view kind,
                                           std::string_view end_marker) {
  // Two passes share the index `i`: the first collects headers, the second the body. Both test for
  // the END marker on the trimmed line, so indented markers count too.
  Block block;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    const std::string_view line = util::trim(lines[i]);
    if (line == end_marker) return block;
    if (line.empty()) break;
    // Only the first colon splits the line, so "File: a:b" gives the name "File" and the value
    // "a:b". A body that follows the headers without an empty line ends up here as well, and its
    // first line without a colon is reported as malformed.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return malformed(line);
    block.headers.push_back({util::trim(line.substr(0, colon)), util::trim(line.substr(colon + 1))});
  }
  // The body starts after the empty line.
  for (++i; i < lines.size(); ++i) {
    const std::string_view line = util::trim(lines[i]);
    if (line == end_marker) return block;
    // Joins the pieces without a separator: the lines "YWJj ZG" and "Vm" become "YWJjZGVm". A body
    // of white space alone stays empty, which the callers report as Empty.
    for (const std::string_view word : util::split_white_space(line)) block.body += word;
  }
  return incomplete(kind, end_marker);
}

// An optional single "+", then one or more ASCII digits and nothing else,
// within the range of T.
template <class T>
std::optional<T> read_unsigned(std::string_view text) noexcept {
  // std::from_chars takes no leading "+", so it is removed here. Only one is: "+7" reads as 7,
  // while "++7" fails in the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches numbers beyond the range of T: 4294967296 does not fit 32 bits and gives nullopt
  // instead of wrapping to 0.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A required header that holds an unsigned number.
template <class T>
tl::expected<T, ArmorError> number_header(const Block& block, std::string_view kind, std::string_view name) {
  const auto value = block.header(name);
  if (!value) return missing_header(kind, name);
  const auto number = read_unsigned<T>(*value);
  // The error carries the header's name and not its value, unlike the one for a line without a
  // colon.
  if (!number) return malformed(name);
  return *number;
}

tl::expected<Armored, ArmorError> read_encrypted(LineSpan lines) {
  auto block = read_block(lines, ENCRYPTED_NAME, ENCRYPTED_END);
  if (!block) return tl::unexpected(std::move(block.error()));
  // The key is checked before the body, while read_sealed and read_password check the body first.
  // The order decides which error is reported when both are missing.
  const auto key = block->header("Key");
  if (!key) return missing_header(ENCRYPTED_NAME, "Key");
  if (block->body.empty()) return empty(ENCRYPTED_NAME, CIPHERTEXT);
  return EncryptedMessage{block->owned("To"), std::string(*key), std::move(block->body)};
}

tl::expected<Armored, ArmorError> read_sealed(LineSpan lines) {
  auto block = read_block(lines, SEALED_NAME, SEALED_END);
  if (!block) return tl::unexpected(std::move(block.error()));
  if (block->body.empty()) return empty(SEALED_NAME, CIPHERTEXT);
  const auto ratchet = block->header("Ratchet");
  if (!ratchet) return missing_header(SEALED_NAME, "Ratchet");
  // Both counters must be present, but 0 is a valid value: "PN: 0" passes, while "PN:" counts as a
  // missing header.
  const auto pn = number_header<std::uint32_t>(*block, SEALED_NAME, "PN");
  if (!pn) return tl::unexpected(pn.error());
  const auto n = number_header<std::uint32_t>(*block, SEALED_NAME, "N");
  if (!n) return tl::unexpected(n.error());
  return SealedMessage{block->owned("To"),     std::string(*ratchet), *pn, *n, block->owned("Ephemeral"),
                       block->owned("Prekey"), std::move(block->body)};
}

tl::expected<Armored, ArmorError> read_password(LineSpan lines) {
  auto block = read_block(lines, PASSWORD_NAME, PASSWORD_END);
  if (!block) return tl::unexpected(std::move(block.error()));
  if (block->body.empty()) return empty(PASSWORD_NAME, CIPHERTEXT);
  const auto params = block->header("Params");
  if (!params) return missing_header(PASSWORD_NAME, "Params");

  // "m=…,t=…,p=…": pieces are trimmed, names compared exactly, a later piece
  // overrides an earlier one, and unknown names are ignored once their number
  // reads.
  std::optional<std::uint32_t> m, t, p;
  std::string_view rest = *params;
  // For "m=65536, t=3,p=4" the passes see "m=65536", "t=3" and "p=4". The last finds no comma,
  // takes the whole rest and leaves the loop. A trailing comma leads to one more pass with an
  // empty piece, which has no "=" and is malformed.
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = util::trim(rest.substr(0, comma));
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return malformed("Params");
    // The number is not trimmed on its own, so "m= 5" is malformed. In "m =5" the name keeps its
    // space, matches nothing and leaves m unset.
    const auto number = read_unsigned<std::uint32_t>(piece.substr(equals + 1));
    if (!number) return malformed("Params");
    const std::string_view name = piece.substr(0, equals);
    if (name == "m") m = number;
    if (name == "t") t = number;
    if (name == "p") p = number;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  const auto salt = block->header("Salt");
  if (!salt) return missing_header(PASSWORD_NAME, "Salt");
  const auto nonce = block->header("Nonce");
  if (!nonce) return missing_header(PASSWORD_NAME, "Nonce");
  // Comes after the Salt and Nonce checks, so a missing header is reported ahead of an m, t or p
  // that Params did not give.
  if (!m || !t || !p) return malformed("Params");
  return PasswordMessage{std::string(*salt), std::string(*nonce), *m, *t, *p, std::move(block->body)};
}

tl::expected<Armored, ArmorError> read_signed(LineSpan lines) {
  std::size_t i = 0;
  // Whatever stands before the first empty line is ignored.
  while (i < lines.size() && !util::is_blank(lines[i])) ++i;
  if (i == lines.size()) return incomplete(SIGNED_NAME, SIGNATURE_BEGIN);
  ++i;

  std::string text;
  bool first = true;
  // The marker is compared with the line as it stands, before any "- " is removed. A text line
  // equal to the marker was escaped by the writer, so it does not end the text here. Only trailing
  // white space is ignored; an indented marker counts as text.
  for (; i < lines.size() && util::trim_end(lines[i]) != SIGNATURE_BEGIN; ++i) {
    std::string_view line = lines[i];
    // Removes one level of escaping: the writer turns "- item" into "- - item", and this gives "-
    // item" back.
    if (line.starts_with("- ")) line.remove_prefix(2);
    // `first` is needed because an empty `text` does not mean that no line was read: the lines ""
    // and "a" must give "\na", and testing text.empty() would lose the leading empty line.
    if (!first) text += '\n';
    text += line;
    first = false;
  }
  if (i == lines.size()) return incomplete(SIGNED_NAME, SIGNATURE_BEGIN);
  ++i;

  auto block = read_block(lines.subspan(i), SIGNATURE_NAME, SIGNATURE_END);
  if (!block) return tl::unexpected(std::move(block.error()));
  const auto key = block->header("Key");
  if (!key) return missing_header(SIGNATURE_NAME, "Key");
  if (block->body.empty()) return empty(SIGNATURE_NAME, SIGNATURE_DATA);
  // canonical_text brings the text into the form that is signed, so white space added to line ends
  // on the way does not matter. Moving the body out before the Attachment lookup is harmless,
  // since the headers are views into the input and not into the body.
  return SignedMessage{canonical_text(text), block->owned("Signer"), std::string(*key), std::move(block->body),
                       block->owned("Attachment")};
}

std::string_view begin_marker(ArmorKind kind) noexcept {
  switch (kind) {
    case ArmorKind::Signed: return SIGNED_BEGIN;
    case ArmorKind::Encrypted: return ENCRYPTED_BEGIN;
    case ArmorKind::Sealed: return SEALED_BEGIN;
    case ArmorKind::Password: return PASSWORD_BEGIN;
  }
  return {};
}

}  // namespace

// Works in three steps: normalise the line ends, let detect() pick the kind, and pass the lines
// after its BEGIN marker to the reader for that kind. `text` must stay alive until the reader
// returns, because the lines and headers are views into it; the records and errors handed back own
// their strings.
tl::expected<Armored, ArmorError> parse(std::string_view input) {
  const std::string text = normalize_line_ends(input);
  const auto kind = detect(text);
  if (!kind) return not_found();
  const Lines lines = lines_after(text, begin_marker(*kind));
  switch (*kind) {
    case ArmorKind::Signed: return read_signed(lines);
    case ArmorKind::Encrypted: return read_encrypted(lines);
    case ArmorKind::Sealed: return read_sealed(lines);
    case ArmorKind::Password: return read_password(lines);
  }
  return not_found();
}

tl::expected<FileSignature, ArmorError> parse_file_signature(std::string_view input) {
  const std::string text = normalize_line_ends(input);
  // lines_after() requires the marker to occur, so its absence is settled first.
  if (text.find(FILE_SIGNATURE_BEGIN) == std::string::npos) return not_found();
  const Lines lines = lines_after(text, FILE_SIGNATURE_BEGIN);
  auto block = read_block(lines, FILE_SIGNATURE_NAME, FILE_SIGNATURE_END);
  if (!block) return tl::unexpected(std::move(block.error()));

  // The checks run in the order Size, body, Key, BLAKE3, and the first to fail gives the error.
  // File is optional: absent or empty, it becomes an empty name.
  const auto size = number_header<std::uint64_t>(*block, FILE_SIGNATURE_NAME, "Size");
  if (!size) return tl::unexpected(size.error());
  if (block->body.empty()) return empty(FILE_SIGNATURE_NAME, SIGNATURE_DATA);
  const auto key = block->header("Key");
  if (!key) return missing_header(FILE_SIGNATURE_NAME, "Key");
  const auto blake3 = block->header("BLAKE3");
  if (!blake3) return missing_header(FILE_SIGNATURE_NAME, "BLAKE3");
  return FileSignature{
      block->owned("Signer"), std::string(*key),     std::string(block->header("File").value_or("")), *size,
      std::string(*blake3),   std::move(block->body)};
}

}  // namespace vorn::core::armor
