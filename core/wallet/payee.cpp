/*
 * Finds the address to pay for a name in two steps. profile_address turns every obstacle on the
 * profile side into nullopt, and address_for_name takes that as the sign to ask
 * paymail::address_of instead. Only this second lookup can therefore end in an error.
 */
#include "core/wallet/payee.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "bitnames-rpc/records.hpp"
#include "core/paymail/paymail.hpp"
#include "core/profile/document.hpp"

namespace vorn::core::wallet {

namespace {

// The address a verified profile asks to be paid at.
std::optional<bitnames::Address> profile_address(const bitnames::RpcClient& client, std::string_view name,
                                                 const profile::ResolveOptions& options) {
  const auto resolved = profile::resolve(client, name, options);
  // The document is tested before it is dereferenced below; a profile that resolved with any
  // status but Verified counts as none.
  if (!resolved || !resolved->document ||
      !std::holds_alternative<profile::ProfileStatus::Verified>(resolved->status.value)) {
    return std::nullopt;
  }
  for (const auto& payment : profile::payments(*resolved->document)) {
    if (payment.type != PAY_TYPE) continue;
    auto address = bitnames::Address::parse(payment.address);
    // The first entry of the type decides: when its address does not parse, later entries are not
    // tried.
    if (!address) return std::nullopt;
    return std::move(*address);
  }
  return std::nullopt;
}

}  // namespace

void to_json(util::json::OrderedJson& json, const NamedPayee& payee) {
  json = util::json::OrderedJson::object();
  json["name"] = payee.name;
  json["address"] = payee.address;
  json["from_profile"] = payee.from_profile;
}

tl::expected<NamedPayee, WalletError> address_for_name(const bitnames::RpcClient& client, std::string_view name,
                                                       const profile::ResolveOptions& options) {
  if (auto address = profile_address(client, name, options)) {
    return NamedPayee{std::string(name), address->text(), true};
  }
  auto holder = paymail::address_of(client, name);
  if (!holder) return tl::make_unexpected(WalletError::message(holder.error().display()));
  return NamedPayee{std::string(name), holder->text(), false};
}

}  // namespace vorn::core::wallet
