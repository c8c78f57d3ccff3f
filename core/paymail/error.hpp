#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bitnames-rpc/error.hpp"

namespace vorn::core::paymail {

// The failure of the paid-mail operations. Each variant carries at most one
// value, which display() shows.
struct PaymailError {
  // "no BitName called `{name}` is registered"
  struct NotRegistered {
    std::string name;
    bool operator==(const NotRegistered&) const = default;
  };
  // "`{name}` is registered but nothing on-chain holds it right now"
  struct NotHeld {
    std::string name;
    bool operator==(const NotHeld&) const = default;
  };
  // A failure of the node client; shows the node error's own text.
  struct Rpc {
    bitnames::Error error;
    // The same failure: the same kind of node error with the same text.
    bool operator==(const Rpc& other) const;
  };

  std::variant<NotRegistered, NotHeld, Rpc> value;

  static PaymailError not_registered(std::string name) { return {NotRegistered{std::move(name)}}; }
  static PaymailError not_held(std::string name) { return {NotHeld{std::move(name)}}; }
  static PaymailError from_rpc(bitnames::Error error) { return {Rpc{std::move(error)}}; }

  std::string display() const;

  bool operator==(const PaymailError&) const = default;
};

// The kind of command failure the error becomes, as its snake_case code
// ("not_found"); nullopt for a node error, whose kind is the node client's
// to give.
std::optional<std::string_view> command_kind(const PaymailError& error) noexcept;

}  // namespace vorn::core::paymail
