#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "core/notepad/error.hpp"

namespace vorn::core::files {

// The error of every file operation. display() is the whole user-facing
// message; paths in it are shown as text (invalid UTF-8 replaced by U+FFFD).
struct FileError {
  // A signing, verification, name lookup or wallet step failed.
  struct Notepad {
    notepad::NotepadError error;
    bool operator==(const Notepad&) const = default;
  };
  // "{text}"
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };
  // "cannot read {path}: {reason}"
  struct Read {
    std::string path;
    std::string reason;  // the operating system's text
    std::error_code code;
    bool operator==(const Read&) const = default;
  };
  // "cannot write {path}: {reason}"
  struct Write {
    std::string path;
    std::string reason;
    std::error_code code;
    bool operator==(const Write&) const = default;
  };
  // "{path} is {size} bytes; Vorn handles files up to {limit} bytes"
  struct TooLarge {
    std::string path;
    std::uint64_t size = 0;
    std::uint64_t limit = 0;
    bool operator==(const TooLarge&) const = default;
  };
  // "this file wasn't encrypted by Vorn"
  struct NotOurs {
    bool operator==(const NotOurs&) const = default;
  };
  // "the file is damaged: {detail}"
  struct Damaged {
    std::string detail;
    bool operator==(const Damaged&) const = default;
  };

  std::variant<Notepad, Invalid, Read, Write, TooLarge, NotOurs, Damaged> value;

  static FileError notepad(notepad::NotepadError error) { return {Notepad{std::move(error)}}; }
  static FileError invalid(std::string text) { return {Invalid{std::move(text)}}; }
  static FileError read(std::string path, std::error_code code) {
    return {Read{std::move(path), code.message(), code}};
  }
  static FileError read(std::string path, std::string reason) { return {Read{std::move(path), std::move(reason), {}}}; }
  static FileError write(std::string path, std::error_code code) {
    return {Write{std::move(path), code.message(), code}};
  }
  static FileError write(std::string path, std::string reason) {
    return {Write{std::move(path), std::move(reason), {}}};
  }
  static FileError too_large(std::string path, std::uint64_t size, std::uint64_t limit) {
    return {TooLarge{std::move(path), size, limit}};
  }
  static FileError not_ours() { return {NotOurs{}}; }
  static FileError damaged(std::string detail) { return {Damaged{std::move(detail)}}; }

  std::string display() const;

  bool operator==(const FileError&) const = default;
};

// The kind of command failure the error becomes: for Notepad the wrapped
// error's own kind (nullopt for a node error, whose kind is the node
// client's to give); otherwise "invalid_input", "file_io" or "damaged_file".
std::optional<std::string_view> command_kind(const FileError& error) noexcept;

}  // namespace vorn::core::files
