#pragma once

// The real hub server for tests: a fresh data folder, served on
// 127.0.0.1 at a free port over a given node connection (credentials
// included). Every role but relay, which a test turns on by giving a relay
// URL (a vorn-relay URL the hub also runs, on 127.0.0.1 at the URL's port,
// as vorn-hub does); private addresses may be fetched (loopback is private) and the hub
// announces its own address as its commit address.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bitnames-rpc/config.hpp"
#include "hub/http.hpp"
#include "hub/relay.hpp"
#include "tests/app/temp_files.hpp"

namespace vorn::testing {

struct RunningHubOptions {
  std::optional<std::string> relay_url;
  std::optional<std::string> own_name;
  // How the hub takes connections; the hub's own settings when absent.
  std::optional<util::http::GateOptions> gate;
  // The hub's settings that tests scale down: how long one outbound fetch
  // may take in all, the endpoint directory's room, and the bytes of
  // requests and answers in flight; the hub's own when absent.
  std::optional<std::chrono::milliseconds> fetch_total = std::nullopt;
  std::optional<std::size_t> directory_records = std::nullopt;
  std::optional<std::size_t> bytes_in_flight = std::nullopt;
};

class RunningHub {
 public:
  explicit RunningHub(bitnames::ClientConfig node, RunningHubOptions options = {});
  ~RunningHub();
  RunningHub(const RunningHub&) = delete;
  RunningHub& operator=(const RunningHub&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  hub::Hub& hub() { return *hub_; }
  const hub::Config& config() const { return hub_->config(); }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  // Stops serving and opens the hub again on the same folder and port: what
  // it held only in memory is gone.
  void restart();
  // Stops serving; the port closes at once.
  void stop();

 private:
  void start();

  app::testing::TempDir dir_;
  hub::Config config_;
  std::shared_ptr<hub::Hub> hub_;
  std::optional<hub::Serving> serving_;
  std::optional<chat::p2p::relay::Server> relay_;
  util::http::GateOptions gate_;
  int port_ = 0;
  std::string url_;
};

}  // namespace vorn::testing
