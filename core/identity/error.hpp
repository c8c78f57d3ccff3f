#pragma once

// The error of the identity operations: setting up and checking the node
// wallet's recovery phrase, registering names and rotating their keys.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bitnames-rpc/error.hpp"
#include "core/notepad/error.hpp"

namespace vorn::core::identity {

// Why an identity operation failed. Every variant's display() is the whole
// user-facing message; the variants' order is fixed.
struct IdentityError {
  // A failure of the node client; shows the node error's own text.
  struct Rpc {
    bitnames::Error error;
    // The same failure: the same kind of node error with the same text.
    bool operator==(const Rpc& other) const;
  };
  // A complete message of the failing operation, shown as it is.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  // "`{name}` is already registered by someone"
  struct Taken {
    std::string name;
    bool operator==(const Taken&) const = default;
  };
  // "no BitName called `{name}` is registered"
  struct UnknownName {
    std::string name;
    bool operator==(const UnknownName&) const = default;
  };
  // "`{name}` is not held by this wallet"
  struct NotHeld {
    std::string name;
    bool operator==(const NotHeld&) const = default;
  };
  // "your wallet is not set up yet (it has no seed)"
  struct NoSeed {
    bool operator==(const NoSeed&) const = default;
  };
  // "this wallet already has a different recovery phrase"
  struct DifferentPhrase {
    bool operator==(const DifferentPhrase&) const = default;
  };
  // "that recovery phrase isn't valid: {detail}". The detail says why in
  // general terms (a word count, the node's reason); it never repeats the
  // phrase itself.
  struct BadPhrase {
    std::string detail;
    bool operator==(const BadPhrase&) const = default;
  };

  std::variant<Rpc, Message, Taken, UnknownName, NotHeld, NoSeed, DifferentPhrase, BadPhrase> value;

  static IdentityError from_rpc(bitnames::Error error) { return {Rpc{std::move(error)}}; }
  static IdentityError message(std::string text) { return {Message{std::move(text)}}; }
  static IdentityError taken(std::string name) { return {Taken{std::move(name)}}; }
  static IdentityError unknown_name(std::string name) { return {UnknownName{std::move(name)}}; }
  static IdentityError not_held(std::string name) { return {NotHeld{std::move(name)}}; }
  static IdentityError no_seed() { return {NoSeed{}}; }
  static IdentityError different_phrase() { return {DifferentPhrase{}}; }
  static IdentityError bad_phrase(std::string detail) { return {BadPhrase{std::move(detail)}}; }

  // A notepad failure in identity terms: a node error stays that node error,
  // an unknown name and a wallet without seed keep their meaning, and every
  // other failure (the name rules' sentences among them) becomes a Message
  // with the notepad error's text.
  static IdentityError from_notepad(const notepad::NotepadError& error);

  std::string display() const;

  bool operator==(const IdentityError&) const = default;
};

// The kind of command failure the error becomes, as its snake_case code:
// "invalid_input", "name_taken", "not_found", "not_your_key",
// "wallet_not_set_up" or "seed_already_set"; nullopt for a node error, whose
// kind is the node client's to give.
std::optional<std::string_view> command_kind(const IdentityError& error) noexcept;

}  // namespace vorn::core::identity
