#include "tests/support/running_hub.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace vorn::testing {

RunningHub::RunningHub(bitnames::ClientConfig node, RunningHubOptions options) : config_{.node = std::move(node)} {
  config_.data_dir = dir_.path() / "hub";
  config_.relay_url = std::move(options.relay_url);
  config_.own_name = std::move(options.own_name);
  config_.allow_private = true;
  config_.mailbox = true;
  if (options.fetch_total) config_.fetch_total = *options.fetch_total;
  if (options.directory_records) config_.directory_records = *options.directory_records;
  if (options.bytes_in_flight) config_.bytes_in_flight = *options.bytes_in_flight;
  gate_ = options.gate ? std::move(*options.gate) : hub::gate_options();
  // Only a vorn-relay URL can be run; any other text is only announced.
  if (config_.relay_url && chat::p2p::RelayUrl::parse(*config_.relay_url)) {
    auto relay = hub::host_relay("127.0.0.1", *config_.relay_url);
    if (!relay) {
      std::fprintf(stderr, "the hub's relay cannot start: %s\n", relay.error().c_str());
      std::abort();
    }
    relay_.emplace(std::move(*relay));
  }
  start();
}

RunningHub::~RunningHub() { stop(); }

void RunningHub::start() {
  auto listener = hub::Listener::bind("127.0.0.1", port_, gate_);
  if (!listener) {
    std::fprintf(stderr, "the hub cannot listen: %s\n", listener.error().c_str());
    std::abort();
  }
  port_ = listener->port();
  url_ = fmt::format("http://127.0.0.1:{}", port_);
  config_.commit_addr = *bitnames::SocketAddrV4::parse(fmt::format("127.0.0.1:{}", port_));
  auto opened = hub::Hub::open(config_);
  if (!opened) {
    std::fprintf(stderr, "the hub cannot open: %s\n", opened.error().c_str());
    std::abort();
  }
  hub_ = std::move(*opened);
  serving_.emplace(hub::serve(std::move(*listener), hub_));
}

// Waits for the requests in flight: a test that ends while the hub still
// answers one would otherwise leave its thread running into the process's exit.
void RunningHub::stop() {
  if (serving_) {
    serving_->stop();
    serving_->wait(std::chrono::seconds(60));
  }
  serving_.reset();
}

void RunningHub::restart() {
  stop();
  hub_.reset();
  start();
}

}  // namespace vorn::testing
