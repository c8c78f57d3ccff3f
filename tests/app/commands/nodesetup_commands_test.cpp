#include "app/commands/nodesetup.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/all.hpp"
#include "app/commands/node.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/error_conversions.hpp"
#include "app/runtime/events.hpp"
#include "app/runtime/lifecycle.hpp"
#include "app/state/node_client.hpp"
#include "bitnames-rpc/client.hpp"
#include "tests/app/node/release_server.hpp"
#include "tests/app/state_fixture.hpp"
#include "tests/support/fake_node.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "tests/support/waiting.hpp"
#include "util/json.hpp"

namespace vorn::app::commands {
namespace {

namespace fs = std::filesystem;
using util::json::Json;
using Outcome = Reply::Outcome;
using vorn::testing::eventually;
using vorn::testing::free_loopback_port;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;

// The received counts a download of `size` bytes in `chunk` steps reports.
std::vector<std::uint64_t> reported(std::uint64_t size, std::uint64_t chunk, std::optional<std::uint64_t> total) {
  std::vector<std::uint64_t> sent;
  std::uint64_t last = 0;
  for (std::uint64_t received = std::min(chunk, size); received <= size; received += chunk) {
    if (nodesetup::progress_due(last, received, total)) {
      sent.push_back(received);
      last = received;
    }
    if (received == size) break;
    if (received + chunk > size) received = size - chunk;
  }
  return sent;
}

TEST(NodeInstallProgress, OneReportPerMibAndAtTheTotal) {
  struct Case {
    std::uint64_t size;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> sent;
  };
  const std::vector<Case> cases = {
      {3 * MIB, 3 * MIB, {MIB, 2 * MIB, 3 * MIB}},
      {3 * MIB, std::nullopt, {MIB, 2 * MIB, 3 * MIB}},
      {500'000, 500'000, {500'000}},
      {500'000, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(reported(c.size, 64 * KIB, c.total), c.sent);
  }
}

TEST(NetworkUpdateTest, ReadsTheObjectAndTheArrayForm) {
  for (const std::string text : {R"({"network": {"rpc_port": 7100}, "other": 1})", R"([{"rpc_port": 7100}])"}) {
    auto update = nodesetup::NetworkUpdate::from_json(*util::json::parse_strict(text));
    ASSERT_TRUE(update) << text;
    EXPECT_EQ(update->network.rpc_port, 7100);
    EXPECT_EQ(update->network.network, "signet");
  }
  for (const std::string text : {R"({"other": 1})", R"([])", R"("network")"}) {
    EXPECT_FALSE(nodesetup::NetworkUpdate::from_json(*util::json::parse_strict(text))) << text;
  }
}

// ---- peer keeping ---------------------------------------------------------------------

class PeerKeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::NodeSettings section;
    section.url = node_.url();
    auto built = build_client(section, std::nullopt);
    ASSERT_TRUE(built);
    client_ = std::move(*built);
  }

  const std::vector<std::string> PEERS = {"127.0.0.2:4002", "127.0.0.3:4002"};
  vorn::testing::FakeNode node_;
  NodeClient client_;
};

TEST_F(PeerKeeping, TheFirstPassWaitsUntilTheNodeAnswers) {
  // As a node just spawned: nothing answers yet.
  node_.drop_connection("list_peers");
  auto task = nodesetup::keep_peered(client_, PEERS, std::chrono::hours(1), std::chrono::milliseconds(5));
  // It asks again and again, and dials nobody meanwhile.
  ASSERT_TRUE(eventually([&] { return node_.call_count("list_peers") >= 3; }));
  EXPECT_EQ(node_.call_count("connect_peer"), 0u);
  // The node answers with no peers: the pass follows then, not a period later.
  node_.clear_injections();
  ASSERT_TRUE(eventually([&] { return node_.call_count("connect_peer") == PEERS.size(); }));
  const auto listed = client_->list_peers();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), PEERS.size());
  for (std::size_t i = 0; i < PEERS.size(); ++i) EXPECT_EQ((*listed)[i].address, PEERS[i]);
}

TEST_F(PeerKeeping, ANodeThatNeverAnswersIsDialledAfterOnePeriod) {
  node_.drop_connection("list_peers");
  auto task = nodesetup::keep_peered(client_, PEERS, std::chrono::milliseconds(50), std::chrono::milliseconds(5));
  // Every pass dials each address, the first one a period after the start.
  ASSERT_TRUE(eventually([&] { return node_.call_count("connect_peer") >= 2 * PEERS.size(); }));
  EXPECT_EQ(node_.calls().front(), "list_peers");
}

class ManagedNodeCommands : public testing::StateTest {
 protected:
  const std::vector<std::string> PEERS = {"127.0.0.2:4002", "127.0.0.3:4002"};

  ManagedNodeCommands() {
    vorn::app::testing::serve_fake_node(server_);
    settings::Settings file;
    file.node_release = vorn::app::testing::release_at(server_);
    file.network.rpc_port = port_;
    file.network.peers = PEERS;
    testing::write_text(config_dir() / "settings.json", file.to_json().dump());
    state_ = open();
    Registry registry;
    register_node(registry);
    // The first pass waits up to a period for the node to answer. A period
    // shorter than the node's start (it took over 100 ms under the
    // sanitizers beside other suites) dials it before it listens, and a node
    // that comes up between the two dials of a pass is peered with the
    // second address alone: a node with a peer is not dialled again.
    register_nodesetup(registry, {.peer_period = std::chrono::seconds(30)});
    dispatcher_ = std::make_unique<Dispatcher>(std::move(registry), CommandContext{state_, bus_}, 4);
  }
  ~ManagedNodeCommands() override {
    if (state_) state_lifecycle().stop_managed(*state_);
  }

  Reply call(std::string_view command, std::string args = "{}") { return dispatcher_->invoke_sync(command, args); }
  Json node(std::string_view command, std::string args = "{}") {
    const Reply reply = call(command, std::move(args));
    EXPECT_EQ(reply.outcome, Outcome::resolved) << command << ": " << reply.body;
    return reply.resolved() ? *util::json::parse_strict(reply.body) : Json::object();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  vorn::testing::ScriptedHttpServer server_;
  const std::uint16_t port_ = free_loopback_port();
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(ManagedNodeCommands, InstallStartKeepPeeredStop) {
  const auto target = node_setup::current_target();
  if (!target) GTEST_SKIP() << "no release target for this machine";

  // Nothing installed yet.
  Json status = node("managed_node_status");
  EXPECT_EQ(status["supported"], true);
  EXPECT_EQ(status["version"], "0.17.2");
  EXPECT_EQ(status["target"], std::string(target->asset));
  EXPECT_EQ(status["sha256"], state_->node_release_settings().expected_sha256(target->asset));
  EXPECT_EQ(status["installed"], false);
  EXPECT_TRUE(status["path"].is_null());
  EXPECT_EQ(status["running"], false);
  for (const char* key : {"rpc_url", "pid", "log"}) EXPECT_TRUE(status[key].is_null()) << key;
  EXPECT_EQ(status["network"]["rpc_port"], port_);

  // Install, with the progress on the bus.
  std::mutex mutex;
  std::vector<Json> progress;
  auto subscription = bus_->subscribe([&](std::string_view name, const std::string& payload) {
    if (name != events::NODE_INSTALL_PROGRESS) return;
    const std::lock_guard guard(mutex);
    progress.push_back(*util::json::parse_strict(payload));
  });
  Json installed = node("managed_node_install");
  subscription.reset();
  const auto program = node_setup::install_path(data_dir());
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["path"], program.string());
  const std::uint64_t size = vorn::app::testing::fake_node_bytes().size();
  {
    const std::lock_guard guard(mutex);
    // The download's chunks need not divide a mebibyte, so the events drift
    // from whole mebibytes; what holds is that each comes a mebibyte or more
    // after the one before, and the last is the total.
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), size / MIB + (size % MIB != 0 ? 1 : 0));
    EXPECT_EQ(progress.back(), Json::array({size, size}));
    std::uint64_t before = 0;
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
      const std::uint64_t received = progress[i][0].get<std::uint64_t>();
      EXPECT_GE(received - before, MIB) << i;
      EXPECT_EQ(progress[i][1], size) << i;
      before = received;
    }
  }
  EXPECT_EQ(node("managed_node_status")["installed"], true);

  // Start: the node runs, the node connection points at it, the peers are dialled.
  Json started = node("managed_node_start");
  EXPECT_EQ(started["running"], true);
  EXPECT_EQ(started["rpc_url"], url());
  ASSERT_TRUE(started["pid"].is_number_unsigned());
  const auto pid = started["pid"].get<pid_t>();
  EXPECT_EQ(state_->node_settings().url, url());
  EXPECT_TRUE(eventually([&] { return call("node_status").resolved(); }));
  EXPECT_EQ(state_->task_count(), 1u);

  auto client = state_->rpc();
  ASSERT_TRUE(client);
  const auto peers_listed = [&] {
    auto peers = (*client)->list_peers();
    if (!peers || peers->size() != PEERS.size()) return false;
    for (std::size_t i = 0; i < PEERS.size(); ++i) {
      if ((*peers)[i].address != PEERS[i]) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually(peers_listed));

  // A second start launches nothing, but keeps peers once more.
  Json again = node("managed_node_start");
  EXPECT_EQ(again["pid"], pid);
  EXPECT_EQ(again["running"], true);
  EXPECT_EQ(state_->task_count(), 2u);

  // New network settings wait for the next start.
  const std::uint16_t other_port = free_loopback_port();
  Json saved = node("save_network_settings",
                    R"({"update":{"network":{"rpc_port":)" + std::to_string(other_port) + "}}}");
  EXPECT_EQ(saved["network"]["rpc_port"], other_port);
  EXPECT_EQ(saved["network"]["peers"], Json::array({std::string(settings::DEFAULT_SEED_PEER)}));
  EXPECT_EQ(saved["running"], true);
  EXPECT_EQ(saved["pid"], pid);
  EXPECT_EQ(saved["rpc_url"], url());
  EXPECT_EQ(state_->network_settings().rpc_port, other_port);
  node("save_network_settings", R"({"update":[{"rpc_port":)" + std::to_string(port_) + R"(,"peers":[]}]})");

  // Killed from outside: the handle still shows its pid and log.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return node("managed_node_status")["running"] == false; }));
  Json ended = node("managed_node_status");
  EXPECT_EQ(ended["pid"], pid);
  EXPECT_EQ(ended["rpc_url"], url());
  ASSERT_TRUE(ended["log"].is_string());
  EXPECT_NE(ended["log"].get<std::string>().find("--headless"), std::string::npos);

  // Started again: a new process and an emptied log; no peers now, no task.
  const fs::path log = data_dir() / "node" / "node.log";
  testing::write_text(log, testing::read_text(log) + "left from the last run\n");
  Json restarted = node("managed_node_start");
  EXPECT_EQ(restarted["running"], true);
  EXPECT_NE(restarted["pid"], pid);
  EXPECT_EQ(state_->task_count(), 2u);
  EXPECT_EQ(testing::read_text(log).find("left from the last run"), std::string::npos);
  EXPECT_TRUE(eventually([&] {
    const auto text = testing::read_text(log);
    return text.find("--headless") == text.rfind("--headless") && text.find("--headless") != std::string::npos;
  }));

  // Stopped: the slot is empty.
  Json stopped = node("managed_node_stop");
  EXPECT_EQ(stopped["running"], false);
  for (const char* key : {"rpc_url", "pid", "log"}) EXPECT_TRUE(stopped[key].is_null()) << key;
  EXPECT_EQ(node("managed_node_stop")["running"], false);

  // The peer keeping outlives the stop and ends on the exit path.
  EXPECT_EQ(state_->task_count(), 2u);
  state_lifecycle().stop_managed(*state_);
  EXPECT_EQ(state_->task_count(), 0u);

  // Without the program there is nothing to start.
  fs::remove(program);
  const Reply missing = call("managed_node_start");
  EXPECT_EQ(missing.outcome, Outcome::rejected);
  EXPECT_EQ(*util::json::parse_strict(missing.body),
            Json({{"kind", "not_found"}, {"message", "There is no node installed yet. Set one up first."}}))
      << missing.body;
  EXPECT_EQ(node("managed_node_status")["installed"], false);
}

// A build whose release nobody has filled in: the location is a port that
// would show any connection, and no digest is set.
class UnconfiguredRelease : public testing::StateTest {
 protected:
  UnconfiguredRelease() {
    settings::Settings file;
    file.node_release.base_url = port_.url();
    testing::write_text(config_dir() / "settings.json", file.to_json().dump());
    state_ = open();
    Registry registry;
    register_nodesetup(registry);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(registry), CommandContext{state_, bus_}, 2);
  }

  vorn::app::testing::ListeningPort port_;
  std::shared_ptr<EventBus> bus_ = std::make_shared<EventBus>();
  std::shared_ptr<AppState> state_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(UnconfiguredRelease, InstallIsRefusedAtOnceAndTheStatusShowsNoDigest) {
  const auto target = node_setup::current_target();
  if (!target) GTEST_SKIP() << "no release target for this machine";
  ASSERT_NE(port_.port(), 0);

  const Reply status = dispatcher_->invoke_sync("managed_node_status", "{}");
  ASSERT_EQ(status.outcome, Outcome::resolved) << status.body;
  const Json view = *util::json::parse_strict(status.body);
  EXPECT_EQ(view["supported"], true);
  EXPECT_EQ(view["target"], std::string(target->asset));
  EXPECT_TRUE(view["sha256"].is_null()) << view["sha256"];

  std::atomic<int> progress{0};
  auto subscription = bus_->subscribe([&](std::string_view, const std::string&) { ++progress; });
  const Reply install = dispatcher_->invoke_sync("managed_node_install", "{}");
  subscription.reset();
  ASSERT_EQ(install.outcome, Outcome::rejected) << install.body;
  const Json error = *util::json::parse_strict(install.body);
  EXPECT_EQ(error["kind"], "config");
  EXPECT_EQ(error["message"], to_command_error(node_setup::SetupError{
                                                   node_setup::SetupError::NotConfigured{std::string(target->asset)}})
                                  .message);
  EXPECT_EQ(progress.load(), 0);
  EXPECT_FALSE(port_.connected()) << "the install went to the network";
  EXPECT_FALSE(fs::exists(data_dir() / "node"));
}

TEST_F(ManagedNodeCommands, AProgramThatWillNotRunIsNotStarted) {
  testing::write_text(node_setup::install_path(data_dir()), "#!/no/such/interpreter\n");
  fs::permissions(node_setup::install_path(data_dir()), fs::perms::owner_all);
  const Reply reply = call("managed_node_start");
  EXPECT_EQ(reply.outcome, Outcome::rejected);
  EXPECT_NE(reply.body.find("The node would not start: "), std::string::npos) << reply.body;
  EXPECT_EQ(node("managed_node_status")["running"], false);
  EXPECT_EQ(state_->task_count(), 0u);
}

}  // namespace
}  // namespace vorn::app::commands
