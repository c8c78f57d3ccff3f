/*
 * Serves one wallet of a `FakeChain` over JSON-RPC on loopback, with faults that a test can switch
 * on while it runs. A request passes through `handle` in a fixed order: authorization, parsing,
 * the call log, the delay, an injected answer, and only then the chain. `serve` builds a fresh
 * HTTP server each time, so stopping and starting keeps the wallet, the port, the injections and
 * the log. Server threads and the test share the state under `mutex_`, and `wake_` rouses delayed
 * requests when a delay changes or the node stops. The direct helpers call the chain without any
 * of this.
 */
#include "tests/support/fake_node.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <httplib.h>

#include "bitnames-rpc/types.hpp"
#include "util/blake3.hpp"
#include "util/http/gated_server.hpp"

namespace vorn::testing {
namespace {

using util::json::Json;
using OJson = util::json::OrderedJson;

// Large enough for any message a test encrypts or signs.
constexpr std::size_t MAX_REQUEST_BYTES = 8 * 1024 * 1024;

OJson error_object(const NodeError& error) {
  OJson out = OJson::object();
  out["code"] = error.code;
  out["message"] = error.message;
  return out;
}

// Errors also go out with HTTP status 200; the failure shows only in the JSON body, which has
// either "result" or "error".
void reply(httplib::Response& response, const Json& id, const NodeResult& outcome) {
  OJson body = OJson::object();
  body["jsonrpc"] = "2.0";
  if (outcome) {
    body["result"] = *outcome;
  } else {
    body["error"] = error_object(outcome.error());
  }
  body["id"] = OJson(id);
  response.status = 200;
  response.set_content(util::json::dump_compact(body), "application/json");
}

// Other socket families give 0, which matches no port in use, so the search below passes over
// them.
std::uint16_t port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// Shuts down this process's connection from `remote_port` to `local_port`
// (the server library hands out no socket), so the client sees it closed
// without a byte of a reply. The server's own write then fails and it closes
// the socket as usual.
void shut_down_connection(std::uint16_t local_port, std::uint16_t remote_port) {
  std::error_code error;
  // With the error code given, a directory that cannot be opened yields an empty loop instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const auto name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    // Skips entries whose name is not a number from start to end.
    if (end == name.c_str() || *end != '\0') continue;
    struct stat info {};
    if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0) continue;
    // Fails for a socket without a peer, which leaves out the listening socket on the same local
    // port.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    // The order of the ports matters when the client runs in this same process: its end of the
    // connection has them swapped, and only the server's end matches.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      // Shut down but not closed: the HTTP library still owns the descriptor, and closing it here
      // would let its number be reused under the library's hands.
      shutdown(static_cast<int>(fd), SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

FakeNode::FakeNode(std::shared_ptr<FakeChain> chain, std::uint16_t port) : chain_(std::move(chain)) {
  // Done once per node and not in `serve`, so a restarted node still answers for the same wallet.
  wallet_ = chain_->add_wallet();
  if (!serve(port)) {
    std::fprintf(stderr, "fake node: cannot serve on 127.0.0.1:%u\n", static_cast<unsigned>(port));
    std::abort();
  }
  // Needs the port that `serve` found. It stays valid over restarts because `start` binds `port_`
  // again.
  url_ = fmt::format("http://127.0.0.1:{}/", port_);
}

FakeNode::FakeNode(std::shared_ptr<FakeChain> chain) : FakeNode(std::move(chain), 0) {}

FakeNode::FakeNode() : FakeNode(std::make_shared<FakeChain>(), 0) {}

FakeNode::~FakeNode() { stop(); }

bool FakeNode::serve(std::uint16_t port) {
  auto server = std::make_unique<httplib::Server>();
  server->set_tcp_nodelay(true);
  // Only SO_REUSEADDR (so that a stopped node can serve again on its port at
  // once); the library's default also sets SO_REUSEPORT, which would let a
  // second server bind the same port.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->set_payload_max_length(MAX_REQUEST_BYTES);
  // One request per connection unless asked otherwise: an idle kept-alive
  // connection holds stop() for the keep-alive time-out, kept short here.
  if (keep_alive_) {
    server->set_keep_alive_max_count(100);
    server->set_keep_alive_timeout(1);
  } else {
    server->set_keep_alive_max_count(1);
  }
  // The count is copied into the function, so a later change of `workers_` takes effect only
  // through a new server, which is why `set_workers` restarts. The library owns the pool it gets.
  server->new_task_queue = [workers = workers_] { return new httplib::ThreadPool(workers); };
  server->Post("/", [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  });
  int bound = -1;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else if (server->bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) return false;
  // Callers that open many connections at once (a hub under load) would
  // otherwise wait out SYN retries once five are queued.
  util::http::widen_backlog(*server);
  port_ = static_cast<std::uint16_t>(bound);
  {
    // Cleared before the first request can arrive; left set, it would make `wait_delay` skip every
    // delay after a restart.
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  // The thread uses the plain pointer because `server` is moved into `server_` below; the object
  // itself stays where it is.
  httplib::Server* raw = server.get();
  thread_ = std::thread([raw] { raw->listen_after_bind(); });
  // Waits in 1 ms steps, at least five seconds in all, so that success is reported only once the
  // listening loop runs.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!raw->is_running()) {
    raw->stop();
    thread_.join();
    return false;
  }
  server_ = std::move(server);
  return true;
}

// Does nothing on a stopped node, so the destructor may follow an explicit stop. A null `server_`
// is what marks the node as stopped.
void FakeNode::stop() {
  if (!server_) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a request between checking the flag and starting its wait cannot
    // miss the wake-up. The lock is released before the join, since running handlers need it to
    // finish.
    stopping_ = true;
  }
  wake_.notify_all();
  server_->stop();
  thread_.join();
  server_.reset();
}

bool FakeNode::start() {
  if (server_) return true;
  return serve(port_);
}

bool FakeNode::running() const { return server_ != nullptr; }

// The setting is read only in `serve`, hence the restart. This also starts a node that had been
// stopped.
bool FakeNode::keep_connections_open(bool on) {
  stop();
  keep_alive_ = on;
  return start();
}

bool FakeNode::set_workers(std::size_t workers) {
  stop();
  // Zero is raised to one, as a pool without threads would serve nobody.
  workers_ = std::max<std::size_t>(1, workers);
  return start();
}

void FakeNode::handle(const httplib::Request& request, httplib::Response& response) {
  {
    std::lock_guard lock(mutex_);
    // Checked first, so a refused request is neither logged nor uses up an injection. A missing
    // header reads as empty text.
    if (authorization_ && request.get_header_value("Authorization") != *authorization_) {
      response.status = 401;
      response.set_content("Unauthorized", "text/plain");
      return;
    }
  }
  const auto parsed = util::json::parse_strict(request.body);
  if (!parsed) {
    reply(response, Json(), tl::unexpected(NodeError{PARSE_ERROR, "Parse error"}));
    return;
  }
  const Json& body = *parsed;
  if (!body.is_object() || !body.contains("method") || !body["method"].is_string()) {
    // Answered with a null id even if the request carried one, and left out of the call log.
    reply(response, Json(), tl::unexpected(NodeError{INVALID_REQUEST, "Invalid Request"}));
    return;
  }
  const auto method = body["method"].get<std::string>();
  const Json id = body.contains("id") ? body["id"] : Json();
  const Json params = body.contains("params") ? body["params"] : Json::array();
  {
    std::lock_guard lock(mutex_);
    // Logged before the delay, so a test can see that a call has arrived while it is still
    // waiting.
    calls_.push_back(method);
  }
  wait_delay(method);
  // Looked up after the delay: an injection added or cleared during the wait counts for this call.
  if (auto injection = take_injection(method)) {
    switch (injection->kind) {
      case Injection::Kind::Http:
        response.status = injection->status;
        response.set_content(injection->body, "application/json");
        return;
      case Injection::Kind::Error:
        reply(response, id, tl::unexpected(injection->error));
        return;
      case Injection::Kind::Result:
        reply(response, id, injection->result);
        return;
      case Injection::Kind::Drop:
        shut_down_connection(port_, static_cast<std::uint16_t>(request.remote_port));
        // The connection is already shut down, so this status does not reach the client; it only
        // gives the library a finished response.
        response.status = 500;
        return;
    }
  }
  reply(response, id, chain_->call(wallet_, method, params));
}

// Goes through the injections in the order they were added, so an earlier one for every method
// hides a later one for a single method.
std::optional<FakeNode::Injection> FakeNode::take_injection(std::string_view method) {
  std::lock_guard lock(mutex_);
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    // A copy, because the erase below may destroy the entry. With `remaining` 2, the first call
    // leaves 1 and the second reaches 0 and removes it; without a count it stays until cleared.
    Injection taken = *it;
    if (it->remaining && --*it->remaining == 0) injections_.erase(it);
    return taken;
  }
  return std::nullopt;
}

void FakeNode::wait_delay(std::string_view method) {
  std::unique_lock lock(mutex_);
  const auto received = std::chrono::steady_clock::now();
  // The delay as it stands now: lifting it ends the wait.
  const auto delay = [&] {
    std::chrono::milliseconds longest{0};
    for (const auto& [which, how_long] : delays_) {
      if (which.empty() || which == method) longest = std::max(longest, how_long);
    }
    return longest;
  };
  while (!stopping_) {
    // Counted from the arrival and worked out anew after each wake-up. If 500 ms is changed to 300
    // ms after 200 ms, the call waits 100 ms more; if it is changed to 100 ms, it goes on at once.
    const auto until = received + delay();
    if (std::chrono::steady_clock::now() >= until) return;
    // Gives up the mutex while waiting, so other requests and the test's setters are not blocked.
    wake_.wait_until(lock, until);
  }
}

NodeResult FakeNode::call(std::string_view method, const Json& params) { return chain_->call(wallet_, method, params); }

// Outputs carry the hash of a name, not its text, so the name is hashed first. Outputs with other
// content are passed over, and a failed listing also gives nothing.
std::optional<std::string> FakeNode::holder_address(std::string_view name) {
  const auto outputs = call("list_utxos");
  if (!outputs) return std::nullopt;
  const std::string hash = bitnames::BitNameHash::of(name).to_hex();
  for (const auto& pointed : *outputs) {
    const auto& content = pointed["output"]["content"];
    if (content.contains("BitName") && content["BitName"] == hash) return pointed["output"]["address"].get<std::string>();
  }
  return std::nullopt;
}

tl::expected<std::string, NodeError> FakeNode::seed_new_phrase() {
  auto phrase = generate_phrase();
  if (auto set = set_seed(phrase); !set) return tl::unexpected(std::move(set.error()));
  return phrase;
}

tl::expected<void, NodeError> FakeNode::set_seed(std::string_view phrase) {
  auto result = call("set_seed_from_mnemonic", Json::array({std::string(phrase)}));
  if (!result) return tl::unexpected(std::move(result.error()));
  return {};
}

// Judged by whether the wallet can give its master key: any error counts as having no seed.
bool FakeNode::has_seed() { return call("get_wallet_master_xvk").has_value(); }

tl::expected<std::string, NodeError> FakeNode::new_address() {
  auto result = call("get_new_address");
  if (!result) return tl::unexpected(std::move(result.error()));
  return result->get<std::string>();
}

tl::expected<std::string, NodeError> FakeNode::fund(std::uint64_t sats) {
  auto address = new_address();
  if (!address) return address;
  chain_->deposit(*address, sats);
  return address;
}

tl::expected<RegisteredName, NodeError> FakeNode::register_name(std::string_view name,
                                                                const RegisterOptions& options) {
  RegisteredName out;
  out.name = std::string(name);
  // Every field is sent, with null for those not asked for, and the options then overwrite some of
  // them.
  Json data = Json::object();
  for (const char* field : {"commitment", "socket_addr_v4", "socket_addr_v6", "encryption_pubkey",
                            "signing_pubkey", "paymail_fee_sats"}) {
    data[field] = nullptr;
  }
  if (options.signing_key) {
    auto key = call("get_new_verifying_key");
    if (!key) return tl::unexpected(std::move(key.error()));
    out.signing_key = key->get<std::string>();
    data["signing_pubkey"] = *out.signing_key;
  }
  if (options.encryption_key) {
    auto key = call("get_new_encryption_key");
    if (!key) return tl::unexpected(std::move(key.error()));
    out.encryption_key = key->get<std::string>();
    data["encryption_pubkey"] = *out.encryption_key;
  }
  if (options.socket_addr_v4) data["socket_addr_v4"] = *options.socket_addr_v4;
  if (options.socket_addr_v6) data["socket_addr_v6"] = *options.socket_addr_v6;
  if (options.commitment) data["commitment"] = *options.commitment;
  if (options.paymail_fee_sats) data["paymail_fee_sats"] = *options.paymail_fee_sats;
  auto reserved = call("reserve_bitname", Json::array({out.name}));
  if (!reserved) return tl::unexpected(std::move(reserved.error()));
  // Puts the reservation into a block before the registration is sent; the second call below does
  // the same for the registration, so the record can be read afterwards.
  chain_->mine_block();
  auto registered = call("register_bitname", Json::array({out.name, data}));
  if (!registered) return tl::unexpected(std::move(registered.error()));
  chain_->mine_block();
  out.txid = registered->get<std::string>();
  // Only its presence matters: it shows that the registration took effect.
  auto record = chain_->name_record(name);
  if (!record) return tl::unexpected(NodeError{NODE_REFUSED, "the registration was not mined"});
  out.hash = util::blake3_hex(name);
  return out;
}

tl::expected<std::vector<RegisteredName>, NodeError> FakeNode::register_names(const std::vector<std::string>& names,
                                                                              const RegisterOptions& options) {
  return chain_->register_names(wallet_, names, options);
}

tl::expected<std::string, NodeError> FakeNode::update_name(std::string_view name, const Json& changes) {
  return chain_->update_name(wallet_, name, changes);
}

void FakeNode::add_peer(std::string address, std::string status) {
  chain_->add_peer(wallet_, std::move(address), std::move(status));
}

void FakeNode::clear_peers() { chain_->clear_peers(wallet_); }

void FakeNode::fail_method(std::string method, std::int64_t code, std::string message,
                           std::optional<std::size_t> times) {
  // Zero must not get into the list: `take_injection` subtracts before it compares, so an unsigned
  // 0 would wrap round and the injection would go on answering.
  if (times == std::size_t{0}) return;
  // The values follow the member order of `Injection`; those this kind does not use get empty or
  // default values.
  Injection injection{Injection::Kind::Error, std::move(method), times, NodeError{code, std::move(message)}, {}, 200, {}};
  std::lock_guard lock(mutex_);
  injections_.push_back(std::move(injection));
}

void FakeNode::answer_method(std::string method, util::json::OrderedJson result, std::optional<std::size_t> times) {
  if (times == std::size_t{0}) return;
  Injection injection{Injection::Kind::Result, std::move(method), times, {}, std::move(result), 200, {}};
  std::lock_guard lock(mutex_);
  injections_.push_back(std::move(injection));
}

void FakeNode::answer_http(std::string method, int status, std::string body, std::optional<std::size_t> times) {
  if (times == std::size_t{0}) return;
  Injection injection{Injection::Kind::Http, std::move(method), times, {}, {}, status, std::move(body)};
  std::lock_guard lock(mutex_);
  injections_.push_back(std::move(injection));
}

void FakeNode::drop_connection(std::string method, std::optional<std::size_t> times) {
  if (times == std::size_t{0}) return;
  Injection injection{Injection::Kind::Drop, std::move(method), times, {}, {}, 200, {}};
  std::lock_guard lock(mutex_);
  injections_.push_back(std::move(injection));
}

void FakeNode::set_delay(std::chrono::milliseconds delay, std::string method) {
  std::lock_guard lock(mutex_);
  // Keeps at most one delay per method text, so a new value replaces the old one and zero simply
  // removes it. It must run before `method` is moved from.
  std::erase_if(delays_, [&](const auto& entry) { return entry.first == method; });
  if (delay.count() > 0) delays_.emplace_back(std::move(method), delay);
  wake_.notify_all();
}

void FakeNode::require_authorization(std::optional<std::string> header_value) {
  std::lock_guard lock(mutex_);
  authorization_ = std::move(header_value);
}

// Also lifts the delays and the required authorization, but leaves the call log alone.
void FakeNode::clear_injections() {
  std::lock_guard lock(mutex_);
  injections_.clear();
  delays_.clear();
  authorization_.reset();
  wake_.notify_all();
}

std::vector<std::string> FakeNode::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Compares exactly; unlike in the injections, the empty text does not stand for every method.
std::size_t FakeNode::call_count(std::string_view method) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), method));
}

void FakeNode::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace vorn::testing
