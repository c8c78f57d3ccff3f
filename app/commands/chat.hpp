#pragma once

// The chat commands and the chat service's routines that the background
// tasks and the endpoint's start call.
//
// One name on several devices. A name's profile may list up to four devices
// (endpoints, the one that published last first) but only one prekey, that
// of the device that published last. Each device keeps its own prekeys and
// ratchet sessions, so a sealed message opens on one device only: the one
// whose session or prekey it was sealed with. The rules that keep every
// such message readable somewhere, and the user told where:
//   1. A session remembers the peer's device it is with (Session::device):
//      for a session started against a published prekey, the device the
//      profile lists first; for one kept from a direct delivery, the device
//      that proved itself in its handshake. Mail from a hub leaves it as it
//      was.
//   2. A sender delivers to that device first, when the profile lists it,
//      then to the other listed devices in their order, then to a hub.
//   3. A device that holds no session and no prekey that opens a sealed
//      message does not take it. A direct delivery is answered "no
//      session": the sender seals it anew for that device, once (with an
//      earlier session with it, or a new one against the published prekey
//      when that is the device's own), unless a device of theirs tried
//      before it answered, and else tries the next device and then a hub.
//      A mailbox item, while the own name it is for lists another device
//      (or its profile cannot be read now), is not acknowledged, so it
//      stays at the hub for the device that holds its key (until the hub's
//      retention ends). A device the name alone lists keeps an entry saying
//      that it could not be opened and asks the name it came as to send it
//      again (ask_again); what comes again takes the entry's place.
//   4. Node-encrypted messages open on every device of the wallet.
//   5. Publishing from a device puts it first and its prekey in the
//      profile: conversations that start from then on come to it, and the
//      other devices listed keep those they have. The answer says so
//      ("devices_note", with "other_devices") whenever other devices stay
//      listed, and the Chat page shows it and offers "Only this device"
//      (onlyThisDevice), which lists this device alone.
//
// Endpoint publishing (chat_endpoint.cpp): `chat_publish_endpoint` writes this
// device's endpoint id, the user's hubs and the name's prekey into the name's
// profile document and publishes it through the hosted resolver;
// `chat_endpoint_published` tells whether the published profile lists this
// device; announce_endpoint sends the device's signed endpoint record to the
// user's hubs.
//
// Allowances, settings and hubs (chat.cpp): `chat_allow`, `chat_disallow`,
// `save_chat_settings` and `hub_info`.
//
// Sending (chat_send.cpp): `chat_send` refuses what must not go out, seals
// the text for the recipient (the ratchet when they publish a prekey, else
// the node's encryption) and delivers the envelope directly or through a
// mailbox hub; the sent message is stored once it was delivered, or, when a
// hub did not answer in time, as not confirmed with its envelope, which
// `chat_send` with "again" sends once more as it is.
//
// Files (chat_file.cpp): `chat_send_file` sends a small file as the
// attachment of a message whose text is the file's name; save_attachment
// files a received one under the attachments folder.
//
// Receiving (chat_receive.cpp): receive_envelope opens one incoming envelope
// (open_incoming), judges and filters it, stores the message and tells the
// endpoint what became of it.
//
// Collecting (chat_collect.cpp): collect_mail fetches what waits in the
// user's mailboxes at the user's hubs, receives each item and acknowledges
// at the hub only what was settled for good; `chat_collect` runs it by hand.
//
// No lock of the state is held while the node, a resolver, a hub or a peer is
// contacted; sealing holds the conversation guard of the recipient, opening
// a sealed message that of its sender.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "app/dispatch/command_registry.hpp"
#include "app/runtime/chat_start.hpp"
#include "app/runtime/thread_pool.hpp"
#include "app/state/chat_keys.hpp"
#include "app/state/conversation_locks.hpp"
#include "app/state/node_client.hpp"
#include "app/state/state.hpp"
#include "chat/inbox.hpp"
#include "chat/p2p/address.hpp"
#include "core/chat/envelope.hpp"
#include "core/chat/history.hpp"
#include "core/chat/routing.hpp"
#include "core/chat/sealed.hpp"
#include "core/notepad/error.hpp"
#include "core/notepad/signing.hpp"
#include "core/profile/resolve.hpp"
#include "core/ratchet/session.hpp"
#include "core/hub/records.hpp"
#include "core/profile/publication.hpp"
#include "util/bytes.hpp"

namespace vorn::app::commands {

void register_chat(Registry& registry);

namespace chat {

// ---- texts ------------------------------------------------------------------------

inline constexpr std::string_view OFFLINE = "Peer-to-peer networking hasn't started yet.";
inline constexpr std::string_view NO_RESOLVER =
    "Set a hosted resolver under Settings → Public profiles first, so people can find your endpoint.";
// The lead of a prekey or session that could not be stored.
inline constexpr std::string_view CANNOT_SAVE_CHAT_KEYS = "cannot save chat keys: ";

// The refusal of a command whose chat keys could not be saved.
inline CommandError cannot_save_chat_keys(std::string_view reason) {
  return CommandError::internal(std::string(CANNOT_SAVE_CHAT_KEYS) + std::string(reason));
}
// Why a vault without a key cannot keep chat keys.
inline constexpr std::string_view NO_VAULT_KEY =
    "the keychain gave Vorn no vault key, so nothing can be kept on this device";
inline constexpr std::string_view WRITE_SOMETHING = "Write something first.";
inline constexpr std::string_view NOT_STARTED = "peer-to-peer networking hasn't started yet";
inline constexpr std::string_view NO_HUB = "there is no hub to leave it with (add one under Settings → Chat)";
inline constexpr std::string_view NOWHERE = "nowhere to send it";

// ---- endpoint publishing ----------------------------------------------------------

// The body of `chat_publish_endpoint`: the publication job of the name's
// profile with this device's endpoint, the user's hubs and the name's
// prekey. The prekey is stored before anything is published; a prekey that
// cannot be stored is never published. `others`, when given, hears the
// endpoints of the name's other devices that the published profile still
// lists (none with `only_this_device`).
CommandResult<core::profile::ProfilePublish> publish_endpoint_for(AppState& state, const std::string& name,
                                                                  bool only_this_device,
                                                                  std::vector<std::string>* others = nullptr);

// What `chat_publish_endpoint` adds to its answer, as "devices_note", when
// the profile still lists other devices of the name (then also
// "other_devices", their endpoint ids): the name and how many they are.
std::string other_devices_note(std::string_view name, std::size_t others);

// The body of `chat_endpoint_published`.
CommandResult<bool> endpoint_published(AppState& state, const std::string& name);

// Sends a freshly signed record of the running endpoint to every hub of the
// chat settings, one after another, and gives how many took it. The record
// is signed with the key the endpoint runs with; nothing is read from or
// written to chat-key.vault. Never fails: each hub's failure is logged at
// debug level. Before that it hands the endpoint the own relay list
// (own_relays) and, when the list names relays but none is up yet, waits a
// moment for the home relay so that the record can name it.
std::size_t announce_endpoint(AppState& state);

// The own relays: the relay URLs that the hubs of the chat settings announce
// in their self-description, in the order of the hub list, then those of
// VORN_RELAYS (comma-separated); each once. A hub that does not answer, and
// a URL that is not vorn-relay://host:port, are skipped (logged at debug
// level). Empty: peers behind NAT are reached through mailboxes.
std::vector<vorn::chat::p2p::RelayUrl> own_relays(AppState& state);

// ---- hubs -------------------------------------------------------------------------

// The body of `hub_info`: the hub's description of itself. An address that is
// no usable hub address is kind config; every failure of the call is kind
// unreachable.
CommandResult<core::hub::HubInfo> hub_info(std::string_view url);

// ---- sending ----------------------------------------------------------------------

// The body of `chat_send`. With `again`, the id of a message of the
// conversation with `to` that is kept as not confirmed (Message::unconfirmed):
// that message's kept envelope goes out once more, as it is, so that the
// recipient, who keeps one message per id, keeps it once; `from` and `text`
// must be the kept message's. Delivered, the message takes its place with
// the note of the way that took it. A message already confirmed is given as
// it stands.
CommandResult<core::chat::Message> send_message(AppState& state, std::string_view from, std::string_view to,
                                                std::string_view text,
                                                std::optional<std::string_view> again = std::nullopt);

// The note of a message kept as not confirmed: the hub that did not answer.
inline constexpr std::string_view NOT_CONFIRMED =
    "not confirmed: {} didn't answer in time, so it may be waiting there or not; send it again to make sure";
// The refusal of a message to send again that is not kept for it.
inline constexpr std::string_view NOTHING_TO_SEND_AGAIN = "That message isn't kept to be sent again.";

// Kind blocked when the address book blocks the name.
CommandResult<void> refuse_if_blocked(const AppState& state, std::string_view name);

// Kind payment_required with {"name", "price_sats"}: "{name} asks {price}
// sats from people they haven't talked to. …".
CommandError payment_required(std::string_view name, std::uint64_t price);

// Kind payment_required (with {"name", "price_sats"}) when the name charges
// on chain and is a stranger to the user. A price that cannot be learned
// never refuses. `record` gives the name's record.
CommandResult<void> refuse_if_unpaid(const AppState& state, std::string_view name,
                                     const core::notepad::RecordLookup& record);

// A name that is no saved contact (exact name), holds no allowance (trimmed
// name) and has sent the user no stored message the user could verify. The
// receive path uses it for senders, where contacts, allowances and what the
// user sent them make a name known; see the definition.
bool is_stranger(const AppState& state, std::string_view name);

// The sender's side: a name is known only by a verified message received
// from it, so that nobody gets past a price by what the user's own data says
// about them alone.
bool is_stranger_to_write_to(const AppState& state, std::string_view name);

// Moves the device that the kept session with `to` is with to the front of
// the routing's endpoints, when the routing lists it; nothing else changes.
void put_session_device_first(const AppState& state, std::string_view to, core::chat::Routing& routing);

// The armored text of a message and whether it went through the ratchet,
// with the recipient's routing as resolved for it (none when that failed).
struct Composed {
  std::string armored;
  bool sealed = false;
  std::optional<core::chat::Routing> routing{};
  // The key of the sender's record that the text was signed with, when it
  // was read for this message.
  std::optional<bitnames::VerifyingKey> signing_key{};
};

// Signs the text as `from` and seals it for `to`: with the conversation's
// ratchet session when `to` publishes a usable prekey, else encrypted by the
// node to their on-chain key. The advanced session is stored before the
// block is given out; one that cannot be stored fails the call.
// `routed`, when given, hears the routing as soon as it is resolved, before
// the text is sealed. `attachment`, when given, is the digest of the file
// sent with the text (attachment_digest), named by the signed block inside
// the seal. `recipient_record`, when given, gives the record of `to`.
using Routed = std::function<void(const core::chat::Routing&)>;
CommandResult<Composed> compose_for(AppState& state, const NodeClient& client, std::string_view from,
                                    std::string_view to, std::string_view text, const Routed& routed = {},
                                    std::optional<std::string_view> attachment = std::nullopt,
                                    const core::notepad::RecordLookup& recipient_record = {});

// Seals the text for `device` of `to` (none: the one whose prekey they
// publish now), as a device of theirs that holds no key for the kept
// session asks: with an earlier session with that device, else with a new
// one against the published prekey when it is that device's. The session
// used becomes the current one; the one kept before stays among the
// earlier ones. The routing comes with it; `attachment` is as compose_for's.
// Kind invalid_input when there is no way to seal for that device.
CommandResult<Composed> compose_anew(AppState& state, const NodeClient& client, std::string_view from,
                                     std::string_view to, std::string_view text,
                                     const std::optional<std::string>& device = std::nullopt,
                                     std::optional<std::string_view> attachment = std::nullopt);

// Runs `look_up` on a worker of the pool of look-ups made ahead of their
// need, kept for the process: a thread started for each message would cost
// more than the look-up saves. None when no worker takes it. A look-up
// whose answer is no longer wanted ends on its own, within its time-outs.
runtime::ThreadPool& look_ahead_pool();
template <class F>
std::optional<std::future<std::invoke_result_t<F&>>> ahead(F look_up) {
  std::packaged_task<std::invoke_result_t<F&>()> task(std::move(look_up));
  auto answer = task.get_future();
  if (!look_ahead_pool().submit(std::move(task))) return std::nullopt;
  return answer;
}

// The record of `name`, asked for ahead: a RecordLookup that gives it for
// that name (waiting for it) and resolves any other name when asked.
core::notepad::RecordLookup record_ahead(const NodeClient& client, std::string name);

// Records as one command reads them: each name's read when first asked for
// and kept once read, so that the uses of one moment share one read; a read
// that failed is made again when asked for again.
core::notepad::RecordLookup record_kept(const NodeClient& client);

// The address of a routing's first endpoint, asked of the hubs (as
// dial_addr asks them) ahead, while the message is signed, sealed and its
// session stored, so that a direct send does not wait for the hub after.
struct EarlyDial {
  std::string endpoint_id;
  std::future<tl::expected<vorn::chat::p2p::EndpointAddr, std::string>> addr;
};
// None when nothing would be dialled: no endpoint listed, or the user's own
// endpoint not running.
std::shared_ptr<EarlyDial> dial_early(const AppState& state, const core::chat::Routing& routing);

// What a delivery carries besides the envelope's text.
struct Outgoing {
  std::string from;
  std::string to;
  std::string armored;
  std::string text;                       // kept in the history
  std::optional<std::string> attachment;  // carried in the envelope
  // The digest the sealed text names for it (attachment_digest), for
  // sealing the text anew.
  std::optional<std::string> attachment_digest;
  std::optional<std::string> file;        // kept in the history
  bool sealed = false;
  // The recipient's routing, when this send already resolved it (the one
  // compose_for gave); else it is resolved for the delivery.
  std::optional<core::chat::Routing> routing;
  // The address of its first endpoint, when dial_early looked it up.
  std::shared_ptr<EarlyDial> early;
  // What compose_for gave of the sender's signing key: a hub deposit is
  // signed with it.
  std::optional<bitnames::VerifyingKey> signing_key;
  // The kept envelope's send time, when a message not confirmed goes again:
  // the envelope is that one, and the message replaces the one kept.
  std::optional<std::uint64_t> again_sent_at_ms;
  // Kept in the history once delivered (and the sender remembered as an
  // own name); a message of the app's own (a request to send messages
  // again, one sent again) is not.
  bool keep = true;
};

// Delivers the envelope directly to one of the recipient's endpoints, else
// (mailbox on) to the first hub that takes it, then stores the sent message
// and gives it. When no way took it but a hub did not answer in time, the
// hub may hold it: the message is stored and given all the same, as not
// confirmed (NOT_CONFIRMED, with its envelope kept). Kind chat_undelivered
// when every way refused: with the first hub's reason once the mailbox was
// tried (a full mailbox first), else with the first direct reason. A device
// that answers that no key of its opens a sealed message gets it sealed anew
// (compose_anew) once, as rule 3 says, unless the envelope is a kept one
// going again (its id must stay); the message stored is the one delivered.
CommandResult<core::chat::Message> send_envelope(AppState& state, const NodeClient& client, const Outgoing& outgoing);

// A hub of the list: its address as written, and whether it came from the
// recipient's data (then the private-address rule applies to it).
struct ListedHub {
  std::string address;
  bool from_others = false;
};

// The address to dial for an endpoint id: the first hub's record that
// verifies, else the bare id; or the reason.
tl::expected<vorn::chat::p2p::EndpointAddr, std::string> dial_addr(const std::vector<ListedHub>& hubs,
                                                                   std::string_view endpoint_id,
                                                                   bool allow_private);

// Leaves the envelope at the first hub that takes it: that hub's address as
// written, or every hub's reason in order (a full mailbox's first).
// `unanswered`, when given, hears the address of the first hub that did not
// answer in time, which may hold the envelope all the same. `signing_key`
// is as Hub::deposit's.
tl::expected<std::string, std::vector<std::string>> mail(const NodeClient& client, const std::vector<ListedHub>& hubs,
                                                         std::string_view recipient,
                                                         const core::chat::Envelope& envelope, bool allow_private,
                                                         std::optional<std::string>* unanswered = nullptr,
                                                         const std::optional<bitnames::VerifyingKey>& signing_key = {});

// How long a direct dial that reached nobody is remembered: the messages
// that follow to that endpoint go on to the relay or the mailbox at once,
// and only after this is it dialled again.
inline constexpr std::chrono::milliseconds FAILED_DIAL_MEMORY{60'000};

// The dials a device made lately that reached nobody (by the endpoint and
// the addresses dialled), each with the reason it gave. Safe to use from
// any thread.
class FailedDials {
 public:
  explicit FailedDials(std::chrono::milliseconds span = FAILED_DIAL_MEMORY) : span_(span) {}
  // The reason of the dial to `endpoint` that failed less than the span
  // before `now_ms`; none when there was none or it is older.
  std::optional<std::string> recent(std::string_view endpoint, std::uint64_t now_ms) const;
  void failed(std::string_view endpoint, std::string reason, std::uint64_t now_ms);
  void reached(std::string_view endpoint);

 private:
  struct Failure {
    std::uint64_t at_ms = 0;
    std::string reason;
  };
  std::chrono::milliseconds span_;
  mutable std::mutex mu_;
  std::map<std::string, Failure, std::less<>> failures_;
};

// The failed dials of the device whose state this is.
FailedDials& failed_dials(const AppState& state);

// Kind chat_undelivered: "Couldn't get that to {name}: {first reason}".
CommandError undelivered(std::string_view name, const std::vector<std::string>& reasons);

// The id of a chat message carried in `envelope`, on both sides: 32
// lowercase hex digits of the BLAKE3 digest of the armored text's length (8
// bytes, big-endian), the armored text and the attachment (nothing when
// there is none). Sealed and encrypted texts are never made twice, so one id
// is one message, whatever send time an envelope carrying it claims.
std::string message_id(const core::chat::Envelope& envelope);
// The id older versions gave the same envelope: the decimal send time, '-',
// and the hub's envelope id (core::hub::envelope_id). Only a history that
// holds ids of that form (History::holds_timed_ids) can hold one.
std::string older_message_id(const core::chat::Envelope& envelope);

// ---- files ------------------------------------------------------------------------

// The largest file sent inside a message: 150 KiB.
inline constexpr std::uint64_t MAX_CHAT_FILE_BYTES = 153'600;
// The longest name (in bytes) that a received file or a sender's folder gets.
inline constexpr std::size_t MAX_ATTACHMENT_NAME_BYTES = 120;
// The note of a received message whose attachment could not be saved.
inline constexpr std::string_view ATTACHMENT_NOT_OPENED = "an attached file could not be opened: ";
// The note of a received message whose attachment is not its sender's, and
// the reasons that follow it.
inline constexpr std::string_view ATTACHMENT_REFUSED = "the attached file was refused: ";
inline constexpr std::string_view FILE_OF_UNVERIFIED =
    "the message isn't verified, so nothing shows that the file is its sender's";
inline constexpr std::string_view FILE_UNSIGNED = "the file isn't signed by {}";
inline constexpr std::string_view FILE_SIGNED_BY_OTHER = "the file is signed by {}, not by {}";
inline constexpr std::string_view FILE_SIGNATURE_BAD = "the file's signature by {} doesn't check out";
inline constexpr std::string_view FILE_NAME_OTHER = "the file is named {}, not as the message says";
inline constexpr std::string_view FILE_NOT_SENT_WITH = "it isn't the file that was sent with this message";
// The note of a kept file whose message names no file (a sender's older
// app): nothing shows it is the one sent with it.
inline constexpr std::string_view FILE_NOT_TIED =
    "the message doesn't say which file was sent with it, so this may be an earlier file of theirs with the same "
    "name";
// The note of a message that says a file was sent with it, which came
// without one.
inline constexpr std::string_view FILE_DID_NOT_COME = "a file was sent with this message, but it did not come";

// The digest a message names the container sent with it by: its BLAKE3
// hash in lowercase hex.
std::string attachment_digest(util::ByteView container);

// The body of `chat_send_file`: the file at `path` (at most
// MAX_CHAT_FILE_BYTES) encrypted to the recipient's on-chain key and signed
// by the sender, attached to a message whose text is the file's name. The
// refusals and their order are those of send_message, then the file is read.
CommandResult<core::chat::Message> send_file(AppState& state, std::string_view from, std::string_view to,
                                             std::string_view path);

// A received file on disk.
struct SavedAttachment {
  std::filesystem::path path;                        // the file written
  std::string name;                                  // its name before a number made it free
  std::optional<std::filesystem::path> made_folder;  // the sender's folder, when this save made it
};

// Why a received attachment was not saved: the message's note, and whether
// a node call failed (then nothing is known about the file, and the message
// is to come again).
struct AttachmentFailure {
  std::string note;
  bool node_failed = false;
};

// Opens a received attachment through the node and writes its content into
// a new file (mode 0600) of the sender's folder (0700) under the attachments
// folder; both names are cleaned to one component of at most
// MAX_ATTACHMENT_NAME_BYTES. Nothing is replaced: a taken name gets the next
// free numbered one. A file is taken only from the message's verified sender
// (`verified`, none when the message is not verified): its container must be
// signed by that name, its content match the signature, and its name be the
// message's `text` (the file's name, as the sender's app writes it), both
// cleaned alike, and, when the message names the digest of the container
// sent with it (`digest`), be that container. Else it is refused
// (ATTACHMENT_REFUSED) and nothing is written.
tl::expected<SavedAttachment, AttachmentFailure> save_attachment(AppState& state, std::string_view sender,
                                                                 const NodeClient& client, std::string_view attachment,
                                                                 std::optional<std::string_view> verified,
                                                                 std::string_view text,
                                                                 std::optional<std::string_view> digest = std::nullopt);

// The text of a message whose attachment was not saved, as it is shown: the
// characters that turn the direction of the text around and the control
// characters (but line breaks and tabs) taken out, as a file's name loses
// them.
std::string shown_label(std::string_view text);

// Whether a failure of opening is a node call that failed (no answer, or an
// error answer of the node's own), which says nothing about the message.
bool is_node_failure(const core::notepad::NotepadError& error);

// Takes back a saved attachment whose message is not kept.
void discard_attachment(const SavedAttachment& saved);

// ---- receiving --------------------------------------------------------------------

inline constexpr std::string_view NO_KEY_HELD = "This message was sealed to a key this wallet doesn't hold.";
inline constexpr std::string_view REPLAYED_FIRST =
    "That message would start a conversation again that was already started with it, so it was not opened.";

// The entry kept for a message that can never be opened here: its text,
// and the reason of its verdict; its note says why and what to do.
inline constexpr std::string_view UNOPENED_TEXT = "This message could not be opened.";
inline constexpr std::string_view UNOPENED_TRUST = "it could not be opened";

// How collected mail names where it came from: "hub:{address as listed}".
inline constexpr std::string_view HUB_SOURCE = "hub:";
// The note of an entry that a hub handed on: why, the hub's address, the
// name it came as.
inline constexpr std::string_view UNOPENED_FROM_HUB =
    "{} It came through {} as a message from {}, which the hub can't prove, so it is kept here and not with that "
    "name.";
// Added to it when the sender's app is asked to send the message again.
inline constexpr std::string_view UNOPENED_ASKED = " Vorn has asked {} to send it again.";

// Keeps an entry for a message that can never be opened (`why`), so that
// nothing sent to the user disappears without a word: unless the name the
// envelope came as is blocked or an unpaid stranger (then dropped), or the
// entry is held already (duplicate). It is filed in the conversation of
// that name when it came directly (`source` an endpoint id), and in the
// conversation named by `source` ("hub:{address}") when a hub handed it on,
// since a hub may give any name. The entry is unverified and counts as
// unread.
// `asked`: its sender is asked to send it again (ask_again_later), which
// its note says.
ReceiveOutcome keep_unopened(AppState& state, const NodeClient& client, const core::chat::Envelope& envelope,
                             std::string_view why, std::string_view source, bool asked = false);

// Why an incoming message gave no message to keep, and what that means for
// its sender: duplicate, unreadable or retry_later.
struct OpenFailure {
  core::notepad::NotepadError error;
  ReceiveOutcome::Kind outcome = ReceiveOutcome::Kind::unreadable;
  // A sealed message that no session and no prekey of this device fits:
  // another device of the name it is for may hold its key.
  bool not_this_device = false;
};

// Whether a device other than this one may open a sealed envelope that
// this one holds no key for: the own name it is addressed to (its To
// header, else every own name) lists another endpoint in its profile, or
// that profile cannot be read now. This device's id is that of its running
// endpoint, else the one its endpoint key gives.
bool another_device_may_open(AppState& state, const NodeClient& client, const core::profile::ResolveOptions& options,
                             const core::chat::Envelope& envelope);

// The price an own name asks of strangers (price_of, none when it cannot be
// learned), asked for ahead of its need.
struct PriceAhead {
  std::string name;
  std::shared_future<std::uint64_t> sats;
};

// An opened message and what is kept only once it is settled (stored or
// dropped by rule): a sealed message holds its sender's conversation guard
// until then, and brings the session that opened it (only when the verdict
// is verified) and, for a session it started, its first message.
struct Opened {
  // For the node's way `to` stays absent: the To header is the sender's to
  // write, and the own name addressed is learned from the block's Key header
  // (addressed_own_name) only where it matters.
  core::chat::Received received;
  bool by_node = false;
  std::optional<ConversationLocks::Guard> guard;
  std::optional<core::ratchet::Session> session;
  // Which kept session opened it (with the index of an earlier one).
  OpenedWith with = OpenedWith::current;
  std::size_t earlier_index = 0;
  std::optional<AcceptedFirst> first;
  // For a sender who is a stranger, the price of the own name the message
  // was likeliest to open as, asked for while it was opened.
  std::optional<PriceAhead> price;
};

// Opens the envelope's armored text: a SEALED MESSAGE with the sender's
// stored session or a session the sender started against an own prekey
// (the sealed way holds the sender's guard), anything else through the
// node's decryption. Nothing is stored here; see Opened. A message whose id
// the history holds is a duplicate before anything is opened.
tl::expected<Opened, OpenFailure> open_incoming(AppState& state, const NodeClient& client,
                                                const core::profile::ResolveOptions& options,
                                                const vorn::chat::Incoming& incoming, std::string_view source);

// The own name a node-encrypted armored text was encrypted to: the one of
// the book of own names whose current encryption key its Key header names.
// Asks the node for each own name.
std::optional<std::string> addressed_own_name(const AppState& state, const NodeClient& client,
                                              std::string_view armored);

// What writing to the user costs a stranger: the price of the own name
// addressed, or, when it is not known, the highest price of the own names
// (the first of them that asks it). Prices that cannot be learned count as
// none: then sats is 0 and, without an addressed name, name is empty.
// `ahead`, when it is for the addressed name, gives that name's price.
struct AskedPrice {
  std::string name;
  std::uint64_t sats = 0;
};
AskedPrice price_for_strangers(const AppState& state, const NodeClient& client,
                               const std::optional<std::string>& addressed,
                               const std::optional<PriceAhead>& ahead = std::nullopt);

// Takes one envelope from arrival to the history: opens it, drops it when
// the sender is blocked or an unpaid stranger, spends a "once" allowance and
// stores the message under the name it is attributed to. `source` is the
// sending device's endpoint id, or "hub:{address}" for collected mail. What
// can never be opened is kept as an entry (keep_unopened) when it came from a
// hub or from a device that the name it came as lists; from any other
// device it is to be retried (its sender leaves it at a hub instead). A
// sealed message that no key here opens is no_session when it came
// directly, and kept and asked for again (ask_again_later) when a hub
// handed it on and no other device of the user's is listed. A request to
// send messages again is answered (send_again) and kept nowhere; a message
// sent again is stored under the id it was first sent with, in the place
// of its entry (take_place_of_entry).
// Never fails: every failure is an outcome (logged as such).
ReceiveOutcome receive_envelope(AppState& state, const vorn::chat::Incoming& incoming, std::string_view source);

// ---- messages sent again ----------------------------------------------------------

// The lead of a signed text that asks its recipient to send again the
// messages whose ids follow it (one a line), and of one that carries a
// message sent again: its id, a line break, then its text. Only the app
// writes them; the history keeps neither.
inline constexpr std::string_view SEND_AGAIN = "\x1e" "send again\n";
inline constexpr std::string_view SENT_AGAIN = "\x1e" "sent again ";

// Notes that the message in `envelope`, collected from a hub and kept as an
// entry (no key here opens it), is to be asked of the name it came as; the
// own name asking is the one it is sealed to. ask_again sends what was
// noted: one request to each name for each own name, sealed anew for them
// and not kept in the history.
void ask_again_later(const AppState& state, const core::chat::Envelope& envelope);
void ask_again(AppState& state, const NodeClient& client);

// The ids a request asks for (valid ones, each once), or none when the text
// is no request.
std::optional<std::vector<std::string>> asked_again(std::string_view text);
// Sends `asker` again, from the own name `own` and sealed anew, the messages
// of the conversation with them that this device sent and whose ids are
// among `ids`, text ones only; nothing else is sent.
void send_again(AppState& state, const NodeClient& client, const std::string& own, const std::string& asker,
                const std::vector<std::string>& ids);

// The id and the text of a message sent again, or none.
std::optional<std::pair<std::string, std::string>> sent_again(std::string_view text);
// Takes out of the history the entry kept for the message `id` of
// `sender` (keep_unopened), wherever it was filed, so that the message
// itself can be kept in its place. False when the history holds that id as
// anything else (the message is already held).
bool take_place_of_entry(core::chat::History& history, const core::chat::MessageId& id, std::string_view sender);

// ---- collecting hub mail ----------------------------------------------------------

// A reply of a hub's mailbox fetch whose items' JSON adds up to more than
// this came back capped (a hub hands out at most 16 MiB of items per fetch,
// and this leaves room for one more envelope): more may wait behind it.
inline constexpr std::size_t CAPPED_FETCH_BYTES = 15 * 1024 * 1024;
// How often one run fetches one mailbox at one hub, at most.
inline constexpr std::size_t MAX_FETCHES_PER_MAILBOX = 8;

// Whether collected mail can be kept now: the keychain is open, the app is
// unlocked, chat.vault can be saved over (it did not fail to read) and the
// vault has a key to write it with. Mail is only collected then, since an
// acknowledged item is deleted at the hub.
bool mail_can_be_stored(const AppState& state);

// The names the user's mail waits under: the own names (in the order
// AppState::own_names gives them), then "hash:{hex}" for each name the
// wallet holds that is not an own name, in the order of the wallet's
// outputs; neighbouring repeats removed. A wallet that cannot be read adds
// nothing.
std::vector<std::string> own_mailboxes(const AppState& state, const NodeClient& client);

// Collects hub mail: every mailbox at every hub of the chat settings (a hub
// listed twice is asked twice), one after another, then asks again for
// what no key here opened (ask_again); each item goes through
// receive_envelope with the source "hub:{address as listed}". Only the items
// whose outcome is settled (stored, duplicate, dropped by rule, unreadable
// for good) are acknowledged, once per fetch and after chat.vault was
// written; an item to retry stays at the hub for the next run. A capped
// reply whose items were all acknowledged is followed by another fetch of
// that mailbox, up to MAX_FETCHES_PER_MAILBOX.
//
// Nothing is collected (and nobody contacted) while mail cannot be stored,
// with the mailbox switch off, without a hub, a node client or a mailbox.
// Runs of it follow each other (AppState::mail_collection_guard). Gives the
// names of the conversations that got a new message, each once, in the
// order of first arrival. Never fails: a hub's own error answer passes in
// silence, every other failure is logged at debug level.
std::vector<std::string> collect_mail(AppState& state);

}  // namespace chat
}  // namespace vorn::app::commands
