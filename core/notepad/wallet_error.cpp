#include "core/notepad/wallet_error.hpp"

#include <utility>

#include <fmt/format.h>

namespace vorn::core::notepad {

bool refuses_ciphertext(const bitnames::Error& error) {
  const auto* answer = error.get_if<bitnames::Error::Rpc>();
  if (answer == nullptr || error.is_missing_seed() || error.is_unknown_wallet_key()) return false;
  // The codes JSON-RPC itself defines (parse error, unknown method, bad
  // parameters, internal error, …) are the node's trouble; the server's own
  // range and every other code are its answer about the text.
  const bool protocol_error = answer->code >= -32768 && answer->code <= -32100;
  return !protocol_error;
}

NotepadError wallet_error(bitnames::Error error, const bitnames::RpcClient& client, std::string_view shown,
                          WalletCall call) {
  if (error.is_missing_seed()) return NotepadError::no_seed();
  if (call == WalletCall::Decrypting && refuses_ciphertext(error)) {
    return NotepadError::invalid(fmt::format(
        "This message is damaged, or it was not encrypted for this wallet: the node could not decrypt it ({}).",
        error.get_if<bitnames::Error::Rpc>()->message));
  }
  if (!error.is_unknown_wallet_key()) return NotepadError::from_rpc(std::move(error));

  // The wallet was asked for a key it does not know: that is either a wallet
  // that has nothing yet, or a key of somebody else. When the node cannot
  // tell, "not yours" is the more useful of the two.
  const auto has_seed = client.wallet_has_seed();
  if (has_seed && !*has_seed) return NotepadError::no_seed();
  return call == WalletCall::Signing ? NotepadError::not_held_for_signing(shown)
                                     : NotepadError::not_held_for_decrypting(shown);
}

}  // namespace vorn::core::notepad
