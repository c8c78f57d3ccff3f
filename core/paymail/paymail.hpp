#pragma once

// Paid mail: a payment to the output that holds a name, whose memo carries a
// text encrypted to that name. The functions here ask the node and keep no
// state of their own; each takes the node client first. Names are used
// exactly as the caller passes them: hashed unchanged, never cleaned.

#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/types.hpp"
#include "core/paymail/error.hpp"

namespace vorn::core::paymail {

// The address of the unspent output that holds the name right now: the
// first one, in the node's order, among every unspent output the node knows.
// An unknown name fails with NotRegistered, a registered one that no output
// carries with NotHeld, and a failed node call with Rpc.
tl::expected<bitnames::Address, PaymailError> address_of(const bitnames::RpcClient& client, std::string_view name);

}  // namespace vorn::core::paymail
