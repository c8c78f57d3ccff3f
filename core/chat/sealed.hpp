#pragma once

// The reading side of a chat message sealed with the message ratchet, and the
// verdict on who sent a message.
//
// A sender signs the text as itself first (a SIGNED MESSAGE block), then seals
// that block with the conversation's ratchet session, binding the sender's and
// the recipient's names to it, and sends the SEALED MESSAGE block. Its header
// lines carry the ratchet header:
//
//   To: <recipient>          (not read here)
//   Ratchet: <64 hex digits> PN: <n> N: <n>
//   Ephemeral: <64 hex digits>, Prekey: <64 hex digits>   (each only while present)
//
// and its body is the ciphertext in padded standard Base64.
//
// Nothing here touches files, the application state or the history: the
// chat service decides which session and own name to try, keeps sessions and
// stores what was received.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/chat/history.hpp"
#include "core/notepad/error.hpp"
#include "core/notepad/signing.hpp"
#include "core/profile/resolve.hpp"
#include "core/ratchet/error.hpp"
#include "core/ratchet/session.hpp"
#include "util/bytes.hpp"

namespace vorn::core::chat {

// One opened and judged incoming message.
struct Received {
  // The name the message is attributed to: the one its signature names when
  // it names one (verified, key mismatch, unknown name), else the name it
  // arrived as.
  std::string from{};
  std::string text{};                 // the signed text
  std::optional<std::string> to{};    // the own name it was opened as (set by receive_sealed)
  Trust trust = Trust::verified();
  std::optional<std::string> note{};  // a remark about the sending device (set by receive_sealed)
  bool sealed = false;                // opened with the ratchet
  // The digest of the file sent with it, as the signed block names it
  // inside the seal (SignedMessage::attachment); absent when it names none.
  std::optional<std::string> attachment{};

  bool operator==(const Received&) const = default;
};

// A SEALED MESSAGE block taken apart.
struct SealedParts {
  ratchet::Header header;  // ephemeral and prekey present when the block carries them
  util::Bytes ciphertext;

  bool operator==(const SealedParts&) const = default;
};

// Why an incoming sealed message could not be received. `error` is what the
// user is told. `ratchet` tells the session's own refusal apart (a replay, a
// wrong session, a message too far ahead) from every other failure, so that
// the caller can decide whether another session may be tried.
struct ReceiveError {
  notepad::NotepadError error;
  // Set exactly when the session could not open the message.
  std::optional<ratchet::RatchetError> ratchet{};

  std::string display() const { return error.display(); }

  bool operator==(const ReceiveError&) const = default;
};

// Reads the block's header and decodes its body. The checks, in order: the
// armored block must read (its armor error unchanged), be a sealed message
// ("That is not a sealed message."), carry a "Ratchet" key and, where
// present, "Ephemeral" and "Prekey" keys of 64 hex digits ("that is not an
// X25519 public key"), and a body that is canonical padded Base64 ("The sealed
// block is damaged.").
tl::expected<SealedParts, notepad::NotepadError> sealed_header(std::string_view armored);

// The text sealed messages from `sender` to `recipient` are bound to: the
// label line "vorn conversation v1", the sender's name and the recipient's
// name, joined by line feeds, each name exactly as given. A message sealed
// from A to B opens only as a message from A to B.
std::string conversation(std::string_view sender, std::string_view recipient);

// Opens a sealed message that arrived as `from` for the own name `as` with
// `session`, checks the signature inside it through the node, judges it and
// asks for a note about the sending device (`source`: the device's endpoint
// id, or "hub:{address}" for collected mail) for the judged name.
//
// The session changes in place and is never restored, also when receiving
// fails: callers pass a copy of their stored session and keep the copy only
// on success, so that a message that failed for any reason (an unreachable
// node included) can be opened again later. Blocks on the node and on
// profile resolution.
//
// `note`, when given, makes the note for the judged name in place of
// endpoint_note (a caller that resolved the sender's routing ahead), and
// `signer` looks up the signer's record (one that asked for it ahead).
using DeviceNote = std::function<std::optional<std::string>(std::string_view name)>;
tl::expected<Received, ReceiveError> receive_sealed(std::string_view from, std::string_view as,
                                                    std::string_view armored, std::string_view source,
                                                    const bitnames::RpcClient& client, ratchet::Session& session,
                                                    const profile::ResolveOptions& options,
                                                    const DeviceNote& note = {},
                                                    const notepad::RecordLookup& signer = {});

// The verdict on a checked signature for a message that arrived as
// `arrived_as`. Names are compared byte for byte; the keys pinned in the
// address book play no part. `to` and `note` stay absent and `sealed` false.
Received judge(std::string_view arrived_as, notepad::Verification verification);

}  // namespace vorn::core::chat
