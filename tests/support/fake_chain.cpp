/*
 * Answers a node's wallet, name and chain calls from memory. A call enters through
 * FakeChain::call, which finds the method in a table, binds its parameters and runs the handler
 * under the state's mutex. The handlers share one State with the wallets, outputs, transactions,
 * mempool, blocks and names. A transaction moves outputs as soon as it is made, while
 * registrations and name updates wait until State::mine puts them into a block. Wallet keys are
 * derived from the seed by their position, so one phrase gives the same keys in the same order.
 * State's methods take no lock and rely on their callers for it.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "tests/support/fake_node.hpp"
#include "util/blake3.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"
#include "util/text.hpp"

// Returns the error of an expected value from the enclosing function, or
// binds its value.
#define FAKE_TRY(name, expr)                                               \
  auto name##_result_ = (expr);                                           \
  if (!name##_result_) return tl::unexpected(std::move(name##_result_.error())); \
  auto& name = *name##_result_

// Returns the error of an expected<void> from the enclosing function.
#define FAKE_CHECK(expr)                                              \
  if (auto check_result_ = (expr); !check_result_) return tl::unexpected(std::move(check_result_.error()))

namespace vorn::testing {
namespace {

using util::ByteView;
using util::Bytes;
using util::json::Json;
using OJson = util::json::OrderedJson;

constexpr std::string_view NO_SEED = "the wallet does not have a seed";
// Domain tags put in front of what is signed, so that a signature over a
// message can never pass for one over a transaction and back.
constexpr std::string_view ARBITRARY_TAG = "BitNames arbitrary message\n";
constexpr std::string_view TRANSACTION_TAG = "BitNames transaction\n";
constexpr std::string_view SEALED_INFO = "BitNames sealed message v1";
// The size of a sealed empty message: ephemeral public key, nonce and tag, 32 + 24 + 16 = 72
// bytes. decrypt_msg refuses anything shorter.
constexpr std::size_t SEALED_OVERHEAD = 32 + util::XCHACHA_NONCE + util::XCHACHA_TAG;

// Handlers report two codes. refused is for requests that the wallet or the chain turns down, and
// also for a phrase or ciphertext that does not decode; invalid is for other wrong parameters.
NodeError refused(std::string message) { return NodeError{NODE_REFUSED, std::move(message)}; }
NodeError invalid(std::string message) { return NodeError{INVALID_PARAMS, "invalid params: " + message}; }

// --- Keys, addresses and texts --------------------------------------------------

util::SecretBytes derive(const util::SecretBytes& master, std::string_view label, std::uint64_t index,
                         std::size_t length = 32) {
  // Label and index both go into the HKDF info, as in "fake bitnames wallet/address/3", so each
  // kind of key has a sequence of its own.
  const std::string info = fmt::format("fake bitnames wallet/{}/{}", label, index);
  auto out = util::hkdf_sha256(master.view(), {}, util::as_bytes(info), length);
  if (!out) std::abort();  // fixed, valid sizes
  return std::move(*out);
}

std::string address_of_key(ByteView public_key) {
  // An address is the first 20 bytes of the key's BLAKE3 digest in Base58, with no checksum: a
  // mistyped address that still decodes to 20 bytes is accepted.
  const auto digest = util::blake3(public_key);
  return util::base58_encode(ByteView(digest).first(20));
}

bool is_address(std::string_view text) {
  // 20 bytes take at most 28 Base58 characters, so this limit merely keeps long input away from
  // the decoder; the decoded size decides.
  if (text.empty() || text.size() > 40) return false;  // 20 bytes never take more
  const auto bytes = util::base58_decode(text);
  return bytes && bytes->size() == 20;
}

std::optional<util::ByteArray<32>> parse_key(std::string_view text, std::string_view hrp) {
  const auto decoded = util::bech32m_decode(text);
  // The prefix is compared too, so an encryption key cannot be passed where a verifying key is
  // expected, although both hold 32 bytes.
  if (!decoded || decoded->hrp != hrp || decoded->data.size() != 32) return std::nullopt;
  util::ByteArray<32> key{};
  std::copy(decoded->data.begin(), decoded->data.end(), key.begin());
  return key;
}

std::optional<Bytes> parse_hex(std::string_view text, std::size_t bytes) {
  // The prefix is optional and must be lower case. For 32 bytes the text has 64 characters, or 66
  // with "0x".
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() != bytes * 2) return std::nullopt;
  auto decoded = util::hex_decode(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// "a.b.c.d:port" or "[v6]:port" in canonical form, or nullopt.
std::optional<std::string> canonical_socket_addr(std::string_view text, bool v6) {
  // The last colon divides host and port, since an IPv6 host has colons of its own.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // Only one to five digits get through, so std::stoul below can neither throw nor overflow; 99999
  // passes here and fails the range check.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  if (std::stoul(std::string(port)) > 65535) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN] = {};
  if (v6) {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1) return std::nullopt;
    // Parsing and printing again gives one spelling per address: "[2001:DB8:0:0::1]:0080" becomes
    // "[2001:db8::1]:80". connect_peer needs this to notice a peer it already has.
    inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
    return fmt::format("[{}]:{}", buffer, std::stoul(std::string(port)));
  }
  in_addr address{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &address) != 1) return std::nullopt;
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return fmt::format("{}:{}", buffer, std::stoul(std::string(port)));
}

std::string id_hex(std::string_view seed) { return util::blake3_hex(seed); }

// --- Parameters -------------------------------------------------------------------

// A method's parameters, given by position or by name.
class Args {
 public:
  static tl::expected<Args, NodeError> bind(const Json& params, const std::vector<std::string_view>& names) {
    // Values end up in the order of `names`, however they were given, and handlers fetch them by
    // that index. Parameters left out stay null, so leaving one out and passing null mean the
    // same. The names are views, so their text must outlive the Args.
    Args args;
    args.names_ = names;
    args.values_.assign(names.size(), Json());
    if (params.is_array()) {
      if (params.size() > names.size()) {
        return tl::unexpected(
            invalid(fmt::format("expected at most {} parameters, got {}", names.size(), params.size())));
      }
      for (std::size_t i = 0; i < params.size(); ++i) args.values_[i] = params[i];
    } else if (params.is_object()) {
      for (const auto& [key, value] : params.items()) {
        // An unknown name is an error, not ignored, so a misspelt optional parameter does not
        // vanish silently.
        const auto found = std::find(names.begin(), names.end(), key);
        if (found == names.end()) return tl::unexpected(invalid(fmt::format("unknown parameter `{}`", key)));
        args.values_[static_cast<std::size_t>(found - names.begin())] = value;
      }
    } else {
      return tl::unexpected(invalid("parameters must be an array or an object"));
    }
    return args;
  }

  // The index is not checked; it must be below the number of names in the method's table entry.
  const Json& at(std::size_t i) const { return values_[i]; }

  tl::expected<const Json*, NodeError> required(std::size_t i) const {
    if (values_[i].is_null()) return tl::unexpected(invalid(fmt::format("missing `{}`", names_[i])));
    return &values_[i];
  }
  tl::expected<std::string, NodeError> text(std::size_t i) const {
    FAKE_TRY(value, required(i));
    if (!value->is_string()) return tl::unexpected(invalid(fmt::format("`{}` must be a string", names_[i])));
    return value->get<std::string>();
  }
  tl::expected<std::optional<std::string>, NodeError> optional_text(std::size_t i) const {
    if (values_[i].is_null()) return std::optional<std::string>{};
    // Null means none, but a value of another type is still an error, which text() reports.
    FAKE_TRY(value, text(i));
    return std::optional<std::string>{value};
  }
  tl::expected<std::uint64_t, NodeError> u64(std::size_t i) const {
    FAKE_TRY(value, required(i));
    // A negative number fails here, and so does one written with a fraction, such as 5.0.
    if (!value->is_number_unsigned()) {
      return tl::unexpected(invalid(fmt::format("`{}` must be an unsigned integer", names_[i])));
    }
    return value->get<std::uint64_t>();
  }
  tl::expected<bool, NodeError> boolean(std::size_t i) const {
    FAKE_TRY(value, required(i));
    if (!value->is_boolean()) return tl::unexpected(invalid(fmt::format("`{}` must be a boolean", names_[i])));
    return value->get<bool>();
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<Json> values_;
};

// --- Name records -------------------------------------------------------------------

constexpr std::array<std::string_view, 6> NAME_FIELDS = {
    "commitment", "socket_addr_v4", "socket_addr_v6", "encryption_pubkey", "signing_pubkey", "paymail_fee_sats"};

// The published data of a name. An empty member means that the field is not published, which
// to_json shows as null. Values from callers pass through set(), so addresses and keys are held in
// their canonical text.
struct NameFields {
  std::optional<util::ByteArray<32>> commitment;
  std::optional<std::string> socket_addr_v4;
  std::optional<std::string> socket_addr_v6;
  std::optional<std::string> encryption_pubkey;
  std::optional<std::string> signing_pubkey;
  std::optional<std::uint64_t> paymail_fee_sats;

  void clear(std::string_view field) {
    // An unknown field name changes nothing here; Updates::parse has already turned such names
    // away.
    if (field == "commitment") commitment.reset();
    if (field == "socket_addr_v4") socket_addr_v4.reset();
    if (field == "socket_addr_v6") socket_addr_v6.reset();
    if (field == "encryption_pubkey") encryption_pubkey.reset();
    if (field == "signing_pubkey") signing_pubkey.reset();
    if (field == "paymail_fee_sats") paymail_fee_sats.reset();
  }

  // Sets one field from a non-null JSON value, checking it as the chain does.
  tl::expected<void, std::string> set(std::string_view field, const Json& value) {
    // A field is assigned only after its value has passed the check, so a failed call leaves the
    // earlier value in place.
    const auto bad = [&] { return tl::unexpected(fmt::format("invalid value for `{}`", field)); };
    if (field == "commitment") {
      util::ByteArray<32> bytes{};
      // A commitment may come as 32 numbers from 0 to 255 or as hex text; both end up as the same
      // bytes.
      if (value.is_array() && value.size() == 32) {
        for (std::size_t i = 0; i < 32; ++i) {
          if (!value[i].is_number_unsigned() || value[i].get<std::uint64_t>() > 255) return bad();
          bytes[i] = static_cast<std::uint8_t>(value[i].get<std::uint64_t>());
        }
      } else if (value.is_string()) {
        const auto decoded = parse_hex(value.get<std::string>(), 32);
        if (!decoded) return bad();
        std::copy(decoded->begin(), decoded->end(), bytes.begin());
      } else {
        return bad();
      }
      commitment = bytes;
    } else if (field == "socket_addr_v4" || field == "socket_addr_v6") {
      if (!value.is_string()) return bad();
      const auto text = canonical_socket_addr(value.get<std::string>(), field == "socket_addr_v6");
      if (!text) return bad();
      (field == "socket_addr_v4" ? socket_addr_v4 : socket_addr_v6) = *text;
    } else if (field == "encryption_pubkey" || field == "signing_pubkey") {
      const bool encryption = field == "encryption_pubkey";
      if (!value.is_string()) return bad();
      // The key is decoded and encoded again, so the stored text does not depend on how the caller
      // spelt it.
      const auto key = parse_key(value.get<std::string>(), encryption ? "bn-enc" : "bn-svk");
      if (!key) return bad();
      (encryption ? encryption_pubkey : signing_pubkey) = util::bech32m_encode(encryption ? "bn-enc" : "bn-svk", *key);
    } else if (field == "paymail_fee_sats") {
      if (!value.is_number_unsigned()) return bad();
      paymail_fee_sats = value.get<std::uint64_t>();
    } else {
      return tl::unexpected(fmt::format("unknown field `{}`", field));
    }
    return {};
  }

  // The six published fields as a registration sends them (absent or null:
  // none).
  static tl::expected<NameFields, std::string> parse(const Json& value) {
    NameFields fields;
    if (value.is_null()) return fields;
    if (!value.is_object()) return tl::unexpected(std::string("the name data must be an object"));
    for (const auto& [key, member] : value.items()) {
      // The name is checked before the value, so an unknown field is refused even when it is null.
      if (std::find(NAME_FIELDS.begin(), NAME_FIELDS.end(), key) == NAME_FIELDS.end()) {
        return tl::unexpected(fmt::format("unknown field `{}`", key));
      }
      if (member.is_null()) continue;
      if (auto ok = fields.set(key, member); !ok) return tl::unexpected(ok.error());
    }
    return fields;
  }
};

// A registered name. `hash` is the BLAKE3 of the plain name and the key of State::name_index.
// `seq` stays 0 until mine() assigns the position in State::names. to_json leaves out both the
// name and the hash, so callers that need them add them.
struct NameRecord {
  std::string name;
  std::string hash;
  std::uint64_t seq = 0;
  NameFields fields;

  OJson to_json() const {
    const auto opt = [](const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(); };
    OJson out = OJson::object();
    // The sequence number goes out as decimal text, unlike the fee, which stays a number.
    out["seq_id"] = std::to_string(seq);
    out["commitment"] = fields.commitment ? OJson(util::hex_encode(*fields.commitment)) : OJson();
    out["socket_addr_v4"] = opt(fields.socket_addr_v4);
    out["socket_addr_v6"] = opt(fields.socket_addr_v6);
    out["encryption_pubkey"] = opt(fields.encryption_pubkey);
    out["signing_pubkey"] = opt(fields.signing_pubkey);
    out["paymail_fee_sats"] = fields.paymail_fee_sats ? OJson(*fields.paymail_fee_sats) : OJson();
    return out;
  }
};

// A name update: per field Retain, Delete or Set with a checked value.
struct Updates {
  struct Change {
    std::string field;
    enum class Kind { Retain, Delete, Set } kind;
    Json value;
  };
  std::vector<Change> changes;

  static tl::expected<Updates, std::string> parse(const Json& value) {
    if (!value.is_object()) return tl::unexpected(std::string("the updates must be an object"));
    // First unknown names are refused, then the loop below demands all six known ones. An update
    // therefore has to say "Retain" for what it keeps; FakeChain::update_name fills that in for
    // its callers.
    for (const auto& [key, member] : value.items()) {
      (void)member;
      if (std::find(NAME_FIELDS.begin(), NAME_FIELDS.end(), key) == NAME_FIELDS.end()) {
        return tl::unexpected(fmt::format("unknown field `{}`", key));
      }
    }
    Updates updates;
    // Only serves to run the checks of NameFields::set; its contents are thrown away.
    NameFields scratch;
    for (const auto field : NAME_FIELDS) {
      const auto found = value.find(std::string(field));
      if (found == value.end()) return tl::unexpected(fmt::format("missing field `{}`", field));
      Change change{std::string(field), Change::Kind::Retain, Json()};
      // Nothing to do, because the change starts out as Retain.
      if (*found == "Retain") {
      } else if (*found == "Delete") {
        change.kind = Change::Kind::Delete;
      } else if (found->is_object() && found->size() == 1 && found->contains("Set")) {
        change.kind = Change::Kind::Set;
        // {"Set": null} fails the check that follows; a field is emptied with "Delete".
        change.value = found->at("Set");
        if (auto ok = scratch.set(field, change.value); !ok) return tl::unexpected(ok.error());
      } else {
        return tl::unexpected(fmt::format("invalid update for `{}`", field));
      }
      updates.changes.push_back(std::move(change));
    }
    return updates;
  }

  void apply(NameFields& fields) const {
    for (const auto& change : changes) {
      if (change.kind == Change::Kind::Delete) fields.clear(change.field);
      // The result can be dropped, since parse() ran the same check on the same value.
      if (change.kind == Change::Kind::Set) (void)fields.set(change.field, change.value);
    }
  }
};

// --- Wallets, outputs, transactions ---------------------------------------------

struct SigningKey {
  std::string text;
  util::Ed25519KeyPair pair;
};
struct EncryptionKey {
  std::string text;
  util::ByteArray<32> public_key;
  util::SecretArray<32> secret;
};
struct AddressKey {
  std::string address;
  util::Ed25519KeyPair pair;
};
struct Reservation {
  std::string name;
  std::string txid;
};

// What one wallet holds. The key lists only grow, and an entry's position is its derivation index:
// removing one would make the next new key repeat an older one. `address_set` mirrors `addresses`
// for quick lookup, and issue_address fills both.
struct Wallet {
  util::SecretBytes master;  // empty until the seed is set
  std::vector<SigningKey> signing;
  std::vector<EncryptionKey> encryption;
  std::vector<AddressKey> addresses;
  std::set<std::string> address_set;
  std::vector<Reservation> reservations;
  // The node's peers: address and status text.
  std::vector<std::pair<std::string, std::string>> peers;

  bool has_seed() const { return !master.empty(); }
  bool owns(const std::string& address) const { return address_set.count(address) != 0; }
};

// An unspent output. `content` holds one of "BitcoinSats", "BitName", "BitNameReservation" or
// "Withdrawal", and the accessors below tell coins and names from the rest.
struct Utxo {
  std::string key;  // compact JSON of the outpoint, keys sorted
  OJson outpoint;
  std::string address;
  OJson content;
  std::optional<std::string> memo;
  std::optional<std::string> created_by;  // the transaction; none for deposits

  OJson output_json() const {
    OJson out = OJson::object();
    out["address"] = address;
    out["content"] = content;
    out["memo"] = memo ? OJson(*memo) : OJson();
    return out;
  }
  OJson pointed_json() const {
    OJson out = OJson::object();
    out["outpoint"] = outpoint;
    out["output"] = output_json();
    return out;
  }
  // None for names, reservations and withdrawals, so sums and coin selection pass over them.
  std::optional<std::uint64_t> sats() const {
    if (content.is_object() && content.contains("BitcoinSats") && content["BitcoinSats"].is_number_unsigned()) {
      return content["BitcoinSats"].get<std::uint64_t>();
    }
    return std::nullopt;
  }
  std::optional<std::string> bitname() const {
    if (content.is_object() && content.contains("BitName")) return content["BitName"].get<std::string>();
    return std::nullopt;
  }
};

// A spent output, kept as it was when it was spent, with the transaction and the input position
// that used it. spend() makes it and get_stxos reports it.
struct Stxo {
  OJson outpoint;
  OJson output;
  std::string address;
  std::string spent_by;
  std::uint32_t vin = 0;

  OJson to_json() const {
    OJson regular = OJson::object();
    regular["txid"] = spent_by;
    regular["vin"] = vin;
    OJson inpoint = OJson::object();
    inpoint["Regular"] = regular;
    OJson spent = OJson::object();
    spent["output"] = output;
    spent["inpoint"] = inpoint;
    OJson out = OJson::object();
    out["outpoint"] = outpoint;
    out["output"] = spent;
    return out;
  }
};

// A transaction known to the chain. `height` is empty while it waits in the mempool; `idx` and
// `block_hash` mean something only once mine() has set all three.
struct Tx {
  std::uint64_t fee_sats = 0;
  std::optional<std::uint32_t> height;
  std::uint32_t idx = 0;
  std::string block_hash;
  std::optional<NameRecord> registration;            // takes effect when mined
  std::optional<std::pair<std::string, Updates>> update;  // name hash, changes
};

struct Block {
  std::string hash;
  std::string mainchain_hash;
};

// Json sorts its keys, so an outpoint gives the same text in whatever order a client wrote it:
// {"Regular":{"vout":0,"txid":"ab"}} becomes {"Regular":{"txid":"ab","vout":0}}. Outputs are
// looked up by this text.
std::string outpoint_key(const Json& outpoint) { return util::json::dump_compact(outpoint); }

OJson regular_outpoint(const std::string& txid, std::uint32_t vout) {
  OJson inner = OJson::object();
  inner["txid"] = txid;
  inner["vout"] = vout;
  OJson out = OJson::object();
  out["Regular"] = inner;
  return out;
}

OJson coins(std::uint64_t sats) {
  OJson out = OJson::object();
  out["BitcoinSats"] = sats;
  return out;
}

}  // namespace

// --- Chain state ---------------------------------------------------------------------

struct FakeChain::State {
  // Held by the FakeChain methods around any use of the state. It cannot be locked twice by one
  // thread, so State's methods and the handlers must not call back into FakeChain.
  mutable std::mutex mutex;
  bool auto_mine = false;
  // Random for each chain, so two chains that receive the same calls still give different ids to
  // what they make.
  std::string id_salt = util::hex_encode(util::random_bytes(16));
  std::uint64_t counter = 0;

  // A deque keeps references to wallets valid when add_wallet appends another.
  std::deque<Wallet> wallets;
  std::vector<Utxo> utxos;
  std::vector<Stxo> stxos;
  std::map<std::string, Tx> txs;
  std::vector<std::string> mempool;
  std::vector<Block> blocks;
  // In order of registration and never shortened, so a record's position equals its `seq` and the
  // positions in name_index stay right.
  std::vector<NameRecord> names;
  std::map<std::string, std::size_t> name_index;  // hash → position in names
  std::map<std::string, std::vector<std::string>> bmm_inclusions;

  // The counter rises with every id, so equal requests on one chain get different ids.
  std::string new_id(std::string_view kind) { return id_hex(fmt::format("{}/{}/{}", id_salt, kind, counter++)); }

  // The pointer leads into `utxos` and is valid only until the next add_output or spend, as both
  // can move the elements.
  Utxo* find_utxo(const std::string& key) {
    for (auto& utxo : utxos) {
      if (utxo.key == key) return &utxo;
    }
    return nullptr;
  }

  void add_output(const std::string& txid, std::uint32_t vout, std::string address, OJson content,
                  std::optional<std::string> memo) {
    Utxo utxo;
    // Each output is named by its transaction and position, so a caller must use each `vout` once
    // per transaction; this is not checked here.
    utxo.outpoint = regular_outpoint(txid, vout);
    utxo.key = outpoint_key(Json(utxo.outpoint));
    utxo.address = std::move(address);
    utxo.content = std::move(content);
    utxo.memo = std::move(memo);
    utxo.created_by = txid;
    utxos.push_back(std::move(utxo));
  }

  void spend(const std::string& key, const std::string& txid, std::uint32_t vin) {
    const auto found = std::find_if(utxos.begin(), utxos.end(), [&](const Utxo& u) { return u.key == key; });
    // An unknown key is passed over in silence, so callers look the output up before they spend
    // it.
    if (found == utxos.end()) return;
    // The record is copied before the erase, which destroys the output and shifts the ones behind
    // it.
    stxos.push_back(Stxo{found->outpoint, found->output_json(), found->address, txid, vin});
    utxos.erase(found);
  }

  bool confirmed(const Utxo& utxo) const {
    // Deposits come from no transaction of this chain and count as confirmed at once. Other
    // outputs count once the transaction that made them has a height.
    if (!utxo.created_by) return true;
    const auto tx = txs.find(*utxo.created_by);
    return tx != txs.end() && tx->second.height.has_value();
  }

  bool registered_or_pending(const std::string& hash) const {
    if (name_index.count(hash) != 0) return true;
    // Registrations in the mempool count as well; otherwise two could wait for the same name, and
    // mine() would drop the later one.
    for (const auto& txid : mempool) {
      const auto& tx = txs.at(txid);
      if (tx.registration && tx.registration->hash == hash) return true;
    }
    return false;
  }

  std::string issue_address(Wallet& wallet) {
    // The wallet must have its seed by now, which callers check with need_seed. The number of
    // addresses issued so far is the index of the next.
    const auto index = wallet.addresses.size();
    auto seed = derive(wallet.master, "address", index);
    AddressKey key{"", util::ed25519_from_seed(seed.view())};
    key.address = address_of_key(key.pair.public_key);
    wallet.address_set.insert(key.address);
    wallet.addresses.push_back(std::move(key));
    return wallet.addresses.back().address;
  }

  // The wallet's coin outputs, in order, until they cover `needed`.
  tl::expected<std::vector<std::string>, NodeError> select_coins(const Wallet& wallet, std::uint64_t needed,
                                                                 std::uint64_t& total) const {
    std::vector<std::string> keys;
    total = 0;
    for (const auto& utxo : utxos) {
      // Outputs are taken oldest first until they suffice. With 100, 50 and 30 sats and 120
      // needed, the first two are taken and `total` is 150. If `needed` is 0 there is no early
      // stop, and all the wallet's coins are taken.
      if (total >= needed && needed > 0) break;
      const auto sats = utxo.sats();
      // Coins from transactions not yet mined are used as well, so a wallet can spend its change
      // right away.
      if (!sats || !wallet.owns(utxo.address)) continue;
      keys.push_back(utxo.key);
      total += *sats;
    }
    if (total < needed) {
      return tl::unexpected(refused(fmt::format("not enough funds: the wallet has {} sats and needs {}", total, needed)));
    }
    return keys;
  }

  void accept(const std::string& txid, Tx tx) {
    // The transaction goes into `txs` first, because mine() looks up each id of the mempool there
    // and at() throws for an unknown one. With auto_mine on, it is confirmed when this returns.
    txs.emplace(txid, std::move(tx));
    mempool.push_back(txid);
    if (auto_mine) mine();
  }

  std::string mine() {
    // Heights start at 0, so a block's height is its position in `blocks`.
    const auto height = static_cast<std::uint32_t>(blocks.size());
    // The hash covers the previous block and the ids in the mempool, so it depends on the whole
    // history before it. An empty mempool still gives a block.
    std::string seed = fmt::format("{}/block/{}/{}", id_salt, height, blocks.empty() ? "" : blocks.back().hash);
    for (const auto& txid : mempool) seed += "/" + txid;
    Block block{id_hex(seed), ""};
    // There is no main chain here; its hash is made up from the block's own, so each block gets
    // one of its own for get_bmm_inclusions.
    block.mainchain_hash = id_hex("mainchain/" + block.hash);
    std::uint32_t idx = 0;
    for (const auto& txid : mempool) {
      auto& tx = txs.at(txid);
      tx.height = height;
      tx.idx = idx++;
      tx.block_hash = block.hash;
      // The first registration of a hash wins; a later one changes nothing, though its transaction
      // is still mined.
      if (tx.registration && name_index.count(tx.registration->hash) == 0) {
        NameRecord record = *tx.registration;
        // Taken before the push, so the first name gets 0 and `seq`, index entry and position
        // agree.
        record.seq = names.size();
        name_index[record.hash] = names.size();
        names.push_back(std::move(record));
      }
      if (tx.update) {
        // Transactions run in mempool order, so an update can follow the registration of its name
        // within one block. An update for a name that does not exist has no effect.
        const auto found = name_index.find(tx.update->first);
        if (found != name_index.end()) tx.update->second.apply(names[found->second].fields);
      }
    }
    mempool.clear();
    bmm_inclusions[block.mainchain_hash].push_back(block.hash);
    blocks.push_back(block);
    return block.hash;
  }
};

namespace {

using State = FakeChain::State;
using Handler = std::function<NodeResult(State&, Wallet&, const Args&)>;

tl::expected<void, NodeError> need_seed(const Wallet& wallet) {
  if (!wallet.has_seed()) return tl::unexpected(refused(std::string(NO_SEED)));
  return {};
}

// --- Names and keys -----------------------------------------------------------------

NodeResult bitnames(State& s, Wallet&, const Args&) {
  OJson out = OJson::array();
  // Each entry is a pair of hash and record, in order of registration.
  for (const auto& record : s.names) out.push_back(OJson::array({record.hash, record.to_json()}));
  return out;
}

NodeResult bitname_data(State& s, Wallet&, const Args& args) {
  FAKE_TRY(text, args.text(0));
  const auto hash = parse_hex(text, 32);
  if (!hash) return tl::unexpected(invalid(fmt::format("`{}` is not a BitName hash", text)));
  // Encoding the parsed bytes again removes a "0x" prefix and differences in letter case before
  // the lookup.
  const auto hex = util::hex_encode(*hash);
  const auto found = s.name_index.find(hex);
  if (found == s.name_index.end()) return tl::unexpected(refused("Missing BitName " + hex));
  return s.names[found->second].to_json();
}

NodeResult get_new_verifying_key(State&, Wallet& w, const Args&) {
  FAKE_CHECK(need_seed(w));
  // The index is the number of signing keys so far. Addresses and encryption keys use other
  // labels, so making them does not shift this sequence.
  auto seed = derive(w.master, "signing", w.signing.size());
  SigningKey key{"", util::ed25519_from_seed(seed.view())};
  key.text = util::bech32m_encode("bn-svk", key.pair.public_key);
  w.signing.push_back(std::move(key));
  return w.signing.back().text;
}

NodeResult get_new_encryption_key(State&, Wallet& w, const Args&) {
  FAKE_CHECK(need_seed(w));
  auto secret = derive(w.master, "encryption", w.encryption.size());
  // derive gives 32 bytes by default, which is the fixed size the span into `secret` relies on.
  EncryptionKey key{"", util::x25519_public(secret.view()),
                    util::SecretArray<32>(std::span<const std::uint8_t, 32>(secret.data(), 32))};
  key.text = util::bech32m_encode("bn-enc", key.public_key);
  w.encryption.push_back(std::move(key));
  return w.encryption.back().text;
}

// Sealed to a public key: an ephemeral X25519 key agrees a secret with the
// recipient's key, HKDF turns it into an XChaCha20-Poly1305 key, and the
// Base64 text carries the ephemeral public key, the nonce and the sealed
// bytes.
util::SecretBytes sealing_key(ByteView shared, ByteView ephemeral_public, ByteView recipient_public) {
  // Both public keys form the salt, sender's first, so the key belongs to this pair alone.
  // encrypt_msg and decrypt_msg must pass them in the same order or they get different keys.
  Bytes salt(ephemeral_public.begin(), ephemeral_public.end());
  salt.insert(salt.end(), recipient_public.begin(), recipient_public.end());
  auto key = util::hkdf_sha256(shared, salt, util::as_bytes(SEALED_INFO), util::XCHACHA_KEY);
  if (!key) std::abort();
  return std::move(*key);
}

NodeResult encrypt_msg(State&, Wallet&, const Args& args) {
  FAKE_TRY(key_text, args.text(0));
  FAKE_TRY(message, args.text(1));
  const auto recipient = parse_key(key_text, "bn-enc");
  if (!recipient) return tl::unexpected(invalid(fmt::format("`{}` is not an encryption key", key_text)));
  // A new key pair for each message, so sealing the same text twice gives different results. The
  // caller's wallet plays no part and needs no seed.
  const auto ephemeral = util::x25519_generate();
  const auto shared = util::x25519_shared(ephemeral.secret.view(), *recipient);
  if (!shared) return tl::unexpected(invalid(fmt::format("`{}` is not an encryption key", key_text)));
  const auto key = sealing_key(shared->view(), ephemeral.public_key, *recipient);
  const auto nonce = util::random_array<util::XCHACHA_NONCE>();
  // Both public keys are authenticated along with the message, so replacing the ephemeral key in
  // the ciphertext makes opening fail.
  Bytes ad(ephemeral.public_key.begin(), ephemeral.public_key.end());
  ad.insert(ad.end(), recipient->begin(), recipient->end());
  const auto sealed = util::xchacha_seal(key.view(), nonce, util::as_bytes(message), ad);
  // The order is ephemeral key, nonce, sealed bytes, which decrypt_msg takes apart by fixed
  // offsets. A message of 5 bytes gives 32 + 24 + 5 + 16 = 77 bytes before Base64.
  Bytes out(ephemeral.public_key.begin(), ephemeral.public_key.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return util::base64_encode(out);
}

NodeResult decrypt_msg(State&, Wallet& w, const Args& args) {
  FAKE_CHECK(need_seed(w));
  FAKE_TRY(key_text, args.text(0));
  FAKE_TRY(ciphertext, args.text(1));
  const auto public_key = parse_key(key_text, "bn-enc");
  if (!public_key) return tl::unexpected(invalid(fmt::format("`{}` is not an encryption key", key_text)));
  // Only keys this wallet has issued can open a message. After a restore from the phrase, a key
  // has to be issued again before it is found here.
  const auto held = std::find_if(w.encryption.begin(), w.encryption.end(),
                                 [&](const EncryptionKey& k) { return k.public_key == *public_key; });
  if (held == w.encryption.end()) {
    return tl::unexpected(refused(fmt::format("encryption key {} does not exist in the wallet", key_text)));
  }
  const auto bytes = util::base64_decode(ciphertext);
  // The size check keeps the fixed offsets below within the data.
  if (!bytes || bytes->size() < SEALED_OVERHEAD) return tl::unexpected(refused("the ciphertext is malformed"));
  const ByteView all(*bytes);
  const auto ephemeral = all.first(32);
  const auto nonce = all.subspan(32, util::XCHACHA_NONCE);
  const auto sealed = all.subspan(32 + util::XCHACHA_NONCE);
  const auto shared = util::x25519_shared(held->secret.view(), ephemeral);
  if (!shared) return tl::unexpected(refused("failed to decrypt the message"));
  const auto key = sealing_key(shared->view(), ephemeral, held->public_key);
  // These must be the same bytes in the same order as in encrypt_msg, or the tag will not match.
  Bytes ad(ephemeral.begin(), ephemeral.end());
  ad.insert(ad.end(), held->public_key.begin(), held->public_key.end());
  const auto plain = util::xchacha_open(key.view(), nonce, sealed, ad);
  if (!plain) return tl::unexpected(refused("failed to decrypt the message"));
  // The plaintext comes back as hex, although encrypt_msg takes plain text: "hi" returns as 6869.
  return util::hex_encode(plain->view());
}

Bytes tagged(std::string_view tag, std::string_view message) {
  Bytes out(tag.begin(), tag.end());
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

NodeResult sign_arbitrary_msg(State&, Wallet& w, const Args& args) {
  FAKE_CHECK(need_seed(w));
  FAKE_TRY(key_text, args.text(0));
  FAKE_TRY(message, args.text(1));
  const auto public_key = parse_key(key_text, "bn-svk");
  if (!public_key) return tl::unexpected(invalid(fmt::format("`{}` is not a verifying key", key_text)));
  // The key text is compared by its decoded bytes, not by its spelling.
  const auto held = std::find_if(w.signing.begin(), w.signing.end(),
                                 [&](const SigningKey& k) { return k.pair.public_key == *public_key; });
  if (held == w.signing.end()) {
    return tl::unexpected(refused(fmt::format("verifying key {} does not exist in the wallet", key_text)));
  }
  // The tag is part of what is signed, so verify_signature accepts this only under the domain
  // `arbitrary`.
  const auto signature = util::ed25519_sign(held->pair, tagged(ARBITRARY_TAG, message));
  return "0x" + util::hex_encode(signature);
}

NodeResult verify_signature(State&, Wallet&, const Args& args) {
  FAKE_TRY(signature_text, args.text(0));
  FAKE_TRY(key_text, args.text(1));
  FAKE_TRY(domain, args.text(2));
  FAKE_TRY(message, args.text(3));
  const auto signature = parse_hex(signature_text, 64);
  if (!signature) return tl::unexpected(invalid(fmt::format("`{}` is not a signature", signature_text)));
  const auto public_key = parse_key(key_text, "bn-svk");
  if (!public_key) return tl::unexpected(invalid(fmt::format("`{}` is not a verifying key", key_text)));
  std::string_view tag;
  if (domain == "arbitrary") {
    tag = ARBITRARY_TAG;
  } else if (domain == "transaction") {
    tag = TRANSACTION_TAG;
  } else {
    return tl::unexpected(
        invalid(fmt::format("unknown variant `{}`, expected `arbitrary` or `transaction`", domain)));
  }
  // A signature that is well formed but does not match gives false, while a malformed signature,
  // key or domain is an error.
  return util::ed25519_verify(*public_key, tagged(tag, message), *signature);
}

// --- Wallet -----------------------------------------------------------------------------

NodeResult generate_mnemonic(State&, Wallet&, const Args&) { return generate_phrase(12); }

NodeResult set_seed_from_mnemonic(State&, Wallet& w, const Args& args) {
  FAKE_TRY(phrase, args.text(0));
  const auto entropy = parse_phrase(phrase);
  if (!entropy) return tl::unexpected(refused("failed to parse mnemonic: " + entropy.error()));
  // The master secret depends on the phrase alone, so wallets given the same phrase issue the same
  // keys and addresses.
  auto master = util::hkdf_sha256(*entropy, {}, util::as_bytes("fake bitnames wallet/master"), 32);
  if (!master) std::abort();
  if (w.has_seed()) {
    // Setting the same phrase again succeeds and changes nothing. Another phrase is refused, as
    // the keys already issued would no longer belong to the seed.
    if (util::constant_time_equal(w.master.view(), master->view())) return OJson();
    return tl::unexpected(refused("seed has already been set"));
  }
  w.master = std::move(*master);
  return OJson();
}

NodeResult get_wallet_master_xvk(State&, Wallet& w, const Args&) {
  FAKE_CHECK(need_seed(w));
  // 64 derived bytes, so "xvk" and 128 hex digits. The value stays the same however many keys the
  // wallet has issued.
  return "xvk" + util::hex_encode(derive(w.master, "master verifying key", 0, 64).view());
}

NodeResult get_new_address(State& s, Wallet& w, const Args&) {
  FAKE_CHECK(need_seed(w));
  return s.issue_address(w);
}

NodeResult get_wallet_addresses(State&, Wallet& w, const Args&) {
  OJson out = OJson::array();
  // In the order they were issued, including those issued internally for change, reservations,
  // names and withdrawals.
  for (const auto& key : w.addresses) out.push_back(key.address);
  return out;
}

NodeResult get_wallet_utxos(State& s, Wallet& w, const Args&) {
  OJson out = OJson::array();
  for (const auto& utxo : s.utxos) {
    // Outputs of all kinds count here, names and withdrawals too, and those of transactions still
    // waiting to be mined.
    if (w.owns(utxo.address)) out.push_back(utxo.pointed_json());
  }
  return out;
}

NodeResult list_utxos(State& s, Wallet&, const Args&) {
  OJson out = OJson::array();
  for (const auto& utxo : s.utxos) out.push_back(utxo.pointed_json());
  return out;
}

NodeResult get_stxos(State& s, Wallet&, const Args& args) {
  FAKE_TRY(list, args.required(0));
  if (!list->is_array()) return tl::unexpected(invalid("`addresses` must be an array of addresses"));
  // The addresses may belong to anyone; the calling wallet does not narrow the result. Duplicates
  // in the list have no effect.
  std::set<std::string> wanted;
  for (const auto& address : *list) {
    if (!address.is_string()) return tl::unexpected(invalid("`addresses` must be an array of addresses"));
    wanted.insert(address.get<std::string>());
  }
  OJson out = OJson::array();
  for (const auto& stxo : s.stxos) {
    if (wanted.count(stxo.address) != 0) out.push_back(stxo.to_json());
  }
  return out;
}

NodeResult balance(State& s, Wallet& w, const Args&) {
  std::uint64_t total = 0, available = 0;
  for (const auto& utxo : s.utxos) {
    const auto sats = utxo.sats();
    if (!sats || !w.owns(utxo.address)) continue;
    // The total includes coins of unmined transactions, and `available_sats` leaves them out. If a
    // wallet with one deposit of 100 sends 30 to another wallet with a fee of 1, the total is 69
    // and 0 is available until a block is mined.
    total += *sats;
    if (s.confirmed(utxo)) available += *sats;
  }
  OJson out = OJson::object();
  out["total_sats"] = total;
  out["available_sats"] = available;
  return out;
}

// Spends the wallet's coins for `first` (an output the caller makes) plus a
// fee, with the change to a new address of the wallet.
NodeResult pay(State& s, Wallet& w, std::uint64_t needed, std::uint64_t fee,
               const std::function<void(const std::string& txid)>& make_first_output) {
  std::uint64_t total = 0;
  // `needed` already includes the fee, so the fee is simply what no output takes up. With coins of
  // 50 and 80 and 101 needed, the change is 29. A refusal here leaves the state as it was.
  FAKE_TRY(keys, s.select_coins(w, needed, total));
  const auto txid = s.new_id("tx");
  // select_coins returns keys, not pointers, because each spend shifts the remaining outputs.
  for (std::uint32_t vin = 0; vin < keys.size(); ++vin) s.spend(keys[vin], txid, vin);
  make_first_output(txid);
  // The caller's output takes position 0, so the change is always at 1. When the coins match
  // exactly there is no change output and no address is used up.
  if (total > needed) s.add_output(txid, 1, s.issue_address(w), coins(total - needed), std::nullopt);
  Tx tx;
  tx.fee_sats = fee;
  s.accept(txid, std::move(tx));
  return txid;
}

NodeResult create_transfer(State& s, Wallet& w, const Args& args) {
  FAKE_CHECK(need_seed(w));
  FAKE_TRY(dest, args.text(0));
  FAKE_TRY(value, args.u64(1));
  FAKE_TRY(fee, args.u64(2));
  FAKE_TRY(memo, args.optional_text(3));
  if (!is_address(dest)) return tl::unexpected(invalid(fmt::format("`{}` is not an address", dest)));
  // Compared this way round, the check itself cannot overflow, and it must come before value + fee
  // is computed.
  if (value > UINT64_MAX - fee) return tl::unexpected(invalid("the amount is too large"));
  return pay(s, w, value + fee, fee,
             [&](const std::string& txid) { s.add_output(txid, 0, dest, coins(value), memo); });
}

NodeResult create_withdrawal(State& s, Wallet& w, const Args& args) {
  FAKE_CHECK(need_seed(w));
  FAKE_TRY(main_address, args.text(0));
  FAKE_TRY(amount, args.u64(1));
  FAKE_TRY(fee, args.u64(2));
  FAKE_TRY(main_fee, args.u64(3));
  if (util::is_blank(main_address)) return tl::unexpected(invalid("`mainchain_address` is empty"));
  // The second comparison adds amount and fee, which is allowed only because the first has shown
  // that the sum fits.
  if (amount > UINT64_MAX - fee || amount + fee > UINT64_MAX - main_fee) {
    return tl::unexpected(invalid("the amount is too large"));
  }
  return pay(s, w, amount + fee + main_fee, fee, [&](const std::string& txid) {
    OJson withdrawal = OJson::object();
    withdrawal["main_address"] = main_address;
    withdrawal["value_sats"] = amount;
    withdrawal["main_fee_sats"] = main_fee;
    OJson content = OJson::object();
    content["Withdrawal"] = withdrawal;
    // The output sits on an address of the wallet but holds no "BitcoinSats", so the amount leaves
    // the balance at once and cannot be selected again. It stays until pay_out_withdrawals spends
    // it.
    s.add_output(txid, 0, s.issue_address(w), std::move(content), std::nullopt);
  });
}

NodeResult format_deposit_address(State&, Wallet&, const Args& args) {
  FAKE_TRY(address, args.text(0));
  if (!is_address(address)) return tl::unexpected(invalid(fmt::format("`{}` is not an address", address)));
  const std::string body = fmt::format("s2_{}_", address);
  // The checksum covers the whole text before it, including the last underscore: three bytes of
  // SHA-256, shown as 6 hex digits.
  const auto digest = util::sha256(util::as_bytes(body));
  return body + util::hex_encode(ByteView(digest).first(3));
}

NodeResult get_transaction_info(State& s, Wallet&, const Args& args) {
  FAKE_TRY(txid, args.text(0));
  const auto found = s.txs.find(txid);
  // An unknown transaction gives null, not an error. Deposits end here too, since they have no
  // entry in `txs`.
  if (found == s.txs.end()) return OJson();
  const auto& tx = found->second;
  OJson out = OJson::object();
  if (tx.height) {
    // With 5 blocks, a transaction in the newest one has height 4 and so 1 confirmation.
    out["confirmations"] = static_cast<std::uint32_t>(s.blocks.size()) - *tx.height;
    OJson txin = OJson::object();
    txin["block_hash"] = tx.block_hash;
    txin["idx"] = tx.idx;
    out["fee_sats"] = tx.fee_sats;
    out["txin"] = txin;
  } else {
    out["confirmations"] = nullptr;
    out["fee_sats"] = tx.fee_sats;
    out["txin"] = nullptr;
  }
  return out;
}

// --- Chain --------------------------------------------------------------------------------

NodeResult getblockcount(State& s, Wallet&, const Args&) { return static_cast<std::uint32_t>(s.blocks.size()); }

NodeResult get_best_sidechain_block_hash(State& s, Wallet&, const Args&) {
  // Null while no block has been mined.
  return s.blocks.empty() ? OJson() : OJson(s.blocks.back().hash);
}

NodeResult get_best_mainchain_block_hash(State& s, Wallet&, const Args&) {
  return s.blocks.empty() ? OJson() : OJson(s.blocks.back().mainchain_hash);
}

NodeResult get_bmm_inclusions(State& s, Wallet&, const Args& args) {
  FAKE_TRY(hash, args.text(0));
  OJson out = OJson::array();
  const auto found = s.bmm_inclusions.find(hash);
  // An unknown hash gives an empty list, not an error.
  if (found != s.bmm_inclusions.end()) {
    for (const auto& block : found->second) out.push_back(block);
  }
  return out;
}

NodeResult sidechain_wealth(State& s, Wallet&, const Args&) {
  std::uint64_t total = 0;
  // Counts coins that are unspent now, mined or not. Fees and amounts being withdrawn are no
  // longer among them.
  for (const auto& utxo : s.utxos) total += utxo.sats().value_or(0);
  return total;
}

NodeResult pending_withdrawal_bundle(State& s, Wallet&, const Args&) {
  OJson withdrawals = OJson::array();
  std::uint64_t total = 0;
  for (const auto& utxo : s.utxos) {
    if (!utxo.content.is_object() || !utxo.content.contains("Withdrawal")) continue;
    const auto& w = utxo.content["Withdrawal"];
    withdrawals.push_back(w);
    // The sum covers the amounts paid out, without their main chain fees. Withdrawals of all
    // wallets count, even before they are mined.
    total += w["value_sats"].get<std::uint64_t>();
  }
  if (withdrawals.empty()) return OJson();
  OJson out = OJson::object();
  out["withdrawals"] = withdrawals;
  out["total_sats"] = total;
  return out;
}

NodeResult mine(State& s, Wallet&, const Args&) {
  // Calls State's method because the lock is already held; FakeChain::mine_block would try to take
  // it again.
  s.mine();
  return OJson();
}

NodeResult list_peers(State&, Wallet& w, const Args&) {
  OJson out = OJson::array();
  for (const auto& [address, status] : w.peers) {
    OJson peer = OJson::object();
    peer["address"] = address;
    peer["status"] = status;
    out.push_back(std::move(peer));
  }
  return out;
}

NodeResult connect_peer(State&, Wallet& w, const Args& args) {
  FAKE_TRY(address, args.text(0));
  // A leading bracket decides that the text is read as IPv6.
  auto canonical = canonical_socket_addr(address, !address.empty() && address.front() == '[');
  if (!canonical) return tl::unexpected(invalid(fmt::format("`{}` is not a socket address", address)));
  const bool known = std::any_of(w.peers.begin(), w.peers.end(), [&](const auto& p) { return p.first == *canonical; });
  // Connecting twice to the same address adds nothing, also when it is spelt differently the
  // second time.
  if (!known) w.peers.emplace_back(std::move(*canonical), "Connected");
  return OJson();
}

// --- Names on chain ------------------------------------------------------------------

NodeResult reserve_bitname(State& s, Wallet& w, const Args& args) {
  FAKE_CHECK(need_seed(w));
  FAKE_TRY(name, args.text(0));
  const auto txid = s.new_id("tx");
  // The reservation commits to the name under a salt that only the wallet
  // knows, so the chain does not learn the name before it is registered.
  const auto salt = util::random_bytes(32);
  // The salt is not kept. register_bitname does not open this commitment; it finds the reservation
  // through the wallet's own list.
  util::Blake3Hasher hasher;
  hasher.update(salt);
  hasher.update(name);
  OJson content = OJson::object();
  content["BitNameReservation"] = OJson::array({txid, util::hex_encode(hasher.finalize())});
  s.add_output(txid, 0, s.issue_address(w), std::move(content), std::nullopt);
  // The plain name stays in the wallet. The transaction is remembered because its output 0 is what
  // the registration spends.
  w.reservations.push_back(Reservation{name, txid});
  // A reservation takes no coins and pays no fee, so a wallet without funds can make one.
  s.accept(txid, Tx{});
  return txid;
}

NodeResult register_bitname(State& s, Wallet& w, const Args& args) {
  FAKE_CHECK(need_seed(w));
  FAKE_TRY(name, args.text(0));
  const auto fields = NameFields::parse(args.at(1));
  if (!fields) return tl::unexpected(invalid(fields.error()));
  const Utxo* reservation = nullptr;
  for (const auto& r : w.reservations) {
    if (r.name != name) continue;
    const Utxo* utxo = s.find_utxo(outpoint_key(Json(regular_outpoint(r.txid, 0))));
    // The reservation must be mined and unspent: registering right after reserving is refused
    // until a block comes. A name reserved twice may have a used entry first, so the search goes
    // on.
    if (utxo != nullptr && s.confirmed(*utxo)) {
      reservation = utxo;
      break;
    }
  }
  if (reservation == nullptr) {
    return tl::unexpected(refused(fmt::format("could not find bitname reservation for `{}`", name)));
  }
  const auto hash = util::blake3_hex(std::string_view(name));
  if (s.registered_or_pending(hash)) {
    return tl::unexpected(refused(fmt::format("bitname `{}` is already registered", name)));
  }
  const auto txid = s.new_id("tx");
  // Copied, because spend() erases the output that `reservation` points to.
  const std::string reservation_key = reservation->key;
  s.spend(reservation_key, txid, 0);
  OJson content = OJson::object();
  content["BitName"] = hash;
  s.add_output(txid, 0, s.issue_address(w), std::move(content), std::nullopt);
  Tx tx;
  // The 0 is a placeholder; mine() sets the sequence number. Until then the name output exists but
  // lookups do not find the name.
  tx.registration = NameRecord{name, hash, 0, *fields};
  s.accept(txid, std::move(tx));
  return txid;
}

// A transaction the wallet built itself: inputs it spends, outputs of coins
// or of the names its inputs carry, and optionally an update of that name.
struct Plan {
  // Pointers into State::utxos, so a plan holds only until the first spend or new output.
  std::vector<const Utxo*> inputs;
  struct Output {
    std::string address;
    std::optional<std::uint64_t> sats;  // none: carries a name
    std::optional<std::string> memo;
  };
  std::vector<Output> outputs;
  std::uint64_t fee_sats = 0;
  std::optional<Updates> update;
};

tl::expected<Plan, NodeError> check_transaction(State& s, const Json& tx) {
  if (!tx.is_object()) return tl::unexpected(invalid("the transaction must be an object"));
  // A "memo" of the transaction is let through without a look at its value. It still counts for
  // signatures and id, which cover the whole JSON.
  for (const auto& [key, value] : tx.items()) {
    (void)value;
    if (key != "data" && key != "inputs" && key != "memo" && key != "outputs") {
      return tl::unexpected(invalid(fmt::format("unknown transaction field `{}`", key)));
    }
  }
  Plan plan;
  const auto inputs = tx.find("inputs");
  if (inputs == tx.end() || !inputs->is_array() || inputs->empty()) {
    return tl::unexpected(invalid("the transaction needs inputs"));
  }
  std::uint64_t coins_in = 0, names_in = 0;
  std::set<std::string> seen;
  for (const auto& input : *inputs) {
    const auto key = outpoint_key(input);
    const Utxo* utxo = s.find_utxo(key);
    if (utxo == nullptr) return tl::unexpected(refused(fmt::format("input {} is not an unspent output", key)));
    // Without this, a coin listed twice would be counted twice in `coins_in`.
    if (!seen.insert(key).second) return tl::unexpected(refused(fmt::format("input {} is spent twice", key)));
    if (const auto sats = utxo->sats()) {
      coins_in += *sats;
    } else if (utxo->bitname()) {
      ++names_in;
    } else {
      // Reservations and withdrawals end up here; they are spent by register_bitname and
      // pay_out_withdrawals.
      return tl::unexpected(refused(fmt::format("input {} cannot be spent this way", key)));
    }
    plan.inputs.push_back(utxo);
  }
  const auto outputs = tx.find("outputs");
  if (outputs == tx.end() || !outputs->is_array()) return tl::unexpected(invalid("the transaction needs outputs"));
  std::uint64_t coins_out = 0, names_out = 0;
  for (const auto& output : *outputs) {
    if (!output.is_object()) return tl::unexpected(invalid("an output must be an object"));
    Plan::Output out;
    for (const auto& [key, value] : output.items()) {
      // A bad address does not match this branch and falls through to the error for an invalid
      // field.
      if (key == "address" && value.is_string() && is_address(value.get<std::string>())) {
        out.address = value.get<std::string>();
      } else if (key == "content" && value == "BitName") {
        // `sats` stays empty, and that is how submit_transaction recognises an output that takes a
        // name.
        ++names_out;
      } else if (key == "content" && value.is_object() && value.size() == 1 && value.contains("BitcoinSats") &&
                 value["BitcoinSats"].is_number_unsigned()) {
        out.sats = value["BitcoinSats"].get<std::uint64_t>();
        // Tested before adding, so the sum cannot wrap round and look smaller than the inputs.
        if (*out.sats > UINT64_MAX - coins_out) return tl::unexpected(invalid("the outputs overflow"));
        coins_out += *out.sats;
      } else if (key == "memo" && (value.is_string() || value.is_null())) {
        if (value.is_string()) out.memo = value.get<std::string>();
      } else {
        return tl::unexpected(invalid(fmt::format("invalid output field `{}`", key)));
      }
    }
    if (out.address.empty()) return tl::unexpected(invalid("an output needs an address"));
    if (!output.contains("content")) return tl::unexpected(invalid("an output needs a content"));
    plan.outputs.push_back(std::move(out));
  }
  // submit_transaction relies on equal numbers when it hands one name to each name output.
  if (names_in != names_out) return tl::unexpected(refused("each name input needs exactly one name output"));
  if (coins_out > coins_in) return tl::unexpected(refused("the outputs spend more coins than the inputs hold"));
  // The fee is whatever the outputs leave over: 100 in and 90 out pay 10. The check above keeps
  // this from going below zero.
  plan.fee_sats = coins_in - coins_out;
  const auto data = tx.find("data");
  if (data != tx.end() && !data->is_null()) {
    if (!data->is_object() || data->size() != 1 || !data->contains("BitNameUpdate")) {
      return tl::unexpected(invalid("unknown transaction data"));
    }
    // The update applies to the first name among the inputs, so there must be at least one.
    if (names_in == 0) return tl::unexpected(refused("a name update must spend the name's output"));
    auto updates = Updates::parse(data->at("BitNameUpdate"));
    if (!updates) return tl::unexpected(invalid(updates.error()));
    plan.update = std::move(*updates);
  }
  return plan;
}

NodeResult sign_transaction(State& s, Wallet& w, const Args& args) {
  FAKE_CHECK(need_seed(w));
  FAKE_TRY(tx, args.required(0));
  // The flag has to be a boolean, but its value changes nothing.
  FAKE_TRY(flag, args.boolean(1));
  (void)flag;
  // A transaction is signed only if it would be accepted by the chain as it stands, so errors
  // already show here and not just on submission.
  FAKE_TRY(plan, check_transaction(s, *tx));
  // The compact JSON with sorted keys is what gets signed, so a client may reorder members
  // afterwards without spoiling the signatures.
  const auto message = tagged(TRANSACTION_TAG, util::json::dump_compact(*tx));
  OJson authorizations = OJson::array();
  for (const Utxo* input : plan.inputs) {
    const auto key = std::find_if(w.addresses.begin(), w.addresses.end(),
                                  [&](const AddressKey& k) { return k.address == input->address; });
    // One foreign input refuses the whole transaction; there are no partial signatures.
    if (key == w.addresses.end()) {
      return tl::unexpected(refused(fmt::format("input {} is not held by this wallet", input->key)));
    }
    OJson authorization = OJson::object();
    authorization["verifying_key"] = util::hex_encode(key->pair.public_key);
    authorization["signature"] = "0x" + util::hex_encode(util::ed25519_sign(key->pair, message));
    authorizations.push_back(std::move(authorization));
  }
  OJson signed_tx = OJson::object();
  signed_tx["transaction"] = OJson(*tx);
  signed_tx["authorizations"] = std::move(authorizations);
  return signed_tx;
}

NodeResult submit_transaction(State& s, Wallet&, const Args& args) {
  FAKE_TRY(signed_tx, args.required(0));
  if (!signed_tx->is_object() || !signed_tx->contains("transaction") || !signed_tx->contains("authorizations")) {
    return tl::unexpected(invalid("expected a signed transaction"));
  }
  const auto& tx = signed_tx->at("transaction");
  const auto& authorizations = signed_tx->at("authorizations");
  // Checked again, since an input may have been spent after signing. Any wallet may submit, even
  // one without a seed.
  FAKE_TRY(plan, check_transaction(s, tx));
  if (!authorizations.is_array() || authorizations.size() != plan.inputs.size()) {
    return tl::unexpected(refused("every input needs one authorization"));
  }
  const auto canonical = util::json::dump_compact(tx);
  const auto message = tagged(TRANSACTION_TAG, canonical);
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const auto& authorization = authorizations[i];
    // A member that is absent or not a text ends in the same refusal as a wrong signature.
    const auto text = [&](const char* key) {
      return authorization.is_object() && authorization.contains(key) && authorization[key].is_string()
                 ? authorization[key].get<std::string>()
                 : std::string();
    };
    const auto public_key = parse_hex(text("verifying_key"), 32);
    const auto signature = parse_hex(text("signature"), 64);
    // The key must hash to the address of the input; a valid signature alone would show only that
    // someone signed. Authorizations are matched to inputs by position.
    if (!public_key || !signature || address_of_key(*public_key) != plan.inputs[i]->address ||
        !util::ed25519_verify(*public_key, message, *signature)) {
      return tl::unexpected(refused(fmt::format("input {} is not authorized", plan.inputs[i]->key)));
    }
  }
  // The id comes from the content without the signatures, unlike the counted ids of new_id, so the
  // same transaction has the same id every time.
  const auto txid = id_hex("tx/" + canonical);
  if (s.txs.count(txid) != 0) return tl::unexpected(refused(fmt::format("transaction {} is already known", txid)));
  // Names move to the name outputs in the order of their inputs.
  std::vector<std::string> names;
  // Names and keys are copied out first, as the pointers in the plan go stale with the first
  // spend.
  std::vector<std::string> keys;
  for (const Utxo* input : plan.inputs) {
    if (const auto name = input->bitname()) names.push_back(*name);
    keys.push_back(input->key);
  }
  for (std::uint32_t vin = 0; vin < keys.size(); ++vin) s.spend(keys[vin], txid, vin);
  std::size_t next_name = 0;
  for (std::uint32_t vout = 0; vout < plan.outputs.size(); ++vout) {
    auto& out = plan.outputs[vout];
    OJson content = OJson::object();
    if (out.sats) {
      content = coins(*out.sats);
    } else {
      // check_transaction made the numbers equal, so the index stays in range. With inputs
      // carrying A and B and outputs name, coins, name, A goes to output 0 and B to output 2.
      content["BitName"] = names[next_name++];
    }
    s.add_output(txid, vout, out.address, std::move(content), out.memo);
  }
  Tx record;
  record.fee_sats = plan.fee_sats;
  // The outputs have already moved, but the new field values show only after the block is mined.
  if (plan.update) record.update.emplace(names.front(), std::move(*plan.update));
  s.accept(txid, std::move(record));
  return txid;
}

// A table entry. The order of `params` fixes the indexes the handler uses, so the two must be
// changed together.
struct Method {
  std::vector<std::string_view> params;
  Handler handler;
};

const std::map<std::string_view, Method>& methods() {
  // Built on first use and not changed after, so FakeChain::call can read it before it takes the
  // lock.
  static const std::map<std::string_view, Method> table = {
      {"bitnames", {{}, bitnames}},
      {"bitname_data", {{"bitname"}, bitname_data}},
      {"get_new_verifying_key", {{}, get_new_verifying_key}},
      {"get_new_encryption_key", {{}, get_new_encryption_key}},
      {"encrypt_msg", {{"encryption_pubkey", "msg"}, encrypt_msg}},
      {"decrypt_msg", {{"encryption_pubkey", "ciphertext"}, decrypt_msg}},
      {"sign_arbitrary_msg", {{"verifying_key", "msg"}, sign_arbitrary_msg}},
      {"verify_signature", {{"signature", "verifying_key", "dst", "msg"}, verify_signature}},
      {"generate_mnemonic", {{}, generate_mnemonic}},
      {"set_seed_from_mnemonic", {{"mnemonic"}, set_seed_from_mnemonic}},
      {"get_wallet_master_xvk", {{}, get_wallet_master_xvk}},
      {"get_new_address", {{}, get_new_address}},
      {"get_wallet_addresses", {{}, get_wallet_addresses}},
      {"get_wallet_utxos", {{}, get_wallet_utxos}},
      {"list_utxos", {{}, list_utxos}},
      {"get_stxos", {{"addresses"}, get_stxos}},
      {"balance", {{}, balance}},
      {"create_transfer", {{"dest", "value_sats", "fee_sats", "memo"}, create_transfer}},
      {"create_withdrawal",
       {{"mainchain_address", "amount_sats", "fee_sats", "mainchain_fee_sats"}, create_withdrawal}},
      {"format_deposit_address", {{"address"}, format_deposit_address}},
      {"get_transaction_info", {{"txid"}, get_transaction_info}},
      {"getblockcount", {{}, getblockcount}},
      {"get_best_sidechain_block_hash", {{}, get_best_sidechain_block_hash}},
      {"get_best_mainchain_block_hash", {{}, get_best_mainchain_block_hash}},
      {"get_bmm_inclusions", {{"block_hash"}, get_bmm_inclusions}},
      {"sidechain_wealth", {{}, sidechain_wealth}},
      {"pending_withdrawal_bundle", {{}, pending_withdrawal_bundle}},
      {"mine", {{}, mine}},
      {"list_peers", {{}, list_peers}},
      {"connect_peer", {{"addr"}, connect_peer}},
      {"reserve_bitname", {{"plain_name"}, reserve_bitname}},
      {"register_bitname", {{"plain_name", "bitname_data"}, register_bitname}},
      {"sign_transaction", {{"transaction", "flag"}, sign_transaction}},
      {"submit_transaction", {{"transaction"}, submit_transaction}},
  };
  return table;
}

}  // namespace

// --- FakeChain --------------------------------------------------------------------------

FakeChain::FakeChain() : state_(std::make_unique<State>()) {}
// Defined here because the unique_ptr can only destroy a complete State.
FakeChain::~FakeChain() = default;

std::string FakeChain::mine_block() {
  std::lock_guard lock(state_->mutex);
  return state_->mine();
}

void FakeChain::set_auto_mine(bool on) {
  std::lock_guard lock(state_->mutex);
  // Turning it on mines nothing by itself; transactions already waiting go into the next block.
  state_->auto_mine = on;
}

bool FakeChain::auto_mine() const {
  std::lock_guard lock(state_->mutex);
  return state_->auto_mine;
}

std::uint32_t FakeChain::block_count() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::uint32_t>(state_->blocks.size());
}

std::size_t FakeChain::mempool_size() const {
  std::lock_guard lock(state_->mutex);
  return state_->mempool.size();
}

std::uint64_t FakeChain::wealth_sats() const {
  std::lock_guard lock(state_->mutex);
  std::uint64_t total = 0;
  for (const auto& utxo : state_->utxos) total += utxo.sats().value_or(0);
  return total;
}

std::string FakeChain::deposit(std::string_view address, std::uint64_t sats) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  const auto mainchain_txid = s.new_id("deposit");
  Utxo utxo;
  utxo.outpoint = OJson::object();
  // A deposit is an output without a transaction, so it can be spent and counts as confirmed at
  // once, without a block. The address is taken as given, so it should be one a wallet has issued.
  utxo.outpoint["Deposit"] = mainchain_txid + ":0";
  utxo.key = outpoint_key(Json(utxo.outpoint));
  utxo.address = std::string(address);
  utxo.content = coins(sats);
  s.utxos.push_back(std::move(utxo));
  return mainchain_txid;
}

std::optional<std::string> FakeChain::pay_out_withdrawals() {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  // Keys are gathered first, since spending during the loop would change the list being walked.
  std::vector<std::string> keys;
  for (const auto& utxo : s.utxos) {
    if (utxo.content.is_object() && utxo.content.contains("Withdrawal")) keys.push_back(utxo.key);
  }
  if (keys.empty()) return std::nullopt;
  const auto txid = s.new_id("bundle");
  for (std::uint32_t vin = 0; vin < keys.size(); ++vin) s.spend(keys[vin], txid, vin);
  // The payout spends the withdrawals and makes no outputs. Like other transactions it waits for a
  // block unless auto_mine is on.
  s.accept(txid, Tx{});
  return txid;
}

std::optional<util::json::OrderedJson> FakeChain::name_record(std::string_view name) const {
  std::lock_guard lock(state_->mutex);
  // Takes the plain name, while the bitname_data call takes its hash. A registration still in the
  // mempool is not found.
  const auto found = state_->name_index.find(util::blake3_hex(name));
  if (found == state_->name_index.end()) return std::nullopt;
  return state_->names[found->second].to_json();
}

tl::expected<std::string, NodeError> FakeChain::update_name(std::size_t wallet, std::string_view name,
                                                        const Json& changes) {
  if (!changes.is_object()) return tl::unexpected(invalid("the changes must be an object"));
  Json all = changes;
  for (const auto field : NAME_FIELDS) {
    // Callers name only the fields they change, as in {"socket_addr_v4": "Delete"}; the rest get
    // the "Retain" that Updates::parse demands. Unknown fields stay in and are refused there.
    if (!all.contains(std::string(field))) all[std::string(field)] = "Retain";
  }
  auto updates = Updates::parse(all);
  if (!updates) return tl::unexpected(invalid(updates.error()));

  // The changes were checked before the lock, since that needs nothing from the state.
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  const auto hash = util::blake3_hex(name);
  // at() throws std::out_of_range for a number that add_wallet never returned.
  const Wallet& owner = s.wallets.at(wallet);
  const bool held = std::any_of(s.utxos.begin(), s.utxos.end(), [&](const Utxo& utxo) {
    // The name's output may still be unmined: the block made below holds the registration before
    // the update, so both take effect.
    return utxo.bitname() == hash && owner.owns(utxo.address);
  });
  if (!held) return tl::unexpected(refused(fmt::format("the wallet does not hold `{}`", name)));
  Tx tx;
  tx.update.emplace(hash, std::move(*updates));
  const auto txid = s.new_id("tx");
  s.accept(txid, std::move(tx));
  // Makes the update visible when this returns, and mines whatever else was waiting.
  s.mine();
  return txid;
}

std::size_t FakeChain::add_wallet() {
  std::lock_guard lock(state_->mutex);
  state_->wallets.emplace_back();
  // The position is the wallet's number in later calls; wallets are never removed, so it stays
  // valid.
  return state_->wallets.size() - 1;
}

void FakeChain::add_peer(std::size_t wallet, std::string address, std::string status) {
  std::lock_guard lock(state_->mutex);
  // Address and status are stored as given, without the canonical form connect_peer uses, so an
  // odd spelling here can lead to a second entry there.
  state_->wallets.at(wallet).peers.emplace_back(std::move(address), std::move(status));
}

void FakeChain::clear_peers(std::size_t wallet) {
  std::lock_guard lock(state_->mutex);
  state_->wallets.at(wallet).peers.clear();
}

tl::expected<std::vector<RegisteredName>, NodeError> FakeChain::register_names(std::size_t wallet,
                                                                               const std::vector<std::string>& names,
                                                                               const RegisterOptions& options) {
  std::lock_guard lock(state_->mutex);
  auto& s = *state_;
  Wallet& w = s.wallets.at(wallet);
  FAKE_CHECK(need_seed(w));
  std::set<std::string> batch;
  for (const auto& name : names) {
    const auto hash = util::blake3_hex(std::string_view(name));
    // All names are checked before anything changes, so a refused batch leaves no trace. A name
    // listed twice fails as well.
    if (!batch.insert(hash).second || s.registered_or_pending(hash)) {
      return tl::unexpected(refused(fmt::format("bitname `{}` is already registered", name)));
    }
  }
  NameFields shared;
  if (options.socket_addr_v4) {
    // Goes through set() to be checked and brought into canonical form, still before the state is
    // touched.
    if (auto ok = shared.set("socket_addr_v4", Json(*options.socket_addr_v4)); !ok) {
      return tl::unexpected(invalid(ok.error()));
    }
  }
  shared.paymail_fee_sats = options.paymail_fee_sats;

  // The key handlers take an Args though they have no parameters; binding an empty array to no
  // names cannot fail.
  const Args none = *Args::bind(Json::array(), {});
  // All names of the batch share one address. No reservations are needed, unlike with
  // register_bitname.
  const std::string address = s.issue_address(w);
  std::vector<RegisteredName> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    RegisteredName registered;
    registered.name = name;
    registered.hash = util::blake3_hex(std::string_view(name));
    NameFields fields = shared;
    if (options.signing_key) {
      // Can be read without a check: a wallet without a seed is the handler's only error, and that
      // was ruled out above.
      registered.signing_key = get_new_verifying_key(s, w, none)->get<std::string>();
      fields.signing_pubkey = registered.signing_key;
    }
    if (options.encryption_key) {
      registered.encryption_key = get_new_encryption_key(s, w, none)->get<std::string>();
      fields.encryption_pubkey = registered.encryption_key;
    }
    registered.txid = s.new_id("tx");
    OJson content = OJson::object();
    content["BitName"] = registered.hash;
    s.add_output(registered.txid, 0, address, std::move(content), std::nullopt);
    Tx tx;
    tx.registration = NameRecord{name, registered.hash, 0, std::move(fields)};
    s.txs.emplace(registered.txid, std::move(tx));
    // Queued directly and not through accept(), which would mine a block for each name when
    // auto_mine is on.
    s.mempool.push_back(registered.txid);
    out.push_back(std::move(registered));
  }
  // One block for the whole batch, together with whatever was already waiting. An empty list of
  // names still mines one.
  s.mine();
  return out;
}

NodeResult FakeChain::call(std::size_t wallet, std::string_view method, const Json& params) {
  const auto& table = methods();
  const auto found = table.find(method);
  if (found == table.end()) return tl::unexpected(NodeError{METHOD_NOT_FOUND, "Method not found"});
  auto args = Args::bind(params, found->second.params);
  if (!args) return tl::unexpected(std::move(args.error()));
  // Held for the whole handler, so each call sees and leaves a consistent state and calls run one
  // after another.
  std::lock_guard lock(state_->mutex);
  return found->second.handler(*state_, state_->wallets.at(wallet), *args);
}

}  // namespace vorn::testing
