#include "core/wallet/history.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace vorn::core::wallet {

namespace {

// What one transaction did, gathered from the outputs while the history is
// built.
struct Tally {
  std::uint64_t received_sats = 0;  // coins of unspent wallet outputs it made
  std::uint64_t spent_sats = 0;     // coins of wallet outputs it spent
  bool deposit_seen = false;        // one of its outputs came in as a deposit
  bool withdrawal_seen = false;     // one of the outputs it spent was a withdrawal
  bool name_seen = false;           // one of its outputs holds a name or a reservation
};

// std::string orders by its bytes taken as unsigned characters.
using Tallies = std::map<std::string, Tally>;

Kind kind_of(const Tally& tally, std::int64_t net_sats) {
  if (tally.withdrawal_seen) return Kind::withdrawal;
  if (tally.deposit_seen) return Kind::deposit;
  if (net_sats <= 0 && tally.name_seen) return Kind::name;
  if (net_sats < 0) return Kind::sent;
  return Kind::received;
}

void count_unspent(Tallies& tallies, const std::vector<bitnames::PointedOutput>& outputs) {
  for (const auto& pointed : outputs) {
    auto txid = outpoint_txid(pointed.outpoint);
    if (!txid) continue;
    Tally& tally = tallies[std::move(*txid)];
    if (pointed.outpoint.is_object() && pointed.outpoint.contains("Deposit")) tally.deposit_seen = true;
    if (const auto sats = pointed.output.sats()) {
      tally.received_sats += *sats;
    } else if (pointed.output.bitname() || pointed.output.reservation_txid()) {
      tally.name_seen = true;
    }
  }
}

// Whether a spent output held a name or a name reservation.
bool holds_name(const bitnames::SpentOutput& spent) {
  if (!spent.output.is_object()) return false;
  const auto output = spent.output.find("output");
  if (output == spent.output.end() || !output->is_object()) return false;
  const auto content = output->find("content");
  return content != output->end() && content->is_object() &&
         (content->contains("BitName") || content->contains("BitNameReservation"));
}

void count_spent(Tallies& tallies, const std::vector<bitnames::SpentOutput>& spent) {
  for (const auto& output : spent) {
    auto txid = output.spent_by();
    if (!txid) continue;
    Tally& tally = tallies[std::move(*txid)];
    tally.spent_sats += output.sats().value_or(0);
    if (is_withdrawal(output)) tally.withdrawal_seen = true;
    // A name's output is spent by the transaction that updates the name
    // (its record, its keys, its profile): that is a name transaction.
    if (holds_name(output)) tally.name_seen = true;
  }
}

}  // namespace

std::string_view to_string(Kind kind) {
  switch (kind) {
    case Kind::deposit: return "deposit";
    case Kind::withdrawal: return "withdrawal";
    case Kind::received: return "received";
    case Kind::sent: return "sent";
    case Kind::name: return "name";
  }
  return "received";
}

void to_json(util::json::OrderedJson& json, const Entry& entry) {
  json = util::json::OrderedJson::object();
  json["txid"] = entry.txid;
  json["kind"] = to_string(entry.kind);
  json["net_sats"] = entry.net_sats;
  json["fee_sats"] = entry.fee_sats;
  json["confirmations"] = entry.confirmations ? util::json::OrderedJson(*entry.confirmations)
                                              : util::json::OrderedJson(nullptr);
}

std::optional<std::string> outpoint_txid(const bitnames::Json& outpoint) {
  if (!outpoint.is_object()) return std::nullopt;
  if (const auto regular = outpoint.find("Regular"); regular != outpoint.end() && regular->is_object()) {
    if (const auto txid = regular->find("txid"); txid != regular->end() && txid->is_string()) {
      return txid->get<std::string>();
    }
  }
  if (const auto deposit = outpoint.find("Deposit"); deposit != outpoint.end() && deposit->is_string()) {
    const auto& text = deposit->get_ref<const std::string&>();
    return text.substr(0, text.find(':'));
  }
  return std::nullopt;
}

bool is_withdrawal(const bitnames::SpentOutput& spent) {
  if (!spent.output.is_object()) return false;
  const auto output = spent.output.find("output");
  if (output == spent.output.end() || !output->is_object()) return false;
  const auto content = output->find("content");
  return content != output->end() && content->is_object() && content->contains("Withdrawal");
}

tl::expected<std::vector<Entry>, WalletError> history(const bitnames::RpcClient& client, std::size_t limit) {
  auto addresses = client.get_wallet_addresses();
  if (!addresses) return tl::unexpected(WalletError::from_rpc(std::move(addresses.error())));
  auto unspent = client.get_wallet_utxos();
  if (!unspent) return tl::unexpected(WalletError::from_rpc(std::move(unspent.error())));
  auto spent = client.get_stxos(*addresses);
  if (!spent) return tl::unexpected(WalletError::from_rpc(std::move(spent.error())));

  Tallies tallies;
  count_unspent(tallies, *unspent);
  count_spent(tallies, *spent);

  // The selection goes by txid, not by age: a limit of 0 still gives one row.
  const std::size_t taken = std::min(tallies.size(), std::max<std::size_t>(limit, 1));
  std::vector<Entry> entries;
  entries.reserve(taken);
  for (auto it = tallies.begin(); entries.size() < taken; ++it) {
    const auto& [txid, tally] = *it;
    Entry entry;
    entry.txid = txid;
    // One question at a time; an unknown or unanswered transaction still
    // has its row.
    if (const auto info = client.get_transaction_info(txid); info && *info) {
      entry.confirmations = (*info)->confirmations;
      entry.fee_sats = (*info)->fee_sats;
    }
    entry.net_sats = static_cast<std::int64_t>(tally.received_sats - tally.spent_sats);
    entry.kind = kind_of(tally, entry.net_sats);
    entries.push_back(std::move(entry));
  }

  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto ca = a.confirmations.value_or(0), cb = b.confirmations.value_or(0);
    if (ca != cb) return ca < cb;
    return a.txid < b.txid;
  });
  return entries;
}

}  // namespace vorn::core::wallet
