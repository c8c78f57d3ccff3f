#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bitnames-rpc/error.hpp"
#include "core/notepad/error.hpp"

namespace vorn::core::profile {

// The failure of every profile operation. Each variant carries at most one
// value, which its display() shows.
struct ProfileError {
  // A failure of the node client; shows the node error's own text.
  struct Rpc {
    bitnames::Error error;
    // The same failure: the same kind of node error with the same text.
    bool operator==(const Rpc& other) const;
  };
  // "{text}": a complete sentence about the document or the request.
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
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
  // "`{name}` has no signing key, which a hosted resolver needs to accept its profile"
  struct NoSigningKey {
    std::string name;
    bool operator==(const NoSigningKey&) const = default;
  };
  // "the resolver refused the profile: {reason}"
  struct Refused {
    std::string reason;
    bool operator==(const Refused&) const = default;
  };
  // "your wallet is not set up yet (it has no seed)"
  struct NoSeed {
    bool operator==(const NoSeed&) const = default;
  };

  std::variant<Rpc, Message, UnknownName, NotHeld, NoSigningKey, Refused, NoSeed> value;

  static ProfileError from_rpc(bitnames::Error error) { return {Rpc{std::move(error)}}; }
  static ProfileError message(std::string text) { return {Message{std::move(text)}}; }
  static ProfileError unknown_name(std::string name) { return {UnknownName{std::move(name)}}; }
  static ProfileError not_held(std::string name) { return {NotHeld{std::move(name)}}; }
  static ProfileError no_signing_key(std::string name) { return {NoSigningKey{std::move(name)}}; }
  static ProfileError refused(std::string reason) { return {Refused{std::move(reason)}}; }
  static ProfileError no_seed() { return {NoSeed{}}; }

  // A notepad failure met while resolving or signing: a node error stays a
  // node error, an unknown name stays one (same name), a wallet without seed
  // stays one; every other failure becomes Message with its own text.
  static ProfileError from_notepad(notepad::NotepadError error);

  std::string display() const;

  bool operator==(const ProfileError&) const = default;
};

// The kind of command failure the error becomes, as its snake_case code:
// "invalid_input", "not_found", "not_your_key", "resolver" or
// "wallet_not_set_up"; nullopt for a node error, whose kind is the node
// client's to give.
std::optional<std::string_view> command_kind(const ProfileError& error) noexcept;

}  // namespace vorn::core::profile
