/*
 * Turns a command failure into what the front end receives. The constructors and the two
 * `internal` factories fill in the kind, message and optional data, and `kind_code` supplies the
 * text of the kind. `to_json` builds the object embedded in replies, while `rejection` builds the
 * sorted one that `rejection_text` serialises.
 */
#include "app/dispatch/command_error.hpp"

#include <array>
#include <exception>
#include <utility>

#include "util/fs.hpp"

namespace vorn::app {

namespace {

// Indexed by the enumerator's value, so the order must match ErrorKind exactly: `not_your_key` has
// value 10 and reads the eleventh entry. Two swapped entries would still compile and send wrong
// codes.
constexpr std::array<std::string_view, ERROR_KIND_COUNT> KIND_CODES = {
    "internal",         "file_io",          "not_found",        "invalid_input",
    "config",           "unauthorized",     "unsupported",      "rpc",
    "protocol",         "unreachable",      "not_your_key",     "wallet_not_set_up",
    "name_taken",       "seed_already_set", "resolver",         "damaged_file",
    "wrong_passphrase", "wrong_password",   "not_enough_funds", "payment_required",
    "blocked",          "bmm_failed",       "chat_offline",     "chat_undelivered",
    "node",
};

// `node` has value 24, and 24 + 1 gives 25; inserting a kind before it without raising the count
// stops the build.
static_assert(static_cast<std::size_t>(ErrorKind::node) + 1 == ERROR_KIND_COUNT);

}  // namespace

std::string_view kind_code(ErrorKind kind) {
  // `at` throws std::out_of_range for a value cast from outside the enum.
  return KIND_CODES.at(static_cast<std::size_t>(kind));
}

CommandError::CommandError(ErrorKind kind, std::string message)
    : kind(kind), message(std::move(message)) {}

CommandError::CommandError(ErrorKind kind, std::string message, util::json::OrderedJson data)
    : kind(kind), message(std::move(message)), data(std::move(data)) {}

CommandError CommandError::internal(std::string message) {
  return CommandError(ErrorKind::internal, std::move(message));
}

CommandError CommandError::internal(const util::FileError& error) {
  return CommandError(ErrorKind::internal, error.display());
}

util::json::OrderedJson CommandError::to_json() const {
  util::json::OrderedJson json = util::json::OrderedJson::object();
  json["kind"] = kind_code(kind);
  json["message"] = message;
  if (data) json["data"] = *data;
  return json;
}

util::json::Json CommandError::rejection() const {
  util::json::Json json = util::json::Json::object();
  json["kind"] = kind_code(kind);
  json["message"] = message;
  // Converting from the ordered type re-sorts the keys inside the data too.
  if (data) json["data"] = util::json::Json(*data);
  return json;
}

std::string CommandError::rejection_text() const {
  try {
    // The -1 asks for compact output; without `replace`, a byte that is not UTF-8 would make
    // `dump` throw.
    return rejection().dump(-1, ' ', false, util::json::Json::error_handler_t::replace);
  } catch (const std::exception& failure) {
    return util::json::Json(failure.what())
        .dump(-1, ' ', false, util::json::Json::error_handler_t::replace);
  }
}

void to_json(util::json::OrderedJson& json, const CommandError& error) { json = error.to_json(); }

util::json::OrderedJson to_json_or_null(const std::optional<CommandError>& error) {
  return error ? error->to_json() : util::json::OrderedJson(nullptr);
}

}  // namespace vorn::app
