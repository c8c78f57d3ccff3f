#pragma once

// Every module error's conversion into a command error, one overload per
// module; the definitions live in app/dispatch/conversions/, a file per module.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "app/dispatch/command_error.hpp"
#include "app/node/setup_error.hpp"
#include "bitnames-rpc/error.hpp"
#include "core/backup/error.hpp"
#include "core/channel/error.hpp"
#include "core/files/error.hpp"
#include "core/identity/error.hpp"
#include "core/notepad/error.hpp"
#include "core/password/password.hpp"
#include "core/paymail/error.hpp"
#include "core/profile/error.hpp"
#include "core/wallet/error.hpp"

namespace vorn::app {

// The fixed conversions of module errors into command errors, one overload of
// `to_command_error` per module error type. Each gives the kind that belongs
// to the error's variant; the message is always the module error's own
// display text, and data is absent unless the module's table says otherwise.
// An error that wraps another module's error converts as the inner error
// would (`converted_as`), keeping its own display text.
//
// Add a module's overload here, above the helpers, with its definition in a
// file of the module's own under app/dispatch/conversions/.

// The node client: a bad endpoint is `config`; no answer (or none in time)
// `unreachable`; refused credentials `unauthorized`; a JSON-RPC error
// `unsupported` for an unknown method (-32601), else `rpc`; an HTTP error
// status and everything else `protocol`. Every error that wraps a node client
// error converts through this one.
CommandError to_command_error(const bitnames::Error& error);

// The notepad: a node client error as above; an armor error, a sentence of
// the operation and text that is not text `invalid_input`; an unknown name or
// a key not published `not_found`; a key the wallet does not hold
// `not_your_key`; a wallet without seed `wallet_not_set_up`.
CommandError to_command_error(const core::notepad::NotepadError& error);

// Backups and the lock file: a wrong passphrase (or altered bytes) is
// `wrong_passphrase`, a sentence about the caller's input `invalid_input`,
// and a file that is not ours, of another format or damaged `damaged_file`.
CommandError to_command_error(const core::backup::BackupError& error);

// Password messages: `invalid_input` for bad input and unreadable blocks,
// `not_found` when the text holds no message, `wrong_password`, and
// `damaged_file` for a message whose values can't be used.
CommandError to_command_error(const core::password::PasswordError& error);

// File operations: a wrapped notepad error keeps that error's kind;
// `invalid_input` for bad input and files over the size limit, `file_io` for
// reads and writes, `damaged_file` for files that aren't ours or are damaged.
CommandError to_command_error(const core::files::FileError& error);

// Profiles: a node client error as above; a sentence about the document or
// the request `invalid_input`; an unknown name `not_found`; a name the wallet
// does not hold or one without signing key `not_your_key`; the resolver's
// refusal `resolver`; a wallet without seed `wallet_not_set_up`.
CommandError to_command_error(const core::profile::ProfileError& error);

// Identity (wallet set-up, names): a node client error as above; a message
// of the operation and a bad recovery phrase `invalid_input`; a name someone
// else registered `name_taken`, an unknown name `not_found`, a name the
// wallet does not hold `not_your_key`; a wallet without seed
// `wallet_not_set_up`, one that has another phrase `seed_already_set`.
CommandError to_command_error(const core::identity::IdentityError& error);

// The wallet: a sentence about the input and an address that is none
// `invalid_input`; a payment above the available balance `not_enough_funds`;
// a node client error as above.
CommandError to_command_error(const core::wallet::WalletError& error);

// Paid mail: a sentence of the operation and a memo that is too long
// `invalid_input`; a name that is not registered, or that no unspent output
// holds, `not_found`; a payment below the recipient's price
// `payment_required`, with the data {"price_sats": price}; a wrapped notepad
// or node client error converts as that error would.
CommandError to_command_error(const core::paymail::PaymailError& error);

// Installing the node: no build for this platform `unsupported`, a failed
// download `unreachable`, bytes that are not the expected build
// `damaged_file`, a failed write `file_io`.
CommandError to_command_error(const node_setup::SetupError& error);

// Channels: a sentence of the operation and a post that is too long
// `invalid_input`; a name that publishes no channel `not_found`; an author who
// may not post and a member without a key `not_your_key`; a wrapped profile
// or node client error converts as that error would; a hub failure
// `unreachable`.
CommandError to_command_error(const core::channel::ChannelError& error);

// --- helpers: they see every overload declared above ---

// The kind whose code a domain module gives (its `command_kind`); a code no
// kind has is a fault of ours, not of the input, and converts as `internal`.
inline ErrorKind kind_of_code(std::string_view code) {
  for (std::size_t i = 0; i < ERROR_KIND_COUNT; ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    if (kind_code(kind) == code) return kind;
  }
  return ErrorKind::internal;
}

// The kind `inner` converts to, with `message`.
template <class Inner>
CommandError converted_as(const Inner& inner, std::string message) {
  return CommandError(to_command_error(inner).kind, std::move(message));
}

// For `result.map_error(as_command_error)` in command bodies.
inline constexpr auto as_command_error = [](const auto& error) -> CommandError {
  return to_command_error(error);
};

}  // namespace vorn::app
