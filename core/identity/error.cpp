/*
 * Turns the failure of an identity operation into the two forms a caller can show or pass on: a
 * full sentence and a short code. Errors come in through the factories or through from_notepad,
 * which maps a notepad failure onto the closest variant; display() and command_kind() then each
 * visit that variant. Both visits name all eight alternatives, so a new one does not compile until
 * it has a sentence and a code here.
 */
#include "core/identity/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "util/overloaded.hpp"

namespace vorn::core::identity {

using util::Overloaded;

bool IdentityError::Rpc::operator==(const Rpc& other) const {
  // Two errors whose kind and text agree count as equal, even if they differ in data that the text
  // leaves out.
  return error.kind.index() == other.error.kind.index() && error.display() == other.error.display();
}

IdentityError IdentityError::from_notepad(const notepad::NotepadError& error) {
  using N = notepad::NotepadError;
  if (const auto* rpc = std::get_if<N::Rpc>(&error.value)) return from_rpc(rpc->error);
  if (const auto* unknown = std::get_if<N::UnknownName>(&error.value)) return unknown_name(unknown->name);
  if (std::holds_alternative<N::NoSeed>(error.value)) return no_seed();
  return message(error.display());
}

std::string IdentityError::display() const {
  // std::visit needs one return type from all the lambdas, which is why the two that return a bare
  // literal state std::string.
  return std::visit(
      Overloaded{
          [](const Rpc& e) { return e.error.display(); },
          [](const Message& e) { return e.text; },
          [](const Taken& e) { return fmt::format("`{}` is already registered by someone", e.name); },
          [](const UnknownName& e) { return fmt::format("no BitName called `{}` is registered", e.name); },
          [](const NotHeld& e) { return fmt::format("`{}` is not held by this wallet", e.name); },
          [](const NoSeed&) -> std::string { return "your wallet is not set up yet (it has no seed)"; },
          [](const DifferentPhrase&) -> std::string { return "this wallet already has a different recovery phrase"; },
          [](const BadPhrase& e) { return fmt::format("that recovery phrase isn't valid: {}", e.detail); },
      },
      value);
}

std::optional<std::string_view> command_kind(const IdentityError& error) noexcept {
  using E = IdentityError;
  using Kind = std::optional<std::string_view>;
  // BadPhrase shares its code with Message, so the code alone does not tell the two apart.
  return std::visit(Overloaded{
                        [](const E::Rpc&) { return Kind(); },
                        [](const E::Message&) { return Kind("invalid_input"); },
                        [](const E::Taken&) { return Kind("name_taken"); },
                        [](const E::UnknownName&) { return Kind("not_found"); },
                        [](const E::NotHeld&) { return Kind("not_your_key"); },
                        [](const E::NoSeed&) { return Kind("wallet_not_set_up"); },
                        [](const E::DifferentPhrase&) { return Kind("seed_already_set"); },
                        [](const E::BadPhrase&) { return Kind("invalid_input"); },
                    },
                    error.value);
}

}  // namespace vorn::core::identity
