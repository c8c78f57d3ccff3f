/*
 * Turns an error's kind into text for the user and recognises two of the node's refusals by their
 * wording. display() words each kind itself, while display_for() and cause() reword some kinds and
 * hand the rest to it. The two checks at the end read the node's own message, not these texts, so
 * rewording a text leaves their answers alone.
 */
#include "bitnames-rpc/error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace bitnames {

using vorn::util::Overloaded;

namespace {

// False for every kind but Rpc, so an HTTP error body holding the same words does not match. The
// search is case-sensitive.
bool rpc_message_contains(const Error& error, std::string_view needle) {
  const auto* rpc = error.get_if<Error::Rpc>();
  return rpc != nullptr && rpc->message.find(needle) != std::string::npos;
}

}  // namespace

std::string Error::display() const {
  // With no catch-all here, a kind added to the variant does not compile until it has a text.
  return std::visit(
      Overloaded{
          [](const InvalidEndpoint& e) { return fmt::format("invalid node endpoint: {}", e.message); },
          [](const Unreachable& e) {
            return fmt::format("cannot reach the BitNames node at {} ({})", e.endpoint, e.detail);
          },
          [](const Timeout& e) {
            // The cast drops any fraction: 10'000 ms reads as 10s, 2'500 ms as 2s.
            return fmt::format("the BitNames node at {} did not answer within {}s", e.endpoint,
                               std::chrono::duration_cast<std::chrono::seconds>(e.timeout).count());
          },
          [](const Unauthorized& e) {
            return fmt::format("the node (or its proxy) rejected the credentials (HTTP {})", e.status);
          },
          [](const Http& e) { return fmt::format("the node answered HTTP {}: {}", e.status, e.body); },
          [](const Rpc& e) { return fmt::format("`{}` failed: {} (code {})", e.method, e.message, e.code); },
          [](const Other& e) { return e.message; },
      },
      kind);
}

std::string Error::display_for(std::string_view server) const {
  // The generic overload takes only InvalidEndpoint, Rpc and Other, so `server` does not appear in
  // their texts.
  return std::visit(
      Overloaded{
          [&](const Unreachable& e) { return fmt::format("cannot reach the {} at {} ({})", server, e.endpoint, e.detail); },
          [&](const Timeout& e) {
            return fmt::format("the {} at {} did not answer within {}s", server, e.endpoint,
                               std::chrono::duration_cast<std::chrono::seconds>(e.timeout).count());
          },
          [&](const Unauthorized& e) {
            return fmt::format("the {} (or its proxy) rejected the credentials (HTTP {})", server, e.status);
          },
          [&](const Http& e) { return fmt::format("the {} answered HTTP {}: {}", server, e.status, e.body); },
          [&](const auto&) { return display(); },
      },
      kind);
}

std::string Error::cause() const {
  return std::visit(
      Overloaded{
          [](const Unreachable& e) { return e.detail; },
          [](const Timeout& e) {
            return fmt::format("no answer within {}s",
                               std::chrono::duration_cast<std::chrono::seconds>(e.timeout).count());
          },
          [](const Unauthorized& e) { return fmt::format("the credentials were rejected (HTTP {})", e.status); },
          [](const Http& e) { return fmt::format("HTTP {}: {}", e.status, e.body); },
          [&](const auto&) { return display(); },
      },
      kind);
}

// wallet_has_seed() turns this match into false; any other wording reaches its caller as an error.
bool Error::is_missing_seed() const { return rpc_message_contains(*this, "does not have a seed"); }

bool Error::is_unknown_wallet_key() const { return rpc_message_contains(*this, "does not exist"); }

}  // namespace bitnames
