// Processes killed with SIGKILL while they store chat messages and chat keys
// and fold their journals: everything they answered as stored is there once
// when the next process opens the same folder.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/chat_keys.hpp"
#include "tests/app/state_fixture.hpp"

namespace vorn::app {
namespace {

using core::chat::History;

class StateKillTest : public testing::StateTest {};

// Stores message after message (each followed by a prekey for the same
// number) and writes the number of each one stored to `out`; folds now and
// then. Never returns.
[[noreturn]] void store_until_killed(const std::shared_ptr<AppState>& state, int out, int first) {
  for (int n = first;; ++n) {
    const std::string id = "m" + std::to_string(n);
    const std::string peer = "peer-" + std::to_string(n % 3);
    if (!state->with_history([&](History& history) { history.add(peer, testing::incoming(id)); })) _exit(3);
    if (!state->with_chat_keys_for(peer, [&](ChatKeys& keys) { (void)keys.prekey("own-" + std::to_string(n)); })) {
      _exit(4);
    }
    const std::string line = std::to_string(n) + "\n";
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(5);
    if (n % 5 == 4) state->fold_journals();
  }
}

TEST_F(StateKillTest, EverythingAnsweredSurvivesAKillAtAnyMoment) {
  constexpr int ROUNDS = 10;
  (void)open();  // makes the vault key, which the children share
  std::mt19937 random(20261216);
  std::set<int> answered;
  int next = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int wanted = 1 + static_cast<int>(random() % 8);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      store_until_killed(open(), fds[1], next);
    }
    ::close(fds[1]);
    // Reads the numbers the child answered; kills it once `wanted` came.
    std::string text;
    int seen = 0;
    bool killed = false;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          text.push_back(buffer[i]);
          continue;
        }
        answered.insert(std::stoi(text));
        next = std::max(next, std::stoi(text) + 1);
        text.clear();
        if (++seen == wanted && !killed) {
          ::kill(child, SIGKILL);
          killed = true;
        }
      }
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    // The one it was storing when killed may or may not be there.
    ++next;

    auto state = open();
    ASSERT_FALSE(state->history_error()) << *state->history_error();
    std::map<std::string, int> ids;
    const History history = state->history();
    for (const auto& [peer, conversation] : history.conversations()) {
      for (const auto& message : conversation.messages) ++ids[message.id.str()];
    }
    for (const auto& [id, times] : ids) ASSERT_EQ(times, 1) << id;
    const auto keys = state->chat_keys();
    ASSERT_TRUE(keys) << keys.error().message;
    for (const int n : answered) {
      ASSERT_TRUE(ids.contains("m" + std::to_string(n))) << n;
      ASSERT_TRUE(keys->prekeys.contains("own-" + std::to_string(n))) << n;
    }
    // Dropping the state folds, as an exit does, on every other round.
    if (round % 2 == 0) state->fold_journals();
  }
}

}  // namespace
}  // namespace vorn::app
