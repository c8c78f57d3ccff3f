#include "core/paymail/paymail.hpp"

#include <optional>
#include <string>
#include <utility>

#include "bitnames-rpc/name_data.hpp"
#include "bitnames-rpc/records.hpp"

namespace vorn::core::paymail {

namespace {

// The name's current record; an unknown name is NotRegistered.
tl::expected<bitnames::BitNameData, PaymailError> record_of(const bitnames::RpcClient& client,
                                                            std::string_view name) {
  auto record = client.bitname_data(bitnames::BitNameHash::of(name));
  if (!record) return tl::make_unexpected(PaymailError::from_rpc(std::move(record.error())));
  if (!*record) return tl::make_unexpected(PaymailError::not_registered(std::string(name)));
  return std::move(**record);
}

}  // namespace

tl::expected<bitnames::Address, PaymailError> address_of(const bitnames::RpcClient& client, std::string_view name) {
  if (auto record = record_of(client, name); !record) return tl::make_unexpected(std::move(record.error()));
  const auto outputs = client.list_utxos();
  if (!outputs) return tl::make_unexpected(PaymailError::from_rpc(outputs.error()));
  const auto* holder = bitnames::holder_output(*outputs, bitnames::BitNameHash::of(name));
  if (holder == nullptr) return tl::make_unexpected(PaymailError::not_held(std::string(name)));
  return holder->output.address;
}

}  // namespace vorn::core::paymail
