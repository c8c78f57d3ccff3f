// Receiving a chat message: opening the envelope's armored text, judging and
// filtering it, and storing it in the history; and asking for a message
// again that no key here opens, and sending one again that was asked for.

#include <algorithm>
#include <future>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "app/commands/chat.hpp"
#include "app/commands/clock.hpp"
#include "app/state/state.hpp"
#include "chat/chat.hpp"
#include "core/armor/armor.hpp"
#include "core/chat/receive.hpp"
#include "core/chat/sealed.hpp"
#include "core/files/files.hpp"
#include "core/notepad/name.hpp"
#include "core/notepad/signing.hpp"
#include "core/paymail/paymail.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vorn::app::commands::chat {

namespace {

namespace ratchet = core::ratchet;
using core::chat::Message;
using core::chat::Received;
using core::notepad::NotepadError;
using Kind = ReceiveOutcome::Kind;

constexpr std::string_view CHAT_RECEIVE_LOG_TARGET = "vorn_lib::commands::chat";
constexpr std::string_view DUPLICATE = "That message is already in the history.";
constexpr std::string_view KEYS_NOT_READ = "the chat keys can't be read now: ";
// The note of a message that came again when asked for: it stands where it
// arrived, after what came meanwhile.
constexpr std::string_view CAME_AGAIN = "Sent again: it could not be opened when it first came.";

tl::unexpected<OpenFailure> fail(NotepadError error, Kind outcome) {
  return tl::unexpected(OpenFailure{std::move(error), outcome});
}

tl::unexpected<OpenFailure> duplicate() { return fail(NotepadError::invalid(std::string(DUPLICATE)), Kind::duplicate); }

// A message found in the history is answered as held only while the history
// can be stored: after a failed flush it may be in memory alone, and its
// sender keeps it until the history is read again.
ReceiveOutcome held_already(const AppState& state) {
  return ReceiveOutcome::of(state.history_refusal() ? Kind::retry_later : Kind::duplicate);
}

// What a failed opening means for the sender: a failed node call (one that
// did not answer, or answered with an error of its own) says nothing about
// the message, and a wallet without a seed may read it later; only what
// fails on its own never will.
Kind outcome_of(const NotepadError& error) { return is_node_failure(error) ? Kind::retry_later : Kind::unreadable; }

bool is_already_read(const core::chat::ReceiveError& error) {
  return error.ratchet && std::holds_alternative<ratchet::RatchetError::AlreadyRead>(error.ratchet->value);
}

// Whether the history holds the envelope's message, or held it in a
// conversation the user deleted: by its id, and while it holds ids of the
// form older versions made (mail collected under them may come again), by
// that form too.
bool held(const AppState& state, const core::chat::Envelope& envelope, const core::chat::MessageId& id) {
  // A message of a conversation the user deleted is not taken in again.
  if (state.history_holds(id) || state.forgot_message(id.str())) return true;
  return state.history_holds_timed_ids() && state.history_holds(core::chat::MessageId(older_message_id(envelope)));
}
bool held(const core::chat::History& history, const core::chat::Envelope& envelope, const core::chat::MessageId& id) {
  if (history.holds(id)) return true;
  return history.holds_timed_ids() && history.holds(core::chat::MessageId(older_message_id(envelope)));
}

// A note about the file before what the message's own note says.
std::string joined_note(std::string_view first, const core::chat::OptionalText& rest) {
  return rest ? fmt::format("{}; {}", first, *rest) : std::string(first);
}

void append_once(std::vector<std::string>& names, const std::string& name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

// The sealed way, under the sender's conversation guard; nothing is stored
// (see Opened).
tl::expected<Opened, OpenFailure> open_sealed(AppState& state, const NodeClient& client,
                                              const core::profile::ResolveOptions& options,
                                              const vorn::chat::Incoming& incoming, std::string_view source,
                                              const std::string& id) {
  const core::chat::Envelope& envelope = incoming.envelope;
  auto parts = core::chat::sealed_header(envelope.armored);
  if (!parts) return fail(std::move(parts.error()), Kind::unreadable);

  Opened opened;
  opened.guard.emplace(state.session_guard(envelope.from));
  // Another arrival of the same message may have been stored meanwhile.
  if (held(state, envelope, id)) return duplicate();

  // A store that cannot be read now (the vault closed, the file unreadable)
  // is not an empty one: the message waits.
  auto keys = state.chat_keys_for(envelope.from);
  if (!keys) return fail(NotepadError::invalid(std::string(KEYS_NOT_READ) + keys.error().message), Kind::retry_later);

  std::optional<std::pair<std::string, ratchet::KeyPair>> matched;
  if (parts->header.prekey) matched = keys->prekey_matching(*parts->header.prekey);

  std::vector<std::string> candidates;
  if (matched) append_once(candidates, matched->first);
  for (const auto& [own, pair] : keys->prekeys) append_once(candidates, own);
  for (const std::string& own : state.own_names()) append_once(candidates, own);

  // The note about the sending device needs the sender's routing: with a
  // session or a prekey that may open the message, it is asked for now,
  // while the message is opened and its signature checked, for the name the
  // envelope came as (the one a good signature gives; another name is
  // resolved when it is judged).
  // So is that name's record, which a good signature names as its signer.
  std::shared_future<tl::expected<core::chat::Routing, core::profile::ProfileError>> routing;
  core::notepad::RecordLookup signer_record;
  if (matched || keys->sessions.contains(envelope.from) || keys->earlier.contains(envelope.from)) {
    if (auto started = ahead([client, options, name = envelope.from] {
          return core::chat::routing_for(*client, name, options);
        })) {
      routing = std::move(*started).share();
    }
    signer_record = record_ahead(client, envelope.from);
    // A stranger's message is judged by the price of the own name it opens
    // as: the likeliest one's is asked for meanwhile.
    if (!candidates.empty() && is_stranger(state, envelope.from)) {
      if (auto started = ahead([client, own = candidates.front()] {
            return core::paymail::price_of(*client, own).value_or(0);
          })) {
        opened.price = PriceAhead{candidates.front(), std::move(*started).share()};
      }
    }
  }
  const core::chat::DeviceNote note = [&](std::string_view name) {
    if (routing.valid() && name == envelope.from) return core::chat::endpoint_note(routing.get(), name, source);
    return core::chat::endpoint_note(*client, name, source, options);
  };

  std::optional<core::chat::ReceiveError> last;
  std::optional<OpenFailure> refused;
  // One kept session tried with every candidate (always on a copy, so that
  // a failed try changes nothing); true once it opened the message.
  const auto opens_with = [&](const ratchet::Session& kept) {
    for (const std::string& candidate : candidates) {
      ratchet::Session copy = kept;
      auto received = core::chat::receive_sealed(envelope.from, candidate, envelope.armored, source, *client, copy,
                                                 options, note, signer_record);
      if (received) {
        opened.received = std::move(*received);
        opened.session = std::move(copy);
        return true;
      }
      // A message of the chain this session reads now that it already read
      // is not to be opened again, nor to start another session. (Under a
      // new ratchet key the same refusal only says that the message does not
      // continue this session: a peer may have started a new one.)
      if (is_already_read(received.error()) && kept.receiving == parts->header.dh) {
        refused = duplicate().value();
        return false;
      }
      // The node did not answer: the message may open later, with the
      // session as it is now.
      if (outcome_of(received.error().error) == Kind::retry_later) {
        refused = OpenFailure{std::move(received.error().error), Kind::retry_later};
        return false;
      }
      last = std::move(received.error());
    }
    return false;
  };
  // The current session first, then the earlier ones, newest first.
  if (const auto stored = keys->sessions.find(envelope.from); stored != keys->sessions.end()) {
    if (opens_with(stored->second)) opened.with = OpenedWith::current;
    if (refused) return tl::unexpected(std::move(*refused));
  }
  if (const auto older = keys->earlier.find(envelope.from); !opened.session && older != keys->earlier.end()) {
    for (std::size_t i = 0; i < older->second.size() && !opened.session; ++i) {
      if (opens_with(older->second[i])) {
        opened.with = OpenedWith::earlier;
        opened.earlier_index = i;
      }
      if (refused) return tl::unexpected(std::move(*refused));
    }
  }

  if (!opened.session) {
    if (!matched) {
      // Nothing is reset: a session that opens nothing now may still open
      // the sender's next messages.
      auto failure = fail(last ? std::move(last->error) : NotepadError::invalid(std::string(NO_KEY_HELD)),
                          Kind::unreadable);
      failure.value().not_this_device = true;
      return failure;
    }
    auto fresh = ratchet::Session::accept(matched->second, parts->header);
    if (!fresh) return fail(NotepadError::invalid(fresh.error().display()), Kind::unreadable);
    // The header carries an ephemeral key, or accept had refused it.
    const AcceptedFirst first{*parts->header.prekey, *parts->header.ephemeral, parts->header.n};
    if (keys->was_accepted(first)) return fail(NotepadError::invalid(std::string(REPLAYED_FIRST)), Kind::unreadable);
    auto received = core::chat::receive_sealed(envelope.from, matched->first, envelope.armored, source, *client,
                                               *fresh, options, note, signer_record);
    if (!received) return fail(std::move(received.error().error), outcome_of(received.error().error));
    opened.received = std::move(*received);
    opened.session = std::move(*fresh);
    opened.with = OpenedWith::fresh;
    opened.first = first;
  }

  // Only a message its sender signed as the name it came from may decide
  // the session kept for that name.
  if (!opened.received.trust.is_verified()) {
    opened.session.reset();
    opened.first.reset();
  }
  // A session is with one device of the peer: the one that proved itself
  // in the handshake of a direct delivery. Mail from a hub names none, and
  // leaves what the session knew.
  if (opened.session && !source.starts_with("hub:")) opened.session->device = std::string(source);
  return opened;
}

// Whether the name an envelope came as is its sender's as far as the way it
// came can tell: mail from a hub (which took it only signed as that name),
// or a direct envelope from a device that the name lists in its profile.
bool came_as_its_sender(const NodeClient& client, const core::profile::ResolveOptions& options,
                        std::string_view name, std::string_view source) {
  if (source.starts_with(HUB_SOURCE)) return true;
  const auto routing = core::chat::routing_for(*client, name, options);
  return routing && std::find(routing->endpoints.begin(), routing->endpoints.end(), source) != routing->endpoints.end();
}

// This device's endpoint id: the running endpoint's, else the one the
// stored endpoint key gives; empty when neither is to be had.
std::string this_device(AppState& state) {
  if (const ChatHandle running = state.chat()) return running->endpoint_id();
  const auto key = state.chat_secret_key();
  if (!key) return {};
  return vorn::chat::secret_key_from_bytes(std::span<const std::uint8_t, 32>(key->data(), 32)).endpoint_id().to_string();
}

// Keeps what the opening left pending under the sender's name.
void settle(AppState& state, std::string_view sender, Opened& opened) {
  if (!opened.session && !opened.first) return;
  auto kept = state.with_chat_keys_for(sender, [&](ChatKeys& keys) {
    if (opened.session) keys.keep_session(sender, std::move(*opened.session), opened.with, opened.earlier_index);
    if (opened.first) keys.remember_accepted(*opened.first);
  });
  if (!kept) VORN_LOG_ERROR("vorn_lib::state", "cannot save chat keys err={}", kept.error().message);
}

}  // namespace

bool is_node_failure(const NotepadError& error) {
  return std::holds_alternative<NotepadError::NoSeed>(error.value) ||
         std::holds_alternative<NotepadError::Rpc>(error.value);
}

ReceiveOutcome keep_unopened(AppState& state, const NodeClient& client, const core::chat::Envelope& envelope,
                             std::string_view why, std::string_view source, bool asked) {
  const std::string name(util::trim(envelope.from));
  if (name.empty() || core::notepad::name_fault(name)) return ReceiveOutcome::of(Kind::unreadable);
  // The rules of every message hold: a blocked name is not heard, and an
  // unpaid stranger is not let in by a message that cannot be read.
  if (state.contacts().is_blocked(name)) return ReceiveOutcome::of(Kind::dropped);
  if (is_stranger(state, name) && price_for_strangers(state, client, std::nullopt).sats > 0) {
    return ReceiveOutcome::of(Kind::unpaid);
  }

  Message entry;
  entry.id = message_id(envelope);
  entry.from_me = false;
  entry.text = std::string(UNOPENED_TEXT);
  entry.at_ms = now_ms();
  entry.trust = core::chat::Trust::unverified(std::string(UNOPENED_TRUST));
  entry.sealed = core::armor::detect(envelope.armored) == core::armor::ArmorKind::Sealed;
  // A hub hands on the name it was given: nothing read proves it, so the
  // entry is filed under the hub it came through, not under that name.
  std::string filed = name;
  if (source.starts_with(HUB_SOURCE)) {
    filed = std::string(source);
    entry.note = fmt::format(fmt::runtime(UNOPENED_FROM_HUB), why, source.substr(HUB_SOURCE.size()), name);
    if (asked) *entry.note += fmt::format(fmt::runtime(UNOPENED_ASKED), name);
  } else {
    entry.note = fmt::format("{} Ask {} to send it again.", why, name);
  }

  bool added = false;
  auto kept = state.with_history([&](core::chat::History& history) {
    if (held(history, envelope, entry.id)) return;
    history.add(filed, entry);
    added = true;
  });
  if (!kept) {
    VORN_LOG_WARN(CHAT_RECEIVE_LOG_TARGET, "cannot keep an incoming message now err={} from={}", kept.error().message, name);
    return ReceiveOutcome::of(Kind::retry_later);
  }
  if (!added) return held_already(state);
  return ReceiveOutcome::stored(filed);
}

bool another_device_may_open(AppState& state, const NodeClient& client, const core::profile::ResolveOptions& options,
                             const core::chat::Envelope& envelope) {
  const std::vector<std::string> own = state.own_names();
  std::vector<std::string> names;
  if (const auto block = core::armor::parse(envelope.armored)) {
    if (const auto* sealed = std::get_if<core::armor::SealedMessage>(&*block); sealed != nullptr && sealed->to) {
      if (std::find(own.begin(), own.end(), *sealed->to) != own.end()) names.push_back(*sealed->to);
    }
  }
  if (names.empty()) names = own;
  const std::string self = this_device(state);
  for (const std::string& name : names) {
    const auto routing = core::chat::routing_for(*client, name, options);
    // A profile that cannot be read now cannot tell: the message waits.
    if (!routing || routing->unread) return true;
    for (const std::string& listed : routing->endpoints) {
      if (listed != self) return true;
    }
  }
  return false;
}

AskedPrice price_for_strangers(const AppState& state, const NodeClient& client,
                               const std::optional<std::string>& addressed,
                               const std::optional<PriceAhead>& ahead) {
  if (addressed && ahead && ahead->name == *addressed) return AskedPrice{*addressed, ahead->sats.get()};
  if (addressed) return AskedPrice{*addressed, core::paymail::price_of(*client, *addressed).value_or(0)};
  AskedPrice highest;
  for (const std::string& own : state.own_names()) {
    const std::uint64_t price = core::paymail::price_of(*client, own).value_or(0);
    if (price > highest.sats) highest = AskedPrice{own, price};
  }
  return highest;
}

std::optional<std::string> addressed_own_name(const AppState& state, const NodeClient& client,
                                              std::string_view armored) {
  const auto block = core::armor::parse(armored);
  if (!block) return std::nullopt;
  const auto* encrypted = std::get_if<core::armor::EncryptedMessage>(&*block);
  if (encrypted == nullptr) return std::nullopt;
  const auto key = bitnames::EncryptionPubKey::parse(util::trim(encrypted->key));
  if (!key) return std::nullopt;
  for (const std::string& own : state.own_names()) {
    const auto resolved = core::notepad::resolve(*client, own);
    if (resolved && resolved->record.encryption_pubkey && *resolved->record.encryption_pubkey == *key) return own;
  }
  return std::nullopt;
}

tl::expected<Opened, OpenFailure> open_incoming(AppState& state, const NodeClient& client,
                                                const core::profile::ResolveOptions& options,
                                                const vorn::chat::Incoming& incoming, std::string_view source) {
  const std::string id = message_id(incoming.envelope);
  if (held(state, incoming.envelope, id)) return duplicate();
  if (core::armor::detect(incoming.envelope.armored) == core::armor::ArmorKind::Sealed) {
    return open_sealed(state, client, options, incoming, source, id);
  }
  auto received = core::chat::receive(*client, options, incoming.envelope.from, incoming.envelope.armored, source);
  if (!received) return fail(std::move(received.error()), outcome_of(received.error()));
  Opened opened;
  opened.received = std::move(*received);
  opened.received.to.reset();
  opened.by_node = true;
  return opened;
}

ReceiveOutcome receive_envelope(AppState& state, const vorn::chat::Incoming& incoming, std::string_view source) {
  const core::chat::Envelope& envelope = incoming.envelope;
  // Without a node nothing can be opened now; the sender keeps it.
  const auto client = state.rpc();
  if (!client) return ReceiveOutcome::of(Kind::retry_later);
  const auto options = state.profile_settings().resolve_options();

  auto opened = open_incoming(state, *client, options, incoming, source);
  if (!opened) {
    if (opened.error().outcome == Kind::unreadable && opened.error().not_this_device) {
      // No key here opens it: a sending device is told so, and seals it
      // anew against the published prekey (or tries the user's other
      // devices, then a hub).
      if (!source.starts_with(HUB_SOURCE)) {
        VORN_LOG_DEBUG(CHAT_RECEIVE_LOG_TARGET, "no key opens a message from={} source={}", envelope.from, source);
        return ReceiveOutcome::of(Kind::no_session);
      }
      // Sealed for another device of the user's: left at the hub for the
      // device that holds its key.
      if (another_device_may_open(state, *client, options, envelope)) {
        VORN_LOG_DEBUG(CHAT_RECEIVE_LOG_TARGET, "left a message to another device from={} source={}", envelope.from,
                       source);
        return ReceiveOutcome::of(Kind::retry_later);
      }
      // For this device alone, or for one no longer listed: kept as an
      // entry, and asked of its sender again.
      VORN_LOG_WARN(CHAT_RECEIVE_LOG_TARGET, "could not read an incoming message err={} from={}",
                    opened.error().error.display(), envelope.from);
      const ReceiveOutcome kept =
          keep_unopened(state, *client, envelope, opened.error().error.display(), source, /*asked=*/true);
      if (kept.kind == Kind::stored) ask_again_later(state, envelope);
      return kept;
    }
    if (opened.error().outcome != Kind::duplicate) {
      VORN_LOG_WARN(CHAT_RECEIVE_LOG_TARGET, "could not read an incoming message err={} from={}", opened.error().error.display(),
                    envelope.from);
    }
    // The sender is told it arrived: what can never be opened is kept as
    // an entry saying so, not thrown away. Such an entry is filed under the
    // name the envelope came as and asks the user to act with that name
    // only when the way it came proves that name: any device may send an
    // envelope as anybody. From a device the name does not list, the sender
    // is told to leave it at a hub; what a hub hands on is filed under that
    // hub (a hub may give any name), see keep_unopened.
    if (opened.error().outcome == Kind::unreadable) {
      if (!came_as_its_sender(*client, options, util::trim(envelope.from), source)) {
        VORN_LOG_DEBUG(CHAT_RECEIVE_LOG_TARGET, "left an unopened message to the mailbox from={} device={}",
                       envelope.from, source);
        return ReceiveOutcome::of(Kind::retry_later);
      }
      return keep_unopened(state, *client, envelope, opened.error().error.display(), source);
    }
    if (opened.error().outcome == Kind::duplicate) return held_already(state);
    return ReceiveOutcome::of(opened.error().outcome);
  }
  Received& received = opened->received;
  const bool verified = received.trust.is_verified();

  // A request of the app's own to send messages again is answered, never
  // kept; only its signer's is honoured, and only for what was sent to them.
  if (const auto ids = asked_again(received.text)) {
    settle(state, envelope.from, *opened);
    opened->guard.reset();
    const auto own = opened->by_node ? addressed_own_name(state, *client, envelope.armored) : received.to;
    if (verified && own && !ids->empty()) send_again(state, *client, *own, received.from, *ids);
    return ReceiveOutcome::of(Kind::dropped);
  }
  // A message sent again keeps the id it was first sent with, in the place
  // of the entry kept for it when it could not be opened.
  std::optional<std::string> first_id;
  if (verified) {
    if (auto again = sent_again(received.text)) {
      first_id = std::move(again->first);
      received.text = std::move(again->second);
    }
  }

  Message message;
  message.id = first_id ? core::chat::MessageId(*first_id) : core::chat::MessageId(message_id(envelope));
  message.from_me = false;
  message.text = received.text;
  message.at_ms = now_ms();
  message.trust = received.trust;
  message.note = received.note;
  if (first_id) message.note = received.note ? *received.note + " " + std::string(CAME_AGAIN) : std::string(CAME_AGAIN);
  message.sealed = received.sealed;
  message.own = received.to;

  // Blocked: the name it is attributed to, or the one it arrived as.
  const auto book = state.contacts();
  if (book.is_blocked(util::trim(received.from)) || book.is_blocked(util::trim(envelope.from))) {
    VORN_LOG_DEBUG(CHAT_RECEIVE_LOG_TARGET, "dropped a message from a blocked name from={}", received.from);
    settle(state, envelope.from, *opened);
    return ReceiveOutcome::of(Kind::dropped);
  }

  // Contacts, allowances and the user's own messages make a name known only
  // when the message proves it comes from that name.
  const bool stranger = !verified || is_stranger(state, received.from);
  if (stranger) {
    const auto addressed = opened->by_node ? addressed_own_name(state, *client, envelope.armored) : received.to;
    const std::uint64_t price = price_for_strangers(state, *client, addressed, opened->price).sats;
    if (price > 0) {
      VORN_LOG_INFO(CHAT_RECEIVE_LOG_TARGET, "dropped an unpaid message from a stranger from={} to={}", received.from,
                     addressed.value_or(std::string()));
      settle(state, envelope.from, *opened);
      return ReceiveOutcome::of(Kind::unpaid);
    }
  }

  // An attached file is written only for a message about to be stored, and
  // taken back when it is not.
  // It is shown under the name it was saved as (before a number made that
  // name free); one not saved under its text with what a file's name loses
  // taken out.
  // A message that names the file sent with it takes that one alone, and
  // says so when none came; one that names none (from an older app) keeps
  // its file with a note that nothing ties the two.
  std::optional<SavedAttachment> saved;
  const std::optional<std::string_view> digest =
      received.attachment ? std::optional<std::string_view>(*received.attachment) : std::nullopt;
  if (envelope.attachment && !held(state, envelope, message.id) && !state.history_refusal()) {
    const auto sender = verified ? std::optional<std::string_view>(received.from) : std::nullopt;
    auto attached =
        save_attachment(state, received.from, *client, *envelope.attachment, sender, received.text, digest);
    if (attached) {
      message.file = core::files::display_path(attached->path);
      message.text = attached->name;
      if (!digest) message.note = joined_note(FILE_NOT_TIED, message.note);
      saved = std::move(*attached);
    } else if (attached.error().node_failed) {
      VORN_LOG_WARN(CHAT_RECEIVE_LOG_TARGET, "could not read an incoming message err={} from={}",
                    attached.error().note, envelope.from);
      return ReceiveOutcome::of(Kind::retry_later);
    } else {
      message.note = std::move(attached.error().note);
      message.text = shown_label(message.text);
    }
  } else if (envelope.attachment) {
    message.text = shown_label(message.text);
  } else if (digest) {
    message.text = shown_label(message.text);
    message.note = joined_note(FILE_DID_NOT_COME, message.note);
  }

  bool added = false;
  auto kept = state.with_history([&](core::chat::History& history) {
    if (held(history, envelope, message_id(envelope))) return;
    if (first_id && !take_place_of_entry(history, message.id, received.from)) return;
    history.add(received.from, message);
    added = true;
  });
  if (saved && (!kept || !added)) discard_attachment(*saved);
  if (!kept) {
    VORN_LOG_WARN(CHAT_RECEIVE_LOG_TARGET, "cannot keep an incoming message now err={} from={}", kept.error().message,
                  received.from);
    return ReceiveOutcome::of(Kind::retry_later);
  }
  if (!added) return held_already(state);
  settle(state, envelope.from, *opened);

  // A "once" allowance is spent by the message it let through.
  if (verified) {
    const auto allowed = book.allowed().find(util::trim(received.from));
    if (allowed != book.allowed().end() && allowed->second == core::identity::Allowance::once) {
      (void)state.update_contacts(
          [&](core::identity::AddressBook& contacts) { contacts.use_allowance(received.from); });
    }
  }
  return ReceiveOutcome::stored(received.from);
}

// ---- messages sent again --------------------------------------------------------------
//
// What a device collected from a hub and holds no key for is asked of its
// sender once more, and the sender's app seals it anew for the device that
// asks, when it really sent it to that name.

namespace {

constexpr std::size_t ID_DIGITS = 32;

bool is_message_id(std::string_view text) {
  return text.size() == ID_DIGITS &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What a device waits to ask, by (the sender, the own name it was for).
using Wanted = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

Wanted& wanted_of(const AppState& state, std::unique_lock<std::mutex>& lock) {
  // One list per device, that is per state (see failed_dials).
  static std::mutex mu;
  static std::map<const AppState*, Wanted> lists;
  lock = std::unique_lock(mu);
  return lists[&state];
}

// The own name a sealed message is addressed to, when it names one; else
// the first own name.
std::optional<std::string> addressed_to(const AppState& state, const core::chat::Envelope& envelope) {
  const std::vector<std::string> own = state.own_names();
  if (const auto block = core::armor::parse(envelope.armored)) {
    if (const auto* sealed = std::get_if<core::armor::SealedMessage>(&*block); sealed != nullptr && sealed->to) {
      if (std::find(own.begin(), own.end(), *sealed->to) != own.end()) return *sealed->to;
    }
  }
  if (own.empty()) return std::nullopt;
  return own.front();
}

// Whether `held` is the entry kept for a message of `sender`'s that could
// not be opened: filed under them, or under a hub that handed it on as theirs.
bool is_entry_of(const std::string& conversation, const Message& held, std::string_view sender) {
  if (held.from_me || held.text != UNOPENED_TEXT || held.trust.is_verified()) return false;
  if (conversation == sender) return true;
  return conversation.starts_with(HUB_SOURCE) && held.note &&
         held.note->find(fmt::format(" as a message from {},", sender)) != std::string::npos;
}

// Delivers a text of the app's own to `to`, sealed anew, not kept.
void deliver_anew(AppState& state, const NodeClient& client, const std::string& from, const std::string& to,
                  const std::string& text) {
  auto composed = compose_anew(state, client, from, to, text);
  if (!composed) {
    VORN_LOG_DEBUG(CHAT_RECEIVE_LOG_TARGET, "cannot seal a message anew err={} to={}", composed.error().message, to);
    return;
  }
  Outgoing outgoing;
  outgoing.from = from;
  outgoing.to = to;
  outgoing.armored = std::move(composed->armored);
  outgoing.text = text;
  outgoing.sealed = composed->sealed;
  outgoing.routing = std::move(composed->routing);
  outgoing.signing_key = std::move(composed->signing_key);
  outgoing.keep = false;
  if (auto sent = send_envelope(state, client, outgoing); !sent) {
    VORN_LOG_DEBUG(CHAT_RECEIVE_LOG_TARGET, "cannot deliver a message anew err={} to={}", sent.error().message, to);
  }
}

}  // namespace

void ask_again_later(const AppState& state, const core::chat::Envelope& envelope) {
  const std::string sender(util::trim(envelope.from));
  const auto own = addressed_to(state, envelope);
  if (sender.empty() || !own) return;
  std::unique_lock<std::mutex> lock;
  auto& ids = wanted_of(state, lock)[{sender, *own}];
  const std::string id = message_id(envelope);
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void ask_again(AppState& state, const NodeClient& client) {
  Wanted wanted;
  {
    std::unique_lock<std::mutex> lock;
    std::swap(wanted, wanted_of(state, lock));
  }
  for (const auto& [names, ids] : wanted) {
    std::string text(SEND_AGAIN);
    for (const std::string& id : ids) text += id + "\n";
    deliver_anew(state, client, names.second, names.first, text);
  }
}

std::optional<std::vector<std::string>> asked_again(std::string_view text) {
  if (!text.starts_with(SEND_AGAIN)) return std::nullopt;
  std::vector<std::string> ids;
  for (const std::string_view line : util::split_white_space(text.substr(SEND_AGAIN.size()))) {
    if (is_message_id(line) && std::find(ids.begin(), ids.end(), line) == ids.end()) ids.emplace_back(line);
  }
  return ids;
}

void send_again(AppState& state, const NodeClient& client, const std::string& own, const std::string& asker,
                const std::vector<std::string>& ids) {
  // Only what this device sent that name, and only a text: a forged
  // request names nothing that was sent to the one asking.
  std::vector<Message> again;
  state.read_history([&](const core::chat::History& history) {
    for (const Message& held : history.messages(asker)) {
      if (!held.from_me || held.file) continue;
      if (std::find(ids.begin(), ids.end(), held.id.str()) != ids.end()) again.push_back(held);
    }
  });
  for (const Message& message : again) {
    deliver_anew(state, client, own, asker, fmt::format("{}{}\n{}", SENT_AGAIN, message.id.str(), message.text));
  }
}

std::optional<std::pair<std::string, std::string>> sent_again(std::string_view text) {
  if (!text.starts_with(SENT_AGAIN)) return std::nullopt;
  const std::string_view rest = text.substr(SENT_AGAIN.size());
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos || !is_message_id(rest.substr(0, end))) return std::nullopt;
  return std::pair{std::string(rest.substr(0, end)), std::string(rest.substr(end + 1))};
}

bool take_place_of_entry(core::chat::History& history, const core::chat::MessageId& id, std::string_view sender) {
  for (const auto& [name, conversation] : history.conversations()) {
    const auto found = std::find_if(conversation.messages.begin(), conversation.messages.end(),
                                    [&](const Message& held) { return held.id == id; });
    if (found == conversation.messages.end()) continue;
    if (!is_entry_of(name, *found, sender)) return false;
    // The entry goes; the rest of its conversation stays as it was.
    const std::string filed = name;
    core::chat::Conversation rest = conversation;
    std::erase_if(rest.messages, [&](const Message& held) { return held.id == id; });
    (void)history.forget(filed);
    for (Message& held : rest.messages) history.add(filed, std::move(held));
    if (rest.unread == 0) history.mark_read(filed);
    VORN_LOG_DEBUG(CHAT_RECEIVE_LOG_TARGET, "a message sent again took the place of its entry from={} filed={}", sender,
                   filed);
    return true;
  }
  return true;
}

}  // namespace vorn::app::commands::chat
