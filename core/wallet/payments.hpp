#pragma once

// The wallet page's operations: the overview, checking a payment, sending
// coins, withdrawing them to Bitcoin and a deposit address. The node holds
// the keys, picks the inputs and builds and signs the transactions; these
// check what the user typed, hold the amount against the available balance
// and shape the replies. Nothing is stored and nothing is retried: a request
// that spends goes to the node once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/records.hpp"
#include "core/wallet/error.hpp"
#include "core/wallet/history.hpp"
#include "util/json.hpp"

namespace vorn::core::wallet {

// The rows the overview shows.
inline constexpr std::size_t OVERVIEW_HISTORY_LIMIT = 50;

struct Overview {
  bitnames::Balance balance;
  // A fresh address of the wallet; absent when the node gave none.
  std::optional<std::string> receive_address;
  // The node reports a withdrawal bundle waiting.
  bool withdrawal_pending = false;
  std::vector<Entry> history;
};

// {"balance": {"total_sats", "available_sats"}, "receive_address" (or null),
// "withdrawal_pending", "history": [entries]}.
void to_json(util::json::OrderedJson& json, const Overview& overview);

// A payment that passed its checks.
struct Payment {
  std::string to;  // the destination, trimmed
  std::uint64_t sats = 0;
  std::uint64_t fee_sats = 0;
  std::uint64_t total_sats = 0;  // sats + fee_sats, at most 2^64 - 1
  std::uint64_t available_sats = 0;

  friend bool operator==(const Payment&, const Payment&) = default;
};

// {"to", "sats", "fee_sats", "total_sats", "available_sats"}.
void to_json(util::json::OrderedJson& json, const Payment& payment);

// An address to pay from Bitcoin.
struct Deposit {
  std::string address;          // a new address of the wallet
  std::string deposit_address;  // the node's deposit form of it
};

// {"address", "deposit_address"}.
void to_json(util::json::OrderedJson& json, const Deposit& deposit);

// Balance, a new receive address, whether a withdrawal is pending and the
// history, asked in that order. Only a failed balance fails it: without an
// address, a bundle answer or a history it shows null, false and no rows.
tl::expected<Overview, WalletError> overview(const bitnames::RpcClient& client);

// Checks a payment of `sats` plus `fee_sats` to `to`: a destination that is
// blank or no sidechain address and an amount of 0 are refused before the
// node is asked for the balance; then the total must not exceed what is
// available.
tl::expected<Payment, WalletError> quote(const bitnames::RpcClient& client, std::string_view to,
                                         std::uint64_t sats, std::uint64_t fee_sats);

// The quote's checks, then one transfer without memo; gives the new
// transaction's id. Asks the node twice at most: the balance, then the
// transfer.
tl::expected<std::string, WalletError> send(const bitnames::RpcClient& client, std::string_view to,
                                            std::uint64_t sats, std::uint64_t fee_sats);

// Withdraws `sats` to a Bitcoin address with the sidechain and the mainchain
// fee: a blank address and an amount of 0 are refused before the node is
// asked; the amount and both fees must fit the available balance. The
// address itself is the node's to check.
tl::expected<std::string, WalletError> withdraw(const bitnames::RpcClient& client, std::string_view mainchain_address,
                                                std::uint64_t sats, std::uint64_t fee_sats,
                                                std::uint64_t mainchain_fee_sats);

// A new address of the wallet and its deposit form.
tl::expected<Deposit, WalletError> deposit_address(const bitnames::RpcClient& client);

}  // namespace vorn::core::wallet
