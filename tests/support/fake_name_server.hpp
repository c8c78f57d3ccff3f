#pragma once

// A resolver or name server for tests, on 127.0.0.1: it holds profile
// documents by commitment and answers the JSON-RPC method "bitname_commit"
// as a hub does. A string parameter (a leading "0x" removed, lower-cased) asks
// for the document with that commitment (code -1 when none is held); null or
// no parameter asks for the latest document of the server's own name (code
// -1 when it holds none), which a shared resolver refuses with code -32602;
// any other parameter is refused with code -32602.
//
// It also takes publications as a resolver hub does, once it is told which
// node to check them with (`accept_publications`): "vorn_resolver_info"
// answers {"bitname_commit_addr_v4": its own address}; "vorn_publish" with
// [name, document, signature] rebuilds the publish text of the name and the
// document's commitment, has the node check the signature against the
// name's current signing key, keeps the document under its commitment and
// answers that commitment. A refused publication is code -32602 (a bad
// request) or -1 (the signature does not hold). Faults can be injected.
//
// Replies queued on `http()` are sent before any of these answers, one per
// request, for raw or broken replies. Every request is recorded.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_http_server.hpp"
#include "util/json.hpp"

namespace vorn::testing {

class FakeNode;

// How the fake's publication methods misbehave.
enum class PublishFault {
  none,
  // "vorn_publish" stores the document but answers another commitment.
  other_commitment,
  // ... or the right one in capital hex digits.
  capitals,
  // "vorn_publish" answers a JSON-RPC error and stores nothing.
  rpc_error,
  // "vorn_resolver_info" answers an object without the address.
  unreadable_info,
};

class FakeNameServer {
 public:
  // A shared resolver, or, given a name, that name's own hub.
  explicit FakeNameServer(std::optional<std::string> own_name = std::nullopt);

  // Holds the document under its commitment and gives that commitment as 64
  // lowercase hex digits.
  std::string host(const util::json::Json& document);
  // Holds the document under a commitment it does not hash to: a server
  // that sends the wrong data.
  void host_as(const std::string& commitment, util::json::Json document);
  // Holds the document and makes it the own name's latest one.
  std::string publish_latest(const util::json::Json& document);

  // Takes publications, checking their signatures with this node (which
  // must outlive the server or be replaced first).
  void accept_publications(FakeNode& node);
  void set_fault(PublishFault fault);

  // The document held under the commitment, if any.
  std::optional<util::json::Json> document(const std::string& commitment) const;

  // "http://127.0.0.1:PORT/"
  std::string url() const { return http_.url(); }
  // "127.0.0.1:PORT", as a name's record publishes it.
  std::string addr() const;
  int port() const { return http_.port(); }

  // The parameter of each "bitname_commit" request received, in order: the
  // commitment text, or null ("(not JSON-RPC)" for a request that is none).
  std::vector<util::json::Json> requests() const;
  // The method of every request received, in order.
  std::vector<std::string> methods() const;
  // The parameters of each "vorn_publish" request received, in order.
  std::vector<util::json::Json> publications() const;
  std::size_t request_count() const { return http_.requests().size(); }

  ScriptedHttpServer& http() { return http_; }

 private:
  HttpReply answer(const HttpRequest& request);
  HttpReply publish(const util::json::Json& id, const util::json::Json& params);

  const std::optional<std::string> own_name_;
  mutable std::mutex mutex_;
  std::map<std::string, util::json::Json> documents_;
  std::optional<std::string> latest_;
  FakeNode* verifier_ = nullptr;
  PublishFault fault_ = PublishFault::none;
  ScriptedHttpServer http_;  // last: stopped before the documents go
};

}  // namespace vorn::testing
