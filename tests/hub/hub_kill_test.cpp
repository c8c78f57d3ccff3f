// vorn-hub killed with SIGKILL while it takes deposits, publications and
// endpoint records from several clients at once, then started again on the
// same data folder: every write it acknowledged is there, nothing it holds
// is unreadable, and it serves on. VORN_HUB_KILL_ROUNDS sets the number of
// kills (a longer probe by hand); the default keeps the suite quick.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/chat/envelope.hpp"
#include "core/hub/client.hpp"
#include "core/hub/records.hpp"
#include "core/hub/texts.hpp"
#include "core/profile/document.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_node.hpp"
#include "util/codecs.hpp"
#include "util/crypto.hpp"

namespace hub_kill_test {

using bitnames::Json;

// The path comes from the build through a macro, so the test runs the program of its own build
// tree.
const std::string KILLED_PROGRAM = VORN_BINARY_DIR "/hub/vorn-hub";
// Few ids on purpose: the writer returns to each one again and again, so kills fall among
// replacements and not only first writes.
constexpr int ENDPOINTS = 4;

// atoi gives 0 for text that is no number, so an unset, unreadable, zero or negative value means
// 15 kills. Large values are capped: "5000" gives 1000.
int rounds() {
  const char* asked = std::getenv("VORN_HUB_KILL_ROUNDS");
  const int n = asked != nullptr ? std::atoi(asked) : 0;
  return n > 0 ? std::min(n, 1000) : 15;
}

// What the hub acknowledged in one round, and the writers' count of it.
struct Acknowledged {
  std::mutex mutex;
  std::condition_variable grew;
  // Counts acknowledgements, not entries: a newer publication or endpoint record replaces the
  // older one below but still adds one here.
  std::size_t count = 0;
  std::map<std::string, std::string> deposits;  // id -> armored text
  std::optional<std::string> publication;       // the last commitment, hex
  std::map<std::string, std::uint64_t> endpoints;  // id -> newest at_ms

  // Runs the change under the lock, so the record and the count grow together, and notifies after
  // releasing it so that the waiter can take the mutex at once.
  template <class F>
  void add(F change) {
    {
      const std::lock_guard lock(mutex);
      change();
      ++count;
    }
    grew.notify_all();
  }
};

// The data folder, the node and the keys belong to the fixture and outlast each hub process; only
// the program is replaced from round to round.
class KilledHub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node.seed_new_phrase());
    const auto alice = node.register_name("alice");
    ASSERT_TRUE(alice && node.register_name("bob"));
    alice_key = bitnames::VerifyingKey::from_text(*alice->signing_key);
    client = *bitnames::RpcClient::create(*bitnames::ClientConfig::create(node.url()));
    for (int i = 0; i < ENDPOINTS; ++i) {
      // Fixed seeds, each 32 bytes of the value i + 1, give the same endpoint ids in each round
      // and each run.
      keys.push_back(vorn::util::ed25519_from_seed(vorn::util::Bytes(32, static_cast<std::uint8_t>(i + 1))));
    }
  }

  // Each launch uses the same data folder but port 0, so the address may change and has to be read
  // from the program's output. Each run has its own stderr file, so messages of an earlier run are
  // not mistaken for new ones.
  std::unique_ptr<vorn::testing::ChildProcess> launch() {
    return std::make_unique<vorn::testing::ChildProcess>(vorn::testing::ChildProcess::Options{
        .argv = {KILLED_PROGRAM, "--data-dir", (dir.path() / "hub").string(), "--node-url", node.url(), "--bind",
                 "127.0.0.1", "--port", "0"},
        .env = {{"VORN_HUB_NODE_AUTH", std::nullopt}},
        .cwd = {},
        .stderr_file = dir.path() / fmt::format("stderr-{}", runs++),
        .pass_fds = {}});
  }

  vorn::core::hub::EndpointRecord endpoint(int which, std::uint64_t at_ms) const {
    vorn::core::hub::EndpointRecord record;
    record.endpoint_id = vorn::util::hex_encode(keys[which].public_key);
    record.addresses = {fmt::format("127.0.0.1:{}", 4000 + which)};
    record.at_ms = at_ms;
    // Signed last, because the message is built from the record and must see the fields set above.
    record.signature = vorn::util::hex_encode(vorn::util::ed25519_sign(keys[which], vorn::util::as_bytes(record.message())));
    return record;
  }

  // Writers of the three kinds, each in a loop until `stop`. They outlive
  // this call: `round` is taken by value.
  std::vector<std::thread> writers(const vorn::core::hub::Hub& hub, int round, Acknowledged& acked,
                                   std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
      // The hub, the acknowledgements and the stop flag are captured by reference, so the caller
      // has to join the threads before any of them goes out of scope.
      threads.emplace_back([&, w, round] {
        for (int i = 0; !stop; ++i) {
          const vorn::core::chat::Envelope envelope{
              .from = "bob", .armored = fmt::format("round {} writer {} deposit {}", round, w, i), .sent_at_ms = 5};
          const auto id = hub.deposit(*client, "alice", envelope);
          // Recorded only after a successful reply. A deposit whose reply was lost in the kill may
          // or may not be stored, and the test claims nothing about it.
          if (id) acked.add([&] { acked.deposits[*id] = envelope.armored; });
        }
      });
    }
    threads.emplace_back([&, round] {
      for (int i = 0; !stop; ++i) {
        const Json document = {{"bio", fmt::format("round {} version {}", round, i)}};
        const auto commitment = vorn::core::profile::commitment_of(document);
        const auto signature =
            client->sign_arbitrary_msg(alice_key, vorn::core::profile::publish_message("alice", commitment));
        if (!signature) continue;
        const auto stored = hub.call<std::string>("vorn_publish", Json::array({"alice", document, signature->text()}));
        // One thread makes these calls one after another, so the value kept is the newest
        // acknowledged publication.
        if (stored) acked.add([&] { acked.publication = *stored; });
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        const int which = i % ENDPOINTS;
        // Never repeats or goes back, not even across rounds, because the counter belongs to the
        // fixture. Each record is thus newer than the one it replaces.
        const std::uint64_t at_ms = ++clock_ms;
        const auto put = hub.call<Json>("vorn_endpoint_put", Json::array({endpoint(which, at_ms).to_json_value()}));
        if (put) {
          acked.add([&] {
            // Builds a record only to obtain the id of this key; its time plays no part.
            auto& newest = acked.endpoints[endpoint(which, 0).endpoint_id];
            newest = std::max(newest, at_ms);
          });
        }
      }
    });
    return threads;
  }

  vorn::testing::ScratchDir dir;
  vorn::testing::FakeNode node;
  std::shared_ptr<bitnames::RpcClient> client;
  bitnames::VerifyingKey alice_key = bitnames::VerifyingKey::from_text("");
  std::vector<vorn::util::Ed25519KeyPair> keys;
  std::atomic<std::uint64_t> clock_ms{vorn::core::hub::now_ms()};
  // The round before's acknowledged writes.
  Acknowledged last;
  int runs = 0;
};

TEST_F(KilledHub, KeepsEveryAcknowledgedWriteThroughKills) {
  // A fixed seed gives the same kill thresholds in each run, although the timing of the threads
  // still varies.
  std::mt19937 random(77);
  const int kills = rounds();
  std::size_t checked = 0;
  // Runs once more than there are kills: 15 kills need 16 launches, and the last one only checks
  // what the final kill left.
  for (int round = 0; round <= kills; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    auto program = launch();
    const auto url = program->read_line();
    ASSERT_TRUE(url) << program->stderr_text();
    const auto hub = *vorn::core::hub::Hub::create(*url);

    // The last round's acknowledged writes are all there after its kill.
    if (round > 0) {
      const auto waiting = hub.fetch(*client, "alice");
      ASSERT_TRUE(waiting) << waiting.error().display();
      std::map<std::string, std::string> held;
      for (const auto& envelope : *waiting) held[envelope.id] = envelope.armored;
      // Checks one direction only. The hub may hold more than was acknowledged, when the kill came
      // between storing a deposit and answering.
      for (const auto& [id, armored] : last.deposits) {
        ASSERT_TRUE(held.contains(id)) << armored;
        EXPECT_EQ(held[id], armored);
      }
      std::vector<std::string> ids;
      for (const auto& entry : held) ids.push_back(entry.first);
      // Clears the mailbox, extras included, so that deposits do not pile up from round to round.
      ASSERT_TRUE(hub.ack(*client, "alice", ids));
      if (last.publication) {
        const auto document = hub.call<Json>("bitname_commit", Json::array({*last.publication}));
        ASSERT_TRUE(document) << document.error().display();
        // Hashing the returned document again shows that its content is intact and not merely
        // present.
        EXPECT_EQ(vorn::util::hex_encode(vorn::core::profile::commitment_of(*document)), *last.publication);
      }
      for (const auto& [id, at_ms] : last.endpoints) {
        const auto record = hub.get_endpoint(id);
        ASSERT_TRUE(record && *record) << id;
        // Newer is allowed: a later record may have been stored without its reply getting out.
        EXPECT_GE((*record)->at_ms, at_ms);
      }
      const std::string said = program->stderr_text();
      for (const char* damage : {"unreadable", "altered", "damaged"}) {
        EXPECT_EQ(said.find(damage), std::string::npos) << said;
      }
    }

    // The last run is ended politely and must exit with 0. No writers are started, so nothing has
    // to be joined.
    if (round == kills) {
      program->signal(SIGTERM);
      EXPECT_EQ(program->wait(), 0);
      RecordProperty("acknowledged_writes_checked", std::to_string(checked));
      if (std::getenv("VORN_HUB_KILL_ROUNDS") != nullptr) {
        std::printf("%d kills, %zu acknowledged writes checked\n", kills, checked);
      }
      break;
    }

    // Writes from every side at once, and the kill after some of them were
    // acknowledged.
    Acknowledged acked;
    std::atomic<bool> stop = false;
    auto threads = writers(hub, round, acked, stop);
    // Between 1 and 24 acknowledgements, so kills strike both soon after the start and in the
    // midst of steady writing.
    const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(1, 24)(random);
    {
      std::unique_lock lock(acked.mutex);
      // The predicate covers wakeups that come too early and a count reached before the wait
      // began. On a timeout the test is marked failed but goes on, so the program is still killed
      // and the threads are joined.
      const bool reached =
          acked.grew.wait_for(lock, std::chrono::seconds(30), [&] { return acked.count >= kill_after; });
      EXPECT_TRUE(reached);
    }
    // Sent while the writers are still busy, with `stop` set only afterwards, so that the kill can
    // hit requests in progress. The lock was released with the block above, so writers are not
    // held up by it.
    program->signal(SIGKILL);
    // Follows the shell's convention for death by signal: 128 + 9 = 137.
    EXPECT_EQ(program->wait(), 128 + SIGKILL);
    stop = true;
    for (auto& thread : threads) thread.join();
    const std::lock_guard lock(acked.mutex);
    // Counts what the next round will check, so an endpoint or publication written many times
    // counts once.
    checked += acked.deposits.size() + acked.endpoints.size() + (acked.publication ? 1 : 0);
    // Moved member by member, because the mutex inside Acknowledged makes the whole struct
    // immovable.
    last.deposits = std::move(acked.deposits);
    last.publication = acked.publication;
    last.endpoints = std::move(acked.endpoints);
    if (HasFatalFailure()) return;
  }
}

}  // namespace hub_kill_test
