/*
 * Parses an absolute URL into normalised, percent-encoded parts and writes those parts back as
 * text, with the credentials whole, masked or left out. parse_url cleans the text, reads the
 * scheme, and from it picks one of three routes: file URLs, URLs with an authority, or a bare
 * path. The authority route hands host text to parse_host, which chooses between IPv6, opaque,
 * domain and IPv4 forms. The helpers fill one Url by reference, and the scheme must be set first
 * because the default port depends on it. The first error ends the parse and the half-filled Url
 * is dropped.
 */
#include "bitnames-rpc/url.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>

#include <idn2.h>

namespace bitnames {
namespace {

using Failure = tl::unexpected<UrlError>;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes ASCII letters only, whatever the locale; bytes of 0x80 and above stay as they are, so
// UTF-8 text survives.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The caller must have checked the character with is_ascii_hex: there is no error value, and other
// characters give a meaningless number.
int hex_digit_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

// Schemes without an entry yield nullopt, which compares unequal to every number, so parse_port
// keeps whatever port their URLs state.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// For these schemes a backslash counts as a slash, the host is read as a domain or IPv4 address
// instead of opaque text, and the path is at least "/".
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// ---- Percent-encoding ---------------------------------------------------------

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// "%" belongs to none of the sets, so escapes already in the input pass through and are not
// encoded a second time. The parameter is unsigned so that bytes of 0x80 and above land in the
// first test instead of turning negative.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7e) return true;  // C0 controls and everything above "~"
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

// Bytes are encoded one by one; for well-formed UTF-8 that is exactly the
// encoding of each code point's UTF-8 bytes.
void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  // Escapes are written with upper-case digits: "/" in a password is 0x2f and becomes "%2F".
  static constexpr char digits[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    } else {
      out += ch;
    }
  }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
  std::string out;
  percent_encode_into(out, text, set);
  return out;
}

// ---- IPv4 ---------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal after a leading "0", or hex after
// "0x". Values are capped just above 2^32, which is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix tests need at least two characters, so a lone "0" stays decimal and gives 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (part.empty()) return 0;
  constexpr std::uint64_t cap = (std::uint64_t{1} << 33);
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return std::nullopt;
      digit = hex_digit_value(c);
    } else {
      if (!is_ascii_digit(c)) return std::nullopt;
      digit = c - '0';
      if (digit >= radix) return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Clamping after each digit keeps the next multiplication far below 64 bits however long the
    // part is. The clamped value still exceeds the largest limit in parse_ipv4, 2^32, so it is
    // refused there.
    if (value > cap) value = cap;
  }
  return value;
}

// Returns at least one part, even for empty text, so callers may use back() unchecked. Empty parts
// are kept: "a.b." gives "a", "b" and "". The parts are views into the given text.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4, looking at the last label only and ignoring one
// trailing dot. A match commits the host: "foo.0x1f" ends in a number, so parse_ipv4 sees it and
// refuses "foo" instead of the name passing as a domain.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // "0x" followed by hex digits is a number too.
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
  for (char c : last.substr(2)) {
    if (!is_ascii_hex(c)) return false;
  }
  return true;
}

tl::expected<std::string, UrlError> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Failure(UrlError::InvalidIpv4Address);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Failure(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  // Each part but the last stands for a single byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Failure(UrlError::InvalidIpv4Address);
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Failure(UrlError::InvalidIpv4Address);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// ---- IPv6 ---------------------------------------------------------------------

tl::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  // Holds the index of the piece just after the "::", and doubles as the mark that one was seen,
  // since a second would be ambiguous.
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a NUL, so lookahead needs no bounds check. A NUL in the input looks
  // the same, which is why several tests also compare p with the size.
  const auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  const auto fail = Failure(UrlError::InvalidIpv6Address);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" takes up one zero piece at once, so "::1" puts its 1 at index 1; the swaps at the
    // end move it to index 7.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      // The colon after the previous piece is already consumed, so one more colon here completes a
      // "::".
      ++p;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && p < input.size() && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return fail;
      // The digits read as hex were the first decimal number of an embedded IPv4 address, so go
      // back and read them again as decimal.
      p -= length;
      // The IPv4 tail fills two 16-bit pieces, so it can start at index 6 at the latest.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (p >= input.size() || !is_ascii_digit(at(p))) return fail;
        while (p < input.size() && is_ascii_digit(at(p))) {
          const auto number = static_cast<std::uint32_t>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" is invalid here, whereas
            // parse_ipv4_number would read it as octal.
            return fail;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      // An IPv4 tail can only come last; the loop above has consumed the input to its end.
      break;
    }
    if (p < input.size() && at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails while "1::" goes on to the
      // "::" branch.
      if (p >= input.size()) return fail;
    } else if (p < input.size()) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces read after the "::" to the end, last one first, leaving zeros in the gap.
    // For "1::2" the pieces are 1, 0, 2 with compress at 2 and one swap to make: indices 7 and 2
    // change places.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 means a lone zero piece is never shortened, and the strict comparison below
  // keeps the earlier of two equally long runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress && *compress == i) {
      // After index 0 the previous piece has already written one colon, so a single one completes
      // the "::".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    // The loop runs at least once so that a zero piece is written as "0"; leading zeros never
    // appear.
    do {
      piece.insert(piece.begin(), digits[v & 0xf]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Hosts --------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Stricter than the host test: a "%" that is still there after decoding is refused as well, so a
// doubly encoded domain does not get through.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

bool has_forbidden_domain_code_point(std::string_view text) {
  for (char c : text) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One label through UTS #46 processing (non-transitional), by libidn2.
tl::expected<std::string, UrlError> label_to_ascii(const std::string& label) {
  // UTS #46 maps the capital sharp s (U+1E9E) to the sharp s (U+00DF), which
  // non-transitional processing keeps; libidn2 maps it to "ss" instead.
  constexpr std::string_view CAPITAL_SHARP_S = "\xE1\xBA\x9E";
  constexpr std::string_view SHARP_S = "\xC3\x9F";
  std::string mapped;
  mapped.reserve(label.size());
  for (std::string_view rest = label; !rest.empty();) {
    if (rest.starts_with(CAPITAL_SHARP_S)) {
      mapped += SHARP_S;
      rest.remove_prefix(CAPITAL_SHARP_S.size());
    } else {
      mapped += rest.front();
      rest.remove_prefix(1);
    }
  }
  char* output = nullptr;
  // The C string must not hold a NUL, which would cut the label short; parse_host has already
  // refused any domain that contains one.
  const int rc = idn2_to_ascii_8z(mapped.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Takes ownership before the result is checked, so the buffer from libidn2 is released on the
  // error path too.
  const std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK || output == nullptr) return Failure(UrlError::IdnaError);
  return lower(output);
}

// Domain to ASCII. Labels of plain ASCII that are no Punycode are only
// lower-cased, which is what UTS #46 does with them under the URL Standard's
// options (no STD3 rules, no hyphen checks); every other label goes through
// libidn2.
tl::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string out;
  for (auto label : split_dots(domain)) {
    std::string lowered = lower(label);
    // Punycode labels are included although they are ASCII, so that libidn2 can refuse malformed
    // ones. The test works on the lower-cased label and so also catches "XN--".
    if (!is_ascii(lowered) || lowered.rfind("xn--", 0) == 0) {
      auto mapped = label_to_ascii(lowered);
      if (!mapped) return Failure(mapped.error());
      lowered = std::move(*mapped);
    }
    out += lowered;
    out += '.';
  }
  // Drops the dot added after the last label. A trailing dot in the input survives, since it
  // produced an empty last label with a dot of its own.
  out.pop_back();
  // Mapping can remove every character (soft hyphens, for one).
  if (out.empty()) return Failure(UrlError::IdnaError);
  return out;
}

// Hosts of non-special schemes are neither percent-decoded, lower-cased nor tried as IPv4; control
// and non-ASCII bytes are merely encoded.
tl::expected<std::string, UrlError> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (c != '%' && is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
      return Failure(UrlError::InvalidDomainCharacter);
    }
  }
  return percent_encode(input, EncodeSet::C0Control);
}

tl::expected<std::string, UrlError> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // Brackets commit the host to IPv6 for every scheme, so a missing "]" is an error and not a
    // reason to try another form.
    if (input.back() != ']' || input.size() < 2) return Failure(UrlError::InvalidIpv6Address);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return Failure(address.error());
    return serialize_ipv6(*address);
  }
  if (!special) return parse_opaque_host(input);
  // Decoding comes first so that an escaped character meets the same checks as a plain one: "%2F"
  // turns into "/" and is refused.
  const std::string domain = percent_decode(input);
  // Forbidden ASCII code points pass through UTS #46 unchanged under the URL
  // Standard's options, so testing them first gives the same answer.
  if (has_forbidden_domain_code_point(domain)) return Failure(UrlError::InvalidDomainCharacter);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return Failure(ascii.error());
  // Tested again because the mapping can turn a non-ASCII character into a forbidden ASCII one.
  if (has_forbidden_domain_code_point(*ascii)) return Failure(UrlError::InvalidDomainCharacter);
  // The number test needs the mapped text, as full-width digits become ASCII digits only through
  // the mapping.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return std::move(*ascii);
}

// ---- Ports --------------------------------------------------------------------

// The port's value, or -1 when it is empty or the scheme's default (which is
// then left out).
tl::expected<int, UrlError> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return -1;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return Failure(UrlError::InvalidPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked at each digit, so a long run of digits cannot overflow. Leading zeros are accepted:
    // "0080" is 80.
    if (value > 65535) return Failure(UrlError::InvalidPort);
  }
  if (default_port(scheme) == value) return -1;
  return static_cast<int>(value);
}

// ---- Paths --------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }

// Escaped dots count as dots, so "%2e%2E" climbs one level just as ".." does.
bool is_double_dot(std::string_view s) {
  const auto l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a URL with a host, from its first "/" (or "\" for special
// schemes) up to the query or fragment.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  if (input.empty() && !special) return "";
  std::size_t p = 0;
  // The leading slash only introduces the first segment. Without one, as in "file:foo", reading
  // starts at the first character and the result still begins with a slash: "/foo".
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) p = 1;
  while (true) {
    std::size_t end = p;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const auto segment = input.substr(p, end - p);
    const bool at_end = end >= input.size();
    if (is_double_dot(segment)) {
      // Climbing above the root does nothing: "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the very end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(segment, EncodeSet::Path));
    }
    if (at_end) break;
    p = end + 1;
  }
  std::size_t length = 0;
  for (const auto& s : segments) length += 1 + s.size();
  std::string out;
  out.reserve(length);
  for (const auto& s : segments) {
    out.push_back('/');
    out.append(s.data(), s.size());
  }
  return out;
}

// Views into the text that was split, which must outlive them. An optional without a value means
// there was no "?" or "#"; an empty view means the mark was there with nothing after it, and
// serialize writes the mark back only in that second case.
struct Split {
  std::string_view before;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Split split_query_fragment(std::string_view text) {
  Split split;
  // The fragment is cut off first because a "?" after the "#" belongs to it: "a?b#c?d" splits into
  // "a", "b" and "c?d".
  const auto hash = text.find('#');
  if (hash != std::string_view::npos) {
    split.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const auto question = text.find('?');
  if (question != std::string_view::npos) {
    split.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  split.before = text;
  return split;
}

// Leading and trailing C0 controls and spaces are dropped, tabs and line
// breaks anywhere are removed.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  // Removal comes before any parsing, so a line break pasted into the middle of a scheme or host
  // does not split it.
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Parses user information, host and port of the authority, the part after
// "//" up to the path, query or fragment.
tl::expected<void, UrlError> parse_authority(Url& url, std::string_view authority, bool special) {
  // The last "@" ends the user information. In "a:b@c@host" the user is "a", the password "b@c" is
  // stored as "b%40c", and the host is "host".
  const auto at = authority.rfind('@');
  std::string_view host_port = authority;
  if (at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    if (host_port.empty()) return Failure(UrlError::EmptyHost);
    const auto colon = userinfo.find(':');
    // Without a colon the count is npos, so the whole of the user information is the user name.
    const auto user = userinfo.substr(0, colon);
    // Every "@" inside the user information is kept, encoded.
    url.username = percent_encode(user, EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      url.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
  }
  // The port starts at the first colon outside brackets.
  bool inside_brackets = false;
  // Colons within brackets belong to an IPv6 address: in "[::1]:8080" the port starts at the colon
  // after "]".
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    const char c = host_port[i];
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
    if (c == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = host_port.substr(0, colon);
  if (host_text.empty()) {
    if (colon != std::string_view::npos || special) return Failure(UrlError::EmptyHost);
    url.host = std::string();
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return Failure(host.error());
    url.host = std::move(*host);
  }
  if (colon != std::string_view::npos) {
    // Reads url.scheme, so parse_url must have stored the scheme before this call.
    auto port = parse_port(host_port.substr(colon + 1), url.scheme);
    if (!port) return Failure(port.error());
    if (*port >= 0) url.port = static_cast<std::uint16_t>(*port);
  }
  return {};
}

// Handles what follows "file:". The host is set on every successful path, if only to an empty
// string, so the URL is written back with "//". There is no user information or port here: a colon
// in the host text makes parse_host refuse it.
tl::expected<void, UrlError> parse_file_rest(Url& url, std::string_view rest) {
  const auto slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    const auto buffer = rest.substr(0, end);
    if (is_windows_drive_letter(buffer)) {
      url.host = std::string();
    } else if (buffer.empty()) {
      url.host = std::string();
      rest.remove_prefix(end);
    } else {
      auto host = parse_host(buffer, true);
      if (!host) return Failure(host.error());
      // "localhost" means the same as no host, so both spellings give one stored form.
      url.host = (*host == "localhost") ? std::string() : std::move(*host);
      rest.remove_prefix(end);
    }
  } else {
    url.host = std::string();
  }
  const auto split = split_query_fragment(rest);
  url.path = parse_path(split.before, true);
  if (url.path.empty()) url.path.push_back('/');
  if (split.query) url.query = percent_encode(*split.query, EncodeSet::SpecialQuery);
  if (split.fragment) url.fragment = percent_encode(*split.fragment, EncodeSet::Fragment);
  return {};
}

// Parts are joined without further encoding, as parsing has already encoded them. The password
// flag matters only when credentials are written at all; an absent password is not masked, so no
// "***" suggests one that is not there.
std::string serialize(const Url& url, bool with_password, bool with_credentials) {
  std::string out = url.scheme;
  out += ':';
  if (url.host) {
    out += "//";
    if (with_credentials && (!url.username.empty() || !url.password.empty())) {
      out += url.username;
      if (!url.password.empty()) {
        out += ':';
        out += with_password ? url.password : std::string("***");
      }
      out += '@';
    }
    out += *url.host;
    if (url.port) {
      out += ':';
      out += std::to_string(*url.port);
    }
  } else if (url.path.size() > 1 && url.path[0] == '/' && url.path[1] == '/') {
    // Without a host, a path starting with "//" would be read back as an authority. The "/." in
    // front prevents that, and parse_path drops it again: the path "//a" is written as "/.//a".
    out += "/.";
  }
  out += url.path;
  if (url.query) {
    out += '?';
    out += *url.query;
  }
  if (url.fragment) {
    out += '#';
    out += *url.fragment;
  }
  return out;
}

}  // namespace

std::string_view describe(UrlError error) {
  switch (error) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it stays as it is. The text is decoded once only: "%2541"
    // gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
      out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const { return serialize(*this, true, true); }
// Keeps the user name and shows "***" for a password, whereas the form below drops both along with
// the "@".
std::string Url::redacted_href() const { return serialize(*this, false, true); }
std::string Url::href_without_credentials() const { return serialize(*this, false, false); }

tl::expected<Url, UrlError> parse_url(std::string_view input) {
  // Tested on the raw input, before preprocess makes a copy of it.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Failure(UrlError::Overflow);
  }
  const std::string text = preprocess(input);
  // A view into the cleaned copy, which must stay in scope until the end; the Url holds strings of
  // its own and does not depend on it.
  std::string_view s = text;

  // Scheme: an ASCII letter, then letters, digits, "+", "-" and ".", then ":".
  if (s.empty() || !is_ascii_alpha(s[0])) return Failure(UrlError::RelativeUrlWithoutBase);
  // There is no base URL to resolve against, so text without a scheme is an error and not a
  // relative reference.
  std::size_t i = 1;
  while (i < s.size() && (is_ascii_alpha(s[i]) || is_ascii_digit(s[i]) || s[i] == '+' ||
                          s[i] == '-' || s[i] == '.')) {
    ++i;
  }
  if (i >= s.size() || s[i] != ':') return Failure(UrlError::RelativeUrlWithoutBase);

  Url url;
  url.scheme = lower(s.substr(0, i));
  std::string_view rest = s.substr(i + 1);
  const bool special = is_special_scheme(url.scheme);

  // Handled before the special schemes below, which skip any number of slashes and demand a host;
  // file URLs may have an empty one.
  if (url.scheme == "file") {
    if (auto ok = parse_file_rest(url, rest); !ok) return Failure(ok.error());
    return url;
  }

  if (special) {
    // Any number of slashes and backslashes lead to the authority.
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
  } else {
    // A path without a host, or an opaque path ("mailto:x", "localhost:80").
    const auto split = split_query_fragment(rest);
    if (!split.before.empty() && split.before[0] == '/') {
      url.path = parse_path(split.before, false);
    } else {
      // An opaque path is not split into segments, so dots and slashes in it stay as typed and
      // only control and non-ASCII bytes are encoded.
      url.path = percent_encode(split.before, EncodeSet::C0Control);
    }
    if (split.query) url.query = percent_encode(*split.query, EncodeSet::Query);
    if (split.fragment) url.fragment = percent_encode(*split.fragment, EncodeSet::Fragment);
    return url;
  }

  std::size_t end = 0;
  // A backslash ends the authority only for special schemes; elsewhere it stays in the host text,
  // where parse_opaque_host refuses it.
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#' &&
         !(special && rest[end] == '\\')) {
    ++end;
  }
  if (auto ok = parse_authority(url, rest.substr(0, end), special); !ok) {
    return Failure(ok.error());
  }
  const auto split = split_query_fragment(rest.substr(end));
  url.path = parse_path(split.before, special);
  if (split.query) {
    url.query = percent_encode(*split.query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (split.fragment) url.fragment = percent_encode(*split.fragment, EncodeSet::Fragment);
  return url;
}

std::string redact_url_text(std::string_view text) {
  std::size_t start = 0;
  if (const auto slashes = text.find("://"); slashes != std::string_view::npos) {
    // Skips the scheme's own colon, which the search below would otherwise take for the one before
    // the password. Text without "://" is searched from its beginning.
    start = slashes + 3;
  }
  // The credentials run to the last "@" of the text, not of the authority a
  // parser would see: a typed password may hold a "/", "?", "#" or "\" that
  // ends the authority early, and such a text is quoted exactly because it
  // did not parse.
  const auto at = text.rfind('@');
  // Without an "@" after the scheme, or without a colon before that "@", there is no password to
  // mask and the text is returned unchanged.
  if (at == std::string_view::npos || at < start) return std::string(text);
  const auto colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, colon + 1));
  out += "***";
  out += text.substr(at);
  return out;
}

}  // namespace bitnames
