// The vorn-hub program's peak resident memory under the requests that cost
// it most, each phase from many loopback addresses at once (127.0.0.2 and
// on, bound by this program's own clients): differently signed fetches of a
// full mailbox (256 envelopes of 262,000 bytes), requests with a 2 MB id,
// and range requests (2,700 ranges on a 60 KB document, 50 on a 2 MB id
// echo), and bodies of 2 MB that parse into the most values. After each phase it prints the hub's peak (VmHWM, reset between
// phases) and what it holds once the phase is over (VmRSS). The yardstick
// is the hub's goal of staying under 512 MiB. A JSON-RPC answer of 200 may
// be a busy refusal: the answers over 1 MB are the fetches that brought
// envelopes.
//
// Usage: hub_memory_bench [clients at once, 64] [rounds per client, 2]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

using vorn::util::json::Json;
using Clock = std::chrono::steady_clock;

// Sends the request from `source` and reads the answer to the connection's
// end (at most `guard`), keeping only its length and its status line.
struct Answer {
  std::size_t bytes = 0;
  int status = 0;
};
Answer exchange(int port, const std::string& source, const std::string& request, std::chrono::seconds guard) {
  Answer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return answer;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return answer;
  }
  const auto until = Clock::now() + guard;
  std::size_t sent = 0;
  std::string head;
  char chunk[64 * 1024];
  while (Clock::now() < until) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 200) < 0) break;
    if ((p.revents & POLLOUT) != 0) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      if (head.size() < 12) head.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(n), 12));
      answer.bytes += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (head.size() >= 12) answer.status = std::atoi(head.c_str() + 9);
  return answer;
}

std::string post(const std::string& body, const std::string& extra = "") {
  return fmt::format(
      "POST / HTTP/1.1\r\nHost: hub\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
      body.size(), extra, body);
}

std::string proc_status(int pid, const std::string& key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  }
  return "?";
}

// Runs `one` for each client on a thread of its own, each from an address
// of its own, and tells how the answers went.
void phase(const char* what, int hub_pid, int port, int clients, int rounds,
           const std::function<std::string(int client, int round)>& request) {
  { std::ofstream(fmt::format("/proc/{}/clear_refs", hub_pid)) << "5"; }
  std::atomic<std::size_t> bytes{0};
  std::atomic<int> ok{0}, large{0}, refused{0}, none{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const std::string source = fmt::format("127.0.{}.{}", 1 + c / 200, 2 + c % 200);
      for (int r = 0; r < rounds; ++r) {
        const Answer answer = exchange(port, source, request(c, r), std::chrono::seconds(120));
        bytes += answer.bytes;
        if (answer.status == 200) {
          ++ok;
          if (answer.bytes > 1'000'000) ++large;
        } else if (answer.status == 0) {
          ++none;
        } else {
          ++refused;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fmt::print("{:<36} {:>4} answered 200 ({:>3} over 1 MB), {:>3} refused, {:>3} unanswered, {:>7.1f} MB out in {:.1f} s;"
             " hub peak VmHWM {} , after VmRSS {}\n",
             what, ok.load(), large.load(), refused.load(), none.load(), static_cast<double>(bytes.load()) / 1e6, seconds,
             proc_status(hub_pid, "VmHWM"), proc_status(hub_pid, "VmRSS"));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 64;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2;
  const std::filesystem::path program =
      std::filesystem::canonical(std::filesystem::path(argv[0])).parent_path().parent_path() / "hub" / "vorn-hub";

  vorn::testing::FakeNode node;
  if (!node.seed_new_phrase() || !node.register_name("alice") || !node.register_name("bob") ||
      !node.register_name("carol")) {
    std::fprintf(stderr, "the fake node would not set up\n");
    return 1;
  }
  const auto signer = std::shared_ptr<bitnames::RpcClient>(
      std::move(*bitnames::RpcClient::create(*bitnames::ClientConfig::create(node.url()))));
  vorn::testing::ScratchDir dir;
  vorn::testing::ChildProcess hub({.argv = {program.string(), "--data-dir", (dir.path() / "hub").string(), "--node-url",
                                            node.url(), "--bind", "127.0.0.1", "--port", "0"},
                                   .env = {{"VORN_HUB_NODE_AUTH", std::nullopt}, {"VORN_LOG", "error"}},
                                   .cwd = {},
                                   .stderr_file = dir.path() / "stderr",
                                   .pass_fds = {}});
  const auto url = hub.read_line();
  if (!url) {
    std::fprintf(stderr, "vorn-hub did not start: %s\n", hub.stderr_text().c_str());
    return 1;
  }
  const int port = std::atoi(url->substr(url->rfind(':') + 1).c_str());
  const auto client = *vorn::core::hub::Hub::create(*url);
  fmt::print("vorn-hub at {}, {} clients at once from as many addresses, {} rounds each; idle VmRSS {}\n", *url,
             clients, rounds, proc_status(hub.pid(), "VmRSS"));

  // A full mailbox: 256 envelopes of 262,000 bytes, half from each sender.
  for (int i = 0; i < 256; ++i) {
    const vorn::core::chat::Envelope envelope{.from = i % 2 == 0 ? "bob" : "carol",
                                              .armored = fmt::format("{:06}", i) + std::string(261'994, 'a'),
                                              .sent_at_ms = 5};
    if (auto id = client.deposit(*signer, "alice", envelope); !id) {
      std::fprintf(stderr, "deposit %d: %s\n", i, id.error().display().c_str());
      return 1;
    }
  }
  // A 60 KB document.
  const std::string document_text = fmt::format(R"({{"about":"{}"}})", std::string(60'000, 'd'));
  const auto document = vorn::util::json::parse_strict(document_text, vorn::core::profile::DOCUMENT_PARSE_OPTIONS);
  const auto commitment = vorn::core::profile::commitment_of(*document);
  const auto signature =
      vorn::core::hub::sign_as(*signer, "alice", vorn::core::profile::publish_message("alice", commitment));
  const auto published = client.call<Json>("vorn_publish", Json::array({"alice", *document, signature->text()}));
  if (!published) {
    std::fprintf(stderr, "publish: %s\n", published.error().display().c_str());
    return 1;
  }
  fmt::print("mailbox full, document held; VmRSS {}\n", proc_status(hub.pid(), "VmRSS"));

  // Every fetch signed afresh (its own time), so no two are the same request.
  std::atomic<std::uint64_t> tick{0};
  phase("signed fetches of the full mailbox", hub.pid(), port, clients, rounds, [&](int, int) {
    const std::uint64_t now = vorn::core::hub::now_ms() - 1000 + (tick++ % 1000);
    const auto signed_fetch = vorn::core::hub::sign_as(*signer, "alice", vorn::core::hub::fetch_message("alice", now));
    return post(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"vorn_mailbox_fetch","params":["alice",{},{}]}})",
                            now, Json(signed_fetch->text()).dump()));
  });
  const std::string long_id = Json(std::string(2'000'000, 'i')).dump();
  phase("requests with a 2 MB id", hub.pid(), port, clients, rounds, [&](int, int) {
    return post(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"vorn_hub_info"}})", long_id));
  });
  std::string many = "Range: bytes=0-";
  for (int i = 0; i < 2700; ++i) many += ",0-";
  const std::string hex = vorn::util::hex_encode(commitment);
  phase("2,700 ranges on a 60 KB document", hub.pid(), port, clients, rounds, [&](int, int) {
    return fmt::format("GET /v1/commitments/{} HTTP/1.1\r\nHost: hub\r\n{}\r\nConnection: close\r\n\r\n", hex, many);
  });
  std::string fifty = "Range: bytes=0-";
  for (int i = 0; i < 50; ++i) fifty += ",0-";
  phase("50 ranges on a 2 MB id echo", hub.pid(), port, clients, rounds, [&](int, int) {
    return post(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"vorn_hub_info"}})", long_id), fifty + "\r\n");
  });
  phase("50 ranges on a 200 B id echo", hub.pid(), port, clients, rounds, [&](int, int) {
    return post(fmt::format(R"({{"jsonrpc":"2.0","id":"{}","method":"vorn_hub_info"}})", std::string(200, 'i')),
                fifty + "\r\n");
  });
  // A body that parses into the most values for its bytes.
  std::string tiny = R"({"jsonrpc":"2.0","id":1,"method":"vorn_hub_info","params":[[])";
  while (tiny.size() < 2'000'000) tiny += ",[]";
  tiny += "]}";
  phase("2 MB bodies of empty lists", hub.pid(), port, clients, rounds, [&](int, int) { return post(tiny); });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  fmt::print("after all phases: VmRSS {}\n", proc_status(hub.pid(), "VmRSS"));
  hub.signal(SIGTERM);
  hub.wait();
  return 0;
}
