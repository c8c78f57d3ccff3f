// Chat envelopes and the hub's records (hub self-descriptions, waiting
// envelopes, endpoint records): whatever reads writes back as the same
// record and the same text, and an endpoint record's signed text and the
// verdict on its signature survive the trip.

#include "core/chat/envelope.hpp"
#include "core/hub/endpoint.hpp"
#include "core/hub/records.hpp"
#include "tests/fuzz/fuzz.hpp"
#include "util/json.hpp"

namespace chat = vorn::core::chat;
namespace hub = vorn::core::hub;
namespace json = vorn::util::json;

namespace {

// Works for a record type that has from_json, to_json_value, to_json_text and equality. A value
// refused at first is no failure, but once a record has been read, its own output must be
// accepted. The texts are compared as well as the records, which also catches a difference that
// equality doesn't look at.
template <class Record>
void round_trip(const json::Json& value) {
  auto record = Record::from_json(value);
  if (!record) return;
  const json::Json written = record->to_json_value();
  auto again = Record::from_json(written);
  VORN_FUZZ_CHECK(again);
  VORN_FUZZ_CHECK(*again == *record);
  VORN_FUZZ_CHECK(again->to_json_text() == record->to_json_text());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vorn::fuzz::text(data, size);

  // The text readers get the raw input, each on its own, before the strict parse below can end the
  // run.
  if (auto envelope = chat::Envelope::from_json_text(input)) {
    const std::string text = envelope->to_json_text();
    auto again = chat::Envelope::from_json_text(text);
    VORN_FUZZ_CHECK(again);
    VORN_FUZZ_CHECK(*again == *envelope);
    VORN_FUZZ_CHECK(again->to_json_text() == text);
  }
  if (auto waiting = hub::Waiting::from_json_text(input)) {
    auto again = hub::Waiting::from_json_text(waiting->to_json_text());
    VORN_FUZZ_CHECK(again && *again == *waiting);
    (void)waiting->envelope();
  }
  if (auto record = hub::EndpointRecord::from_json_text(input)) {
    auto again = hub::EndpointRecord::from_json_text(record->to_json_text());
    VORN_FUZZ_CHECK(again && *again == *record);
    VORN_FUZZ_CHECK(again->message() == record->message());
    const std::string message = record->message();
    // The verdict may well be false; it only has to be the same for both records. Both calls use
    // one message, already found equal, so a differing verdict points to the endpoint id or the
    // signature.
    const bool valid = hub::verify_record(record->endpoint_id, vorn::util::as_bytes(message), record->signature);
    VORN_FUZZ_CHECK(valid == hub::verify_record(again->endpoint_id, vorn::util::as_bytes(message), again->signature));
  }
  (void)hub::parse_endpoint_id(input);

  auto value = json::parse_strict(input);
  if (!value) return 0;
  if (auto envelope = chat::Envelope::from_json(*value)) {
    // Crosses the two forms: the envelope was read from a JSON value, is written as text, and is
    // parsed back into a value for the same reader.
    auto again = chat::Envelope::from_json(json::Json::parse(envelope->to_json_text()));
    VORN_FUZZ_CHECK(again && *again == *envelope);
  }
  round_trip<hub::HubInfo>(*value);
  round_trip<hub::Waiting>(*value);
  round_trip<hub::EndpointRecord>(*value);
  if (auto list = hub::Waiting::list_from_json(*value)) {
    auto again = hub::Waiting::list_from_json(hub::Waiting::list_to_json_value(*list));
    VORN_FUZZ_CHECK(again && *again == *list);
  }
  // The outer test asks only whether reading succeeded. The optional inside may still be empty,
  // and is passed on unchecked because an empty one has to survive the trip too.
  if (auto optional = hub::EndpointRecord::optional_from_json(*value)) {
    auto again = hub::EndpointRecord::optional_from_json(hub::EndpointRecord::optional_to_json_value(*optional));
    VORN_FUZZ_CHECK(again && *again == *optional);
  }
  return 0;
}
