#include "app/node/managed_node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/node/node_setup.hpp"
#include "bitnames-rpc/client.hpp"
#include "tests/app/node/release_server.hpp"
#include "tests/app/temp_files.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/scripted_http_server.hpp"
#include "tests/support/waiting.hpp"

namespace fs = std::filesystem;
using namespace vorn::app;
using namespace vorn::app::managed_node;
using vorn::app::testing::read_whole;
using vorn::app::testing::TempDir;
using vorn::app::testing::write_file;
using vorn::testing::eventually;
using vorn::testing::free_loopback_port;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The process exists (as a running process or a zombie).
bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A program of the test's own: a shell script, made executable.
fs::path script(const fs::path& dir, const std::string& body) {
  const fs::path path = dir / "node-script";
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

settings::NetworkSettings network_on(std::uint16_t rpc_port) {
  settings::NetworkSettings network;
  network.rpc_port = rpc_port;
  network.mainchain_grpc = "mainchain.example:50052";
  return network;
}

}  // namespace

TEST(ManagedNode, TheCommandLine) {
  settings::NetworkSettings network;
  EXPECT_EQ(node_arguments("/d/node/data", network),
            (std::vector<std::string>{
                "--headless", "--network=signet", "--datadir=/d/node/data", "--network-magic=766f726e",
                "--mainchain-grpc-host=mainchain.signet.vorn.org", "--mainchain-grpc-port=50051",
                "--rpc-addr=127.0.0.1:6012", "--private-rpc-addr=127.0.0.1:6012", "--net-addr=0.0.0.0:4012",
                "--zmq-addr=127.0.0.1:28012", "--log-level=info"}));
}

TEST(ManagedNode, MainchainHostAndPortArguments) {
  struct Case {
    std::string grpc;
    std::string host;
    std::string port;
  } cases[] = {
      {"mainchain.example:50051", "mainchain.example", "50051"},
      {"mainchain.example:7000", "mainchain.example", "7000"},
      {"mainchain.example", "mainchain.example", "50051"},
      {"mainchain.example:grpc", "mainchain.example", "50051"},
      {"mainchain.example:", "mainchain.example", "50051"},
      {"[::1]:9", "[::1]", "9"},
  };
  for (const auto& c : cases) {
    settings::NetworkSettings network;
    network.mainchain_grpc = c.grpc;
    const auto args = node_arguments("data", network);
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[4], "--mainchain-grpc-host=" + c.host) << c.grpc;
    EXPECT_EQ(args[5], "--mainchain-grpc-port=" + c.port) << c.grpc;
  }
}

// Install from a release server, start, ask the node, look at its log, start
// again: the whole road of one managed node.
TEST(ManagedNode, InstalledProgramServesAtTheManagedUrl) {
  if (!node_setup::current_target()) GTEST_SKIP() << "no release target for this machine";
  TempDir dir;
  const fs::path data_dir = dir.path() / "deep" / "data";
  vorn::testing::ScriptedHttpServer server;
  vorn::app::testing::serve_fake_node(server);
  auto program = node_setup::install(data_dir, vorn::app::testing::release_at(server), {});
  ASSERT_TRUE(program) << program.error().display();

  const std::uint16_t port = free_loopback_port();
  const auto network = network_on(port);
  const fs::path node_data = data_dir / "node" / "data";
  auto managed = start(*program, node_data, network);
  ASSERT_TRUE(managed) << managed.error().display();
  EXPECT_TRUE(fs::is_directory(node_data));
  EXPECT_EQ(managed->url(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(managed->log(), data_dir / "node" / "node.log");
  EXPECT_TRUE(managed->running());

  auto config = bitnames::ClientConfig::create(managed->url());
  ASSERT_TRUE(config);
  config->timeout = std::chrono::seconds(2);
  auto client = bitnames::RpcClient::create(std::move(*config));
  ASSERT_TRUE(client);
  EXPECT_TRUE(eventually([&] { return (*client)->getblockcount().has_value(); }));

  // Eleven arguments, then the line on stderr, all in one log.
  const auto expected_args = node_arguments(node_data, network);
  ASSERT_TRUE(eventually([&] { return lines_of(read_whole(managed->log())).size() == 12; }));
  const auto lines = lines_of(read_whole(managed->log()));
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 11), expected_args);
  EXPECT_TRUE(lines[11].starts_with("fake-bitnames-node: serving")) << lines[11];
  EXPECT_EQ(managed->tail(2), expected_args[10] + "\n" + lines[11]);

  const pid_t pid = managed->pid();
  managed->stop();
  EXPECT_FALSE(managed->running());
  EXPECT_FALSE(exists(pid));
  ASSERT_TRUE(managed->exit_status());
  EXPECT_TRUE(WIFSIGNALED(*managed->exit_status()));
  EXPECT_EQ(WTERMSIG(*managed->exit_status()), SIGKILL);

  // The next start empties the log of the last run.
  {
    std::ofstream(managed->log(), std::ios::app) << "left from the last run\n";
  }
  auto again = start(*program, node_data, network);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_NE(again->pid(), pid);
  ASSERT_TRUE(eventually([&] { return lines_of(read_whole(again->log())).size() == 12; }));
  EXPECT_EQ(read_whole(again->log()).find("left from the last run"), std::string::npos);
}

TEST(ManagedNode, StartCreatesTheFoldersAndAnEmptyLog) {
  TempDir dir;
  const fs::path data = dir.path() / "a" / "b" / "node" / "data";
  auto managed = start(script(dir.path(), "exec sleep 30\n"), data, network_on(free_loopback_port()));
  ASSERT_TRUE(managed) << managed.error().display();
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "node" / "node.log"));
  EXPECT_EQ(read_whole(managed->log()), "");
  EXPECT_EQ(managed->tail(20), "");
}

TEST(ManagedNode, AMissingProgramFailsWithTheSpawnError) {
  TempDir dir;
  auto managed = start(dir.path() / "no-such-program", dir.path() / "node" / "data", network_on(free_loopback_port()));
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().code, std::error_code(ENOENT, std::generic_category()));
  EXPECT_NE(managed.error().display().find("No such file or directory"), std::string::npos);
  // No child of this process is left, running or not.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ManagedNode, AProgramThatIsNotExecutableFails) {
  TempDir dir;
  const fs::path program = dir.path() / "not-a-program";
  write_file(program, "data");
  auto managed = start(program, dir.path() / "node" / "data", network_on(free_loopback_port()));
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().code, std::error_code(EACCES, std::generic_category()));
}

TEST(ManagedNode, StopAfterTheProcessEndedByItself) {
  TempDir dir;
  auto managed = start(script(dir.path(), "echo started\nexit 3\n"), dir.path() / "node" / "data",
                       network_on(free_loopback_port()));
  ASSERT_TRUE(managed) << managed.error().display();
  ASSERT_TRUE(eventually([&] { return !managed->running(); }));
  ASSERT_TRUE(managed->exit_status());
  EXPECT_TRUE(WIFEXITED(*managed->exit_status()));
  EXPECT_EQ(WEXITSTATUS(*managed->exit_status()), 3);
  managed->stop();  // reaped already: nothing is signalled
  managed->stop();
  EXPECT_FALSE(managed->running());
  EXPECT_EQ(WEXITSTATUS(*managed->exit_status()), 3);
  EXPECT_EQ(managed->tail(20), "started");
}

TEST(ManagedNode, DroppingTheHandleStopsTheProcess) {
  TempDir dir;
  pid_t pid = -1;
  {
    auto managed = start(script(dir.path(), "exec sleep 30\n"), dir.path() / "node" / "data", network_on(free_loopback_port()));
    ASSERT_TRUE(managed) << managed.error().display();
    pid = managed->pid();
    EXPECT_TRUE(managed->running());
    // A moved handle owns the process; the moved-from one no longer does.
    Managed moved(std::move(*managed));
    EXPECT_TRUE(exists(pid));
  }
  EXPECT_FALSE(exists(pid));  // killed and reaped
}

TEST(ManagedNode, TheNodeGetsNoDescriptorOfOurs) {
  TempDir dir;
  // A descriptor open here without close-on-exec must not reach the child.
  // It sits well above the lowest free number, which the child's ls takes for
  // the folder it lists.
  const int inherited = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(inherited, 100);
  auto managed = start(script(dir.path(), "ls /proc/self/fd\n"), dir.path() / "node" / "data",
                       network_on(free_loopback_port()));
  ::close(inherited);
  ASSERT_TRUE(managed) << managed.error().display();
  ASSERT_TRUE(eventually([&] { return !managed->running(); }));
  // 0, 1, 2 and the one ls opens to list the folder.
  const auto fds = lines_of(read_whole(managed->log()));
  EXPECT_LE(fds.size(), 4u) << read_whole(managed->log());
  for (const auto& fd : fds) EXPECT_NE(fd, std::to_string(inherited));
}

TEST(ManagedNode, TailTakesTheLastLines) {
  const auto numbered = [](int count, std::string_view end) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + std::string(end);
    return text;
  };
  const auto joined = [](int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += (i > from ? "\n" : "") + ("line " + std::to_string(i));
    return text;
  };
  std::string long_log = "\xff\xfe not text\n";  // never read: it lies more than a step before the end
  for (int i = 1; i <= 20000; ++i) long_log += "line " + std::to_string(i) + "\n";
  ASSERT_GT(long_log.size(), 2u * 64 * 1024);

  struct Case {
    std::string name;
    std::string log;
    std::size_t n;
    std::string tail;
  } cases[] = {
      {"5 lines", numbered(5, "\n"), 20, joined(1, 5)},
      {"30 lines", numbered(30, "\n"), 20, joined(11, 30)},
      {"no final newline", "a\nb\nc", 20, "a\nb\nc"},
      {"final newline", "a\nb\n", 20, "a\nb"},
      {"crlf", numbered(3, "\r\n"), 20, joined(1, 3)},
      {"empty lines kept", "a\n\nb\n", 2, "\nb"},
      {"invalid utf-8", "ok\n\xc3\x28 bad\nok\n", 20, ""},
      {"utf-8", "grüße\n名前\n", 20, "grüße\n名前"},
      {"empty", "", 20, ""},
      {"n = 0", "a\n", 0, ""},
      {"longer than one step", long_log, 20, joined(19981, 20000)},
      {"lines across steps", long_log, 12000, joined(8001, 20000)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path log = dir.path() / "node.log";
    write_file(log, c.log);
    EXPECT_EQ(tail_file(log, c.n), c.tail) << c.name;
  }
  EXPECT_EQ(tail_file(dir.path() / "missing.log", 20), "");
  EXPECT_EQ(tail_file(dir.path(), 20), "");  // a folder
}

namespace {

vorn::testing::ChildProcess::Options command(std::vector<std::string> argv, vorn::testing::EnvChanges env = {}) {
  vorn::testing::ChildProcess::Options options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  return options;
}

// Whether the process runs: not ended, nor a zombie waiting for its parent.
bool runs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

constexpr const char* STAND_IN_DIR = "VORN_STAND_IN_APP_DIR";

}  // namespace

// The stand-in app of the test below, run as a process of its own (this
// program again): it starts a node, says its process id and waits to be
// killed. Skipped when run as a test of its own.
TEST(ManagedNodeStandInApp, StartsANodeAndWaits) {
  const char* dir = std::getenv(STAND_IN_DIR);
  if (dir == nullptr) GTEST_SKIP() << "the stand-in app of ManagedNode.TheNodeEndsWithTheAppThatStartedIt";
  auto managed = start(fs::path(dir) / "node-script", fs::path(dir) / "node" / "data", network_on(1));
  ASSERT_TRUE(managed) << managed.error().display();
  std::printf("node %d\n", static_cast<int>(managed->pid()));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// An app killed with -9 takes its node with it; the next run starts its own.
TEST(ManagedNode, TheNodeEndsWithTheAppThatStartedIt) {
  TempDir dir;
  const fs::path program = script(dir.path(), "while :; do sleep 1; done\n");
  const fs::path data = dir.path() / "node" / "data";
  vorn::testing::ChildProcess app(
      // Not one shard of this run's cases: the whole of the filter.
      command({"/proc/self/exe", "--gtest_filter=ManagedNodeStandInApp.*"},
              {{STAND_IN_DIR, dir.path().string()}, {"GTEST_TOTAL_SHARDS", "1"}, {"GTEST_SHARD_INDEX", "0"}}));
  std::optional<std::string> line;
  while ((line = app.read_line()) && !line->starts_with("node ")) {
  }
  ASSERT_TRUE(line) << app.stderr_text();
  const pid_t node = std::stoi(line->substr(5));
  EXPECT_TRUE(runs(node));
  EXPECT_EQ(read_whole(dir.path() / "node" / "node.pid"), std::to_string(node) + "\n");

  app.signal(SIGKILL);
  EXPECT_EQ(app.wait(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return !runs(node); })) << "the node outlived its app";

  // The restarted app starts a node of its own.
  auto again = start(program, data, network_on(free_loopback_port()));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_NE(again->pid(), node);
  EXPECT_TRUE(again->running());
  EXPECT_EQ(read_whole(dir.path() / "node" / "node.pid"), std::to_string(again->pid()) + "\n");
  again->stop();
  EXPECT_FALSE(fs::exists(dir.path() / "node" / "node.pid"));
}

// A node an earlier run started and left running (named in node.pid, with
// this program and data folder on its command line) is ended by the next
// start and by a stop; a process id now used by another program is not.
TEST(ManagedNode, ANodeLeftByAnEarlierRunIsEnded) {
  TempDir dir;
  const fs::path program = script(dir.path(), "while :; do sleep 1; done\n");
  const fs::path data = dir.path() / "node" / "data";
  fs::create_directories(data);
  const auto args = node_arguments(data, network_on(1));
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());

  // Started once the program runs with its arguments (not before its exec).
  const auto running_as_node = [](pid_t pid) {
    return eventually([pid] {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
      std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return cmdline.find("--datadir=") != std::string::npos;
    });
  };
  vorn::testing::ChildProcess left(command(argv));
  ASSERT_TRUE(running_as_node(left.pid()));
  write_file(dir.path() / "node" / "node.pid", std::to_string(left.pid()) + "\n");
  auto started = start(program, data, network_on(free_loopback_port()));
  ASSERT_TRUE(started) << started.error().display();
  EXPECT_EQ(left.wait(), 128 + SIGKILL);
  EXPECT_EQ(read_whole(dir.path() / "node" / "node.pid"), std::to_string(started->pid()) + "\n");
  started->stop();

  vorn::testing::ChildProcess other(command({"/bin/sleep", "30"}));
  write_file(dir.path() / "node" / "node.pid", std::to_string(other.pid()) + "\n");
  EXPECT_FALSE(end_earlier(program, data));
  EXPECT_TRUE(other.running());
  EXPECT_FALSE(fs::exists(dir.path() / "node" / "node.pid"));
  other.signal(SIGKILL);
  (void)other.wait();

  vorn::testing::ChildProcess again(command(argv));
  ASSERT_TRUE(running_as_node(again.pid()));
  write_file(dir.path() / "node" / "node.pid", std::to_string(again.pid()) + "\n");
  EXPECT_TRUE(end_earlier(program, data));
  EXPECT_EQ(again.wait(), 128 + SIGKILL);
}
