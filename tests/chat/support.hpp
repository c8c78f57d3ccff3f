#pragma once

// The direct-message transport on loopback: endpoints of our own, a raw
// peer of the QUIC layer that writes any bytes, a reader thread that answers
// what arrives, and envelopes of chosen sizes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chat/chat.hpp"
#include "tests/chat/p2p/support.hpp"

namespace vorn::chat::testing {

using p2p::testing::seed_of;
using p2p::testing::soon;

inline p2p::Options loopback() { return p2p::testing::loopback(p2p::testing::short_limits()); }

inline SecretKey key_of(std::uint8_t n) { return secret_key_from_bytes(seed_of(n)); }

inline Chat::Started start_chat(std::uint8_t n, ChatConfig config = {}, p2p::Options network = loopback()) {
  auto started = Chat::start(key_of(n), std::move(network), std::move(config));
  if (!started) {
    ADD_FAILURE() << started.error().display();
    std::abort();
  }
  return std::move(*started);
}

inline p2p::EndpointAddr address_of(const Chat& chat) { return chat.endpoint().addressing(); }

inline core::chat::Envelope envelope(std::string from, std::string armored = "-----BEGIN-----", std::uint64_t at = 1) {
  return core::chat::Envelope{std::move(from), std::move(armored), at, std::nullopt};
}

// An envelope whose JSON text is exactly `size` bytes.
inline core::chat::Envelope envelope_of_size(std::size_t size) {
  auto out = envelope("alice", "");
  const std::size_t bare = out.to_json_text().size();
  out.armored.assign(size - bare, 'a');
  return out;
}

inline util::Bytes length_prefix(std::uint32_t length) {
  return util::Bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

inline util::Bytes frame(std::string_view body, std::optional<std::uint32_t> declared = std::nullopt) {
  auto out = length_prefix(declared.value_or(static_cast<std::uint32_t>(body.size())));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline util::Bytes frame_of(const core::chat::Envelope& e) { return frame(e.to_json_text()); }

// A dialling peer that speaks the QUIC layer directly and writes whatever a
// test gives it.
class RawPeer {
 public:
  explicit RawPeer(std::uint8_t n, p2p::Options options = loopback())
      : endpoint_(p2p::testing::bind_endpoint(n, std::move(options), {std::string(ALPN)})) {}
  ~RawPeer() { endpoint_.close(); }

  const p2p::Endpoint& endpoint() const { return endpoint_; }
  std::string id() const { return endpoint_.id().to_string(); }

  p2p::Connection dial(const Chat& chat) {
    auto conn = endpoint_.connect(address_of(chat), ALPN);
    if (!conn) {
      ADD_FAILURE() << conn.error().text;
      std::abort();
    }
    return *conn;
  }

  // A new stream carrying `bytes`, finished unless told otherwise.
  static p2p::Stream write(p2p::Connection& conn, const util::Bytes& bytes, bool finish = true) {
    auto stream = conn.open_bi(soon());
    if (!stream) {
      ADD_FAILURE() << stream.error().text;
      std::abort();
    }
    if (auto written = stream->write_all(bytes, soon()); !written) ADD_FAILURE() << written.error().text;
    if (finish) {
      if (auto finished = stream->finish(); !finished) ADD_FAILURE() << finished.error().text;
    }
    return *stream;
  }

  // The reply to its end; none when the stream failed or ended empty.
  static std::optional<std::string> reply(p2p::Stream& stream, p2p::Deadline deadline = soon()) {
    auto bytes = stream.read_to_end(1024, deadline);
    if (!bytes || bytes->empty()) return std::nullopt;
    return std::string(util::as_chars(*bytes));
  }

 private:
  p2p::Endpoint endpoint_;
};

// Takes every arrival of an inbox on a thread of its own and answers it as
// told; keeps what arrived.
class Reader {
 public:
  explicit Reader(Inbox inbox, std::optional<Answer> answer = Answer::ok)
      : inbox_(std::move(inbox)), answer_(answer), thread_([this](std::stop_token stop) { run(stop); }) {}
  ~Reader() {
    thread_.request_stop();
    thread_.join();
  }

  std::vector<Incoming> arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested() && !inbox_.ended()) {
      auto next = inbox_.next(p2p::deadline_in(std::chrono::milliseconds(50)));
      if (!next) continue;
      {
        std::lock_guard lock(mu_);
        arrived_.push_back(next->incoming);
      }
      if (answer_) next->reply.answer(*answer_);
    }
  }

  Inbox inbox_;
  std::optional<Answer> answer_;
  mutable std::mutex mu_;
  std::vector<Incoming> arrived_;
  std::jthread thread_;
};

// Waits, bounded, until the condition holds.
template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 400; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return condition();
}

// Long enough to see that something does not happen while nothing moves.
inline p2p::Deadline a_while() { return p2p::deadline_in(std::chrono::milliseconds(300)); }

}  // namespace vorn::chat::testing
