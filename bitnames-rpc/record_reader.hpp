#pragma once

// Reading a node record that comes either as a JSON object keyed by field
// name or as a JSON array of its fields in declaration order (trailing
// optional fields may then be left out).

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "util/json.hpp"

namespace bitnames {

template <std::size_t N>
class RecordReader {
 public:
  using Json = vorn::util::json::Json;
  using JsonError = vorn::util::json::JsonError;

  // `record` names the record in errors ("FilledOutput"); `required` is the
  // number of leading fields an array must hold at least.
  static tl::expected<RecordReader, JsonError> open(const Json& value, std::string_view record,
                                                     const std::array<std::string_view, N>& keys,
                                                     std::size_t required) {
    const std::string expectation = fmt::format("struct {}", record);
    if (value.is_object()) return RecordReader(value, keys, false);
    if (!value.is_array()) return tl::unexpected(vorn::util::json::invalid_type(value, expectation));
    if (value.size() < required) {
      return tl::unexpected(vorn::util::json::invalid_length(
          value.size(), fmt::format("{} with {} elements", expectation, N)));
    }
    if (value.size() > N) {
      return tl::unexpected(vorn::util::json::invalid_length(value.size(), "fewer elements in array"));
    }
    return RecordReader(value, keys, true);
  }

  // The field's value, or nullptr when it is absent.
  const Json* find(std::size_t index) const {
    if (array_) return index < value_->size() ? &(*value_)[index] : nullptr;
    const auto it = value_->find(keys_[index]);
    return it == value_->end() ? nullptr : &*it;
  }

  // Absent → "missing field `key`"; null only where T takes it.
  template <class T>
  tl::expected<T, JsonError> required(std::size_t index) const {
    const Json* field = find(index);
    if (field == nullptr) return tl::unexpected(vorn::util::json::missing_field(keys_[index]));
    return vorn::util::json::decode<T>(*field);
  }

  // Absent or null → none.
  template <class T>
  tl::expected<std::optional<T>, JsonError> optional(std::size_t index) const {
    const Json* field = find(index);
    if (field == nullptr) return std::optional<T>{};
    return vorn::util::json::decode<std::optional<T>>(*field);
  }

  // Absent → the default; null is refused unless T takes it.
  template <class T>
  tl::expected<T, JsonError> or_default(std::size_t index, T fallback) const {
    const Json* field = find(index);
    if (field == nullptr) return fallback;
    return vorn::util::json::decode<T>(*field);
  }

 private:
  RecordReader(const Json& value, const std::array<std::string_view, N>& keys, bool array)
      : value_(&value), keys_(keys), array_(array) {}

  const Json* value_;
  std::array<std::string_view, N> keys_;
  bool array_;
};

}  // namespace bitnames
