#pragma once

// The name jobs: a request made of the BitNames node (registering a name,
// rotating its keys) followed until the chain shows how it ended. The book of
// own names keeps them in names.json; the job driver moves them on.
//
// JSON form: one object per job. The stage is not nested: its tag ("stage")
// and its fields are members of the job's own object. Readers refuse anything
// but an object, ignore members they do not use and take key texts as they
// stand (no Bech32m check).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "bitnames-rpc/types.hpp"
#include "core/identity/publish.hpp"
#include "util/json.hpp"

namespace vorn::core::identity {

// Where a registration stands: reserving and registering are pending, done
// and failed are final. The variants' order is that of the numeric tags a
// reader also accepts (0 reserving … 3 failed).
struct Stage {
  // The reservation was sent; waiting for it to be mined.
  struct Reserving {
    std::string txid;
    bool operator==(const Reserving&) const = default;
  };
  // The registration was sent, publishing these keys (absent: none asked for).
  struct Registering {
    std::string txid;
    std::optional<bitnames::VerifyingKey> signing_key;
    std::optional<bitnames::EncryptionPubKey> encryption_key;
    bool operator==(const Registering&) const = default;
  };
  // The name is registered; its record's sequence id as the node reports it.
  struct Done {
    std::string seq_id;
    bool operator==(const Done&) const = default;
  };
  // The job ended without the name; a sentence for the user.
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Reserving, Registering, Done, Failed> value;

  bool operator==(const Stage&) const = default;
  bool is_pending() const;
  // "reserving", "registering", "done" or "failed".
  std::string_view tag() const;
};

// Where a name update stands (key rotations and profile publications): only
// pending is not final. Numeric tags: 0 pending, 1 done, 2 failed.
struct UpdateStage {
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Pending, Done, Failed> value;

  bool operator==(const UpdateStage&) const = default;
  bool is_pending() const { return std::holds_alternative<Pending>(value); }
  // "pending", "done" or "failed".
  std::string_view tag() const;
};

// Lays an update stage into the record that carries it: "stage", then
// "reason" when failed.
void write_update_stage(util::json::OrderedJson& record, const UpdateStage& stage);
// Reads an update stage from the members of the record that carries it.
tl::expected<UpdateStage, util::json::JsonError> read_update_stage(const util::json::Json& record);

// Registering a new BitName: a reservation, then the registration that
// reveals the name.
struct Registration {
  // The name as the command stored it; the book keeps one job per name.
  std::string name;
  Publish publish;
  Stage stage;
  // When the command created the job, ms since the Unix epoch.
  std::uint64_t started_at_ms = 0;

  bool operator==(const Registration&) const = default;
  bool is_pending() const { return stage.is_pending(); }

  // "name", "publish", "stage", the stage's fields, "started_at_ms".
  util::json::OrderedJson to_json() const;
  static tl::expected<Registration, util::json::JsonError> from_json(const util::json::Json& value);
};

// A name update that publishes new keys for a name the wallet holds.
struct KeyRotation {
  std::string name;
  // The name-update transaction.
  std::string txid;
  // The keys the update publishes; absent when that key is not rotated.
  std::optional<bitnames::VerifyingKey> signing_key;
  std::optional<bitnames::EncryptionPubKey> encryption_key;
  UpdateStage stage;
  std::uint64_t started_at_ms = 0;

  bool operator==(const KeyRotation&) const = default;
  bool is_pending() const { return stage.is_pending(); }

  // "name", "txid", "signing_key", "encryption_key", "stage", ["reason"],
  // "started_at_ms".
  util::json::OrderedJson to_json() const;
  static tl::expected<KeyRotation, util::json::JsonError> from_json(const util::json::Json& value);
};

}  // namespace vorn::core::identity
