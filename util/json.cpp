/*
 * Turns JSON text into a Json or OrderedJson value under stricter rules than the library's own
 * parser, writes such values back as text, and words the errors that decoding code reports. A
 * parse runs the library's lexer over counting iterators and feeds its events to a builder, which
 * assembles the tree and stops at what it refuses. When the lexer itself rejects the text, a
 * second hand-written scan starts again from the first byte to find the wording and position of
 * the error. The writer shares the float layout and the UTF-8 check with the error messages. The
 * last part holds the error constructors, the scalar decoders and the object reader, which refuse
 * a wrong type instead of converting it.
 */
#include "util/json.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <unordered_set>

#include <fmt/format.h>

namespace vorn::util::json {
namespace {

// ---------------------------------------------------------------------------
// Positions and small text helpers

// " at line L column C" for a failure after `consumed` bytes: the line and
// column of the last byte taken (column 0 right after a line feed).
std::string position_suffix(std::string_view text, std::size_t consumed) {
  // Errors at the end of input may point one byte past it, so the count is clamped before the text
  // is cut there.
  consumed = std::min(consumed, text.size());
  const std::string_view before = text.substr(0, consumed);
  const auto last_lf = before.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

// Every positioned message is built here, so `consumed` always means bytes taken from the start of
// the whole text, not an offset within a token.
JsonError error_at(std::string_view text, std::string_view message, std::size_t consumed) {
  return JsonError{std::string(message) + position_suffix(text, consumed)};
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Plain char may be signed, so bytes are compared as unsigned; otherwise those from 0x80 up
  // could turn negative and fail the range tests. The caller must pass an i below s.size().
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // Limits for the second byte alone. Some lead bytes narrow them: after 0xE0 a second byte below
  // 0xA0, or after 0xF0 one below 0x90, would spell a character that has a shorter form.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // Reached for a continuation byte with no lead, for 0xC0 and 0xC1, which could start only
    // overlong forms, and for 0xF5 and above, which lie past U+10FFFF.
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this test must come before the
  // later bytes are read.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

// Steps from sequence to sequence, so one malformed byte anywhere makes the whole text invalid; an
// empty text is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Checks nothing itself: len must be the nonzero result of utf8_sequence_length for the same
// position. For the bytes C3 A9, (0x03 << 6) | 0x29 gives 0xE9.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Shortest text that reads back to the same double, laid out the way
// serde_json (ryu) writes it: 1.0, 0.001, 1e20, 1.5e-7.
std::string format_float(double v) {
  // NaN and infinities get a name here for error messages. They are not JSON, so write_scalar
  // tests for them first and writes null.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double, as in
  // "1.2345e+02". The code below takes digits and exponent apart and lays them out again.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus sign is left
  // for it to read.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // 10^(kk-1) <= |v| < 10^kk
  const int k = kk - length;
  // All digits stand before the point. 1200 has digits "12" and exponent 3, so kk is 4 and k is 2:
  // two zeros and ".0" give "1200.0". The limit of 16 makes 1e15 the last power of ten written
  // out; 1e16 keeps its exponent.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls among the digits: 123.45 has digits "12345" and kk 3, which splits them into
    // "123" and "45".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get -kk zeros after the point: 0.001 has kk -2, hence "0.", "00" and "1". The
    // smallest power of ten laid out this way is 1e-5; 1e-6 has kk -5 and takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent shown is kk - 1. 1.5e-7 has kk -6 and
    // comes out as "1.5e-7", while a single digit gets no point, as in "1e20".
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A string quoted for error texts: in double quotes, with quotes,
// backslashes and invisible characters escaped so the text shows exactly
// what was received.
std::string quote_for_message(std::string_view whole) {
  // A long value is cut: the message shows its start.
  const std::string cut = shorten(whole.substr(0, 4 * QUOTED_CHARS + 4));
  // The loop walks the shortened copy, which must outlive this view.
  const std::string_view s = cut;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto len = utf8_sequence_length(s, i);
    if (len == 0) {
      // A malformed byte is shown as the escape for U+FFFD and skipped alone, so the scan picks up
      // again at the next byte.
      out += "\\u{fffd}";
      ++i;
      continue;
    }
    const char32_t c = decode_utf8(s, i, len);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default: {
        const bool invisible = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD ||
                               (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
                               (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
        if (invisible) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(s.substr(i, len));
        }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Names what was found, for the "invalid type" and "invalid value" messages. Scalars other than
// null show their value, strings quoted and cut, while arrays and objects give only their kind, so
// a large container does not swell the message.
template <class BasicJson>
std::string describe(const BasicJson& j) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null: return "null";
    case value_t::boolean: return j.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case value_t::number_unsigned: return fmt::format("integer `{}`", j.template get<std::uint64_t>());
    case value_t::number_integer: return fmt::format("integer `{}`", j.template get<std::int64_t>());
    case value_t::number_float: return fmt::format("floating point `{}`", format_float(j.template get<double>()));
    case value_t::string: return "string " + quote_for_message(j.template get_ref<const std::string&>());
    case value_t::array: return "sequence";
    case value_t::object: return "map";
    case value_t::binary: return "byte array";
    case value_t::discarded: break;
  }
  return "unit value";
}

// ---------------------------------------------------------------------------
// Strict parsing

// Counts the bytes the lexer has taken so handlers can say where they stopped.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `begin` must be the start of the whole text for each iterator, since the count is the distance
  // from it. The counter belongs to the caller and must outlive every copy.
  CountingIterator(const char* p, const char* begin, std::size_t* consumed)
      : p_(p), begin_(begin), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - begin_);
    return *this;
  }
  // Goes through the prefix form so that both ways of advancing update the counter. Copies share
  // that counter, so it shows where the most recently advanced one stands.
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char* begin_;
  std::size_t* consumed_;
};

// Builds the value while refusing what the plain parser would accept.
template <class BasicJson>
class StrictBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  // Keeps views of the text and of the own-field names and a pointer to the byte counter, so all
  // three must live until the parse ends.
  StrictBuilder(std::string_view text, const std::size_t* consumed, const ParseOptions& options)
      : text_(text), consumed_(consumed), max_depth_(options.max_depth),
        wide_integers_as_double_(options.wide_integers_as_double), own_fields_(options.own_fields),
        max_values_(options.max_values) {}

  // The handlers return whether parsing goes on. A skipped scalar counts as success without being
  // stored, and a null from put means that the error has already been recorded.
  bool null() { return skip_scalar() || put(BasicJson(nullptr)) != nullptr; }
  bool boolean(bool v) { return skip_scalar() || put(BasicJson(v)) != nullptr; }
  bool number_integer(number_integer_t v) {
    if (skip_scalar()) return true;
    // The lexer hands out negative integers only, so 0 here was "-0", which
    // is a float (-0.0), as serde_json reads it.
    if (v == 0) return put(BasicJson(-0.0)) != nullptr;
    return put(BasicJson(v)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) { return skip_scalar() || put(BasicJson(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& raw) {
    if (skip_scalar()) return true;
    // An integer that does not fit 64 bits reaches us as a float (the nearest
    // double): refuse it rather than keep an inexact value, unless asked for.
    const bool integral = raw.find_first_of(".eE") == string_t::npos;
    // With 64-bit integers, 18446744073709551616 is one past the largest unsigned value and
    // arrives here with no '.', 'e' or 'E' in its raw text. It is refused unless wide integers may
    // become doubles.
    if ((integral && !wide_integers_as_double_) || !std::isfinite(v)) {
      return fail("number out of range", number_end(raw));
    }
    return put(BasicJson(v)) != nullptr;
  }
  bool string(string_t& v) { return skip_scalar() || put(BasicJson(std::move(v))) != nullptr; }
  // The library's event interface demands this handler, though JSON text has no binary values.
  bool binary(binary_t&) { return fail("unexpected binary value", *consumed_); }

  bool start_object(std::size_t) {
    // Checked before skipping, so nesting inside a skipped member counts too. With a max_depth_ of
    // 2, two containers may be open and the third is refused.
    if (stack_.size() + skipped_depth_ >= max_depth_) return fail("recursion limit exceeded", *consumed_);
    if (skip_container()) return true;
    auto* v = put(BasicJson(nlohmann::detail::value_t::object));
    // put stored the container in its parent, and the pointer to that stored copy goes on the
    // stack, so that members are added in place.
    if (v == nullptr) return false;
    stack_.push_back(v);
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    if (skipped_depth_ > 0) return true;
    // Only members of the outermost object are filtered, and only when own fields were named. A
    // skipped key is never entered in the key set, so its repetition is no error.
    if (stack_.size() == 1 && !own_fields_.empty() &&
        std::find(own_fields_.begin(), own_fields_.end(), k) == own_fields_.end()) {
      skip_next_ = true;
      return true;
    }
    // The set takes a copy, because the name is moved into key_ next. Refusing the second
    // occurrence here keeps put from silently overwriting the first value.
    if (!keys_.back().insert(k).second) return fail(fmt::format("duplicate field `{}`", shorten(k)), *consumed_);
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Inside a skipped member nothing was pushed, so closing a container there only lowers the
    // depth and must leave both stacks alone.
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() + skipped_depth_ >= max_depth_) return fail("recursion limit exceeded", *consumed_);
    if (skip_container()) return true;
    auto* v = put(BasicJson(nlohmann::detail::value_t::array));
    if (v == nullptr) return false;
    stack_.push_back(v);
    return true;
  }
  bool end_array() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
      return true;
    }
    // No key set is popped here, since start_array pushes none.
    stack_.pop_back();
    return true;
  }
  // The library's own message is dropped: SyntaxDiagnosis finds the wording afterwards. The
  // position is kept as a fallback in case that scan finds no error.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    syntax_error_ = true;
    syntax_position_ = position;
    return false;
  }

  // Meaningful only after a successful parse; parse_with then moves the value out.
  BasicJson& root() { return root_; }
  const std::optional<JsonError>& error() const { return error_; }
  bool syntax_error() const { return syntax_error_; }
  std::size_t syntax_position() const { return syntax_position_; }

 private:
  // A scalar inside a skipped member, or the skipped member's whole value.
  bool skip_scalar() {
    if (skipped_depth_ > 0) return true;
    if (!skip_next_) return false;
    // The flag covers exactly one value, so it is cleared as soon as a scalar has used it up, and
    // the next member is judged by its own key.
    skip_next_ = false;
    return true;
  }
  // A container opened inside a skipped member, or as its value.
  bool skip_container() {
    if (skipped_depth_ == 0 && !skip_next_) return false;
    skip_next_ = false;
    // From here the depth count marks everything as skipped until the matching end event brings it
    // back to zero.
    ++skipped_depth_;
    return true;
  }

  // Stores a value where the parse stands: as the root, at the end of the innermost array, or
  // under the pending key of the innermost object. Returns the address of the stored value, or
  // null once the value limit is passed. Containers count as values too; skipped ones never get
  // here.
  BasicJson* put(BasicJson&& v) {
    if (max_values_ != 0 && ++values_ > max_values_) {
      fail("too many values", *consumed_);
      return nullptr;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    BasicJson* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // key_ is used before any nested object can overwrite it, because a container is stored when
    // it opens.
    auto& slot = (*top)[key_];
    slot = std::move(v);
    return &slot;
  }

  // Returns false so that a handler can return its result directly, which stops the parser.
  bool fail(std::string message, std::size_t consumed) {
    error_ = error_at(text_, message, consumed);
    return false;
  }

  // The lexer reads one byte past a number unless the text ends there.
  std::size_t number_end(const string_t& raw) const {
    // For "[99999999999999999999]" the lexer has taken 22 bytes when the number is reported. The
    // last 20 of them are not the raw token, so the end is 21; if the text stopped after the
    // digits, the count would already be right.
    const std::size_t c = *consumed_;
    if (c >= raw.size() && text_.substr(c - raw.size(), raw.size()) == raw) return c;
    return c - 1;
  }

  std::string_view text_;
  const std::size_t* consumed_;
  std::size_t max_depth_;
  bool wide_integers_as_double_;
  std::span<const std::string_view> own_fields_;
  // Limit on the number of values stored; 0 means no limit.
  std::size_t max_values_;
  std::size_t values_ = 0;
  bool skip_next_ = false;           // the next value belongs to a member that is skipped
  std::size_t skipped_depth_ = 0;    // containers open inside a skipped member
  BasicJson root_;
  // The open containers, outermost first, as pointers into root_. They stay valid because only the
  // innermost container grows, so no parent moves its elements while a child is open. The builder
  // must not be moved during a parse.
  std::vector<BasicJson*> stack_;
  // Names seen so far, one set for each open object. Arrays add none, so the back belongs to the
  // innermost object, even after an array inside it has closed.
  std::vector<std::unordered_set<std::string>> keys_;
  string_t key_;
  std::optional<JsonError> error_;
  bool syntax_error_ = false;
  std::size_t syntax_position_ = 0;
};

// Finds the first syntax error of a text the parser refused and words it the
// way serde_json does, at the same position. Runs only on failure.
class SyntaxDiagnosis {
 public:
  SyntaxDiagnosis(std::string_view s, const ParseOptions& options)
      : s_(s), max_depth_(options.max_depth), wide_integers_as_double_(options.wide_integers_as_double) {}

  // Alternates between expecting a value and expecting a separator or closing bracket, with open
  // brackets on a stack of its own instead of recursion. Returns the first error, or nothing when
  // the whole text fits the grammar.
  std::optional<JsonError> run() {
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (auto e = value()) return e;
        want_value = false;
        // A scalar is complete at this point, so the next turn looks for what follows it. A
        // container has only been opened, and its first element or its immediate close is handled
        // here.
        if (!opened_) continue;
        opened_ = false;
        // Just inside a new container.
        skip_ws();
        const int c = peek();
        if (stack_.back() == '[') {
          if (c == ']') {
            ++i_;
            stack_.pop_back();
          } else if (c < 0) {
            return peek_error("EOF while parsing a list");
          } else {
            want_value = true;
          }
        } else {
          if (c == '}') {
            ++i_;
            stack_.pop_back();
          } else if (c < 0) {
            return peek_error("EOF while parsing an object");
          } else if (c == '"') {
            if (auto e = key_and_colon()) return e;
            want_value = true;
          } else {
            return peek_error("key must be a string");
          }
        }
        continue;
      }
      skip_ws();
      const int c = peek();
      if (stack_.empty()) {
        // After the outermost value only whitespace may follow: "1 2" is refused at column 3.
        if (c >= 0) return peek_error("trailing characters");
        return std::nullopt;
      }
      const bool list = stack_.back() == '[';
      const char close = list ? ']' : '}';
      if (c == close) {
        ++i_;
        stack_.pop_back();
        continue;
      }
      if (c == ',') {
        ++i_;
        skip_ws();
        const int n = peek();
        // The comma is already taken, so a closing bracket here has no element before it. "[1,]"
        // is reported at column 4, the bracket itself.
        if (n == close) return peek_error("trailing comma");
        if (n < 0) return peek_error("EOF while parsing a value");
        if (!list) {
          if (n != '"') return peek_error("key must be a string");
          if (auto e = key_and_colon()) return e;
        }
        want_value = true;
        continue;
      }
      if (c < 0) return peek_error(list ? "EOF while parsing a list" : "EOF while parsing an object");
      return peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`");
    }
  }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }
  // Counts the byte being looked at but not yet taken, whereas error() counts only bytes already
  // taken. Choosing the wrong one shifts the reported column by one.
  JsonError peek_error(std::string_view m) const { return error_at(s_, m, i_ + 1); }
  JsonError error(std::string_view m) const { return error_at(s_, m, i_); }

  // Reads one scalar whole, or just the opening bracket of a container, leaving the contents to
  // run(). Each scalar's first byte tells which reader takes over.
  std::optional<JsonError> value() {
    skip_ws();
    const int c = peek();
    switch (c) {
      case -1: return peek_error("EOF while parsing a value");
      case 'n': ++i_; return ident("ull");
      case 't': ++i_; return ident("rue");
      case 'f': ++i_; return ident("alse");
      case '-': ++i_; return number(false);
      case '"': ++i_; return string_body();
      case '[':
      case '{':
        // Uses the same limit as the builder, and peek_error counts the bracket, so both report
        // the same column.
        if (stack_.size() >= max_depth_) return peek_error("recursion limit exceeded");
        ++i_;
        stack_.push_back(static_cast<char>(c));
        opened_ = true;
        return std::nullopt;
      default:
        if (is_digit(c)) return number(true);
        return peek_error("expected value");
    }
  }

  // Matches the rest of a literal whose first letter is already taken. The byte is taken before it
  // is compared, so the position includes the wrong one: "nux" fails at column 3.
  std::optional<JsonError> ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      if (s_[i_++] != expected) return error("expected ident");
    }
    return std::nullopt;
  }

  // Checks the grammar first and the range afterwards. For a negative number the minus sign is
  // already taken, so the token starts one byte back.
  std::optional<JsonError> number(bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) return error("EOF while parsing a value");
    const int first = static_cast<unsigned char>(s_[i_++]);
    if (first == '0') {
      // A leading zero must stand alone: "01" is refused at column 2, while "0", "0.5" and "0e1"
      // pass this test.
      if (is_digit(peek())) return peek_error("invalid number");
    } else if (is_digit(first)) {
      while (is_digit(peek())) ++i_;
    } else {
      return error("invalid number");
    }
    bool integral = true;
    if (peek() == '.') {
      integral = false;
      ++i_;
      if (!is_digit(peek())) return peek_error(peek() < 0 ? "EOF while parsing a value" : "invalid number");
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      integral = false;
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) return error("EOF while parsing a value");
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) return error("invalid number");
      while (is_digit(peek())) ++i_;
    }
    // Copied into a string because strtod needs a terminating NUL, which a view into the text does
    // not give.
    const std::string token(s_.substr(start, i_ - start));
    bool as_double = !integral;
    if (integral) {
      bool fits = false;
      if (positive) {
        std::uint64_t u = 0;
        fits = std::from_chars(token.data(), token.data() + token.size(), u).ec == std::errc{};
      } else {
        // The token still carries its minus sign, which from_chars accepts for a signed type, so
        // -9223372036854775808 fits.
        std::int64_t v = 0;
        fits = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc{};
      }
      if (!fits && !wide_integers_as_double_) return error("number out of range");
      as_double = !fits;
    }
    // Overflow makes strtod return infinity, so 1e400 is refused. A value too small for a double
    // rounds towards zero and stays finite, so it passes.
    if (as_double && !std::isfinite(std::strtod(token.c_str(), nullptr))) return error("number out of range");
    return std::nullopt;
  }

  // Reads four hex digits into out. All four bytes are taken even when one is wrong, so the
  // position points behind the whole group. For "00e9" the sum runs 0, 0, 14 and then 14 * 16 + 9
  // = 233.
  std::optional<JsonError> hex4(std::uint32_t& out) {
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) {
        i_ += 4;
        return error("invalid escape");
      }
      out = out * 16 + static_cast<std::uint32_t>(d);
    }
    i_ += 4;
    return std::nullopt;
  }

  std::optional<JsonError> unicode_escape() {
    std::uint32_t n = 0;
    if (auto e = hex4(n)) return e;
    if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) return std::nullopt;
    for (char expected : {'\\', 'u'}) {
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      if (s_[i_++] != expected) return error("unexpected end of hex escape");
    }
    std::uint32_t n2 = 0;
    if (auto e = hex4(n2)) return e;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
    return std::nullopt;
  }

  // Starts just behind the opening quote and takes the closing one. It serves both values and
  // keys.
  std::optional<JsonError> string_body() {
    const std::size_t start = i_;
    for (;;) {
      if (i_ >= s_.size()) return error("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        // UTF-8 is checked only once the closing quote is found, so a bad escape or control
        // character in the same string is reported first. Escapes are plain ASCII and do not
        // disturb the check.
        if (!valid_utf8(s_.substr(start, i_ - 1 - start))) return error("invalid unicode code point");
        return std::nullopt;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return error("EOF while parsing a string");
        switch (s_[i_++]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          case 'u':
            if (auto e = unicode_escape()) return e;
            break;
          default: return error("invalid escape");
        }
        continue;
      }
      ++i_;
      // The byte has already been taken, so the position includes it. NUL falls under this rule as
      // well.
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // Must be called with the scan standing on the opening quote; on success it stands just behind
  // the colon.
  std::optional<JsonError> key_and_colon() {
    ++i_;  // opening quote
    if (auto e = string_body()) return e;
    skip_ws();
    const int c = peek();
    if (c == ':') {
      ++i_;
      return std::nullopt;
    }
    return peek_error(c < 0 ? "EOF while parsing an object" : "expected `:`");
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
  bool wide_integers_as_double_;
  // Opening brackets of the containers still open, innermost last; run() derives the expected
  // closing bracket from the back.
  std::vector<char> stack_;
  // Set by value() when it has just taken an opening bracket and cleared by run(), which is how
  // the two tell a container from a finished scalar.
  bool opened_ = false;
};

template <class BasicJson>
tl::expected<BasicJson, JsonError> parse_with(std::string_view text, const ParseOptions& options) {
  // The plain parser skips a byte-order mark; JSON on the wire has none. It
  // also takes a NUL byte for the end of its input, while JSON holds none
  // anywhere (inside a string it is a control character, after the value a
  // trailing character): such a text is read by the strict grammar alone, so
  // that the bytes before the NUL are never taken for the whole text.
  const std::size_t nul = text.find('\0');
  if ((!text.empty() && text.front() == '\xEF') || nul != std::string_view::npos) {
    // A text starting with the byte 0xEF always fails here, since no JSON value begins with it:
    // the answer is "expected value" at column 1.
    if (auto e = SyntaxDiagnosis(text, options).run()) return tl::unexpected(std::move(*e));
    if (nul != std::string_view::npos) return tl::unexpected(error_at(text, "trailing characters", nul + 1));
  }
  // Shared by the iterators, which write it, and the builder, which reads it to place its errors.
  std::size_t consumed = 0;
  StrictBuilder<BasicJson> builder(text, &consumed, options);
  const CountingIterator first(text.data(), text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  bool ok = false;
  try {
    // The final argument makes the parser demand the end of input after the value, so trailing
    // text is an error.
    ok = BasicJson::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return tl::unexpected(JsonError{std::string("cannot parse JSON: ") + e.what()});
  }
  if (ok) return std::move(builder.root());
  // The builder's own refusal comes first: it stopped the parse, and the grammar scan knows
  // nothing of duplicate fields or value limits. Only a rejection by the lexer or parser is left
  // for the scan.
  if (builder.error()) return tl::unexpected(*builder.error());
  if (auto e = SyntaxDiagnosis(text, options).run()) return tl::unexpected(std::move(*e));
  // The two readings of the grammar disagree; still say where it stopped.
  return tl::unexpected(error_at(text, "invalid JSON", builder.syntax_position()));
}

// ---------------------------------------------------------------------------
// Writing

// Whether an ASCII byte stands in a JSON string as it is.
bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Appends the text with its quotes and escapes. Characters from U+0080 up go out as UTF-8, not as
// escapes.
void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // A run of bytes that need no escape goes out in one piece.
    std::size_t end = i;
    while (end < s.size() && plain_ascii(static_cast<unsigned char>(s[end]))) ++end;
    if (end > i) {
      out.append(s.data() + i, end - i);
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto len = utf8_sequence_length(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // a stray byte becomes U+FFFD, keeping the output valid
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Writes a value that needs no frame of its own. `level` is the number of containers open around
// it and matters only for indenting binary data. Arrays and objects are listed to complete the
// switch; write_value never passes them here.
template <class BasicJson>
void write_scalar(std::string& out, const BasicJson& j, bool pretty, std::size_t level) {
  using nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::array:
    case value_t::object: out += "null"; return;
    case value_t::boolean: out += j.template get<bool>() ? "true" : "false"; return;
    case value_t::number_unsigned: out += std::to_string(j.template get<std::uint64_t>()); return;
    case value_t::number_integer: out += std::to_string(j.template get<std::int64_t>()); return;
    case value_t::number_float: {
      const double v = j.template get<double>();
      out += std::isfinite(v) ? format_float(v) : "null";
      return;
    }
    case value_t::string: write_string(out, j.template get_ref<const std::string&>()); return;
    case value_t::binary: {
      // Binary data is written as an array of byte numbers. At level 1 in pretty form the numbers
      // are indented by 4 spaces and the closing bracket by 2; empty data stays "[]".
      out += '[';
      bool first = true;
      for (auto b : j.get_binary()) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          out.append((level + 1) * 2, ' ');
        }
        out += std::to_string(b);
      }
      if (!first && pretty) {
        out += '\n';
        out.append(level * 2, ' ');
      }
      out += ']';
      return;
    }
  }
}

// Walks with a stack of its own rather than recursing, so that no nesting,
// however deep, can exhaust the thread's stack.
template <class BasicJson>
void write_value(std::string& out, const BasicJson& root, bool pretty) {
  // One open array or object and the next element to write.
  struct Frame {
    // Points into the tree being written, which must not change meanwhile.
    const BasicJson* container;
    typename BasicJson::const_iterator next;
    bool first;
  };
  std::vector<Frame> open;
  const auto newline = [&](std::size_t depth) {
    if (!pretty) return;
    out += '\n';
    out.append(depth * 2, ' ');
  };
  // Writes a scalar at once. For a container it writes the opening bracket and pushes a frame,
  // leaving its elements to the loop below.
  const auto start = [&](const BasicJson& j) {
    if (j.is_array() || j.is_object()) {
      out += j.is_array() ? '[' : '{';
      open.push_back(Frame{&j, j.cbegin(), true});
    } else {
      write_scalar(out, j, pretty, open.size());
    }
  };
  start(root);
  while (!open.empty()) {
    Frame& top = open.back();
    const bool object = top.container->is_object();
    if (top.next == top.container->cend()) {
      // An empty container closes on the same line, as "[]" or "{}". Otherwise the bracket lines
      // up with the line that opened the container, one level less than its elements.
      if (!top.first) newline(open.size() - 1);
      out += object ? '}' : ']';
      open.pop_back();
      continue;
    }
    // The frame's iterator moves on before the element is written, because a nested container is
    // finished by later turns of the loop and the parent must then resume at the following
    // element.
    const auto element = top.next++;
    if (!top.first) out += ',';
    top.first = false;
    // The frame of this container is already on the stack, so its elements are indented by at
    // least one level: those of the root by 2 spaces.
    newline(open.size());
    if (object) {
      write_string(out, element.key());
      out += pretty ? ": " : ":";
    }
    start(*element);  // may grow `open`, so `top` is not used after this
  }
}

template <class BasicJson>
std::string dump(const BasicJson& j, bool pretty) {
  std::string out;
  write_value(out, j, pretty);
  return out;
}

// Gives "`a`", "`a` or `b`", or "one of `a`, `b`, `c`". The list must not be empty;
// unknown_variant words that case itself.
std::string one_of(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += ", ";
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

}  // namespace

tl::expected<Json, JsonError> parse_strict(std::string_view text, const ParseOptions& options) {
  return parse_with<Json>(text, options);
}

tl::expected<OrderedJson, JsonError> parse_strict_ordered(std::string_view text, const ParseOptions& options) {
  return parse_with<OrderedJson>(text, options);
}

std::string dump_pretty(const OrderedJson& value) { return dump(value, true); }
std::string dump_compact(const OrderedJson& value) { return dump(value, false); }
std::string dump_pretty(const Json& value) { return dump(value, true); }
std::string dump_compact(const Json& value) { return dump(value, false); }

// Appends to what `out` already holds, surrounding quotes included, by the same escaping rules as
// the dump functions.
void append_quoted(std::string& out, std::string_view text) { write_string(out, text); }

std::string type_description(const Json& value) { return describe(value); }
std::string type_description(const OrderedJson& value) { return describe(value); }

JsonError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
// Words the error as the builder does for a repeated key, but without a position, since no text is
// at hand here.
JsonError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", shorten(key))}; }

JsonError invalid_type(const Json& found, std::string_view expected) {
  return invalid_type_described(type_description(found), expected);
}
// Takes a ready-made description, for a caller whose found value is not at hand as a Json.
JsonError invalid_type_described(std::string_view found_description, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", found_description, expected)};
}
// For a value of the right type but outside what is accepted, such as an integer too large for
// i64; a wrong type goes to invalid_type.
JsonError invalid_value(const Json& found, std::string_view expected) {
  return invalid_value_described(type_description(found), expected);
}
JsonError invalid_value_described(std::string_view found_description, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found_description, expected)};
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}
JsonError unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected) {
  // Handled apart because one_of would give "one of " with nothing after it.
  if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", shorten(variant))};
  return {fmt::format("unknown variant `{}`, expected {}", shorten(variant), one_of(expected))};
}
JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
  // The explicit vector selects the other overload; passing the list on as it is would call this
  // function again without end.
  return unknown_variant(variant, std::vector<std::string_view>(expected));
}

namespace detail {

tl::expected<bool, JsonError> decode_bool(const Json& j) {
  if (!j.is_boolean()) return tl::unexpected(invalid_type(j, "a boolean"));
  return j.get<bool>();
}

tl::expected<std::int64_t, JsonError> decode_i64(const Json& j) {
  // Must come before the general integer test, which is true for unsigned values as well; reading
  // those as signed would turn large ones negative. 9223372036854775808 is one past the limit and
  // gives "invalid value".
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return tl::unexpected(invalid_value(j, "i64"));
    }
    return static_cast<std::int64_t>(v);
  }
  if (j.is_number_integer()) return j.get<std::int64_t>();
  // Floats are refused even when whole, such as 1.0. So is "-0", which the strict parser stores as
  // a float.
  return tl::unexpected(invalid_type(j, "i64"));
}

// Accepts integers as well as floats. An integer beyond 2^53 may be rounded to the nearest double.
tl::expected<double, JsonError> decode_f64(const Json& j) {
  if (!j.is_number()) return tl::unexpected(invalid_type(j, "f64"));
  return j.get<double>();
}

tl::expected<std::string, JsonError> decode_string(const Json& j) {
  if (!j.is_string()) return tl::unexpected(invalid_type(j, "a string"));
  return j.get<std::string>();
}

}  // namespace detail

ObjectReader::ObjectReader(const Json& value, std::string expectation)
    : value_(value), expectation_(std::move(expectation)) {}

// Reports a value that is not an object. find() does not tell that case from a missing key, so
// without this check a wrong type would look like absent fields.
tl::expected<void, JsonError> ObjectReader::check() const {
  if (!value_.is_object()) return tl::unexpected(invalid_type(value_, expectation_));
  return {};
}

// Returns null for a missing key, while a key present with the value null gives a pointer to that
// null value. The pointer leads into the object held by value_ and is good only while that stays
// alive and unchanged.
const Json* ObjectReader::find(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  const auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

}  // namespace vorn::util::json
