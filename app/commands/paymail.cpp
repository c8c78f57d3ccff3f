// Paid messages: pricing an own name, quoting and sending a paid message,
// collecting the paid messages the wallet holds, and the paid-mail inbox.

#include "app/commands/paymail.hpp"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "app/commands/clock.hpp"
#include "app/commands/contact_status.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/with_state.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "core/paymail/paymail.hpp"
#include "core/wallet/history.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands {

namespace chat {

namespace {

using core::chat::Message;
using core::chat::Trust;
using util::json::OrderedJson;

constexpr std::string_view PAYMAIL_LOG_TARGET = "vorn_lib::commands::chat";

Trust trust_of(const core::paymail::Paid& paid) {
  return paid.warning ? Trust::unverified(*paid.warning) : Trust::verified();
}

// The note of an arrival: the arrival note when the payment reached the
// price of the own name it was written to as that price stood when it was
// paid, else one that says it fell short (and which the inbox does not read
// back as a paid amount). The chain keeps no earlier prices: today's price is
// held against the payment only when the name's record already stood when
// it was paid; a record written since (a new price, a profile, a prekey)
// leaves the price of its day unknown, and then no shortfall is claimed.
std::string note_of(const AppState& state, const NodeClient& client, const core::paymail::Paid& paid) {
  const AskedPrice asked = price_for_strangers(state, client, addressed_own_name(state, client, paid.armored));
  if (paid.sats < asked.sats && core::paymail::record_preceded(*client, asked.name, paid.txid).value_or(false)) {
    return fmt::format("paid {} sats, less than the {} sats {} asks", paid.sats, asked.sats, asked.name);
  }
  return core::paymail::arrival_note(paid.sats);
}

// An incoming message that arrived by payment: its note tells what was paid
// ("paid {sats} sats …"), as the collection writes it.
bool is_paid_arrival(const Message& message) {
  if (message.from_me || !message.note) return false;
  std::string_view rest = *message.note;
  constexpr std::string_view LEAD = "paid ";
  if (!rest.starts_with(LEAD)) return false;
  rest.remove_prefix(LEAD.size());
  const std::size_t digits = rest.find_first_not_of("0123456789");
  return digits != 0 && digits != std::string_view::npos && rest.substr(digits).starts_with(" sats");
}

// Lets go of the payments whose outputs the wallet no longer holds: no
// collection can find those again.
void prune_forgotten_paid(AppState& state, const NodeClient& client) {
  const auto outputs = client->get_wallet_utxos();
  if (!outputs) return;
  std::set<std::string, std::less<>> unspent;
  for (const auto& pointed : *outputs) {
    if (auto txid = core::wallet::outpoint_txid(pointed.outpoint)) unspent.insert(std::move(*txid));
  }
  const auto keep_unspent = [&](ForgottenPaid& forgotten) { return forgotten.keep_only(unspent); };
  if (auto pruned = state.change_marks<ForgottenPaid>(keep_unspent); !pruned) {
    VORN_LOG_ERROR(PAYMAIL_LOG_TARGET, "cannot save forgotten paid messages err={}", pruned.error().message);
  }
}

}  // namespace

CommandResult<void> remember_forgotten_paid(AppState& state, std::string_view peer,
                                            std::span<const core::chat::Message> messages) {
  std::vector<std::string> paid;
  for (const Message& message : messages) {
    if (is_paid_arrival(message)) paid.push_back(message.id.str());
  }
  if (paid.empty()) return {};
  if (auto refused = state.history_refusal()) return tl::make_unexpected(std::move(*refused));
  auto kept = state.change_marks<ForgottenPaid>([&](ForgottenPaid& forgotten) { return forgotten.add_all(paid); });
  if (!kept) {
    VORN_LOG_ERROR(PAYMAIL_LOG_TARGET, "cannot save forgotten paid messages err={}", kept.error().message);
    return tl::make_unexpected(CommandError::internal(
        fmt::format("The paid messages from {} could not be set aside for good, so the conversation is kept: {}", peer,
                    kept.error().message)));
  }
  return {};
}

CommandResult<Message> send_paid(AppState& state, std::string_view from, std::string_view to, std::string_view text,
                                 std::uint64_t sats, std::uint64_t fee_sats) {
  const std::string sender(util::trim(from));
  const std::string recipient(util::trim(to));
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  // A payment cannot be taken back: nothing is paid that this side could
  // not keep.
  if (auto refused = state.history_refusal()) return tl::make_unexpected(std::move(*refused));
  if (auto blocked = refuse_if_blocked(state, recipient); !blocked) return tl::make_unexpected(std::move(blocked.error()));

  auto sent = core::paymail::send(**client, sender, recipient, text, sats, fee_sats);
  if (!sent) return tl::make_unexpected(to_command_error(sent.error()));
  remember_own(state, sender);

  Message message;
  message.id = sent->txid;
  message.from_me = true;
  message.text = std::string(text);
  message.at_ms = now_ms();
  message.trust = Trust::verified();
  message.note = fmt::format("paid {} sats to reach them", sent->quote.sats);
  message.sealed = false;
  // It was paid: a history that cannot take it does not undo that.
  if (auto kept = state.with_history([&](core::chat::History& history) { history.add(recipient, message); }); !kept) {
    VORN_LOG_WARN(PAYMAIL_LOG_TARGET, "a paid message is not in the history err={} to={}", kept.error().message, recipient);
  }
  return message;
}

std::vector<std::string> collect_paid(AppState& state) {
  // Nothing is collected that could not be kept now.
  if (state.history_refusal()) return {};
  const auto client = state.rpc();
  if (!client) return {};
  const auto paid = core::paymail::inbox(**client);
  if (!paid) return {};
  const auto book = state.contacts();
  // What could not be read brings deleted paid messages back at worst; it
  // keeps nobody's new ones away.
  auto forgotten = state.marks<ForgottenPaid>();
  if (!forgotten) {
    VORN_LOG_ERROR(PAYMAIL_LOG_TARGET, "cannot read forgotten paid messages err={}", forgotten.error().message);
  }
  const ForgottenPaid skipped = forgotten.value_or(ForgottenPaid{});

  std::vector<std::string> names;
  for (const core::paymail::Paid& one : *paid) {
    if (one.from.empty() || book.is_blocked(one.from) || skipped.holds(one.txid)) continue;
    if (state.conversation_holds(one.from, one.txid)) continue;
    Message message;
    message.id = one.txid;
    message.from_me = false;
    message.text = one.text;
    message.at_ms = now_ms();
    message.trust = trust_of(one);
    message.note = note_of(state, *client, one);
    message.sealed = false;
    // A failed save is logged by the state; the next collection tries again.
    const auto kept = state.with_history([&](core::chat::History& history) { history.add(one.from, message); });
    if (kept && std::find(names.begin(), names.end(), one.from) == names.end()) names.push_back(one.from);
  }
  if (!skipped.entries.empty()) prune_forgotten_paid(state, *client);
  return names;
}

OrderedJson PaidMessage::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["txid"] = txid;
  out["from"] = from;
  out["text"] = text;
  out["trust"] = trust.is_verified() ? "verified" : "unverified";
  if (!trust.is_verified()) out["reason"] = trust.reason();
  out["sats"] = sats;
  out["at_ms"] = at_ms ? OrderedJson(*at_ms) : OrderedJson();
  out["unspent"] = unspent;
  out["contact"] = core::identity::to_json(contact);
  return out;
}

OrderedJson PaymailInbox::to_json() const {
  OrderedJson rows = OrderedJson::array();
  for (const PaidMessage& row : messages) rows.push_back(row.to_json());
  OrderedJson pairs = OrderedJson::array();
  for (const auto& [name, sats] : prices) pairs.push_back(OrderedJson::array({name, sats}));
  OrderedJson out = OrderedJson::object();
  out["messages"] = std::move(rows);
  out["prices"] = std::move(pairs);
  return out;
}

CommandResult<PaymailInbox> paid_inbox(AppState& state) {
  (void)collect_paid(state);
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  const core::chat::History history = state.history();
  const auto paid = core::paymail::inbox(**client);
  // Deleted with their conversation: gone from the inbox too.
  const ForgottenPaid forgotten = state.marks<ForgottenPaid>().value_or(ForgottenPaid{});

  PaymailInbox inbox;
  std::vector<PaidMessage>& rows = inbox.messages;
  if (paid) {
    for (const core::paymail::Paid& one : *paid) {
      if (one.from.empty() || forgotten.holds(one.txid)) continue;
      std::optional<std::uint64_t> at_ms;
      const core::chat::MessageId txid(one.txid);
      for (const Message& stored : history.messages(one.from)) {
        if (stored.id == txid) {
          at_ms = stored.at_ms;
          break;
        }
      }
      rows.push_back(PaidMessage{one.txid, one.from, one.text, trust_of(one), one.sats, at_ms, true,
                                 contact_status_for(state, one.from)});
    }
  }
  // Paid messages whose coins have left the wallet live on in the history.
  for (const auto& [peer, conversation] : history.conversations()) {
    for (const Message& stored : conversation.messages) {
      if (stored.from_me || !stored.note) continue;
      const auto sats = core::paymail::sats_in_note(*stored.note);
      if (!sats) continue;
      std::string txid = stored.id.str();
      const bool listed =
          std::any_of(rows.begin(), rows.end(), [&](const PaidMessage& row) { return row.txid == txid; });
      if (listed) continue;
      rows.push_back(PaidMessage{std::move(txid), peer, stored.text, stored.trust, *sats, stored.at_ms, false,
                                 contact_status_for(state, peer)});
    }
  }
  // Newest first; rows never stored after all others, in the order above.
  std::stable_sort(rows.begin(), rows.end(), [](const PaidMessage& a, const PaidMessage& b) {
    if (!a.at_ms || !b.at_ms) return a.at_ms.has_value() && !b.at_ms.has_value();
    return *a.at_ms > *b.at_ms;
  });

  for (const std::string& own : state.own_names()) {
    if (const auto price = core::paymail::price_of(**client, own)) inbox.prices.emplace_back(own, *price);
  }
  std::sort(inbox.prices.begin(), inbox.prices.end());
  return inbox;
}

}  // namespace chat

namespace {

using util::json::OrderedJson;

CommandResult<std::string> paymail_set_price(AppState& state, const std::string& name, std::uint64_t price_sats) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto txid = core::paymail::set_price(**client, name, price_sats);
  if (!txid) return tl::make_unexpected(to_command_error(txid.error()));
  remember_own(state, name);
  return std::move(txid->text);
}

CommandResult<OrderedJson> paymail_quote(AppState& state, const std::string& to, std::uint64_t sats,
                                         std::uint64_t fee_sats) {
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  auto quote = core::paymail::quote(**client, to, sats, fee_sats);
  if (!quote) return tl::make_unexpected(to_command_error(quote.error()));
  return OrderedJson(*quote);
}

CommandResult<OrderedJson> paymail_send(AppState& state, const std::string& from, const std::string& to,
                                        const std::string& text, std::uint64_t sats, std::uint64_t fee_sats) {
  auto sent = chat::send_paid(state, from, to, text, sats, fee_sats);
  if (!sent) return tl::make_unexpected(std::move(sent.error()));
  return sent->to_json();
}

CommandResult<std::vector<std::string>> paymail_collect(AppState& state) { return chat::collect_paid(state); }

CommandResult<OrderedJson> paymail_inbox(AppState& state) {
  auto inbox = chat::paid_inbox(state);
  if (!inbox) return tl::make_unexpected(std::move(inbox.error()));
  return inbox->to_json();
}

}  // namespace

void register_paymail(Registry& registry) {
  registry.add("paymail_set_price", with_state(paymail_set_price), arg<std::string>("name"),
               arg<std::uint64_t>("priceSats"));
  registry.add("paymail_quote", with_state(paymail_quote), arg<std::string>("to"), arg<std::uint64_t>("sats"),
               arg<std::uint64_t>("feeSats"));
  registry.add("paymail_send", with_state(paymail_send), arg<std::string>("from"), arg<std::string>("to"),
               arg<std::string>("text"), arg<std::uint64_t>("sats"), arg<std::uint64_t>("feeSats"));
  registry.add("paymail_collect", with_state(paymail_collect));
  registry.add("paymail_inbox", with_state(paymail_inbox));
}

}  // namespace vorn::app::commands
