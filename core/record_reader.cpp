/*
 * Reads strings, booleans and unsigned integers from JSON values, giving either the value or an
 * error that says what was found and what was expected. RecordReader::open checks the shape of a
 * record once and keeps a pointer to the value together with the field names. The getters then go
 * through find, which hides whether the record is an object or an array, and hand the item to the
 * free read functions. They differ in how they treat an absent field: an error, an empty optional
 * or the caller's fallback.
 */
#include "core/record_reader.hpp"

#include <limits>

#include <fmt/format.h>

namespace vorn::core {

using util::json::Json;
using util::json::JsonError;

JsonError invalid_type(const Json& value, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", util::json::type_description(value), expected)};
}

tl::expected<std::string, JsonError> read_string(const Json& value) {
  if (!value.is_string()) return tl::unexpected(invalid_type(value, "a string"));
  return value.get_ref<const std::string&>();
}

tl::expected<bool, JsonError> read_bool(const Json& value) {
  if (!value.is_boolean()) return tl::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {

tl::expected<std::uint64_t, JsonError> read_unsigned(const Json& value, std::uint64_t max,
                                                     std::string_view type) {
  // The unsigned case has to come first, because is_number_integer is true for unsigned numbers as
  // well. Read as int64, 18446744073709551615 would turn negative and be refused.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > max) {
      return tl::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", number, type)});
    }
    return number;
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // The sign is tested before the cast: -1 cast to 64 unsigned bits is 18446744073709551615,
    // which would pass as a u64.
    if (number < 0 || static_cast<std::uint64_t>(number) > max) {
      return tl::unexpected(JsonError{fmt::format("invalid value: integer `{}`, expected {}", number, type)});
    }
    return static_cast<std::uint64_t>(number);
  }
  // Floating point numbers end up here too, so 1.0 is a type error even though its value is whole.
  return tl::unexpected(invalid_type(value, type));
}

}  // namespace

tl::expected<std::uint64_t, JsonError> read_u64(const Json& value) {
  return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

tl::expected<std::uint32_t, JsonError> read_u32(const Json& value) {
  // The cast cannot lose bits, since read_unsigned has already refused anything above the 32 bit
  // maximum.
  return read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32")
      .map([](std::uint64_t number) { return static_cast<std::uint32_t>(number); });
}

tl::expected<RecordReader, JsonError> RecordReader::open(const Json& value, std::string_view expected,
                                                         std::initializer_list<std::string_view> fields,
                                                         Forms forms, std::size_t min_elements) {
  if (value.is_object()) return RecordReader(value, fields);
  if (forms == Forms::object_or_array && value.is_array()) {
    // Both bounds are inclusive. With three fields and a minimum of two, arrays of two or three
    // elements are accepted, and one element gives "invalid length 1" with "2 to 3 elements"
    // expected.
    if (value.size() < min_elements || value.size() > fields.size()) {
      const std::string count = min_elements == fields.size()
                                    ? fmt::format("{}", fields.size())
                                    : fmt::format("{} to {}", min_elements, fields.size());
      return tl::unexpected(JsonError{
          fmt::format("invalid length {}, expected {} with {} elements", value.size(), expected, count)});
    }
    return RecordReader(value, fields);
  }
  // An array also ends here when the record allows only the object form.
  return tl::unexpected(invalid_type(value, expected));
}

const Json* RecordReader::find(std::string_view field) const {
  // In an object the name is looked up directly, without consulting the declared fields.
  if (value_->is_object()) {
    const auto found = value_->find(field);
    return found == value_->end() ? nullptr : &*found;
  }
  for (std::size_t index = 0; index < fields_.size(); ++index) {
    // In an array the field's position in the declaration is its index, so reordering the fields
    // changes what stored arrays mean. A short array leaves its last fields absent: with two
    // elements, the third field gives null.
    if (fields_[index] == field) return index < value_->size() ? &(*value_)[index] : nullptr;
  }
  return nullptr;
}

tl::expected<const Json*, JsonError> RecordReader::required(std::string_view field) const {
  // A member holding JSON null counts as present here; refusing it is left to the typed read that
  // follows.
  if (const Json* item = find(field)) return item;
  return tl::unexpected(JsonError{fmt::format("missing field `{}`", field)});
}

tl::expected<std::string, JsonError> RecordReader::string(std::string_view field) const {
  return required(field).and_then([](const Json* item) { return read_string(*item); });
}

tl::expected<std::optional<std::string>, JsonError> RecordReader::optional_string(
    std::string_view field) const {
  const Json* item = find(field);
  if (!item || item->is_null()) return std::optional<std::string>();
  return read_string(*item).map([](std::string text) { return std::optional<std::string>(std::move(text)); });
}

tl::expected<std::string, JsonError> RecordReader::string_or(std::string_view field,
                                                             std::string fallback) const {
  const Json* item = find(field);
  if (!item) return fallback;
  return read_string(*item);
}

tl::expected<bool, JsonError> RecordReader::boolean(std::string_view field) const {
  return required(field).and_then([](const Json* item) { return read_bool(*item); });
}

tl::expected<bool, JsonError> RecordReader::boolean_or(std::string_view field, bool fallback) const {
  const Json* item = find(field);
  if (!item) return fallback;
  return read_bool(*item);
}

tl::expected<std::uint64_t, JsonError> RecordReader::u64(std::string_view field) const {
  return required(field).and_then([](const Json* item) { return read_u64(*item); });
}

tl::expected<std::uint32_t, JsonError> RecordReader::u32_or(std::string_view field,
                                                            std::uint32_t fallback) const {
  const Json* item = find(field);
  if (!item) return fallback;
  return read_u32(*item);
}

}  // namespace vorn::core
