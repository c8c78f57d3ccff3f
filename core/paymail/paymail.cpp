/*
 * Sends encrypted messages as the memos of payments to BitNames and reads them back from the
 * wallet's outputs. Sending runs from a quote (price and address) through encryption and hex
 * encoding to the transfer; the inbox goes the other way, from memo to text to decryption to a
 * verdict on the sender. The rest sets a name's price, tells whether a name's record came before a
 * payment, and writes and reads the note that states a paid amount. Nothing is cached: every step
 * asks the node again, so two answers may reflect different moments of the chain.
 */
#include "core/paymail/paymail.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/records.hpp"
#include "core/notepad/encryption.hpp"
#include "core/notepad/signing.hpp"
#include "core/wallet/history.hpp"
#include "util/bytes.hpp"
#include "util/codecs.hpp"
#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::core::paymail {

namespace {

// sats_in_note reads what arrival_note writes. arrival_note spells out this opening word itself,
// so a change here has to be made there too.
constexpr std::string_view NOTE_START = "paid ";
constexpr std::string_view NOTE_END = "sats to reach you";
constexpr std::string_view WRITE_SOMETHING = "Write something first.";

// The name's current record; an unknown name is NotRegistered.
tl::expected<bitnames::BitNameData, PaymailError> record_of(const bitnames::RpcClient& client,
                                                            std::string_view name) {
  // Two layers: the outer result fails when the call fails, the inner one is empty when the name
  // has no record.
  auto record = client.bitname_data(bitnames::BitNameHash::of(name));
  if (!record) return tl::make_unexpected(PaymailError::from_rpc(std::move(record.error())));
  if (!*record) return tl::make_unexpected(PaymailError::not_registered(std::string(name)));
  return std::move(**record);
}

// The text a memo carries, when it is hex of UTF-8 text; nothing else is.
std::optional<std::string> memo_text(const std::optional<std::string>& memo) {
  // Two hex digits make a byte, so an odd count can't be a whole text: "6869" is "hi", "686" is
  // refused.
  if (!memo || memo->empty() || memo->size() % 2 != 0) return std::nullopt;
  auto bytes = util::hex_decode(*memo);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// An empty `from` means that no sender can be named. `warning` is absent only for a verified
// signer.
struct Verdict {
  std::string from;
  std::string text;
  std::optional<std::string> warning;
};

// Who the decrypted message is from, and how sure that is.
Verdict judge(notepad::Decrypted decrypted) {
  if (!decrypted.verification) {
    return {"", std::move(decrypted.plaintext), "it isn't signed, so there's no proof of who sent it"};
  }
  auto& verification = *decrypted.verification;
  // With a signature that doesn't match, the claimed name is not passed on, and the text is the
  // whole decrypted plaintext instead of the message taken from the signed block.
  if (!verification.signature_valid) {
    return {"", std::move(decrypted.plaintext), "the signature doesn't match the message"};
  }
  using Status = notepad::SignerStatus;
  // Moved out once for all branches; only one of them runs, so each may move `text` on.
  std::string text = std::move(verification.message);
  return std::visit(
      util::Overloaded{
          [&](Status::Verified& s) { return Verdict{std::move(s.name), std::move(text), std::nullopt}; },
          [&](Status::KeyMismatch& s) {
            // The warning is built before the name is moved into the verdict; the other way round
            // it would be formatted from a moved-from string.
            auto warning = fmt::format("it isn't signed with the key {} publishes now", s.name);
            return Verdict{std::move(s.name), std::move(text), std::move(warning)};
          },
          [&](Status::UnknownName& s) {
            auto warning = fmt::format("no BitName called `{}` is registered", s.name);
            return Verdict{std::move(s.name), std::move(text), std::move(warning)};
          },
          [&](Status::Unclaimed&) { return Verdict{"", std::move(text), "it doesn't say who signed it"}; },
      },
      verification.signer.value);
}

// The paid message an output carries, if it carries one.
std::optional<Paid> read_paid(const bitnames::RpcClient& client, const bitnames::PointedOutput& pointed) {
  // The checks that need no node come first, so outputs without a readable memo cost no
  // decryption.
  auto text = memo_text(pointed.output.memo);
  if (!text) return std::nullopt;
  auto txid = wallet::outpoint_txid(pointed.outpoint);
  if (!txid) return std::nullopt;
  // An ordinary memo, a block for someone else or a damaged one: not mail
  // for this wallet.
  auto decrypted = notepad::decrypt(client, *text);
  if (!decrypted) return std::nullopt;
  Verdict verdict = judge(std::move(*decrypted));
  // An output without an amount in sats counts as 0. The last field keeps the armored text as it
  // stood in the memo.
  return Paid{std::move(*txid),         std::move(verdict.from), std::move(verdict.text), std::move(verdict.warning),
              pointed.output.sats().value_or(0), std::move(*text)};
}

// An unsigned 64-bit decimal: an optional "+", then one or more digits and
// nothing else, without overflow.
std::optional<std::uint64_t> parse_sats(std::string_view text) {
  // Only one sign is dropped: "+5" is 5, while "+" and "++5" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product itself could wrap. With value 1844674407370955161 a
    // next digit of 5 still fits and gives exactly MAX; for a 6 the bound drops to
    // 1844674407370955160 and the number is refused.
    if (value > (MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Starts from a new object, so nothing `json` held before survives.
void to_json(util::json::OrderedJson& json, const Quote& quote) {
  json = util::json::OrderedJson::object();
  json["to"] = quote.to;
  json["address"] = quote.address;
  json["price_sats"] = quote.price_sats;
  json["sats"] = quote.sats;
  json["fee_sats"] = quote.fee_sats;
  json["total_sats"] = quote.total_sats;
}

// A record without a fee means a price of 0, the same as for a price that set_price has removed.
tl::expected<std::uint64_t, PaymailError> price_of(const bitnames::RpcClient& client, std::string_view name) {
  return record_of(client, name).map([](const bitnames::BitNameData& record) {
    return record.paymail_fee_sats.value_or(0);
  });
}

tl::expected<bitnames::Address, PaymailError> address_of(const bitnames::RpcClient& client, std::string_view name) {
  // Asked first so that an unknown name is reported as NotRegistered; the search below would only
  // find no holder and call it NotHeld.
  if (auto record = record_of(client, name); !record) return tl::make_unexpected(std::move(record.error()));
  const auto outputs = client.list_utxos();
  if (!outputs) return tl::make_unexpected(PaymailError::from_rpc(outputs.error()));
  // `holder` points into `outputs`, so the list must outlive it; the address is copied out on
  // return.
  const auto* holder = bitnames::holder_output(*outputs, bitnames::BitNameHash::of(name));
  if (holder == nullptr) return tl::make_unexpected(PaymailError::not_held(std::string(name)));
  return holder->output.address;
}

tl::expected<Quote, PaymailError> quote(const bitnames::RpcClient& client, std::string_view to, std::uint64_t sats,
                                        std::uint64_t fee_sats) {
  const auto price = price_of(client, to);
  if (!price) return tl::make_unexpected(price.error());
  // Never below the price: an offer of 200 against a price of 500 is quoted as 500, an offer of
  // 800 stays 800. send relies on both `price_sats` and `sats` being in the quote.
  const std::uint64_t amount = std::max(sats, *price);
  auto address = address_of(client, to);
  if (!address) return tl::make_unexpected(std::move(address.error()));
  // The comparison is arranged so that it can't overflow, and a sum too large for 64 bits is held
  // at the maximum instead of wrapping to a small total.
  const std::uint64_t total =
      fee_sats > std::numeric_limits<std::uint64_t>::max() - amount ? std::numeric_limits<std::uint64_t>::max()
                                                                   : amount + fee_sats;
  return Quote{std::string(to), address->text(), *price, amount, fee_sats, total};
}

tl::expected<std::vector<Paid>, PaymailError> inbox(const bitnames::RpcClient& client) {
  const auto outputs = client.get_wallet_utxos();
  if (!outputs) return tl::make_unexpected(PaymailError::from_rpc(outputs.error()));
  std::vector<Paid> paid;
  for (const auto& pointed : *outputs) {
    // Outputs that carry no mail for this wallet are passed over and don't fail the inbox; the
    // messages keep the order of the node's list.
    if (auto message = read_paid(client, pointed)) paid.push_back(std::move(*message));
  }
  return paid;
}

tl::expected<bitnames::Txid, PaymailError> set_price(const bitnames::RpcClient& client, std::string_view name,
                                                     std::uint64_t price_sats) {
  bitnames::BitNameDataUpdates updates;
  // A price of 0 deletes the field instead of storing a zero.
  updates.paymail_fee_sats = price_sats > 0 ? bitnames::Update<std::uint64_t>::Set(price_sats)
                                            : bitnames::Update<std::uint64_t>::Delete();
  auto txid = client.update_bitname(bitnames::BitNameHash::of(name), updates);
  if (!txid) return tl::make_unexpected(PaymailError::from_rpc(std::move(txid.error())));
  // The call went through but gave no transaction, which is reported as the wallet not holding the
  // name.
  if (!*txid) {
    return tl::make_unexpected(
        PaymailError::invalid(fmt::format("Your wallet doesn't hold `{}`, so its price is not yours to set.", name)));
  }
  return std::move(**txid);
}

// Everything that can refuse the message comes before create_transfer, the step that spends, so a
// refusal up to there costs nothing.
tl::expected<Sent, PaymailError> send(const bitnames::RpcClient& client, std::string_view from, std::string_view to,
                                      std::string_view text, std::uint64_t sats, std::uint64_t fee_sats) {
  if (util::is_blank(text)) return tl::make_unexpected(PaymailError::invalid(std::string(WRITE_SOMETHING)));
  auto terms = quote(client, to, sats, fee_sats);
  if (!terms) return tl::make_unexpected(std::move(terms.error()));
  // The price may have risen since the caller was quoted: the payment never
  // grows past the amount the caller agreed to.
  if (terms->price_sats > sats) {
    return tl::make_unexpected(PaymailError::underpaid(std::string(to), terms->price_sats, sats));
  }
  auto sealed = notepad::encrypt(client, to, text, from);
  if (!sealed) return tl::make_unexpected(PaymailError::from_notepad(std::move(sealed.error())));
  // The limit applies to the armored bytes, before hex doubles them: 1000 bytes become 2000 digits
  // of memo.
  if (sealed->armored.size() > MAX_ARMORED_BYTES) {
    return tl::make_unexpected(PaymailError::memo_too_long(sealed->armored.size(), MAX_ARMORED_BYTES));
  }
  const std::string memo = util::hex_encode(util::as_bytes(sealed->armored));
  // The quote carries the address as text, so it is parsed back here before it can be paid.
  const auto dest = bitnames::Address::parse(terms->address);
  if (!dest) {
    return tl::make_unexpected(PaymailError::invalid(
        fmt::format("The node named `{}` as the holder of {}, which is not an address.", terms->address, to)));
  }
  auto txid = client.create_transfer(*dest, terms->sats, terms->fee_sats, memo);
  if (!txid) {
    // A refusal for want of coins is told as the wallet tells it; the
    // balance is asked only then, so a payment that goes through costs
    // no extra call.
    const std::uint64_t needed = terms->sats > std::numeric_limits<std::uint64_t>::max() - terms->fee_sats
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : terms->sats + terms->fee_sats;
    // With 1000 sats, a fee of 100 and 900 available, 1100 is needed and the error is
    // NotEnoughFunds. When the balance covers the payment or can't be read, the transfer's own
    // error is returned instead.
    if (const auto balance = client.balance(); balance && needed > balance->available_sats) {
      return tl::make_unexpected(PaymailError::not_enough_funds(balance->available_sats, needed));
    }
    return tl::make_unexpected(PaymailError::from_rpc(std::move(txid.error())));
  }
  return Sent{std::move(txid->text), std::move(*terms)};
}

// Tells whether the transaction holding the name's current record comes before the payment in the
// chain. Whatever can't be established is false: a name this wallet doesn't hold, a transaction
// the node doesn't know, a record not yet in a block. Only failed node calls are errors.
tl::expected<bool, PaymailError> record_preceded(const bitnames::RpcClient& client, std::string_view name,
                                                 std::string_view txid) {
  const auto outputs = client.get_wallet_utxos();
  if (!outputs) return tl::make_unexpected(PaymailError::from_rpc(outputs.error()));
  const auto* holder = bitnames::holder_output(*outputs, bitnames::BitNameHash::of(name));
  if (holder == nullptr) return false;
  const auto record_txid = wallet::outpoint_txid(holder->outpoint);
  if (!record_txid) return false;
  const auto record = client.get_transaction_info(*record_txid);
  if (!record) return tl::make_unexpected(PaymailError::from_rpc(record.error()));
  const auto payment = client.get_transaction_info(txid);
  if (!payment) return tl::make_unexpected(PaymailError::from_rpc(payment.error()));
  if (!*record || !*payment) return false;

  // Both fields are required because the comparisons below dereference them without another check.
  const auto in_block = [](const bitnames::TxInfo& info) { return info.confirmations && info.txin; };
  // A record not yet in a block is not the one in force.
  if (!in_block(**record)) return false;
  // The record is in a block and the payment is not, so the payment can only come later.
  if (!in_block(**payment)) return true;
  const std::uint32_t record_depth = *(*record)->confirmations;
  const std::uint32_t payment_depth = *(*payment)->confirmations;
  // Fewer confirmations mean a later block: a payment 3 deep follows a record 5 deep, and one 7
  // deep does not.
  if (payment_depth != record_depth) return payment_depth < record_depth;
  // The depths come from two calls, between which a block may arrive, so equal depth doesn't prove
  // the same block and the hashes are compared too. Within one block the position decides: payment
  // 4 follows record 2. A payment that is itself the record's transaction gives false.
  return (*payment)->txin->block_hash == (*record)->txin->block_hash && (*payment)->txin->idx > (*record)->txin->idx;
}

// For 1500 this gives "paid 1500 sats to reach you", which sats_in_note turns back into 1500.
std::string arrival_note(std::uint64_t sats) { return fmt::format("paid {} {}", sats, NOTE_END); }

std::optional<std::uint64_t> sats_in_note(std::string_view note) {
  if (!note.starts_with(NOTE_START)) return std::nullopt;
  const std::string_view rest = note.substr(NOTE_START.size());
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  // Only the start is compared, so a note may go on after these words. A blank at the very end
  // leaves an empty remainder, which doesn't match.
  if (!rest.substr(blank + 1).starts_with(NOTE_END)) return std::nullopt;
  // The amount is what stands before the first blank, and parse_sats refuses it when it is empty,
  // not a number or too large.
  return parse_sats(rest.substr(0, blank));
}

}  // namespace vorn::core::paymail
