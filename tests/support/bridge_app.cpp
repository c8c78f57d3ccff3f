/*
 * Runs a bridge program as a child process and drives it over HTTP. The constructor builds its
 * environment and arguments, then reads one line of its output for the port that calls post to.
 * Each call opens a client of its own and may lend it to another thread through a lock-guarded
 * pointer. The port is kept after kill or stop, so started() tells that an address was read, not
 * that the process still runs.
 */
#include "tests/support/bridge_app.hpp"

#include <signal.h>

#include <map>
#include <mutex>
#include <regex>
#include <utility>

#include <httplib.h>

namespace vorn::testing {

util::json::Json BridgeAnswer::json() const { return util::json::Json::parse(body, nullptr, false); }

std::string BridgeAnswer::text() const { return std::to_string(status) + " " + body; }

namespace {

// The number of the next start in one folder, for its log's name.
int next_start(const std::filesystem::path& dir) {
  // Shared by the whole test process and locked, as starts may come from several threads. A new
  // folder's count begins at 0, so its first start gets 1.
  static std::mutex mu;
  static std::map<std::filesystem::path, int> starts;
  const std::lock_guard lock(mu);
  return ++starts[dir];
}

}  // namespace

BridgeApp::BridgeApp(Options options) : data_dir_(options.dir / "data"), token_(std::move(options.token)) {
  EnvChanges env = {{"VORN_DIR", options.dir.string()},
                    {"VORN_BRIDGE_TOKEN", token_},
                    {"XDG_CONFIG_HOME", std::nullopt},
                    {"XDG_DATA_HOME", std::nullopt}};
  // Applied last, so a test can override the entries above; calls still send token_.
  for (auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> argv = {options.program.string()};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  const std::filesystem::path log =
      options.dir.parent_path() / (options.dir.filename().string() + "." + std::to_string(next_start(options.dir)) + ".log");
  process_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{.argv = std::move(argv), .env = std::move(env), .cwd = {}, .stderr_file = log, .pass_fds = {}});
  static const std::regex address(R"(http://127\.0\.0\.1:(\d+)/)");
  const auto line = process_->read_line();
  std::smatch m;
  // The whole line must match: one ending in ":4312/" sets 4312, while a missing line or other
  // text leaves port_ at -1.
  if (line && std::regex_match(*line, m, address)) port_ = std::stoi(m[1]);
}

BridgeApp::~BridgeApp() = default;

void BridgeCallCancel::cancel() {
  const std::lock_guard lock(mu_);
  cancelled_ = true;
  if (client_ != nullptr) client_->stop();
}

BridgeAnswer BridgeApp::call(std::string_view command, const util::json::Json& args, std::chrono::milliseconds guard,
                             BridgeCallCancel* cancel) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(guard);
  client.set_read_timeout(guard);
  client.set_write_timeout(guard);
  if (cancel != nullptr) {
    // The lock ends before the request is sent, so cancel() can get in while Post blocks.
    const std::lock_guard lock(cancel->mu_);
    if (cancel->cancelled_) return {};
    cancel->client_ = &client;
  }
  auto res = client.Post("/invoke/" + std::string(command), {{"Authorization", "Bearer " + token_}}, args.dump(),
                         "application/json");
  if (cancel != nullptr) {
    // Withdrawn before the local client is destroyed, so cancel() never stops a dead one.
    const std::lock_guard lock(cancel->mu_);
    cancel->client_ = nullptr;
  }
  if (!res) return {};
  return {res->status, res->body};
}

void BridgeApp::kill() {
  process_->signal(SIGKILL);
  (void)process_->wait();
}

std::optional<int> BridgeApp::stop(std::chrono::milliseconds guard) {
  process_->signal(SIGTERM);
  return process_->wait(guard);
}

}  // namespace vorn::testing
