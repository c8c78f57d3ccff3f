#pragma once

// The node's wallet and chain records: outputs and their content, spent
// outputs, transaction information, the balance, peers, transaction ids and
// sidechain addresses; and the small list steps that other parts of the
// application run over them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/error.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/types.hpp"

namespace bitnames {

using OrderedJson = nlohmann::ordered_json;

// A sidechain address, held as text. Addresses in node replies are taken as
// they come; `parse` checks what a user types.
class Address {
 public:
  Address() = default;
  static Address from_text(std::string text) { return Address(std::move(text)); }

  // White space around the text is ignored; the rest must be Base58 (Bitcoin
  // alphabet, no checksum) of exactly 20 bytes. Holds the trimmed text.
  static tl::expected<Address, Error> parse(std::string_view text);

  const std::string& text() const { return text_; }
  friend bool operator==(const Address&, const Address&) = default;

  static tl::expected<Address, JsonError> from_json(const Json& value);

 private:
  explicit Address(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// A transaction id, held as the node wrote it.
struct Txid {
  std::string text;

  friend bool operator==(const Txid&, const Txid&) = default;
  static tl::expected<Txid, JsonError> from_json(const Json& value);
};

// One output as the node reports it. The content stays raw JSON; the
// accessors pick out the facts the application needs and never fail.
struct FilledOutput {
  Address address;
  Json content;
  std::optional<std::string> memo;

  // {"BitcoinSats": n}: the coins.
  std::optional<std::uint64_t> sats() const;
  // {"BitName": hash text}: the name the output carries.
  std::optional<BitNameHash> bitname() const;
  // {"BitNameReservation": [txid, …]}: the reserving transaction.
  std::optional<std::string> reservation_txid() const;

  static tl::expected<FilledOutput, JsonError> from_json(const Json& value);
};

// An unspent output and the outpoint that identifies it (never interpreted).
struct PointedOutput {
  Json outpoint;
  FilledOutput output;

  static tl::expected<PointedOutput, JsonError> from_json(const Json& value);
};

// A spent output: its outpoint and {"output": …, "inpoint": …}, both raw.
struct SpentOutput {
  Json outpoint;
  Json output;

  std::optional<std::uint64_t> sats() const;
  // The txid of a regular spend.
  std::optional<std::string> spent_by() const;

  static tl::expected<SpentOutput, JsonError> from_json(const Json& value);
};

// Where a transaction was included.
struct TxIn {
  std::string block_hash;
  std::uint32_t idx = 0;

  static tl::expected<TxIn, JsonError> from_json(const Json& value);
};

// What the node knows of one transaction.
struct TxInfo {
  std::optional<std::uint32_t> confirmations;
  std::uint64_t fee_sats = 0;
  std::optional<TxIn> txin;

  static tl::expected<TxInfo, JsonError> from_json(const Json& value);
};

struct Balance {
  std::uint64_t total_sats = 0;
  std::uint64_t available_sats = 0;

  friend bool operator==(const Balance&, const Balance&) = default;
  static tl::expected<Balance, JsonError> from_json(const Json& value);
};

enum class PeerStatus { Connecting, Connected, Unknown };

std::string_view to_string(PeerStatus status);
tl::expected<PeerStatus, JsonError> peer_status_from_json(const Json& value);

struct Peer {
  std::string address;
  PeerStatus status = PeerStatus::Unknown;

  friend bool operator==(const Peer&, const Peer&) = default;
  static tl::expected<Peer, JsonError> from_json(const Json& value);
};

// Writing (nlohmann's to_json hook). Balance keeps its field order and so is
// written only into ordered JSON.
void to_json(OrderedJson& out, const Balance& balance);
void to_json(OrderedJson& out, const Peer& peer);
void to_json(Json& out, const Peer& peer);
void to_json(OrderedJson& out, PeerStatus status);
void to_json(Json& out, PeerStatus status);
inline void to_json(Json& out, const Txid& txid) { out = txid.text; }
inline void to_json(OrderedJson& out, const Txid& txid) { out = txid.text; }
inline void to_json(Json& out, const Address& address) { out = address.text(); }
inline void to_json(OrderedJson& out, const Address& address) { out = address.text(); }

// ---- List steps --------------------------------------------------------------------
// Each keeps the order of its input.

// The first output that carries the name (all 32 bytes equal), or nullptr.
const PointedOutput* holder_output(const std::vector<PointedOutput>& outputs,
                                   const BitNameHash& name);

// The name of every output that carries one; a name on two outputs is
// listed twice.
std::vector<BitNameHash> wallet_names(const std::vector<PointedOutput>& outputs);

// (address text, name hash) for every output that carries a name.
std::vector<std::pair<std::string, BitNameHash>> name_holders(const std::vector<PointedOutput>& outputs);

// The hash of each name text, unchanged (no trimming, no case change).
std::vector<BitNameHash> hashes_of(const std::vector<std::string>& names);

// (hash, name) for each name text.
std::vector<std::pair<BitNameHash, std::string>> hashed_names(const std::vector<std::string>& names);

// (position, hash, seq_id) of each registered name, the position given by
// `position_of` of the sequence id.
std::vector<std::tuple<std::optional<std::uint64_t>, BitNameHash, std::string>> registered_names(
    const std::vector<BitNameEntry>& names,
    const std::function<std::optional<std::uint64_t>(std::string_view)>& position_of);

// For each hash with a known name: the name from `label` (own names, then
// recently looked-up ones), else the first of `contact_names` (ascending
// byte order) whose hash matches. Hashes without a name are dropped.
std::vector<std::pair<BitNameHash, std::string>> names_for_hashes(
    const std::vector<BitNameHash>& hashes,
    const std::function<std::optional<std::string>(const BitNameHash&)>& label,
    const std::vector<std::string>& contact_names);

// The names whose record publishes exactly this signing key text.
std::vector<BitNameHash> names_with_signing_key(const std::vector<BitNameEntry>& names,
                                                std::string_view key_text);

}  // namespace bitnames
