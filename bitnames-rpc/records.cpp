/*
 * Turns node records from JSON into typed structs and derives lists from them. Records with
 * several fields are read through a RecordReader, whose key list fixes the index of each field;
 * the fields are then assigned in turn, and the first error ends the read. Output contents,
 * outpoints and spent outputs are kept as raw JSON, and accessors such as sats and bitname look
 * inside on demand, answering none when the shape is not the one they know. The list functions at
 * the end build on these structs, keep the input order and hold no state.
 */
#include "bitnames-rpc/records.hpp"

#include <algorithm>

#include "bitnames-rpc/record_reader.hpp"
#include "util/codecs.hpp"
#include "util/text.hpp"

namespace bitnames {
namespace {

namespace json = vorn::util::json;

// Follows a path of keys through nested objects; nullptr as soon as a key is
// missing or a value on the way is not an object.
const Json* lookup(const Json& value, std::initializer_list<std::string_view> path) {
  // The result points into value, so it holds only as long as value lives unchanged. For
  // {"inpoint": {"Regular": {"txid": "ab"}}} the path inpoint, Regular, txid leads to "ab";
  // without a "Regular" key under inpoint the answer is nullptr.
  const Json* at = &value;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

std::optional<std::uint64_t> sats_of(const Json& content) {
  const Json* sats = lookup(content, {"BitcoinSats"});
  // The type test comes before get, which would convert a negative number or a fraction:
  // {"BitcoinSats": 5000} gives 5000, {"BitcoinSats": -1} gives none.
  if (sats == nullptr || !sats->is_number_unsigned()) return std::nullopt;
  return sats->get<std::uint64_t>();
}

// A base58 text of 20 bytes is at most 28 characters; anything much longer
// is refused before the quadratic decoder sees it.
constexpr std::size_t MAX_ADDRESS_TEXT = 64;

// Evaluates expr once, then either returns its error from the calling function or moves its value
// into target. The calling function must return a tl::expected with a matching error type. A comma
// outside parentheses, as in std::pair<A, B>, would split expr into two macro arguments.
#define VORN_TRY_ASSIGN(target, expr)                                   \
  do {                                                                  \
    auto vorn_try_value_ = (expr);                                      \
    if (!vorn_try_value_) return tl::make_unexpected(std::move(vorn_try_value_.error())); \
    target = std::move(*vorn_try_value_);                               \
  } while (false)

}  // namespace

// ---- Address and Txid -------------------------------------------------------------

tl::expected<Address, Error> Address::parse(std::string_view text) {
  const std::string_view trimmed = vorn::util::trim(text);
  const auto refuse = [] { return tl::make_unexpected(other_error("that is not a BitNames address")); };
  if (trimmed.empty() || trimmed.size() > MAX_ADDRESS_TEXT) return refuse();
  auto bytes = vorn::util::base58_decode(trimmed);
  if (!bytes || bytes->size() != 20) return refuse();
  return Address(std::string(trimmed));
}

tl::expected<Address, JsonError> Address::from_json(const Json& value) {
  if (!value.is_string()) return tl::make_unexpected(json::invalid_type(value, "a string"));
  return Address(value.get<std::string>());
}

tl::expected<Txid, JsonError> Txid::from_json(const Json& value) {
  if (!value.is_string()) return tl::make_unexpected(json::invalid_type(value, "a string"));
  return Txid{value.get<std::string>()};
}

// ---- Outputs ----------------------------------------------------------------------

std::optional<std::uint64_t> FilledOutput::sats() const { return sats_of(content); }

std::optional<BitNameHash> FilledOutput::bitname() const {
  const Json* name = lookup(content, {"BitName"});
  if (name == nullptr || !name->is_string()) return std::nullopt;
  // A text that is not a hash counts as no name, so the decoding error is dropped and not passed
  // on.
  auto hash = BitNameHash::from_hex(name->get_ref<const std::string&>());
  if (!hash) return std::nullopt;
  return *hash;
}

std::optional<std::string> FilledOutput::reservation_txid() const {
  const Json* reservation = lookup(content, {"BitNameReservation"});
  if (reservation == nullptr || !reservation->is_array() || reservation->empty()) return std::nullopt;
  const Json& first = (*reservation)[0];
  if (!first.is_string()) return std::nullopt;
  return first.get<std::string>();
}

tl::expected<FilledOutput, JsonError> FilledOutput::from_json(const Json& value) {
  // The key order sets the positions used below: 0 address, 1 content, 2 memo. The closing 2 is
  // the least length of the array form, so [address, content] is accepted and memo is then none;
  // in the object form a missing key is caught by required.
  auto reader = RecordReader<3>::open(value, "FilledOutput", {"address", "content", "memo"}, 2);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  FilledOutput out;
  VORN_TRY_ASSIGN(out.address, reader->required<Address>(0));
  VORN_TRY_ASSIGN(out.content, reader->required<Json>(1));
  VORN_TRY_ASSIGN(out.memo, reader->optional<std::string>(2));
  return out;
}

tl::expected<PointedOutput, JsonError> PointedOutput::from_json(const Json& value) {
  auto reader = RecordReader<2>::open(value, "PointedOutput", {"outpoint", "output"}, 2);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  PointedOutput out;
  VORN_TRY_ASSIGN(out.outpoint, reader->required<Json>(0));
  VORN_TRY_ASSIGN(out.output, reader->required<FilledOutput>(1));
  return out;
}

std::optional<std::uint64_t> SpentOutput::sats() const {
  const Json* content = lookup(output, {"output", "content"});
  return content == nullptr ? std::nullopt : sats_of(*content);
}

std::optional<std::string> SpentOutput::spent_by() const {
  const Json* txid = lookup(output, {"inpoint", "Regular", "txid"});
  if (txid == nullptr || !txid->is_string()) return std::nullopt;
  return txid->get<std::string>();
}

tl::expected<SpentOutput, JsonError> SpentOutput::from_json(const Json& value) {
  // Both parts stay raw JSON, so an unexpected shape inside output does not fail the read; it
  // shows later as none from sats or spent_by.
  auto reader = RecordReader<2>::open(value, "SpentOutput", {"outpoint", "output"}, 2);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  SpentOutput out;
  VORN_TRY_ASSIGN(out.outpoint, reader->required<Json>(0));
  VORN_TRY_ASSIGN(out.output, reader->required<Json>(1));
  return out;
}

// ---- Transactions -----------------------------------------------------------------

tl::expected<TxIn, JsonError> TxIn::from_json(const Json& value) {
  auto reader = RecordReader<2>::open(value, "TxIn", {"block_hash", "idx"}, 2);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  TxIn out;
  VORN_TRY_ASSIGN(out.block_hash, reader->required<std::string>(0));
  VORN_TRY_ASSIGN(out.idx, reader->required<std::uint32_t>(1));
  return out;
}

tl::expected<TxInfo, JsonError> TxInfo::from_json(const Json& value) {
  // No field is required, so [] and {} both give a record with no confirmations, a fee of 0 and no
  // txin.
  auto reader = RecordReader<3>::open(value, "TxInfo", {"confirmations", "fee_sats", "txin"}, 0);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  TxInfo out;
  VORN_TRY_ASSIGN(out.confirmations, reader->optional<std::uint32_t>(0));
  VORN_TRY_ASSIGN(out.fee_sats, reader->or_default<std::uint64_t>(1, 0));
  VORN_TRY_ASSIGN(out.txin, reader->optional<TxIn>(2));
  return out;
}

// ---- Balance and peers ------------------------------------------------------------

tl::expected<Balance, JsonError> Balance::from_json(const Json& value) {
  auto reader = RecordReader<2>::open(value, "Balance", {"total_sats", "available_sats"}, 2);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  Balance out;
  VORN_TRY_ASSIGN(out.total_sats, reader->required<std::uint64_t>(0));
  VORN_TRY_ASSIGN(out.available_sats, reader->required<std::uint64_t>(1));
  return out;
}

std::string_view to_string(PeerStatus status) {
  switch (status) {
    case PeerStatus::Connecting: return "Connecting";
    case PeerStatus::Connected: return "Connected";
    case PeerStatus::Unknown: return "Unknown";
  }
  return "Unknown";
}

// "Connecting" and "Connected" are known; any other name is Unknown. The
// name may also stand as the one key of an object whose value is null.
tl::expected<PeerStatus, JsonError> peer_status_from_json(const Json& value) {
  // Matching is exact, so "connected" is Unknown. An unfamiliar name is no error, so a new status
  // does not fail the reading of a peer.
  const auto by_name = [](const std::string& name) {
    if (name == "Connecting") return PeerStatus::Connecting;
    if (name == "Connected") return PeerStatus::Connected;
    return PeerStatus::Unknown;
  };
  if (value.is_string()) return by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // An empty object has no first entry to read, so the size is settled before begin() is used.
    // {"Connected": null} passes, while {"Connected": 1} is refused below.
    if (value.size() != 1) {
      return tl::make_unexpected(json::invalid_value(value, "map with a single key"));
    }
    const auto it = value.begin();
    if (!it.value().is_null()) return tl::make_unexpected(json::invalid_type(it.value(), "unit variant"));
    return by_name(it.key());
  }
  return tl::make_unexpected(json::invalid_type(value, "string or map"));
}

tl::expected<Peer, JsonError> Peer::from_json(const Json& value) {
  auto reader = RecordReader<2>::open(value, "Peer", {"address", "status"}, 2);
  if (!reader) return tl::make_unexpected(std::move(reader.error()));
  Peer out;
  VORN_TRY_ASSIGN(out.address, reader->required<std::string>(0));
  // The status has a decoder of its own, so the field is fetched with find, and the missing-field
  // case that required covers must be handled here.
  const Json* status = reader->find(1);
  if (status == nullptr) return tl::make_unexpected(json::missing_field("status"));
  VORN_TRY_ASSIGN(out.status, peer_status_from_json(*status));
  return out;
}

void to_json(OrderedJson& out, const Balance& balance) {
  out = OrderedJson::object();
  out["total_sats"] = balance.total_sats;
  out["available_sats"] = balance.available_sats;
}

void to_json(OrderedJson& out, const Peer& peer) {
  out = OrderedJson::object();
  out["address"] = peer.address;
  // The node's own word is not kept: a status read as "Pending" is written back as "Unknown".
  out["status"] = to_string(peer.status);
}

void to_json(Json& out, const Peer& peer) {
  out = Json{{"address", peer.address}, {"status", to_string(peer.status)}};
}

void to_json(OrderedJson& out, PeerStatus status) { out = to_string(status); }
void to_json(Json& out, PeerStatus status) { out = to_string(status); }

// ---- List steps -------------------------------------------------------------------

const PointedOutput* holder_output(const std::vector<PointedOutput>& outputs, const BitNameHash& name) {
  // An output without a name yields an empty optional, which equals no hash, so it is passed over.
  // If several outputs carry the name, the first wins.
  const auto it = std::find_if(outputs.begin(), outputs.end(),
                               [&](const PointedOutput& o) { return o.output.bitname() == name; });
  // The pointer leads into outputs and dangles once the vector is changed or destroyed, so do not
  // pass a temporary if the result is kept.
  return it == outputs.end() ? nullptr : &*it;
}

std::vector<BitNameHash> wallet_names(const std::vector<PointedOutput>& outputs) {
  std::vector<BitNameHash> out;
  for (const auto& o : outputs) {
    // Nothing is merged: a name held by two outputs appears twice.
    if (auto name = o.output.bitname()) out.push_back(*name);
  }
  return out;
}

std::vector<std::pair<std::string, BitNameHash>> name_holders(const std::vector<PointedOutput>& outputs) {
  std::vector<std::pair<std::string, BitNameHash>> out;
  for (const auto& o : outputs) {
    if (auto name = o.output.bitname()) out.emplace_back(o.output.address.text(), *name);
  }
  return out;
}

std::vector<BitNameHash> hashes_of(const std::vector<std::string>& names) {
  std::vector<BitNameHash> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(BitNameHash::of(name));
  return out;
}

std::vector<std::pair<BitNameHash, std::string>> hashed_names(const std::vector<std::string>& names) {
  std::vector<std::pair<BitNameHash, std::string>> out;
  out.reserve(names.size());
  for (const auto& name : names) out.emplace_back(BitNameHash::of(name), name);
  return out;
}

std::vector<std::tuple<std::optional<std::uint64_t>, BitNameHash, std::string>> registered_names(
    const std::vector<BitNameEntry>& names,
    const std::function<std::optional<std::uint64_t>(std::string_view)>& position_of) {
  std::vector<std::tuple<std::optional<std::uint64_t>, BitNameHash, std::string>> out;
  out.reserve(names.size());
  for (const auto& entry : names) {
    // An entry for which position_of gives none stays in the list with an empty first element.
    // position_of runs once per entry and must hold a callable, as an empty std::function throws
    // bad_function_call.
    out.emplace_back(position_of(entry.data.seq_id), entry.hash, entry.data.seq_id);
  }
  return out;
}

std::vector<std::pair<BitNameHash, std::string>> names_for_hashes(
    const std::vector<BitNameHash>& hashes,
    const std::function<std::optional<std::string>(const BitNameHash&)>& label,
    const std::vector<std::string>& contact_names) {
  std::vector<std::pair<BitNameHash, std::string>> out;
  for (const auto& hash : hashes) {
    // The caller's label wins; contacts are searched only when it gives none, and the continue
    // keeps a hash from being added twice.
    if (auto name = label(hash)) {
      out.emplace_back(hash, std::move(*name));
      continue;
    }
    const auto contact = std::find_if(contact_names.begin(), contact_names.end(),
                                      [&](const std::string& n) { return BitNameHash::of(n) == hash; });
    // A hash with neither label nor contact is left out, so the result can be shorter than hashes
    // and must not be matched to it by index.
    if (contact != contact_names.end()) out.emplace_back(hash, *contact);
  }
  return out;
}

std::vector<BitNameHash> names_with_signing_key(const std::vector<BitNameEntry>& names,
                                                std::string_view key_text) {
  std::vector<BitNameHash> out;
  for (const auto& entry : names) {
    // Keys are compared as text, so key_text must be spelled just as text() gives it. Several
    // names may share a key, and each of them is returned.
    if (entry.data.signing_pubkey && entry.data.signing_pubkey->text() == key_text) {
      out.push_back(entry.hash);
    }
  }
  return out;
}

}  // namespace bitnames
#undef VORN_TRY_ASSIGN
