/*
 * Starts a program with fork and execve, reads its standard output through a pipe and follows it
 * until it ends. The constructor leaves the read end in stdout_fd_, and read_line turns what
 * arrives there into lines by way of buffer_. running() reaps the process and keeps its result in
 * status_, on which signal, wait and the destructor rely. These members have no lock, so an object
 * belongs to one thread at a time. Next to it stand a shell call, an edited copy of the
 * environment and a temporary folder.
 */
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vorn::testing {

std::pair<int, std::string> shell_output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, output};
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Changed names are dropped here even when they get a new value below, so a variable that is
    // set does not appear twice.
    if (changes.find(name) == changes.end()) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  int out[2];
  // Close-on-exec keeps both ends out of the new program; the dup2 onto standard output makes a
  // copy without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before fork: after it, only calls
  // that are safe in a forked copy of a threaded process are made.
  std::vector<std::string> env = environment_with(options_.env);
  // These pointers lead into the strings of env, which must stay unchanged until execve; the null
  // pointer marks the end of the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string program = options_.argv.front();
  const std::string path_variable = [] {
    const char* p = std::getenv("PATH");
    return std::string(p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin");
  }();
  // The search follows this process's PATH, even when options_.env sets another. With
  // "/usr/bin::/opt" and the program x, the candidates are /usr/bin/x, ./x and /opt/x.
  std::vector<std::string> candidates;
  if (program.find('/') != std::string::npos) {
    candidates.push_back(program);
  } else {
    std::size_t start = 0;
    while (start <= path_variable.size()) {
      const auto colon = path_variable.find(':', start);
      const std::string dir = path_variable.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // The child never outlives the test that started it, however that ends.
    // The signal follows the thread that forked, not the process: start a
    // child from a thread that lives as long as the child should.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no signal will ever come; a changed parent id
    // shows that.
    if (::getppid() != parent) ::_exit(127);
    // The mask of blocked signals survives execve, so without this the program could start deaf to
    // SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], STDOUT_FILENO);
    if (!options_.stderr_file.empty()) {
      const int err = ::open(options_.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
    }
    for (std::size_t i = 0; i < options_.pass_fds.size(); ++i) {
      ::dup2(options_.pass_fds[i], static_cast<int>(3 + i));  // dup2 clears close-on-exec
    }
    if (!options_.cwd.empty() && ::chdir(options_.cwd.c_str()) != 0) ::_exit(127);
    // execve returns only on failure, so the loop tries the next candidate. If none runs, the
    // parent sees exit status 127, not an exception.
    for (const std::string& candidate : candidates) ::execve(candidate.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's copy of the write end is closed, so read can report the end of output once the
  // child's copies are gone.
  stdout_fd_ = out[0];
}

ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

bool ChildProcess::running() {
  // After reaping, the pid may belong to another process, so neither waitpid nor kill may use it
  // again.
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A process ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (true) {
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{stdout_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
    // A last piece of output without a newline stays in buffer_ and is not returned.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ChildProcess::signal(int number) {
  if (running()) ::kill(pid_, number);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds guard) {
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (running()) {
    // The state is looked at before the deadline, so a guard of zero still reports a process that
    // has ended.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ChildProcess::stderr_text() const {
  std::ifstream in(options_.stderr_file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The overload with an error code does not throw for file errors, which matters in a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorn::testing
