#include "app/shell/ipc.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace vorn::app::shell {
namespace {

// A JSON string literal of `text`, ASCII only, so it is also a valid
// JavaScript string literal; bytes that are not UTF-8 become U+FFFD.
std::string string_literal(std::string_view text) {
  return util::json::Json(std::string(text)).dump(-1, ' ', true, util::json::Json::error_handler_t::replace);
}

}  // namespace

tl::expected<IpcRequest, std::string> parse_ipc_request(std::string_view text) {
  if (text.size() > MAX_REQUEST_BYTES) {
    return tl::unexpected(fmt::format("the request is larger than {} bytes", MAX_REQUEST_BYTES));
  }
  // The arguments are read again by the dispatcher; a document's integer
  // beyond 64 bits must reach it as the double it is there.
  util::json::ParseOptions options;
  options.wide_integers_as_double = true;
  auto parsed = util::json::parse_strict(text, options);
  if (!parsed) return tl::unexpected(fmt::format("unreadable request: {}", parsed.error().message));
  util::json::ObjectReader reader(*parsed, "struct Request");
  auto cmd = reader.required<std::string>("cmd");
  if (!cmd) return tl::unexpected(fmt::format("unreadable request: {}", cmd.error().message));
  IpcRequest request{std::move(*cmd), "{}"};
  if (const util::json::Json* args = reader.find("args"); args != nullptr && !args->is_null()) {
    // The dispatcher checks that it is an object and says so in its own words.
    request.args_json = util::json::dump_compact(*args);
  }
  return request;
}

std::string reply_ok(std::string_view result_json) { return fmt::format("{{\"ok\":{}}}", result_json); }

std::string reply_error(const CommandError& error) {
  return fmt::format("{{\"err\":{}}}", error.rejection_text());
}

std::string reply_refusal(std::string_view text) {
  return fmt::format("{{\"err\":{}}}", string_literal(text));
}

std::string reply_text(const Reply& reply) {
  switch (reply.outcome) {
    case Reply::Outcome::resolved:
      return reply_ok(reply.body);
    case Reply::Outcome::rejected:
      return fmt::format("{{\"err\":{}}}", reply.body);
    case Reply::Outcome::not_found:
    case Reply::Outcome::invalid_args:
      break;
  }
  return reply_refusal(reply.body);
}

std::string event_script(std::string_view name, std::string_view payload_json) {
  return fmt::format("window.__vornEvent&&window.__vornEvent({},{});", string_literal(name),
                     string_literal(payload_json));
}

}  // namespace vorn::app::shell
