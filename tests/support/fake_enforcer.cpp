/*
 * Answers HTTP requests for the chain tip with a JSON block header built from settings that a test
 * can change at any time. The server calls answer for each request, which reads those settings
 * under the same mutex the setters take.
 */
#include "tests/support/fake_enforcer.hpp"

#include <fmt/format.h>

#include "util/blake3.hpp"

namespace vorn::testing {

FakeEnforcer::FakeEnforcer() {
  server_.set_handler([this](const HttpRequest& request) { return answer(request); });
}

FakeEnforcer::~FakeEnforcer() {
  {
    // Setting the flag under the mutex ensures that an answer about to sleep cannot miss the
    // wake-up and sit out its full delay.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
}

std::string FakeEnforcer::url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }

void FakeEnforcer::set_height(std::uint64_t height) {
  std::lock_guard lock(mutex_);
  height_ = height;
}

void FakeEnforcer::set_body(std::optional<std::string> body) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
}

void FakeEnforcer::set_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeEnforcer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<HttpRequest> FakeEnforcer::requests() const { return server_.requests(); }

HttpReply FakeEnforcer::answer(const HttpRequest& request) {
  std::unique_lock lock(mutex_);
  if (request.method != "POST" || request.path != CHAIN_TIP_PATH) {
    HttpReply missing = HttpReply::json(R"({"code": 12, "message": "unknown method"})", 404);
    return missing;
  }
  // Waiting releases the mutex, so a height, body or status set during the delay still shows in
  // this reply.
  wake_.wait_for(lock, delay_, [this] { return closing_; });
  std::string body;
  if (body_) {
    body = *body_;
  } else {
    // Hashes depend only on label and height: at height 7 the block hash is that of "block/7".
    const auto hash = [&](std::string_view what) { return util::blake3_hex(fmt::format("{}/{}", what, height_)); };
    body = fmt::format(R"({{"blockHeaderInfo": {{"blockHash": "{}", "prevBlockHash": "{}", "height": {}, "work": "{}"}}}})",
                       hash("block"), hash("previous"), height_, hash("work"));
  }
  return HttpReply::json(std::move(body), status_);
}

}  // namespace vorn::testing
