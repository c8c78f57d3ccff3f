/*
 * Converts the choice of what to publish to and from JSON, stopping at the first member that
 * cannot be read.
 */
#include "core/identity/publish.hpp"

#include <utility>

#include "core/json_read.hpp"
#include "core/socket_addr_json.hpp"

namespace vorn::core::identity {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

OrderedJson Publish::to_json() const {
  OrderedJson object = OrderedJson::object();
  object["signing_key"] = signing_key;
  object["encryption_key"] = encryption_key;
  object["socket_addr_v4"] = socket_addr_v4 ? OrderedJson(socket_addr_v4->to_string()) : OrderedJson(nullptr);
  return object;
}

tl::expected<Publish, JsonError> Publish::from_json(const Json& value) {
  // Holds the object built when the input is an array; the pointer from record_fields may refer to
  // it, so it must outlive the reads below.
  std::optional<Json> storage;
  // The list's order gives array positions their meaning: [true, false] asks for a signing key
  // only, with no address.
  auto object = record_fields(value, "struct Publish", {"signing_key", "encryption_key", "socket_addr_v4"}, 2, storage);
  if (!object) return tl::unexpected(std::move(object.error()));
  const util::json::ObjectReader reader(**object, "struct Publish");
  Publish publish;
  JsonError error;
  if (read_into(reader.required<bool>("signing_key"), publish.signing_key, error) &&
      read_into(reader.required<bool>("encryption_key"), publish.encryption_key, error) &&
      read_into(read_optional_socket_addr_v4(reader.find("socket_addr_v4")), publish.socket_addr_v4, error)) {
    return publish;
  }
  return tl::unexpected(std::move(error));
}

}  // namespace vorn::core::identity
