#pragma once

// The structured failure of a command: a kind for the front end's hints,
// the user-facing message and optional data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "util/json.hpp"

namespace vorn::util {
struct FileError;
}

namespace vorn::app {

// The machine-readable class of a command failure; the front end picks its
// hint by it. The code written to the front end is the enumerator's name.
enum class ErrorKind : std::uint8_t {
  internal,
  file_io,
  not_found,
  invalid_input,
  config,
  unauthorized,
  unsupported,
  rpc,
  protocol,
  unreachable,
  not_your_key,
  wallet_not_set_up,
  name_taken,
  seed_already_set,
  resolver,
  damaged_file,
  wrong_passphrase,
  wrong_password,
  not_enough_funds,
  payment_required,
  blocked,
  bmm_failed,
  chat_offline,
  chat_undelivered,
  node,
};

inline constexpr std::size_t ERROR_KIND_COUNT = 25;

// The snake_case code of a kind, e.g. "not_your_key".
std::string_view kind_code(ErrorKind kind);

// The failure of every front-end command: a kind, a complete message shown to
// the user as it is, and rarely extra facts for the front end (the price of a
// paid message, for instance).
struct CommandError {
  ErrorKind kind;
  std::string message;
  std::optional<util::json::OrderedJson> data;

  CommandError(ErrorKind kind, std::string message);
  CommandError(ErrorKind kind, std::string message, util::json::OrderedJson data);

  // Kind `internal` with `message`, no data.
  static CommandError internal(std::string message);
  // Kind `internal` with the I/O error's display text, no data.
  static CommandError internal(const util::FileError& error);

  // {"kind", "message"} plus "data" when present (a present null is written),
  // in that order: the form written into replies.
  util::json::OrderedJson to_json() const;

  // The same object with its keys sorted ("data", "kind", "message"): the value
  // a rejected command call carries.
  util::json::Json rejection() const;

  // `rejection()` as compact JSON text. Bytes of the message that are not
  // UTF-8 are written as U+FFFD; should writing still fail, the text is a JSON
  // string holding the failure's text.
  std::string rejection_text() const;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// Every command body answers this.
template <class T>
using CommandResult = tl::expected<T, CommandError>;

// nlohmann's hook: `OrderedJson j = error;` writes the object form.
void to_json(util::json::OrderedJson& json, const CommandError& error);

// The form of an optional error inside a reply: the object, or null.
util::json::OrderedJson to_json_or_null(const std::optional<CommandError>& error);

}  // namespace vorn::app
