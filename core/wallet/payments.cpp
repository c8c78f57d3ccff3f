/*
 * Turns what the user typed into node requests and the node's answers into replies. Input checks
 * run first, then covering compares the total with the balance, and only then does a spending call
 * go out. send goes through quote and spends exactly what the returned Payment holds, while
 * withdraw makes its own checks and shares only covering. The balance and the spend are separate
 * requests, so the spend can still fail after its checks passed, and that error is returned.
 */
#include "core/wallet/payments.hpp"

#include <limits>
#include <utility>

#include "util/text.hpp"

namespace vorn::core::wallet {

namespace {

using util::json::OrderedJson;

constexpr std::string_view ENTER_ADDRESS = "Enter an address to pay.";
constexpr std::string_view ENTER_AMOUNT = "Enter an amount to send.";
constexpr std::string_view ENTER_BITCOIN_ADDRESS = "Enter the Bitcoin address to withdraw to.";
constexpr std::string_view ENTER_WITHDRAWAL = "Enter an amount to withdraw.";

// Compares with max - b because that subtraction cannot wrap. With a at 2^64 - 1 and b at 1, a is
// above max - 1, so the result stays at max; a plain sum would wrap to 0 and pass the balance
// check.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

WalletError rpc(bitnames::Error error) { return WalletError::from_rpc(std::move(error)); }

// The available coins when they cover `total`.
tl::expected<std::uint64_t, WalletError> covering(const bitnames::RpcClient& client, std::uint64_t total) {
  auto balance = client.balance();
  if (!balance) return tl::unexpected(rpc(std::move(balance.error())));
  // A total equal to the balance passes: with 1000 available, 1000 is accepted and 1001 gives
  // not_enough_funds(1000, 1001).
  if (total > balance->available_sats) {
    return tl::unexpected(WalletError::not_enough_funds(balance->available_sats, total));
  }
  return balance->available_sats;
}

}  // namespace

void to_json(OrderedJson& json, const Overview& overview) {
  json = OrderedJson::object();
  json["balance"] = overview.balance;
  // Both arms are wrapped in OrderedJson because the conditional needs one common type for the
  // text and the null.
  json["receive_address"] = overview.receive_address ? OrderedJson(*overview.receive_address) : OrderedJson(nullptr);
  json["withdrawal_pending"] = overview.withdrawal_pending;
  json["history"] = overview.history;
}

void to_json(OrderedJson& json, const Payment& payment) {
  json = OrderedJson::object();
  json["to"] = payment.to;
  json["sats"] = payment.sats;
  json["fee_sats"] = payment.fee_sats;
  json["total_sats"] = payment.total_sats;
  json["available_sats"] = payment.available_sats;
}

void to_json(OrderedJson& json, const Deposit& deposit) {
  json = OrderedJson::object();
  json["address"] = deposit.address;
  json["deposit_address"] = deposit.deposit_address;
}

tl::expected<Overview, WalletError> overview(const bitnames::RpcClient& client) {
  auto balance = client.balance();
  if (!balance) return tl::unexpected(rpc(std::move(balance.error())));
  Overview result;
  result.balance = *balance;
  // Every overview shows a fresh address; the node keeps it, nothing here does.
  if (auto address = client.get_new_address()) result.receive_address = address->text();
  // Two layers: the outer one says whether the node answered, has_value whether a bundle exists. A
  // failed call leaves the flag false.
  if (auto bundle = client.pending_withdrawal_bundle()) result.withdrawal_pending = bundle->has_value();
  if (auto rows = history(client, OVERVIEW_HISTORY_LIMIT)) result.history = std::move(*rows);
  return result;
}

tl::expected<Payment, WalletError> quote(const bitnames::RpcClient& client, std::string_view to, std::uint64_t sats,
                                         std::uint64_t fee_sats) {
  // This is a view into the caller's text; the Payment returned at the end gets its own copy.
  const std::string_view destination = util::trim(to);
  if (destination.empty()) return tl::unexpected(WalletError::message(std::string(ENTER_ADDRESS)));
  if (!bitnames::Address::parse(destination)) return tl::unexpected(WalletError::bad_address());
  if (sats == 0) return tl::unexpected(WalletError::message(std::string(ENTER_AMOUNT)));
  // The fee counts against the balance too: 1000 with a fee of 10 needs 1010, so 1009 available is
  // refused.
  const std::uint64_t total = saturating_add(sats, fee_sats);
  auto available = covering(client, total);
  if (!available) return tl::unexpected(std::move(available.error()));
  return Payment{std::string(destination), sats, fee_sats, total, *available};
}

tl::expected<std::string, WalletError> send(const bitnames::RpcClient& client, std::string_view to,
                                            std::uint64_t sats, std::uint64_t fee_sats) {
  auto payment = quote(client, to, sats, fee_sats);
  if (!payment) return tl::unexpected(std::move(payment.error()));
  // Payment carries the destination as text, while the transfer takes a parsed Address, hence the
  // second parse.
  auto destination = bitnames::Address::parse(payment->to);
  if (!destination) return tl::unexpected(WalletError::bad_address());
  auto txid = client.create_transfer(*destination, payment->sats, payment->fee_sats, std::nullopt);
  if (!txid) return tl::unexpected(rpc(std::move(txid.error())));
  return std::move(txid->text);
}

tl::expected<std::string, WalletError> withdraw(const bitnames::RpcClient& client, std::string_view mainchain_address,
                                                std::uint64_t sats, std::uint64_t fee_sats,
                                                std::uint64_t mainchain_fee_sats) {
  const std::string_view address = util::trim(mainchain_address);
  if (address.empty()) return tl::unexpected(WalletError::message(std::string(ENTER_BITCOIN_ADDRESS)));
  if (sats == 0) return tl::unexpected(WalletError::message(std::string(ENTER_WITHDRAWAL)));
  // Once the inner sum has reached the maximum, the outer one stays there, so no mix of amount and
  // fees can wrap to a small total. Ordinary values just add up: 1000, 10 and 20 need 1030.
  const std::uint64_t total = saturating_add(saturating_add(sats, fee_sats), mainchain_fee_sats);
  if (auto available = covering(client, total); !available) return tl::unexpected(std::move(available.error()));
  auto txid = client.create_withdrawal(address, sats, fee_sats, mainchain_fee_sats);
  if (!txid) return tl::unexpected(rpc(std::move(txid.error())));
  return std::move(txid->text);
}

tl::expected<Deposit, WalletError> deposit_address(const bitnames::RpcClient& client) {
  auto address = client.get_new_address();
  if (!address) return tl::unexpected(rpc(std::move(address.error())));
  // By now the node has already given out the address; a failure here does not take it back, and
  // another call asks for a new one.
  auto deposit = client.format_deposit_address(*address);
  if (!deposit) return tl::unexpected(rpc(std::move(deposit.error())));
  return Deposit{address->text(), std::move(*deposit)};
}

}  // namespace vorn::core::wallet
