#include "app/node/managed_node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/text.hpp"

extern char** environ;

namespace vorn::app::managed_node {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MANAGED_NODE_LOG_TARGET = "vorn_lib::managed_node";
// tail reads the log backwards in steps of this size ...
constexpr std::size_t TAIL_STEP = 64 * 1024;
// ... and never more than this in all (a log of very long lines gives what
// whole lines fit).
constexpr std::size_t TAIL_MAX_BYTES = 4 * 1024 * 1024;
// How long the end of a node left by an earlier run is waited for.
constexpr std::chrono::seconds END_EARLIER_WAIT{5};

util::FileError errno_error(std::string_view step, const fs::path& path, int code) {
  const std::error_code ec(code, std::generic_category());
  return util::FileError{fmt::format("{} {}: {}", step, path.string(), ec.message()), ec};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads exactly `length` bytes at `offset` (fewer only at the file's end).
bool read_at(int fd, std::size_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

// The thread that starts node processes. The kernel sends the parent-death
// signal when the thread that forked the child ends, not only the process,
// so the fork happens on a thread that lives as long as the process does.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* const spawner = new Spawner();  // never destroyed: its thread runs to the process's end
    return *spawner;
  }

  // Runs `body` on the spawner's thread and waits for it.
  void run(const std::function<void()>& body) {
    std::promise<void> done;
    auto finished = done.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([&] {
        body();
        done.set_value();
      });
    }
    wake_.notify_one();
    finished.wait();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
};

// The pid file beside the log: the process id of the node this app started
// last, while it may still run.
fs::path pid_file_of(const fs::path& log) { return log.parent_path() / "node.pid"; }

// The process's command line, its arguments in order; empty when it can't be read.
std::vector<std::string> command_line(pid_t pid) {
  auto text = util::read_file(fmt::format("/proc/{}/cmdline", pid), 1 << 20);
  std::vector<std::string> args;
  if (!text) return args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return args;
}

// Whether the process runs (a zombie, ended and waiting for its parent, does not).
bool process_runs(pid_t pid) {
  auto stat = util::read_file(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return false;
  const std::size_t paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z' &&
         (*stat)[paren + 2] != 'X';
}

}  // namespace

bool end_earlier(const fs::path& program, const fs::path& data) {
  const fs::path log = (data.has_parent_path() ? data.parent_path() : data) / "node.log";
  const fs::path pid_file = pid_file_of(log);
  auto text = util::read_file_if_exists(pid_file, 64);
  if (!text || !*text) return false;
  const std::string_view digits = util::trim(**text);
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  std::error_code ignored;
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 1) {
    fs::remove(pid_file, ignored);
    return false;
  }
  // The id may have been reused since: only a process running this program
  // (itself, or as the script of an interpreter) on this data folder is ours.
  const std::vector<std::string> args = command_line(pid);
  const bool program_matches = (!args.empty() && args[0] == program.string()) ||
                               (args.size() > 1 && args[1] == program.string());
  const bool data_matches = std::find(args.begin(), args.end(), "--datadir=" + data.string()) != args.end();
  if (!program_matches || !data_matches || !process_runs(pid)) {
    fs::remove(pid_file, ignored);
    return false;
  }
  VORN_LOG_INFO(MANAGED_NODE_LOG_TARGET, "ending the node an earlier run started pid={}", pid);
  (void)::kill(pid, SIGKILL);
  // It is not our child: its end is seen in /proc, within a bounded wait.
  const auto deadline = std::chrono::steady_clock::now() + END_EARLIER_WAIT;
  while (process_runs(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::remove(pid_file, ignored);
  return true;
}

// ---- the handle ---------------------------------------------------------------

Managed::Managed(std::string url, fs::path log, pid_t pid) : url_(std::move(url)), log_(std::move(log)), pid_(pid) {}

Managed::Managed(Managed&& other) noexcept
    : url_(std::move(other.url_)),
      log_(std::move(other.log_)),
      pid_(other.pid_),
      reaped_(other.reaped_),
      status_(other.status_) {
  // The moved-from handle owns no process any more.
  other.reaped_ = true;
}

Managed::~Managed() { stop(); }

bool Managed::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return true;
  // Reaped now, or no child of ours any more: either way the id may belong
  // to another process from here on.
  reaped_ = true;
  if (r == pid_) status_ = status;
  forget_pid_file();
  return false;
}

void Managed::stop() {
  if (reaped_) return;
  (void)::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  if (r == pid_) status_ = status;
  forget_pid_file();
}

void Managed::forget_pid_file() const {
  const fs::path pid_file = pid_file_of(log_);
  auto text = util::read_file_if_exists(pid_file, 64);
  if (!text || !*text || util::trim(**text) != std::to_string(pid_)) return;
  std::error_code ignored;
  fs::remove(pid_file, ignored);
}

std::string Managed::tail(std::size_t n) const { return tail_file(log_, n); }

std::string tail_file(const fs::path& log, std::size_t n) {
  if (n == 0) return {};
  Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<std::size_t>(st.st_size);

  // window holds the bytes from `start` to the end of the file; `end` is
  // where its lines end (a final newline starts no line of its own).
  std::string window;
  std::size_t start = size;
  std::string chunk;
  for (;;) {
    const std::size_t step = std::min({TAIL_STEP, start, TAIL_MAX_BYTES - window.size()});
    if (step == 0) break;
    if (!read_at(fd.get(), start - step, step, chunk) || chunk.size() != step) return {};
    start -= step;
    window.insert(0, chunk);
    std::string_view body(window);
    if (start + window.size() == size && !body.empty() && body.back() == '\n') body.remove_suffix(1);
    // Whole lines: before the file's start, the first line may be cut.
    const auto breaks = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
    if (start > 0 && breaks >= n) break;
  }

  std::string_view text(window);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (start > 0) {
    const auto first_break = text.find('\n');
    text = first_break == std::string_view::npos ? std::string_view() : text.substr(first_break + 1);
  }
  if (!util::is_valid_utf8(text)) return {};
  if (text.empty() && start > 0) return {};

  std::vector<std::string_view> lines;
  std::size_t at = 0;
  for (;;) {
    const auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (size == 0) lines.clear();

  const std::size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---- starting -------------------------------------------------------------------

std::vector<std::string> node_arguments(const fs::path& data, const settings::NetworkSettings& network) {
  const settings::HostPort mainchain = network.mainchain_host_port();
  return {
      "--headless",
      "--network=" + network.network,
      "--datadir=" + data.string(),
      "--network-magic=" + network.magic,
      "--mainchain-grpc-host=" + mainchain.host,
      fmt::format("--mainchain-grpc-port={}", mainchain.port),
      fmt::format("--rpc-addr=127.0.0.1:{}", network.rpc_port),
      fmt::format("--private-rpc-addr=127.0.0.1:{}", network.rpc_port),
      fmt::format("--net-addr=0.0.0.0:{}", network.net_port),
      fmt::format("--zmq-addr=127.0.0.1:{}", network.zmq_port),
      "--log-level=info",
  };
}

tl::expected<Managed, util::FileError> start(const fs::path& program, const fs::path& data,
                                            const settings::NetworkSettings& network) {
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return tl::unexpected(util::FileError{fmt::format("cannot create folder {}: {}", data.string(), ec.message()), ec});

  const fs::path log = (data.has_parent_path() ? data.parent_path() : data) / "node.log";
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) return tl::unexpected(errno_error("cannot open", log, errno));
  // Both streams on one open file: they share its write position, so their
  // lines interleave in the order they are written.
  Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (err.get() < 0) return tl::unexpected(errno_error("cannot duplicate the handle of", log, errno));

  std::vector<std::string> args = node_arguments(data, network);
  args.insert(args.begin(), program.string());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A node an earlier run started and left running holds the ports.
  end_earlier(program, data);

  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return tl::unexpected(errno_error("cannot start", program, errno));
  const Fd report_read(report[0]);
  Fd report_write(report[1]);
  const std::string program_text = program.string();
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int spawn_error = 0;
  Spawner::instance().run([&] {
    pid = ::fork();
    if (pid == 0) {
      // The child: only calls that are safe after a fork, up to the exec.
      // It ends with this process, also when this process died before the
      // signal was asked for.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(out.get(), STDOUT_FILENO) < 0 ||
          ::dup2(err.get(), STDERR_FILENO) < 0) {
        const int code = errno;
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
      }
      // Nothing else of ours reaches the node: not the own hub's listening
      // socket, not our connections, not our files.
      ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
      // No signal blocked and SIGPIPE at its default, as from a shell,
      // whatever this process has set for its own threads.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction deflt{};
      deflt.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &deflt, nullptr);
      ::execve(program_text.c_str(), argv.data(), environ);
      const int code = errno;
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    }
    if (pid < 0) spawn_error = errno;
  });
  if (pid < 0) return tl::unexpected(errno_error("cannot start", program, spawn_error));
  report_write.reset();
  // The exec closes the pipe; a failed one writes its error there first.
  int code = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof code)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return tl::unexpected(errno_error("cannot start", program, code));
  }

  // Named for a later run, which ends this node if it outlives us after all.
  if (auto written = util::write_atomic(pid_file_of(log), fmt::format("{}\n", pid)); !written) {
    VORN_LOG_ERROR(MANAGED_NODE_LOG_TARGET, "cannot write the node's pid file err={}", written.error().message);
  }
  VORN_LOG_INFO(MANAGED_NODE_LOG_TARGET, "node started pid={} rpc_port={} log={}", pid, network.rpc_port, log.string());
  return Managed(fmt::format("http://127.0.0.1:{}", network.rpc_port), log, pid);
}

}  // namespace vorn::app::managed_node
