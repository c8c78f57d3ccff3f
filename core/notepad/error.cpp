/*
 * Builds notepad failures as values and turns them into a sentence for the user or a short code
 * for a command. The factory functions wrap their arguments in one alternative of the variant,
 * which display() and command_kind() each visit. Neither visitor has a catch-all handler, so a new
 * alternative doesn't compile until both handle it.
 */
#include "core/notepad/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::core::notepad {

using util::Overloaded;

// The switch has no default, so a value outside the enum falls through to an empty view.
std::string_view published_key_phrase(PublishedKey key) noexcept {
  switch (key) {
    case PublishedKey::Signing: return "a signing key";
    case PublishedKey::Encryption: return "an encryption key";
  }
  return {};
}

// Compares the index of the error's kind and its text, so details that neither shows don't count.
// NotepadError's defaulted comparison reaches this one through the variant.
bool NotepadError::Rpc::operator==(const Rpc& other) const {
  return error.kind.index() == other.error.kind.index() && error.display() == other.error.display();
}

NotepadError NotepadError::from_rpc(bitnames::Error error) { return {Rpc{std::move(error)}}; }

NotepadError NotepadError::from_armor(armor::ArmorError error) { return {Armor{std::move(error)}}; }

NotepadError NotepadError::invalid(std::string sentence) { return {Invalid{std::move(sentence)}}; }

NotepadError NotepadError::unknown_name(std::string name) { return {UnknownName{std::move(name)}}; }

NotepadError NotepadError::not_published(std::string name, PublishedKey key) {
  return {NotPublished{std::move(name), key}};
}

// The name is shortened here and only the finished sentence is kept, while UnknownName and
// NotPublished hold the full name and shorten it in display().
NotepadError NotepadError::not_held_for_signing(std::string_view name) {
  return {NotHeld{
      fmt::format("Your wallet doesn't hold the signing key for `{}`, so you can't sign as it.", util::shorten(name))}};
}

NotepadError NotepadError::not_held_for_decrypting(std::string_view recipient) {
  return {NotHeld{
      fmt::format("This message was encrypted for {}, and your wallet doesn't hold that key.", util::shorten(recipient))}};
}

NotepadError NotepadError::no_seed() { return {NoSeed{}}; }

NotepadError NotepadError::not_text() { return {NotText{}}; }

// std::visit needs one return type from all handlers; the two that return a literal spell out
// std::string because they would otherwise return const char*.
std::string NotepadError::display() const {
  return std::visit(
      Overloaded{
          [](const Rpc& e) { return e.error.display(); },
          [](const Armor& e) { return e.error.display(); },
          [](const Invalid& e) { return e.sentence; },
          [](const UnknownName& e) { return fmt::format("no BitName called `{}` is registered", util::shorten(e.name)); },
          [](const NotPublished& e) {
            return fmt::format("`{}` has not published {}", util::shorten(e.name), published_key_phrase(e.key));
          },
          [](const NotHeld& e) { return e.sentence; },
          [](const NoSeed&) -> std::string { return "your wallet is not set up yet (it has no seed)"; },
          [](const NotText&) -> std::string { return "the decrypted message is not text"; },
      },
      value);
}

std::optional<std::string_view> command_kind(const NotepadError& error) noexcept {
  using Kind = std::optional<std::string_view>;
  // An unregistered name and a name without the wanted key both give not_found, so a caller that
  // must tell them apart has to look at the variant.
  return std::visit(Overloaded{
                        [](const NotepadError::Rpc&) { return Kind(); },
                        [](const NotepadError::Armor&) { return Kind("invalid_input"); },
                        [](const NotepadError::Invalid&) { return Kind("invalid_input"); },
                        [](const NotepadError::UnknownName&) { return Kind("not_found"); },
                        [](const NotepadError::NotPublished&) { return Kind("not_found"); },
                        [](const NotepadError::NotHeld&) { return Kind("not_your_key"); },
                        [](const NotepadError::NoSeed&) { return Kind("wallet_not_set_up"); },
                        [](const NotepadError::NotText&) { return Kind("invalid_input"); },
                    },
                    error.value);
}

}  // namespace vorn::core::notepad
