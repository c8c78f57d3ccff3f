// The fake BitNames node's own behaviour that other suites rely on: its
// recovery phrases, injected failures, call log and the program form.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitnames-rpc/client.hpp"
#include "core/profile/document.hpp"
#include "core/profile/publish.hpp"
#include "tests/bitnames-rpc/node_client.hpp"
#include "tests/support/fake_node.hpp"
#include "util/text.hpp"

// POSIX leaves this declaration to the program; spawn_node passes it on so that the child gets the
// same environment as the test.
extern char** environ;

namespace {

using bitnames::BitNameHash;
using bitnames::Error;
using vorn::testing::client_for;
using vorn::testing::FakeNode;
using vorn::testing::make_phrase;
using vorn::testing::parse_phrase;
using vorn::testing::value_of;

// Copies each piece into a string of its own, so a test can replace or drop words and put the
// phrase together again with join().
std::vector<std::string> words_of(const std::string& phrase) {
  std::vector<std::string> out;
  for (const auto word : vorn::util::split_white_space(phrase)) out.emplace_back(word);
  return out;
}

// The space goes in front of every word but the first, so the phrase has no white space at either
// end.
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += (out.empty() ? "" : " ") + word;
  return out;
}

TEST(FakeNodePhrases, CarryTheirEntropyAndAChecksum) {
  for (const std::size_t size : {16u, 32u}) {
    vorn::util::Bytes entropy(size);
    // The cast keeps the low eight bits: i = 6 gives 233, i = 7 gives 270 and is stored as 14. As
    // 37 is odd, no two bytes are equal, so a swapped or lost byte would show.
    for (std::size_t i = 0; i < size; ++i) entropy[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const auto phrase = make_phrase(entropy);
    EXPECT_EQ(words_of(phrase).size(), size == 16 ? 12u : 24u);
    EXPECT_EQ(parse_phrase(phrase), entropy);
    // Any white space between the words will do.
    auto spaced = phrase;
    std::replace(spaced.begin(), spaced.end(), ' ', '\n');
    EXPECT_EQ(parse_phrase("  " + spaced + "\t"), entropy);
  }

  vorn::util::Bytes a(16, 0x11), b(16, 0x11);
  // The two entropies differ in their first byte alone. Putting the last word of the second phrase
  // on the first one leaves twelve known words, so nothing but the checksum can be wrong.
  b[0] = 0x99;
  auto mixed = words_of(make_phrase(a));
  mixed.back() = words_of(make_phrase(b)).back();
  EXPECT_EQ(parse_phrase(join(mixed)).error(), "invalid checksum");

  auto unknown = words_of(make_phrase(a));
  // This word is not in the fake node's list. The phrase still has twelve words, so the word
  // itself is what gets refused.
  unknown[3] = "abandon";
  EXPECT_EQ(parse_phrase(join(unknown)).error(), "unknown word `abandon`");
  // Now the phrase has eleven words and still holds the unknown one. The error names the count,
  // which shows that the count is checked before the words.
  unknown.pop_back();
  EXPECT_EQ(parse_phrase(join(unknown)).error(), "invalid number of words: 11");
  EXPECT_NE(vorn::testing::generate_phrase(), vorn::testing::generate_phrase());
}

TEST(FakeNodeInjections, AnswerTheirCountThenTheRealNodeAnswers) {
  FakeNode node;
  const auto rpc = client_for(node.url());
  // Injections are tried in the order they were added. The first getblockcount uses one of the two
  // errors, sidechain_wealth matches only the catch-all and gets 99, the next getblockcount uses
  // the second error, and the fourth call reaches the node's real height of 0.
  node.fail_method("getblockcount", -32000, "stuck", 2);
  node.answer_method("", 99, 1);  // every method, once, after the error above
  EXPECT_EQ(rpc->getblockcount().error().display(), "`getblockcount` failed: stuck (code -32000)");
  EXPECT_EQ(value_of(rpc->sidechain_wealth()), 99u);
  EXPECT_EQ(rpc->getblockcount().error().display(), "`getblockcount` failed: stuck (code -32000)");
  EXPECT_EQ(value_of(rpc->getblockcount()), 0u);

  node.answer_http("balance", 502, "<html>bad gateway</html>");
  const auto gateway = rpc->balance();
  ASSERT_FALSE(gateway);
  EXPECT_EQ(gateway.error().display(), "the node answered HTTP 502: <html>bad gateway</html>");
  EXPECT_FALSE(rpc->balance()) << "without a count the injection stays";
  node.clear_injections();
  EXPECT_TRUE(rpc->balance());

  // Nothing is injected here: the fake node itself answers an unknown method with the JSON-RPC
  // code for "method not found".
  const auto unknown = rpc->call<bitnames::Json>("no_such_method", bitnames::Json::array());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().get_if<Error::Rpc>()->code, -32601);
}

TEST(FakeNodeCallLog, KeepsMethodNamesInOrder) {
  FakeNode node;
  ASSERT_TRUE(node.seed_new_phrase());  // direct calls are not logged
  const auto rpc = client_for(node.url());
  (void)rpc->getblockcount();
  (void)rpc->set_seed_from_mnemonic("some secret words");
  (void)rpc->getblockcount();
  // The log is compared as a whole: it holds the method name of the seed call and none of the
  // words passed to it.
  EXPECT_EQ(node.calls(), (std::vector<std::string>{"getblockcount", "set_seed_from_mnemonic", "getblockcount"}));
  EXPECT_EQ(node.call_count("getblockcount"), 2u);
  node.clear_calls();
  EXPECT_TRUE(node.calls().empty());
}

TEST(FakeNodeChain, AutoMineMinesEveryTransaction) {
  FakeNode node;
  node.chain().set_auto_mine(true);
  ASSERT_TRUE(node.seed_new_phrase());
  const auto rpc = client_for(node.url());
  // Each transaction gets a block of its own: the reservation takes the height from 0 to 1 and the
  // registration from 1 to 2, which leaves the mempool empty.
  const auto reservation = value_of(rpc->reserve_bitname("alice"));
  EXPECT_EQ(value_of(rpc->getblockcount()), 1u);
  ASSERT_TRUE(rpc->register_bitname("alice", std::nullopt));
  EXPECT_EQ(value_of(rpc->getblockcount()), 2u);
  // value_of takes off the call's result; what is tested is the optional record inside, which is
  // empty for a name the chain does not know.
  EXPECT_TRUE(value_of(rpc->bitname_data(BitNameHash::of("alice"))));
  EXPECT_EQ(node.chain().mempool_size(), 0u);
  EXPECT_TRUE(value_of(rpc->get_transaction_info(reservation.text)));
}

// Runs the program with the arguments; gives its pid and the first `count`
// lines it printed.
std::pair<pid_t, std::vector<std::string>> spawn_node(std::vector<std::string> args, std::size_t count = 1) {
  int out[2];
  EXPECT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe, and the child drops the read
  // end, which only the parent uses.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string program = VORN_BINARY_DIR "/tests/support/fake-bitnames-node";
  args.insert(args.begin(), program);
  // These pointers lead into the strings of args, so args must not change from here until the
  // spawn. The program path is therefore inserted first, and the list ends with the null pointer
  // that posix_spawn requires.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its own write end, or read() would never report the end of the
  // output when the program exits early.
  close(out[1]);
  // The last entry is the line being filled, and a newline opens the next one. With count 1 the
  // first newline makes the size 2 and ends the loop.
  std::vector<std::string> lines(1);
  char c = 0;
  while (lines.size() <= count && read(out[0], &c, 1) == 1) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  // Drops the empty entry opened by the last newline. If the program ended too soon, it fills up
  // with empty strings instead, so callers may index up to count - 1.
  lines.resize(count);
  close(out[0]);
  return {pid, lines};
}

// Asks the program to stop and reaps it. It must handle SIGTERM and exit with 0; a process killed
// by the signal fails the WIFEXITED check.
void end_node(pid_t pid) {
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FakeNodeProgram, PrintsItsUrlAndServesASetUpWallet) {
  const auto phrase = vorn::testing::generate_phrase();
  const auto [pid, lines] = spawn_node({"--phrase", phrase, "--fund", "5000", "--register", "alice"});
  ASSERT_GT(pid, 0);
  const auto& url = lines.front();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  const auto rpc = client_for(url);
  EXPECT_EQ(value_of(rpc->wallet_has_seed()), true);
  // The balance is still the full 5000 after the registration of alice, so that set-up step costs
  // the wallet nothing.
  EXPECT_EQ(value_of(rpc->balance()).total_sats, 5000u);
  const auto record = value_of(rpc->bitname_data(BitNameHash::of("alice")));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->signing_pubkey && record->encryption_pubkey);
  EXPECT_TRUE(rpc->set_seed_from_mnemonic(phrase));
  end_node(pid);
}

TEST(FakeNodeProgram, SetsUpTheWalletNamedByWallet) {
  // Options apply to the wallet selected so far: the first phrase and alice go to wallet 0, and
  // what follows "--wallet 1" goes to the second one. The program prints one URL per wallet, hence
  // the count of 2.
  const auto [pid, urls] = spawn_node({"--wallets", "2", "--phrase", vorn::testing::generate_phrase(), "--register",
                                       "alice", "--wallet", "1", "--phrase", vorn::testing::generate_phrase(),
                                       "--register", "carol"},
                                      2);
  ASSERT_GT(pid, 0);
  const auto first = client_for(urls[0]);
  const auto second = client_for(urls[1]);
  EXPECT_EQ(value_of(second->wallet_has_seed()), true);
  // One chain: both wallets see both names; each holds only its own keys.
  EXPECT_TRUE(value_of(first->bitname_data(BitNameHash::of("carol"))));
  EXPECT_TRUE(value_of(second->bitname_data(BitNameHash::of("alice"))));
  const auto carol = value_of(second->bitname_data(BitNameHash::of("carol")));
  ASSERT_TRUE(carol && carol->signing_pubkey);
  // The key was made by the second wallet, so the first cannot sign with it although it can read
  // it from the chain.
  EXPECT_FALSE(first->sign_arbitrary_msg(*carol->signing_pubkey, "x"));
  EXPECT_TRUE(second->sign_arbitrary_msg(*carol->signing_pubkey, "x"));
  end_node(pid);
}

// The resolver hub beside the wallets takes a publication signed by a name
// of the chain and then serves the document under its commitment.
TEST(FakeNodeProgram, ServesAResolverAfterTheWallets) {
  const auto [pid, lines] = spawn_node(
      {"--wallets", "2", "--resolver", "--phrase", vorn::testing::generate_phrase(), "--register", "alice"}, 3);
  ASSERT_GT(pid, 0);
  const auto node = client_for(lines[0]);
  ASSERT_EQ(lines[2].rfind("http://127.0.0.1:", 0), 0u) << lines[2];
  const std::string address = lines[2].substr(7, lines[2].size() - 8);  // 127.0.0.1:PORT

  const nlohmann::json document = {{"bio", "from the program"}};
  const vorn::core::profile::Hosting hosting{vorn::core::profile::Hosting::Resolver{lines[2]}};
  const auto job = vorn::core::profile::publish(*node, "alice", document, hosting, 1);
  ASSERT_TRUE(job) << job.error().display();
  EXPECT_EQ(job->socket_addr.to_string(), address);
  const auto resolver = client_for(lines[2]);
  // The resolver speaks JSON-RPC like the wallets, so the same client can ask it for the document
  // by commitment.
  const auto served = resolver->call<nlohmann::json>("bitname_commit", nlohmann::json::array({job->commitment}));
  ASSERT_TRUE(served) << served.error().display();
  EXPECT_EQ(*served, document);
  end_node(pid);
}

TEST(FakeNodeProgram, RefusesAWalletItDoesNotServe) {
  // Wallets are counted from 0 and only one is served without "--wallets", so index 1 does not
  // exist.
  const auto [pid, lines] = spawn_node({"--wallet", "1", "--phrase", vorn::testing::generate_phrase()});
  ASSERT_GT(pid, 0);
  // The program exits before printing a URL; spawn_node then sees the end of the output and fills
  // in an empty line. No signal is needed, and waitpid alone collects the exit code 2.
  EXPECT_EQ(lines.front(), "");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
}

}  // namespace
