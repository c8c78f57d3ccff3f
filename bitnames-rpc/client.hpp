#pragma once

// The JSON-RPC 2.0 client over HTTP. One client serves the user's node, and
// the same type talks to hubs and resolvers. A client is immutable once built
// (apart from its request counter) and is shared between threads by
// reference counting: any number of calls may run on it at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "bitnames-rpc/config.hpp"
#include "bitnames-rpc/error.hpp"
#include "bitnames-rpc/methods.hpp"
#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/records.hpp"
#include "bitnames-rpc/types.hpp"
#include "util/bytes.hpp"
#include "util/json.hpp"

namespace bitnames {

using Json = nlohmann::json;

// Whether a request may go out a second time, on a fresh connection, when
// the kept connection it went out on closed before any byte of the reply
// came back. Never, by default: the server may have read and carried out
// the first one. A call that only reads (a profile document, an endpoint
// record), or that its server carries out once however often it comes, may
// go again.
enum class Repeat { never, when_unanswered };

class RpcClient {
 public:
  // Builds the HTTP side of a client for the configuration. The only failure
  // is an HTTP client that cannot be set up (InvalidEndpoint).
  static tl::expected<std::shared_ptr<RpcClient>, Error> create(ClientConfig config);

  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;
  ~RpcClient();

  const ClientConfig& config() const { return config_; }

  // The endpoint as error texts write it: normalised, any password redacted.
  const std::string& endpoint_text() const { return endpoint_text_; }

  // Sends one request and decodes its "result" into T. T may be void (the
  // result must then be null or absent), Json (anything), std::optional<U>
  // (null gives none) or any type the strict JSON decoder reads. Parameters
  // and results are never logged.
  template <class T>
  tl::expected<T, Error> call(std::string_view method, Json params, Repeat repeat = Repeat::never) const;

  // The same, handing back the raw result (JSON null when the reply has
  // none). Every failure of the exchange and the envelope is mapped here.
  tl::expected<Json, Error> call_raw(std::string_view method, Json params, Repeat repeat = Repeat::never) const;

  // ---- The node's methods (methods.cpp) ------------------------------------------
  // Each sends one request through `call`, with the node's method name and its
  // positional parameters (an empty array when there are none), and reads the
  // result as the type given; every failure comes back unchanged as an Error.
  // Texts go out exactly as passed: nothing is trimmed or checked here.

  // Names and keys.
  // Every registered name, in the node's order.
  tl::expected<std::vector<BitNameEntry>, Error> bitnames() const;
  // The name's record; none when the node reports the name missing.
  tl::expected<std::optional<BitNameData>, Error> bitname_data(const BitNameHash& name) const;
  // Fresh keys of the node's wallet, exactly as the node wrote them.
  tl::expected<EncryptionPubKey, Error> get_new_encryption_key() const;
  tl::expected<VerifyingKey, Error> get_new_verifying_key() const;
  // The node's ciphertext text for the recipient's key, unchanged.
  tl::expected<std::string, Error> encrypt_msg(const EncryptionPubKey& recipient, std::string_view message) const;
  // The plaintext bytes, decoded from the node's hex text (an optional "0x").
  tl::expected<vorn::util::Bytes, Error> decrypt_msg(const EncryptionPubKey& key, std::string_view ciphertext) const;
  // The signature exactly as the node wrote it.
  tl::expected<Signature, Error> sign_arbitrary_msg(const VerifyingKey& key, std::string_view message) const;
  // The node's verdict; false is a verdict, not a failure.
  tl::expected<bool, Error> verify_signature(const Signature& signature, const VerifyingKey& key,
                                             SigningDomain domain, std::string_view message) const;

  // Wallet.
  tl::expected<Balance, Error> balance() const;
  tl::expected<Address, Error> get_new_address() const;
  tl::expected<std::vector<Address>, Error> get_wallet_addresses() const;
  tl::expected<std::vector<PointedOutput>, Error> get_wallet_utxos() const;
  // The spent outputs of these addresses (an empty list still sends [[]]).
  tl::expected<std::vector<SpentOutput>, Error> get_stxos(const std::vector<Address>& addresses) const;
  // Pays `value_sats` to `dest` with `fee_sats` as the fee; the memo (null
  // when absent) goes with the payment's output.
  tl::expected<Txid, Error> create_transfer(const Address& dest, std::uint64_t value_sats, std::uint64_t fee_sats,
                                            std::optional<std::string_view> memo) const;
  tl::expected<Txid, Error> create_withdrawal(std::string_view mainchain_address, std::uint64_t amount_sats,
                                              std::uint64_t fee_sats, std::uint64_t mainchain_fee_sats) const;
  tl::expected<std::string, Error> format_deposit_address(const Address& address) const;
  // None when the node does not know the transaction.
  tl::expected<std::optional<TxInfo>, Error> get_transaction_info(std::string_view txid) const;
  // A new recovery phrase; the wallet is not changed.
  tl::expected<std::string, Error> generate_mnemonic() const;
  tl::expected<void, Error> set_seed_from_mnemonic(std::string_view phrase) const;
  // Whether the wallet has a seed: asks for its master verifying key (which
  // is dropped) and takes the node's missing-seed error for false.
  tl::expected<bool, Error> wallet_has_seed() const;

  // Names on chain. Both take the name's text, not its hash.
  tl::expected<Txid, Error> reserve_bitname(std::string_view name) const;
  tl::expected<Txid, Error> register_bitname(std::string_view name, const std::optional<MutableBitNameData>& data) const;
  // Changes the record of a name the wallet holds: builds the name-update
  // transaction from the wallet's first output that carries the name, has
  // the node sign it and submits it. None (after one call) when no output of
  // the wallet holds the name. Two updates of one name never run at once in
  // this process, so the second spends the output the first one made.
  tl::expected<std::optional<Txid>, Error> update_bitname(const BitNameHash& name,
                                                          const BitNameDataUpdates& updates) const;

  // Chain and peers.
  tl::expected<std::uint32_t, Error> getblockcount() const;
  tl::expected<std::uint64_t, Error> sidechain_wealth() const;
  // The bundle as the node wrote it; none when no withdrawal is pending.
  tl::expected<std::optional<Json>, Error> pending_withdrawal_bundle() const;
  tl::expected<std::optional<std::string>, Error> get_best_mainchain_block_hash() const;
  tl::expected<std::optional<std::string>, Error> get_best_sidechain_block_hash() const;
  tl::expected<std::vector<std::string>, Error> get_bmm_inclusions(std::string_view block_hash) const;
  tl::expected<std::vector<PointedOutput>, Error> list_utxos() const;
  tl::expected<std::vector<Peer>, Error> list_peers() const;
  // Any result counts as success.
  tl::expected<void, Error> connect_peer(std::string_view address) const;
  // Asks the node to mine; its answer, whatever it is.
  tl::expected<Json, Error> mine() const;

 private:
  struct Http;
  struct Reply {
    std::uint16_t status;
    std::string body;  // valid UTF-8, within the cap
  };

  RpcClient(ClientConfig config, std::unique_ptr<Http> http);

  // One POST of the request body; transport failures, an oversized body and
  // a body that is not UTF-8 are errors here.
  tl::expected<Reply, Error> post(const std::string& request, Repeat repeat) const;

  template <class T>
  static tl::expected<T, Error> decode_result(std::string_view method, const Json& result);

  ClientConfig config_;
  std::string endpoint_text_;
  std::unique_ptr<Http> http_;
  mutable std::atomic<std::uint64_t> next_id_{1};
};

// ---- Implementation of the templates ---------------------------------------------

template <class T>
tl::expected<T, Error> RpcClient::call(std::string_view method, Json params, Repeat repeat) const {
  auto result = call_raw(method, std::move(params), repeat);
  if (!result) return tl::make_unexpected(std::move(result.error()));
  return decode_result<T>(method, *result);
}

template <class T>
tl::expected<T, Error> RpcClient::decode_result(std::string_view method, const Json& result) {
  if constexpr (std::is_void_v<T>) {
    if (result.is_null()) return {};
    return tl::make_unexpected(Error{Error::Other{
        fmt::format("`{}` returned an unexpected shape: invalid type: {}, expected unit", method,
                    vorn::util::json::type_description(result))}});
  } else {
    auto decoded = vorn::util::json::decode<T>(result);
    if (decoded) return std::move(*decoded);
    const auto* how = result.is_null() ? "returned null" : "returned an unexpected shape";
    return tl::make_unexpected(
        Error{Error::Other{fmt::format("`{}` {}: {}", method, how, decoded.error().message)}});
  }
}

}  // namespace bitnames
