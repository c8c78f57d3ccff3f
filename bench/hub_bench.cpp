// The hub's GET routes under wrk against a bare cpp-httplib server with the
// same settings answering the same bytes, side by side in one run: a 2 KiB
// document by its commitment and /health, requests per second. Then
// deposits and fetch+ack cycles per second through the hub client with the
// fake node, beside the rate of the node calls each one needs, made
// directly.
//
// Usage: hub_bench [seconds per wrk run] [mail rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "core/hub/client.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "hub/http.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/running_hub.hpp"
#include "util/codecs.hpp"
#include "util/json.hpp"

namespace {

using vorn::util::json::Json;
using Clock = std::chrono::steady_clock;

// wrk's requests per second for the URL (ours only: no outside text).
double wrk_rate(const std::string& url, int seconds) {
  const std::string command = fmt::format("wrk -t2 -c32 -d{}s {} 2>&1", seconds, url);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string output;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  const auto at = output.find("Requests/sec:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "wrk gave no rate:\n%s\n", output.c_str());
    return 0;
  }
  return std::atof(output.c_str() + at + 13);
}

template <class F>
double per_second(int count, F each) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) each(i);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? count / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;

  vorn::testing::FakeNode node;
  node.keep_connections_open(true);
  if (!node.seed_new_phrase()) return 1;
  const auto alice = node.register_name("alice");
  const auto bob = node.register_name("bob");
  if (!alice || !bob) return 1;
  auto made = bitnames::RpcClient::create(*bitnames::ClientConfig::create(node.url()));
  if (!made) return 1;
  const std::shared_ptr<bitnames::RpcClient> client = *made;

  vorn::testing::RunningHub hub{*bitnames::ClientConfig::create(node.url())};

  // A 2 KiB document, published through the hub.
  Json document = {{"bio", std::string(2000, 'x')}};
  const auto commitment = vorn::core::profile::commitment_of(document);
  const auto publish_signature = client->sign_arbitrary_msg(bitnames::VerifyingKey::from_text(*alice->signing_key),
                                                    vorn::core::profile::publish_message("alice", commitment));
  if (!publish_signature) return 1;
  {
    std::unique_lock lock(hub.hub().store_lock());
    if (!hub.hub().store().put("alice", document)) return 1;
  }
  const std::string hex = vorn::util::hex_encode(commitment);
  const std::string canonical = vorn::core::profile::canonical_bytes(document);

  // The yardstick: a bare server with the same settings and the same bytes.
  httplib::Server bare;
  vorn::hub::apply_server_settings(bare);
  bare.Get(R"(/v1/commitments/([^/]+))", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(canonical, "application/json");
  });
  bare.Get("/health", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain; charset=utf-8");
  });
  const int bare_port = bare.bind_to_any_port("127.0.0.1");
  std::thread bare_thread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::yield();
  const std::string bare_url = fmt::format("http://127.0.0.1:{}", bare_port);

  std::printf("%-34s %14s %14s %8s\n", "GET route (wrk -t2 -c32)", "hub req/s", "bare req/s", "ratio");
  for (const std::string& path : {"/v1/commitments/" + hex, std::string("/health")}) {
    const double ours = wrk_rate(hub.url() + path, seconds);
    const double theirs = wrk_rate(bare_url + path, seconds);
    std::printf("%-34s %14.0f %14.0f %8.2f\n", path.starts_with("/v1") ? "/v1/commitments/{hex} (2 KiB)" : path.c_str(),
                ours, theirs, theirs > 0 ? ours / theirs : 0);
  }
  bare.stop();
  bare_thread.join();

  // Mail through the hub client, and the node calls each one needs.
  const auto h = vorn::core::hub::Hub::create(hub.url());
  if (!h) return 1;
  node.clear_calls();
  (void)h->deposit(*client, "alice", {.from = "bob", .armored = "measure", .sent_at_ms = 1});
  const std::vector<std::string> deposit_calls = node.calls();
  node.clear_calls();
  {
    auto waiting = h->fetch(*client, "alice");
    std::vector<std::string> ids;
    if (waiting) {
      for (const auto& item : *waiting) ids.push_back(item.id);
    }
    (void)h->ack(*client, "alice", ids);
  }
  const std::vector<std::string> cycle_calls = node.calls();

  const auto key = bitnames::VerifyingKey::from_text(*bob->signing_key);
  const auto sample = client->sign_arbitrary_msg(key, "sample");
  if (!sample) return 1;
  const auto hash = bitnames::BitNameHash::of("bob");
  auto replay = [&](const std::vector<std::string>& calls) {
    for (const auto& method : calls) {
      if (method == "bitname_data") {
        (void)client->bitname_data(hash);
      } else if (method == "verify_signature") {
        (void)client->verify_signature(*sample, key, bitnames::SigningDomain::Arbitrary, "sample");
      } else if (method == "sign_arbitrary_msg") {
        (void)client->sign_arbitrary_msg(key, "sample");
      }
    }
  };

  int failures = 0;
  const double deposits = per_second(rounds, [&](int i) {
    if (!h->deposit(*client, "alice", {.from = "bob", .armored = fmt::format("m{}", i), .sent_at_ms = 1})) ++failures;
    if (i % 200 == 199) {  // keep the mailbox below its limit
      auto waiting = h->fetch(*client, "alice");
      std::vector<std::string> ids;
      if (waiting) {
        for (const auto& item : *waiting) ids.push_back(item.id);
      }
      (void)h->ack(*client, "alice", ids);
    }
  });
  const double deposit_calls_rate = per_second(rounds, [&](int) { replay(deposit_calls); });
  // Each cycle finds one envelope waiting (deposited outside the timing), so
  // its acknowledgement carries an id and asks the node like a real one.
  for (int drained = 0; drained < 100; ++drained) {  // what the deposits left behind
    auto waiting = h->fetch(*client, "alice");
    if (!waiting || waiting->empty()) break;
    std::vector<std::string> ids;
    for (const auto& item : *waiting) ids.push_back(item.id);
    (void)h->ack(*client, "alice", ids);
  }
  double cycle_seconds = 0;
  for (int i = 0; i < rounds; ++i) {
    if (!h->deposit(*client, "alice", {.from = "bob", .armored = fmt::format("c{}", i), .sent_at_ms = 1})) ++failures;
    const auto start = Clock::now();
    auto waiting = h->fetch(*client, "alice");
    if (!waiting || waiting->size() != 1) ++failures;
    std::vector<std::string> ids;
    if (waiting) {
      for (const auto& item : *waiting) ids.push_back(item.id);
    }
    if (!h->ack(*client, "alice", ids)) ++failures;
    cycle_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double cycles = cycle_seconds > 0 ? rounds / cycle_seconds : 0;
  const double cycle_calls_rate = per_second(rounds, [&](int) { replay(cycle_calls); });

  std::printf("%-34s %14s %14s %8s\n", "mail (one client)", "hub /s", "node calls /s", "ratio");
  std::printf("%-34s %14.0f %14.0f %8.2f\n", fmt::format("deposit ({} node calls)", deposit_calls.size()).c_str(),
              deposits, deposit_calls_rate, deposit_calls_rate > 0 ? deposits / deposit_calls_rate : 0);
  std::printf("%-34s %14.0f %14.0f %8.2f\n", fmt::format("fetch+ack ({} node calls)", cycle_calls.size()).c_str(),
              cycles, cycle_calls_rate, cycle_calls_rate > 0 ? cycles / cycle_calls_rate : 0);
  if (failures != 0) std::printf("failures: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
