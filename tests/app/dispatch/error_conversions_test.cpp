/*
 * Checks which kind and text a node client's error gets on its way to the caller of a command. The
 * first tests convert hand-built errors directly. The fixture's tests run a real client inside a
 * dispatched command, mostly against a scripted HTTP server, so the failures are followed from the
 * connection to the rejection body. These tests call block_count before comparing, because that
 * call also records the endpoint text that some expected messages contain.
 */
#include "app/dispatch/error_conversions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.hpp"
#include "bitnames-rpc/client.hpp"
#include "bitnames-rpc/config.hpp"
#include "tests/support/scripted_http_server.hpp"

namespace vorn::app {
namespace {

using bitnames::Error;
using vorn::testing::HttpReply;
using vorn::testing::ScriptedHttpServer;

TEST(NodeErrorConversionTest, EachVariantHasItsKindAndKeepsItsText) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string message;
  };
  // The rows mark where the conversion changes its answer. A timeout of 10'500 ms reads as 10s, so
  // the text drops the part of a second. An Rpc error is unsupported for code -32601, but the
  // neighbouring -32600 and the positive 32601 both give rpc, so the sign and the exact value
  // matter. The -32600 row also carries data, to show that it is left behind.
  const std::vector<Case> cases = {
      {Error::InvalidEndpoint{"`ftp://x` is not an http or https URL"}, ErrorKind::config,
       "invalid node endpoint: `ftp://x` is not an http or https URL"},
      {Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"}, ErrorKind::unreachable,
       "cannot reach the BitNames node at http://127.0.0.1:1/ (Connection refused)"},
      {Error::Timeout{"http://127.0.0.1:1/", std::chrono::milliseconds(10'500)},
       ErrorKind::unreachable, "the BitNames node at http://127.0.0.1:1/ did not answer within 10s"},
      {Error::Unauthorized{403}, ErrorKind::unauthorized,
       "the node (or its proxy) rejected the credentials (HTTP 403)"},
      {Error::Http{502, "bad gateway"}, ErrorKind::protocol, "the node answered HTTP 502: bad gateway"},
      {Error::Rpc{"getblockcount", -32601, "Method not found", std::nullopt}, ErrorKind::unsupported,
       "`getblockcount` failed: Method not found (code -32601)"},
      {Error::Rpc{"getblockcount", -32600, "Invalid request", bitnames::Json{{"x", 1}}},
       ErrorKind::rpc, "`getblockcount` failed: Invalid request (code -32600)"},
      {Error::Rpc{"balance", 32601, "odd", std::nullopt}, ErrorKind::rpc,
       "`balance` failed: odd (code 32601)"},
      {Error::Other{"the node's reply is not JSON-RPC"}, ErrorKind::protocol,
       "the node's reply is not JSON-RPC"},
  };
  for (const auto& c : cases) {
    const CommandError converted = to_command_error(c.error);
    EXPECT_EQ(converted.kind, c.kind) << c.message;
    // The literal pins the wording itself, while the comparison with display() shows that the
    // conversion adds nothing to it.
    EXPECT_EQ(converted.message, c.message);
    EXPECT_EQ(converted.message, c.error.display());
    // The JSON-RPC error's data travels with the node error only.
    EXPECT_FALSE(converted.data.has_value()) << c.message;
  }
}

TEST(NodeErrorConversionTest, AWrappingErrorTakesTheInnerKindAndItsOwnText) {
  const Error inner = Error::Unreachable{"http://127.0.0.1:1/", "Connection refused"};
  // Given the inner error's own text, the result equals the plain conversion. Given other text, as
  // in the last check, the message changes and the kind stays unreachable.
  const CommandError wrapped = converted_as(inner, inner.display());
  EXPECT_EQ(wrapped, to_command_error(inner));
  EXPECT_EQ(converted_as(inner, "outer text"), CommandError(ErrorKind::unreachable, "outer text"));
}

// A command that asks a real node client for the block count and fails with
// whatever the client reports.
class NodeFailureThroughDispatcherTest : public ::testing::Test {
 protected:
  Reply block_count(const std::string& endpoint,
                    std::chrono::milliseconds timeout = bitnames::DEFAULT_TIMEOUT) {
    Registry registry;
    // The handler captures the parameters by reference, so it must run while block_count is still
    // active; the synchronous invoke below sees to that. Building the config, building the client
    // and making the call can each fail, and all three failures leave as a CommandError.
    registry.add("node_status", [&](const CommandContext&) -> CommandResult<std::uint64_t> {
      auto config = bitnames::ClientConfig::create(endpoint);
      if (!config) return tl::unexpected(to_command_error(config.error()));
      config->timeout = timeout;
      auto client = bitnames::RpcClient::create(std::move(*config));
      if (!client) return tl::unexpected(to_command_error(client.error()));
      // Stored before the call, so that a failing call still leaves the text for the expected
      // message. If either create step fails, it stays empty.
      endpoint_text_ = (*client)->endpoint_text();
      return (*client)
          ->call<std::uint64_t>("getblockcount", bitnames::Json::array())
          .map_error(as_command_error);
    });
    Dispatcher dispatcher(std::move(registry), CommandContext{});
    return dispatcher.invoke_sync("node_status", "{}");
  }

  // Builds the expected reply through rejection_text(), so a test compares outcome and body
  // together without spelling out the JSON.
  static Reply rejected(ErrorKind kind, std::string message) {
    return {Reply::Outcome::rejected, CommandError(kind, std::move(message)).rejection_text()};
  }

  std::string endpoint_text_;
};

TEST_F(NodeFailureThroughDispatcherTest, RepliesOfTheNodeBecomeTheirKinds) {
  struct Case {
    HttpReply reply;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {HttpReply::json("", 401), ErrorKind::unauthorized,
       "the node (or its proxy) rejected the credentials (HTTP 401)"},
      {HttpReply::json("overloaded", 503), ErrorKind::protocol,
       "the node answered HTTP 503: overloaded"},
      {HttpReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}})"),
       ErrorKind::unsupported, "`getblockcount` failed: Method not found (code -32601)"},
      {HttpReply::json(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid request"}})"),
       ErrorKind::rpc, "`getblockcount` failed: Invalid request (code -32600)"},
  };
  for (const auto& c : cases) {
    // A fresh server per row has a single reply queued, so a row can't pick up an answer meant for
    // another.
    ScriptedHttpServer node;
    node.enqueue(c.reply);
    EXPECT_EQ(block_count(node.url()), rejected(c.kind, c.message)) << c.message;
  }
}

TEST_F(NodeFailureThroughDispatcherTest, AReplyThatIsNotJsonRpcIsAProtocolFailure) {
  ScriptedHttpServer node;
  node.enqueue(HttpReply::json("not json at all"));
  const Reply reply = block_count(node.url());
  ASSERT_EQ(reply.outcome, Reply::Outcome::rejected);
  const auto error = util::json::parse_strict(reply.body);
  ASSERT_TRUE(error) << reply.body;
  EXPECT_EQ((*error)["kind"], "protocol");
  EXPECT_FALSE((*error)["message"].get<std::string>().empty());
}

TEST_F(NodeFailureThroughDispatcherTest, ASilentNodeIsUnreachable) {
  ScriptedHttpServer node;
  HttpReply silence;
  silence.hang = true;
  node.enqueue(silence);
  // The short timeout keeps the wait to about a second and is the source of the 1s in the text.
  // The call must finish before endpoint_text_ is read below.
  const Reply reply = block_count(node.url(), std::chrono::seconds(1));
  EXPECT_EQ(reply, rejected(ErrorKind::unreachable, "the BitNames node at " + endpoint_text_ +
                                                        " did not answer within 1s"));
}

TEST_F(NodeFailureThroughDispatcherTest, NoNodeAtTheAddressIsUnreachable) {
  const Reply reply = block_count("http://127.0.0.1:1/");  // nothing listens on port 1
  ASSERT_EQ(reply.outcome, Reply::Outcome::rejected);
  const auto error = util::json::parse_strict(reply.body);
  ASSERT_TRUE(error) << reply.body;
  EXPECT_EQ((*error)["kind"], "unreachable");
  // A backward search from position 0 can match at the start alone, so a result of 0 means the
  // message has this prefix. The reason after the bracket is left open.
  EXPECT_EQ((*error)["message"].get<std::string>().rfind(
                "cannot reach the BitNames node at " + endpoint_text_ + " (", 0),
            0u)
      << reply.body;
}

TEST_F(NodeFailureThroughDispatcherTest, AnUnusableAddressIsAConfigurationFailure) {
  const Reply reply = block_count("ftp://127.0.0.1/");
  ASSERT_EQ(reply.outcome, Reply::Outcome::rejected);
  const auto error = util::json::parse_strict(reply.body);
  ASSERT_TRUE(error) << reply.body;
  EXPECT_EQ((*error)["kind"], "config");
  EXPECT_EQ((*error)["message"].get<std::string>().rfind("invalid node endpoint: ", 0), 0u);
}

}  // namespace
}  // namespace vorn::app
