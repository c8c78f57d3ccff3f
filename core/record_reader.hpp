#pragma once

// Reading one record of a stored document from a parsed JSON value, with the
// strict reader's wording for every refusal. A record is a JSON object whose
// unknown members are ignored or, where the record allows it, the array of
// its fields in declaration order.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace vorn::core {

// "invalid type: <what the value is>, expected <expected>".
util::json::JsonError invalid_type(const util::json::Json& value, std::string_view expected);

tl::expected<std::string, util::json::JsonError> read_string(const util::json::Json& value);
tl::expected<bool, util::json::JsonError> read_bool(const util::json::Json& value);
tl::expected<std::uint64_t, util::json::JsonError> read_u64(const util::json::Json& value);
tl::expected<std::uint32_t, util::json::JsonError> read_u32(const util::json::Json& value);

// Moves a read value into `target`, or its error into `error`; returns whether
// the read succeeded, so that the reads of a record chain with &&.
template <class T, class Target>
bool assign(tl::expected<T, util::json::JsonError>&& read, Target& target, util::json::JsonError& error) {
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  target = std::move(*read);
  return true;
}

class RecordReader {
 public:
  enum class Forms { object_only, object_or_array };

  // `expected` names the record in type errors ("struct Contact"); `fields`
  // are its fields in declaration order; an array form must hold at least
  // `min_elements` and at most all of them. The value and the field names
  // must outlive the reader.
  static tl::expected<RecordReader, util::json::JsonError> open(
      const util::json::Json& value, std::string_view expected,
      std::initializer_list<std::string_view> fields, Forms forms, std::size_t min_elements = 0);

  // The field's value, or null when it is absent.
  const util::json::Json* find(std::string_view field) const;
  // "missing field `x`" when absent.
  tl::expected<const util::json::Json*, util::json::JsonError> required(std::string_view field) const;

  tl::expected<std::string, util::json::JsonError> string(std::string_view field) const;
  // Absent or null give nothing.
  tl::expected<std::optional<std::string>, util::json::JsonError> optional_string(
      std::string_view field) const;
  // Absent gives the default; null is a type error.
  tl::expected<std::string, util::json::JsonError> string_or(std::string_view field,
                                                             std::string fallback) const;
  tl::expected<bool, util::json::JsonError> boolean(std::string_view field) const;
  tl::expected<bool, util::json::JsonError> boolean_or(std::string_view field, bool fallback) const;
  tl::expected<std::uint64_t, util::json::JsonError> u64(std::string_view field) const;
  tl::expected<std::uint32_t, util::json::JsonError> u32_or(std::string_view field,
                                                            std::uint32_t fallback) const;

 private:
  RecordReader(const util::json::Json& value, std::vector<std::string_view> fields)
      : value_(&value), fields_(std::move(fields)) {}

  const util::json::Json* value_;
  std::vector<std::string_view> fields_;
};

}  // namespace vorn::core
