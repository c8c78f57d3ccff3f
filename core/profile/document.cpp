/*
 * Turns a JSON document into one canonical byte string, and rests both the size limit and the
 * commitment on it. canonical_bytes walks the document, takes object members from
 * canonical_members in sorted order and hands leaves to append_canonical_scalar, which writes
 * numbers through ecmascript_number. A change to any of these alters the commitment of documents
 * already recorded on chain, so their output must stay the same byte for byte. validate measures
 * those same bytes, while payments and publish_message stand apart from the writer.
 */
#include "core/profile/document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace vorn::core::profile {

using util::json::Json;

namespace {

// The one message of a "pay" that is not a map of texts (70 bytes, with the
// ellipsis U+2026).
constexpr std::string_view PAY_MESSAGE = "`pay` must map payment types to addresses, e.g. {\"bitcoin\": \"bc1\u2026\"}.";

// An object member in canonical order: by the key's UTF-16 code units. Keys
// that differ only in stray bytes (both shown as U+FFFD) keep byte order, so
// the result never depends on how the sort breaks ties.
struct Member {
  // A UTF-16 copy of the key, made once per member so that the sort does not convert keys at every
  // comparison.
  std::u16string order;
  // Key and value point into the document, so a Member is valid while that document lives
  // unchanged.
  const std::string* key;
  const Json* value;
};

// Sorting is needed because byte order and UTF-16 order disagree above U+FFFF: U+1F600 is the pair
// D83D DE00 and comes before U+FB33 here, though its UTF-8 bytes (F0...) come after (EF...).
std::vector<Member> canonical_members(const Json& object) {
  std::vector<Member> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    members.push_back(Member{util::to_utf16(it.key()), &it.key(), &it.value()});
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.order != b.order) return a.order < b.order;
    return *a.key < *b.key;
  });
  return members;
}

// Writes a leaf value; canonical_bytes opens arrays and objects itself, so the null written for
// them below only completes the switch.
void append_canonical_scalar(std::string& out, const Json& value) {
  using nlohmann::detail::value_t;
  switch (value.type()) {
    case value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    // Going through double loses digits above 2^53 on purpose: 9007199254740993 is written
    // 9007199254740992, so both integers give the same canonical bytes.
    case value_t::number_unsigned: out += ecmascript_number(static_cast<double>(value.get<std::uint64_t>())); return;
    case value_t::number_integer: out += ecmascript_number(static_cast<double>(value.get<std::int64_t>())); return;
    case value_t::number_float: {
      const double v = value.get<double>();
      out += std::isfinite(v) ? ecmascript_number(v) : "null";
      return;
    }
    case value_t::string: util::json::append_quoted(out, value.get_ref<const std::string&>()); return;
    case value_t::binary: {  // never read from text; written as the list of its bytes
      out += '[';
      bool first = true;
      for (const auto byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += std::to_string(byte);
      }
      out += ']';
      return;
    }
    case value_t::null:
    case value_t::discarded:
    case value_t::array:
    case value_t::object: out += "null"; return;
  }
}

}  // namespace

// Splits the shortest scientific form into its digits and an exponent, then places the decimal
// point by the size of n. For 1234.5 the form is 1.2345e+03, so the digits are 12345, k is 5, n is
// 4 and the result is 1234.5.
std::string ecmascript_number(double value) {
  if (value == 0) return "0";  // also -0
  std::string out;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest digits that read back: d[.ddd]e±x.
  char buffer[32];
  // Without a precision argument to_chars gives the shortest digits that read back. The sign is
  // already gone, and 17 digits, a point and a three-digit exponent fit easily in 32 bytes.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const auto e = scientific.find('e');
  std::string digits;
  for (const char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const char* exponent_start = scientific.data() + e + 1;
  // from_chars accepts a leading minus but not a plus, so the plus of e+03 has to be skipped or
  // the exponent would stay 0.
  if (*exponent_start == '+') ++exponent_start;
  std::from_chars(exponent_start, scientific.data() + scientific.size(), exponent);

  // value = 0.digits × 10^n, with k digits.
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  // Whole numbers, padded with zeros: 1e20 has k = 1 and n = 21 and gets 20 zeros, while 1e21 has
  // n = 22 and falls through to the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions: 1e-6 has n = -5 and becomes 0.000001, while 1e-7 has n = -6 and takes the
    // exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    // A single digit gets no point, as in 1e+21; 1.5e-7 has digits 15 and n = -6, so the point
    // follows the 1 and the exponent is n - 1 = -7.
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += n - 1 < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// Each pass of the loop either closes the innermost container or writes one more of its elements.
// The frames point into the document, which must not change during the walk.
std::string canonical_bytes(const Json& document) {
  // One open array or object: its members in canonical order (objects) and
  // the next one to write.
  struct Frame {
    const Json* container;
    // Filled for objects; an array leaves it empty and is indexed directly.
    std::vector<Member> members;
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> open;
  const auto start = [&](const Json& value) {
    if (value.is_object()) {
      out += '{';
      open.push_back(Frame{&value, canonical_members(value)});
    } else if (value.is_array()) {
      out += '[';
      open.push_back(Frame{&value, {}});
    } else {
      append_canonical_scalar(out, value);
    }
  };
  // A scalar document is written here in full and opens no frame, so the loop does not run.
  start(document);
  while (!open.empty()) {
    Frame& top = open.back();
    const bool object = top.container->is_object();
    const std::size_t count = object ? top.members.size() : top.container->size();
    if (top.next == count) {
      out += object ? '}' : ']';
      open.pop_back();
      continue;
    }
    // The position moves on before the child is started, so that the parent resumes at the
    // following element once the child's frame is popped.
    const std::size_t index = top.next++;
    if (index > 0) out += ',';
    const Json* value = nullptr;
    if (object) {
      util::json::append_quoted(out, *top.members[index].key);
      out += ':';
      value = top.members[index].value;
    } else {
      value = &(*top.container)[index];
    }
    start(*value);  // may grow `open`, so `top` is not used after this
  }
  return out;
}

bitnames::Commitment commitment_of(const Json& document) { return util::blake3(canonical_bytes(document)); }

// Keeps the containers still to visit, each with its own level, and takes the largest level seen,
// so the order of visits does not matter. For {"a": [[]]} the levels are 1, 2 and 3, and the
// result is 3.
std::size_t nesting_depth(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [current, depth] = pending.back();
    pending.pop_back();
    // Only the starting value can be a scalar here, since children are filtered before they are
    // added.
    if (!current->is_array() && !current->is_object()) continue;
    deepest = std::max(deepest, depth);
    for (const auto& element : *current) {
      if (element.is_array() || element.is_object()) pending.emplace_back(&element, depth + 1);
    }
  }
  return deepest;
}

// Measuring the size before the depth is possible for any nesting because the canonical writer
// does not recurse.
tl::expected<void, ProfileError> validate(const Json& document) {
  if (!document.is_object()) return tl::unexpected(ProfileError::message("A profile must be a JSON object."));
  const std::size_t size = canonical_bytes(document).size();
  if (size > MAX_DOCUMENT_BYTES) {
    return tl::unexpected(
        ProfileError::message(fmt::format("The profile is {} bytes; the limit is {}.", size, MAX_DOCUMENT_BYTES)));
  }
  if (const std::size_t depth = nesting_depth(document); depth > MAX_DOCUMENT_DEPTH) {
    return tl::unexpected(ProfileError::message(
        fmt::format("The profile is nested {} levels deep; the limit is {}.", depth, MAX_DOCUMENT_DEPTH)));
  }
  const auto pay = document.find("pay");
  if (pay == document.end()) return {};
  // An empty "pay" object passes, as all_of holds for no elements; a "pay" of null is present but
  // not an object, and is refused.
  const bool map_of_texts =
      pay->is_object() && std::all_of(pay->begin(), pay->end(), [](const Json& address) { return address.is_string(); });
  if (!map_of_texts) return tl::unexpected(ProfileError::message(std::string(PAY_MESSAGE)));
  return {};
}

// The signature is made over this exact text, so a change to its wording or line breaks changes
// what a name signs.
std::string publish_message(std::string_view name, const bitnames::Commitment& commitment) {
  return fmt::format("vorn-resolver publish v1\nname: {}\ncommitment: {}", name, util::hex_encode(commitment));
}

std::vector<Payment> payments(const Json& document) {
  std::vector<Payment> out;
  if (!document.is_object()) return out;
  const auto pay = document.find("pay");
  if (pay == document.end() || !pay->is_object()) return out;
  for (auto it = pay->begin(); it != pay->end(); ++it) {
    if (it.value().is_string()) out.push_back(Payment{it.key(), it.value().get<std::string>()});
  }
  return out;
}

}  // namespace vorn::core::profile
