#pragma once

// A program started by a test: its standard output read line by line through
// a pipe, its standard error written to a file, its end awaited with a guard
// against hangs. A process still running when the object goes is killed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    EnvChanges env;
    std::filesystem::path cwd;          // empty: the test's own
    std::filesystem::path stderr_file;  // empty: inherited
    // Extra descriptors the child gets as 3, 4, … (for -displayfd and the like).
    std::vector<int> pass_fds;
  };

  // Throws std::runtime_error when the program cannot be started.
  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();

  // The next line of standard output (without the newline), or nullopt when
  // the output ended or `guard` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds guard = std::chrono::seconds(60));

  void signal(int number);
  // The exit status (WEXITSTATUS) or 128 + the signal, once it has ended;
  // nullopt when it still runs after `guard`.
  std::optional<int> wait(std::chrono::milliseconds guard = std::chrono::seconds(60));

  // What the process wrote to its stderr file so far.
  std::string stderr_text() const;

 private:
  Options options_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// The environment of this process with `changes` applied, as "NAME=value" texts.
std::vector<std::string> environment_with(const EnvChanges& changes);

// Runs a command through the shell: its exit status (-1 when it did not
// exit) and its standard output.
std::pair<int, std::string> shell_output(const std::string& command);

// A fresh folder under the system's temporary folder, removed when the object goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "vorn-test-");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::testing
