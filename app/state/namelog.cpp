/*
 * Turns successive name lists into a log of changes: each record is reduced to digests, compared
 * with those held from the last time that name was listed, and the differences become events.
 * NameLog::load fills the state through OnDisk::parse, sample updates digests, times and events
 * together, and save writes the whole state out. The to_json and from_json functions of each saved
 * type share one set of member names, so renaming a member in one means renaming it in the other.
 * Loading comes before sampling, because a sample overwrites the file with what is in memory.
 */
#include "app/state/namelog.hpp"

#include <array>
#include <utility>

#include "app/state/names.hpp"
#include "app/state/state_files.hpp"
#include "core/json_read.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/log.hpp"

namespace vorn::app::namelog {

using util::json::Json;
using util::json::JsonError;
using util::json::ObjectReader;
using util::json::OrderedJson;

namespace {

constexpr std::string_view NAMELOG_LOG_TARGET = "vorn_lib::namelog";

// The digest map holds every name on the chain ever seen; allow for many.
constexpr std::uint64_t MAX_FILE_BYTES = 256ull << 20;

// Rows stand in the order of the enumerators, because change_text uses the enum value as an index:
// Change::address is 4, and CHANGES[4] is its row. These texts also go into the file, so an
// altered one no longer matches events saved earlier.
constexpr std::array<std::pair<std::string_view, Change>, 6> CHANGES = {{
    {"registered", Change::registered},
    {"signing_key", Change::signing_key},
    {"encryption_key", Change::encryption_key},
    {"profile", Change::profile},
    {"address", Change::address},
    {"fee", Change::fee},
}};

// The rows are passed one by one, so a new kind of change needs an entry here as well as in
// CHANGES, or it could be written but not read back.
tl::expected<Change, JsonError> change_from_text(const Json& text) {
  return util::json::decode_variant<Change>(text, {CHANGES[0], CHANGES[1], CHANGES[2], CHANGES[3], CHANGES[4],
                                                   CHANGES[5]});
}

// A change is written as its text; {"<text>": null} reads the same.
tl::expected<Change, JsonError> read_change(const Json& value) {
  if (!value.is_object()) return change_from_text(value);
  if (value.size() != 1) return tl::unexpected(util::json::invalid_length(value.size(), "map with a single key"));
  const auto member = value.begin();
  if (!member.value().is_null()) return tl::unexpected(util::json::invalid_type(member.value(), "unit variant"));
  // Wrapping the key as a JSON string sends both accepted forms through the same lookup.
  return change_from_text(Json(member.key()));
}

// Recasts the hash's own error as a JsonError, so that a bad key under "names" fails the document
// like any other bad member.
tl::expected<bitnames::BitNameHash, JsonError> read_hash_text(std::string_view text) {
  auto hash = bitnames::BitNameHash::from_hex(text);
  if (!hash) return tl::unexpected(JsonError{hash.error().display()});
  return *hash;
}

// No number becomes an explicit null, so a saved Fields always carries fee_sats, whereas an Event
// leaves its empty fee members out.
OrderedJson optional_number(const std::optional<std::uint64_t>& number) {
  return number ? OrderedJson(*number) : OrderedJson(nullptr);
}

}  // namespace

std::uint64_t digest(std::optional<std::string_view> text) {
  if (!text) return 0;
  const auto hash = util::blake3(*text);
  std::uint64_t value = 0;
  // Goes from byte 7 down to byte 0 so that hash[0] ends up lowest: first bytes 02 01 followed by
  // six zeros give 0x0102.
  for (int index = 7; index >= 0; --index) value = (value << 8) | hash[static_cast<std::size_t>(index)];
  // Setting the bit turns 0x0102 into 0x0103 and keeps 0 free for absent texts. The price is one
  // bit: hashes whose first eight bytes differ only there share a digest.
  return value | 1;
}

// Absent members keep their 0, the same value digest gives for no text. The digests depend on the
// exact text form of keys and addresses, so a different spelling of the same value would show up
// as a change in the next sample. The fee is kept as a number because a fee event reports both
// amounts.
Fields Fields::of(const bitnames::BitNameData& record) {
  Fields fields;
  if (record.signing_pubkey) fields.signing = digest(record.signing_pubkey->text());
  if (record.encryption_pubkey) fields.encryption = digest(record.encryption_pubkey->text());
  if (record.commitment) fields.commitment = digest(util::hex_encode(*record.commitment));
  if (record.socket_addr_v4) fields.address = digest(record.socket_addr_v4->to_string());
  fields.fee_sats = record.paymail_fee_sats;
  return fields;
}

OrderedJson Fields::to_json() const {
  OrderedJson object = OrderedJson::object();
  object["signing"] = signing;
  object["encryption"] = encryption;
  object["commitment"] = commitment;
  object["address"] = address;
  object["fee_sats"] = optional_number(fee_sats);
  return object;
}

// A missing digest reads as 0, which means an absent text; if the name does publish that field,
// the next sample that lists it reports a change. The chain of && stops at the first member that
// fails, so the error returned belongs to that one.
tl::expected<Fields, JsonError> Fields::from_json(const Json& value) {
  std::optional<Json> storage;
  auto object = core::record_fields(value, "struct Fields",
                                    {"signing", "encryption", "commitment", "address", "fee_sats"}, 0, storage);
  if (!object) return tl::unexpected(std::move(object.error()));
  const ObjectReader reader(**object, "struct Fields");
  Fields fields;
  JsonError error;
  if (core::read_into(reader.or_default<std::uint64_t>("signing", 0), fields.signing, error) &&
      core::read_into(reader.or_default<std::uint64_t>("encryption", 0), fields.encryption, error) &&
      core::read_into(reader.or_default<std::uint64_t>("commitment", 0), fields.commitment, error) &&
      core::read_into(reader.or_default<std::uint64_t>("address", 0), fields.address, error) &&
      core::read_into(reader.optional<std::uint64_t>("fee_sats"), fields.fee_sats, error)) {
    return fields;
  }
  return tl::unexpected(std::move(error));
}

std::string_view change_text(Change change) { return CHANGES[static_cast<std::size_t>(change)].first; }

OrderedJson Event::to_json() const {
  OrderedJson object = OrderedJson::object();
  object["at_ms"] = at_ms;
  object["hash"] = hash.to_hex();
  object["change"] = change_text(change);
  if (from_sats) object["from_sats"] = *from_sats;
  if (to_sats) object["to_sats"] = *to_sats;
  return object;
}

// Time, hash and change must be present, while a missing fee member simply stays empty. The change
// is fetched as raw JSON first and then given to read_change, since it may be a text or an object.
tl::expected<Event, JsonError> Event::from_json(const Json& value) {
  std::optional<Json> storage;
  auto object =
      core::record_fields(value, "struct Event", {"at_ms", "hash", "change", "from_sats", "to_sats"}, 3, storage);
  if (!object) return tl::unexpected(std::move(object.error()));
  const ObjectReader reader(**object, "struct Event");
  Event event;
  JsonError error;
  if (core::read_into(reader.required<std::uint64_t>("at_ms"), event.at_ms, error) &&
      core::read_into(reader.required<bitnames::BitNameHash>("hash"), event.hash, error) &&
      core::read_into(reader.required<Json>("change").and_then(read_change), event.change, error) &&
      core::read_into(reader.optional<std::uint64_t>("from_sats"), event.from_sats, error) &&
      core::read_into(reader.optional<std::uint64_t>("to_sats"), event.to_sats, error)) {
    return event;
  }
  return tl::unexpected(std::move(error));
}

OrderedJson Watching::to_json() const {
  OrderedJson object = OrderedJson::object();
  object["since_ms"] = since_ms;
  object["last_seen_ms"] = last_seen_ms;
  object["names"] = names;
  return object;
}

OrderedJson OnDisk::to_json() const {
  OrderedJson document = OrderedJson::object();
  document["since_ms"] = since_ms;
  document["last_seen_ms"] = last_seen_ms;
  // The map's keys are unique and in order already: append them directly
  // (the ordered object's own insertion searches all earlier keys, which
  // for tens of thousands of names costs more than everything else).
  OrderedJson digests = OrderedJson::object();
  auto& members = digests.get_ref<OrderedJson::object_t&>();
  members.reserve(names.size());
  // The qualified call goes to the vector underneath the ordered object, which appends without
  // looking for an equal key.
  for (const auto& [hash, fields] : names) members.Container::emplace_back(hash.to_hex(), fields.to_json());
  document["names"] = std::move(digests);
  OrderedJson list = OrderedJson::array();
  for (const auto& event : events) list.push_back(event.to_json());
  document["events"] = std::move(list);
  return document;
}

tl::expected<OnDisk, JsonError> OnDisk::from_json(const Json& value) {
  std::optional<Json> storage;
  auto object =
      core::record_fields(value, "struct OnDisk", {"since_ms", "last_seen_ms", "names", "events"}, 0, storage);
  if (!object) return tl::unexpected(std::move(object.error()));
  const ObjectReader reader(**object, "struct OnDisk");
  OnDisk document;
  JsonError error;
  if (!core::read_into(reader.or_default<std::uint64_t>("since_ms", 0), document.since_ms, error) ||
      !core::read_into(reader.or_default<std::uint64_t>("last_seen_ms", 0), document.last_seen_ms, error) ||
      !core::read_into(reader.or_default<std::vector<Event>>("events", {}), document.events, error)) {
    return tl::unexpected(std::move(error));
  }
  // This map is walked by hand because its keys are hex texts that must become hashes. One bad key
  // or entry rejects the whole document. Without the member the map stays empty, and sample then
  // starts watching afresh even if since_ms was set.
  if (const Json* digests = reader.find("names")) {
    if (!digests->is_object()) return tl::unexpected(util::json::invalid_type(*digests, "a map"));
    for (const auto& [key, fields_json] : digests->items()) {
      auto hash = read_hash_text(key);
      if (!hash) return tl::unexpected(std::move(hash.error()));
      auto fields = Fields::from_json(fields_json);
      if (!fields) return tl::unexpected(std::move(fields.error()));
      // Should two keys decode to the same hash, the one visited later wins.
      document.names.insert_or_assign(*hash, *fields);
    }
  }
  return document;
}

tl::expected<OnDisk, JsonError> OnDisk::parse(std::string_view text) {
  return util::json::parse_strict(text).and_then([](const Json& value) { return from_json(value); });
}

NameLog NameLog::load(std::filesystem::path path) {
  NameLog log(std::move(path));
  const auto text = read_state_file(log.path_, MAX_FILE_BYTES, NAMELOG_LOG_TARGET);
  if (!text) return log;
  auto document = OnDisk::parse(*text);
  if (!document) {
    // Moving the file away has to happen here, as the next sample saves to the same path and would
    // replace it.
    set_aside_invalid_state_file(log.path_, document.error().display(), NAMELOG_LOG_TARGET);
    return log;
  }
  // The state is taken over only after the whole document has parsed, so a log is never half
  // loaded.
  log.state_ = std::move(*document);
  return log;
}

std::vector<Event> NameLog::sample(NameList names, std::uint64_t now_ms) {
  // Watching has begun once a sample has seen some name. A log that was
  // given only empty lists so far has nothing to compare with yet.
  const bool watching = state_.since_ms != 0 && !state_.names.empty();
  std::vector<Event> produced;
  for (const auto& entry : names) {
    // A reference of its own, not a structured binding: the lambda below
    // captures it, which clang 14 refuses for a binding.
    const bitnames::BitNameHash& hash = entry.hash;
    const Fields now = Fields::of(entry.data);
    std::optional<Fields> before;
    // A name not held yet is inserted and `before` stays empty; a known one gets the new digests
    // while the old ones move to `before`. Names that drop out of the list keep their entry, so
    // one that returns is compared with its old digests and not reported as registered.
    if (auto [held, inserted] = state_.names.try_emplace(hash, now); !inserted) {
      before = std::exchange(held->second, now);
    }
    // Comes after the map update on purpose: the first sample must store its digests even though
    // it reports nothing.
    if (!watching) continue;
    const auto add = [&](Change change, std::optional<std::uint64_t> from = {},
                         std::optional<std::uint64_t> to = {}) {
      produced.push_back(Event{now_ms, hash, change, from, to});
    };
    // A new name gives this single event; its fields have nothing earlier to differ from.
    if (!before) {
      add(Change::registered);
      continue;
    }
    if (before->signing != now.signing) add(Change::signing_key);
    if (before->encryption != now.encryption) add(Change::encryption_key);
    if (before->commitment != now.commitment) add(Change::profile);
    if (before->address != now.address) add(Change::address);
    // Going from a fee of 100 to none yields from 100 and to empty.
    if (before->fee_sats != now.fee_sats) add(Change::fee, before->fee_sats, now.fee_sats);
  }
  // An empty list at 1000 leaves since_ms at 0, a list with names at 2000 sets it to 2000, and a
  // sample at 3000 is the first that can report changes.
  if (!watching) state_.since_ms = names.empty() ? 0 : now_ms;
  state_.last_seen_ms = now_ms;

  state_.events.insert(state_.events.end(), produced.begin(), produced.end());
  if (state_.events.size() > MAX_EVENTS) {
    // Events are appended at the end, so the surplus at the front is the oldest: 4998 held plus 5
    // new make 5003, and the first 3 go. The returned vector is not trimmed.
    state_.events.erase(state_.events.begin(),
                        state_.events.begin() + static_cast<std::ptrdiff_t>(state_.events.size() - MAX_EVENTS));
  }
  // Saved even without events, since last_seen_ms has moved.
  save();
  return produced;
}

Watching NameLog::watching() const {
  return Watching{state_.since_ms, state_.last_seen_ms, static_cast<std::uint64_t>(state_.names.size())};
}

// A failure is only logged. Each save writes the complete state, so the next one that succeeds
// also covers the samples missed before it.
void NameLog::save() const {
  auto saved = names::write_atomic(path_, util::json::dump_compact(state_.to_json()));
  if (!saved) VORN_LOG_WARN(NAMELOG_LOG_TARGET, "cannot save the name log err={}", saved.error().display());
}

}  // namespace vorn::app::namelog
