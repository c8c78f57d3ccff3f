#pragma once

// Paid messages ("PayMail"): a payment to whoever holds a name, whose memo
// carries the text encrypted to that name and signed by the sender.
//
// Sending: `paymail_set_price` publishes, changes or removes the price of an
// own name; `paymail_quote` tells what writing to a name costs and where the
// payment goes; `paymail_send` pays the quoted amount with the message and
// keeps the sent message in the recipient's conversation, keyed by the
// payment's transaction id.
//
// Receiving: collect_paid copies each paid message the wallet holds into its
// sender's conversation (the same transaction id on both sides makes a
// second collection change nothing); `paymail_collect` runs it on demand and
// `paymail_inbox` runs it and answers the inbox view. The mail poll task
// runs collect_paid after the hub mail.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/dispatch/command_registry.hpp"
#include "app/state/state.hpp"
#include "core/chat/history.hpp"
#include "core/identity/address_book.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {

void register_paymail(Registry& registry);

namespace chat {

// Remembers the paid messages among `messages` (incoming ones whose note
// tells what was paid), those of the peer's conversation about to be
// deleted, in ForgottenPaid (app/state/chat_marks.hpp). Refused, with
// nothing written, like a change of the history, and when the file cannot
// be read or written; nothing is written when there is nothing new to
// remember.
CommandResult<void> remember_forgotten_paid(AppState& state, std::string_view peer,
                                            std::span<const core::chat::Message> messages);

// The body of `paymail_send`. `from` and `to` are trimmed; nothing is paid
// while the history could not keep the sent message (before the keychain is
// open, while locked, after chat.vault could not be read), to a blocked name,
// or more than `sats` when the price has risen above it.
CommandResult<core::chat::Message> send_paid(AppState& state, std::string_view from, std::string_view to,
                                             std::string_view text, std::uint64_t sats, std::uint64_t fee_sats);

// Stores every paid message of the wallet not stored yet in its sender's
// conversation and gives the names whose conversation gained one, each once,
// in the order they first did. Skipped: messages without a nameable sender,
// from blocked names, those of a deleted conversation (ForgottenPaid), and
// all of them while the history cannot be stored. A payment below the price
// that the own name it was written to asked when it was paid is kept with a
// note that says so instead of the arrival note. Never fails.
std::vector<std::string> collect_paid(AppState& state);

// One row of the paid-mail inbox.
struct PaidMessage {
  std::string txid;
  std::string from;
  std::string text;
  core::chat::Trust trust = core::chat::Trust::verified();
  std::uint64_t sats = 0;
  std::optional<std::uint64_t> at_ms;  // when it was stored in the history
  bool unspent = false;                // the wallet still holds its output
  std::optional<core::identity::ContactStatus> contact;

  // {"txid", "from", "text", "trust", ["reason"], "sats", "at_ms", "unspent", "contact"}
  util::json::OrderedJson to_json() const;
  bool operator==(const PaidMessage&) const = default;
};

struct PaymailInbox {
  // Newest first; rows never stored after all others.
  std::vector<PaidMessage> messages;
  // The price of each own name that could be read, by name.
  std::vector<std::pair<std::string, std::uint64_t>> prices;

  // {"messages": [...], "prices": [[name, sats], ...]}
  util::json::OrderedJson to_json() const;
};

// The body of `paymail_inbox`: collects first, then lists the paid messages
// the wallet holds and those the history keeps whose coins have been spent.
CommandResult<PaymailInbox> paid_inbox(AppState& state);

}  // namespace chat
}  // namespace vorn::app::commands
