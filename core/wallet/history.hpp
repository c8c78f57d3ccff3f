#pragma once

// The wallet's history. The node's wallet knows outputs, not transactions:
// the history puts its unspent outputs, its spent outputs and its addresses
// back together into one row per transaction, with a kind, the net amount,
// the fee and the confirmations. It is worked out afresh on every call and
// never stored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/records.hpp"
#include "core/wallet/error.hpp"
#include "util/json.hpp"

namespace vorn::core::wallet {

// What a transaction did for the wallet.
enum class Kind { deposit, withdrawal, received, sent, name };

// "deposit", "withdrawal", "received", "sent", "name".
std::string_view to_string(Kind kind);

// One history row.
struct Entry {
  std::string txid;
  Kind kind = Kind::received;
  // Coins the transaction paid to the wallet minus the wallet's coins it
  // spent (wrapping on overflow).
  std::int64_t net_sats = 0;
  // From the node's transaction information; 0 without it.
  std::uint64_t fee_sats = 0;
  // Absent when the node gave no information about the transaction.
  std::optional<std::uint32_t> confirmations;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// {"txid", "kind", "net_sats", "fee_sats", "confirmations" (null when absent)}.
void to_json(util::json::OrderedJson& json, const Entry& entry);

// The transaction that created the output at `outpoint`, as the node writes
// outpoints: {"Regular": {"txid": …}} gives that txid; {"Deposit": "txid:n"}
// the text before the first ":" (the whole text when it has none). Other
// outpoints (coinbase ones among them) belong to no transaction here.
std::optional<std::string> outpoint_txid(const bitnames::Json& outpoint);

// Whether the spent output carried withdrawal content.
bool is_withdrawal(const bitnames::SpentOutput& spent);

// The wallet's history, built from three node queries made one after the
// other (addresses, unspent outputs, spent outputs of those addresses); any
// of them failing fails the history. Of the transactions found, the
// max(limit, 1) with the byte-wise lowest txids are kept, and the node is
// asked about each of them in turn; an answer that fails or is null leaves
// the row without confirmations and with fee 0. Rows come sorted by
// (confirmations, 0 when absent; txid).
tl::expected<std::vector<Entry>, WalletError> history(const bitnames::RpcClient& client, std::size_t limit);

}  // namespace vorn::core::wallet
