// Collecting hub mail: fetching what waits in the user's mailboxes, receiving
// each item and acknowledging at the hub what was settled for good.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "app/state/state.hpp"
#include "bitnames-rpc/records.hpp"
#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace vorn::app::commands::chat {

namespace {

constexpr std::string_view CHAT_COLLECT_LOG_TARGET = "vorn_lib::commands::chat";

// An acknowledgement signed ahead goes only while it is this fresh: a hub
// takes a signed request within a window of its own clock.
constexpr std::uint64_t SIGNED_AHEAD_FOR_MS = 60'000;

// One run's result: conversation names, each once, in order of first arrival.
void add_name_once(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// One fetch of one mailbox at one hub, its items received and the settled
// ones acknowledged. Whether the mailbox is to be fetched again: the reply
// was capped and every item of it is gone from the hub now.
bool collect_once(AppState& state, const NodeClient& client, const core::hub::Hub& hub, const std::string& listed,
                  const std::string& mailbox, std::vector<std::string>& names) {
  auto fetched = hub.fetch(*client, mailbox);
  if (!fetched) {
    // A hub's own answer (no mail held here, a refused request) is its
    // business; it passes in silence.
    if (!std::holds_alternative<core::hub::HubError::Remote>(fetched.error().value)) {
      VORN_LOG_DEBUG(CHAT_COLLECT_LOG_TARGET, "cannot collect mail err={} hub={}", fetched.error().display(), listed);
    }
    return false;
  }

  if (fetched->empty()) return false;
  // The acknowledgement of every item is signed while they are received,
  // and goes once they are all settled; one of fewer is signed then.
  std::vector<std::string> all;
  all.reserve(fetched->size());
  for (const core::hub::Waiting& item : *fetched) all.push_back(item.id);
  auto signed_ahead = ahead([hub, client, mailbox, all] { return hub.sign_ack(*client, mailbox, all); });

  const std::string source = fmt::format("hub:{}", listed);
  std::vector<std::string> settled;
  settled.reserve(fetched->size());
  bool all_settled = true;
  std::size_t bytes = 0;
  for (const core::hub::Waiting& item : *fetched) {
    bytes += item.to_json_text().size();
    vorn::chat::Incoming incoming;
    incoming.envelope = item.envelope();
    const ReceiveOutcome outcome = receive_envelope(state, incoming, source);
    if (outcome.kind == ReceiveOutcome::Kind::stored) add_name_once(names, outcome.name);
    if (outcome.done_with()) {
      settled.push_back(item.id);
    } else {
      all_settled = false;
    }
  }
  if (settled.empty()) return false;

  std::optional<core::hub::Hub::SignedAck> ready;
  if (signed_ahead && settled == all) {
    const std::uint64_t now = util::now_ms();
    if (auto made = signed_ahead->get(); made && now - std::min(now, made->at_ms) < SIGNED_AHEAD_FOR_MS) {
      ready = std::move(*made);
    }
  }
  const auto acked = ready ? hub.send_ack(*ready) : hub.ack(*client, mailbox, settled);
  if (!acked) {
    VORN_LOG_DEBUG(CHAT_COLLECT_LOG_TARGET, "cannot acknowledge collected mail err={} hub={}", acked.error().display(), listed);
    return false;
  }
  return all_settled && bytes > CAPPED_FETCH_BYTES;
}

}  // namespace

bool mail_can_be_stored(const AppState& state) {
  return !state.history_refusal() && state.vault_key().has_value();
}

namespace {

// The own names followed by the names the wallet holds besides them, by
// hash; neighbouring repeats removed.
std::vector<std::string> with_held_names(std::vector<std::string> mailboxes, const NodeClient& client) {
  const std::vector<bitnames::BitNameHash> own = bitnames::hashes_of(mailboxes);
  if (auto outputs = client->get_wallet_utxos()) {
    for (const bitnames::BitNameHash& held : bitnames::wallet_names(*outputs)) {
      if (std::find(own.begin(), own.end(), held) == own.end()) mailboxes.push_back(core::hub::by_hash(held));
    }
  }
  mailboxes.erase(std::unique(mailboxes.begin(), mailboxes.end()), mailboxes.end());
  return mailboxes;
}

}  // namespace

std::vector<std::string> own_mailboxes(const AppState& state, const NodeClient& client) {
  return with_held_names(state.own_names(), client);
}

std::vector<std::string> collect_mail(AppState& state) {
  const auto one_at_a_time = state.mail_collection_guard();
  if (!mail_can_be_stored(state)) return {};
  const settings::ChatSettings chat = state.chat_settings();
  const std::vector<std::string> hubs = chat.own_hubs();
  if (!chat.use_mailbox || hubs.empty()) return {};
  const auto client = state.rpc();
  if (!client) return {};
  // The names the wallet holds are read while the own names' mail is
  // fetched: the mailboxes are the own names until the wallet answers.
  const std::vector<std::string> own = state.own_names();
  std::vector<std::string> mailboxes = own;
  mailboxes.erase(std::unique(mailboxes.begin(), mailboxes.end()), mailboxes.end());
  auto all = ahead([client = *client, own] { return with_held_names(own, client); });
  if (!all) mailboxes = with_held_names(own, *client);
  const auto more = [&] {
    if (!all) return false;
    const std::size_t known = mailboxes.size();
    mailboxes = all->get();
    all.reset();
    return mailboxes.size() > known;
  };

  std::vector<std::string> names;
  for (const std::string& listed : hubs) {
    auto hub = core::hub::Hub::create(listed);
    if (!hub) continue;
    for (std::size_t at = 0; at < mailboxes.size() || more(); ++at) {
      const std::string mailbox = mailboxes[at];
      for (std::size_t fetches = 0; fetches < MAX_FETCHES_PER_MAILBOX; ++fetches) {
        // Locked meanwhile: what waits stays at the hub.
        if (!mail_can_be_stored(state)) return names;
        if (!collect_once(state, *client, *hub, listed, mailbox, names)) break;
      }
    }
  }
  // Without a mailbox there was no mail to ask again about.
  (void)more();
  if (mailboxes.empty()) return names;
  // What no key here opened is asked of its senders once the mail is in.
  ask_again(state, *client);
  return names;
}

}  // namespace vorn::app::commands::chat
