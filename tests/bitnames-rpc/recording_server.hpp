#pragma once

// A JSON-RPC server on 127.0.0.1 that answers every method from a script
// and keeps each request as it arrived on the wire, for tests of what the
// client sends (parameter shapes and key order). Unscripted methods get a
// null result.

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "util/json.hpp"

namespace vorn::testing {

class RecordingServer {
 public:
  using OJson = util::json::OrderedJson;

  RecordingServer() {
    server_.set_tcp_nodelay(true);
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.Post("/", [this](const httplib::Request& request, httplib::Response& response) {
      auto parsed = util::json::parse_strict_ordered(request.body);
      std::lock_guard lock(mutex_);
      if (!parsed) {
        response.status = 400;
        return;
      }
      requests_.push_back(*parsed);
      const auto method = (*parsed)["method"].get<std::string>();
      OJson body = OJson::object();
      body["jsonrpc"] = "2.0";
      const auto scripted = script_.find(method);
      if (scripted != script_.end() && !scripted->second.empty()) {
        body.update(scripted->second.front());
        if (scripted->second.size() > 1) scripted->second.erase(scripted->second.begin());
      } else {
        body["result"] = nullptr;
      }
      body["id"] = (*parsed)["id"];
      response.set_content(util::json::dump_compact(body), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

  // Answers of `method`, one per call in order; the last one repeats.
  void answer(const std::string& method, OJson result) { script(method, "result", std::move(result)); }
  void answer_error(const std::string& method, std::int64_t code, const std::string& message) {
    OJson error = OJson::object();
    error["code"] = code;
    error["message"] = message;
    script(method, "error", std::move(error));
  }

  // Every request received, with its members in wire order.
  std::vector<OJson> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& request : requests()) out.push_back(request["method"].get<std::string>());
    return out;
  }
  // The params of the one request made to `method`, as compact JSON in wire
  // order.
  std::string params_of(const std::string& method) const {
    std::string found;
    int count = 0;
    for (const auto& request : requests()) {
      if (request["method"] == method) {
        found = util::json::dump_compact(request["params"]);
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << method;
    return found;
  }

 private:
  void script(const std::string& method, const char* member, OJson value) {
    OJson reply = OJson::object();
    reply[member] = std::move(value);
    std::lock_guard lock(mutex_);
    script_[method].push_back(std::move(reply));
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<OJson> requests_;
  std::map<std::string, std::vector<OJson>> script_;
};

}  // namespace vorn::testing
