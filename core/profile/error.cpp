/*
 * Converts failures into profile errors, and profile errors into a text for people and a code for
 * callers. from_notepad keeps the cases that have a counterpart here and flattens the rest to
 * text, after which display and command_kind each choose by the variant held. Neither has a
 * catch-all branch, so a new variant does not compile until both handle it.
 */
#include "core/profile/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::core::profile {

using util::Overloaded;

// Compares which alternative the node error holds and its displayed text, so two errors that
// differ in a detail the text does not show count as equal. The defaulted comparison of
// ProfileError relies on this for its Rpc case.
bool ProfileError::Rpc::operator==(const Rpc& other) const {
  return error.kind.index() == other.error.kind.index() && error.display() == other.error.display();
}

// The error is taken by value, so the node error or name inside it can be moved out instead of
// copied.
ProfileError ProfileError::from_notepad(notepad::NotepadError error) {
  using N = notepad::NotepadError;
  if (auto* rpc = std::get_if<N::Rpc>(&error.value)) return from_rpc(std::move(rpc->error));
  if (auto* unknown = std::get_if<N::UnknownName>(&error.value)) return unknown_name(std::move(unknown->name));
  if (std::holds_alternative<N::NoSeed>(error.value)) return no_seed();
  return message(error.display());
}

// std::visit needs the same return type from every branch, which is why the NoSeed branch,
// returning a literal, names std::string.
std::string ProfileError::display() const {
  return std::visit(
      Overloaded{
          [](const Rpc& e) { return e.error.display(); },
          [](const Message& e) { return e.text; },
          [](const UnknownName& e) { return fmt::format("no BitName called `{}` is registered", e.name); },
          [](const NotHeld& e) { return fmt::format("`{}` is not held by this wallet", e.name); },
          [](const NoSigningKey& e) {
            return fmt::format("`{}` has no signing key, which a hosted resolver needs to accept its profile", e.name);
          },
          [](const Refused& e) { return fmt::format("the resolver refused the profile: {}", e.reason); },
          [](const NoSeed&) -> std::string { return "your wallet is not set up yet (it has no seed)"; },
      },
      value);
}

// NotHeld and NoSigningKey share one code, so a caller that must tell them apart has to look at
// the variant itself. The codes are views of string literals and stay valid after the error is
// gone.
std::optional<std::string_view> command_kind(const ProfileError& error) noexcept {
  using Kind = std::optional<std::string_view>;
  return std::visit(Overloaded{
                        [](const ProfileError::Rpc&) { return Kind(); },
                        [](const ProfileError::Message&) { return Kind("invalid_input"); },
                        [](const ProfileError::UnknownName&) { return Kind("not_found"); },
                        [](const ProfileError::NotHeld&) { return Kind("not_your_key"); },
                        [](const ProfileError::NoSigningKey&) { return Kind("not_your_key"); },
                        [](const ProfileError::Refused&) { return Kind("resolver"); },
                        [](const ProfileError::NoSeed&) { return Kind("wallet_not_set_up"); },
                    },
                    error.value);
}

}  // namespace vorn::core::profile
