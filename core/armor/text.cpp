// Line ends, canonical text, kind detection and block splitting.

#include <array>
#include <cstddef>

#include "core/armor/armor.hpp"

namespace vorn::core::armor {
namespace {

// The largest value a size_t can hold, so a marker that was not found compares as later than every
// real position; detect() relies on this.
constexpr std::size_t NONE = std::string_view::npos;

struct BlockMarkers {
  ArmorKind kind;
  std::string_view begin;
  std::string_view end;
};

// The kinds that detect() and split_blocks() look for. A signed block ends
// with the END marker of its signature part.
constexpr std::array<BlockMarkers, 4> BLOCKS = {{
    {ArmorKind::Signed, SIGNED_BEGIN, SIGNATURE_END},
    {ArmorKind::Encrypted, ENCRYPTED_BEGIN, ENCRYPTED_END},
    {ArmorKind::Sealed, SEALED_BEGIN, SEALED_END},
    {ArmorKind::Password, PASSWORD_BEGIN, PASSWORD_END},
}};

}  // namespace

// Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" gives "a\nb\nc". The result is never
// longer than the input, so the reserve is enough.
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out += text[i];
      continue;
    }
    out += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// Drops spaces and tabs at the end of each line, then the line ends at the end of the text: "a
// \n\nb\t\n\n" becomes "a\n\nb". Leading blanks and empty lines in between stay.
std::string canonical_text(std::string_view text) {
  const std::string normalized = normalize_line_ends(text);
  std::string out;
  out.reserve(normalized.size());
  std::string_view rest = normalized;
  while (true) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    const std::size_t kept = line.find_last_not_of(" \t");
    line = line.substr(0, kept == NONE ? 0 : kept + 1);
    out += line;
    if (end == NONE) break;
    out += '\n';
    rest.remove_prefix(end + 1);
  }
  // This comes after the per-line trim, which has already emptied lines of mere blanks, so "a\n
  // \n" ends up as "a". Text with nothing but blanks and line ends becomes empty.
  const std::size_t last = out.find_last_not_of('\n');
  out.resize(last == NONE ? 0 : last + 1);
  return out;
}

// The variant index is taken as the enumerator value, so the alternatives of Armored and the
// values of ArmorKind have to stay in the same order.
ArmorKind kind_of(const Armored& armored) noexcept { return static_cast<ArmorKind>(armored.index()); }

std::optional<ArmorKind> detect(std::string_view text) noexcept {
  std::optional<ArmorKind> found;
  std::size_t earliest = NONE;
  for (const BlockMarkers& block : BLOCKS) {
    const std::size_t at = text.find(block.begin);
    if (at < earliest) {
      earliest = at;
      found = block.kind;
    }
  }
  return found;
}

// Returns the blocks in text order with normalized line ends, and drops whatever stands between
// them. A BEGIN marker inside a block starts no block of its own, since the scan resumes behind
// that block's END.
std::vector<std::string> split_blocks(std::string_view text) {
  const std::string normalized = normalize_line_ends(text);
  const std::string_view all = normalized;
  std::vector<std::string> blocks;

  // The next occurrence of each BEGIN marker at or after `pos`, kept between
  // rounds so that no marker is searched for over the same text twice.
  std::array<std::size_t, BLOCKS.size()> next_begin{};
  for (std::size_t k = 0; k < BLOCKS.size(); ++k) next_begin[k] = all.find(BLOCKS[k].begin);

  std::size_t pos = 0;
  while (true) {
    std::size_t chosen = BLOCKS.size();
    for (std::size_t k = 0; k < BLOCKS.size(); ++k) {
      // Only a position that the last block has overtaken is searched again. NONE stays as it is,
      // because a marker absent from the earlier position on is absent later too.
      if (next_begin[k] != NONE && next_begin[k] < pos) next_begin[k] = all.find(BLOCKS[k].begin, pos);
      if (next_begin[k] != NONE && (chosen == BLOCKS.size() || next_begin[k] < next_begin[chosen])) {
        chosen = k;
      }
    }
    if (chosen == BLOCKS.size()) break;

    const std::size_t begin = next_begin[chosen];
    const std::size_t end = all.find(BLOCKS[chosen].end, begin);
    // A block with no END stops the scan; the blocks collected before it are still returned.
    if (end == NONE) break;
    const std::size_t stop = end + BLOCKS[chosen].end.size();
    blocks.emplace_back(all.substr(begin, stop - begin));
    pos = stop;
  }
  return blocks;
}

}  // namespace vorn::core::armor
