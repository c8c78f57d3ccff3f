/*
 * Reads and writes the JSON records of registrations and key rotations. A record is one flat
 * object: the job's own members, a "stage" tag and the members that belong to that stage sit side
 * by side. Writing takes the tag from the index of the stage's variant; reading goes the other
 * way, with read_tag turning the tag into a position that selects the members to look for. The two
 * tag arrays serve both directions and so must list the tags in the order of the variants'
 * alternatives.
 */
#include "core/identity/name_jobs.hpp"

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json_read.hpp"

namespace vorn::core::identity {

using util::json::Json;
using util::json::JsonError;
using util::json::ObjectReader;
using util::json::OrderedJson;

namespace {

// The positions also matter outside the variant: read_stage switches on them, and a saved record
// may hold the bare number, so 2 and "done" name the same stage. Moving a tag changes what such a
// number means.
constexpr std::array<std::string_view, 4> STAGE_TAGS = {"reserving", "registering", "done", "failed"};
constexpr std::array<std::string_view, 3> UPDATE_STAGE_TAGS = {"pending", "done", "failed"};

// The position of the record's "stage" tag among `tags`: the tag text exactly
// as listed, or its position as an unsigned integer.
template <std::size_t N>
tl::expected<std::size_t, JsonError> read_tag(const Json& record, const std::array<std::string_view, N>& tags) {
  const auto found = record.find("stage");
  if (found == record.end()) return tl::unexpected(util::json::missing_field("stage"));
  const Json& tag = *found;
  if (tag.is_string()) {
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t index = 0; index < N; ++index) {
      if (tags[index] == text) return index;
    }
    return tl::unexpected(util::json::unknown_variant(text, std::vector<std::string_view>(tags.begin(), tags.end())));
  }
  if (tag.is_number_unsigned()) {
    // Compared at 64 bits before the cast, so a large number cannot wrap into range. With the four
    // stage tags, 3 gives "failed" and 4 is an invalid value; a negative number is not unsigned
    // and ends as an invalid type.
    const auto index = tag.get<std::uint64_t>();
    if (index < N) return static_cast<std::size_t>(index);
    return tl::unexpected(util::json::invalid_value(tag, fmt::format("variant index 0 <= i < {}", N)));
  }
  return tl::unexpected(util::json::invalid_type(tag, "variant identifier"));
}

template <class Key>
OrderedJson optional_key(const std::optional<Key>& key) {
  if (!key) return nullptr;
  return key->text();
}

tl::expected<Stage, JsonError> read_stage(const Json& record) {
  auto tag = read_tag(record, STAGE_TAGS);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  JsonError error;
  // read_tag returns at most 3 for the four stage tags, so the default case is Failed and nothing
  // else. Each case leaves by return on success; a break means that a read failed and error holds
  // the reason.
  switch (*tag) {
    case 0: {
      ObjectReader fields(record, "struct variant Stage::Reserving");
      Stage::Reserving stage;
      if (read_into(fields.required<std::string>("txid"), stage.txid, error)) return Stage{std::move(stage)};
      break;
    }
    case 1: {
      ObjectReader fields(record, "struct variant Stage::Registering");
      Stage::Registering stage;
      // The chain stops at the first member that fails, so its error is the one reported.
      if (read_into(fields.required<std::string>("txid"), stage.txid, error) &&
          read_into(fields.optional<bitnames::VerifyingKey>("signing_key"), stage.signing_key, error) &&
          read_into(fields.optional<bitnames::EncryptionPubKey>("encryption_key"), stage.encryption_key, error)) {
        return Stage{std::move(stage)};
      }
      break;
    }
    case 2: {
      ObjectReader fields(record, "struct variant Stage::Done");
      Stage::Done stage;
      if (read_into(fields.required<std::string>("seq_id"), stage.seq_id, error)) return Stage{std::move(stage)};
      break;
    }
    default: {
      ObjectReader fields(record, "struct variant Stage::Failed");
      Stage::Failed stage;
      if (read_into(fields.required<std::string>("reason"), stage.reason, error)) return Stage{std::move(stage)};
      break;
    }
  }
  return tl::unexpected(std::move(error));
}

}  // namespace

bool Stage::is_pending() const {
  return std::holds_alternative<Reserving>(value) || std::holds_alternative<Registering>(value);
}

std::string_view Stage::tag() const { return STAGE_TAGS[value.index()]; }

std::string_view UpdateStage::tag() const { return UPDATE_STAGE_TAGS[value.index()]; }

void write_update_stage(OrderedJson& record, const UpdateStage& stage) {
  record["stage"] = stage.tag();
  if (const auto* failed = std::get_if<UpdateStage::Failed>(&stage.value)) record["reason"] = failed->reason;
}

tl::expected<UpdateStage, JsonError> read_update_stage(const Json& record) {
  auto tag = read_tag(record, UPDATE_STAGE_TAGS);
  if (!tag) return tl::unexpected(std::move(tag.error()));
  // Pending and Done have no members of their own, so nothing more is read for them.
  if (*tag == 0) return UpdateStage{UpdateStage::Pending{}};
  if (*tag == 1) return UpdateStage{UpdateStage::Done{}};
  ObjectReader fields(record, "struct variant UpdateStage::Failed");
  UpdateStage::Failed stage;
  JsonError error;
  if (read_into(fields.required<std::string>("reason"), stage.reason, error)) return UpdateStage{std::move(stage)};
  return tl::unexpected(std::move(error));
}

OrderedJson Registration::to_json() const {
  OrderedJson record = OrderedJson::object();
  record["name"] = name;
  record["publish"] = publish.to_json();
  record["stage"] = stage.tag();
  // The branches use members that not all stages have, hence if constexpr: a plain if would not
  // compile. The stage's members land between the tag and the start time, so a reserving job is
  // written as name, publish, stage, txid, started_at_ms.
  std::visit(
      [&record](const auto& current) {
        using Current = std::decay_t<decltype(current)>;
        if constexpr (std::is_same_v<Current, Stage::Reserving>) {
          record["txid"] = current.txid;
        } else if constexpr (std::is_same_v<Current, Stage::Registering>) {
          record["txid"] = current.txid;
          record["signing_key"] = optional_key(current.signing_key);
          record["encryption_key"] = optional_key(current.encryption_key);
        } else if constexpr (std::is_same_v<Current, Stage::Done>) {
          record["seq_id"] = current.seq_id;
        } else {
          record["reason"] = current.reason;
        }
      },
      stage.value);
  record["started_at_ms"] = started_at_ms;
  return record;
}

tl::expected<Registration, JsonError> Registration::from_json(const Json& value) {
  ObjectReader reader(value, "struct Registration");
  if (auto ok = reader.check(); !ok) return tl::unexpected(std::move(ok.error()));
  Registration job;
  JsonError error;
  // The stage is read last, and from the same object, since its members are not nested. A record
  // with both a bad started_at_ms and a bad stage therefore reports started_at_ms.
  if (read_into(reader.required<std::string>("name"), job.name, error) &&
      read_into(reader.required<Publish>("publish"), job.publish, error) &&
      read_into(reader.required<std::uint64_t>("started_at_ms"), job.started_at_ms, error) &&
      read_into(read_stage(value), job.stage, error)) {
    return job;
  }
  return tl::unexpected(std::move(error));
}

OrderedJson KeyRotation::to_json() const {
  OrderedJson record = OrderedJson::object();
  record["name"] = name;
  record["txid"] = txid;
  record["signing_key"] = optional_key(signing_key);
  record["encryption_key"] = optional_key(encryption_key);
  write_update_stage(record, stage);
  record["started_at_ms"] = started_at_ms;
  return record;
}

tl::expected<KeyRotation, JsonError> KeyRotation::from_json(const Json& value) {
  ObjectReader reader(value, "struct KeyRotation");
  if (auto ok = reader.check(); !ok) return tl::unexpected(std::move(ok.error()));
  KeyRotation job;
  JsonError error;
  // Here txid belongs to the job, not to a stage, so it is required whatever the stage and stays
  // in the record after done or failed.
  if (read_into(reader.required<std::string>("name"), job.name, error) &&
      read_into(reader.required<std::string>("txid"), job.txid, error) &&
      read_into(reader.optional<bitnames::VerifyingKey>("signing_key"), job.signing_key, error) &&
      read_into(reader.optional<bitnames::EncryptionPubKey>("encryption_key"), job.encryption_key, error) &&
      read_into(reader.required<std::uint64_t>("started_at_ms"), job.started_at_ms, error) &&
      read_into(read_update_stage(value), job.stage, error)) {
    return job;
  }
  return tl::unexpected(std::move(error));
}

}  // namespace vorn::core::identity
