/*
 * Reads and writes the JSON forms of the publication records. Readers take required members
 * through ObjectReader and stop at the first failure, returning its JsonError instead of a partly
 * filled record. ProfilePublish goes both ways, so its to_json and from_json must agree on member
 * names and on how the address and stage are written.
 */
#include "core/profile/publication.hpp"

#include <optional>
#include <utility>

#include "core/json_read.hpp"
#include "core/socket_addr_json.hpp"

namespace vorn::core::profile {

using util::json::Json;
using util::json::JsonError;
using util::json::ObjectReader;
using util::json::OrderedJson;

// The tag is decoded first because it decides which other member is required: an object tagged
// "resolver" needs "url" and is not asked for "addr", and "self_hosted" the reverse.
tl::expected<Hosting, JsonError> Hosting::from_json(const Json& value) {
  ObjectReader reader(value, "internally tagged enum Hosting");
  enum class Kind { resolver, self_hosted };
  auto kind = reader.required<Json>("kind").and_then([](const Json& tag) {
    return util::json::decode_variant<Kind>(tag, {{"resolver", Kind::resolver}, {"self_hosted", Kind::self_hosted}});
  });
  if (!kind) return tl::unexpected(std::move(kind.error()));
  // Receives the failure of whichever read below does not succeed, and is returned when neither
  // branch has returned a Hosting.
  JsonError error;
  if (*kind == Kind::resolver) {
    Resolver resolver;
    if (read_into(reader.required<std::string>("url"), resolver.url, error)) return Hosting{std::move(resolver)};
  } else {
    SelfHosted self_hosted;
    if (read_into(reader.required<Json>("addr").and_then(read_socket_addr_v4), self_hosted.addr, error)) {
      return Hosting{std::move(self_hosted)};
    }
  }
  return tl::unexpected(std::move(error));
}

tl::expected<ResolverInfo, JsonError> ResolverInfo::from_json(const Json& value) {
  // Declared out here so that it lives until the reader below has finished with the object.
  std::optional<Json> storage;
  auto object = record_fields(value, "struct ResolverInfo", {"bitname_commit_addr_v4"}, 1, storage);
  if (!object) return tl::unexpected(std::move(object.error()));
  return ObjectReader(**object, "struct ResolverInfo")
      .required<Json>("bitname_commit_addr_v4")
      .and_then(read_socket_addr_v4)
      .map([](bitnames::SocketAddrV4 addr) { return ResolverInfo{std::move(addr)}; });
}

// Members appear in the order they are assigned, so moving a line changes the written record.
OrderedJson ProfilePublish::to_json() const {
  OrderedJson record = OrderedJson::object();
  record["name"] = name;
  record["txid"] = txid;
  record["commitment"] = commitment;
  record["socket_addr"] = socket_addr.to_string();
  // Adds the stage's members to this same object, not to a nested one, which is why from_json
  // hands the whole value to read_update_stage.
  identity::write_update_stage(record, stage);
  record["started_at_ms"] = started_at_ms;
  return record;
}

tl::expected<ProfilePublish, JsonError> ProfilePublish::from_json(const Json& value) {
  ObjectReader reader(value, "struct ProfilePublish");
  if (auto ok = reader.check(); !ok) return tl::unexpected(std::move(ok.error()));
  ProfilePublish job;
  JsonError error;
  // The && chain stops at the first failing member, so error describes that one. The stage is read
  // last although it is written before started_at_ms; if both are bad, started_at_ms is the one
  // reported.
  if (read_into(reader.required<std::string>("name"), job.name, error) &&
      read_into(reader.required<std::string>("txid"), job.txid, error) &&
      read_into(reader.required<std::string>("commitment"), job.commitment, error) &&
      read_into(reader.required<Json>("socket_addr").and_then(read_socket_addr_v4), job.socket_addr, error) &&
      read_into(reader.required<std::uint64_t>("started_at_ms"), job.started_at_ms, error) &&
      read_into(identity::read_update_stage(value), job.stage, error)) {
    return job;
  }
  return tl::unexpected(std::move(error));
}

}  // namespace vorn::core::profile
