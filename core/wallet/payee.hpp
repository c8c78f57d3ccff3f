#pragma once

// Paying a BitName by name: the address its verified profile asks to be paid
// at, or else the address of the output that holds the name.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "bitnames-rpc/client.hpp"
#include "core/profile/resolve.hpp"
#include "core/wallet/error.hpp"
#include "util/json.hpp"

namespace vorn::core::wallet {

// The key of the "pay" entry that names a sidechain address.
inline constexpr std::string_view PAY_TYPE = "bitnames";

// Where to pay a name.
struct NamedPayee {
  std::string name;     // as given
  std::string address;  // a sidechain address in its canonical text
  // The address comes from the name's profile, not from the output that
  // holds the name.
  bool from_profile = false;

  friend bool operator==(const NamedPayee&, const NamedPayee&) = default;
};

// {"name", "address", "from_profile"}.
void to_json(util::json::OrderedJson& json, const NamedPayee& payee);

// The first "bitnames" entry of the name's profile when the profile is
// verified and the entry is a sidechain address; otherwise the holder's
// address (paymail::address_of, the name exactly as given). The profile
// never fails the lookup; a failed holder lookup does, as a Message with the
// paid-mail error's text, node failures included.
tl::expected<NamedPayee, WalletError> address_for_name(const bitnames::RpcClient& client, std::string_view name,
                                                       const profile::ResolveOptions& options);

}  // namespace vorn::core::wallet
