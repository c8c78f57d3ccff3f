// The `directory` command over 50,000 registered names against `jq` turning
// the same "bitnames" reply into the same list of entries, side by side in
// one run (each round runs ours, then jq), best of five rounds.
//
// Ours is the whole command through the dispatcher, as the front end calls
// it: the "bitnames" request to the fake node over loopback (the node's own
// work to write the reply included), reading the reply, the name-log sample
// with its write of namelog.json, the wallet's outputs, a label per entry and
// the reply's JSON text. jq reads the reply from a file and writes the
// entries, compact, to /dev/null. Before timing, jq's entries are checked to
// equal ours. The names belong to another wallet and none is known by name,
// so both sides give every entry the same nulls.
//
// Usage: directory_bench [names] [rounds]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/all.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/secrets/keychain.hpp"
#include "app/state/state.hpp"
#include "tests/support/fake_node.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::util::json::OrderedJson;

// The directory entry of one element of the reply's list; no name is known,
// no output of the user's wallet holds any of them and the name log has
// seen no change yet.
constexpr const char* JQ_FILTER = R"(
def hex: "0123456789abcdef" as $d | $d[(. / 16 | floor):(. / 16 | floor) + 1] + $d[(. % 16):(. % 16) + 1];
.result | map(.[1] as $r | {
  hash: .[0],
  name: null,
  seq_id: $r.seq_id,
  signing_key: $r.signing_pubkey,
  encryption_key: $r.encryption_pubkey,
  socket_addr_v4: $r.socket_addr_v4,
  commitment: ($r.commitment | if type == "array" then map(hex) | join("") else . end),
  paymail_fee_sats: $r.paymail_fee_sats,
  is_mine: false,
  contact: null,
  last_change_ms: null
}))";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "directory_bench: %s\n", what.c_str());
  std::exit(1);
}

double timed(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs jq on the reply with its standard output going to `out`.
void run_jq(const fs::path& filter, const fs::path& reply, const fs::path& out) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> args = {"jq", "-c", "-f", filter.string(), reply.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "jq", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot start jq (install the jq package)");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("jq failed");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (count == 0 || count > 1000000) fail("the number of names must lie between 1 and 1,000,000");

  const fs::path root = fs::temp_directory_path() / ("vorn-directory-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);

  // The user's wallet and another one on one chain; the other holds every name.
  auto chain = std::make_shared<vorn::testing::FakeChain>();
  vorn::testing::FakeNode mine(chain), theirs(chain);
  if (!mine.seed_new_phrase() || !theirs.seed_new_phrase()) fail("cannot seed the wallets");
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back("name-" + std::to_string(i));
  vorn::testing::RegisterOptions options;
  options.socket_addr_v4 = "203.0.113.7:4000";
  options.paymail_fee_sats = 1000;
  const double setup = timed([&] {
    if (!theirs.register_names(names, options)) fail("cannot register the names");
  });
  std::printf("registered %zu names with their keys in %.2f s\n", count, setup);

  auto keychain = std::make_shared<vorn::app::secrets::MemoryKeychain>();
  auto state = vorn::app::AppState::load(root / "config", root / "data", keychain);
  state->install_keychain(state->open_keychain());
  vorn::app::settings::NodeSettings node;
  node.url = mine.url();
  if (!state->save_node_settings(node, std::nullopt)) fail("cannot point the state at the node");
  vorn::app::Dispatcher dispatcher{vorn::app::commands::all(), vorn::app::CommandContext{state}, 1};

  // The first call takes the name log's first sample; every later one
  // compares all names again.
  std::string ours_text;
  const auto directory = [&] {
    const auto reply = dispatcher.invoke_sync("directory", "{}");
    if (reply.outcome != vorn::app::Reply::Outcome::resolved) fail("directory failed: " + reply.body);
    ours_text = reply.body;
  };
  directory();

  // The same reply as the node sends it.
  const auto listed = mine.call("bitnames");
  if (!listed) fail("cannot list the names");
  OrderedJson body = OrderedJson::object();
  body["jsonrpc"] = "2.0";
  body["result"] = *listed;
  body["id"] = 1;
  const fs::path reply_file = root / "bitnames.json";
  const fs::path filter_file = root / "directory.jq";
  const fs::path jq_out = root / "entries.json";
  std::ofstream(reply_file, std::ios::binary) << vorn::util::json::dump_compact(body);
  std::ofstream(filter_file) << JQ_FILTER;
  std::printf("the \"bitnames\" reply: %.1f MB\n", static_cast<double>(fs::file_size(reply_file)) / 1e6);

  run_jq(filter_file, reply_file, jq_out);
  const auto ours = vorn::util::json::parse_strict(ours_text);
  const auto jqs = vorn::util::json::parse_strict(read_file(jq_out));
  if (!ours || !jqs) fail("cannot read the entries back");
  if (ours->at("entries").size() != count) fail("the directory does not list every name");
  if (ours->at("entries") != *jqs) fail("jq's entries differ from the directory's");
  std::printf("the entries agree (%zu of them)\n", count);

  double best_ours = 1e9, best_jq = 1e9;
  for (int round = 0; round < rounds; ++round) {
    best_ours = std::min(best_ours, timed(directory));
    best_jq = std::min(best_jq, timed([&] { run_jq(filter_file, reply_file, "/dev/null"); }));
  }
  const std::string heading = "best of " + std::to_string(rounds) + " rounds";
  std::printf("\n%-40s %10s\n", heading.c_str(), "seconds");
  std::printf("%-40s %10.3f\n", "directory (ours, whole command)", best_ours);
  std::printf("%-40s %10.3f\n", "jq -c over the same reply", best_jq);
  std::printf("%-40s %10.2f  (target: at most 3.00)\n", "ours / jq", best_ours / best_jq);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return best_ours <= 3 * best_jq ? 0 : 2;
}
