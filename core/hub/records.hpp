#pragma once

// The records both sides of the hub protocol exchange: a hub's description of
// itself, one envelope waiting in a mailbox, and the signed note of where a
// device's peer-to-peer endpoint can be reached.
//
// Each has two written forms. As JSON text (the hub's files, the reply of
// `hub_info` to the front end) its keys keep the declared field order; as a
// JSON value (every JSON-RPC parameter and result) they come out in byte
// order. Both forms follow the same rule for absent fields, record by record.
// The readers take an object with keys in any order (keys of other names are
// skipped) or the array of the fields in declared order, and check nothing
// beyond JSON types: the records' users decide what their values are worth.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/chat/envelope.hpp"
#include "util/json.hpp"

namespace vorn::core::hub {

struct HubInfo {
  std::optional<std::string> name{};
  std::vector<std::string> roles{};  // the services the hub offers, one word each
  std::optional<std::string> relay_url{};
  std::uint64_t retention_days = 0;          // how long a waiting envelope is kept
  std::uint64_t max_envelope_bytes = 0;      // armored plus attachment, at most
  std::uint64_t max_envelopes_per_name = 0;  // per mailbox, at most
  std::optional<std::string> version{};

  // All seven keys, absent texts as null.
  util::json::OrderedJson to_json() const;
  std::string to_json_text() const;
  util::json::Json to_json_value() const;

  // Nothing is required: a missing key gives the empty value, but a key of
  // the wrong type (null for the roles or a number) fails.
  static tl::expected<HubInfo, util::json::JsonError> from_json(const util::json::Json& value);

  bool operator==(const HubInfo&) const = default;
};

// One envelope held in a mailbox until its recipient collects it.
struct Waiting {
  std::string id{};  // envelope_id of the envelope; names the item in acknowledgements
  std::string from{};
  std::string armored{};
  std::uint64_t sent_at_ms = 0;
  std::uint64_t stored_at_ms = 0;  // the hub's clock at deposit; expiry counts from it
  std::optional<std::string> attachment{};

  // The envelope inside, without the hub's id and storage time.
  chat::Envelope envelope() const;

  // An absent attachment is left out, never written as null.
  util::json::OrderedJson to_json() const;
  // A mailbox item file.
  std::string to_json_text() const;
  util::json::Json to_json_value() const;
  // The items as a JSON array, in their order (a fetch result).
  static util::json::Json list_to_json_value(std::span<const Waiting> items);

  static tl::expected<Waiting, util::json::JsonError> from_json(const util::json::Json& value);
  // A fetch result: an array of items; one that does not read fails the list.
  static tl::expected<std::vector<Waiting>, util::json::JsonError> list_from_json(const util::json::Json& value);
  // A mailbox item file: exactly one value, with JSON white space around it.
  static tl::expected<Waiting, util::json::JsonError> from_json_text(std::string_view text);

  bool operator==(const Waiting&) const = default;
};

// A device's signed note of where its endpoint can be reached. It must travel
// and be stored with its texts and address order unchanged, or its signature
// no longer holds.
struct EndpointRecord {
  std::string endpoint_id{};             // as its maker wrote it: 64 lowercase hex digits
  std::vector<std::string> addresses{};  // direct socket addresses; may be empty
  std::optional<std::string> relay_url{};
  std::uint64_t at_ms = 0;  // when the record was made, by its maker's clock
  std::string signature{};  // Ed25519 over message(), 128 lowercase hex digits

  // The signed text: endpoint_message of the fields exactly as held.
  std::string message() const;

  // "relay_url" is always written, null when absent.
  util::json::OrderedJson to_json() const;
  // An endpoint file.
  std::string to_json_text() const;
  util::json::Json to_json_value() const;
  // The record, or null for none (a lookup result).
  static util::json::Json optional_to_json_value(const std::optional<EndpointRecord>& record);

  static tl::expected<EndpointRecord, util::json::JsonError> from_json(const util::json::Json& value);
  // Null gives no record.
  static tl::expected<std::optional<EndpointRecord>, util::json::JsonError> optional_from_json(
      const util::json::Json& value);
  // An endpoint file: exactly one value, with JSON white space around it.
  static tl::expected<EndpointRecord, util::json::JsonError> from_json_text(std::string_view text);

  bool operator==(const EndpointRecord&) const = default;
};

}  // namespace vorn::core::hub
