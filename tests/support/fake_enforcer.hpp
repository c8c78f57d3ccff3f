#pragma once

// A mainchain enforcer for tests: a loopback HTTP/1.1 server that answers
// POST /cusf.mainchain.v1.ValidatorService/GetChainTip with the JSON form of
// the enforcer's chain-tip reply,
//   {"blockHeaderInfo": {"blockHash", "prevBlockHash", "height", "work"}},
// the height a JSON number. The height, the whole body, the status and a
// delay before answering can be set; every request is recorded. Other paths
// get 404.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scripted_http_server.hpp"

namespace vorn::testing {

class FakeEnforcer {
 public:
  static constexpr const char* CHAIN_TIP_PATH = "/cusf.mainchain.v1.ValidatorService/GetChainTip";

  FakeEnforcer();
  ~FakeEnforcer();
  FakeEnforcer(const FakeEnforcer&) = delete;
  FakeEnforcer& operator=(const FakeEnforcer&) = delete;

  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string url() const;

  // The height the reply reports (a JSON number).
  void set_height(std::uint64_t height);
  // Answer with exactly this body instead (nullopt: the reply from the height).
  void set_body(std::optional<std::string> body);
  void set_status(int status);
  // Wait this long before answering (cut short when the enforcer goes away).
  void set_delay(std::chrono::milliseconds delay);

  std::vector<HttpRequest> requests() const;

 private:
  HttpReply answer(const HttpRequest& request);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool closing_ = false;
  std::uint64_t height_ = 0;
  std::optional<std::string> body_;
  int status_ = 200;
  std::chrono::milliseconds delay_{0};
  ScriptedHttpServer server_;  // last: it stops before the rest goes
};

}  // namespace vorn::testing
