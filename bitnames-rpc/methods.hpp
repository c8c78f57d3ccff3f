#pragma once

// Small pieces of the node's typed methods that callers use on their own.
// The methods themselves are members of RpcClient (client.hpp), defined in
// methods.cpp.

#include <string_view>

#include "bitnames-rpc/error.hpp"
#include "bitnames-rpc/types.hpp"

namespace bitnames {

// Which kind of message a signature is checked as: "arbitrary" for texts the
// wallet signed with sign_arbitrary_msg, "transaction" for transactions.
enum class SigningDomain { Arbitrary, Transaction };

std::string_view to_string(SigningDomain domain);

// Whether the error is the node's answer that no name with this hash is
// registered: a JSON-RPC error object whose message contains "Missing BitName "
// and the hash's 64 lowercase hex digits (case-sensitive, anywhere). No other
// failure counts, whatever its text.
bool is_missing_bitname(const Error& error, const BitNameHash& hash);

}  // namespace bitnames
