#pragma once

// Small helpers for reading the records of stored documents with util's
// strict JSON readers.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace vorn::core {

// Moves a read value into `target`, or its error into `error`; returns whether
// the read succeeded, so that the reads of one record chain with &&.
template <class T, class Target>
bool read_into(tl::expected<T, util::json::JsonError>&& read, Target& target, util::json::JsonError& error) {
  if (!read) {
    error = std::move(read.error());
    return false;
  }
  target = std::move(*read);
  return true;
}

// A record that may also be written as the array of its fields in
// declaration order: gives the object to read its members from, which is the
// value itself, or an object that `storage` holds, built from the array's
// elements (between `min_elements` and all fields of them). Anything else is a
// type error naming `expectation` ("struct Contact").
tl::expected<const util::json::Json*, util::json::JsonError> record_fields(
    const util::json::Json& value, std::string_view expectation, std::initializer_list<std::string_view> fields,
    std::size_t min_elements, std::optional<util::json::Json>& storage);

// Any JSON object, kept as it is: a value whose members are read later or by
// someone else (a profile document, a name's commitment). Anything but an
// object is a type error.
struct JsonObject {
  util::json::Json value;

  static tl::expected<JsonObject, util::json::JsonError> from_json(const util::json::Json& json) {
    if (!json.is_object()) return tl::make_unexpected(util::json::invalid_type(json, "a map"));
    return JsonObject{json};
  }
};

}  // namespace vorn::core
