#pragma once

// A BitName's on-chain record as the node reports it, and the per-field
// change set of a name update, in the node's JSON forms.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/types.hpp"

namespace bitnames {

// An IPv4 address and port, written "a.b.c.d:port".
struct SocketAddrV4 {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;

  static std::optional<SocketAddrV4> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddrV4&, const SocketAddrV4&) = default;
};

// An IPv6 address, an optional numeric scope and a port, written
// "[addr]:port" or "[addr%scope]:port".
struct SocketAddrV6 {
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  static std::optional<SocketAddrV6> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddrV6&, const SocketAddrV6&) = default;
};

using Commitment = ByteArray<32>;

// The commitment codec of name records: written as an array of 32 numbers
// (or null); read from that, or from 64 hex digits as decode_hex32 takes
// them. `field` is nullptr when the member is missing.
Json commitment_to_json(const std::optional<Commitment>& commitment);
tl::expected<std::optional<Commitment>, JsonError> commitment_from_json(const Json* field);

// The six published fields of a name, each optional.
struct MutableBitNameData {
  std::optional<Commitment> commitment;
  std::optional<SocketAddrV4> socket_addr_v4;
  std::optional<SocketAddrV6> socket_addr_v6;
  std::optional<EncryptionPubKey> encryption_pubkey;
  std::optional<VerifyingKey> signing_pubkey;
  std::optional<std::uint64_t> paymail_fee_sats;

  // An object with all six keys, absent values as null.
  Json to_json() const;
  friend bool operator==(const MutableBitNameData&, const MutableBitNameData&) = default;
};

// The record as the node reports it: the sequence id next to the six fields,
// in one object. Keys it does not name are ignored.
struct BitNameData : MutableBitNameData {
  std::string seq_id;

  static tl::expected<BitNameData, JsonError> from_json(const Json& value);
  friend bool operator==(const BitNameData&, const BitNameData&) = default;
};

// One element of the node's list of all names: [hash, record].
struct BitNameEntry {
  BitNameHash hash;
  BitNameData data;

  static tl::expected<BitNameEntry, JsonError> from_json(const Json& value);
};

// The change of one published field: Delete, Retain (the default) or Set.
template <class T>
class Update {
 public:
  enum class Kind { Delete, Retain, Set };

  Update() = default;
  static Update Delete() { return Update(Kind::Delete, std::nullopt); }
  static Update Retain() { return Update(Kind::Retain, std::nullopt); }
  static Update Set(T value) { return Update(Kind::Set, std::move(value)); }

  Kind kind() const { return kind_; }
  // The new value of a Set, else nullptr.
  const T* value() const { return value_ ? &*value_ : nullptr; }

 private:
  Update(Kind kind, std::optional<T> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_ = Kind::Retain;
  std::optional<T> value_;
};

// One change per published field; retains everything unless told otherwise.
struct BitNameDataUpdates {
  Update<Commitment> commitment;
  Update<SocketAddrV4> socket_addr_v4;
  Update<SocketAddrV6> socket_addr_v6;
  Update<EncryptionPubKey> encryption_pubkey;
  Update<VerifyingKey> signing_pubkey;
  Update<std::uint64_t> paymail_fee_sats;

  // An object with all six keys: "Delete", "Retain" or {"Set": value}.
  Json to_json() const;
};

}  // namespace bitnames
