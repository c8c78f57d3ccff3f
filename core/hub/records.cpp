/*
 * Converts the three hub records to and from JSON. One members() template per record lists the
 * keys, and both the ordered and the plain JSON form come from it, so the two can't drift apart;
 * Waiting's text alone is written by hand. Reading takes two steps: record_fields settles the
 * outer shape, then a chain of read_into calls fills a fresh record and stops at the first field
 * that fails. A caller gets a whole record or an error, not a half-filled one.
 */
#include "core/hub/records.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "core/hub/texts.hpp"
#include "core/json_read.hpp"

namespace vorn::core::hub {

using util::json::Json;
using util::json::JsonError;
using util::json::ObjectReader;
using util::json::OrderedJson;

namespace {

// An optional text as a JSON value: the string, or null.
template <class J>
J text_or_null(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

// The members of each record, for either JSON type: an ordered object keeps
// them in the order written here, the declared order of the fields.

template <class J>
J members(const HubInfo& info) {
  // A new field has to be added here, in the name list of from_json and in its read chain; the
  // order of these lines is the key order of the written text.
  J out = J::object();
  out["name"] = text_or_null<J>(info.name);
  out["roles"] = info.roles;
  out["relay_url"] = text_or_null<J>(info.relay_url);
  out["retention_days"] = info.retention_days;
  out["max_envelope_bytes"] = info.max_envelope_bytes;
  out["max_envelopes_per_name"] = info.max_envelopes_per_name;
  out["version"] = text_or_null<J>(info.version);
  return out;
}

template <class J>
J members(const Waiting& item) {
  J out = J::object();
  out["id"] = item.id;
  out["from"] = item.from;
  out["armored"] = item.armored;
  out["sent_at_ms"] = item.sent_at_ms;
  out["stored_at_ms"] = item.stored_at_ms;
  // Written only when present, unlike the relay_url of the other two records; to_json_text() makes
  // the same choice by hand and must keep in step.
  if (item.attachment) out["attachment"] = *item.attachment;
  return out;
}

template <class J>
J members(const EndpointRecord& record) {
  J out = J::object();
  out["endpoint_id"] = record.endpoint_id;
  out["addresses"] = record.addresses;
  out["relay_url"] = text_or_null<J>(record.relay_url);
  out["at_ms"] = record.at_ms;
  out["signature"] = record.signature;
  return out;
}

}  // namespace

// ---- HubInfo ---------------------------------------------------------------

OrderedJson HubInfo::to_json() const { return members<OrderedJson>(*this); }
std::string HubInfo::to_json_text() const { return util::json::dump_compact(to_json()); }
Json HubInfo::to_json_value() const { return members<Json>(*this); }

tl::expected<HubInfo, JsonError> HubInfo::from_json(const Json& value) {
  // Declared out here because record_fields is handed it by reference and `fields` below reads
  // through the result, so it has to live until the last field is read.
  std::optional<Json> storage;
  const auto object = record_fields(value, "struct HubInfo",
                                {"name", "roles", "relay_url", "retention_days", "max_envelope_bytes",
                                 "max_envelopes_per_name", "version"},
                                0, storage);
  if (!object) return tl::unexpected(std::move(object.error()));

  const ObjectReader fields(**object, "struct HubInfo");
  HubInfo info;
  JsonError error;
  // The && chain reads in declared order and ends at the first failure, whose error is the one
  // returned. An absent key leaves 0 or an empty value, so a hub that sends a limit of 0 and one
  // that sends none look the same: `{}` reads as a HubInfo equal to a default one.
  const bool read =
      read_into(fields.optional<std::string>("name"), info.name, error) &&
      read_into(fields.or_default<std::vector<std::string>>("roles", {}), info.roles, error) &&
      read_into(fields.optional<std::string>("relay_url"), info.relay_url, error) &&
      read_into(fields.or_default<std::uint64_t>("retention_days", 0), info.retention_days, error) &&
      read_into(fields.or_default<std::uint64_t>("max_envelope_bytes", 0), info.max_envelope_bytes, error) &&
      read_into(fields.or_default<std::uint64_t>("max_envelopes_per_name", 0), info.max_envelopes_per_name,
                error) &&
      read_into(fields.optional<std::string>("version"), info.version, error);
  if (!read) return tl::unexpected(std::move(error));
  return info;
}

// ---- Waiting ---------------------------------------------------------------

chat::Envelope Waiting::envelope() const {
  return chat::Envelope{.from = from, .armored = armored, .sent_at_ms = sent_at_ms, .attachment = attachment};
}

OrderedJson Waiting::to_json() const { return members<OrderedJson>(*this); }
// Written straight from the fields, in to_json()'s order: a deposit writes
// one for every envelope it stores.
std::string Waiting::to_json_text() const {
  std::string out;
  // The estimate saves regrowing the string: the fixed keys, braces and quotes take 62 characters
  // and two 13-digit times 26, so 88 of the 96 are used. The 16 for an attachment are its key with
  // comma and colon (14) and two quotes. Escaped characters or longer numbers may cost another
  // allocation, nothing more.
  out.reserve(96 + id.size() + from.size() + armored.size() + (attachment ? attachment->size() + 16 : 0));
  out += R"({"id":)";
  util::json::append_quoted(out, id);
  out += R"(,"from":)";
  util::json::append_quoted(out, from);
  out += R"(,"armored":)";
  util::json::append_quoted(out, armored);
  fmt::format_to(std::back_inserter(out), R"(,"sent_at_ms":{},"stored_at_ms":{})", sent_at_ms, stored_at_ms);
  if (attachment) {
    out += R"(,"attachment":)";
    util::json::append_quoted(out, *attachment);
  }
  out += '}';
  return out;
}
Json Waiting::to_json_value() const { return members<Json>(*this); }

Json Waiting::list_to_json_value(std::span<const Waiting> items) {
  Json out = Json::array();
  for (const Waiting& item : items) out.push_back(item.to_json_value());
  return out;
}

tl::expected<Waiting, JsonError> Waiting::from_json(const Json& value) {
  std::optional<Json> storage;
  const auto object = record_fields(value, "struct Waiting",
                                {"id", "from", "armored", "sent_at_ms", "stored_at_ms", "attachment"}, 5, storage);
  if (!object) return tl::unexpected(std::move(object.error()));

  const ObjectReader fields(**object, "struct Waiting");
  Waiting item;
  JsonError error;
  // Five fields must be there and only the attachment may be missing, which matches members()
  // leaving it out.
  const bool read = read_into(fields.required<std::string>("id"), item.id, error) &&
                    read_into(fields.required<std::string>("from"), item.from, error) &&
                    read_into(fields.required<std::string>("armored"), item.armored, error) &&
                    read_into(fields.required<std::uint64_t>("sent_at_ms"), item.sent_at_ms, error) &&
                    read_into(fields.required<std::uint64_t>("stored_at_ms"), item.stored_at_ms, error) &&
                    read_into(fields.optional<std::string>("attachment"), item.attachment, error);
  if (!read) return tl::unexpected(std::move(error));
  return item;
}

tl::expected<std::vector<Waiting>, JsonError> Waiting::list_from_json(const Json& value) {
  return util::json::decode<std::vector<Waiting>>(value);
}

tl::expected<Waiting, JsonError> Waiting::from_json_text(std::string_view text) {
  // and_then calls from_json only when the text parsed; otherwise the parse error is passed on
  // unchanged.
  return util::json::parse_strict(text).and_then([](const Json& value) { return from_json(value); });
}

// ---- EndpointRecord --------------------------------------------------------

std::string EndpointRecord::message() const {
  // Rebuilt from the fields at each call and not stored, so it follows whatever id, time,
  // addresses and relay the record holds now. The signature is not part of the text it covers.
  return endpoint_message(endpoint_id, at_ms, addresses, relay_url);
}

OrderedJson EndpointRecord::to_json() const { return members<OrderedJson>(*this); }
std::string EndpointRecord::to_json_text() const { return util::json::dump_compact(to_json()); }
Json EndpointRecord::to_json_value() const { return members<Json>(*this); }

Json EndpointRecord::optional_to_json_value(const std::optional<EndpointRecord>& record) {
  return record ? record->to_json_value() : Json(nullptr);
}

tl::expected<EndpointRecord, JsonError> EndpointRecord::from_json(const Json& value) {
  std::optional<Json> storage;
  const auto object =
      record_fields(value, "struct EndpointRecord", {"endpoint_id", "addresses", "relay_url", "at_ms", "signature"}, 5,
                storage);
  if (!object) return tl::unexpected(std::move(object.error()));

  const ObjectReader fields(**object, "struct EndpointRecord");
  EndpointRecord record;
  JsonError error;
  // Missing addresses read as an empty list, which gives the same message() as a written `[]`, so
  // the signature is unaffected. Nothing here checks that signature: a record that reads may still
  // be refused by verify_record.
  const bool read =
      read_into(fields.required<std::string>("endpoint_id"), record.endpoint_id, error) &&
      read_into(fields.or_default<std::vector<std::string>>("addresses", {}), record.addresses, error) &&
      read_into(fields.optional<std::string>("relay_url"), record.relay_url, error) &&
      read_into(fields.required<std::uint64_t>("at_ms"), record.at_ms, error) &&
      read_into(fields.required<std::string>("signature"), record.signature, error);
  if (!read) return tl::unexpected(std::move(error));
  return record;
}

tl::expected<std::optional<EndpointRecord>, JsonError> EndpointRecord::optional_from_json(const Json& value) {
  return util::json::decode<std::optional<EndpointRecord>>(value);
}

tl::expected<EndpointRecord, JsonError> EndpointRecord::from_json_text(std::string_view text) {
  return util::json::parse_strict(text).and_then([](const Json& value) { return from_json(value); });
}

}  // namespace vorn::core::hub
