#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bitnames-rpc/error.hpp"
#include "core/notepad/error.hpp"

namespace vorn::core::paymail {

// The failure of the paid-mail operations; display() gives the whole
// user-facing message. The variants' order is fixed.
struct PaymailError {
  // A complete sentence written by the failing operation, shown as it is.
  struct Invalid {
    std::string sentence;
    bool operator==(const Invalid&) const = default;
  };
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
  // "{name} charges {price_sats} sats to be written to, and that would send
  // {sats}": a payment below the recipient's price.
  struct Underpaid {
    std::string name;
    std::uint64_t price_sats = 0;
    std::uint64_t sats = 0;
    bool operator==(const Underpaid&) const = default;
  };
  // "that message is too long for a payment memo ({bytes} bytes; the limit
  // is {limit})", of the armored block.
  struct MemoTooLong {
    std::size_t bytes = 0;
    std::size_t limit = 0;
    bool operator==(const MemoTooLong&) const = default;
  };
  // A failure of the notepad (encrypting, signing); shows its own text.
  struct Notepad {
    notepad::NotepadError error;
    bool operator==(const Notepad&) const = default;
  };
  // "you have {available_sats} sats available, and that would spend
  // {needed_sats} (the amount plus the fee)", as the wallet says it.
  struct NotEnoughFunds {
    std::uint64_t available_sats = 0;
    std::uint64_t needed_sats = 0;
    bool operator==(const NotEnoughFunds&) const = default;
  };
  // A failure of the node client; shows the node error's own text.
  struct Rpc {
    bitnames::Error error;
    // The same failure: the same kind of node error with the same text.
    bool operator==(const Rpc& other) const;
  };

  std::variant<Invalid, NotRegistered, NotHeld, Underpaid, MemoTooLong, Notepad, Rpc, NotEnoughFunds> value;

  static PaymailError invalid(std::string sentence) { return {Invalid{std::move(sentence)}}; }
  static PaymailError not_registered(std::string name) { return {NotRegistered{std::move(name)}}; }
  static PaymailError not_held(std::string name) { return {NotHeld{std::move(name)}}; }
  static PaymailError underpaid(std::string name, std::uint64_t price_sats, std::uint64_t sats) {
    return {Underpaid{std::move(name), price_sats, sats}};
  }
  static PaymailError memo_too_long(std::size_t bytes, std::size_t limit) { return {MemoTooLong{bytes, limit}}; }
  static PaymailError from_notepad(notepad::NotepadError error) { return {Notepad{std::move(error)}}; }
  static PaymailError from_rpc(bitnames::Error error) { return {Rpc{std::move(error)}}; }
  static PaymailError not_enough_funds(std::uint64_t available, std::uint64_t needed) {
    return {NotEnoughFunds{available, needed}};
  }

  std::string display() const;

  bool operator==(const PaymailError&) const = default;
};

// The kind of command failure the error becomes, as its snake_case code:
// "invalid_input", "not_found", "payment_required" or "not_enough_funds"; nullopt for a wrapped
// notepad or node error, whose kind is that error's to give.
std::optional<std::string_view> command_kind(const PaymailError& error) noexcept;

}  // namespace vorn::core::paymail
