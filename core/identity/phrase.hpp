#pragma once

// Recovery phrases on their way to the node, and the node's answers to them.
// The phrase belongs to the node's wallet: nothing here keeps, logs or
// compares it; the functions only shape it and explain what the node says.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/error.hpp"
#include "core/identity/error.hpp"

namespace vorn::core::identity {

// The canonical form of a phrase as typed: split at runs of Unicode
// White_Space, each word stripped of everything before its first and after
// its last ASCII letter, empty words dropped, ASCII capitals lowered (nothing
// else is case-folded), the words joined by single spaces. Never fails; the
// result may be empty.
std::string normalize_phrase(std::string_view text);

// Nothing when the phrase has 12 or 24 words (non-empty pieces between
// spaces), else BadPhrase "it has {n} words; recovery phrases have 12 or 24".
tl::expected<void, IdentityError> check_word_count(std::string_view phrase);

// What a failed seed operation of the node means, tested in this order: a
// JSON-RPC error saying "seed has already been set" is DifferentPhrase; one
// saying "failed to parse mnemonic" is BadPhrase with the text after the
// message's first ": " (or "check the words and their order" when there is
// none, or nothing after it); the node's missing-seed error is NoSeed;
// anything else stays the node error (Rpc).
IdentityError map_seed_error(bitnames::Error error);

// Whether the phrase is the one the wallet was set up with. The phrase is
// normalised and counted before any node call; a wallet without seed fails
// with NoSeed and is never offered the phrase. The comparison is the node's:
// setting the seed it already has succeeds and changes nothing (true), and
// another phrase is refused with "seed has already been set" (false).
tl::expected<bool, IdentityError> check_backup(const bitnames::RpcClient& client, std::string_view phrase);

}  // namespace vorn::core::identity
