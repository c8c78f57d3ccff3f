#pragma once

// The error of the wallet operations: the history, the overview, payments,
// withdrawals and deposit addresses.

#include <cstdint>
#include <string>
#include <variant>

#include "bitnames-rpc/error.hpp"

namespace vorn::core::wallet {

// Why a wallet operation failed. Every variant's display() is the whole
// user-facing message; the variants' order is fixed.
struct WalletError {
  // A complete sentence about the user's input, shown as it is.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // "that is not a BitNames address"
  struct BadAddress {
    bool operator==(const BadAddress&) const = default;
  };
  // "you have {available} sats available, and that would spend {needed}
  // (the amount plus the fee)"
  struct NotEnoughFunds {
    std::uint64_t available_sats = 0;
    std::uint64_t needed_sats = 0;
    bool operator==(const NotEnoughFunds&) const = default;
  };
  // A failure of the node client; shows the node error's own text.
  struct Rpc {
    bitnames::Error error;
  };

  std::variant<Message, BadAddress, NotEnoughFunds, Rpc> value;

  static WalletError message(std::string text) { return {Message{std::move(text)}}; }
  static WalletError bad_address() { return {BadAddress{}}; }
  static WalletError not_enough_funds(std::uint64_t available, std::uint64_t needed) {
    return {NotEnoughFunds{available, needed}};
  }
  static WalletError from_rpc(bitnames::Error error) { return {Rpc{std::move(error)}}; }

  std::string display() const;
};

}  // namespace vorn::core::wallet
