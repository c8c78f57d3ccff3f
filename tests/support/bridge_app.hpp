#pragma once

// A real `vorn-bridge` process on a Vorn folder of its own, as tests drive
// it: started with the given token and arguments, its first line read for
// its port, its commands called over HTTP on 127.0.0.1, killed or stopped.
// Each start writes its standard error to a log file of its own beside the
// folder (start N of the folder "alice" to "alice.N.log").

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/child_process.hpp"
#include "util/json.hpp"

namespace httplib {
class Client;
}  // namespace httplib

namespace vorn::testing {

// A command's answer: the HTTP status (0 when none came) and the body.
struct BridgeAnswer {
  int status = 0;
  std::string body;

  bool ok() const { return status == 200; }
  // The body as JSON (discarded when it is none).
  util::json::Json json() const;
  // "STATUS BODY", for messages.
  std::string text() const;
};

// A call in progress that another thread may give up on: the connection is
// closed and the call answers nothing (status 0), whatever the bridge does
// with the command afterwards.
class BridgeCallCancel {
 public:
  void cancel();

 private:
  friend class BridgeApp;
  std::mutex mu_;
  bool cancelled_ = false;
  httplib::Client* client_ = nullptr;
};

class BridgeApp {
 public:
  struct Options {
    std::filesystem::path program;  // the built vorn-bridge
    std::filesystem::path dir;      // VORN_DIR
    std::string token;
    std::vector<std::string> args;  // after the program's name
    EnvChanges env;                 // on top of VORN_DIR and the token
  };

  // Starts the bridge and reads its address; started() tells whether it
  // printed one.
  explicit BridgeApp(Options options);
  ~BridgeApp();
  BridgeApp(const BridgeApp&) = delete;
  BridgeApp& operator=(const BridgeApp&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  const std::filesystem::path& data_dir() const { return data_dir_; }

  // Calls a command; waits at most `guard` for the answer.
  // With `cancel`, another thread may give up on it.
  BridgeAnswer call(std::string_view command, const util::json::Json& args = util::json::Json::object(),
                    std::chrono::milliseconds guard = std::chrono::seconds(30), BridgeCallCancel* cancel = nullptr) const;

  // Kills the process with SIGKILL and waits for its end.
  void kill();
  // Ends it with SIGTERM; its exit status (nullopt: it did not end in time).
  std::optional<int> stop(std::chrono::milliseconds guard = std::chrono::seconds(60));
  // What the process wrote to its standard error.
  std::string log() const { return process_->stderr_text(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::filesystem::path data_dir_;
  std::string token_;
  int port_ = -1;
};

}  // namespace vorn::testing
