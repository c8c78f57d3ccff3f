/*
 * Turns a ratchet failure into one English sentence by visiting its variant; a skipped count of
 * 1001 reads "(1001 skipped)".
 */
#include "core/ratchet/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace vorn::core::ratchet {

std::string RatchetError::display() const {
  // The lambdas name std::string as their return type because visit needs one common type, and a
  // bare literal would give const char*.
  return std::visit(
      util::Overloaded{
          [](const NotAKey&) -> std::string { return "that is not an X25519 public key"; },
          [](const DecryptFailed&) -> std::string {
            return "the message could not be decrypted (wrong key, or it was altered)";
          },
          [](const TooFarAhead& e) {
            return fmt::format("that message is too far ahead of the conversation ({} skipped)", e.count);
          },
          [](const AlreadyRead&) -> std::string { return "this message was already read"; },
      },
      value);
}

}  // namespace vorn::core::ratchet
