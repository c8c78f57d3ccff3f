/*
 * Turns a FileError into a sentence for the user and a short kind string for callers, each by one
 * visit over the variant in `value`. Notepad errors are passed on to their own functions. Neither
 * visitor has a catch-all, so a new alternative won't compile until both handle it.
 */
#include "core/files/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"
#include "util/text.hpp"

namespace vorn::core::files {

using util::Overloaded;

std::string FileError::display() const {
  // Every branch must return the same type, so the NotOurs lambda names std::string; its bare
  // literal would otherwise deduce const char*.
  return std::visit(
      Overloaded{
          [](const Notepad& e) { return e.error.display(); },
          [](const Invalid& e) { return e.text; },
          [](const Read& e) { return fmt::format("cannot read {}: {}", util::shorten(e.path), e.reason); },
          [](const Write& e) { return fmt::format("cannot write {}: {}", util::shorten(e.path), e.reason); },
          [](const TooLarge& e) {
            return fmt::format("{} is {} bytes; Vorn handles files up to {} bytes", util::shorten(e.path), e.size,
                               e.limit);
          },
          [](const NotOurs&) -> std::string { return "this file wasn't encrypted by Vorn"; },
          [](const Damaged& e) { return "the file is damaged: " + e.detail; },
      },
      value);
}

// Only the Notepad branch can yield nullopt. The other views point at string literals, so they
// outlive `error`.
std::optional<std::string_view> command_kind(const FileError& error) noexcept {
  using Kind = std::optional<std::string_view>;
  // Kinds are coarser than alternatives: Read and Write both give "file_io", so only display()
  // tells them apart.
  return std::visit(Overloaded{
                        [](const FileError::Notepad& e) { return notepad::command_kind(e.error); },
                        [](const FileError::Invalid&) { return Kind("invalid_input"); },
                        [](const FileError::Read&) { return Kind("file_io"); },
                        [](const FileError::Write&) { return Kind("file_io"); },
                        [](const FileError::TooLarge&) { return Kind("invalid_input"); },
                        [](const FileError::NotOurs&) { return Kind("damaged_file"); },
                        [](const FileError::Damaged&) { return Kind("damaged_file"); },
                    },
                    error.value);
}

}  // namespace vorn::core::files
