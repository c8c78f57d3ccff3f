#pragma once

#include <string_view>

#include "bitnames-rpc/client.hpp"
#include "core/notepad/error.hpp"

namespace vorn::core::notepad {

// Whether a failed decryption is the node's answer that it cannot decrypt
// the text it was given (a JSON-RPC error of the server's own, other than a
// missing seed or a key the wallet lacks; not one of the codes JSON-RPC
// defines itself, -32768 to -32100): a verdict on the text, which is damaged
// or was made for another wallet, not a failure to try again.
bool refuses_ciphertext(const bitnames::Error& error);

// The wallet call that failed.
enum class WalletCall { Signing, Decrypting };

// Explains a failed signing or decrypting call of the node's wallet in a
// sentence the user can act on:
// - the node says the wallet has no seed: NoSeed;
// - the node says the wallet has no such key: the node is asked whether the
//   wallet has a seed at all; NoSeed when it has none, otherwise (and when
//   that question fails too) NotHeld naming `shown` (the signer's cleaned
//   name, or the recipient the block names);
// - decrypting, the node answered that it cannot decrypt the text
//   (refuses_ciphertext): Invalid, saying that the message is damaged or not
//   for this wallet;
// - anything else, transport failures included: Rpc with the error unchanged.
// Makes at most one node call and never fails on its own account.
NotepadError wallet_error(bitnames::Error error, const bitnames::RpcClient& client, std::string_view shown,
                          WalletCall call);

}  // namespace vorn::core::notepad
