#pragma once

// Strict JSON for everything that comes from outside the process (files, peers,
// hubs, the node, the front end), and the typed readers that turn parsed values
// into records with serde_json-style error texts.
//
// The reader refuses what nlohmann's plain parser lets through: duplicate
// object members, nesting beyond a cap, integers too large for 64 bits (which
// would otherwise turn into inexact doubles) unless the caller asks for them
// as doubles, a byte-order mark, anything after the value. Its syntax errors read like serde_json's ("expected value at line
// 1 column 1"), so texts shown to users and peers are the same whichever side
// produced them.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vorn::util::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonError {
  std::string message;
  const std::string& display() const { return message; }
};

struct ParseOptions {
  // Arrays and objects open at once; one more is "recursion limit exceeded".
  std::size_t max_depth = 64;
  // An integer literal beyond the 64-bit range is read as the nearest double
  // instead of being refused with "number out of range". For values whose
  // numbers are doubles anyway (profile documents); everything else keeps
  // integers exact. A literal beyond the double range is refused either way.
  bool wide_integers_as_double = false;
  // For a record whose writers may add members of their own: when not empty,
  // these are the record's fields. In a top-level object only they are kept,
  // and each may occur once; any other member is skipped together with its
  // value, however often it occurs. A skipped value still counts against
  // max_depth and must still be well-formed JSON.
  std::span<const std::string_view> own_fields{};
  // Values kept at most (every scalar, object and array counts one; skipped
  // members count none); one more is refused with "too many values". 0: no
  // such cap.
  std::size_t max_values = 0;
};

// Parses exactly one JSON value surrounded by nothing but JSON white space.
tl::expected<Json, JsonError> parse_strict(std::string_view text, const ParseOptions& options = {});
tl::expected<OrderedJson, JsonError> parse_strict_ordered(std::string_view text,
                                                          const ParseOptions& options = {});

// Writers. Pretty output has two-space indents, "key": value, empty containers
// as {} and [], and no newline at the end; compact output has no white space.
// Strings are escaped as JSON requires and no further (non-ASCII stays UTF-8);
// floats use the shortest text that reads back to the same double. They keep
// their own stack, so a value of any depth is written.
std::string dump_pretty(const OrderedJson& value);
std::string dump_compact(const OrderedJson& value);
std::string dump_pretty(const Json& value);
std::string dump_compact(const Json& value);

// Appends the string in double quotes, escaping `"`, `\`, \b \f \n \r \t,
// other control characters as \u00xx (lower-case hex) and nothing else; a
// byte that is not part of valid UTF-8 is written as U+FFFD.
void append_quoted(std::string& out, std::string_view text);

// How a value is named in "invalid type: …" texts: `string "a"`,
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string type_description(const Json& value);
std::string type_description(const OrderedJson& value);

// Error texts in the fixed wording. The *_described forms take the found
// value already described (as type_description words it), for values that
// are not JSON themselves.
JsonError missing_field(std::string_view key);
JsonError duplicate_field(std::string_view key);
JsonError invalid_type(const Json& found, std::string_view expected);
JsonError invalid_type_described(std::string_view found_description, std::string_view expected);
JsonError invalid_value(const Json& found, std::string_view expected);
JsonError invalid_value_described(std::string_view found_description, std::string_view expected);
JsonError invalid_length(std::size_t length, std::string_view expected);
JsonError unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);
JsonError unknown_variant(std::string_view variant, const std::vector<std::string_view>& expected);

template <class T>
tl::expected<T, JsonError> decode(const Json& value);

namespace detail {

template <class T>
concept HasFromJson = requires(const Json& j) {
  { T::from_json(j) } -> std::same_as<tl::expected<T, JsonError>>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
inline constexpr bool is_unsigned_int =
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint8_t>;

template <class T>
constexpr const char* unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
}

template <class T>
tl::expected<T, JsonError> decode_unsigned(const Json& j) {
  constexpr const char* name = unsigned_name<T>();
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return tl::unexpected(invalid_value(j, name));
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) return tl::unexpected(invalid_value(j, name));  // negative
  return tl::unexpected(invalid_type(j, name));
}

tl::expected<bool, JsonError> decode_bool(const Json& j);
tl::expected<std::int64_t, JsonError> decode_i64(const Json& j);
tl::expected<double, JsonError> decode_f64(const Json& j);
tl::expected<std::string, JsonError> decode_string(const Json& j);

}  // namespace detail

// Supported: bool, u64/u32/u16/u8, i64, double, std::string, Json (any value,
// null included), std::vector<T>, std::optional<T> (null → nullopt) and any
// type with `static tl::expected<T, JsonError> from_json(const Json&)`.
template <class T>
tl::expected<T, JsonError> decode(const Json& j) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::decode_bool(j);
  } else if constexpr (detail::is_unsigned_int<T>) {
    return detail::decode_unsigned<T>(j);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::decode_i64(j);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::decode_f64(j);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::decode_string(j);
  } else if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto inner = decode<typename T::value_type>(j);
    if (!inner) return tl::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (detail::IsVector<T>::value) {
    if (!j.is_array()) return tl::unexpected(invalid_type(j, "a sequence"));
    T out;
    out.reserve(j.size());
    for (const auto& element : j) {
      auto item = decode<typename T::value_type>(element);
      if (!item) return tl::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (detail::HasFromJson<T>) {
    return T::from_json(j);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoder for this type");
  }
}

// Reads a string that must be one of a fixed set of names, like a unit-only
// enum: another string gives "unknown variant `x`, expected …", any other
// JSON type "invalid type: …, expected variant identifier".
template <class E>
tl::expected<E, JsonError> decode_variant(const Json& j,
                                          std::initializer_list<std::pair<std::string_view, E>> variants) {
  if (!j.is_string()) return tl::unexpected(invalid_type(j, "variant identifier"));
  const auto& text = j.get_ref<const std::string&>();
  std::vector<std::string_view> names;
  for (const auto& [name, value] : variants) {
    if (name == text) return value;
    names.push_back(name);
  }
  return tl::unexpected(unknown_variant(text, names));
}

// Reads the members of one JSON object into a record. The expectation names
// the record in type errors ("struct Settings"): a value that is not an object
// makes every read fail with "invalid type: …, expected struct Settings".
// Members nobody asks for are ignored.
class ObjectReader {
 public:
  ObjectReader(const Json& value, std::string expectation);
  ObjectReader(Json&&, std::string) = delete;  // would dangle

  // Success when the value is an object; else the type error.
  tl::expected<void, JsonError> check() const;

  // The member, or nullptr when absent (or when the value is not an object).
  const Json* find(std::string_view key) const;

  // Absent → "missing field `key`"; present → decoded (null is only accepted
  // by T = std::optional<…> or Json).
  template <class T>
  tl::expected<T, JsonError> required(std::string_view key) const {
    if (auto ok = check(); !ok) return tl::unexpected(std::move(ok.error()));
    const Json* member = find(key);
    if (member == nullptr) return tl::unexpected(missing_field(key));
    return decode<T>(*member);
  }

  // Absent or null → nullopt; otherwise decoded.
  template <class T>
  tl::expected<std::optional<T>, JsonError> optional(std::string_view key) const {
    if (auto ok = check(); !ok) return tl::unexpected(std::move(ok.error()));
    const Json* member = find(key);
    if (member == nullptr || member->is_null()) return std::optional<T>{};
    auto value = decode<T>(*member);
    if (!value) return tl::unexpected(std::move(value.error()));
    return std::optional<T>{std::move(*value)};
  }

  // Absent → def; present → decoded (so null is a type error unless T takes it).
  template <class T>
  tl::expected<T, JsonError> or_default(std::string_view key, T def) const {
    if (auto ok = check(); !ok) return tl::unexpected(std::move(ok.error()));
    const Json* member = find(key);
    if (member == nullptr) return def;
    return decode<T>(*member);
  }

  const std::string& expectation() const { return expectation_; }

 private:
  const Json& value_;
  std::string expectation_;
};

}  // namespace vorn::util::json
