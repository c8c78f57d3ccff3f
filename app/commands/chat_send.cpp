// Sending a chat message: the refusals, sealing the text for the recipient,
// and delivering the envelope directly or through a mailbox hub.

#include <algorithm>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "app/commands/clock.hpp"
#include "app/commands/own_names.hpp"
#include "app/commands/paymail.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/state/state.hpp"
#include "chat/chat.hpp"
#include "chat/records.hpp"
#include "core/armor/armor.hpp"
#include "core/chat/routing.hpp"
#include "core/chat/sealed.hpp"
#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "core/notepad/encryption.hpp"
#include "core/notepad/signing.hpp"
#include "core/paymail/paymail.hpp"
#include "core/ratchet/session.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "util/codecs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands::chat {

namespace {

namespace ratchet = core::ratchet;
using core::chat::Envelope;
using core::chat::Message;
using core::hub::Hub;
using core::hub::HubError;

constexpr std::string_view CHAT_SEND_LOG_TARGET = "vorn_lib::commands::chat";

// Look-ups made while messages are sealed or opened.
constexpr std::size_t LOOK_AHEAD_THREADS = 8;

// How the hub words a mailbox that holds all it may.
constexpr std::string_view MAILBOX_FULL = "'s mailbox here is full (";

bool says_mailbox_full(const HubError& error) {
  const auto* remote = std::get_if<HubError::Remote>(&error.value);
  return remote != nullptr && remote->message.find(MAILBOX_FULL) != std::string::npos;
}

// What a failed dial is remembered by: the endpoint and where it was dialled.
std::string dial_key(std::string_view endpoint_id, const vorn::chat::p2p::EndpointAddr& addr) {
  std::string key(endpoint_id);
  for (const auto& transport : addr.addrs()) {
    key += ' ';
    key += vorn::chat::p2p::to_string(transport);
  }
  return key;
}


// The client of a listed hub: the checked one for a hub read from the
// recipient's data, the plain one for the user's own.
tl::expected<Hub, HubError> client_of(const ListedHub& hub, bool allow_private) {
  return hub.from_others ? Hub::for_others(hub.address, allow_private) : Hub::create(hub.address);
}

// The hub list of a conversation: the recipient's hubs, then the user's own
// not yet listed, without blanks. An entry the user configured counts as the
// user's own even when the recipient lists it too.
std::vector<ListedHub> listed_hubs(const settings::ChatSettings& chat, const std::vector<std::string>& theirs) {
  std::vector<ListedHub> hubs;
  for (std::string& address : chat.hubs_for(theirs)) {
    const bool own = std::find(chat.hubs.begin(), chat.hubs.end(), address) != chat.hubs.end();
    hubs.push_back(ListedHub{std::move(address), !own});
  }
  return hubs;
}

// The ratchet way: under the conversation guard, from reading the keys to
// storing the advanced session. A session is started against the prekey
// only when none is kept for the conversation. With `anew_for`, for that
// device of theirs: an earlier session with it, else (when it is the one
// whose prekey is published) a new one, and only a new one with
// `publisher_only`; the one kept before stays among the earlier ones, for
// the replies still coming under it.
CommandResult<Composed> seal_with_ratchet(AppState& state, const NodeClient& client, std::string_view from,
                                          std::string_view to, std::string_view text,
                                          const ratchet::PublicKey& prekey,
                                          const std::optional<std::string>& publisher,
                                          std::optional<std::string_view> attachment,
                                          const std::optional<std::string>& anew_for = std::nullopt,
                                          bool publisher_only = false,
                                          const core::notepad::RecordLookup& own_record = {}) {
  const auto guard = state.session_guard(to);
  const auto keys = state.chat_keys_for(to);
  if (!keys) return tl::make_unexpected(cannot_save_chat_keys(keys.error().message));
  ratchet::Session session;
  OpenedWith with = OpenedWith::fresh;
  std::size_t index = 0;
  const auto stored = keys->sessions.find(to);
  const auto older = keys->earlier.find(to);
  // A device that holds no key for the current session's messages may
  // still hold one of an earlier session with it; one that the current
  // session is with holds none of them.
  std::optional<std::size_t> earlier_one;
  const bool current_with_it = stored != keys->sessions.end() && stored->second.device == anew_for;
  if (anew_for && !publisher_only && !current_with_it && older != keys->earlier.end()) {
    for (std::size_t i = 0; i < older->second.size() && !earlier_one; ++i) {
      if (!older->second[i].opening_only && older->second[i].device == anew_for) earlier_one = i;
    }
  }
  if (!anew_for && stored != keys->sessions.end()) {
    session = stored->second;
  } else if (earlier_one) {
    session = older->second[*earlier_one];
    with = OpenedWith::earlier;
    index = *earlier_one;
  } else if (anew_for && anew_for != publisher) {
    return tl::make_unexpected(CommandError(ErrorKind::invalid_input, "no key of theirs is for that device"));
  } else if (auto started = ratchet::Session::start(prekey)) {
    session = std::move(*started);
    // The published prekey is that of the device that published last,
    // which the profile lists first.
    session.device = publisher;
  } else {
    return tl::make_unexpected(CommandError(ErrorKind::invalid_input, started.error().display()));
  }

  auto signed_block = core::notepad::sign(*client, from, text, attachment, own_record);
  if (!signed_block) return tl::make_unexpected(to_command_error(signed_block.error()));
  const std::string ad = core::chat::conversation(from, to);
  auto sealed = session.seal(util::as_bytes(signed_block->armored), util::as_bytes(ad));
  if (!sealed) return tl::make_unexpected(CommandError(ErrorKind::invalid_input, sealed.error().display()));

  core::armor::SealedMessage block;
  block.to = std::string(to);
  block.ratchet = ratchet::key_hex(sealed->header.dh);
  block.pn = sealed->header.pn;
  block.n = sealed->header.n;
  if (sealed->header.ephemeral) block.ephemeral = ratchet::key_hex(*sealed->header.ephemeral);
  if (sealed->header.prekey) block.prekey = ratchet::key_hex(*sealed->header.prekey);
  block.ciphertext = util::base64_encode(sealed->ciphertext);

  // A message key is used once: the block goes out only once the session
  // that follows it is stored.
  auto kept = state.with_chat_keys_for(to, [&](ChatKeys& store) {
    if (anew_for) {
      store.keep_session(to, session, with, index);
    } else {
      store.sessions.insert_or_assign(std::string(to), session);
    }
  });
  if (!kept) return tl::make_unexpected(cannot_save_chat_keys(kept.error().message));
  return Composed{block.armor(), true, std::nullopt, bitnames::VerifyingKey::from_text(signed_block->verifying_key)};
}

}  // namespace

// ---- refusals -------------------------------------------------------------------------

CommandResult<void> refuse_if_blocked(const AppState& state, std::string_view name) {
  if (!state.contacts().is_blocked(name)) return {};
  return tl::make_unexpected(
      CommandError(ErrorKind::blocked, fmt::format("You blocked {}. Unblock them in Contacts to write to them.", name)));
}

namespace {

// Whether no message of the conversation with `name` is one `of_note`:
// read in place, since a conversation may hold many thousands of messages.
template <class F>
bool none_in_conversation(const AppState& state, std::string_view name, F of_note) {
  return state.read_history([&](const core::chat::History& history) {
    const auto messages = history.messages(name);
    return std::none_of(messages.begin(), messages.end(), of_note);
  });
}

}  // namespace

bool is_stranger(const AppState& state, std::string_view name) {
  const auto book = state.contacts();
  if (book.get(name) || book.is_allowed(name)) return false;
  if (!none_in_conversation(state, name, [](const Message& message) { return message.from_me; })) return false;
  // Written to before, also when that conversation is gone from the history.
  const auto written = state.marks<WrittenTo>();
  return !(written && written->holds(name));
}

bool is_stranger_to_write_to(const AppState& state, std::string_view name) {
  if (!none_in_conversation(state, name,
                            [](const Message& message) { return !message.from_me && message.trust.is_verified(); })) {
    return false;
  }
  // Heard from before, in a conversation the user deleted since.
  const auto heard = state.marks<HeardFrom>();
  return !(heard && heard->holds(name));
}

CommandError payment_required(std::string_view name, std::uint64_t price) {
  return CommandError(
      ErrorKind::payment_required,
      fmt::format("{} asks {} sats from people they haven't talked to. Send it with the message, and after they "
                  "reply you can write for free.",
                  name, price),
      util::json::OrderedJson{{"name", std::string(name)}, {"price_sats", price}});
}

CommandResult<void> refuse_if_unpaid(const AppState& state, std::string_view name,
                                     const core::notepad::RecordLookup& record) {
  const auto read = record(name);
  const std::uint64_t price = read ? read->record.paymail_fee_sats.value_or(0) : 0;
  if (price == 0) return {};
  if (!is_stranger_to_write_to(state, name)) return {};
  return tl::make_unexpected(payment_required(name, price));
}

// ---- sealing --------------------------------------------------------------------------

void put_session_device_first(const AppState& state, std::string_view to, core::chat::Routing& routing) {
  const auto keys = state.chat_keys_for(to);
  if (!keys) return;
  const auto session = keys->sessions.find(to);
  if (session == keys->sessions.end() || !session->second.device) return;
  auto& listed = routing.endpoints;
  const auto found = std::find(listed.begin(), listed.end(), *session->second.device);
  if (found != listed.end()) std::rotate(listed.begin(), found, found + 1);
}

CommandResult<Composed> compose_for(AppState& state, const NodeClient& client, std::string_view from,
                                    std::string_view to, std::string_view text, const Routed& routed,
                                    std::optional<std::string_view> attachment,
                                    const core::notepad::RecordLookup& recipient_record) {
  // The way is chosen first, from what the recipient publishes now: a
  // usable prekey is one that parses and that a session can start against.
  // The record of the name it is signed as is read meanwhile.
  const core::notepad::RecordLookup own_record = record_ahead(client, std::string(from));
  const auto options = state.profile_settings().resolve_options();
  std::optional<core::chat::Routing> routing;
  if (auto resolved = core::chat::routing_for(*client, to, options, recipient_record)) routing = std::move(*resolved);
  // Who published the prekey, before the session's device comes first.
  std::optional<std::string> publisher;
  if (routing && !routing->endpoints.empty()) publisher = routing->endpoints.front();
  if (routing) put_session_device_first(state, to, *routing);
  if (routing && routed) routed(*routing);
  std::optional<ratchet::PublicKey> prekey;
  if (routing && routing->prekey) {
    if (auto parsed = ratchet::parse_key(*routing->prekey); parsed && ratchet::Session::can_start_against(*parsed)) {
      prekey = *parsed;
    }
  }
  auto composed = [&]() -> CommandResult<Composed> {
    if (prekey) {
      return seal_with_ratchet(state, client, from, to, text, *prekey, publisher, attachment, std::nullopt, false,
                               own_record);
    }
    auto encrypted = core::notepad::encrypt(*client, to, text, from, attachment);
    if (!encrypted) return tl::make_unexpected(to_command_error(encrypted.error()));
    return Composed{std::move(encrypted->armored), false};
  }();
  if (composed) composed->routing = std::move(routing);
  return composed;
}

CommandResult<Composed> compose_anew(AppState& state, const NodeClient& client, std::string_view from,
                                     std::string_view to, std::string_view text,
                                     const std::optional<std::string>& device,
                                     std::optional<std::string_view> attachment) {
  auto routing = core::chat::routing_for(*client, to, state.profile_settings().resolve_options());
  if (!routing) return tl::make_unexpected(to_command_error(routing.error()));
  std::optional<ratchet::PublicKey> prekey;
  if (routing->prekey) {
    if (auto parsed = ratchet::parse_key(*routing->prekey); parsed && ratchet::Session::can_start_against(*parsed)) {
      prekey = *parsed;
    }
  }
  if (!prekey) {
    return tl::make_unexpected(
        CommandError(ErrorKind::invalid_input, fmt::format("{} publishes no key to start a conversation with", to)));
  }
  std::optional<std::string> publisher;
  if (!routing->endpoints.empty()) publisher = routing->endpoints.front();
  auto composed = seal_with_ratchet(state, client, from, to, text, *prekey, publisher, attachment,
                                    device ? device : publisher, !device.has_value());
  if (composed) composed->routing = std::move(*routing);
  return composed;
}

// ---- delivery -------------------------------------------------------------------------

std::string message_id(const Envelope& envelope) {
  // What was sealed and the file with it: the send time an envelope claims
  // is bound to neither, so it has no part in which message this is.
  util::Blake3Hasher hasher;
  hasher.update(util::ByteView(util::big_endian_u64(envelope.armored.size())));
  hasher.update(envelope.armored);
  if (envelope.attachment) hasher.update(*envelope.attachment);
  return util::hex_encode(util::ByteView(hasher.finalize()).first(16));
}

std::string older_message_id(const Envelope& envelope) {
  return fmt::format("{}-{}", envelope.sent_at_ms,
                     core::hub::envelope_id(envelope.armored, envelope.sent_at_ms, envelope.attachment));
}

CommandError undelivered(std::string_view name, const std::vector<std::string>& reasons) {
  const std::string_view first = reasons.empty() ? NOWHERE : std::string_view(reasons.front());
  return CommandError(ErrorKind::chat_undelivered, fmt::format("Couldn't get that to {}: {}", name, first));
}

tl::expected<vorn::chat::p2p::EndpointAddr, std::string> dial_addr(const std::vector<ListedHub>& hubs,
                                                                   std::string_view endpoint_id, bool allow_private) {
  for (const ListedHub& listed : hubs) {
    auto hub = client_of(listed, allow_private);
    if (!hub) continue;
    auto record = hub->get_endpoint(endpoint_id);
    if (!record) {
      VORN_LOG_DEBUG(CHAT_SEND_LOG_TARGET, "cannot ask that hub where they are err={} hub={}", record.error().display(),
                     listed.address);
      continue;
    }
    if (!*record) continue;
    if (auto addr = vorn::chat::addr_from_record(**record)) return std::move(*addr);
  }
  auto id = vorn::chat::parse_endpoint_id(endpoint_id);
  if (!id) return tl::make_unexpected(id.error().display());
  return vorn::chat::p2p::EndpointAddr(*id);
}

runtime::ThreadPool& look_ahead_pool() {
  static runtime::ThreadPool pool({.name = "vorn-ahead", .max_threads = LOOK_AHEAD_THREADS});
  return pool;
}

core::notepad::RecordLookup record_ahead(const NodeClient& client, std::string name) {
  std::shared_future<tl::expected<core::notepad::ResolvedName, core::notepad::NotepadError>> record;
  if (auto started = ahead([client, name] { return core::notepad::resolve(*client, name); })) {
    record = std::move(*started).share();
  }
  return [client, name = std::move(name), record](std::string_view wanted) {
    if (record.valid() && wanted == name) return record.get();
    return core::notepad::resolve(*client, wanted);
  };
}

core::notepad::RecordLookup record_kept(const NodeClient& client) {
  struct Kept {
    std::mutex mutex;
    std::map<std::string, core::notepad::ResolvedName, std::less<>> records;
  };
  auto kept = std::make_shared<Kept>();
  return [client, kept](std::string_view name) -> tl::expected<core::notepad::ResolvedName, core::notepad::NotepadError> {
    {
      const std::lock_guard lock(kept->mutex);
      if (const auto found = kept->records.find(name); found != kept->records.end()) return found->second;
    }
    auto read = core::notepad::resolve(*client, name);
    if (read) {
      const std::lock_guard lock(kept->mutex);
      kept->records.emplace(std::string(name), *read);
    }
    return read;
  };
}

std::shared_ptr<EarlyDial> dial_early(const AppState& state, const core::chat::Routing& routing) {
  if (routing.endpoints.empty() || !state.chat()) return nullptr;
  auto early = std::make_shared<EarlyDial>();
  early->endpoint_id = routing.endpoints.front();
  auto addr = ahead([hubs = listed_hubs(state.chat_settings(), routing.hubs), id = early->endpoint_id,
                     allow_private = state.profile_settings().allow_private] {
    return dial_addr(hubs, id, allow_private);
  });
  // Without a worker the send looks the address up itself.
  if (!addr) return nullptr;
  early->addr = std::move(*addr);
  return early;
}

tl::expected<std::string, std::vector<std::string>> mail(const NodeClient& client, const std::vector<ListedHub>& hubs,
                                                         std::string_view recipient, const Envelope& envelope,
                                                         bool allow_private, std::optional<std::string>* unanswered,
                                                         const std::optional<bitnames::VerifyingKey>& signing_key) {
  if (hubs.empty()) return tl::make_unexpected(std::vector<std::string>{std::string(NO_HUB)});
  std::vector<std::string> reasons;
  std::size_t full = 0;  // the reasons of full mailboxes, first
  for (const ListedHub& listed : hubs) {
    auto hub = client_of(listed, allow_private);
    if (!hub) {
      reasons.push_back(hub.error().display());
      continue;
    }
    auto deposited = hub->deposit(*client, recipient, envelope, signing_key);
    if (deposited) return listed.address;
    if (const auto* lost = std::get_if<HubError::Unreachable>(&deposited.error().value);
        unanswered != nullptr && !*unanswered && lost != nullptr && lost->unanswered) {
      *unanswered = listed.address;
    }
    std::string reason = fmt::format("{}: {}", listed.address, deposited.error().display());
    // A full mailbox is the one refusal that waiting mends: it leads.
    if (says_mailbox_full(deposited.error())) {
      reasons.insert(reasons.begin() + static_cast<std::ptrdiff_t>(full), std::move(reason));
      ++full;
    } else {
      reasons.push_back(std::move(reason));
    }
  }
  return tl::make_unexpected(std::move(reasons));
}

CommandResult<Message> send_envelope(AppState& state, const NodeClient& client, const Outgoing& outgoing) {
  const settings::ProfileSettings profiles = state.profile_settings();
  const settings::ChatSettings chat = state.chat_settings();
  // The routing this send resolved for sealing is the one it delivers by;
  // only a send that has none yet resolves it here.
  std::optional<core::chat::Routing> routing = outgoing.routing;
  if (!routing) {
    auto resolved = core::chat::routing_for(*client, outgoing.to, profiles.resolve_options());
    if (!resolved) return tl::make_unexpected(to_command_error(resolved.error()));
    routing = std::move(*resolved);
  }

  Envelope envelope{outgoing.from, outgoing.armored, outgoing.again_sent_at_ms.value_or(now_ms()),
                    outgoing.attachment};
  std::vector<std::string> reasons;
  const std::vector<ListedHub> hubs = listed_hubs(chat, routing->hubs);

  bool delivered = false;
  // Held from each attempt until the delivered message is stored: a lock
  // meanwhile waits for its copy (and one under way refuses the attempt).
  AppState::DeliveryHold delivery;
  const ChatHandle endpoint = state.chat();
  if (!endpoint) {
    reasons.emplace_back(NOT_STARTED);
  } else if (routing->endpoints.empty() && routing->unread) {
    reasons.push_back(routing->unread->empty()
                          ? fmt::format("the profile of {} could not be read", outgoing.to)
                          : fmt::format("the profile of {} could not be read ({})", outgoing.to, *routing->unread));
  } else if (routing->endpoints.empty()) {
    reasons.push_back(fmt::format("{} publishes no chat endpoint", outgoing.to));
  } else {
    FailedDials& dials = failed_dials(state);
    bool answered = false;  // a device of theirs answered, but for want of a key
    bool sealed_anew = false;
    for (const std::string& endpoint_id : routing->endpoints) {
      const bool looked_up =
          outgoing.early && outgoing.early->endpoint_id == endpoint_id && outgoing.early->addr.valid();
      auto addr = looked_up ? outgoing.early->addr.get() : dial_addr(hubs, endpoint_id, profiles.allow_private);
      if (!addr) {
        reasons.push_back(std::move(addr.error()));
        continue;
      }
      // A device that could not be reached a moment ago at these addresses
      // is not waited for again with every message; one that came back
      // elsewhere (a new record) is dialled.
      const std::string dialled = dial_key(endpoint_id, *addr);
      if (auto recent = dials.recent(dialled, now_ms())) {
        reasons.push_back(std::move(*recent));
        continue;
      }
      auto held = state.hold_delivery();
      if (!held) return tl::make_unexpected(std::move(held.error()));
      delivery = std::move(*held);
      auto sent = endpoint->send(*addr, envelope);
      // Their device holds no key that opens it (they forgot or reset the
      // conversation, or the device the session is with is gone): sealed
      // anew for that device, once (an earlier session with it, or a new
      // one when the prekey they publish is its own), and handed to it
      // again. Not when a device of theirs before it answered: that one is
      // there to read it; nor for a kept envelope going again, whose id
      // must stay that of the one a hub may hold (asked for again instead).
      if (!sent && std::holds_alternative<vorn::chat::ChatError::NoSession>(sent.error().value) && outgoing.sealed &&
          !sealed_anew && !answered && !outgoing.again_sent_at_ms) {
        sealed_anew = true;
        if (auto anew = compose_anew(state, client, outgoing.from, outgoing.to, outgoing.text, endpoint_id,
                                     outgoing.attachment_digest)) {
          envelope.armored = std::move(anew->armored);
          sent = endpoint->send(*addr, envelope);
        }
      }
      if (sent) {
        dials.reached(dialled);
        delivered = true;
        break;
      }
      if (std::holds_alternative<vorn::chat::ChatError::Unreachable>(sent.error().value)) {
        dials.failed(dialled, sent.error().display(), now_ms());
      } else if (!std::holds_alternative<vorn::chat::ChatError::NoSession>(sent.error().value)) {
        answered = true;
      }
      // Their device refused it by their price for strangers: the mailbox
      // would not get it to them either; a paid message would.
      if (std::holds_alternative<vorn::chat::ChatError::PaymentRequired>(sent.error().value)) {
        return tl::make_unexpected(
            payment_required(outgoing.to, core::paymail::price_of(*client, outgoing.to).value_or(0)));
      }
      reasons.push_back(sent.error().display());
      delivery.release();
    }
  }

  std::optional<std::string> note;
  bool unconfirmed = false;
  if (!delivered) {
    if (!chat.use_mailbox) return tl::make_unexpected(undelivered(outgoing.to, reasons));
    auto held = state.hold_delivery();
    if (!held) return tl::make_unexpected(std::move(held.error()));
    delivery = std::move(*held);
    std::optional<std::string> unanswered;
    auto left = mail(client, hubs, outgoing.to, envelope, profiles.allow_private, &unanswered, outgoing.signing_key);
    if (left) {
      note = fmt::format("waiting at {} until they collect it", *left);
    } else if (unanswered) {
      // No answer is no refusal: the hub may have taken it, and a retry of
      // this very envelope is kept once by the hub and by the recipient.
      note = fmt::format(fmt::runtime(NOT_CONFIRMED), *unanswered);
      unconfirmed = true;
      VORN_LOG_INFO(CHAT_SEND_LOG_TARGET, "a message is kept as not confirmed hub={} to={}", *unanswered, outgoing.to);
    } else {
      // The message was meant to wait at a hub: the hub's refusal decided,
      // not the direct way that failed before it (a device away from its
      // endpoint is what the mailbox is for). Without a hub, the direct
      // reason stays first.
      const bool tried = !hubs.empty();
      reasons.insert(tried ? reasons.begin() : reasons.end(), left.error().begin(), left.error().end());
      return tl::make_unexpected(undelivered(outgoing.to, reasons));
    }
  }

  Message message;
  message.id = message_id(envelope);
  message.from_me = true;
  message.text = outgoing.text;
  message.at_ms = envelope.sent_at_ms;
  message.trust = core::chat::Trust::verified();
  message.note = std::move(note);
  message.file = outgoing.file;
  message.sealed = outgoing.sealed;
  if (unconfirmed) message.unconfirmed = core::chat::KeptEnvelope(envelope);
  message.own = outgoing.from;
  if (!outgoing.keep) return message;
  remember_own(state, outgoing.from);
  // It was delivered: a history that cannot take it does not undo that.
  bool first = false;
  if (auto kept = state.with_history([&](core::chat::History& history) {
        const auto held = history.messages(outgoing.to);
        first = std::none_of(held.rbegin(), held.rend(), [](const Message& one) { return one.from_me; });
        // A message sent again stands where it was kept (or anew, when its
        // conversation went meanwhile).
        if (!outgoing.again_sent_at_ms || !history.replace(outgoing.to, message)) history.add(outgoing.to, message);
      });
      !kept) {
    VORN_LOG_WARN(CHAT_SEND_LOG_TARGET, "a delivered message is not in the history err={} to={}", kept.error().message,
                  outgoing.to);
  }
  // The first message to a name marks it as written to (see WrittenTo).
  if (first) {
    if (auto marked = state.change_marks<WrittenTo>([&](WrittenTo& written) { return written.add(outgoing.to); });
        !marked) {
      VORN_LOG_WARN(CHAT_SEND_LOG_TARGET, "cannot mark a name as written to err={} to={}", marked.error().message,
                    outgoing.to);
    }
  }
  delivery.release();
  return message;
}

// ---- failed dials ---------------------------------------------------------------------

std::optional<std::string> FailedDials::recent(std::string_view endpoint, std::uint64_t now_ms) const {
  std::lock_guard lock(mu_);
  const auto found = failures_.find(endpoint);
  if (found == failures_.end()) return std::nullopt;
  const auto span = static_cast<std::uint64_t>(span_.count());
  if (now_ms < found->second.at_ms || now_ms - found->second.at_ms >= span) return std::nullopt;
  return found->second.reason;
}

void FailedDials::failed(std::string_view endpoint, std::string reason, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  // What is past the span is of no more use.
  const auto span = static_cast<std::uint64_t>(span_.count());
  std::erase_if(failures_, [&](const auto& entry) { return now_ms - entry.second.at_ms >= span; });
  failures_.insert_or_assign(std::string(endpoint), Failure{now_ms, std::move(reason)});
}

void FailedDials::reached(std::string_view endpoint) {
  std::lock_guard lock(mu_);
  if (const auto found = failures_.find(endpoint); found != failures_.end()) failures_.erase(found);
}

FailedDials& failed_dials(const AppState& state) {
  // One memory per device, that is per state; a state lives as long as the
  // process that runs it, so the few entries of states gone meanwhile (in
  // tests) are harmless.
  static std::mutex mu;
  static std::map<const AppState*, std::unique_ptr<FailedDials>> memories;
  std::lock_guard lock(mu);
  auto& memory = memories[&state];
  if (!memory) memory = std::make_unique<FailedDials>();
  return *memory;
}

// ---- the send sequence ----------------------------------------------------------------

namespace {

// A message kept as not confirmed, sent again as it went (see send_message).
CommandResult<Message> send_again(AppState& state, const NodeClient& client, std::string_view from,
                                  std::string_view to, std::string_view text, std::string_view id) {
  const core::chat::MessageId wanted{id};
  const auto kept = state.read_history([&](const core::chat::History& history) -> std::optional<Message> {
    for (const Message& message : history.messages(to)) {
      if (message.id == wanted && message.from_me) return message;
    }
    return std::nullopt;
  });
  if (!kept || (kept->unconfirmed && (kept->unconfirmed->from != util::trim(from) || kept->text != text))) {
    return tl::make_unexpected(CommandError(ErrorKind::invalid_input, std::string(NOTHING_TO_SEND_AGAIN)));
  }
  if (!kept->unconfirmed) return *kept;
  const Envelope& envelope = *kept->unconfirmed;
  Outgoing outgoing;
  outgoing.from = envelope.from;
  outgoing.to = std::string(to);
  outgoing.armored = envelope.armored;
  outgoing.text = kept->text;
  outgoing.attachment = envelope.attachment;
  if (kept->file) outgoing.file = *kept->file;
  outgoing.sealed = kept->sealed;
  outgoing.again_sent_at_ms = envelope.sent_at_ms;
  return send_envelope(state, client, outgoing);
}

}  // namespace

CommandResult<Message> send_message(AppState& state, std::string_view from, std::string_view to,
                                    std::string_view text, std::optional<std::string_view> again) {
  if (util::is_blank(text)) return tl::make_unexpected(CommandError(ErrorKind::invalid_input, std::string(WRITE_SOMETHING)));
  const auto client = state.rpc();
  if (!client) return tl::make_unexpected(client.error());
  // Nothing goes out that could not be kept: a message sent but not stored
  // would be lost on this side, and a ratchet step not stored would reuse
  // its key.
  if (auto refused = state.history_refusal()) return tl::make_unexpected(std::move(*refused));
  if (auto blocked = refuse_if_blocked(state, to); !blocked) return tl::make_unexpected(std::move(blocked.error()));

  const std::string sender(util::trim(from));
  const std::string recipient(util::trim(to));
  // What went once is neither priced nor sealed again.
  if (again) return send_again(state, *client, sender, recipient, text, *again);
  // The price and the routing come from one read of the recipient's record.
  const core::notepad::RecordLookup recipient_record = record_kept(*client);
  if (auto unpaid = refuse_if_unpaid(state, recipient, recipient_record); !unpaid) {
    return tl::make_unexpected(std::move(unpaid.error()));
  }
  // While the text is signed, sealed and its session stored, the hubs are
  // asked where the recipient's device is.
  std::shared_ptr<EarlyDial> early;
  auto composed = compose_for(
      state, *client, sender, recipient, text,
      [&](const core::chat::Routing& routing) { early = dial_early(state, routing); }, std::nullopt, recipient_record);
  if (!composed) return tl::make_unexpected(std::move(composed.error()));
  Outgoing outgoing;
  outgoing.from = sender;
  outgoing.to = recipient;
  outgoing.armored = std::move(composed->armored);
  outgoing.text = std::string(text);
  outgoing.sealed = composed->sealed;
  outgoing.routing = std::move(composed->routing);
  outgoing.early = std::move(early);
  outgoing.signing_key = std::move(composed->signing_key);
  return send_envelope(state, *client, outgoing);
}

}  // namespace vorn::app::commands::chat
