/*
 * Converts a chat envelope to JSON and back. Reading from text goes through the strict parser and
 * then from_json, so both entry points apply the same field rules.
 */
#include "core/chat/envelope.hpp"

#include <utility>

#include "core/json_read.hpp"

namespace vorn::core::chat {

using util::json::Json;
using util::json::JsonError;
using util::json::OrderedJson;

namespace {

// The envelope's own keys: a peer may add others, which are skipped.
constexpr std::string_view FIELDS[] = {"from", "armored", "sent_at_ms", "attachment"};

}  // namespace

OrderedJson Envelope::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["from"] = from;
  out["armored"] = armored;
  out["sent_at_ms"] = sent_at_ms;
  if (attachment) out["attachment"] = *attachment;
  return out;
}

std::string Envelope::to_json_text() const { return util::json::dump_compact(to_json()); }

tl::expected<Envelope, JsonError> Envelope::from_json(const Json& value) {
  std::optional<Json> storage;
  // The names stand in the order of the array form, and 3 is how many of them must be there. The
  // attachment comes last because it alone may be missing.
  const auto object = record_fields(value, "struct Envelope", {"from", "armored", "sent_at_ms", "attachment"}, 3,
                                    storage);
  if (!object) return tl::unexpected(std::move(object.error()));

  const util::json::ObjectReader fields(**object, "struct Envelope");
  Envelope envelope;
  JsonError error;
  // The chain stops at the first field that fails, so `error` describes that one and later fields
  // stay unread.
  const bool read = read_into(fields.required<std::string>("from"), envelope.from, error) &&
                    read_into(fields.required<std::string>("armored"), envelope.armored, error) &&
                    read_into(fields.required<std::uint64_t>("sent_at_ms"), envelope.sent_at_ms, error) &&
                    read_into(fields.optional<std::string>("attachment"), envelope.attachment, error);
  if (!read) return tl::unexpected(std::move(error));
  return envelope;
}

tl::expected<Envelope, JsonError> Envelope::from_json_text(std::string_view text) {
  // Passing FIELDS limits the check for repeated keys to the envelope's own.
  return util::json::parse_strict(text, util::json::ParseOptions{.own_fields = FIELDS}).and_then(
      [](const Json& value) { return from_json(value); });
}

}  // namespace vorn::core::chat
