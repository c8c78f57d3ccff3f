/*
 * Lets record readers accept an array of fields as well as an object, by giving each element its
 * field's name.
 */
#include "core/json_read.hpp"

#include <fmt/format.h>

namespace vorn::core {

using util::json::Json;
using util::json::JsonError;

tl::expected<const Json*, JsonError> record_fields(const Json& value, std::string_view expectation,
                                                   std::initializer_list<std::string_view> fields,
                                                   std::size_t min_elements, std::optional<Json>& storage) {
  if (value.is_object()) return &value;
  if (!value.is_array()) return tl::unexpected(util::json::invalid_type(value, expectation));
  // With three fields and a minimum of 2 the message says "2 to 3". The upper bound also keeps the
  // field iterator below inside the list.
  if (value.size() < min_elements || value.size() > fields.size()) {
    const std::string count = min_elements == fields.size()
                                  ? fmt::format("{}", fields.size())
                                  : fmt::format("{} to {}", min_elements, fields.size());
    return tl::unexpected(
        util::json::invalid_length(value.size(), fmt::format("{} with {} elements", expectation, count)));
  }
  // The result points into storage, so the caller must keep it alive while reading. Omitted
  // trailing fields are simply absent members.
  storage.emplace(Json::object());
  auto field = fields.begin();
  for (const Json& element : value) (*storage)[std::string(*field++)] = element;
  return &*storage;
}

}  // namespace vorn::core
