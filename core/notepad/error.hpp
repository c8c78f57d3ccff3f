#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bitnames-rpc/error.hpp"
#include "core/armor/error.hpp"

namespace vorn::core::notepad {

// Sentences of the name rules (clean_name, clean_new_name).
inline constexpr std::string_view ENTER_A_BITNAME = "Enter a BitName.";
inline constexpr std::string_view NO_CONTROL_CHARACTERS = "A BitName cannot contain control characters.";
inline constexpr std::string_view NO_FORMAT_CHARACTERS =
    "A new BitName cannot contain invisible format characters (direction marks, zero-width characters outside "
    "an emoji, byte-order marks).";
inline constexpr std::string_view NAME_TOO_LONG = "A BitName can be at most 262144 bytes long.";

// The key a name's on-chain record may lack.
enum class PublishedKey { Signing, Encryption };

// "a signing key" or "an encryption key".
std::string_view published_key_phrase(PublishedKey key) noexcept;

// Why a notepad operation failed. Every variant's display() is the whole
// user-facing message.
struct NotepadError {
  // A failure of the node client; shows the node error's own text.
  struct Rpc {
    bitnames::Error error;
    // The same failure: the same kind of node error with the same text.
    bool operator==(const Rpc& other) const;
  };
  // An armored block that could not be read; shows the armor error's text.
  struct Armor {
    armor::ArmorError error;
    bool operator==(const Armor&) const = default;
  };
  // A complete sentence written by the failing operation.
  struct Invalid {
    std::string sentence;
    bool operator==(const Invalid&) const = default;
  };
  // "no BitName called `{name}` is registered"
  struct UnknownName {
    std::string name;
    bool operator==(const UnknownName&) const = default;
  };
  // "`{name}` has not published {phrase of key}"
  struct NotPublished {
    std::string name;
    PublishedKey key = PublishedKey::Signing;
    bool operator==(const NotPublished&) const = default;
  };
  // The wallet does not hold the key asked for; one of the two sentences of
  // not_held_for_signing() and not_held_for_decrypting().
  struct NotHeld {
    std::string sentence;
    bool operator==(const NotHeld&) const = default;
  };
  // "your wallet is not set up yet (it has no seed)"
  struct NoSeed {
    bool operator==(const NoSeed&) const = default;
  };
  // "the decrypted message is not text"
  struct NotText {
    bool operator==(const NotText&) const = default;
  };

  std::variant<Rpc, Armor, Invalid, UnknownName, NotPublished, NotHeld, NoSeed, NotText> value;

  static NotepadError from_rpc(bitnames::Error error);
  static NotepadError from_armor(armor::ArmorError error);
  static NotepadError invalid(std::string sentence);
  static NotepadError unknown_name(std::string name);
  static NotepadError not_published(std::string name, PublishedKey key);
  // "Your wallet doesn't hold the signing key for `{name}`, so you can't sign as it."
  static NotepadError not_held_for_signing(std::string_view name);
  // "This message was encrypted for {recipient}, and your wallet doesn't hold that key."
  static NotepadError not_held_for_decrypting(std::string_view recipient);
  static NotepadError no_seed();
  static NotepadError not_text();

  std::string display() const;

  bool operator==(const NotepadError&) const = default;
};

// The kind of command failure the error becomes, as its snake_case code:
// "invalid_input", "not_found", "not_your_key" or "wallet_not_set_up";
// nullopt for a node error, whose kind is the node client's to give.
std::optional<std::string_view> command_kind(const NotepadError& error) noexcept;

// The refusal of input that isn't what it should be, in a fixed sentence.
inline NotepadError invalid(std::string_view sentence) { return NotepadError::invalid(std::string(sentence)); }

}  // namespace vorn::core::notepad
