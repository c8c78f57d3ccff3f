#include "bitnames-rpc/methods.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "bitnames-rpc/client.hpp"

namespace bitnames {
namespace {

Json no_params() { return Json::array(); }

// A call that changes nothing at the node: a read of the chain or the
// wallet, a key lookup, a signature checked, a text encrypted or decrypted.
// When the kept connection it went out on closes before any byte of the
// reply came, it goes once more on a fresh one. Every other call keeps
// Repeat::never, since the node may have read and carried out the first
// one: those that change the wallet or the chain (new keys and addresses,
// transfers, withdrawals, the seed, reservations, registrations, submitted
// transactions, peers, mining), and the signing calls, whose signatures a
// caller may already count as made.
constexpr Repeat READ = Repeat::when_unanswered;

// A character of a refused hex text as the error quotes it: printable ASCII
// as itself, quote and backslash escaped, control characters as escapes, and
// any other character whole.
std::string quoted_character(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    switch (byte) {
      case '\'': return "'\\''";
      case '\\': return "'\\\\'";
      case '\t': return "'\\t'";
      case '\n': return "'\\n'";
      case '\r': return "'\\r'";
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) return fmt::format("'\\u{{{:x}}}'", byte);
    return fmt::format("'{}'", static_cast<char>(byte));
  }
  // The text came from a JSON string, so it is valid UTF-8: take the whole
  // sequence that starts here.
  std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
  length = std::min(length, text.size() - at);
  const auto character = text.substr(at, length);
  // C1 control characters (U+0080 to U+009F) are escaped too.
  if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(character[1]) < 0xa0) {
    return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned char>(character[1]));
  }
  return fmt::format("'{}'", character);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of the node's hex answer to "decrypt_msg".
tl::expected<vorn::util::Bytes, Error> decode_plaintext_hex(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  const auto refused = [](std::string reason) {
    return tl::make_unexpected(Error{Error::Other{"`decrypt_msg` returned invalid hex: " + reason}});
  };
  if (text.size() % 2 != 0) return refused("Odd number of digits");
  vorn::util::Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    if (high < 0) return refused(fmt::format("Invalid character {} at position {}", quoted_character(text, i), i));
    const int low = hex_value(text[i + 1]);
    if (low < 0) {
      return refused(fmt::format("Invalid character {} at position {}", quoted_character(text, i + 1), i + 1));
    }
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// One lock per name: updates of the same name take turns, so the second
// reads the wallet's outputs only after the first has replaced the one it
// spent.
std::shared_ptr<std::mutex> update_lock_for(const BitNameHash& name) {
  static std::mutex guard;
  static std::map<BitNameHash, std::weak_ptr<std::mutex>> locks;
  const std::lock_guard lock(guard);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[name];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

}  // namespace

std::string_view to_string(SigningDomain domain) {
  return domain == SigningDomain::Arbitrary ? "arbitrary" : "transaction";
}

bool is_missing_bitname(const Error& error, const BitNameHash& hash) {
  const auto* rpc = error.get_if<Error::Rpc>();
  if (rpc == nullptr) return false;
  return rpc->message.find("Missing BitName " + hash.to_hex()) != std::string::npos;
}

// ---- Names and keys ---------------------------------------------------------------

tl::expected<std::vector<BitNameEntry>, Error> RpcClient::bitnames() const {
  return call<std::vector<BitNameEntry>>("bitnames", no_params(), READ);
}

tl::expected<std::optional<BitNameData>, Error> RpcClient::bitname_data(const BitNameHash& name) const {
  auto record = call<BitNameData>("bitname_data", Json::array({name.to_hex()}), READ);
  if (record) return std::optional<BitNameData>(std::move(*record));
  if (is_missing_bitname(record.error(), name)) return std::optional<BitNameData>();
  return tl::make_unexpected(std::move(record.error()));
}

tl::expected<EncryptionPubKey, Error> RpcClient::get_new_encryption_key() const {
  return call<EncryptionPubKey>("get_new_encryption_key", no_params());
}

tl::expected<VerifyingKey, Error> RpcClient::get_new_verifying_key() const {
  return call<VerifyingKey>("get_new_verifying_key", no_params());
}

tl::expected<std::string, Error> RpcClient::encrypt_msg(const EncryptionPubKey& recipient,
                                                        std::string_view message) const {
  return call<std::string>("encrypt_msg", Json::array({recipient.text(), std::string(message)}), READ);
}

tl::expected<vorn::util::Bytes, Error> RpcClient::decrypt_msg(const EncryptionPubKey& key,
                                                              std::string_view ciphertext) const {
  auto hex = call<std::string>("decrypt_msg", Json::array({key.text(), std::string(ciphertext)}), READ);
  if (!hex) return tl::make_unexpected(std::move(hex.error()));
  return decode_plaintext_hex(*hex);
}

tl::expected<Signature, Error> RpcClient::sign_arbitrary_msg(const VerifyingKey& key, std::string_view message) const {
  auto text = call<std::string>("sign_arbitrary_msg", Json::array({key.text(), std::string(message)}));
  if (!text) return tl::make_unexpected(std::move(text.error()));
  return Signature::from_text(std::move(*text));
}

tl::expected<bool, Error> RpcClient::verify_signature(const Signature& signature, const VerifyingKey& key,
                                                      SigningDomain domain, std::string_view message) const {
  return call<bool>("verify_signature", Json::array({signature.text(), key.text(), std::string(to_string(domain)),
                                                     std::string(message)}),
                    READ);
}

// ---- Wallet --------------------------------------------------------------------------

tl::expected<Balance, Error> RpcClient::balance() const { return call<Balance>("balance", no_params(), READ); }

tl::expected<Address, Error> RpcClient::get_new_address() const {
  return call<Address>("get_new_address", no_params());
}

tl::expected<std::vector<Address>, Error> RpcClient::get_wallet_addresses() const {
  return call<std::vector<Address>>("get_wallet_addresses", no_params(), READ);
}

tl::expected<std::vector<PointedOutput>, Error> RpcClient::get_wallet_utxos() const {
  return call<std::vector<PointedOutput>>("get_wallet_utxos", no_params(), READ);
}

tl::expected<std::vector<SpentOutput>, Error> RpcClient::get_stxos(const std::vector<Address>& addresses) const {
  Json texts = Json::array();
  for (const auto& address : addresses) texts.push_back(address.text());
  return call<std::vector<SpentOutput>>("get_stxos", Json::array({std::move(texts)}), READ);
}

tl::expected<Txid, Error> RpcClient::create_transfer(const Address& dest, std::uint64_t value_sats,
                                                     std::uint64_t fee_sats,
                                                     std::optional<std::string_view> memo) const {
  // A plain JSON object keeps its keys sorted: "dest", "fee_sats", "memo",
  // "value_sats" on the wire.
  Json params = Json::object();
  params["dest"] = dest.text();
  params["value_sats"] = value_sats;
  params["fee_sats"] = fee_sats;
  params["memo"] = memo ? Json(std::string(*memo)) : Json(nullptr);
  return call<Txid>("create_transfer", std::move(params));
}

tl::expected<Txid, Error> RpcClient::create_withdrawal(std::string_view mainchain_address, std::uint64_t amount_sats,
                                                       std::uint64_t fee_sats,
                                                       std::uint64_t mainchain_fee_sats) const {
  Json params = Json::object();
  params["mainchain_address"] = std::string(mainchain_address);
  params["amount_sats"] = amount_sats;
  params["fee_sats"] = fee_sats;
  params["mainchain_fee_sats"] = mainchain_fee_sats;
  return call<Txid>("create_withdrawal", std::move(params));
}

tl::expected<std::string, Error> RpcClient::format_deposit_address(const Address& address) const {
  return call<std::string>("format_deposit_address", Json::array({address.text()}), READ);
}

tl::expected<std::optional<TxInfo>, Error> RpcClient::get_transaction_info(std::string_view txid) const {
  return call<std::optional<TxInfo>>("get_transaction_info", Json::array({std::string(txid)}), READ);
}

tl::expected<std::string, Error> RpcClient::generate_mnemonic() const {
  return call<std::string>("generate_mnemonic", no_params(), READ);
}

tl::expected<void, Error> RpcClient::set_seed_from_mnemonic(std::string_view phrase) const {
  return call<void>("set_seed_from_mnemonic", Json::array({std::string(phrase)}));
}

tl::expected<bool, Error> RpcClient::wallet_has_seed() const {
  // The key itself is never kept: only whether the node could give it.
  auto key = call<std::string>("get_wallet_master_xvk", no_params(), READ);
  if (key) return true;
  if (key.error().is_missing_seed()) return false;
  return tl::make_unexpected(std::move(key.error()));
}

// ---- Names on chain ---------------------------------------------------------------

tl::expected<Txid, Error> RpcClient::reserve_bitname(std::string_view name) const {
  return call<Txid>("reserve_bitname", Json::array({std::string(name)}));
}

tl::expected<Txid, Error> RpcClient::register_bitname(std::string_view name,
                                                      const std::optional<MutableBitNameData>& data) const {
  return call<Txid>("register_bitname", Json::array({std::string(name), data ? data->to_json() : Json(nullptr)}));
}

tl::expected<std::optional<Txid>, Error> RpcClient::update_bitname(const BitNameHash& name,
                                                                   const BitNameDataUpdates& updates) const {
  const auto lock = update_lock_for(name);
  const std::lock_guard serialised(*lock);

  auto outputs = get_wallet_utxos();
  if (!outputs) return tl::make_unexpected(std::move(outputs.error()));
  const PointedOutput* held = holder_output(*outputs, name);
  if (held == nullptr) return std::optional<Txid>();

  // Sorted keys give the wire order "data", "inputs", "memo", "outputs", and
  // "address", "content", "memo" inside the output.
  Json output = Json::object();
  output["address"] = held->output.address.text();
  output["content"] = "BitName";
  output["memo"] = "";
  Json data = Json::object();
  data["BitNameUpdate"] = updates.to_json();
  Json transaction = Json::object();
  transaction["data"] = std::move(data);
  transaction["inputs"] = Json::array({held->outpoint});
  transaction["memo"] = "";
  transaction["outputs"] = Json::array({std::move(output)});

  auto signed_transaction = call<Json>("sign_transaction", Json::array({std::move(transaction), false}));
  if (!signed_transaction) return tl::make_unexpected(std::move(signed_transaction.error()));
  auto txid = call<Txid>("submit_transaction", Json::array({std::move(*signed_transaction)}));
  if (!txid) return tl::make_unexpected(std::move(txid.error()));
  return std::optional<Txid>(std::move(*txid));
}

// ---- Chain and peers ---------------------------------------------------------------

tl::expected<std::uint32_t, Error> RpcClient::getblockcount() const {
  return call<std::uint32_t>("getblockcount", no_params(), READ);
}

tl::expected<std::uint64_t, Error> RpcClient::sidechain_wealth() const {
  return call<std::uint64_t>("sidechain_wealth", no_params(), READ);
}

tl::expected<std::optional<Json>, Error> RpcClient::pending_withdrawal_bundle() const {
  return call<std::optional<Json>>("pending_withdrawal_bundle", no_params(), READ);
}

tl::expected<std::optional<std::string>, Error> RpcClient::get_best_mainchain_block_hash() const {
  return call<std::optional<std::string>>("get_best_mainchain_block_hash", no_params(), READ);
}

tl::expected<std::optional<std::string>, Error> RpcClient::get_best_sidechain_block_hash() const {
  return call<std::optional<std::string>>("get_best_sidechain_block_hash", no_params(), READ);
}

tl::expected<std::vector<std::string>, Error> RpcClient::get_bmm_inclusions(std::string_view block_hash) const {
  return call<std::vector<std::string>>("get_bmm_inclusions", Json::array({std::string(block_hash)}), READ);
}

tl::expected<std::vector<PointedOutput>, Error> RpcClient::list_utxos() const {
  return call<std::vector<PointedOutput>>("list_utxos", no_params(), READ);
}

tl::expected<std::vector<Peer>, Error> RpcClient::list_peers() const {
  return call<std::vector<Peer>>("list_peers", no_params(), READ);
}

tl::expected<void, Error> RpcClient::connect_peer(std::string_view address) const {
  auto result = call<Json>("connect_peer", Json::array({std::string(address)}));
  if (!result) return tl::make_unexpected(std::move(result.error()));
  return {};
}

tl::expected<Json, Error> RpcClient::mine() const { return call<Json>("mine", no_params()); }

}  // namespace bitnames
