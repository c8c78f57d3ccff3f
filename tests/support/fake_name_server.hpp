#pragma once

// A resolver or name server for tests, on 127.0.0.1: it holds profile
// documents by commitment and answers the JSON-RPC method "bitname_commit"
// as a hub does. A string parameter (a leading "0x" removed, lower-cased) asks
// for the document with that commitment (code -1 when none is held); null or
// no parameter asks for the latest document of the server's own name (code
// -1 when it holds none), which a shared resolver refuses with code -32602;
// any other parameter is refused with code -32602.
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

namespace vorn::test {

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

  // "http://127.0.0.1:PORT/"
  std::string url() const { return http_.url(); }
  // "127.0.0.1:PORT", as a name's record publishes it.
  std::string addr() const;
  int port() const { return http_.port(); }

  // The parameter of each "bitname_commit" request received, in order: the
  // commitment text, or null.
  std::vector<util::json::Json> requests() const;
  std::size_t request_count() const { return http_.requests().size(); }

  ScriptedHttpServer& http() { return http_; }

 private:
  HttpReply answer(const HttpRequest& request);

  const std::optional<std::string> own_name_;
  mutable std::mutex mutex_;
  std::map<std::string, util::json::Json> documents_;
  std::optional<std::string> latest_;
  ScriptedHttpServer http_;  // last: stopped before the documents go
};

}  // namespace vorn::test
