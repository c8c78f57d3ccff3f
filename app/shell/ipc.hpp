#pragma once

// The texts that travel between the page and the desktop shell's message
// handler "vorn". The page posts a JSON string {"cmd": name, "args": {...}};
// the shell answers with a JSON string: {"ok": result}, {"err": CommandError
// object} or, for a call refused before any body ran, {"err": "plain text"}.
// (Strings both ways: a reply object would lose its key order and turn
// integers into doubles.) Events run `window.__vornEvent(name, payloadJson)`.

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "app/dispatch/command_error.hpp"
#include "app/dispatch/dispatcher.hpp"

namespace vorn::app::shell {

// Larger requests are refused unread.
inline constexpr std::size_t MAX_REQUEST_BYTES = 16 * 1024 * 1024;

// Names of the shell's own services begin with this; no command does.
inline constexpr std::string_view SERVICE_PREFIX = "shell:";

struct IpcRequest {
  std::string cmd;
  // The argument object as compact JSON ("{}" when the page sent none).
  std::string args_json;
};

// Reads a request strictly; the error is a plain text for the page.
tl::expected<IpcRequest, std::string> parse_ipc_request(std::string_view text);

std::string reply_ok(std::string_view result_json);
std::string reply_error(const CommandError& error);
std::string reply_refusal(std::string_view text);
// The reply to a dispatched command, by its outcome.
std::string reply_text(const Reply& reply);

// The script that hands one event to the page.
std::string event_script(std::string_view name, std::string_view payload_json);

}  // namespace vorn::app::shell
