/*
 * Decrypts an armored text through the node and turns it into a chat message with a verdict on its
 * sender. A text with a verification goes through judge and gets an endpoint note; one without
 * keeps the name it arrived under.
 */
#include "core/chat/receive.hpp"

#include <string>
#include <utility>

#include "core/chat/routing.hpp"
#include "core/notepad/encryption.hpp"

namespace vorn::core::chat {

tl::expected<Received, notepad::NotepadError> receive(const bitnames::RpcClient& client,
                                                      const profile::ResolveOptions& options, std::string_view from,
                                                      std::string_view armored, std::string_view source) {
  auto decrypted = notepad::decrypt(client, armored);
  if (!decrypted) return tl::unexpected(std::move(decrypted.error()));
  if (!decrypted->verification) {
    Received received;
    received.from = std::string(from);
    received.text = std::move(decrypted->plaintext);
    received.to = std::move(decrypted->recipient);
    // Must be set here, because a new Received starts out with verified trust.
    received.trust = Trust::unverified(std::string(NOT_SIGNED));
    return received;
  }
  Received received = judge(from, std::move(*decrypted->verification));
  received.to = std::move(decrypted->recipient);
  // Asks about received.from, which judge may have changed to the name the signature gives.
  received.note = endpoint_note(client, received.from, source, options);
  return received;
}

}  // namespace vorn::core::chat
