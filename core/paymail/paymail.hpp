#pragma once

// Paid mail: a payment to the output that holds a name, whose memo carries a
// text encrypted to that name. A name's price for being written to by
// strangers is the paymail_fee_sats of its on-chain record (0 without one).
// The functions here ask the node and keep no state of their own; each takes
// the node client first and makes its node calls one after another. Names
// are used exactly as the caller passes them: hashed unchanged, never
// cleaned.
//
// The memo of a paid message is the lowercase hex of the bytes of one
// ENCRYPTED block made by the notepad for the recipient, with the sender as
// the signer of the text inside; the block is at most MAX_ARMORED_BYTES.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/types.hpp"
#include "core/paymail/error.hpp"
#include "util/json.hpp"

namespace vorn::core::paymail {

// The largest armored block a payment memo carries, in bytes.
inline constexpr std::size_t MAX_ARMORED_BYTES = 4096;

// The terms of one paid message.
struct Quote {
  std::string to;       // the recipient, as the caller gave it
  std::string address;  // of the output that holds the name
  std::uint64_t price_sats = 0;
  std::uint64_t sats = 0;  // the amount asked for, raised to the price
  std::uint64_t fee_sats = 0;
  std::uint64_t total_sats = 0;  // sats + fee_sats, at most 2^64 - 1

  friend bool operator==(const Quote&, const Quote&) = default;
};

// {"to", "address", "price_sats", "sats", "fee_sats", "total_sats"}.
void to_json(util::json::OrderedJson& json, const Quote& quote);

// A paid message found among the wallet's outputs.
struct Paid {
  std::string txid;  // the transaction that made the output
  // The name that signed the message; empty when no signer can be named.
  std::string from;
  std::string text;
  // Why the sender is not proven; absent when the signature checks out
  // against the name's current key.
  std::optional<std::string> warning;
  std::uint64_t sats = 0;  // the output's coins; 0 when it holds none
  // The ENCRYPTED block the memo carries; its Key header names the key the
  // message was encrypted to, and so which of the wallet's names it was for.
  std::string armored;

  friend bool operator==(const Paid&, const Paid&) = default;
};

// A paid message sent: the payment's transaction and the terms it paid.
struct Sent {
  std::string txid;
  Quote quote;

  friend bool operator==(const Sent&, const Sent&) = default;
};

// The name's price: the paymail_fee_sats of its record, 0 when it sets none.
// An unknown name fails with NotRegistered, a failed node call with Rpc.
tl::expected<std::uint64_t, PaymailError> price_of(const bitnames::RpcClient& client, std::string_view name);

// The address of the unspent output that holds the name right now: the
// first one, in the node's order, among every unspent output the node knows.
// An unknown name fails with NotRegistered (before the outputs are asked
// for), a registered one that no output carries with NotHeld, and a failed
// node call with Rpc.
tl::expected<bitnames::Address, PaymailError> address_of(const bitnames::RpcClient& client, std::string_view name);

// The terms of paying `to` at least its price: the price, then the holder's
// address (so the name's record is read twice); the first failure ends it.
tl::expected<Quote, PaymailError> quote(const bitnames::RpcClient& client, std::string_view to, std::uint64_t sats,
                                        std::uint64_t fee_sats);

// The paid messages among the wallet's unspent outputs, in the node's order.
// An output counts when its memo is hex (either case) of UTF-8 text, its
// outpoint names a transaction and the wallet can decrypt the text; every
// other output is passed over without a word, and only a failure to list the
// outputs fails the inbox. The memo is checked before the node is asked to
// decrypt it.
tl::expected<std::vector<Paid>, PaymailError> inbox(const bitnames::RpcClient& client);

// Publishes the name's price: the record's paymail_fee_sats is set to it, or
// removed for 0; every other field is kept. Gives the name-update
// transaction as the node submitted it (not yet in a block). A name that no
// output of the wallet holds fails with Invalid, a failed node call with Rpc.
tl::expected<bitnames::Txid, PaymailError> set_price(const bitnames::RpcClient& client, std::string_view name,
                                                     std::uint64_t price_sats);

// Pays `to` the amount `sats` (plus `fee_sats`) with the text in the memo,
// encrypted to `to` and signed inside as `from`. In this order: a blank text
// fails with Invalid; the quote; a price above `sats` fails with Underpaid
// (nothing is paid beyond what the caller agreed to); the encryption (the
// Notepad failure when `to` publishes no encryption key or the wallet cannot
// sign as `from`); an armored block above MAX_ARMORED_BYTES fails with
// MemoTooLong; then the one transfer. Nothing is paid before that transfer.
tl::expected<Sent, PaymailError> send(const bitnames::RpcClient& client, std::string_view from, std::string_view to,
                                      std::string_view text, std::uint64_t sats, std::uint64_t fee_sats);

// Whether the record the wallet's own name carries now was already in force
// when the payment `txid` was made, so that the name's price today was its
// price then: the transaction that last wrote the record (the one that made
// the output holding the name) lies in an earlier block than the payment, or
// earlier in the same block, or is in a block while the payment is not yet.
// False whenever that cannot be told (the name not held by the wallet, a
// transaction the node does not know, either still unconfirmed when the
// record is); a failed node call fails with Rpc.
tl::expected<bool, PaymailError> record_preceded(const bitnames::RpcClient& client, std::string_view name,
                                                 std::string_view txid);

// "paid {sats} sats to reach you": the note of a chat message that arrived
// by payment.
std::string arrival_note(std::uint64_t sats);

// The amount of a note that arrival_note wrote: "paid ", an unsigned decimal
// (an optional "+", digits only, at most 2^64 - 1), a blank, then text that
// begins with "sats to reach you". Nothing for any other text.
std::optional<std::uint64_t> sats_in_note(std::string_view note);

}  // namespace vorn::core::paymail
